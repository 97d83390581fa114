/*
 * Blocking probes that decide whether a sidecar is up: a TCP connect with retries, a poll of the
 * readiness route, and a single HTTP check. Each accepts an answer only if the port's listener
 * belongs to the expected child process, because another program may have taken the port.
 */
#include "sidecar/health.hpp"

#include "core/logger.hpp"
#include "platform/process_info.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/agent_runtime.hpp"

#include <algorithm>
#include <string>

namespace pm::sidecar {

using namespace std::chrono_literals;
using core::LogLevel;
using core::unified_log;

// A pid of zero or below names no child, so the answer is false without a platform lookup.
bool port_held_by_child(std::uint16_t port, pid_t child) {
    return child > 0 && platform::loopback_listener_held_by_tree(port, child);
}

// `alive` may be empty; a dead child is then noticed only when the attempts run out.
Result<void> wait_for_health(std::uint16_t port, pid_t child, LivenessTest alive) {
    auto gone = [&](unsigned n) -> Result<void> {
        return error("Sidecar process exited during health check on port " + std::to_string(port) +
                     " (detected at attempt " + std::to_string(n) + ")");
    };
    for (unsigned n = 1; n <= kHealthAttempts; ++n) {
        if (agent_runtime::tcp_connect_blocking(port, 100ms) && port_held_by_child(port, child)) {
            unified_log(LogLevel::Info, "[sidecar] TCP health check passed after " + std::to_string(n) +
                                            " attempts on port " + std::to_string(port));
            return ok();
        }
        // A child that is gone never listens: its start fails now, not attempts later, so a
        // start that lost its port to another program goes again at once.
        if (alive && !alive()) return gone(n);
        if (n < kHealthAttempts) {
            // The pause doubles up to a cap: 50, 100, 200, 400, then 500 ms, as attempt 5 would
            // give 800. Limiting the exponent to 10 keeps the shift in range for high attempt
            // numbers.
            auto pause = std::min<std::chrono::milliseconds>(50ms * (1u << std::min(n - 1, 10u)), 500ms);
            while (pause > 0ms) {
                const auto slice = std::min(pause, kLivenessSlice);
                runtime::sleep_blocking(slice);
                pause -= slice;
                // Skipped after the last slice, since the next attempt follows at once and does
                // its own test.
                if (pause > 0ms && alive && !alive()) return gone(n);
            }
        }
    }
    return error("Sidecar failed TCP health check after " + std::to_string(kHealthAttempts) + " attempts on port " +
                 std::to_string(port));
}

// The deadline is tested before each probe, so a limit of 0 fails without asking the sidecar.
Result<void> wait_for_readiness(std::uint16_t port, pid_t child, std::uint64_t limit_secs) {
    const auto deadline = runtime::now() + std::chrono::seconds(limit_secs);
    std::string last_phase;
    while (true) {
        if (runtime::now() >= deadline) {
            std::string text = "sidecar /health/ready timed out after " + std::to_string(limit_secs) + "s";
            if (!last_phase.empty()) text += " (last phase: " + last_phase + ")";
            return error(text);
        }
        auto reply = agent_runtime::get_blocking(port, "/health/ready", 2s);
        // A stranger's answer, whatever it says, is no word on our child's readiness.
        if (reply && port_held_by_child(port, child)) {
            // A 404 counts as ready, so a sidecar that does not serve this route is not kept
            // waiting until the deadline.
            if ((reply->status >= 200 && reply->status < 300) || reply->status == 404) return ok();
            const auto& body = reply->body;
            // This is a plain text search: "state": "failed" with a space after the colon would
            // not match.
            if (body.find(R"("state":"failed")") != std::string::npos)
                return error("sidecar deferred init failed: " + body);
            constexpr std::string_view kPhase = R"("phase":")";
            // The phase is kept across polls for the time-out message; a body with "phase":"init"
            // leaves init there.
            if (auto at = body.find(kPhase); at != std::string::npos) {
                auto from = at + kPhase.size();
                if (auto end = body.find('"', from); end != std::string::npos)
                    last_phase = body.substr(from, end - from);
            }
        }
        runtime::sleep_blocking(250ms);
    }
}

bool check_sidecar_http_health(std::uint16_t port, pid_t child) {
    auto reply = agent_runtime::get_blocking(port, "/health", 2s);
    if (!reply) {
        unified_log(LogLevel::Warn,
                    "[sidecar] HTTP health check failed on port " + std::to_string(port) + ": " + reply.error());
        return false;
    }
    if (reply->status < 200 || reply->status >= 300) return false;
    // Checked after the status, so the listener lookup is made only for a 2xx reply.
    if (!port_held_by_child(port, child)) {
        unified_log(LogLevel::Warn, "[sidecar] HTTP health check failed on port " + std::to_string(port) +
                                        ": the listener is not held by sidecar process " + std::to_string(child));
        return false;
    }
    return true;
}

} // namespace pm::sidecar
