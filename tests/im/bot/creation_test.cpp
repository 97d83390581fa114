/*
 * Creates, restarts and stops channel bots against fake platform servers and a recorded plugin
 * bridge, then compares the returned status with the log, the emitted events and the files on
 * disk. Telegram, Feishu and DingTalk bots verify themselves against a fake API, while plugin
 * channels get their verdict from the launcher that PluginChannelTest installs. Bots begun with
 * start are looked up through running; those begun with create come back to the test, which stops
 * some of them itself. Work that may finish after a call returns is polled with eventually rather
 * than asserted at once.
 */
#include "bot_fixture.hpp"
#include "bridge_doubles.hpp"
#include "fakes/dingtalk_open_api.hpp"
#include "fakes/feishu_open_platform.hpp"

#include "im/bot/instance.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "support/held_ports.hpp"
#include "support/sidecar_ports.hpp"

#include <fstream>
#include <future>
#include <regex>
#include <thread>

namespace pm::im::bot::testing {
namespace {

// Reads the whole file in one go. A file that cannot be opened gives an empty string instead of an
// error, so a missing file first shows when the caller checks the parsed result.
std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class BotCreationTest : public BotFixture {};

TEST_F(BotCreationTest, ATelegramBotGoesOnlineWithItsMenuAndBindLink) {
    auto status = start("b1");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->status, ImStatus::Online);
    EXPECT_EQ(status->bot_username, std::optional<std::string>("pm_test_bot"));
    ASSERT_TRUE(status->bind_url);
    // regex_match has to cover the whole link, so extra parameters or a code that is not exactly
    // eight lower-case hex digits would fail here.
    EXPECT_TRUE(std::regex_match(*status->bind_url, std::regex(R"(https://t\.me/pm_test_bot\?start=BIND_[0-9a-f]{8})")))
        << *status->bind_url;
    // A Telegram bot hands out its code inside the link, so the separate field stays empty.
    // Feishu, DingTalk and plugin channels report it the other way round, as the tests below
    // check.
    EXPECT_FALSE(status->bind_code);

    auto instance = as_bot_instance(running("b1"));
    ASSERT_TRUE(instance);
    EXPECT_EQ(instance->platform(), ImPlatform::telegram());
    // The code is the tail of the link: for ...?start=BIND_0a1b2c3d the substring from BIND_ to
    // the end is BIND_0a1b2c3d, which must equal the code the instance itself holds.
    EXPECT_EQ(status->bind_url->substr(status->bind_url->find("BIND_")), instance->bind_code());
    EXPECT_EQ(health_of(instance).status, ImStatus::Online);
    auto menu = api.calls("setMyCommands");
    ASSERT_EQ(menu.size(), 1u);
    EXPECT_EQ(Json::parse(menu[0].body)["commands"][0], Json({{"command", "new"}, {"description", "开始新对话"}}));
    auto online = events->events_named("im:status-changed");
    ASSERT_EQ(online.size(), 1u);
    EXPECT_EQ(online[0].ordered_payload.dump(), R"({"event":"online"})");
    EXPECT_TRUE(logs.has("[im] Bot verified: pm_test_bot"));
    EXPECT_TRUE(logs.has("[im] Heartbeat runner spawned for bot b1"));
    // The inbound side runs: the receive loop polls the platform.
    EXPECT_TRUE(pm::test::eventually([&] { return !api.calls("getUpdates").empty(); }));
}

TEST_F(BotCreationTest, AFailedVerificationIsRecordedAndNothingRuns) {
    // The fault has to be in place before start, because getMe is the call that verification
    // makes.
    api.add_fault("getMe", fakes::FakeTelegramApi::Fault{.status = 401, .description = "Unauthorized"});
    auto status = start("b1");
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().starts_with("Bot connection verification failed: ")) << status.error();
    EXPECT_FALSE(running("b1"));
    EXPECT_TRUE(events->events_named("im:status-changed").empty());
    auto saved = parse_json(file_text(home.data_dir() / "im_bots" / "b1" / "state.json"));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ((*saved)["status"], "error");
    // The saved message is the full error the caller received, prefix included, so the state file
    // and the return value tell the same story.
    EXPECT_EQ((*saved)["errorMessage"], status.error());
    EXPECT_TRUE((*saved)["botUsername"].is_null());
    EXPECT_TRUE(api.calls("getUpdates").empty());
}

