// core/runtime_launch_guard.hpp: one process-wide circuit breaker for the SDK programs that the
// sidecars launch. After the OS refuses to execute a program, launches of it are denied for 60 s,
// then one trial launch is admitted per 60 s until a launch succeeds.
#pragma once
#include <cstdint>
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

// Asks whether the program with this executable identity may be launched now.
SdkChildAdmission admit_sdk_child(std::string_view identity);
// Reports how the launch admitted with `epoch` went. SpawnDenied without a code means "EPERM".
void settle_sdk_child(std::string_view identity, std::uint64_t epoch, SdkChildOutcome outcome,
                      std::optional<std::string> error_code = std::nullopt);

// Tests only: back to the state at program start.
void reset_sdk_child_circuit_for_tests();

} // namespace pm::core
