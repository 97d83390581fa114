#include "core/runtime_launch_guard.hpp"

#include "runtime/runtime.hpp"

#include <limits>
#include <mutex>

namespace pm::core {

namespace {

constexpr auto kCooldown = std::chrono::seconds(60);

struct Circuit {
    std::optional<std::string> identity;
    std::optional<std::string> open_reason;  // set while open
    runtime::Clock::time_point denial_window_end{};
    std::uint64_t opened_epoch = 0;
    std::uint64_t next_epoch = 1;
};

std::mutex g_mutex;
Circuit g_circuit;  // CIRCUIT

} // namespace

SdkChildAdmission admit_sdk_child(std::string_view identity) {
    std::lock_guard lock(g_mutex);
    Circuit& c = g_circuit;
    std::uint64_t epoch = c.next_epoch;
    if (c.next_epoch < std::numeric_limits<std::uint64_t>::max()) ++c.next_epoch;

    SdkChildAdmission admitted{true, epoch, std::nullopt, 0};
    if (!c.identity || *c.identity != identity) {
        c.identity = std::string(identity);
        c.open_reason.reset();
        return admitted;
    }
    if (!c.open_reason) return admitted;

    auto now = runtime::now();
    if (now < c.denial_window_end) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.denial_window_end - now);
        std::uint64_t ms = left.count() < 1 ? 1 : static_cast<std::uint64_t>(left.count());
        return SdkChildAdmission{false, 0, c.open_reason, ms};
    }
    // A trial launch: the circuit stays open, so others are denied for the next window.
    c.denial_window_end = now + kCooldown;
    return admitted;
}

void settle_sdk_child(std::string_view identity, std::uint64_t epoch, SdkChildOutcome outcome,
                      std::optional<std::string> error_code) {
    std::lock_guard lock(g_mutex);
    Circuit& c = g_circuit;
    if (!c.identity || *c.identity != identity) return;
    if (c.open_reason && epoch < c.opened_epoch) return;  // admitted before the refusal
    switch (outcome) {
    case SdkChildOutcome::Ready: c.open_reason.reset(); break;
    case SdkChildOutcome::SpawnDenied:
        c.open_reason = error_code ? std::move(*error_code) : std::string("EPERM");
        c.denial_window_end = runtime::now() + kCooldown;
        c.opened_epoch = epoch;
        break;
    case SdkChildOutcome::Released: break;
    }
}

void reset_sdk_child_circuit_for_tests() {
    std::lock_guard lock(g_mutex);
    g_circuit = Circuit{};
}

} // namespace pm::core
