/*
 * Decides whether an SDK launch may go ahead and learns from how it went. admit gives each request
 * the next epoch and answers from the stored refusal; settle takes that epoch back with the
 * outcome and opens or closes the circuit. Both hold the same mutex and ignore or reset state that
 * belongs to another identity.
 */
#include "core/runtime_launch_guard.hpp"

#include "runtime/runtime.hpp"

#include <limits>
#include <type_traits>

namespace pm::core {

namespace {

constexpr auto kCooldown = std::chrono::seconds(60);
static_assert(std::is_same_v<runtime::Clock, std::chrono::steady_clock>);

} // namespace

SdkChildAdmission SdkChildCircuit::admit(std::string_view identity) {
    std::lock_guard lock(mutex_);
    std::uint64_t epoch = next_epoch_;
    if (next_epoch_ < std::numeric_limits<std::uint64_t>::max()) ++next_epoch_;

    SdkChildAdmission admitted{true, epoch, std::nullopt, 0};
    if (!identity_ || *identity_ != identity) {
        identity_ = std::string(identity);
        open_reason_.reset();
        return admitted;
    }
    if (!open_reason_) return admitted;

    auto now = runtime::now();
    if (now < denial_window_end_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(denial_window_end_ - now);
        // Less than a millisecond left truncates to 0, so 0.4 ms is reported as 1 and the caller
        // never gets a retry delay of zero.
        std::uint64_t ms = left.count() < 1 ? 1 : static_cast<std::uint64_t>(left.count());
        return SdkChildAdmission{false, 0, open_reason_, ms};
    }
    // A trial launch: the circuit stays open, so others are denied for the next window.
    denial_window_end_ = now + kCooldown;
    return admitted;
}

void SdkChildCircuit::settle(std::string_view identity, std::uint64_t epoch, SdkChildOutcome outcome,
                             std::optional<std::string> error_code) {
    std::lock_guard lock(mutex_);
    if (!identity_ || *identity_ != identity) return;
    // With epochs 1 and 2 both admitted, a refusal of 2 opens the circuit at 2; a late Ready for 1
    // then changes nothing, while a trial launch has a higher epoch and can close it.
    if (open_reason_ && epoch < opened_epoch_) return;  // admitted before the refusal
    switch (outcome) {
    case SdkChildOutcome::Ready: open_reason_.reset(); break;
    case SdkChildOutcome::SpawnDenied:
        open_reason_ = error_code ? std::move(*error_code) : std::string("EPERM");
        denial_window_end_ = runtime::now() + kCooldown;
        opened_epoch_ = epoch;
        break;
    case SdkChildOutcome::Released: break;
    }
}

} // namespace pm::core
