#include "sidecar/control_commands.hpp"

#include "ipc/registry.hpp"
#include "pm/json.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/instances.hpp"
#include "sidecar/shutdown.hpp"
#include "sidecar/spawn.hpp"
#include "sidecar/startup_barrier.hpp"
#include "support/temp_home.hpp"
#include "sidecar/support/standin.hpp"
#include "support/scoped_runtime.hpp"
#include "support/sidecar_ports.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <fstream>

namespace pm::sidecar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ControlCommandsTest : public ::testing::Test {
protected:
    // Scales the runtime's clock: at 0.01, one second of runtime waiting takes about 10 ms.
    // Declared first, so it is in place before the state is created and outlives it.
    pm::test::ScopedRuntime runtime_{0.01};
    void SetUp() override {
        fs::create_directories(home.data_dir());
        fs::create_directories(folder);
        register_sidecar_control_commands(registry, state);
    }
    void TearDown() override {
        // Drops the fixture's reference while the other members still exist. Left to member
        // destruction, it would go after the registry, which is declared later and so destroyed
        // earlier.
        state.reset();
    }

    // Invokes one command and waits (real time) for its reply: {ok, value}.
    std::pair<bool, nlohmann::ordered_json> call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
        std::mutex m;
        std::condition_variable cv;
        std::optional<ipc::Reply> reply;
        ipc::Call c;
        c.command = name;
        c.args = std::make_shared<const nlohmann::json>(std::move(args));
        c.window_label = "main";
        c.reply = [&](ipc::Reply r) {
            std::lock_guard lock(m);
            reply = std::move(r);
            cv.notify_all();
        };
        EXPECT_TRUE(registry.invoke(std::move(c)));
        std::unique_lock lock(m);
        // The limit is long because a start command replies after a real process has come up. The
        // command name is added to the failure message, since one test makes many calls.
        EXPECT_TRUE(cv.wait_for(lock, 60s, [&] { return reply.has_value(); })) << name;
        if (!reply) return {false, nullptr};
        // A reply without a value becomes JSON null, so callers can compare or dump the second
        // element in either case.
        return {reply->kind == ipc::Reply::Kind::Ok, reply->value ? *reply->value : nlohmann::ordered_json()};
    }

    test::TempHome home;
    test::StandinEnv standin{home.path()};
    test::LogCapture log;
    SharedSidecarState state = create_sidecar_state(SidecarNeighbours{.data_dir = home.data_dir()},
                                                    {.ports = pm::test::sidecar_ports(), .kill_switch = standin.kill_switch()});
    ipc::Registry registry;
    fs::path folder = home.path() / "agent";
};