TEST_F(BotCreationTest, ConcurrentStartsLeaveOneInstanceAndARestartKeepsQueuedCronEvents) {
    // Both threads enter this test's runtime and race to start the same id. Either may win; the
    // later one must find the winner's instance and stop it before putting its own in place, which
    // is why both calls succeed and the stopping line is logged once.
    auto first = std::async(std::launch::async, pm::runtime::entering_this_runtime([&] { return start("b1"); }));
    auto second = std::async(std::launch::async, pm::runtime::entering_this_runtime([&] { return start("b1"); }));
    ASSERT_TRUE(first.get());
    ASSERT_TRUE(second.get());
    EXPECT_EQ(logs.count("[im] Stopping existing IM Bot b1 before restart"), 1u);
    auto view = running("b1");
    ASSERT_TRUE(view);
    // The map is counted while its mutex is held. Taking that mutex is an awaited operation, hence
    // the small coroutine.
    EXPECT_EQ(run_sync([&]() -> runtime::awaitable<std::size_t> {
                  auto guard = co_await bots->mutex.lock();
                  co_return bots->bots.size();
              }()),
              1u);

    // The queue is taken from the instance that is about to be replaced, and an event is put in it
    // so that the restart happens with work outstanding.
    auto pending = view->pending_cron_events();
    runtime::block_on([&]() -> runtime::awaitable<void> {
        auto guard = co_await pending->mutex.lock();
        pending->events.push_back(PendingCronEvent{.task_id = "t1", .content = "done", .timestamp = 1});
    }());
    ASSERT_TRUE(start("b1"));
    auto replaced = running("b1");
    // The test still holds the old instance, so its address cannot be reused and a different
    // pointer proves a new instance.
    ASSERT_NE(replaced, view);
    // This compares the queue handles, not their contents: the new instance must go on using the
    // very same queue, so an event added through the old one is not lost.
    EXPECT_EQ(replaced->pending_cron_events(), pending);
    EXPECT_EQ(health_of(as_bot_instance(view)).status, ImStatus::Stopped);
}

TEST_F(BotCreationTest, AStartDuringExitIsRefusedAndTheOldInstanceStaysStopped) {
    ASSERT_TRUE(start("b1"));
    auto old = as_bot_instance(running("b1"));
    // Closing the gate while b1 is online makes the next start a restart that is refused partway.
    ASSERT_TRUE(supervisor->spawn_gate()->begin_app_exit_shutdown());
    auto refused = start("b1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "UPDATE_SHUTDOWN_IN_PROGRESS");
    // The refusal does not bring the old bot back: by the time the error is returned, b1 is out of
    // the running set and its health reads Stopped.
    EXPECT_FALSE(running("b1"));
    EXPECT_EQ(health_of(old).status, ImStatus::Stopped);
}

TEST_F(BotCreationTest, SettingsCellsFollowTheConfiguration) {
    struct Case {
        std::optional<std::string> activation;
        bool always;
    };
    // The comparison is exact and case-sensitive: "always" turns the cell on, while "Always",
    // another mode or no value at all leave it off.
    const Case cases[] = {{"always", true}, {"Always", false}, {"mention", false}, {std::nullopt, false}};
    for (const auto& c : cases) {
        config.group_activation = c.activation;
        auto settings = BotSettings::from_config(config);
        EXPECT_EQ(run_sync(settings.group_activation_always->get()), c.always) << c.activation.value_or("<none>");
    }
    // Malformed provider JSON leaves the cell empty instead of failing the whole conversion. The
    // runtime value stays the same for the valid JSON further down, so the difference between the
    // two results comes from the text alone.
    config.provider_env_json = "{not json";
    config.runtime = "CLAUDE-CODE";
    EXPECT_FALSE(run_sync(BotSettings::from_config(config).provider_env->get()));
    config.provider_env_json = R"({"baseUrl":"http://x"})";
    auto env_value = run_sync(BotSettings::from_config(config).provider_env->get());
    ASSERT_TRUE(env_value);
    EXPECT_EQ(env_value->get()["baseUrl"], "http://x");
}

TEST_F(BotCreationTest, EachCreationHasItsOwnBindCodeAndAnEmptyWorkspaceFallsBackToHome) {
    config.platform = ImPlatform::telegram();
    // An empty path is a value that is present, yet it must be treated like a missing one; the log
    // line below shows the home directory being used in its place.
    config.default_workspace_path = "";
    auto a = create("c1", "agent1");
    ASSERT_TRUE(a) << a.error();
    // The second channel belongs to the same agent, so a bind code shared per agent would make the
    // two codes equal and fail the comparison below.
    auto b = create("c2", "agent1");
    ASSERT_TRUE(b) << b.error();
    const std::regex code(R"(BIND_[0-9a-f]{8})");
    EXPECT_TRUE(std::regex_match(a->instance->bind_code(), code));
    EXPECT_NE(a->instance->bind_code(), b->instance->bind_code());
    EXPECT_TRUE(logs.has("[im] Resolved workspace: " + home.path().string()));
    // A bot created for an agent reports under the agent event name, once for each of the two
    // creations.
    EXPECT_EQ(events->events_named("agent:status-changed").size(), 2u);
    // An agent's channel keeps its state below agents/<agent>/channels/<channel>, not below
    // im_bots. The file may appear after create has returned, so the test polls for it.
    EXPECT_TRUE(pm::test::eventually(
        [&] { return std::filesystem::exists(home.data_dir() / "agents" / "agent1" / "channels" / "c1" / "state.json"); }));
}

TEST_F(BotCreationTest, UnsafePluginIdsFailBeforeAnythingStarts) {
    // The id would become part of a folder path, and this one would climb out of the plugin
    // folder.
    config.platform = ImPlatform::openclaw("../escape");
    auto created = create("p1");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), "Invalid plugin ID: '../escape'");
    // This has to be checked before the second create, which gets further than the first and could
    // add that line to the same log.
    EXPECT_FALSE(logs.has("[im] Starting IM Bot p1"));
    // A well-formed id passes the id check and fails at the next obstacle, the absent bridge
    // script, so the two errors show which check stopped each attempt.
    config.platform = ImPlatform::openclaw("wx");
    auto missing = create("p1");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Plugin bridge script not found");
}

