#include "support/sidecar_ports.hpp"

#include <algorithm>

namespace pm::test {

std::string child_sidecar_ports_env() {
    const auto own = sidecar::sidecar_port_range_from_environment();
    const unsigned size = own.last - own.first + 1u;
    const unsigned first = std::min(own.last + 1u, 65535u);
    const unsigned last = std::min(first + size - 1u, 65535u);
    return "PELLOMARIX_TEST_SIDECAR_PORTS=" + std::to_string(first) + "-" + std::to_string(last);
}

} // namespace pm::test
