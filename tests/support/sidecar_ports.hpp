// The sidecar ports of this test process (PELLOMARIX_TEST_SIDECAR_PORTS, set before main by
// process_setup.cpp) and of a program it starts.
#pragma once
#include "sidecar/manager.hpp"
#include <string>

namespace pm::test {

// This process's own range: what every registry a test builds is given.
sidecar::SidecarPortRange sidecar_ports();

// The block beside this process's own range, of the same size, as an environment entry
// ("PELLOMARIX_TEST_SIDECAR_PORTS=<first>-<last>") for a program this test starts.
std::string child_sidecar_ports_env();

} // namespace pm::test