TEST_F(BotCreationTest, FeishuAndDingtalkChannelsVerifyWithTheirPlatformAndAFeishuStopSavesItsDedupCache) {
    fakes::FakeFeishu feishu;
    feishu.set_bot("Helper Bot", "ou_bot");
    fakes::FakeDingtalkApi dingtalk;
    // The hosts must point to the fakes before create, since verification contacts the platform
    // during that call.
    env->feishu_host = feishu.origin();
    env->dingtalk_api_base = dingtalk.base_url();
    struct Case {
        ImPlatform::Kind kind;
        std::string bot_id;
        std::string username;
        // DingTalk's listen loop saves its cache when it ends, which the stop does not wait for.
        std::optional<bool> writes_dedup;
    };
    const Case cases[] = {{ImPlatform::Kind::Feishu, "f1", "Helper Bot", true},
                          {ImPlatform::Kind::Dingtalk, "d1", "dingtalk_ding-cli", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bot_id);
        config.platform = ImPlatform{c.kind, {}};
        config.feishu_app_id = "cli_app";
        config.feishu_app_secret = "app-secret";
        config.dingtalk_client_id = "ding-client-1234";
        config.dingtalk_client_secret = "ding-secret-xyz";
        auto created = create(c.bot_id);
        ASSERT_TRUE(created) << created.error();
        EXPECT_EQ(created->status.bot_username, std::optional<std::string>(c.username));
        EXPECT_EQ(created->status.bind_code, std::optional<std::string>(created->instance->bind_code()));
        // The instance is kept in a local and dropped from owned, because the test performs this
        // shutdown itself.
        auto instance = created->instance;
        owned.clear();
        ASSERT_TRUE(run_sync(shutdown_bot_instance(instance, supervisor, c.bot_id)));
        if (c.writes_dedup)
            EXPECT_EQ(std::filesystem::exists(home.data_dir() / "im_bots" / c.bot_id / "dedup.json"), *c.writes_dedup);
    }
    // No message arrived, so the cache is empty, yet the stop still writes the file.
    EXPECT_TRUE(logs.has("[feishu] Dedup cache flushed to disk (0 entries)"));
    EXPECT_TRUE(api.calls("setMyCommands").empty());  // the menu is Telegram's only
}

