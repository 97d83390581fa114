/*
 * Tests the heartbeat's time and queue rules as plain functions, then HeartbeatRunner with a test
 * sidecar and a recording Telegram adapter. A wake goes straight into run_once or through the wake
 * channel into run_loop; the runner posts a turn to the session's sidecar, and the answer ends as
 * a sent message, a log line or silence. Answers are scripted with replies(), which needs a
 * sidecar that is already up, so the tests that use it run one plain beat first. After SetUp the
 * router and the pending events are touched under their mutexes, because the runner shares them.
 */
#include "im/router/heartbeat.hpp"

#include "../adapter/recording_clients.hpp"
#include "sidecar_fixture.hpp"

#include "im/router/sidecar_ensure.hpp"
#include "net/loopback_client.hpp"
#include "support/blocking.hpp"
#include "support/scoped_runtime.hpp"

#include <gtest/gtest.h>

namespace pm::im {
namespace {

using namespace std::chrono_literals;
using pm::test::run_sync;

// A fixed date keeps the zones' offsets from depending on the day the test runs.
std::chrono::system_clock::time_point utc(int h, int m) {
    using namespace std::chrono;
    return sys_days{year{2026} / 12 / 17} + hours(h) + minutes(m);
}

TEST(HeartbeatHours, HhmmParsesLikeTheOriginal) {
    // The result is minutes since midnight: 9 * 60 + 5 = 545, and neither part needs two digits.
    EXPECT_EQ(parse_hhmm("9:5"), 545u);
    // A leading plus is accepted, while the list below refuses a minus and a space.
    EXPECT_EQ(parse_hhmm("+9:30"), 570u);
    // 24:00 gives 1440, one past the day's last minute; as a window's end is exclusive, this lets
    // a window reach midnight.
    EXPECT_EQ(parse_hhmm("24:00"), 1440u);
    EXPECT_EQ(parse_hhmm("00:00"), 0u);
    // These have a part missing, a third part, or a character that is neither a digit nor a
    // leading plus.
    for (const char* bad : {"09:00:00", "", "ab:10", "-1:00", " 9:00", "9:", ":5", "9"})
        EXPECT_FALSE(parse_hhmm(bad)) << bad;
}

TEST(HeartbeatHours, WindowsWrapPastMidnightAndUnknownZonesCountAsActive) {
    const ActiveHours day{"09:00", "18:00", "UTC"};
    // The start belongs to the window and the end does not, so 9:00 is in and 18:00 is out.
    EXPECT_TRUE(is_in_active_hours_at(day, utc(9, 0)));
    EXPECT_FALSE(is_in_active_hours_at(day, utc(18, 0)));
    EXPECT_FALSE(is_in_active_hours_at(day, utc(8, 59)));
    // The start is later than the end, so the window wraps: a time counts from 22:00 on or before
    // 06:00. 23:30 meets the first half, 5:59 the second and noon neither.
    const ActiveHours night{"22:00", "06:00", "UTC"};
    EXPECT_TRUE(is_in_active_hours_at(night, utc(23, 30)));
    EXPECT_TRUE(is_in_active_hours_at(night, utc(5, 59)));
    EXPECT_FALSE(is_in_active_hours_at(night, utc(12, 0)));
    // Shanghai is UTC+8: 02:00 UTC is 10:00 there.
    EXPECT_TRUE(is_in_active_hours_at(ActiveHours{"09:00", "18:00", "Asia/Shanghai"}, utc(2, 0)));
    // 12:00 UTC is 20:00 in Shanghai and past the end, though the same clock time read as UTC
    // would be inside.
    EXPECT_FALSE(is_in_active_hours_at(ActiveHours{"09:00", "18:00", "Asia/Shanghai"}, utc(12, 0)));
    pm::test::LogCapture logs;
    // 20:00 UTC is far from this window, so the true result comes from the unknown zone and not
    // from the hours.
    EXPECT_TRUE(is_in_active_hours_at(ActiveHours{"09:00", "10:00", "Mars/Olympus"}, utc(20, 0)));
    EXPECT_TRUE(logs.has("[heartbeat] Invalid timezone 'Mars/Olympus', assuming active"));
    // An unreadable bound falls back to the whole day's edge.
    EXPECT_TRUE(is_in_active_hours_at(ActiveHours{"x", "10:00", "UTC"}, utc(0, 0)));
}

TEST(HeartbeatHours, PendingCronEventsTravelOneAtATimeForTheirSession) {
    std::deque<PendingCronEvent> pending;
    PendingCronEvent other{.task_id = "t0", .content = "c0", .target_session_key = std::string("k2"), .timestamp = 1};
    PendingCronEvent mine{.task_id = "t1", .content = "c1", .target_session_key = std::string("k1"), .timestamp = 2};
    PendingCronEvent any{.task_id = "t2", .content = "c2", .timestamp = 3};
    pending = {other, mine, any};
    // t0 is first in the queue but belongs to k2, so a beat for k1 passes over it and takes t1. t2
    // has no target and would fit as well, but it waits, since one event travels at a time.
    auto got = snapshot_pending_cron_event_for_session(pending, "k1");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].task_id, "t1");
    // With nothing but k2's event waiting, k1 gets an empty list and not another session's result.
    EXPECT_TRUE(snapshot_pending_cron_event_for_session({other}, "k1").empty());
    // An event without a target fits the session that asks, and queue order decides: t2 stands
    // ahead of t1 here, so it is taken.
    EXPECT_EQ(snapshot_pending_cron_event_for_session({any, mine}, "k1")[0].task_id, "t2");
    const auto wake = wake_for_pending_cron_event(mine);
    EXPECT_EQ(wake.target_session_key, std::optional<std::string>("k1"));
    EXPECT_EQ(wake.reason, WakeReason::cron_complete("t1", "c1"));
    const auto prompt = heartbeat_prompt(utc(3, 4));
    EXPECT_TRUE(prompt.starts_with("This is a heartbeat from the system.\n"));
    EXPECT_NE(prompt.find("Current time: "), std::string::npos);
    EXPECT_EQ(prompt.back(), ')');
}

