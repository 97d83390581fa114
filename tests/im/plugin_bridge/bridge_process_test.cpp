#include "core/logger.hpp"
#include "fakes/plugin_bridge_standin.hpp"
#include "im/plugin_bridge/bridge_process.hpp"
#include "im/plugin_bridge/plugin_files.hpp"
#include "net/loopback_client.hpp"
#include "pm/json.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/shutdown.hpp"
#include "sidecar/spawn.hpp"
#include "support/blocking.hpp"
#include "support/held_ports.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "support/scoped_runtime.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <map>
#include <sys/wait.h>

namespace pm::im::plugin_bridge {
namespace {

namespace fs = std::filesystem;
using core::LogLevel;
using test::write_plugin_file;

// Signal 0 delivers nothing and just reports whether a target exists; a negative pid addresses a
// whole group. Without the guard, group 1 would become kill(-1, 0), which means all processes the
// user may signal, and group 0 would mean the test's own group, so both would wrongly look alive.
bool group_alive(pid_t group) { return group > 1 && ::kill(-group, 0) == 0; }
// An exited child that has not been reaped still counts as alive here, so a false answer for a
// direct child also shows that it was waited for.
bool process_alive(pid_t pid) { return pid > 1 && ::kill(pid, 0) == 0; }

// A resource folder of our own: the shipped node, the bridge script and, when asked, an empty
// module in the TypeScript loader's place.
class BridgeStart : public test::TempHomeTest {
protected:
    // The folder must exist before the links go into it, and both variables must be set before a
    // bridge starts so that the child can inherit them.
    BridgeStart() {
        resources = home.path() / "Resources";
        fs::create_directories(resources / "nodejs" / "bin");
        // The search result is dereferenced directly, so these tests need a Node that the search
        // can find. The link makes it appear at the place where a resource folder carries its own
        // Node.
        fs::create_symlink(*sidecar::find_node_executable_inner(sidecar::resource_dir(), core::system_binary::ProgramSearch(home.path())), resources / "nodejs" / "bin" / "node");
        fs::create_symlink(fakes::plugin_bridge_script(), resources / std::string(kBridgeScriptName));
        env.set("PELLOMARIX_STANDIN_TEST", "1");
        env.set("PELLOMARIX_STANDIN_BRIDGE_LOG", log.string());
        plugin_dir = home.path() / ".pelloMarix" / "openclaw-plugins" / "chatx";
        write_fresh_shim();
    }
    // The "-shim" in the version is what the freshness check accepts, so tests about other things
    // start without a re-install. Writing the file also brings plugin_dir into being, which the
    // working-folder check depends on.
    void write_fresh_shim() {
        write_plugin_file(plugin_dir / "node_modules" / "openclaw" / "package.json",
                          R"({"name":"openclaw","version":"2026.6.29-shim.1"})");
    }
    // An empty ES module: Node can import it without any effect, so its presence shows up solely
    // in the child's Node flags.
    void add_loader() { write_plugin_file(resources / "tsx-runtime/node_modules/tsx/dist/esm/index.mjs", "export {};\n"); }

    // A null config leaves plugin_config unset, which the child sees as "{}". The port is asked
    // for anew on a call, and the test that runs two bridges at once needs the two answers to
    // differ.
    BridgeSpawnParams params(Json config = nullptr) {
        BridgeSpawnParams p;
        p.resources = resources;
        p.plugin_dir = plugin_dir;
        p.bot_id = "bot-7";
        p.state_dir = home.path() / "channel" / "openclaw-state";
        if (!config.is_null()) p.plugin_config = JsonValue(config);
        p.port = fakes::plugin_bridge_test_port();
        p.management_port = 4321;
        return p;
    }
    // The permit is a local, so it stays held until run_sync returns and covers the whole start
    // with its health wait. EXPECT is used since ASSERT cannot return from a function that yields
    // a value.
    Result<BridgeProcess> start(BridgeSpawnParams p) {
        auto permit = sidecar::SpawnGate::create()->begin_spawn_permit();
        EXPECT_TRUE(permit.has_value());
        return test::run_sync(spawn_plugin_bridge(locks, &live, *permit, std::move(p)));
    }
    // Takes the newest record, because a looping test starts several bridges against one log. With
    // no record it gives a null Json, which is why callers test is_object() before they rely on a
    // field.
    Json start_line() {
        auto starts = fakes::read_plugin_bridge_log(log, "start");
        return starts.empty() ? Json() : starts.back();
    }

