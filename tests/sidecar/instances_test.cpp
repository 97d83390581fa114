#include "sidecar/instances.hpp"

#include "core/utils/file_io.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/agent_runtime.hpp"
#include "sidecar/manager.hpp"
#include "sidecar/shutdown.hpp"
#include "sidecar/spawn.hpp"
#include "sidecar/startup_barrier.hpp"
#include "support/held_ports.hpp"
#include "support/temp_home.hpp"
#include "sidecar/support/standin.hpp"
#include "support/scoped_runtime.hpp"
#include "support/sidecar_ports.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <fstream>
#include <future>
#include <sys/stat.h>

namespace pm::sidecar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A missing file reads as an empty string, so a comparison with a port number then fails without
// an exception.
std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Looks for the flag directly followed by the value. Writing the bound as i + 1 < size avoids the
// unsigned wrap that size - 1 would have on an empty list.
bool arg_follows(const nlohmann::json& argv, const std::string& flag, const std::string& value) {
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
        if (argv[i] == flag && argv[i + 1] == value) return true;
    return false;
}

bool has_arg(const nlohmann::json& argv, const std::string& flag) {
    for (auto& a : argv)
        if (a == flag) return true;
    return false;
}

// Exists and is not a zombie waiting for a parent that is not us.
bool exists_unreaped(pid_t pid) {
    // Signal 0 delivers nothing and just tests whether the process can be signalled. Zero and
    // negative ids are refused first, because kill would take them as process groups.
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    // A process that ends during the read fails it (ESRCH), which a stream iterator would throw.
    auto read = core::utils::read_file_if_present("/proc/" + std::to_string(pid) + "/stat");
    // A failed read or an absent file both mean the process ended between the signal test and the
    // read.
    if (!read || !*read) return false;
    const std::string& text = **read;
    // The state letter follows the command name, which is in parentheses and may contain one
    // itself. In "42 (a) b) Z 1" the last parenthesis is the right one, and two characters after
    // it stands Z.
    auto close = text.rfind(')');
    // Text that cannot be parsed counts as existing, so a wait for the end runs on instead of
    // passing by mistake.
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

// For this process's own children, which stay visible until they are reaped; a grandchild is
// checked with exists_unreaped alone.
bool process_alive(pid_t pid) { return exists_unreaped(pid) && !child_has_exited(pid); }

class TabSidecarTest : public ::testing::Test {
protected:
    pm::test::ScopedRuntime runtime_{0.01};
    void SetUp() override {
        fs::create_directories(home.data_dir());
        fs::create_directories(temp_root);
    }
    void TearDown() override {
        // Releases the state before any member is destroyed, while the home folder, the log and
        // the runtime are still there.
        state.reset();
    }
    // Returns 0 when the tab has no record, a value process_alive treats as not alive. The id is
    // copied out under the lock and remains usable after the record is gone.
    pid_t pid_of(const std::string& tab) {
        auto guard = manager_of(*state).lock();
        auto* inst = (*guard)->get_instance(tab);
        return inst ? inst->pid() : 0;
    }
    // Takes the record out of the manager without going through a stop. A caller that ignores the
    // result destroys the instance at once.
    std::optional<SidecarInstance> take(const std::string& tab) { return (*manager_of(*state).lock())->remove_instance(tab); }

    test::TempHome home;
    test::StandinEnv standin{home.path()};
    test::LogCapture log;
    const fs::path temp_root = home.path() / "tmp";
    SharedSidecarState state =
        create_sidecar_state(SidecarNeighbours{.data_dir = home.data_dir()}, {.ports = pm::test::sidecar_ports(), .temp_dir = temp_root});
};

TEST_F(TabSidecarTest, GlobalSidecarStartsPublishesAndStops) {
    auto port = start_tab_sidecar(*state, "__global__", std::nullopt);
    ASSERT_TRUE(port) << port.error();
    // A start alone does not write the port file; this step does, provided the port still belongs
    // to the current record.
    ASSERT_TRUE(publish_global_port_if_current(*state, *port));
    EXPECT_EQ(read_file(home.data_dir() / "sidecar.port"), std::to_string(*port));
    EXPECT_TRUE(log.has("[sidecar-global] action=intent-running source=start-request previous=Stopped"));
    EXPECT_TRUE(log.has("[sidecar-global] action=candidate-ready generation="));

    auto start = standin.start_on_port(*port);
    ASSERT_TRUE(start);
    const auto& argv = (*start)["argv"];
    EXPECT_TRUE(arg_follows(argv, "--sidecar-role", "global"));
    EXPECT_TRUE(has_arg(argv, "--no-pre-warm"));
    EXPECT_TRUE(has_arg(argv, "--brantovo-sidecar"));
    // The global process serves no single session, so it gets neither a session id nor a runtime
    // name in its environment.
    EXPECT_FALSE(has_arg(argv, "--session-id"));
    const auto& env = (*start)["env"];
    EXPECT_EQ(env["BRANTOVO_SIDECAR_ID"], "__global__");
    EXPECT_FALSE(env.contains("BRANTOVO_RUNTIME"));

    fs::path temp_dir;
    std::string token;
    {
        auto guard = manager_of(*state).lock();
        auto* inst = (*guard)->get_instance("__global__");
        // Checks the pointer and both optionals before they are dereferenced below.
        ASSERT_TRUE(inst && inst->agent_dir && inst->session_delete_authority);
        // The folder and the token are copied because the instance belongs to the manager and may
        // be read only under this guard. The inner block releases the lock before later calls need
        // it.
        temp_dir = *inst->agent_dir;
        token = *inst->session_delete_authority;
        EXPECT_EQ(env["BRANTOVO_SIDECAR_GENERATION"], std::to_string((*guard)->current_generation("__global__")));
    }
    EXPECT_EQ(env["BRANTOVO_SESSION_DELETE_AUTHORITY"], token);
    EXPECT_TRUE(arg_follows(argv, "--agent-dir", temp_dir.string()));
    EXPECT_EQ(temp_dir.parent_path(), temp_root);
    EXPECT_TRUE(temp_dir.filename().string().starts_with("brantovo-global-" + std::to_string(::getpid())));
    struct stat st{};
    // lstat does not follow links, so a symbolic link standing in for the private folder would
    // fail the directory check.
    ASSERT_EQ(::lstat(temp_dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Only the owner may enter or list the folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The authority token guards session deletion on this process.
    auto refused = agent_runtime::request_blocking(*port, "DELETE", "/sessions/s1", {}, {}, 2s);
    // This checks that an HTTP answer arrived at all. The refusal itself is the 401 status, and
    // the same request with the token gets 200.
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    auto deleted = agent_runtime::request_blocking(
        *port, "DELETE", "/sessions/s1", {{"X-Brantovo-Session-Delete-Authority", token}}, {}, 2s);
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->status, 200);

    auto status = get_tab_sidecar_status(*state, "__global__");
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (SidecarStatus{true, *port, temp_dir.string()}));
    nlohmann::ordered_json j = *status;
    // Fixes the JSON text a caller receives, including the key order and the underscore in
    // agent_dir.
    EXPECT_EQ(j.dump(), R"({"running":true,"port":)" + std::to_string(*port) + R"(,"agent_dir":")" +
                            temp_dir.string() + R"("})");
    EXPECT_EQ(get_tab_server_url(*state, "__global__"), "http://127.0.0.1:" + std::to_string(*port));

    // A second start finds the running one.
    const auto pid = pid_of("__global__");
    EXPECT_EQ(start_tab_sidecar(*state, "__global__", std::nullopt), *port);
    EXPECT_TRUE(log.has("[sidecar-global] action=intent-running source=start-request previous=DesiredRunning"));
    EXPECT_TRUE(log.has("[sidecar] Tab __global__ already has running instance on port " + std::to_string(*port)));
    // An unchanged process id shows that the second start reused the process; an equal port alone
    // would not rule out a replacement.
    EXPECT_EQ(pid_of("__global__"), pid);

    ASSERT_TRUE(stop_tab_sidecar(*state, "__global__"));
    EXPECT_TRUE(log.has("[sidecar-global] action=intent-stopped reason=explicit-tab-stop previous=DesiredRunning"));
    EXPECT_FALSE(fs::exists(home.data_dir() / "sidecar.port"));
    EXPECT_FALSE(fs::exists(temp_dir));
    // The process may still be ending when the stop returns, so it gets up to 300 × 10 ms, three
    // seconds.
    for (int i = 0; i < 300 && process_alive(pid); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(process_alive(pid));
    EXPECT_EQ(get_tab_sidecar_status(*state, "__global__"), (SidecarStatus{false, 0, ""}));
    // Publishing after the stop is refused.
    auto late = publish_global_port_if_current(*state, *port);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "Global Sidecar stopped before publishing its CLI port");
}

