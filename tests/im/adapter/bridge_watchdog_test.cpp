/*
 * Runs the bridge health watchdog against a scripted HTTP server and judges it by the requests it
 * sends and the lines it logs. A case gives each path its sequence of statuses, start_watchdog
 * spawns the loop with a short interval, and the test polls until enough liveness probes have
 * arrived or the task has ended. A loop that should survive is ended through the ShutdownReceiver
 * kept beside its task handle. The route handlers write the request log while the test reads it,
 * so log and script share one mutex.
 */
#include "im/adapter/bridge_watchdog.hpp"

#include "net/http_server.hpp"
#include "support/blocking.hpp"
#include "support/log_capture.hpp"

#include <algorithm>
#include <deque>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <thread>

namespace pm::im {
namespace {

using namespace std::chrono_literals;

// A bridge process's health routes answering from a script: each path pops its next status, the
// last one repeating. Every request is recorded as "<METHOD> <path>".
class ScriptedBridge {
public:
    explicit ScriptedBridge(std::map<std::string, std::deque<int>> script) : script_(std::move(script)) {
        for (const char* path : {"/health/live", "/health", "/health/functional"})
            server_.route("GET", path, [this](net::HttpRequest& r) -> runtime::awaitable<net::HttpResponse> {
                co_return net::HttpResponse::text(next(r), "");
            });
        server_.route("POST", "/stop", [this](net::HttpRequest& r) -> runtime::awaitable<net::HttpResponse> {
            co_return net::HttpResponse::text(next(r), "");
        });
        // The port is known only once start() returns, and by then the routes above are in place,
        // so no probe can meet a server that lacks them.
        port_ = server_.start().value();
    }
    // Stopped in the destructor body, while the script, the log and the mutex still exist: the
    // handlers reach them through the captured this.
    ~ScriptedBridge() { server_.stop_blocking(); }
    std::uint16_t port() const { return port_; }
    // Returns a copy made under the lock, so callers can walk it while requests keep arriving.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Compares whole entries, so counting "GET /health" does not pick up "GET /health/live".
    std::size_t count(const std::string& request) const {
        auto all = requests();
        return std::count(all.begin(), all.end(), request);
    }

private:
    int next(const net::HttpRequest& r) {
        std::lock_guard lock(mutex_);
        requests_.push_back(r.method + " " + r.path);
        // A path missing from the script gets an empty queue here and so answers 200; a case needs
        // to name only the paths that misbehave.
        auto& q = script_[r.path];
        if (q.empty()) return 200;
        const int status = q.front();
        // The last status stays in the queue. With {500, 503, 200} the answers are 500, 503, 200,
        // 200 and so on.
        if (q.size() > 1) q.pop_front();
        return status;
    }
    mutable std::mutex mutex_;
    std::map<std::string, std::deque<int>> script_;
    std::vector<std::string> requests_;
    net::HttpServer server_;
    std::uint16_t port_ = 0;
};

// Keeps the receiver next to the task started with it, so a test can cancel exactly that loop.
struct Watch {
    ShutdownReceiver shutdown;
    runtime::TaskHandle task;
};

Watch start_watchdog(const net::LoopbackClient& http, std::uint16_t port) {
    Watch w;
    BridgeWatchdogTiming timing;
    // Only the interval is shortened; the other timing fields keep their defaults.
    timing.interval = 20ms;
    w.task = runtime::spawn(run_bridge_health_watchdog(http, port, "b1", w.shutdown, timing), "watchdog");
    return w;
}

struct WatchdogCase {
    const char* name;
    std::map<std::string, std::deque<int>> script;
    std::size_t liveness_probes;       // cycles to watch before judging
    bool dies;                         // the loop ends by itself
    std::vector<std::string> logged;   // each appears exactly once
    // Texts that must not turn up in the log at all.
    std::vector<std::string> absent;
};

TEST(BridgeWatchdogTest, ProbeOutcomes) {
    // Repeats are the point of the fourth script: three 503 in a row must log one degradation, two
    // 200 one recovery, and the 404 after that nothing, which is why "probe recovered" is listed
    // as absent.
    const WatchdogCase cases[] = {
        {"a bridge without /health/live is asked /health",
         {{"/health/live", {404}}, {"/health", {200}}},
         3, false, {"[bridge:b1] Listen loop with health watchdog started"}, {"liveness failure", "degraded"}},
        {"404 on both paths counts against /health, three in a row is death",
         {{"/health/live", {404}}, {"/health", {404}}},
         3, true,
         {"[bridge:b1] /health returned 404 Not Found, liveness failure 1/3",
          "[bridge:b1] /health returned 404 Not Found, liveness failure 3/3",
          "[bridge:b1] Bridge process appears dead (3 consecutive liveness failures), exiting listen loop",
          "[bridge:b1] Sending stop to bridge"},
         {"/health/live returned"}},
        {"two failures then a good probe recover and keep watching",
         {{"/health/live", {500, 503, 200}}},
         5, false,
         {"[bridge:b1] /health/live returned 500 Internal Server Error, liveness failure 1/3",
          "[bridge:b1] /health/live returned 503 Service Unavailable, liveness failure 2/3",
          "[bridge:b1] Liveness recovered after 2 failures"},
         {"appears dead", "3/3"}},
        {"a failing functional probe is logged on change only",
         {{"/health/functional", {503, 503, 503, 200, 200, 404}}},
         6, false,
         {"[bridge:b1] Functional health degraded: status=503 Service Unavailable",
          "[bridge:b1] Functional health recovered"},
         {"probe recovered", "liveness failure"}},
        {"a missing functional route after degradation is a recovery of the probe",
         {{"/health/functional", {500, 404}}},
         3, false,
         {"[bridge:b1] Functional health degraded: status=500 Internal Server Error",
          "[bridge:b1] Functional health probe recovered"},
         {"Functional health recovered"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Capture and server are new for each case, so the exactly-once counts below never include
        // lines or requests of the case before.
        pm::test::LogCapture logs;
        ScriptedBridge bridge(c.script);
        net::LoopbackClient http;
        auto w = start_watchdog(http, bridge.port());
        const auto probes = [&] { return bridge.count("GET /health/live"); };
        // Also ends when the task finishes, so a loop that dies too early is caught by the checks
        // below rather than by running out the wait.
        ASSERT_TRUE(pm::test::eventually([&] { return probes() >= c.liveness_probes || w.task.is_finished(); }));
        if (c.dies) {
            ASSERT_TRUE(pm::test::eventually([&] { return w.task.is_finished(); }));
            EXPECT_EQ(probes(), c.liveness_probes) << "no probe after death";
        } else {
            // Wait for the cycle's functional probe before stopping.
            ASSERT_TRUE(pm::test::eventually([&] {
                // The fourth case depends on this: its 404 is served only to the sixth functional
                // request, and stopping before that would leave it untested.
                return bridge.count("GET /health/functional") >= c.liveness_probes;
            })) << logs.all();
            // The loop must still be running here, so that its end below can be put down to the
            // cancel.
            EXPECT_FALSE(w.task.is_finished());
            w.shutdown.cancel();
            ASSERT_TRUE(pm::test::eventually([&] { return w.task.is_finished(); }));
        }
        // Holds for both endings: a loop that gave up and a loop that was cancelled each send one
        // stop.
        EXPECT_EQ(bridge.count("POST /stop"), 1u);
        for (const auto& line : c.logged) EXPECT_EQ(logs.count(line), 1u) << line << "\n" << logs.all();
        for (const auto& text : c.absent) EXPECT_FALSE(logs.has(text)) << text << "\n" << logs.all();
    }
}

TEST(BridgeWatchdogTest, AnUnreachableBridgeIsDeadAfterThreeFailedProbes) {
    pm::test::LogCapture logs;
    net::LoopbackClient http;
    auto w = start_watchdog(http, pm::test::closed_port());
    ASSERT_TRUE(pm::test::eventually([&] { return w.task.is_finished(); }, 20s));
    // Without an HTTP status the loop logs a different text than "returned ...", but the count
    // goes to the same limit of three.
    EXPECT_EQ(logs.count("[bridge:b1] Liveness check failed: "), 3u) << logs.all();
    EXPECT_TRUE(logs.has(", failure 3/3"));
    EXPECT_TRUE(logs.has("[bridge:b1] Bridge process appears dead (3 consecutive liveness failures)"));
    // The stop is attempted even though nothing listens on the port.
    EXPECT_EQ(logs.count("[bridge:b1] Sending stop to bridge"), 1u);
}

TEST(BridgeWatchdogTest, AStopDuringTheWaitEndsTheLoopWithoutAProbe) {
    ScriptedBridge bridge({});
    net::LoopbackClient http;
    ShutdownReceiver shutdown;
    BridgeWatchdogTiming timing;  // the real 30 s period: only the stop can end this wait
    auto task = runtime::spawn(run_bridge_health_watchdog(http, bridge.port(), "b1", shutdown, timing));
    // Gives the spawned loop time to enter its wait before the cancel.
    std::this_thread::sleep_for(50ms);
    shutdown.cancel();
    ASSERT_TRUE(pm::test::eventually([&] { return task.is_finished(); }, 2s));
    // Comparing the whole list shows that the loop waits first and probes afterwards: a probe at
    // the start would stand before the stop.
    EXPECT_EQ(bridge.requests(), std::vector<std::string>{"POST /stop"});
}

} // namespace
} // namespace pm::im