// One private Telegram chat in a router, with a recording adapter and a runner, and no sidecar
// started yet. The fixture keeps its own pointers to the pending events, the gate and the wake
// channel, so a test can add events, close the gate or read queued wakes from outside the runner.
class HeartbeatRunTest : public test::SidecarFixture {
protected:
    void SetUp() override {
        // Must come first: home and supervisor, used below, belong to the base fixture.
        test::SidecarFixture::SetUp();
        handle = std::make_shared<SharedSessionRouter>(SessionRouter{home.path() / "ws", "a1"});
        PeerSession p;
        p.session_key = key;
        p.session_id = uuid_v4();
        p.workspace = home.path() / "ws";
        // The chat's address: it returns as sourceId in the request and as the 7 in "send 7 look
        // at this".
        p.source_id = "7";
        // Left pending so that the first accepted turn has a birth to consume.
        p.metadata_birth_pending = true;
        p.last_active = runtime::now();
        // Inserted without the router's mutex, as no runner is using the router yet.
        handle->router.insert_peer_session(p);
        ch = std::make_unique<HeartbeatChannel>(HeartbeatChannel{handle, AnyAdapter{AnyAdapter::Telegram(tg)},
                                                                 std::make_shared<HealthManager>(home.path() / "state.json"),
                                                                 std::make_shared<SessionLockMap>(), "a1", supervisor});
        pending = std::make_shared<PendingCronEvents>();
        wakes = std::make_shared<runtime::Channel<HeartbeatWake>>(kHeartbeatWakeCapacity);
        HeartbeatConfig config;
        // Without active hours a plain tick runs at whatever time of day the tests do.
        config.active_hours = std::nullopt;
        // The first argument is the label that log lines and the failure notice carry.
        runner = std::make_shared<HeartbeatRunner>("Telegram Bot", "disabled", config, HeartbeatAiCells{}, pending, gate,
                                                   wakes);
    }
    void TearDown() override {
        runner.reset();
        // The channel was built with the base's supervisor, so it is let go before the base is
        // torn down.
        ch.reset();
        test::SidecarFixture::TearDown();
    }
    // Queues the sidecar's next heartbeat answers, used in list order, one for a turn. An entry's
    // "body" is the JSON answer; "status" with "raw" gives an HTTP status and plain text instead.
    // Call it after a first beat, because until then port() is 0 and there is nothing to post to.
    void replies(Json list) {
        auto r = run_sync(net::LoopbackClient().post(port(), "/__test/config", "application/json",
                                                     Json{{"imHeartbeatReplies", std::move(list)}}.dump(), 5s));
        ASSERT_TRUE(r);
    }
    // Reads the port under the router's mutex, since a running loop may be changing the session. 0
    // means that no sidecar was started for it; the session itself must exist.
    std::uint16_t port() {
        return run_sync([this]() -> awaitable<std::uint16_t> {
            auto guard = co_await handle->mutex.lock();
            co_return handle->router.get_peer_session(key)->sidecar_port;
        }());
    }
    std::vector<std::string> sends() {
        std::vector<std::string> out;
        // The log can hold other adapter calls too, so messages are picked by their "send "
        // prefix.
        for (auto& l : tg->log.lines())
            if (l.starts_with("send ")) out.push_back(l);
        return out;
    }