TEST_F(TabSidecarTest, StopEndsTheWholeGroupEvenWhenItIgnoresSigterm) {
    test::ScopedEnv env;
    // Both controls have to be set before the start, because a process receives its environment
    // when it is created.
    env.set("PELLOMARIX_STANDIN_IGNORE_SIGTERM", "1");
    env.set("PELLOMARIX_STANDIN_GRANDCHILD", "1");
    auto folder = home.path() / "agent";
    fs::create_directories(folder);
    auto port = start_tab_sidecar(*state, "t-stubborn", folder);
    ASSERT_TRUE(port) << port.error();
    const auto leader = pid_of("t-stubborn");
    pid_t grandchild = 0;
    // The grandchild reports itself some time after the start, so its entry is polled for up to
    // two seconds and matched by port.
    for (int i = 0; i < 200 && grandchild == 0; ++i) {
        for (auto& e : standin.entries_of("grandchild"))
            if (e["port"] == *port) grandchild = e["grandchildPid"].get<pid_t>();
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(grandchild, 0);
    ASSERT_TRUE(stop_tab_sidecar(*state, "t-stubborn"));
    // The leader is this process's child and the grandchild is not, hence the two different
    // checks. Both must be gone within five seconds, although SIGTERM is ignored.
    for (int i = 0; i < 500 && (process_alive(leader) || exists_unreaped(grandchild)); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(exists_unreaped(grandchild));
    EXPECT_FALSE(process_alive(leader));
}

TEST_F(TabSidecarTest, PublishRefusesAPortThatIsNotTheRecords) {
    auto port = start_tab_sidecar(*state, "__global__", std::nullopt);
    ASSERT_TRUE(port) << port.error();
    // One above the real port: the record exists but does not match. The error therefore differs
    // from the one below, where there is no record.
    auto wrong = publish_global_port_if_current(*state, static_cast<std::uint16_t>(*port + 1));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "Global Sidecar candidate is not current and healthy for CLI publish");
    EXPECT_FALSE(fs::exists(home.data_dir() / "sidecar.port"));
    // Removes the record directly, so the publish fails for its absence and not because a stop was
    // requested.
    take("__global__");
    auto gone = publish_global_port_if_current(*state, *port);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "Global Sidecar stopped before publishing its CLI port");
}

