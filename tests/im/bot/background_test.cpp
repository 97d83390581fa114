/*
 * Exercises the tasks that run beside a bot's message handling: the watcher of the receive loop,
 * the subscriber that drops consumers of stopped sidecars, and the collector of idle chats. A task
 * is spawned with a cancellation token, watched through log lines, shared maps or state.json, and
 * then ended and joined before the test returns. The token also tells an intended stop from a
 * failure: a receive loop that ends while its token is not cancelled counts as a lost connection.
 */
#include "bot_fixture.hpp"

#include "../adapter/recording_clients.hpp"
#include "im/bot/instance.hpp"
#include "im/bot/tasks.hpp"
#include "pm/json_read.hpp"
#include "runtime/broadcast.hpp"

#include <fstream>

namespace pm::im::bot::testing {
namespace {

class BotBackgroundTest : public BotFixture {
protected:
    // Makes a handle that is identified only by session and generation. Copies of its cancel token
    // share one state, so a copy kept by a test shows whether the stored consumer was cancelled.
    ImConsumerHandle consumer(std::string session_id, std::uint64_t generation) {
        ImConsumerHandle h;
        h.session_id = std::move(session_id);
        h.generation = generation;
        return h;
    }
    // Copies the keys while holding the map's mutex, as a running task may be erasing entries, and
    // sorts them so the comparison does not depend on map order. Capturing by reference works
    // because run_sync finishes before the lambda goes away.
    std::vector<std::string> consumer_keys(ConsumerMap& map) {
        return run_sync([&]() -> runtime::awaitable<std::vector<std::string>> {
            auto guard = co_await map.mutex.lock();
            std::vector<std::string> keys;
            for (auto& [k, h] : map.map) keys.push_back(k);
            std::sort(keys.begin(), keys.end());
            co_return keys;
        }());
    }
};

TEST_F(BotBackgroundTest, AReceiveLoopThatEndsOnItsOwnMarksTheChannelLost) {
    auto health = std::make_shared<HealthManager>(home.path() / "state.json");
    runtime::block_on(health->set_status(ImStatus::Online));
    auto adapter = std::make_shared<AnyAdapter>(std::make_shared<im::test::RecordingTelegram>());
    runtime::CancellationToken shutdown;
    auto listen = runtime::spawn(run_listen_task(adapter, shutdown.child()), "listen");
    // The loop is finished before the watcher starts, so the watcher meets an ended loop and a
    // token nobody has cancelled. It then records the error and cancels shutdown itself, which
    // stops the rest of the channel.
    runtime::block_on(listen.join());
    runtime::block_on(run_listen_watcher("b1", listen, health, shutdown));
    EXPECT_TRUE(shutdown.is_cancelled());
    auto state = run_sync(health->get_state());
    EXPECT_EQ(state.status, ImStatus::Error);
    EXPECT_EQ(state.error_message, std::optional<std::string>("Platform connection lost (listen loop exited)"));
    EXPECT_TRUE(logs.has("[im] Listen loop for bot b1 exited unexpectedly, marking as error"));

    // A shutdown while the loop still runs ends the watcher silently.
    auto quiet = std::make_shared<HealthManager>(home.path() / "quiet.json");
    runtime::block_on(quiet->set_status(ImStatus::Online));
    runtime::CancellationToken stop;
    auto forever = runtime::spawn(stop.cancelled(), "never-ending-listen");
    auto watcher = runtime::spawn(run_listen_watcher("b2", forever, quiet, stop), "watcher");
    stop.cancel();
    runtime::block_on(watcher.join());
    EXPECT_EQ(run_sync(quiet->get_state()).status, ImStatus::Online);
    EXPECT_FALSE(logs.has("bot b2 exited unexpectedly"));
}

// The real channel over the Telegram fake: once the bot is online its token is revoked, the receive
// loop gives up, and the lost connection must reach state.json and stay there through the exit.
TEST_F(BotBackgroundTest, ALostConnectionIsWrittenToStateJsonAndTheExitKeepsIt) {
    auto started = start("b1");
    ASSERT_TRUE(started) << started.error();
    const auto path = home.data_dir() / "im_bots" / "b1" / "state.json";
    // Reads the file afresh on each call. A missing, half-written or unparsable file gives an
    // empty object, so polling goes on instead of failing.
    const auto on_disk = [&] {
        std::ifstream in(path);
        auto parsed = parse_json(std::string(std::istreambuf_iterator<char>(in), {}));
        return parsed && parsed->is_object() ? *parsed : Json::object();
    };
    // The online state has to be on disk first; otherwise the later error would not prove that a
    // working connection was lost.
    ASSERT_TRUE(pm::test::eventually([&] { return on_disk().value("status", "") == "online"; }));

    api.revoke_token();
    ASSERT_TRUE(logs.wait_for("[im] Listen loop for bot b1 exited unexpectedly, marking as error"));
    // The log line alone does not show that the new state has reached the file, so the file is
    // polled as well.
    ASSERT_TRUE(pm::test::eventually([&] { return on_disk().value("status", "") == "error"; })) << on_disk();
    EXPECT_EQ(on_disk()["errorMessage"], "Platform connection lost (listen loop exited)");

    // The program's exit only raises each channel's shutdown signal, and its tasks end.
    auto instance = as_bot_instance(running("b1"));
    ASSERT_TRUE(instance);
    instance->signal_shutdown();
    // Both tasks must have ended before the file is read, or a late write could still replace the
    // error after the check.
    runtime::block_on(instance->main_loop_handle.join());
    runtime::block_on(instance->persist_handle.join());
    const Json after = on_disk();
    EXPECT_EQ(after["status"], "error") << after;
    EXPECT_EQ(after["errorMessage"], "Platform connection lost (listen loop exited)");
}

// A stop notice matches on session and generation together. For {s1, 1} only k-same goes; k-newer
// has the same session but generation 2, so a late notice about the old sidecar cannot cut off its
// replacement.
TEST_F(BotBackgroundTest, StoppedSidecarsCancelTheirConsumersAndALagReconcilesWithTheLiveSet) {
    auto consumers = std::make_shared<ConsumerMap>();
    auto same = consumer("s1", 1), newer = consumer("s1", 2), other = consumer("s2", 5);
    // The tokens are copied out because the handles are erased from the map when their consumers
    // are cancelled.
    auto cancelled_same = same.cancel, cancelled_newer = newer.cancel;
    consumers->map = {{"k-same", same}, {"k-newer", newer}, {"k-other", other}};
    runtime::Broadcast<sidecar::SidecarNotice> notices(64);
    runtime::CancellationToken shutdown;
    auto task = runtime::spawn(run_sidecar_stop_subscriber(notices.subscribe(), shutdown, consumers, supervisor), "stops");
    notices.send({"s1", 1});
    ASSERT_TRUE(logs.wait_for("[im] Cancelled ImEventConsumer for k-same (sidecar s1@gen1 stopped)"));
    EXPECT_TRUE(cancelled_same.is_cancelled());
    EXPECT_FALSE(cancelled_newer.is_cancelled());
    EXPECT_EQ(consumer_keys(*consumers), (std::vector<std::string>{"k-newer", "k-other"}));
    shutdown.cancel();
    runtime::block_on(task.join());

    // A receiver more than the ring behind: one Warn line, then every consumer whose sidecar is
    // not live goes (no sidecar runs here).
    auto receiver = notices.subscribe();
    for (int i = 0; i < 70; ++i) notices.send({"gone", static_cast<std::uint64_t>(i)});
    // The first token is already cancelled and would end the new task at once.
    runtime::CancellationToken again;
    auto lagging = runtime::spawn(run_sidecar_stop_subscriber(std::move(receiver), again, consumers, supervisor), "lag");
    ASSERT_TRUE(logs.wait_for("[im] sidecar-stop subscriber lagged by 6 events — reconciling against live set"));
    ASSERT_TRUE(pm::test::eventually([&] { return consumer_keys(*consumers).empty(); }));
    // The two are k-newer and k-other, the consumers left over from the first half.
    EXPECT_EQ(logs.count("(lag-reconcile: sidecar not in live set)"), 2u);
    EXPECT_TRUE(cancelled_newer.is_cancelled());
    // Closing the broadcast ends this task; its own token is never cancelled, so both ways of
    // stopping are covered.
    notices.close();
    runtime::block_on(lagging.join());
}

// Four chats are backdated by 1800, 4000, 1900 and 100 seconds. The first three are collected, so
// 1800 seconds is already long enough, and only chat 4 keeps its consumer.
TEST_F(BotBackgroundTest, TheIdleCollectorReleasesQuietChatsAndReportsOncePerTick) {
    auto ctx = std::make_shared<BotContext>();
    ctx->app = events;
    ctx->sidecars = supervisor;
    ctx->router = std::make_shared<SharedSessionRouter>(SessionRouter(home.path() / "ws"));
    // Taken before the task starts, so the chat set to 1800 seconds has been idle for at least
    // that long when the collector looks.
    const auto now = runtime::now();
    for (auto [key, idle] : std::vector<std::pair<std::string, std::chrono::seconds>>{
             {"im:telegram:private:1", 1800s}, {"im:telegram:private:2", 4000s}, {"im:telegram:private:3", 1900s},
             {"im:telegram:private:4", 100s}}) {
        PeerSession peer;
        peer.session_key = key;
        peer.session_id = "s-" + key.substr(key.size() - 1);
        peer.sidecar_port = 1;
        ctx->router->router.insert_peer_session(peer);
        ctx->router->router.set_last_active(key, now - idle);
        ctx->consumers->map[key] = consumer(peer.session_id, 1);
    }
    auto task = runtime::spawn(run_idle_collector(ctx), "idle");
    ASSERT_TRUE(pm::test::eventually([&] { return consumer_keys(*ctx->consumers).size() == 1; }));
    EXPECT_EQ(consumer_keys(*ctx->consumers), std::vector<std::string>{"im:telegram:private:4"});
    auto reported = events->wait_for_events("im:status-changed", 1);
    ASSERT_EQ(reported.size(), 1u);
    // One event covers all three released chats and carries no ids.
    EXPECT_EQ(reported[0].ordered_payload.dump(), R"({"event":"sessions_collected"})");
    ctx->shutdown.cancel();
    runtime::block_on(task.join());
    EXPECT_EQ(events->events_named("im:status-changed").size(), 1u);  // later ticks found nothing
}

} // namespace
} // namespace pm::im::bot::testing
