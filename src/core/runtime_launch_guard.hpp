// core/runtime_launch_guard.hpp: the circuit breaker of one run for the SDK programs that the
// sidecars launch. After the OS refuses to execute a program, launches of it are denied for 60 s,
// then one trial launch is admitted per 60 s until a launch succeeds.
#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pm::core {

struct SdkChildAdmission {
    bool admitted = false;
    std::uint64_t admission_epoch = 0;        // set when admitted; 0 on denial
    std::optional<std::string> error_code;    // the refusal that opened the circuit, on denial
    std::uint64_t retry_after_ms = 0;         // on denial, at least 1
};

enum class SdkChildOutcome { Ready, SpawnDenied, Released };

// Tracks one program at a time: asking about another one starts over, closed. Thread-safe.
class SdkChildCircuit {
public:
    // Asks whether the program with this executable identity may be launched now.
    SdkChildAdmission admit(std::string_view identity);
    // Reports how the launch admitted with `epoch` went. SpawnDenied without a code means "EPERM".
    void settle(std::string_view identity, std::uint64_t epoch, SdkChildOutcome outcome,
                std::optional<std::string> error_code = std::nullopt);

private:
    std::mutex mutex_;
    // Guarded by `mutex_`.
    std::optional<std::string> identity_;
    std::optional<std::string> open_reason_;  // set while open
    std::chrono::steady_clock::time_point denial_window_end_{};  // the runtime's clock
    std::uint64_t opened_epoch_ = 0;
    std::uint64_t next_epoch_ = 1;
};

} // namespace pm::core