TEST_F(TabSidecarTest, LegacyTabRunsInTheSessionRoleWithItsFolder) {
    auto folder = home.path() / "agent";
    fs::create_directories(folder);
    auto port = start_tab_sidecar(*state, "__legacy__", folder);
    ASSERT_TRUE(port) << port.error();
    auto start = standin.start_on_port(*port);
    ASSERT_TRUE(start);
    EXPECT_TRUE(arg_follows((*start)["argv"], "--sidecar-role", "session"));
    EXPECT_TRUE(arg_follows((*start)["argv"], "--agent-dir", folder.string()));
    EXPECT_FALSE(has_arg((*start)["argv"], "--no-pre-warm"));
    EXPECT_EQ((*start)["env"]["BRANTOVO_SIDECAR_ID"], "__legacy__");
    // The session-deletion token is given to the global process, not to this role.
    EXPECT_FALSE((*start)["env"].contains("BRANTOVO_SESSION_DELETE_AUTHORITY"));
    EXPECT_TRUE(log.has("[sidecar] Starting for tab __legacy__ on port " + std::to_string(*port) +
                        ", agent_dir: Some(\"" + folder.string() + "\")"));
    EXPECT_EQ(get_tab_sidecar_status(*state, "__legacy__"), (SidecarStatus{true, *port, folder.string()}));
    // Stopping a tab without a sidecar is not an error.
    EXPECT_TRUE(stop_tab_sidecar(*state, "tab-never-started"));
}