    const std::string key = "agent:a1:telegram:private:7";
    SessionRouterHandle handle;
    std::shared_ptr<test::RecordingTelegram> tg = std::make_shared<test::RecordingTelegram>();
    std::unique_ptr<HeartbeatChannel> ch;
    std::shared_ptr<PendingCronEvents> pending;
    std::shared_ptr<ChannelModelWorkGate> gate = std::make_shared<ChannelModelWorkGate>();
    HeartbeatWakeSender wakes;
    std::shared_ptr<HeartbeatRunner> runner;
};

TEST_F(HeartbeatRunTest, FirstTurnEnsuresTheSidecarAndConsumesTheBirthThenStaysSilent) {
    pm::test::LogCapture logs;
    // The session has no sidecar yet, so this beat has to bring one up before it can post its
    // turn.
    EXPECT_TRUE(run_sync(runner->run_once(*ch, HeartbeatWake{std::nullopt, WakeReason::interval()})));
    const auto beats = requests("/api/im/heartbeat");
    ASSERT_EQ(beats.size(), 1u);
    const Json body = Json::parse(beats[0].value("body", "{}"));
    EXPECT_EQ(body["sourceId"], "7");
    EXPECT_EQ(body["ackMaxChars"], 300);
    // An interval tick is not urgent; the manual wake further down sends true.
    EXPECT_EQ(body["isHighPriority"], false);
    EXPECT_EQ(body["metadataBirthPending"], true);
    EXPECT_EQ(body["hostInteraction"], (Json{{"askUserQuestion", "disabled"}}));
    EXPECT_TRUE(body["pendingCronEvents"].empty());
    EXPECT_TRUE(logs.has("[heartbeat] Consumed metadata birth after Sidecar accepted turn for " + key));
    EXPECT_FALSE(run_sync([this]() -> awaitable<bool> {
        auto guard = co_await handle->mutex.lock();
        co_return handle->router.get_peer_session(key)->metadata_birth_pending;
    }()));
    // No answer was scripted, and the sidecar's own default gives the chat nothing to read.
    EXPECT_TRUE(sends().empty());
    // Disabled, or outside the window, a plain tick does nothing; a manual wake still runs.
    runtime::block_on([&]() -> awaitable<void> {
        auto c = co_await runner->config()->get();
        c.enabled = false;
        co_await runner->config()->set(c);
    }());
    // The result is true although no turn ran: a skipped beat is not a failure, so the request
    // count is what tells the two apart.
    EXPECT_TRUE(run_sync(runner->run_once(*ch, HeartbeatWake{std::nullopt, WakeReason::interval()})));
    EXPECT_EQ(requests("/api/im/heartbeat").size(), 1u);
    EXPECT_TRUE(run_sync(runner->run_once(*ch, HeartbeatWake{std::nullopt, WakeReason::manual()})));
    ASSERT_EQ(requests("/api/im/heartbeat").size(), 2u);
    EXPECT_EQ(Json::parse(requests("/api/im/heartbeat")[1].value("body", "{}"))["isHighPriority"], true);
    // A closed transport gate skips even a manual wake.
    gate->try_close();
    EXPECT_TRUE(run_sync(runner->run_once(*ch, HeartbeatWake{std::nullopt, WakeReason::manual()})));
    EXPECT_EQ(requests("/api/im/heartbeat").size(), 2u);
}

