#include "support/sidecar_ports.hpp"

#include <algorithm>
#include <cstdlib>

namespace pm::test {

sidecar::SidecarPortRange sidecar_ports() {
    const char* text = std::getenv("PELLOMARIX_TEST_SIDECAR_PORTS");
    auto range = text ? sidecar::parse_sidecar_port_range(text) : std::nullopt;
    return range.value_or(sidecar::SidecarPortRange{});
}

std::string child_sidecar_ports_env() {
    const auto own = sidecar_ports();
    const unsigned size = own.last - own.first + 1u;
    const unsigned first = std::min(own.last + 1u, 65535u);
    const unsigned last = std::min(first + size - 1u, 65535u);
    return "PELLOMARIX_TEST_SIDECAR_PORTS=" + std::to_string(first) + "-" + std::to_string(last);
}

} // namespace pm::test
