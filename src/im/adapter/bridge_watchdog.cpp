#include "im/adapter/bridge_watchdog.hpp"

#include "core/logger.hpp"
#include "net/http_types.hpp"
#include "runtime/sync.hpp"

namespace pm::im {

using core::LogLevel;
using core::unified_log;

namespace {

net::HttpClientRequest watchdog_request(std::string method, std::uint16_t port, const char* path,
                                        std::chrono::milliseconds timeout) {
    net::HttpClientRequest request;
    request.method = std::move(method);
    request.url = "http://127.0.0.1:" + std::to_string(port) + path;
    request.connect_timeout = timeout;
    request.total_timeout = timeout;
    request.follow_redirects = false;
    request.proxy = net::ProxySettings{};  // empty url: direct
    return request;
}

bool is_success(int status) { return status >= 200 && status <= 299; }

} // namespace

awaitable<void> run_bridge_health_watchdog(net::HttpClient& http, std::uint16_t port, std::string bot_id,
                                           ShutdownReceiver shutdown, BridgeWatchdogTiming timing) {
    const std::string tag = "[bridge:" + bot_id + "] ";
    unified_log(LogLevel::Info, tag + "Listen loop with health watchdog started");
    std::uint32_t failures = 0;
    bool degraded = false;
    while (true) {
        // A stop takes effect during the wait, not at its end.
        if (!co_await runtime::with_cancellation(runtime::sleep_for(timing.interval), shutdown)) break;
        if (shutdown.is_cancelled()) break;

        const char* path = "/health/live";
        auto live = co_await http.send(watchdog_request("GET", port, path, timing.probe_timeout));
        if (live && live->status == 404) {
            path = "/health";
            live = co_await http.send(watchdog_request("GET", port, path, timing.probe_timeout));
        }
        if (!live) {
            ++failures;
            unified_log(LogLevel::Error, tag + "Liveness check failed: " + live.error() + ", failure " +
                                             std::to_string(failures) + "/" + std::to_string(kBridgeLivenessFailureLimit));
            if (failures < kBridgeLivenessFailureLimit) continue;
        } else if (!is_success(live->status)) {
            ++failures;
            unified_log(LogLevel::Error, tag + path + " returned " + net::status_with_reason(live->status) +
                                             ", liveness failure " + std::to_string(failures) + "/" +
                                             std::to_string(kBridgeLivenessFailureLimit));
            if (failures < kBridgeLivenessFailureLimit) continue;
        } else {
            if (failures > 0)
                unified_log(LogLevel::Info, tag + "Liveness recovered after " + std::to_string(failures) + " failures");
            failures = 0;
        }
        if (failures >= kBridgeLivenessFailureLimit) {
            unified_log(LogLevel::Error, tag + "Bridge process appears dead (" +
                                             std::to_string(kBridgeLivenessFailureLimit) +
                                             " consecutive liveness failures), exiting listen loop");
            break;
        }

        auto functional = co_await http.send(watchdog_request("GET", port, "/health/functional", timing.probe_timeout));
        if (!functional) {
            if (!degraded) unified_log(LogLevel::Warn, tag + "Functional health degraded: " + functional.error());
            degraded = true;
        } else if (functional->status == 404) {
            if (degraded) unified_log(LogLevel::Info, tag + "Functional health probe recovered");
            degraded = false;
        } else if (is_success(functional->status)) {
            if (degraded) unified_log(LogLevel::Info, tag + "Functional health recovered");
            degraded = false;
        } else {
            if (!degraded)
                unified_log(LogLevel::Warn, tag + "Functional health degraded: status=" +
                                                net::status_with_reason(functional->status));
            degraded = true;
        }
    }
    unified_log(LogLevel::Info, tag + "Sending stop to bridge");
    (void)co_await http.send(watchdog_request("POST", port, "/stop", timing.stop_timeout));
}

} // namespace pm::im