TEST_F(HeartbeatRunTest, ContentIsPushedOnceAndCronResultsAreAckedAndCascade) {
    // Starts the sidecar, so that replies() has a port to post to.
    ASSERT_TRUE(run_sync(runner->run_once(*ch, HeartbeatWake{std::nullopt, WakeReason::interval()})));
    // Four answers for four turns: two equal texts to test the dropping of repeats, then two equal
    // texts that go with cron results.
    replies(Json::array({Json{{"body", {{"status", "content"}, {"text", "look at this"}}}},
                         Json{{"body", {{"status", "content"}, {"text", "look at this"}}}},
                         Json{{"body", {{"status", "content"}, {"text", "cron done"}}}},
                         Json{{"body", {{"status", "content"}, {"text", "cron done"}}}}}));
    EXPECT_TRUE(run_sync(runner->run_once(*ch, HeartbeatWake{std::nullopt, WakeReason::interval()})));
    EXPECT_TRUE(run_sync(runner->run_once(*ch, HeartbeatWake{std::nullopt, WakeReason::interval()})));
    // The second turn's text equals the one just pushed, so it is dropped and a single send
    // remains.
    EXPECT_EQ(sends(), (std::vector<std::string>{"send 7 look at this"}));

    runtime::block_on([&]() -> awaitable<void> {
        auto guard = co_await pending->mutex.lock();
        // t1 is aimed at this chat and t2 at none, so both fit its turns, yet they must leave in
        // two separate beats.
        pending->events.push_back(PendingCronEvent{.task_id = "t1", .content = "r1", .target_session_key = key, .timestamp = 5});
        pending->events.push_back(PendingCronEvent{.task_id = "t2", .content = "r2", .timestamp = 6});
    }());
    pm::test::LogCapture logs;
    EXPECT_TRUE(run_sync(runner->run_once(*ch, wake_for_pending_cron_event(PendingCronEvent{
                                                       .task_id = "t1", .content = "r1", .target_session_key = key}))));
    const auto beats = requests("/api/im/heartbeat");
    const Json body = Json::parse(beats.back().value("body", "{}"));
    ASSERT_EQ(body["pendingCronEvents"].size(), 1u);
    EXPECT_EQ(body["pendingCronEvents"][0]["taskId"], "t1");
    EXPECT_TRUE(logs.has("[heartbeat] Acked 1 cron event(s); 1 still pending"));
    EXPECT_TRUE(logs.has("[heartbeat] Cascade-wake scheduled for next cron event"));
    // run_once queued this wake by itself. No loop is running here to take it, so the test
    // receives it and plays the next beat by hand.
    auto next = wakes->try_recv();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->reason, WakeReason::cron_complete("t2", "r2"));
    // With a result shipped, the same text is pushed again (no dedup).
    EXPECT_TRUE(run_sync(runner->run_once(*ch, *next)));
    // One push from the two interval beats and one from each cron turn, both reading "cron done":
    // 1 + 1 + 1 = 3.
    EXPECT_EQ(sends().size(), 3u);
    auto left = run_sync([&]() -> awaitable<std::size_t> {
        auto guard = co_await pending->mutex.lock();
        co_return pending->events.size();
    }());
    EXPECT_EQ(left, 0u);

    // A failed push keeps the result pending.
    runtime::block_on([&]() -> awaitable<void> {
        auto guard = co_await pending->mutex.lock();
        pending->events.push_back(PendingCronEvent{.task_id = "t3", .content = "r3", .timestamp = 7});
    }());
    replies(Json::array({Json{{"body", {{"status", "content"}, {"text", "again"}}}}}));
    // The sidecar's answer is good and the delivery alone fails, so the event is held for want of
    // a confirmed push.
    tg->log.fail_next("send", "boom");
    // A failed push still returns true; it shows in the log and not in the result.
    EXPECT_TRUE(run_sync(runner->run_once(*ch, HeartbeatWake{std::nullopt, WakeReason::manual()})));
    EXPECT_TRUE(logs.has("[heartbeat] Cron event task_id=t3 held in pending — push not confirmed"));
}