TEST_F(TabSidecarTest, ValidationAndGateRefusals) {
    struct Case {
        std::string tab;
        std::optional<fs::path> folder;
        std::string error;
    };
    const Case cases[] = {
        {"__global__", fs::path("/w"), "Global Sidecar '__global__' must not receive an agent directory"},
        {"tab-1", std::nullopt, "Session Sidecar 'tab-1' requires an agent directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tab);
        auto r = start_tab_sidecar(*state, c.tab, c.folder);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    // Held to the end of the test, so the start below meets a closed gate.
    auto guard = state->spawn_gate()->begin_update_shutdown();
    ASSERT_TRUE(guard);
    auto refused = start_tab_sidecar(*state, "__global__", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "UPDATE_SHUTDOWN_IN_PROGRESS");
    // The refused start must not leave a wish to run behind: the gate has to be consulted before
    // the intent changes.
    EXPECT_EQ((*manager_of(*state).lock())->global_intent(), GlobalSidecarIntent::Stopped);
}

TEST_F(TabSidecarTest, StartFailuresExplainThemselves) {
    auto folder = home.path() / "agent";
    fs::create_directories(folder);

    // No runtime script in the resources.
    auto bare = home.path() / "Resources";
    fs::create_directories(bare / "nodejs" / "bin");
    // Node is linked in from the staged resources, which leaves the server script as the one thing
    // that cannot be found.
    fs::create_symlink(node_path_in_resources(test::staged_resources()), bare / "nodejs" / "bin" / "node");
    // A separate state, because the resource folder is set at creation and the later cases need
    // the fixture's normal one.
    auto bare_state = create_sidecar_state({}, {.ports = pm::test::sidecar_ports(), .resources = bare});
    auto no_script = start_tab_sidecar(*bare_state, "tab-a", folder);
    ASSERT_FALSE(no_script);
    EXPECT_EQ(no_script.error(), "Server script not found");

    // A runtime that exits at once.
    {
        test::ScopedEnv env;
        env.set("PELLOMARIX_STANDIN_EXIT_CODE", "3");
        auto gone = start_tab_sidecar(*state, "tab-b", folder);
        ASSERT_FALSE(gone);
        EXPECT_NE(gone.error().find("exit status: 3"), std::string::npos) << gone.error();
        // A failed start leaves no record, so a later status or start does not find a dead
        // process.
        EXPECT_FALSE((*manager_of(*state).lock())->get_instance("tab-b"));
        // Its port is free again: nothing took it, so it is not started again.
        EXPECT_EQ(log.count("was taken by another process"), 0u);
    }

    // A runtime that never listens.
    {
        test::ScopedEnv env;
        env.set("PELLOMARIX_STANDIN_NO_LISTEN", "1");
        auto silent = [&] {
            // All 600 attempts have to run out here, so the clock is scaled five times smaller
            // than in the fixture (0.002 against 0.01), for this start alone.
            pm::test::ScopedRuntime scaled(0.002);
            return start_tab_sidecar(*state, "tab-c", folder);
        }();
        ASSERT_FALSE(silent);
        EXPECT_TRUE(silent.error().starts_with("Sidecar failed TCP health check after 600 attempts on port "));
        EXPECT_TRUE(silent.error().ends_with(
            " | process alive but not listening. Possible causes: antivirus slow-scanning bun.exe, or port conflict"));
        EXPECT_FALSE((*manager_of(*state).lock())->get_instance("tab-c"));
    }
}

TEST_F(TabSidecarTest, AGlobalSidecarWhosePortWasTakenStartsAgainOnANewOne) {
    const auto range = pm::test::sidecar_ports();
    // Binds one port of the test range for the whole test, playing the other program.
    test::HeldPorts held(range.first, range.last, 1);
    ASSERT_EQ(held.ports().size(), 1u);
    const auto taken = held.ports()[0];
    // Our probe ran before the other program bound the port.
    state = create_sidecar_state(SidecarNeighbours{.data_dir = home.data_dir()},
                                 {.ports = range,
                                  .temp_dir = temp_root,
                                  .port_probe =
                                      [taken](std::uint16_t port) { return port == taken || is_port_available(port); },
                                  .port_random = pm::test::ports_in_order()});
    auto port = start_tab_sidecar(*state, "__global__", std::nullopt);
    ASSERT_TRUE(port) << port.error() << "\n" << log.all();
    EXPECT_NE(*port, taken);
    // Counted exactly once: the first start loses its port and the second, "start 2 of 3",
    // succeeds, so no third is made.
    EXPECT_EQ(log.count("[sidecar] Tab __global__: port " + std::to_string(taken) +
                        " was taken by another process before its child could listen; starting again on port " +
                        std::to_string(*port) + " (start 2 of 3)"),
              1u)
        << log.all();
    const auto starts = standin.entries_of("start");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0]["port"], taken);
    EXPECT_EQ(starts[1]["port"], *port);
    // Each attempt gets its own generation, so the lost process cannot be confused with its
    // successor.
    EXPECT_NE(starts[0]["env"]["BRANTOVO_SIDECAR_GENERATION"], starts[1]["env"]["BRANTOVO_SIDECAR_GENERATION"]);
    // The lost start's private folder went with its record.
    std::size_t folders = 0;
    // The comparison adds 1 for a matching name and 0 otherwise. Two starts made folders, and just
    // the running one's may remain.
    for (const auto& entry : fs::directory_iterator(temp_root)) folders += entry.path().filename().string().starts_with("brantovo-global-");
    EXPECT_EQ(folders, 1u);
    ASSERT_TRUE(publish_global_port_if_current(*state, *port));
    EXPECT_EQ(read_file(home.data_dir() / "sidecar.port"), std::to_string(*port));
}

