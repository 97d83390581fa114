/*
 * Polls a local HTTP process on a timer and turns its answers into log lines and a decision to
 * stop. One coroutine keeps the whole state in two locals: a count of liveness failures in a row,
 * which can end the loop, and a degraded flag, which affects logging only. Each round waits first,
 * then probes liveness, and goes on to the functional probe only after a good liveness answer.
 */
#include "im/adapter/bridge_watchdog.hpp"

#include "core/logger.hpp"
#include "net/http_types.hpp"
#include "runtime/sync.hpp"

namespace pm::im {

using core::LogLevel;
using core::unified_log;

namespace {

struct Probe {
    int status = 0;
    std::string status_text;  // "404 Not Found"
    bool success() const { return status >= 200 && status <= 299; }
};

awaitable<Result<Probe>> probe(const net::LoopbackClient& client, std::uint16_t port, std::string method,
                               const char* path, std::chrono::milliseconds timeout) {
    auto r = co_await client.request(port, std::move(method), path, {}, {}, timeout);
    if (!r) co_return Unexpected(r.error());
    co_return Probe{r->status, std::to_string(r->status) + " " +
                                   (r->reason.empty() ? std::string(net::reason_phrase(r->status)) : r->reason)};
}

} // namespace

awaitable<void> run_bridge_health_watchdog(const net::LoopbackClient& client, std::uint16_t port, std::string bot_id,
                                           ShutdownReceiver shutdown, BridgeWatchdogTiming timing) {
    const std::string tag = "[bridge:" + bot_id + "] ";
    unified_log(LogLevel::Info, tag + "Listen loop with health watchdog started");
    std::uint32_t failures = 0;
    // Remembers the last functional verdict, so a lasting fault is logged once when it begins and
    // not every round.
    bool degraded = false;
    while (true) {
        // A stop takes effect before and during the wait, not at its end.
        if (shutdown.is_cancelled()) break;
        if (!co_await runtime::with_cancellation(runtime::sleep_for(timing.interval), shutdown)) break;
        if (shutdown.is_cancelled()) break;

        const char* path = "/health/live";
        auto live = co_await probe(client, port, "GET", path, timing.probe_timeout);
        // A 404 shows that something answers but does not know this path, so /health decides
        // instead. A 404 from /health as well counts as a failure below.
        if (live && live->status == 404) {
            path = "/health";
            live = co_await probe(client, port, "GET", path, timing.probe_timeout);
        }
        if (!live) {
            ++failures;
            unified_log(LogLevel::Error, tag + "Liveness check failed: " + live.error() + ", failure " +
                                             std::to_string(failures) + "/" + std::to_string(kBridgeLivenessFailureLimit));
            // Under the limit the round ends here, before the functional probe, and `degraded`
            // keeps its value. With a limit of 3, failures 1 and 2 go back to the wait and the
            // third falls through to the exit.
            if (failures < kBridgeLivenessFailureLimit) continue;
        } else if (!live->success()) {
            ++failures;
            unified_log(LogLevel::Error, tag + path + " returned " + live->status_text +
                                             ", liveness failure " + std::to_string(failures) + "/" +
                                             std::to_string(kBridgeLivenessFailureLimit));
            if (failures < kBridgeLivenessFailureLimit) continue;
        } else {
            if (failures > 0)
                unified_log(LogLevel::Info, tag + "Liveness recovered after " + std::to_string(failures) + " failures");
            // Two failures, a good answer and two more failures leave the count at 2, not 4.
            failures = 0;
        }
        if (failures >= kBridgeLivenessFailureLimit) {
            unified_log(LogLevel::Error, tag + "Bridge process appears dead (" +
                                             std::to_string(kBridgeLivenessFailureLimit) +
                                             " consecutive liveness failures), exiting listen loop");
            break;
        }

        auto functional = co_await probe(client, port, "GET", "/health/functional", timing.probe_timeout);
        if (!functional) {
            if (!degraded) unified_log(LogLevel::Warn, tag + "Functional health degraded: " + functional.error());
            degraded = true;
        } else if (functional->status == 404) {
            // A bridge without this endpoint counts as healthy, so a 404 also clears an earlier
            // degraded state.
            if (degraded) unified_log(LogLevel::Info, tag + "Functional health probe recovered");
            degraded = false;
        } else if (functional->success()) {
            if (degraded) unified_log(LogLevel::Info, tag + "Functional health recovered");
            degraded = false;
        } else {
            if (!degraded)
                unified_log(LogLevel::Warn, tag + "Functional health degraded: status=" +
                                                functional->status_text);
            degraded = true;
        }
    }
    // The request below is not tied to `shutdown`, which may already be cancelled here;
    // stop_timeout is its limit instead.
    unified_log(LogLevel::Info, tag + "Sending stop to bridge");
    (void)co_await probe(client, port, "POST", "/stop", timing.stop_timeout);
}

} // namespace pm::im
