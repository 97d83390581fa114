// For the bot tests whose tasks talk to a real stand-in sidecar: what a recording client showed,
// what the stand-in was posted, and the surroundings of the approval and question tasks.
#pragma once
#include "im/adapter/recording_clients.hpp"
#include "im/router/sidecar_ensure.hpp"
#include "im/router/sidecar_fixture.hpp"
#include "net/loopback_client.hpp"
#include "pm/json.hpp"
#include "support/blocking.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace pm::im::bot::testing {

// True once the client has logged exactly `line`, within `limit`.
inline bool log_shows(const im::test::CallLog& log, const std::string& line,
                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return pm::test::eventually([&] {
        for (const auto& l : log.lines())
            if (l == line) return true;
        return false;
    }, limit);
}

// The bodies the stand-in on `port` was posted at `path`, oldest first.
inline std::vector<Json> standin_posts(std::uint16_t port, const std::string& path) {
    std::vector<Json> out;
    auto reply = pm::test::run_sync(net::LoopbackClient().get(port, "/__test/im/state", std::chrono::seconds(5)));
    if (!reply) return out;
    const Json state = Json::parse(reply->body, nullptr, false);
    if (!state.is_object()) return out;
    for (const auto& p : state["posts"])
        if (p["path"] == path) out.push_back(p["body"]);
    return out;
}

// A callback task (approvals, questions) against the sidecar of one chat: the pending map it
// reads, the queue it drains and the signal that ends it.
template <class Callback, class Entry>
class CallbackTaskFixture : public im::test::SidecarFixture {
protected:
    void TearDown() override {
        shutdown.cancel();
        pm::test::run_sync([](runtime::TaskHandle t) -> runtime::awaitable<bool> {
            co_await t.join();
            co_return true;
        }(task));
        SidecarFixture::TearDown();
    }

    // The sidecar of `key` (its port in `port`) and the task on it.
    void start(const std::string& key, runtime::awaitable<void> body, const char* name) {
        auto ensured = pm::test::run_sync(
            ensure_sidecar_with_runtime_identity(router, key, std::nullopt, std::nullopt, supervisor));
        ASSERT_TRUE(ensured) << ensured.error();
        port = ensured->port;
        task = runtime::spawn(std::move(body), name);
    }
    void put(const std::string& rid, Entry entry) {
        pm::test::run_sync([](std::shared_ptr<SharedMap<Entry>> p, std::string rid, Entry e) -> runtime::awaitable<bool> {
            auto guard = co_await p->mutex.lock();
            p->map[rid] = std::move(e);
            co_return true;
        }(pending, rid, std::move(entry)));
    }
    bool has(const std::string& rid) {
        return pm::test::run_sync([](std::shared_ptr<SharedMap<Entry>> p, std::string rid) -> runtime::awaitable<bool> {
            auto guard = co_await p->mutex.lock();
            co_return p->map.contains(rid);
        }(pending, rid));
    }
    void send(Callback callback) { ASSERT_TRUE(pm::test::run_sync(callbacks->send(std::move(callback)))); }

    std::uint16_t port = 0;
    runtime::CancellationToken shutdown;
    std::shared_ptr<runtime::Channel<Callback>> callbacks = std::make_shared<runtime::Channel<Callback>>(32);
    std::shared_ptr<SharedMap<Entry>> pending = std::make_shared<SharedMap<Entry>>();
    runtime::TaskHandle task;
};

} // namespace pm::im::bot::testing