    fs::path resources;
    fs::path plugin_dir;
    // Member initialisers run before the constructor body, so this path is ready when the body
    // puts it in the environment.
    fs::path log = home.path() / "bridge.log";
    test::ScopedEnv env;
    PluginInstallLocks locks;
    LiveBridges live;
    test::LogCapture logs;
};

TEST_F(BridgeStart, CommandLineEnvironmentAndWorkingFolder) {
    auto p = params();
    const auto port = p.port;
    auto bridge = start(p);
    ASSERT_TRUE(bridge.has_value()) << bridge.error() << "\n" << logs.all();
    EXPECT_EQ(bridge->port(), port);

    const Json line = start_line();
    ASSERT_TRUE(line.is_object()) << logs.all();
    const auto script = (resources / std::string(kBridgeScriptName)).string();
    // The recorded argv begins with the script and leaves out the Node binary; flags meant for
    // Node itself are reported apart, in execArgv. Index 3 is therefore the plugin folder, which
    // the next test uses.
    EXPECT_EQ(line["argv"], Json({script, "--brantovo-sidecar", "--plugin-dir", plugin_dir.string(), "--port",
                                  std::to_string(port), "--appcore-port", "4321", "--bot-id", "bot-7"}));
    EXPECT_EQ(line["execArgv"], Json::array());  // no loader shipped
    EXPECT_EQ(line["cwd"], plugin_dir.string());
    // The pid belongs to Node itself and not to a wrapper, so later tests can use it as the id of
    // the process group.
    EXPECT_EQ(line["pid"], bridge->pid());
    const auto state = home.path() / "channel" / "openclaw-state";
    EXPECT_EQ(line["env"]["BRIDGE_PLUGIN_CONFIG"], "{}");
    EXPECT_EQ(line["env"]["OPENCLAW_STATE_DIR"], state.string());
    EXPECT_EQ(line["env"]["OPENCLAW_OAUTH_DIR"], (state / "credentials").string());
    EXPECT_EQ(line["env"]["OPENCLAW_CONFIG_PATH"], (state / "openclaw.json").string());
    // The start creates the credentials folder, and the state folder with it, but merely names the
    // config file.
    EXPECT_TRUE(fs::is_directory(state / "credentials"));
    EXPECT_FALSE(fs::exists(state / "openclaw.json"));
    EXPECT_TRUE(logs.has("[bridge] tsx loader not found"));
    EXPECT_FALSE(logs.has("Shim integrity/freshness check failed"));
    EXPECT_TRUE(bridge->kill_sync().has_value());
}

TEST_F(BridgeStart, LoaderGoesFirstAndAFailedShimInstallStillStarts) {
    add_loader();
    // A plugin folder that cannot be made: the shim re-install fails, the start goes on and the
    // bridge runs in the script's folder.
    write_plugin_file(home.path() / "not-a-dir", "x");
    // The parent is a regular file, so creating a folder below it fails whatever rights the user
    // has; permission bits would not stop root.
    plugin_dir = home.path() / "not-a-dir" / "chatx";
    auto bridge = start(params(Json{{"standin", {{"displayName", "X"}}}}));
    ASSERT_TRUE(bridge.has_value()) << bridge.error() << "\n" << logs.all();
    const Json line = start_line();
    const auto loader = resources / "tsx-runtime/node_modules/tsx/dist/esm/index.mjs";
    EXPECT_EQ(line["execArgv"], Json({"--import", "file://" + loader.string()}));
    EXPECT_EQ(line["cwd"], resources.string());
    EXPECT_EQ(line["argv"][3], plugin_dir.string()) << "the missing folder is still named";
    EXPECT_EQ(line["env"]["BRIDGE_PLUGIN_CONFIG"], R"({"standin":{"displayName":"X"}})");
    EXPECT_FALSE(logs.has("tsx loader not found"));
    EXPECT_TRUE(logs.has("[bridge] SDK shim re-install FAILED for " + plugin_dir.string() + ": "));
    EXPECT_TRUE(logs.has("[bridge] Working directory fallback (plugin_dir missing): " + quoted_path(resources)));
    EXPECT_TRUE(bridge->kill_sync().has_value());
}

TEST_F(BridgeStart, OutputIsReloggedAndHeartbeatsAreDropped) {
    auto bridge = start(params());
    ASSERT_TRUE(bridge.has_value()) << bridge.error();
    // The two streams are independent: a line from one does not show that the other's has arrived.
    // Both are awaited before the levels are read.
    ASSERT_TRUE(logs.wait_for("[bridge-err][bot-7] [Startup] up")) << logs.all();
    ASSERT_TRUE(logs.wait_for("[bridge-out][bot-7] [standin] up")) << logs.all();
    std::map<std::string, LogLevel> levels;
    for (const auto& [level, text] : logs.lines())
        if (text.starts_with("[bridge-")) levels[text] = level;
    // The level depends on the stream and on the tag that opens the text. Stdout gives Info;
    // stderr gives Warn for "[sdk-shim]", even behind blanks, and Error for "[Startup]".
    EXPECT_EQ(levels["[bridge-out][bot-7] [standin] up"], LogLevel::Info);
    EXPECT_EQ(levels["[bridge-err][bot-7]    [sdk-shim] up"], LogLevel::Warn) << "leading blanks kept";
    EXPECT_EQ(levels["[bridge-err][bot-7] [Startup] up"], LogLevel::Error) << "the prefix test is case-sensitive";
    EXPECT_FALSE(logs.has("Heartbeat ACK"));
    EXPECT_TRUE(bridge->kill_sync().has_value());
}

TEST_F(BridgeStart, StaleShimIsReinstalledBeforeTheStart) {
    struct Case {
        const char* name;
        std::optional<std::string> package_json;  // none: missing
        bool reinstalled;
    };
    // Both accepted versions contain "-shim", once before a build number and once at the end. The
    // plain SDK version, a missing file, unparsable text and a numeric version all lead to a
    // re-install.
    const Case cases[] = {
        {"exact sdk version", R"({"version":"2026.6.29"})", true},
        {"missing", std::nullopt, true},
        {"not json", "{version", true},
        {"version not text", R"({"version":2026})", true},
        {"shim version", R"({"version":"2026.6.29-shim.1"})", false},
        {"later shim build", R"({"version":"2026.6.29.4-shim"})", false},
    };
    const auto marker = plugin_dir / "node_modules" / "openclaw" / "package.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A re-install leaves a fresh marker behind. Without this removal the "missing" case would
        // find the shim installed in the round before it and expect a re-install that does not
        // happen.
        fs::remove_all(plugin_dir / "node_modules");
        if (c.package_json) write_plugin_file(marker, *c.package_json);
        // A capture for this round alone: the fixture's own still holds the messages of earlier
        // rounds, which would spoil the two cases that expect none.
        test::LogCapture round;
        auto bridge = start(params());
        ASSERT_TRUE(bridge.has_value()) << bridge.error();
        EXPECT_EQ(round.has("[bridge] Shim integrity/freshness check failed for " + plugin_dir.string()), c.reinstalled);
        if (c.reinstalled) EXPECT_NE(test::read_plugin_file(marker).find("-shim"), std::string::npos);
        EXPECT_TRUE(bridge->kill_sync().has_value());
    }
}

TEST_F(BridgeStart, ANeverHealthyBridgeLeavesNoProcessOfItsGroup) {
    pm::test::ScopedRuntime scaled(0.01);  // the pause keeps its floor: Node starts and logs its group
    auto bridge = start(params(Json{{"standin", {{"neverHealthy", true}, {"grandchild", true}}}}));
    ASSERT_FALSE(bridge.has_value());
    // The text keeps the full 15s although the runtime is scaled to 0.01 here.
    EXPECT_EQ(bridge.error(), "Bridge process did not become healthy within 15s");
    const Json line = start_line();
    ASSERT_TRUE(line.is_object());
    // The failed start returns no bridge to ask, so the pid comes from the child's own start
    // record; it doubles as the group id.
    const pid_t leader = line["pid"].get<pid_t>();
    // The killed grandchild is reaped by init, a moment later.
    EXPECT_TRUE(test::eventually([&] { return !group_alive(leader); }));
    const auto grandchildren = fakes::read_plugin_bridge_log(log, "grandchild");
    ASSERT_EQ(grandchildren.size(), 1u);
    // Checked by pid as well, since an empty group would not reveal a child that had moved to
    // another group.
    EXPECT_TRUE(test::eventually([&] { return !process_alive(grandchildren[0]["child"].get<pid_t>()); }));
    EXPECT_TRUE(logs.has("[bridge] Health check attempt 30 failed, retrying..."));
}

TEST_F(BridgeStart, ABridgeWhosePortAnotherProcessHoldsEndsItsWaitAndSaysItsChildExited) {
    // What took the port first: a listener that never answers, or another program's bridge.
    for (const bool answering : {false, true}) {
        SCOPED_TRACE(answering ? "another program's bridge" : "a silent listener");
        auto p = params();
        // One of the two is filled in a round, and it is released when the round ends, so the next
        // starts with nothing held over.
        std::optional<test::HeldPorts> silent;
        std::optional<fakes::StandinPluginBridge> other;
        if (answering) {
            other.emplace(fakes::StandinBridgeOptions{.bot_id = "other-program"});
            p.port = other->port();
        } else {
            // First and last port are the same, so one port is asked for; the assertion confirms
            // it was really taken.
            silent.emplace(p.port, p.port, 1);
            ASSERT_EQ(silent->ports().size(), 1u);
        }
        // p carries just the address of retry, so retry has to outlive the start.
        sidecar::PortRetry retry("[bridge] Bridge of bot-7");
        retry.starting_on(p.port);
        p.port_retry = &retry;
        // Copied out because p is moved from on the next line.
        const auto port = p.port;
        auto bridge = start(std::move(p));
        // The other program's healthy answer is not taken for this bridge's.
        ASSERT_FALSE(bridge.has_value());
        EXPECT_EQ(bridge.error(), "Bridge process exited during health check on port " + std::to_string(port) +
                                      ", which another process holds");
        // The wait ends when the child exits, instead of running through all its attempts.
        EXPECT_FALSE(logs.has("[bridge] Health check attempt 30 failed"));
        const Json line = start_line();
        ASSERT_TRUE(line.is_object());
        const pid_t leader = line["pid"].get<pid_t>();
        EXPECT_TRUE(test::eventually([&] { return !group_alive(leader); }));
        EXPECT_TRUE(retry.again()) << "the caller is told to start again on another port";
        if (other) EXPECT_TRUE(process_alive(other->pid())) << "the other program's bridge is left alone";
    }
}

TEST_F(BridgeStart, AStateFolderThatCannotBeMadeStartsNothing) {
    {
        SCOPED_TRACE("state folder is a file");
        auto p = params();
        // A regular file at the state path blocks the folder, and no start record below means the
        // failure came before Node ran.
        write_plugin_file(p.state_dir, "x");
        auto bridge = start(p);
        ASSERT_FALSE(bridge.has_value());
        EXPECT_TRUE(bridge.error().starts_with("Failed to create OpenClaw bridge state dir " + p.state_dir.string() + ": "))
            << bridge.error();
        EXPECT_TRUE(fakes::read_plugin_bridge_log(log, "start").empty());
    }
}

TEST_F(BridgeStart, KillSyncKillsTheWholeGroupAndASecondCallSucceeds) {
    auto bridge = start(params(Json{{"standin", {{"grandchild", true}}}}));
    ASSERT_TRUE(bridge.has_value()) << bridge.error();
    // The start can return before the grandchild is logged, so its record is awaited.
    ASSERT_TRUE(test::eventually([&] { return !fakes::read_plugin_bridge_log(log, "grandchild").empty(); }));
    const pid_t grandchild = fakes::read_plugin_bridge_log(log, "grandchild").front()["child"].get<pid_t>();
    const pid_t leader = bridge->pid();
    ASSERT_TRUE(process_alive(grandchild));
    // The leader exits on /stop; its child stays behind in the group.
    runtime::block_on([](std::uint16_t port) -> runtime::awaitable<void> {
        net::LoopbackClient client;
        (void)co_await client.post(port, "/stop", "application/json", "", std::chrono::seconds(5));
    }(bridge->port()));
    ASSERT_TRUE(test::eventually([&] {
        siginfo_t info{};
        // WNOWAIT leaves the exited leader unreaped, so its pid stays reserved and kill_sync still
        // has it to collect. With WNOHANG the call also returns 0 when nothing has exited yet,
        // hence the zeroed info and the comparison of si_pid.
        return ::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == leader;
    }));
    ASSERT_TRUE(process_alive(grandchild));
    // The leader is already dead at this point, so the grandchild can be reached just through the
    // group.
    EXPECT_TRUE(bridge->kill_sync().has_value());
    EXPECT_TRUE(test::eventually([&] { return !process_alive(grandchild); }));
    EXPECT_FALSE(process_alive(leader)) << "the leader is reaped";
    // Once the leader is reaped its pid may be given to an unrelated process, so a repeated call
    // must not signal it again.
    EXPECT_TRUE(bridge->kill_sync().has_value()) << "the second call signals nothing";
}

TEST_F(BridgeStart, ExitKillsEveryBridgeStillRunning) {
    auto first = start(params());
    auto second = start(params());
    ASSERT_TRUE(first.has_value() && second.has_value());
    const pid_t a = first->pid(), b = second->pid();
    live.kill_all_blocking();
    // Checked at once and not through eventually: both leaders must be dead and reaped by the time
    // the call returns.
    EXPECT_FALSE(process_alive(a));
    EXPECT_FALSE(process_alive(b));
    EXPECT_TRUE(first->kill_sync().has_value());
}

TEST(BridgePaths, StateFilesUrlsAndEnvironmentText) {
    const auto paths = openclaw_bridge_state_env("/d/state");
    EXPECT_EQ(paths.state_dir, fs::path("/d/state"));
    EXPECT_EQ(paths.credentials_dir, fs::path("/d/state/credentials"));
    EXPECT_EQ(paths.config_file, fs::path("/d/state/openclaw.json"));
    // Blanks stay as they are and are not percent-encoded.
    EXPECT_EQ(path_to_file_url("/a b/x.mjs"), "file:///a b/x.mjs");
    EXPECT_EQ(path_env_value("/plain/é"), "/plain/é");
    // The byte FF cannot occur in UTF-8 and becomes U+FFFD, the bytes EF BF BD, while valid text
    // such as "é" above passes unchanged.
    EXPECT_EQ(path_env_value(fs::path(std::string("/bad/\xff" "x"))), "/bad/\xEF\xBF\xBD" "x");
    // The text is matched anywhere in the line and by exact case, so the lower-case form below is
    // kept.
    EXPECT_TRUE(bridge_stdout_dropped("gateway: Heartbeat ACK received"));
    EXPECT_TRUE(bridge_stdout_dropped("Received op=11"));
    EXPECT_FALSE(bridge_stdout_dropped("heartbeat ack"));
}

} // namespace
} // namespace pm::im::plugin_bridge