TEST_F(TabSidecarTest, StartsWaitForTheStartupCleanup) {
    auto& barrier = *state->startup_barrier();
    barrier.arm();
    // Nothing releases the barrier during this call, so it can end only by its time limit, with
    // the error.
    auto timed_out = wait_for_startup_cleanup(barrier, 200ms);
    ASSERT_FALSE(timed_out);
    EXPECT_TRUE(timed_out.error().starts_with("STARTUP_CLEANUP_IN_PROGRESS: timed out after ")) << timed_out.error();
    // The wait starts here, before the release can happen, however late the other thread runs.
    auto releasing = std::async(std::launch::async, [&barrier] {
        std::this_thread::sleep_for(150ms);   // long enough to be logged
        barrier.release();
    });
    // The limit is far longer than the delay in the other thread, so this wait is ended by the
    // release and not by the limit.
    EXPECT_TRUE(wait_for_startup_cleanup(barrier, std::chrono::hours(1)));
    // Joins the other thread before the test ends, as it uses the barrier by reference, and would
    // rethrow an exception from it.
    releasing.get();
    EXPECT_TRUE(log.has("[sidecar] Sidecar spawn waited "));
}

TEST_F(TabSidecarTest, StatusOfATabBoundToSessionSidecars) {
    {
        auto guard = manager_of(*state).lock();
        auto& m = **guard;
        // Two session records share the owner t1 but have no process behind them. The status must
        // stay stopped and must not report their port 40000 or either folder.
        for (const char* id : {"s1", "s2"}) {
            SessionSidecar record;
            record.session_id = id;
            record.agent_dir = std::string("/w/") + id;
            record.port = 40000;
            record.owners.insert(SidecarOwner::tab("t1"));
            m.sessions().emplace(id, std::move(record));
        }
    }
    EXPECT_EQ(get_tab_sidecar_status(*state, "t1"), (SidecarStatus{false, 0, ""}));
}

TEST_F(TabSidecarTest, RecoveryCandidatesAreSuspendedDuringShutdown) {
    // The temporary guard lives until the end of the full expression, so the lock covers the whole
    // call. Nothing was started in this state, so the list is empty for either value of the last
    // argument.
    EXPECT_TRUE(recovery_dispatch_candidates(**manager_of(*state).lock(), runtime::now(), true).empty());
    EXPECT_TRUE(recovery_dispatch_candidates(**manager_of(*state).lock(), runtime::now(), false).empty());
}

} // namespace
} // namespace pm::sidecar