TEST_F(BotCreationTest, AReconnectReplacesARunningAgentChannelAndCarriesItsQueueOver) {
    std::filesystem::create_directories(home.data_dir());
    // The stream is a temporary that is destroyed at the end of this statement, so the file is
    // flushed and closed before the restart calls below.
    std::ofstream(home.data_dir() / "config.json")
        << R"({"agents":[{"id":"a1","name":"Helper","enabled":true,"workspacePath":")" + (home.path() / "ws").string() +
               R"(","channels":[{"id":"c1","type":"telegram","enabled":true,"botToken":")" + api.token() + R"("}]}]})";
    auto runtime_service = make_bot_runtime(env);
    auto agents = std::make_shared<AgentState>();
    // Having nothing to restart is a successful result holding false, which is distinct from an
    // error.
    EXPECT_EQ(run_sync(runtime_service->restart_agent_channel_instance(events, agents, supervisor, "a1", "c1")),
              Result<bool>(false));  // nothing runs yet

    auto first = create("c1", "a1");
    ASSERT_TRUE(first) << first.error();
    owned.clear();
    auto pending = first->instance->pending_cron_events();
    // The channel is entered into the agent state by hand, under that state's mutex, so that the
    // second restart finds a running instance to replace.
    runtime::block_on([&]() -> runtime::awaitable<void> {
        auto guard = co_await agents->mutex.lock();
        auto& agent = agents->agents["a1"];
        agent.agent_id = "a1";
        agent.channels["c1"] = ChannelInstance{first->instance, "c1"};
    }());
    auto restarted = run_sync(runtime_service->restart_agent_channel_instance(events, agents, supervisor, "a1", "c1"));
    ASSERT_TRUE(restarted) << restarted.error();
    EXPECT_TRUE(*restarted);
    // The replacement must sit in the same agent and channel slot, so it is read back from there
    // instead of from the restart's return value.
    auto now_running = run_sync([&]() -> runtime::awaitable<ChannelViewPtr> {
        auto guard = co_await agents->mutex.lock();
        co_return agents->agents["a1"].channels["c1"].bot;
    }());
    ASSERT_TRUE(now_running);
    EXPECT_NE(now_running, first->instance);
    EXPECT_EQ(now_running->pending_cron_events(), pending);
    // The replacement must know which agent channel it serves; a restart that left the link empty
    // would fail here.
    auto link = run_sync(now_running->agent_link()->get());
    ASSERT_TRUE(link);
    EXPECT_EQ(link->channel_id, "c1");
    EXPECT_EQ(health_of(first->instance).status, ImStatus::Stopped);
    // The replacement is still running and did not come from create, so the test adds it to owned
    // itself.
    owned.push_back(as_bot_instance(now_running));
}

class PluginChannelTest : public BotFixture {
protected:
    void SetUp() override {
        // The base set-up runs first, so nothing it does can overwrite the launcher and platform
        // chosen here.
        BotFixture::SetUp();
        env->bridge_launcher = launcher;
        config.platform = ImPlatform::openclaw("wx");
    }
    bool registered(const std::string& bot_id) { return run_sync(env->bridge_senders->lookup(bot_id)).has_value(); }
    std::shared_ptr<RecordingBridgeLauncher> launcher = std::make_shared<RecordingBridgeLauncher>();
};

TEST_F(PluginChannelTest, AFailedVerificationStopsTheBridgeAndUnregistersOnlyWhenTheKillWorked) {
    struct Case {
        std::optional<std::string> kill_error;
        bool still_registered;
    };
    // A successful kill removes the registry entry. After a failed one the process may still be
    // alive, so its entry stays. The case without a kill error must come first, while the shared
    // log holds no termination failure yet.
    for (const auto& c : {Case{std::nullopt, false}, Case{"failed to reap Plugin Bridge process: busy", true}}) {
        launcher->verified = Unexpected(std::string("Bridge plugin error: bad credentials"));
        launcher->kill_error = c.kill_error;
        auto created = create("p1");
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error(), "Bot connection verification failed: Bridge plugin error: bad credentials");
        EXPECT_EQ(registered("p1"), c.still_registered);
        EXPECT_EQ(logs.has("[im] Failed to terminate Plugin Bridge after verification error: " + c.kill_error.value_or("")),
                  c.kill_error.has_value());
        // The failed kill leaves p1 registered, so the entry is removed by hand before the id is
        // used again.
        runtime::block_on(env->bridge_senders->unregister_bridge_sender("p1"));
    }
    // The count covers attempts, one per case, including the one that failed.
    EXPECT_EQ(launcher->kills->load(), 2);
}