TEST_F(HeartbeatRunTest, ThreeFailuresPauseWithOneNoticeUntilAWake) {
    ASSERT_TRUE(run_sync(runner->run_once(*ch, HeartbeatWake{std::nullopt, WakeReason::interval()})));
    // Three failures of two kinds, an error status in the answer and an HTTP 500 with an
    // unreadable body, then a silent success for the turn after the pause.
    replies(Json::array({Json{{"body", {{"status", "error"}, {"text", "no key"}}}},
                         Json{{"status", 500}, {"raw", "nope"}}, Json{{"body", {{"status", "error"}, {"text", "still no key"}}}},
                         Json{{"body", {{"status", "silent"}}}}}));
    runtime::CancellationToken shutdown;
    pm::test::LogCapture logs;
    // The loop runs beside the test until shutdown is cancelled; the join at the end keeps it from
    // outliving the fixture.
    auto task = runtime::spawn(HeartbeatRunner::run_loop(runner, shutdown, wakes, *ch), "hb-test");
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(wakes->try_send(HeartbeatWake{std::nullopt, WakeReason::manual()}), runtime::TrySend::Sent);
        // The beat before the loop counts as one request, so the wakes must bring the total to 2,
        // 3 and then 4.
        const auto want = static_cast<std::size_t>(i + 2);
        for (int n = 0; n < 200 && requests("/api/im/heartbeat").size() < want; ++n) std::this_thread::sleep_for(20ms);
        ASSERT_EQ(requests("/api/im/heartbeat").size(), want);
        // A request is seen before its answer has been handled, so the loop gets time to count the
        // failure before the next wake.
        std::this_thread::sleep_for(100ms);
    }
    // The notice goes out after the third request was seen, hence a wait of its own.
    for (int n = 0; n < 200 && sends().empty(); ++n) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(sends().size(), 1u);
    // The notice quotes the last error, not the first, and the HTTP 500 in between counted towards
    // the three.
    EXPECT_EQ(sends()[0], "send 7 [Brantovo] Telegram Bot 心跳连续 3 次失败，已暂停。\n\n错误: still no key\n\n"
                          "请在客户端重启该 Channel 或开始新对话以恢复。");
    EXPECT_TRUE(logs.has("[heartbeat] 3 consecutive errors for Telegram Bot, pausing until config change or success"));
    EXPECT_TRUE(logs.has("Failed to parse response: not a heartbeat response (status=500, body=nope)"));
    // A wake is enough to lift the pause; the settings were not changed.
    ASSERT_EQ(wakes->try_send(HeartbeatWake{std::nullopt, WakeReason::manual()}), runtime::TrySend::Sent);
    for (int n = 0; n < 200 && !logs.has("resuming after wake signal"); ++n) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(logs.has("[heartbeat] Telegram Bot resuming after wake signal"));
    shutdown.cancel();
    runtime::block_on(task.join());
    EXPECT_TRUE(logs.has("[heartbeat] Runner stopped for Telegram Bot"));
    // Neither the resumed loop nor its shutdown sends a second notice.
    EXPECT_EQ(sends().size(), 1u);
}

