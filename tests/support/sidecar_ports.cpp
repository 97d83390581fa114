/*
 * Gives tests the sidecar port ranges they may use, built on the per-process block claims of
 * port_claim.hpp. The process's own range comes from an environment variable, a child's range is
 * derived from it, and larger runs of adjacent blocks are claimed on request.
 */
#include "support/sidecar_ports.hpp"

#include "support/port_claim.hpp"

#include <algorithm>
#include <cstdlib>
#include <unistd.h>

namespace pm::test {

sidecar::SidecarPortRange sidecar_ports() {
    const char* text = std::getenv("PELLOMARIX_TEST_SIDECAR_PORTS");
    auto range = text ? sidecar::parse_sidecar_port_range(text) : std::nullopt;
    // An unset variable and text that doesn't parse both fall back to the default range.
    return range.value_or(sidecar::SidecarPortRange{});
}

sidecar::PortRandom ports_in_order() {
    return [](std::uint32_t) -> std::uint32_t { return 0; };
}

std::optional<sidecar::SidecarPortRange> claim_sidecar_port_blocks(unsigned blocks) {
    if (blocks == 0 || blocks > kBlocks) return std::nullopt;
    // From the block of the pid on, as the process's own block was looked for.
    const unsigned start = static_cast<unsigned>(::getpid()) % kBlocks;
    for (unsigned i = 0; i < kBlocks; ++i) {
        const unsigned first = (start + i) % kBlocks;
        // A run can't wrap past the last block, since its ports must be contiguous.
        if (first + blocks > kBlocks) continue;
        unsigned taken = 0;
        while (taken < blocks && claim_for_process("block-" + std::to_string(first + taken))) ++taken;
        // A run cut short keeps the blocks it took: the search goes on past them.
        if (taken == blocks) {
            const unsigned port = kFirstBlockPort + first * kBlockSize;
            return sidecar::SidecarPortRange{static_cast<std::uint16_t>(port),
                                             static_cast<std::uint16_t>(port + blocks * kBlockSize - 1)};
        }
        // With three blocks wanted from 5, and 7 held elsewhere, taken is 2; the loop's own
        // increment then moves on to 8.
        i += taken;
    }
    return std::nullopt;
}

std::string child_sidecar_ports_env() {
    const auto own = sidecar_ports();
    // An own range of 10000-10015 has size 16 and gives the child 10016-10031, the other half of
    // the block.
    const unsigned size = own.last - own.first + 1u;
    const unsigned first = std::min(own.last + 1u, 65535u);
    const unsigned last = std::min(first + size - 1u, 65535u);
    return "PELLOMARIX_TEST_SIDECAR_PORTS=" + std::to_string(first) + "-" + std::to_string(last);
}

} // namespace pm::test