TEST_F(PluginChannelTest, APluginChannelRunsUnderItsBridgeAndItsStopKillsIt) {
    // The folder name differs from the platform's "wx" so that the checks below can tell which of
    // the two names is used where.
    config.openclaw_plugin_id = "wx-folder";
    auto created = create("p1", "agent1");
    ASSERT_TRUE(created) << created.error();
    ASSERT_EQ(launcher->requests.size(), 1u);
    EXPECT_EQ(launcher->requests[0].plugin_dir, (home.data_dir() / "openclaw-plugins" / "wx-folder").string());
    EXPECT_EQ(launcher->requests[0].state_dir, home.data_dir() / "agents" / "agent1" / "channels" / "p1" / "openclaw-state");
    EXPECT_NE(launcher->requests[0].port, 0);
    // Verification without a bot name still succeeds: the log gets a placeholder, while the status
    // leaves the username empty instead of carrying that placeholder.
    EXPECT_TRUE(logs.has("[im] Bot verified: <no display name>"));
    EXPECT_FALSE(created->status.bot_username);
    EXPECT_EQ(created->status.bind_code, std::optional<std::string>(created->instance->bind_code()));
    EXPECT_FALSE(created->status.bind_url);
    auto entry = run_sync(env->bridge_senders->lookup("p1"));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->bridge_pid, 4242);
    // The running channel holds the folder it runs from, so removing or restarting that plugin
    // finds it; the adapter still speaks for the type's plugin.
    EXPECT_EQ(entry->plugin_id, "wx-folder");
    EXPECT_TRUE(run_sync(env->bridge_senders->is_plugin_in_use("wx-folder")));
    EXPECT_FALSE(run_sync(env->bridge_senders->is_plugin_in_use("wx")));
    EXPECT_EQ(run_sync(env->bridge_senders->get_bot_ids_using_plugin("wx-folder")), std::vector<std::string>{"p1"});
    EXPECT_EQ(launcher->adapter_plugin_ids, std::vector<std::string>{"wx"});

    // A bridge that cannot be killed ends the stop before the sidecars are released.
    launcher->kill_error = "failed to terminate Plugin Bridge process: gone wrong";
    auto instance = created->instance;
    owned.clear();
    auto stopped = run_sync(shutdown_bot_instance(instance, supervisor, "p1"));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "failed to terminate Plugin Bridge process: gone wrong");
    // The failed stop must not pass for a finished one: health does not read Stopped and the
    // bridge stays registered, since its process may still be running.
    EXPECT_NE(health_of(instance).status, ImStatus::Stopped);
    EXPECT_TRUE(registered("p1"));
}

// Another program bound the supervisor's first port after its probe had called it free.
class TakenPortPluginChannelTest : public PluginChannelTest {
protected:
    // These are set in the constructor because it runs before SetUp. The probe calls the held port
    // free although it is bound, which recreates a port lost between the probe and the bind;
    // trying ports in order makes the held one the first choice.
    TakenPortPluginChannelTest() {
        port_probe = [this](std::uint16_t port) { return held.holds(port) || sidecar::is_port_available(port); };
        port_random = pm::test::ports_in_order();
    }
    pm::test::HeldPorts held{pm::test::sidecar_ports().first, pm::test::sidecar_ports().last, 1};
};

TEST_F(TakenPortPluginChannelTest, ABridgeWhosePortWasTakenStartsAgainOnAnotherPort) {
    ASSERT_EQ(held.ports().size(), 1u);
    const auto taken = held.ports()[0];
    // The launcher is told which port is lost, so the first launch fails there and the second has
    // to ask for a different one.
    launcher->lost_ports = {taken};
    auto created = create("p1");
    ASSERT_TRUE(created) << created.error() << "\n" << logs.all();
    ASSERT_EQ(launcher->requests.size(), 2u);
    EXPECT_EQ(launcher->requests[0].port, taken);
    const auto port = launcher->requests[1].port;
    EXPECT_NE(port, taken);
    // The line names both ports and the attempt: with one lost port, the second of three permitted
    // starts succeeds, so it appears exactly once.
    EXPECT_EQ(logs.count("[bridge] Bridge of p1: port " + std::to_string(taken) +
                         " was taken by another process before its child could listen; starting again on port " +
                         std::to_string(port) + " (start 2 of 3)"),
              1u)
        << logs.all();
    EXPECT_TRUE(registered("p1"));
    EXPECT_EQ(launcher->adapter_plugin_ids.size(), 1u) << "one adapter, for the bridge that runs";
}

} // namespace
} // namespace pm::im::bot::testing
