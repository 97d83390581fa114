/*
 * Tests the background work of the IM layer: heartbeat routing and its runner, auto-start of
 * channels and legacy bots, the monitor that restarts failed channels, and reconnects after a
 * proxy change. The code under test acts on a shared context of agents and bots, and reaches the
 * bot runtime through a recorder that hands out fake channels. Tests therefore check the order of
 * recorded calls, the captured log lines, the wakes queued in a channel and the emitted events.
 * Time is scaled down, and results of spawned tasks are awaited by polling.
 */
#include "im/model/auto_start.hpp"
#include "im/model/heartbeat_routing.hpp"
#include "im/model/proxy_reconnect.hpp"

#include "core/logger.hpp"
#include "im/model/fake_channel.hpp"
#include "pm/json.hpp"
#include "runtime/sync.hpp"
#include "sidecar/manager.hpp"
#include "support/blocking.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_home.hpp"
#include "support/scoped_runtime.hpp"
#include "support/sidecar_ports.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <utility>

namespace pm::im {
namespace {

using pm::test::eventually;
using pm::test::run_sync;

// What the IM runtime would do, recorded: every call in order, instances that are fake channels.
class RecordingBotRuntime final : public BotRuntime {
public:
    // Returns a copy made under the lock, because background tasks may still be adding calls while
    // a test compares.
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The failure lasts for further creates of this channel too, which the monitor's repeated
    // attempts rely on.
    void fail_creates_of(std::string channel_id, std::string why) {
        std::lock_guard lock(mutex_);
        failing_[std::move(channel_id)] = std::move(why);
    }
    void succeed_creates_of(const std::string& channel_id) {
        std::lock_guard lock(mutex_);
        failing_.erase(channel_id);
    }
    // Null until a create has succeeded; a failed create leaves the earlier instance in place.
    std::shared_ptr<FakeChannel> last_created() {
        std::lock_guard lock(mutex_);
        return last_;
    }
    // Matches from the start of a call, so "create:" counts the creates of all agents while
    // "create:off/o1" counts those of one channel.
    std::size_t count(std::string_view prefix) {
        std::lock_guard lock(mutex_);
        return std::count_if(calls_.begin(), calls_.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
    }

    runtime::awaitable<Result<ImBotStatus>> start_im_bot(AppHandlePtr, ImBotStatePtr bots, SidecarsPtr, std::string bot_id,
                                                         ImConfig) override {
        record("start:" + bot_id);
        // Here the runtime itself files the bot in the shared state. create_bot_instance() below
        // only returns its instance and leaves the filing to the caller.
        auto guard = co_await bots->mutex.lock();
        bots->bots[bot_id] = std::make_shared<FakeChannel>();
        co_return ImBotStatus{};
    }
    runtime::awaitable<Result<CreatedBotInstance>> create_bot_instance(AppHandlePtr, SidecarsPtr,
                                                                       sidecar::LifecycleSpawnPermit&, std::string channel_id,
                                                                       ImConfig, std::optional<std::string> agent_id,
                                                                       std::shared_ptr<PendingCronEvents> pending) override {
        // Recorded before the failure check, so failed attempts are counted as well. It also has
        // to precede the lock: record() takes the same mutex, which is not recursive.
        record("create:" + agent_id.value_or("-") + "/" + channel_id);
        std::lock_guard lock(mutex_);
        if (auto it = failing_.find(channel_id); it != failing_.end()) co_return error(it->second);
        last_ = std::make_shared<FakeChannel>(ImStatus::Online, std::move(pending));
        co_return CreatedBotInstance{last_, ImBotStatus{}};
    }
    runtime::awaitable<Result<void>> shutdown_bot_instance(ChannelInstance, SidecarsPtr, std::string channel_id) override {
        // Only noted: the instance is not changed, so tests read a shutdown from the call list and
        // not from the channel's status.
        record("shutdown:" + channel_id);
        co_return ok();
    }
    // The next restart waits until `release` is notified.
    void hold_next_restart(std::shared_ptr<runtime::Notify> release) {
        std::lock_guard lock(mutex_);
        hold_ = std::move(release);
    }
    // A new instance replaces the channel's, as a real restart's would.
    runtime::awaitable<Result<bool>> restart_agent_channel_instance(AppHandlePtr, AgentStatePtr agents, SidecarsPtr,
                                                                    std::string agent_id, std::string channel_id) override {
        // Recorded before the wait, so a test can see that a restart has begun while it is still
        // held.
        record("restart:" + agent_id + "/" + channel_id);
        std::shared_ptr<runtime::Notify> hold;
        {
            std::lock_guard lock(mutex_);
            // Takes the hold out so that it applies to one restart only; a second one runs
            // straight through. The block ends the lock before the co_await below, since a thread
            // mutex must not stay locked across a suspension.
            hold = std::exchange(hold_, nullptr);
        }
        if (hold) co_await hold->notified();
        auto guard = co_await agents->mutex.lock();
        // An agent missing from the map is passed over, and the restart still reports success.
        if (auto a = agents->agents.find(agent_id); a != agents->agents.end())
            a->second.channels[channel_id] = ChannelInstance{std::make_shared<FakeChannel>(), channel_id};
        co_return true;
    }

private:
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::map<std::string, std::string> failing_;
    std::shared_ptr<FakeChannel> last_;
    std::shared_ptr<runtime::Notify> hold_;
};

// Collects diagnostic lines for the lifetime of the object. The sink is global and its lambda
// holds `this`, so the destructor has to remove it before the lines and their mutex go away.
class BackgroundLog {
public:
    BackgroundLog() {
        core::set_diagnostic_sink([this](core::LogLevel, std::string_view m) {
            std::lock_guard lock(mutex_);
            // Stores an owned string, since the view is only good during the call.
            lines_.emplace_back(m);
        });
    }
    ~BackgroundLog() { core::set_diagnostic_sink(nullptr); }
    // Counts lines that contain the text, each line once however often the text occurs in it.
    std::size_t count(std::string_view text) {
        std::lock_guard lock(mutex_);
        return std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    std::string all() {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& l : lines_) out += l + "\n";
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Assembles the JSON of one agent as text. `channels` is a list of ready JSON objects separated by
// commas, and `extra` is appended after that array, so it has to bring its own leading comma. Ids
// are inserted without escaping. The workspace path is derived from the id: "arch" gives
// "/ws/arch", which the auto-start test matches with an archived project.
std::string bg_agent(std::string_view id, bool enabled, std::string_view channels, std::string_view extra = "") {
    return R"({"id":")" + std::string(id) + R"(","name":"Agent )" + std::string(id) + R"(","enabled":)" +
           (enabled ? "true" : "false") + R"(,"workspacePath":"/ws/)" + std::string(id) + R"(","channels":[)" +
           std::string(channels) + "]" + std::string(extra) + "}";
}
std::string bg_channel(std::string_view id, bool enabled = true) {
    return R"({"id":")" + std::string(id) + R"(","type":"telegram","enabled":)" + (enabled ? "true" : "false") +
           R"(,"botToken":"tok-)" + std::string(id) + "\"}";
}

// Builds the context for the background functions from fresh agent and bot maps, with the recorder
// as bot runtime. `ctx.sidecars` is left alone here; the one test that needs a spawn gate sets it.
class ImBackgroundTest : public pm::test::TempHomeTest {
protected:
    // One second of scaled time lasts one millisecond; tests that need other proportions nest a
    // second scope. Declared first, so it is destroyed after the other members of this class.
    pm::test::ScopedRuntime runtime_{0.001};
    ImBackgroundTest() {
        ctx.app = app;
        ctx.dirs = home.dirs();
        ctx.agents = std::make_shared<AgentState>();
        ctx.bots = std::make_shared<ImBotState>();
        ctx.services = std::make_shared<ImRuntimeServices>();
        ctx.services->bots = bots;
    }
    // Replaced in one step: background readers never see half a file.
    void config(const std::string& text) {
        std::filesystem::create_directories(home.data_dir());
        const auto next = home.data_dir() / "config.next";
        // The temporary stream closes at the end of this statement, so the text is complete before
        // the rename puts it in place.
        std::ofstream(next) << text;
        std::filesystem::rename(next, home.data_dir() / "config.json");
    }
    // A running channel of an agent, filed as auto-start would.
    std::shared_ptr<FakeChannel> file_channel(const std::string& agent_id, const std::string& channel_id,
                                              ImStatus status = ImStatus::Online) {
        auto ch = std::make_shared<FakeChannel>(status);
        // The coroutine reaches its captures through the lambda object, which is a temporary. That
        // is sound because block_on() finishes within the same full expression.
        runtime::block_on([&]() -> runtime::awaitable<void> {
            auto guard = co_await ctx.agents->mutex.lock();
            auto it = ctx.agents->agents.find(agent_id);
            // The agent entry is made on first use only. A second call with the same agent adds a
            // channel beside the first; with the same channel id it replaces the instance.
            if (it == ctx.agents->agents.end()) {
                AgentConfig c;
                c.id = agent_id;
                c.name = "Agent " + agent_id;
                it = ctx.agents->agents.emplace(agent_id, AgentInstance::from_config(c, "plan")).first;
            }
            it->second.channels[channel_id] = ChannelInstance{ch, channel_id};
        }());
        return ch;
    }
    std::vector<std::string> channel_ids(const std::string& agent_id) {
        // An unknown agent gives an empty list. The lock is taken because runners and batches may
        // be changing the map at the same time.
        return run_sync([&]() -> runtime::awaitable<std::vector<std::string>> {
            auto guard = co_await ctx.agents->mutex.lock();
            std::vector<std::string> out;
            if (auto it = ctx.agents->agents.find(agent_id); it != ctx.agents->agents.end())
                for (const auto& [id, ch] : it->second.channels) out.push_back(id);
            co_return out;
        }());
    }