TEST_F(ControlCommandsTest, LegacyCommandsBeforeAndAfterAStart) {
    // Asking for the status before a start succeeds and gives port 0 with an empty folder, while
    // asking for the URL is an error.
    EXPECT_EQ(call("cmd_get_sidecar_status").second.dump(), R"({"running":false,"port":0,"agent_dir":""})");
    auto url = call("cmd_get_server_url");
    EXPECT_FALSE(url.first);
    EXPECT_EQ(url.second, "Sidecar is not running");
    // A restart reuses the folder of an earlier start, and there has been none. The request is
    // logged before the failure, so both lines are expected.
    auto restart = call("cmd_restart_sidecar");
    EXPECT_FALSE(restart.first);
    EXPECT_EQ(restart.second, "No previous agent_dir to restart with");
    EXPECT_TRUE(log.has("[sidecar] Restart requested"));
    EXPECT_TRUE(log.has("[sidecar] Restart failed: No previous agent_dir to restart with"));
    EXPECT_EQ(call("cmd_check_sidecar_alive").second, false);

    auto started = call("cmd_start_sidecar", {{"agentDir", folder.string()}, {"initialPrompt", "hi"}});
    ASSERT_TRUE(started.first) << started.second.dump();
    EXPECT_EQ(started.second["running"], true);
    EXPECT_EQ(started.second["agent_dir"], folder.string());
    const auto port = started.second["port"].get<std::uint16_t>();
    EXPECT_TRUE(log.has("[sidecar] Starting for project: " + folder.string()));
    EXPECT_TRUE(log.has("[sidecar] Started on port " + std::to_string(port)));
    EXPECT_EQ(call("cmd_get_server_url").second, "http://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(call("cmd_check_sidecar_alive").second, true);
    // Ensuring a sidecar that already runs must give the same port; a different one would mean a
    // second process was started.
    EXPECT_EQ(call("cmd_ensure_sidecar_running").second["port"], port);

    EXPECT_TRUE(call("cmd_stop_sidecar").first);
    EXPECT_EQ(call("cmd_check_sidecar_alive").second, false);
    // After the stop the URL command fails again, and the pair's second element then holds the
    // error text instead of a URL.
    EXPECT_EQ(call("cmd_get_server_url").second, "Sidecar is not running");
}

TEST_F(ControlCommandsTest, TabAndGlobalCommands) {
    // The global id and a folder exclude each other, while an ordinary tab without a folder is
    // refused below. Both attempts are logged before validation, with the folder shown as
    // Some("/w") or None.
    auto refused = call("cmd_start_tab_sidecar", {{"tabId", "__global__"}, {"agentDir", "/w"}});
    EXPECT_FALSE(refused.first);
    EXPECT_EQ(refused.second, "Global Sidecar '__global__' must not receive an agent directory");
    EXPECT_TRUE(log.has("[sidecar] Starting for tab __global__, agent_dir: Some(\"/w\")"));
    EXPECT_TRUE(log.has("[sidecar] Tab __global__ failed to start: Global Sidecar '__global__' must not receive"));
    auto no_dir = call("cmd_start_tab_sidecar", {{"tabId", "t9"}});
    EXPECT_EQ(no_dir.second, "Session Sidecar 't9' requires an agent directory");
    EXPECT_TRUE(log.has("[sidecar] Starting for tab t9, agent_dir: None"));

    auto tab = call("cmd_start_tab_sidecar", {{"tabId", "t1"}, {"agentDir", folder.string()}});
    ASSERT_TRUE(tab.first) << tab.second.dump();
    const auto tab_port = tab.second["port"].get<std::uint16_t>();
    EXPECT_EQ(call("cmd_get_tab_server_url", {{"tabId", "t1"}}).second, "http://127.0.0.1:" + std::to_string(tab_port));
    EXPECT_EQ(call("cmd_get_tab_sidecar_status", {{"tabId", "t1"}}).second["running"], true);
    EXPECT_TRUE(call("cmd_stop_tab_sidecar", {{"tabId", "t1"}}).first);
    EXPECT_TRUE(log.has("[sidecar] Stopping tab t1"));
    EXPECT_EQ(call("cmd_get_tab_sidecar_status", {{"tabId", "t1"}}).second["running"], false);

    auto global = call("cmd_start_global_sidecar");
    ASSERT_TRUE(global.first) << global.second.dump();
    const auto port = global.second["port"].get<std::uint16_t>();
    EXPECT_TRUE(log.has("[sidecar] Global sidecar started on port " + std::to_string(port)));
    // The port file holds just the digits: the whole content is compared, so even a trailing
    // newline would fail.
    std::ifstream in(home.data_dir() / "sidecar.port");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::to_string(port));
    EXPECT_EQ(call("cmd_get_global_server_url").second, "http://127.0.0.1:" + std::to_string(port));

    EXPECT_TRUE(call("cmd_stop_all_sidecars").first);
    EXPECT_TRUE(log.has("[sidecar] Stopping all instances"));
    EXPECT_TRUE(log.has("[sidecar] stop_all action=complete reason=ipc-command scope=application"));
    // Stopping everything also withdraws the port file, so a reader cannot pick up the port of a
    // stopped process.
    EXPECT_FALSE(fs::exists(home.data_dir() / "sidecar.port"));
    EXPECT_EQ(call("cmd_get_tab_sidecar_status", {{"tabId", "__global__"}}).second["running"], false);
}

TEST_F(ControlCommandsTest, ShutdownForUpdateStopsEverythingAndReopens) {
    // Something has to be running first, or the shutdown would have nothing to stop and the status
    // check below would prove little.
    ASSERT_TRUE(call("cmd_start_global_sidecar").first);
    auto shutdown = call("cmd_shutdown_for_update");
    ASSERT_TRUE(shutdown.first) << shutdown.second.dump();
    EXPECT_TRUE(log.has("[sidecar] Shutdown for update requested"));
    EXPECT_TRUE(log.has("[sidecar] Shutdown for update complete"));
    EXPECT_FALSE(call("cmd_get_tab_sidecar_status", {{"tabId", "__global__"}}).second["running"]);
    EXPECT_FALSE(state->spawn_gate()->update_shutdown_in_progress());
    // While an update shutdown holds the gate, starts are refused; afterwards they work again.
    {
        // The guard keeps the gate closed for this block. Its destruction at the closing brace
        // reopens the gate, which the last start of the test depends on.
        auto guard = state->spawn_gate()->begin_update_shutdown();
        ASSERT_TRUE(guard);
        auto refused = call("cmd_start_tab_sidecar", {{"tabId", "t2"}, {"agentDir", folder.string()}});
        EXPECT_EQ(refused.second, "UPDATE_SHUTDOWN_IN_PROGRESS");
        // A second shutdown gets its own text, distinct from that of a refused start, so a caller
        // can tell the two apart.
        auto second = call("cmd_shutdown_for_update");
        EXPECT_EQ(second.second, "UPDATE_SHUTDOWN_ALREADY_IN_PROGRESS");
    }
    EXPECT_TRUE(call("cmd_start_tab_sidecar", {{"tabId", "t2"}, {"agentDir", folder.string()}}).first);
}

TEST(FindAvailablePort, GivesAPortThatIsFree) {
    auto port = find_available_port(pm::test::sidecar_ports().first);
    ASSERT_TRUE(port);
    // Probes the port again after the search, so the search must not leave its own socket bound to
    // it.
    EXPECT_TRUE(is_port_available(*port));
}

} // namespace
} // namespace pm::sidecar