TEST_F(HeartbeatRunTest, WhilePausedTheTimerTicksWithoutTurnsAndTheWarningRepeats) {
    ASSERT_TRUE(run_sync(runner->run_once(*ch, HeartbeatWake{std::nullopt, WakeReason::interval()})));
    replies(Json::array({Json{{"body", {{"status", "error"}, {"text", "e1"}}}}, Json{{"body", {{"status", "error"}, {"text", "e2"}}}},
                         Json{{"body", {{"status", "error"}, {"text", "e3"}}}}}));
    pm::test::LogCapture logs;
    runtime::block_on([this]() -> awaitable<void> {
        auto guard = co_await runner->config()->lock().write();
        runner->config()->value().interval_minutes = 0;  // the 5-minute floor
    }());
    // Scaled only now, so the first beat, with its sidecar start, still ran in normal time.
    pm::test::ScopedRuntime scaled(0.0005);  // a 5-minute period lasts 150 ms
    runtime::CancellationToken shutdown;
    auto task = runtime::spawn(HeartbeatRunner::run_loop(runner, shutdown, wakes, *ch), "hb-paused");
    const std::string warning = "[heartbeat] 3 consecutive errors for Telegram Bot, pausing until config change or success";
    // The first warning comes with the pause and the later ones with timer ticks, so three of them
    // show that the timer still runs.
    for (int n = 0; n < 500 && logs.count(warning) < 3; ++n) std::this_thread::sleep_for(20ms);
    EXPECT_GE(logs.count(warning), 3u) << logs.all();
    EXPECT_EQ(requests("/api/im/heartbeat").size(), 4u);  // the first beat and three timer beats, none while paused
    // The warning repeats in the log, but the chat is told once.
    EXPECT_EQ(sends().size(), 1u);
    shutdown.cancel();
    runtime::block_on(task.join());
    EXPECT_TRUE(logs.has("[heartbeat] Runner stopped for Telegram Bot"));
    EXPECT_FALSE(logs.has("[heartbeat] Shutdown signal received, exiting"));  // a paused runner logs one line
}

// An interval past the clock's range (4294967295 minutes, 8,000 years) is a timer that never fires,
// not one that overflows into the past and beats at once, again and again.
TEST_F(HeartbeatRunTest, AnIntervalPastTheClocksRangeNeverBeats) {
    runtime::block_on([this]() -> awaitable<void> {
        auto guard = co_await runner->config()->lock().write();
        runner->config()->value().interval_minutes = 4294967295u;
    }());
    pm::test::LogCapture logs;
    pm::test::ScopedRuntime scaled(0.0005);  // a 5-minute period would last 150 ms
    runtime::CancellationToken shutdown;
    auto task = runtime::spawn(HeartbeatRunner::run_loop(runner, shutdown, wakes, *ch), "hb-never");
    // The wait makes sure that the loop is up before the 300 ms begin; otherwise a slow start
    // would pass for a timer that does not fire.
    ASSERT_TRUE(logs.wait_for("[heartbeat] Runner started for Telegram Bot (interval=4294967295min)")) << logs.all();
    // At this scale 300 ms stand for 0.3 / 0.0005 = 600 seconds, two periods of the shortest
    // length.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(port(), 0) << "a beat ran: " << logs.all();  // a beat would have started the session's sidecar
    shutdown.cancel();
    runtime::block_on(task.join());
    EXPECT_TRUE(logs.has("[heartbeat] Runner stopped for Telegram Bot"));
}

TEST_F(HeartbeatRunTest, HoweverTheRunnerEndsItsWakeQueueRefusesLaterWakes) {
    // Both ways out are tried: cancel lets the loop finish by itself, abort ends the task from
    // outside.
    for (const bool aborted : {false, true}) {
        SCOPED_TRACE(aborted ? "aborted" : "shut down");
        pm::test::LogCapture logs;
        // A new queue for each round, since the runner that ends leaves its queue closed.
        auto queue = std::make_shared<runtime::Channel<HeartbeatWake>>(kHeartbeatWakeCapacity);
        runtime::CancellationToken shutdown;
        auto task = runtime::spawn(HeartbeatRunner::run_loop(runner, shutdown, queue, *ch), "hb-ends");
        // Waiting for the start line means that abort meets a loop already running, not a task
        // that has yet to begin.
        ASSERT_TRUE(logs.wait_for("[heartbeat] Runner started for Telegram Bot"));
        if (aborted)
            task.abort();
        else
            shutdown.cancel();
        runtime::block_on(task.join());
        // send must report false: a wake accepted now would wait for a reader that is gone.
        EXPECT_FALSE(run_sync(queue->send(HeartbeatWake{std::nullopt, WakeReason::manual()})));
    }
}

} // namespace
} // namespace pm::im
