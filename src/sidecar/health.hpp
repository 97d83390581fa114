// sidecar/health.hpp: the probes that tell when a freshly started sidecar is usable: its port
// accepts TCP connections, its runtime reports ready, and a single HTTP health check. All three
// block their thread (blocking pool or a plain thread, never a worker, never under the
// registry's lock) and talk only to 127.0.0.1 without any proxy.
//
// Sidecar ports come from one range for every user of the machine, so whatever answers on the
// port may be someone else's program. A probe passes only while the listening socket on the port
// is held by `child` (the sidecar process we started) or one of its descendants.
#pragma once
#include "pm/result.hpp"
#include <chrono>
#include <cstdint>
#include <functional>
#include <sys/types.h>

namespace pm::sidecar {

// Answers false once the started child is known to be gone; consulted after every failed
// attempt and every kLivenessSlice of the pauses between them.
using LivenessTest = std::function<bool()>;

inline constexpr unsigned kHealthAttempts = 600;
inline constexpr std::chrono::milliseconds kLivenessSlice{50};
inline constexpr std::uint64_t kReadinessLimitSecs = 30;

// Up to 600 TCP connects with a growing pause (50 ms doubling to 500 ms, program time); ends as
// soon as `alive` answers false.
Result<void> wait_for_health(std::uint16_t port, pid_t child, LivenessTest alive = {});
// Polls GET /health/ready every 250 ms (program time) until 2xx or 404, a failed deferred init,
// or `limit_secs` (program time) has passed.
Result<void> wait_for_readiness(std::uint16_t port, pid_t child, std::uint64_t limit_secs);
// One GET /health: true only for 2xx.
bool check_sidecar_http_health(std::uint16_t port, pid_t child);
// Whether the listener on 127.0.0.1:<port> belongs to `child`'s process tree.
bool port_held_by_child(std::uint16_t port, pid_t child);

} // namespace pm::sidecar