    std::shared_ptr<pm::test::RecordingAppHandle> app = std::make_shared<pm::test::RecordingAppHandle>();
    std::shared_ptr<RecordingBotRuntime> bots = std::make_shared<RecordingBotRuntime>();
    ImBackground ctx;
    // Declared last, so it is destroyed first and the sink is gone before the context and the
    // fakes are.
    BackgroundLog log;
};

// ---- Heartbeat routing ----

HeartbeatPeerTarget bg_target(std::string key, int seconds) {
    // The seconds count from the clock's epoch and serve only for comparison: a larger number is
    // more recent activity.
    return HeartbeatPeerTarget{std::move(key), "telegram_private", "1", runtime::Clock::time_point{} + std::chrono::seconds(seconds)};
}

TEST(HeartbeatTargetChoiceTest, RememberedRecordsDecideAloneThenTheLatestOnlineChatWins) {
    // The targets of each candidate stand in the order private, active, latest. Candidate c has
    // the most recent activity, 9 against 5, but is only connecting, so it tests that recency does
    // not outweigh being online.
    HeartbeatTargetCandidate a{"a", bg_target("ka", 1), std::nullopt, bg_target("la", 5), ImStatus::Online};
    HeartbeatTargetCandidate b{"b", std::nullopt, bg_target("kb", 1), bg_target("lb", 5), ImStatus::Online};
    HeartbeatTargetCandidate c{"c", bg_target("kc", 1), bg_target("kc2", 1), bg_target("lc", 9), ImStatus::Connecting};
    const LastActivePrivateTarget private_a{"a", "ka", "t"}, private_c{"c", "kc", "t"}, private_x{"x", "k", "t"};
    const LastActiveChannel active_b{"b", "kb", "t"};
    using Choice = std::optional<HeartbeatTargetChoice>;
    struct Case {
        std::optional<LastActivePrivateTarget> last_private;
        std::optional<LastActiveChannel> last_active;
        Choice expected;
    };
    // A remembered private chat is looked at before a remembered channel, as the first row has
    // both and yields "ka". If the remembered one cannot be used, the answer is none, although a
    // and b are online. Only with nothing remembered do the latest chats compete: c is out, a and
    // b tie at 5, and b wins.
    const Case cases[] = {
        {private_a, active_b, HeartbeatTargetChoice{"a", "ka"}},
        {private_c, std::nullopt, std::nullopt},   // remembered channel only connecting: no fall-back
        {private_x, std::nullopt, std::nullopt},   // remembered channel not running
        {std::nullopt, active_b, HeartbeatTargetChoice{"b", "kb"}},
        {std::nullopt, std::nullopt, HeartbeatTargetChoice{"b", "lb"}},  // tie: the later candidate
    };
    for (const auto& row : cases) EXPECT_EQ(resolve_heartbeat_target_from_candidates(row.last_private, row.last_active, {a, b, c}), row.expected);
    // The period has a floor of five minutes: 0 and 3 are raised to 5, while 6 is kept.
    EXPECT_EQ(agent_heartbeat_period(HeartbeatConfig{true, 0}), std::chrono::minutes(5));
    EXPECT_EQ(agent_heartbeat_period(HeartbeatConfig{true, 3}), std::chrono::minutes(5));
    EXPECT_EQ(agent_heartbeat_period(HeartbeatConfig{true, 6}), std::chrono::minutes(6));
}

// An interval past the clock's range (4294967295 minutes) never beats; a wake still does.
TEST_F(ImBackgroundTest, AnAgentIntervalPastTheClocksRangeNeverBeatsButAWakeDoes) {
    pm::test::ScopedRuntime scaled(0.0005);  // a 5-minute period would last 150 ms
    auto channel = file_channel("a1", "c1");
    channel->add_private_chat("k1", runtime::Clock::time_point{} + std::chrono::seconds(1));
    AgentConfig config;
    config.id = "a1";
    config.name = "Helper";
    // The largest 32-bit value. In nanoseconds these minutes come to about 2.6e20, far above the
    // 9.2e18 a signed 64-bit count can hold, so a plain conversion would overflow.
    config.heartbeat = HeartbeatConfig{true, 4294967295u};
    runtime::block_on(start_agent_heartbeat_runner(ctx.agents, config, always_inside_active_hours(), true));
    // Copies the sender out under the lock. The test needs its own copy because it still sends a
    // wake after the agent has been erased from the map.
    auto wake = run_sync([&]() -> runtime::awaitable<AgentWakeSender> {
        auto guard = co_await ctx.agents->mutex.lock();
        co_return ctx.agents->agents.at("a1").heartbeat_wake;
    }());
    ASSERT_TRUE(wake);
    // The runner logs from its own task, so its start has to be awaited; the quiet interval below
    // would prove nothing if it had not begun.
    ASSERT_TRUE(eventually([&] { return log.count("[agent-heartbeat] Runner started for agent Helper (interval=4294967295min)") == 1; }))
        << log.all();
    // Twice the 150 ms of a five-minute period, enough for a beat to show if the huge interval had
    // collapsed to the floor.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(channel->heartbeat_wake()->size(), 0u);
    wake->try_send(WakeReason::manual());
    ASSERT_TRUE(eventually([&] { return channel->heartbeat_wake()->size() == 1; }));
    runtime::block_on([&]() -> runtime::awaitable<void> {
        auto guard = co_await ctx.agents->mutex.lock();
        ctx.agents->agents.erase("a1");
    }());
    // With an interval that never elapses, only a wake makes the runner look up its agent again.
    // It then finds the entry gone and stops.
    wake->try_send(WakeReason::manual());
    ASSERT_TRUE(eventually([&] { return log.count("[agent-heartbeat] Runner stopped for agent Helper") == 1; }));
}

TEST_F(ImBackgroundTest, ABeatGoesToTheLatestPrivateChatWhichIsThenRemembered) {
    auto old_chat = file_channel("a1", "c1");
    auto new_chat = file_channel("a1", "c2");
    auto no_runner = std::make_shared<FakeChannel>(ImStatus::Online, nullptr, false);
    old_chat->add_private_chat("agent:a1:telegram:private:1", runtime::Clock::time_point{} + std::chrono::seconds(1));
    new_chat->add_private_chat("agent:a1:telegram:private:2", runtime::Clock::time_point{} + std::chrono::seconds(2));

    // True means that the runner may carry on, even when no beat was sent; false, as for the agent
    // "gone" below, means that the agent no longer exists.
    EXPECT_TRUE(run_sync(route_agent_heartbeat_once(WakeReason::interval(), ctx.agents, "a1")));
    auto wake = new_chat->heartbeat_wake()->try_recv();
    ASSERT_TRUE(wake);
    // c2 was active at second 2 and c1 at second 1, so the beat lands in c2, addressed by the
    // session key of its chat.
    EXPECT_EQ(wake->target_session_key, "agent:a1:telegram:private:2");
    EXPECT_EQ(wake->reason, WakeReason::manual());  // a payload-less beat is forwarded as such
    // The inner call copies the pointer to the shared cell under the agents lock; the outer one
    // reads the cell after that lock has been released.
    auto remembered = run_sync(run_sync([&]() -> runtime::awaitable<SharedCellPtr<std::optional<LastActivePrivateTarget>>> {
                                   auto guard = co_await ctx.agents->mutex.lock();
                                   co_return ctx.agents->agents.at("a1").last_active_private_target;
                               }())->get());
    ASSERT_TRUE(remembered);
    EXPECT_EQ(remembered->channel_id, "c2");
    // A form like "2026-01-01T10:00:00" has 19 characters; a zone suffix or fractions of a second
    // would make it longer.
    EXPECT_EQ(remembered->last_active_at.size(), 19u);  // local, no zone

    // Newer activity elsewhere does not move a remembered target; a cron payload is kept.
    old_chat->add_private_chat("agent:a1:telegram:private:1", runtime::Clock::time_point{} + std::chrono::seconds(9));
    // c1 is now the most recent chat with second 9 against 2, yet the beat still goes to c2, as
    // the first beat stored it as the remembered target.
    EXPECT_TRUE(run_sync(route_agent_heartbeat_once(WakeReason::cron_complete("t", "r"), ctx.agents, "a1")));
    wake = new_chat->heartbeat_wake()->try_recv();
    ASSERT_TRUE(wake);
    EXPECT_EQ(wake->reason, WakeReason::cron_complete("t", "r"));
    EXPECT_FALSE(old_chat->heartbeat_wake()->try_recv());

    // The remembered channel goes connecting: no beat at all.
    new_chat->set_status(ImStatus::Connecting);
    EXPECT_TRUE(run_sync(route_agent_heartbeat_once(WakeReason::interval(), ctx.agents, "a1")));
    // c1 is online and has a chat, but the remembered target does not pass to it while c2 is
    // connecting.
    EXPECT_FALSE(old_chat->heartbeat_wake()->try_recv());
    EXPECT_EQ(log.count("[agent-heartbeat] No private heartbeat target for agent a1"), 1u);
    EXPECT_FALSE(run_sync(route_agent_heartbeat_once(WakeReason::interval(), ctx.agents, "gone")));
    EXPECT_EQ(log.count("[agent-heartbeat] Agent gone not found, stopping"), 1u);
}

TEST_F(ImBackgroundTest, RunnerCoalescesWakesAndOnlyWokenBeatsIgnoreActiveHours) {
    pm::test::ScopedRuntime scaled(0.02);  // 250 ms of coalescing last 5 ms; a period 6 s
    auto channel = file_channel("a1", "c1");
    channel->add_private_chat("k1", runtime::Clock::time_point{} + std::chrono::seconds(1));
    AgentConfig config;
    config.id = "a1";
    config.name = "Helper";
    HeartbeatConfig hb;
    hb.active_hours = ActiveHours{"00:00", "00:01", "UTC"};
    config.heartbeat = hb;
    // The predicate denies each moment, so a beat that gets through below does so because of its
    // reason and not because of the clock on the test machine. The six-second period keeps timed
    // beats out of the short steps that follow.
    runtime::block_on(start_agent_heartbeat_runner(ctx.agents, config, [](const ActiveHours&) { return false; }, true));
    auto wake = run_sync([&]() -> runtime::awaitable<AgentWakeSender> {
        auto guard = co_await ctx.agents->mutex.lock();
        co_return ctx.agents->agents.at("a1").heartbeat_wake;
    }());
    ASSERT_TRUE(wake);
    EXPECT_EQ(log.count("[agent] Agent-level heartbeat started for a1"), 1u);
    // A second start finds the runner and installs nothing.
    runtime::block_on(ensure_agent_level_runners_started(ctx.agents, config, always_inside_active_hours()));
    EXPECT_EQ(log.count("[agent] Agent-level heartbeat started for a1"), 1u);

    // Ten wakes at once, one of them with a payload among plain ones: one beat, carrying it.
    for (int i = 0; i < 10; ++i)
        wake->try_send(i == 4 ? WakeReason::cron_complete("t4", "r") : WakeReason::interval());
    ASSERT_TRUE(eventually([&] { return channel->heartbeat_wake()->size() == 1; }));
    // Waits about six coalescing windows, so a second beat from the same burst would have arrived
    // by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(channel->heartbeat_wake()->size(), 1u);
    // The payload came fifth among plain wakes and is the one that survives the merge. It also
    // passes the closed active hours, which the plain wake below does not.
    EXPECT_EQ(channel->heartbeat_wake()->try_recv()->reason, WakeReason::cron_complete("t4", "r"));

    // A plain wake (a settings reload) outside the active hours is skipped.
    wake->try_send(WakeReason::interval());
    // Waiting for the log line first makes the empty queue meaningful: the wake has been handled
    // by then and was not merely still pending.
    ASSERT_TRUE(eventually([&] { return log.count("[agent-heartbeat] Skipped: outside active hours") == 1; }));
    EXPECT_EQ(channel->heartbeat_wake()->size(), 0u);

    // The agent leaves the map: the next beat ends the runner.
    runtime::block_on([&]() -> runtime::awaitable<void> {
        auto guard = co_await ctx.agents->mutex.lock();
        ctx.agents->agents.erase("a1");
    }());
    wake->try_send(WakeReason::manual());
    ASSERT_TRUE(eventually([&] { return log.count("[agent-heartbeat] Runner stopped for agent Helper") == 1; }));
    EXPECT_EQ(log.count("[agent-heartbeat] Agent a1 not found, stopping"), 1u);
    // The sender reports closed once the runner has ended, which comes after its last log line, so
    // this is polled too.
    EXPECT_TRUE(eventually([&] { return wake->is_closed(); }));
}

TEST_F(ImBackgroundTest, RacingStartsInstallOneRunner) {
    file_channel("a1", "c1");
    AgentConfig config;
    config.id = "a1";
    config.name = "Helper";
    std::vector<runtime::TaskHandle> starts;
    // Four starts run as separate tasks and alternate the last argument, so both ways of starting
    // compete for the same agent.
    for (int i = 0; i < 4; ++i)
        starts.push_back(runtime::spawn(start_agent_heartbeat_runner(ctx.agents, config, always_inside_active_hours(), i % 2 == 0)));
    // Joining all starts before counting makes the count final: no start can still install a
    // runner afterwards.
    for (auto& start : starts) runtime::block_on(start.join());
    EXPECT_EQ(log.count("[agent] Agent-level heartbeat started for a1"), 1u);
    EXPECT_TRUE(eventually([&] { return log.count("[agent-heartbeat] Runner started for agent Helper") >= 1; }));
}

// ---- Auto-start ----

TEST_F(ImBackgroundTest, AgentAutoStartSkipsWhatMayNotRunAndGivesOneRunnerPerAgent) {
    // Each entry stands for one case: c3 is a disabled channel, "dis" a disabled agent, and "arch"
    // an agent whose workspace is archived. The agent "off" is enabled despite its id; its channel
    // o1 is skipped because it already runs.
    config(R"({"agents":[)" + bg_agent("a1", true, bg_channel("c1") + "," + bg_channel("c2") + "," + bg_channel("c3", false)) +
           "," + bg_agent("off", true, bg_channel("o1")) + "," +
           bg_agent("dis", false, bg_channel("d1")) + "," + bg_agent("arch", true, bg_channel("r1")) + R"(]})");
    {
        // Archiving is matched by workspace path: "/ws/arch" is the path that bg_agent() writes
        // for the id "arch".
        std::ofstream(home.data_dir() / "projects.json") << R"([{"path":"/ws/arch","archivedAt":"2026-01-01"}])";
    }
    bots->fail_creates_of("c1", "no network");
    auto running = file_channel("off", "o1", ImStatus::Connecting);  // started by hand during the delay
    runtime::block_on(auto_start_agent_channels(ctx));

    // Both creates are attempted, in the order of the config: the failure of c1 does not keep c2
    // from starting.
    EXPECT_EQ(bots->calls(), (std::vector<std::string>{"create:a1/c1", "create:a1/c2"}));
    EXPECT_EQ(log.count("[agent] Auto-start failed for channel c1: no network"), 1u);
    EXPECT_EQ(log.count("[agent] Auto-start succeeded for channel c2"), 1u);
    EXPECT_EQ(log.count("[agent] Channel o1 already running in agent off, skipping auto-start"), 1u);
    EXPECT_EQ(log.count("[agent] Skipping auto-start for archived agent workspace arch"), 1u);
    // Only the instance that was created is filed; the failed c1 leaves no entry behind.
    EXPECT_EQ(channel_ids("a1"), (std::vector<std::string>{"c2"}));
    // The new channel has to be linked to its agent and channel id as part of auto-start, since
    // the recorder's create does not do it.
    auto link = run_sync(bots->last_created()->agent_link()->get());
    ASSERT_TRUE(link);
    EXPECT_EQ(link->agent_id, "a1");
    EXPECT_EQ(link->channel_id, "c2");
    EXPECT_EQ(log.count("[agent] Agent-level heartbeat started for a1"), 1u);
    // The config has no heartbeat section, so the interval of 240 minutes is the default.
    EXPECT_EQ(log.count("[agent-heartbeat] Runner started for agent Agent a1 (interval=240min)"), 1u);
    EXPECT_EQ(log.count("Agent-level heartbeat started for off"), 0u);  // nothing started for it

    // A dead instance is replaced.
    running->set_status(ImStatus::Error);
    runtime::block_on(auto_start_agent_channels(ctx));
    EXPECT_EQ(log.count("[agent] Channel o1 in agent off is dead, removing for auto-restart"), 1u);
    // Counts this channel alone, because the second pass finds c1 missing as well and may try it
    // again.
    EXPECT_EQ(bots->count("create:off/o1"), 1u);
}

TEST_F(ImBackgroundTest, LegacyAutoStartNeedsCredentialsAndEnabled) {
    // One bot for each outcome: "fs" is enabled but has an empty app secret, "off" has a token but
    // is disabled, and "tg" has both and is the only one started.
    config(R"({"imBotConfigs":[)"
           R"({"id":"fs","platform":"feishu","feishuAppId":"i","feishuAppSecret":"","botToken":"","allowedUsers":[],"permissionMode":"plan","enabled":true},)"
           R"({"id":"off","botToken":"t","allowedUsers":[],"permissionMode":"plan","enabled":false},)"
           R"({"id":"tg","botToken":"t","allowedUsers":[],"permissionMode":"plan","enabled":true}]})");
    runtime::block_on(auto_start_legacy_bots(ctx));
    EXPECT_EQ(bots->calls(), (std::vector<std::string>{"start:tg"})) << log.all();
    EXPECT_EQ(log.count("[im] Auto-starting bot: tg"), 1u);
    EXPECT_EQ(log.count("[im] Auto-start succeeded for bot tg"), 1u);

    // The build's own runtime refuses, and says so.
    ctx.services->bots = unavailable_bot_runtime();
    runtime::block_on(auto_start_legacy_bots(ctx));
    EXPECT_EQ(log.count("[im] Auto-start failed for bot tg: IM bot runtime is not available in this build"), 1u);
}

// ---- Monitor ----

TEST_F(ImBackgroundTest, MonitorBacksOffFiveTimesThenGivesUp) {
    pm::test::ScopedRuntime scaled(0.002);  // the shortest pause (60 ms) outlasts a cycle on a loaded machine
    config(R"({"agents":[)" + bg_agent("a1", true, bg_channel("c1")) + R"(]})");
    bots->fail_creates_of("c1", "boom");
    // The attempts, failures and retry times live in this object, which the caller passes to each
    // cycle. A new state would start the count from nothing.
    AgentMonitorState state;
    auto exit_flag = std::make_shared<std::atomic<bool>>(false);
    const int pauses[] = {30, 60, 120, 240, 300};
    for (int attempt = 1; attempt <= 5; ++attempt) {
        // One cycle makes one attempt per due channel; the waiting between attempts is up to the
        // caller.
        runtime::block_on(agent_monitor_cycle(ctx, state, exit_flag));
        EXPECT_EQ(bots->count("create:"), static_cast<std::size_t>(attempt));
        EXPECT_EQ(log.count("[agent-monitor] Failed to restart channel c1 (attempt " + std::to_string(attempt) +
                            ", next retry in " + std::to_string(pauses[attempt - 1]) + "s): boom"),
                  1u)
            << log.all();
        // Sleeps one scaled second longer than the pause, so the next cycle finds the retry due:
        // the first wait is 31 s scaled to 62 ms. It also waits after the fifth attempt, so the
        // sixth cycle is stopped by the limit and not by an unfinished pause.
        std::this_thread::sleep_for(runtime::scaled(std::chrono::seconds(pauses[attempt - 1] + 1)));
    }
    runtime::block_on(agent_monitor_cycle(ctx, state, exit_flag));
    EXPECT_EQ(bots->count("create:"), 5u);  // no sixth attempt

    // Before its pause has passed a channel is not tried.
    AgentMonitorState waiting;
    const AgentChannelKey key{"a1", "c1"};
    // Sets up by hand the state after one failure with the retry an hour away, so the cycle has
    // nothing due and must leave the attempt count at 1.
    waiting.restart_attempts[key] = 1;
    waiting.failed_restarts.insert(key);
    waiting.next_retry_at[key] = runtime::now() + std::chrono::hours(1);
    runtime::block_on(agent_monitor_cycle(ctx, waiting, exit_flag));
    EXPECT_EQ(bots->count("create:"), 5u);
    EXPECT_EQ(waiting.restart_attempts[key], 1u);
    // The five messages are those of the loop above; neither the sixth cycle nor the waiting one
    // has added to them.
    EXPECT_EQ(log.count("[agent-monitor] Auto-starting missing channel c1 of agent a1"), 5u);
}

TEST_F(ImBackgroundTest, MonitorRestartsOnlyFailedChannelsAndReportsRecovery) {
    config(R"({"agents":[)" + bg_agent("a1", true, bg_channel("c1") + "," + bg_channel("c2")) + "," +
           bg_agent("a2", false, bg_channel("x1")) + R"(]})");
    // Of the three instances only c1 qualifies. Connecting may still succeed and is left alone,
    // and x1 is stopped but belongs to a disabled agent.
    auto dead = file_channel("a1", "c1", ImStatus::Error);
    auto connecting = file_channel("a1", "c2", ImStatus::Connecting);
    auto disabled_agent = file_channel("a2", "x1", ImStatus::Stopped);
    AgentMonitorState state;
    runtime::block_on(agent_monitor_cycle(ctx, state, nullptr));
    // The old instance is shut down before its replacement is created, so that two instances of
    // one channel do not run side by side.
    EXPECT_EQ(bots->calls(), (std::vector<std::string>{"shutdown:c1", "create:a1/c1"}));
    EXPECT_EQ(log.count("[agent-monitor] Auto-restarting channel c1 of agent a1"), 1u);
    EXPECT_EQ(log.count("[agent-monitor] Channel c1 is running after monitor recovery"), 1u);
    // The batches ran one after the other: the older one had ended before the newer one's event.
    ASSERT_EQ(app->wait_for_events("agent:status-changed", 1).size(), 1u);
    auto events = app->events_named("agent:status-changed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].ordered_payload.dump(), R"({"agentId":"a1","channelId":"c1","event":"channel_auto_restarted"})");
    // Success removes the bookkeeping of the channel, so a later failure starts again with the
    // first, shortest pause.
    EXPECT_FALSE(state.restart_attempts.count({"a1", "c1"}));
    EXPECT_TRUE(state.failed_restarts.empty());

    // Recovered, so the next cycle finds nothing to do and clears its state.
    runtime::block_on(agent_monitor_cycle(ctx, state, nullptr));
    // The replacement is online, so the count stays at the one create of the first cycle.
    EXPECT_EQ(bots->count("create:"), 1u);
}

TEST_F(ImBackgroundTest, ARefusedSpawnPermitStopsTheOldInstanceAndCountsNothing) {
    config(R"({"agents":[)" + bg_agent("a1", true, bg_channel("c1")) + R"(]})");
    file_channel("a1", "c1", ImStatus::Error);
    // A real sidecar state is needed here, because the refusal comes from its spawn gate and not
    // from the recorder.
    ctx.sidecars = sidecar::create_sidecar_state({}, {.ports = pm::test::sidecar_ports()});
    {
        auto closed = ctx.sidecars->spawn_gate()->begin_update_shutdown();  // reopens the gate when dropped
        ASSERT_TRUE(closed);
        AgentMonitorState state;
        runtime::block_on(agent_monitor_cycle(ctx, state, nullptr));
        // The failed instance is shut down although no replacement may be created, so an update
        // does not have to wait for it.
        EXPECT_EQ(bots->calls(), (std::vector<std::string>{"shutdown:c1"}));
        EXPECT_EQ(log.count("[agent-monitor] Restart admission closed for channel c1: UPDATE_SHUTDOWN_IN_PROGRESS"), 1u);
        const AgentChannelKey key{"a1", "c1"};
        // A refusal is not a failed attempt, so it neither uses up one of the five tries nor sets
        // a pause. Reading with operator[] gives 0 for an absent key as well.
        EXPECT_EQ(state.restart_attempts[key], 0u);
        EXPECT_TRUE(state.failed_restarts.empty());
        EXPECT_EQ(log.count("Failed to restart"), 0u);

        // Auto-start goes through the same gate and gives up for the channel in the same way,
        // without reaching the runtime.
        runtime::block_on(auto_start_agent_channels(ctx));
        EXPECT_EQ(log.count("[agent] Auto-start admission closed for channel c1: UPDATE_SHUTDOWN_IN_PROGRESS"), 1u);
    }
    // Checked after the gate has been reopened: nothing was queued up behind it to run later.
    EXPECT_EQ(bots->count("create:"), 0u);
}

TEST_F(ImBackgroundTest, MonitorCreatesTheAgentEntryForAMissingChannel) {
    config(R"({"agents":[)" + bg_agent("a1", true, bg_channel("c1")) + R"(]})");
    AgentMonitorState state;
    // The agent map is empty at this point. The cycle creates the agent's entry from the config,
    // files the channel in it and starts the agent's heartbeat, as auto-start would have done.
    runtime::block_on(agent_monitor_cycle(ctx, state, nullptr));
    EXPECT_EQ(bots->calls(), (std::vector<std::string>{"create:a1/c1"}));
    EXPECT_EQ(channel_ids("a1"), (std::vector<std::string>{"c1"}));
    EXPECT_EQ(log.count("[agent] Agent-level heartbeat started for a1"), 1u);
}

// ---- Reconnects after a proxy change ----

TEST_F(ImBackgroundTest, ReconnectWaitsForIdleAgentsFirstThenBots) {
    config(R"({"agents":[)" + bg_agent("a1", true, bg_channel("c1")) + R"(],"imBotConfigs":[)"
           R"({"id":"b1","botToken":"t","allowedUsers":[],"permissionMode":"plan","enabled":true}]})");
    auto channel = file_channel("a1", "c1");
    auto reply = channel->add_reply_router();
    // A busy reply router counts as work in progress and holds back the restart of its channel.
    reply->busy = true;
    runtime::block_on([&]() -> runtime::awaitable<void> {
        auto guard = co_await ctx.bots->mutex.lock();
        ctx.bots->bots["b1"] = std::make_shared<FakeChannel>();
    }());
    std::atomic<std::uint64_t> generation{1};
    // Tells a batch whether its number is still the current one. The lambda refers to the local
    // counter, so the counter has to outlive the batch; each of these tests waits for its batches
    // to report before it returns.
    GenerationCurrent current = [&](std::uint64_t g) { return generation.load() == g; };
    auto owners = im_general_proxy_owners(ctx, current);
    // The counts cover what is running now, one agent channel and one legacy bot, not what the
    // config lists.
    EXPECT_EQ(run_sync(owners->agent_channel_instances()), 1u);
    EXPECT_EQ(run_sync(owners->im_bot_count()), 1u);
    owners->schedule_reconnects(1);
    // Twenty milliseconds are twenty scaled seconds. No call may appear in them, not even for the
    // idle bot b1, because the agents' channels are dealt with first.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // several idle checks
    EXPECT_TRUE(bots->calls().empty());
    reply->busy = false;
    ASSERT_TRUE(eventually([&] { return log.count("[proxy_config] IM reconnect generation 1 complete: 2 reconnected, 0 failed") == 1; }))
        << log.all();
    EXPECT_EQ(bots->calls(), (std::vector<std::string>{"restart:a1/c1", "start:b1"}));
    // `channel` still points to the replaced instance. Its gate stays closed so that it takes on
    // no new work, while the new instance has its own.
    EXPECT_FALSE(channel->work_gate()->is_open());  // closed for the replaced instance
    auto event = app->wait_for_event("agent:status-changed");
    ASSERT_TRUE(event);
    // One event covers the whole batch, with the channel and the bot counted together.
    EXPECT_EQ(event->ordered_payload.dump(), R"({"event":"general_proxy_changed","failed":0,"reconnected":2})");
}

TEST_F(ImBackgroundTest, ANewerChangeSupersedesAWaitingBatch) {
    config(R"({"agents":[)" + bg_agent("a1", true, bg_channel("c1")) + R"(]})");
    auto channel = file_channel("a1", "c1");
    auto reply = channel->add_reply_router();
    // Keeps batch 1 waiting, so that the later changes arrive while it is still pending.
    reply->busy = true;
    std::atomic<std::uint64_t> generation{1};
    GenerationCurrent current = [&](std::uint64_t g) { return generation.load() == g; };
    auto owners = im_general_proxy_owners(ctx, current);
    owners->schedule_reconnects(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Two more changes while the first waits: the counter moves on before each batch is started.
    generation = 2;
    // The counter stands at 3 before either new batch is scheduled, so batch 2 is outdated from
    // its start and skips, whatever the order in which the tasks run.
    generation = 3;
    owners->schedule_reconnects(2);
    owners->schedule_reconnects(3);
    reply->busy = false;
    ASSERT_TRUE(eventually([&] { return log.count("IM reconnect generation 3 complete: 1 reconnected, 0 failed") == 1; }))
        << log.all();
    // Whichever of the two later batches takes the lock first, the second one only skips.
    EXPECT_TRUE(eventually([&] { return log.count("[proxy_config] Skipping superseded IM reconnect generation 2") == 1; }));
    // Batch 1 was waiting when the counter moved on, so it ends without a report. The single
    // restart counted below therefore belongs to batch 3.
    EXPECT_EQ(log.count("generation 1 complete"), 0u);
    EXPECT_EQ(bots->count("restart:"), 1u);
}

TEST_F(ImBackgroundTest, AChangeDuringTheLastRestartLeavesOnlyTheNewerBatchToReport) {
    config(R"({"agents":[)" + bg_agent("a1", true, bg_channel("c1")) + R"(]})");
    file_channel("a1", "c1");
    auto release = std::make_shared<runtime::Notify>();
    // Holds batch 1 inside its only restart, past the point where it could still skip the work.
    bots->hold_next_restart(release);
    std::atomic<std::uint64_t> generation{1};
    auto owners = im_general_proxy_owners(ctx, [&](std::uint64_t g) { return generation.load() == g; });
    owners->schedule_reconnects(1);
    // The recorder notes a restart before it waits, so this count shows that batch 1 has begun the
    // restart and is not done with it.
    ASSERT_TRUE(eventually([&] { return bots->count("restart:") == 1; })) << log.all();
    generation = 2;
    owners->schedule_reconnects(2);
    // Lets the held restart finish. The hold was taken out by that restart, so the one of batch 2
    // does not wait.
    release->notify_one();
    ASSERT_TRUE(eventually([&] { return log.count("IM reconnect generation 2 complete: 1 reconnected, 0 failed") == 1; }))
        << log.all();
    // Only one batch may report. Batch 1 completes its restart but finds its number outdated
    // afterwards and stays silent.
    EXPECT_EQ(log.count(" complete: "), 1u) << log.all();
    // The restart under way when the change came finished; the newer batch restarted once more.
    EXPECT_EQ(bots->count("restart:"), 2u);
    // The batches ran one after the other: the older one had ended before the newer one's event.
    ASSERT_EQ(app->wait_for_events("agent:status-changed", 1).size(), 1u);
    auto events = app->events_named("agent:status-changed");
    // One event with one reconnect: the restart done by batch 1 is not added to the figures of
    // batch 2.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].ordered_payload.dump(), R"({"event":"general_proxy_changed","failed":0,"reconnected":1})");
}

TEST_F(ImBackgroundTest, AChannelDisabledDuringTheWaitCountsAsFailedWithItsGateReopened) {
    config(R"({"agents":[)" + bg_agent("a1", true, bg_channel("c1")) + R"(]})");
    auto channel = file_channel("a1", "c1");
    // An item in flight at the work gate keeps the channel from being idle, in the same way as a
    // busy reply router does.
    channel->work_gate()->in_flight = 1;
    std::atomic<std::uint64_t> generation{7};
    auto owners = im_general_proxy_owners(ctx, [&](std::uint64_t g) { return generation.load() == g; });
    owners->schedule_reconnects(7);
    // Disabled only once the batch has read the channel's settings and waits for it to be idle.
    ASSERT_TRUE(eventually([&] { return channel->reply_router_queries() > 0; }));
    config(R"({"agents":[)" + bg_agent("a1", true, bg_channel("c1", false)) + R"(]})");
    // Only now can the wait end, and by then the new config is in place, so the batch reads the
    // channel as disabled when it checks again.
    channel->work_gate()->in_flight = 0;
    ASSERT_TRUE(eventually([&] { return log.count("generation 7 complete: 0 reconnected, 1 failed") == 1; })) << log.all();
    EXPECT_EQ(log.count("[proxy_config] Channel c1 no longer enabled after reconnect boundary"), 1u);
    // The existing instance stays in service because no restart replaced it, so its gate has to be
    // open again or it would accept no more work.
    EXPECT_TRUE(channel->work_gate()->is_open());
    EXPECT_TRUE(bots->calls().empty());
}

} // namespace
} // namespace pm::im
