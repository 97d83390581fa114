// The sidecar ports of this test process (PELLOMARIX_TEST_SIDECAR_PORTS, set before main by
// process_setup.cpp) and of a program it starts.
#pragma once
#include "sidecar/manager.hpp"
#include <optional>
#include <string>

namespace pm::test {

// This process's own range: what every registry a test builds is given.
sidecar::SidecarPortRange sidecar_ports();

// A port counter that starts at the range's first port and moves on one port at a time, a lost
// start included: for a test that holds particular ports and must know which one each start takes.
sidecar::PortRandom ports_in_order();

// `blocks` whole blocks side by side that no other living test process holds, taken for the rest
// of this process's life (port_claim.hpp); none when no such run is free. For programs that share
// one range, as programs started together share the product's.
std::optional<sidecar::SidecarPortRange> claim_sidecar_port_blocks(unsigned blocks);

// The block beside this process's own range, of the same size, as an environment entry
// ("PELLOMARIX_TEST_SIDECAR_PORTS=<first>-<last>") for a program this test starts.
std::string child_sidecar_ports_env();

} // namespace pm::test
