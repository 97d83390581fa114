#include "sidecar/spawn.hpp"

#include "runtime/runtime.hpp"
#include "sidecar/agent_runtime.hpp"
#include "sidecar/health.hpp"
#include "support/temp_home.hpp"
#include "sidecar/support/standin.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pm::sidecar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::LogLevel;

std::vector<std::string> args_of(const SidecarCommand& c) { return c.args; }

TEST(SidecarCommandLine, EntrypointArgsAndRoles) {
    SidecarCommand ts;
    append_sidecar_entrypoint_args(ts, "/r/server.ts", 31415, true);
    EXPECT_EQ(args_of(ts), (std::vector<std::string>{"--import", "tsx/esm", "/r/server.ts", "--port", "31415",
                                                     "--brantovo-sidecar", "--sidecar-role", "session"}));
    for (const char* script : {"/r/server.TS", "/r/server.tsx", "/r/server-dist.js"}) {
        SCOPED_TRACE(script);
        SidecarCommand c;
        append_sidecar_entrypoint_args(c, script, 1, false);
        EXPECT_EQ(c.args.front(), script);
        EXPECT_EQ(c.args.back(), "global");
    }
}

TEST(SidecarCommandLine, DeleteAuthorityOnlyForTheGlobalRole) {
    SidecarCommand session;
    EXPECT_FALSE(configure_session_delete_authority(session, true));
    EXPECT_TRUE(session.env.empty());
    SidecarCommand a, b;
    auto ta = configure_session_delete_authority(a, false);
    auto tb = configure_session_delete_authority(b, false);
    ASSERT_TRUE(ta && tb);
    EXPECT_NE(*ta, *tb);
    EXPECT_EQ(ta->size(), 36u);
    EXPECT_EQ(a.env.get("BRANTOVO_SESSION_DELETE_AUTHORITY"), *ta);
}

TEST(SidecarCommandLine, EnvironmentOverridesAndRemovals) {
    SidecarCommand c;
    c.set_env("PM_SPAWN_TEST_NEW", "x");
    c.remove_env("HOME");
    auto all = platform::child_environment(c.env);
    auto has = [&](const std::string& e) { return std::find(all.begin(), all.end(), e) != all.end(); };
    EXPECT_TRUE(has("PATH=" + std::string(std::getenv("PATH"))));
    EXPECT_TRUE(has("PM_SPAWN_TEST_NEW=x"));
    EXPECT_TRUE(std::none_of(all.begin(), all.end(), [](const std::string& e) { return e.starts_with("HOME="); }));
}

TEST(SidecarStderr, LevelsByPrefix) {
    struct Case {
        std::string_view line;
        LogLevel level;
    };
    const Case cases[] = {
        {"   [sdk-shim] patched", LogLevel::Warn}, {"[startup]boot", LogLevel::Info},
        {"[log-retention] 3 files", LogLevel::Info}, {"[startup boot", LogLevel::Error},
        {"", LogLevel::Error},                      {"TypeError: x", LogLevel::Error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.line));
        EXPECT_EQ(stderr_line_level(c.line), c.level);
    }
}

TEST(SidecarPorts, AvailabilityProbe) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const auto busy = ntohs(addr.sin_port);
    EXPECT_FALSE(is_port_available(busy));
    ::close(fd);
    auto free_port = test::free_test_port();
    EXPECT_TRUE(is_port_available(free_port));
    EXPECT_TRUE(is_port_available(free_port));   // the probe left it free
}

TEST(SidecarResources, ScriptLookupPrefersServerDist) {
    test::TempHome home;
    auto dir = home.path() / "Resources";
    fs::create_directories(dir / "server");
    std::ofstream(dir / "server" / "index.js") << "";
    EXPECT_EQ(find_server_script_inner(dir), dir / "server" / "index.js");
    std::ofstream(dir / "server-dist.js") << "";
    EXPECT_EQ(find_server_script_inner(dir), dir / "server-dist.js");
    fs::remove(dir / "server-dist.js");
    fs::remove(dir / "server" / "index.js");
    EXPECT_FALSE(find_server_script_inner(dir));
    EXPECT_FALSE(find_server_script_inner(pm::error("resource directory not available")));
}

TEST(SidecarResources, StagedResourcesHaveNodeAndTheStandin) {
    // The test program lives in build/bin, so the installation's folder is build/Resources.
    EXPECT_EQ(resource_dir(), test::staged_resources());
    auto node = find_node_executable_inner(resource_dir(), core::system_binary::ProgramSearch());
    ASSERT_TRUE(node);
    EXPECT_EQ(*node, node_path_in_resources(test::staged_resources()));
    EXPECT_EQ(find_server_script_inner(resource_dir()), test::staged_resources() / "server-dist.js");
}

TEST(SidecarResources, NodeDiagnosisNamesTheMissingBundledPath) {
    test::TempHome home;
    auto text = diagnose_node_not_found(home.path() / "Resources");
    EXPECT_TRUE(text.starts_with("Node.js runtime not found. resource_dir: "));
    EXPECT_NE(text.find("bundled Node.js missing at " + (home.path() / "Resources/nodejs/bin/node").string()),
              std::string::npos);
    EXPECT_NE(text.find(" | Possible causes: (1)"), std::string::npos);
    EXPECT_TRUE(text.ends_with(" (v20+)."));
}

TEST(SidecarProcess, StandinRunsInItsGroupWithItsFolderAndLogsOutput) {
    test::TempHome home;
    test::StandinEnv standin(home.path());
    test::LogCapture log;
    // A socket of ours without close-on-exec, as Asio opens them, stays ours alone.
    const int ours = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(ours, 0);
    const int high = ::fcntl(ours, F_DUPFD, 60);
    ASSERT_GE(high, 60);
    auto port = test::free_test_port();
    auto child = test::start_standin_directly(port);
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(::getpgid(child->pid()), child->pid());
    const fs::path inherited = "/proc/" + std::to_string(child->pid()) + "/fd/" + std::to_string(high);
    EXPECT_EQ(fs::symlink_status(inherited).type(), fs::file_type::not_found);
    ::close(high);
    ::close(ours);
    start_log_readers(*child, "tab-x", false);
    ASSERT_TRUE(wait_for_health(port, child->pid()));
    ASSERT_TRUE(log.wait_for("[bun-out][tab-x] [Logger] Unified logging initialized"));
    EXPECT_TRUE(log.wait_for("[bun-err][tab-x] [startup] stand-in"));
    auto start = standin.start_on_port(port);
    ASSERT_TRUE(start);
    EXPECT_EQ(fs::path((*start)["cwd"].get<std::string>()), test::staged_resources());
    EXPECT_EQ(try_wait_child(*child).kind, ChildState::Kind::Running);
    // Output after the logger's marker line is read and dropped.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(log.has("after logger init"));
    for (auto& [level, line] : log.containing("[bun-err][tab-x] [startup]")) EXPECT_EQ(level, LogLevel::Info);

    ASSERT_TRUE(agent_runtime::request_blocking(port, "POST", "/__test/exit", {}, R"({"code":7})", 2s));
    for (int i = 0; i < 200 && try_wait_child(*child).kind == ChildState::Kind::Running; ++i)
        std::this_thread::sleep_for(10ms);
    auto state = try_wait_child(*child);
    ASSERT_EQ(state.kind, ChildState::Kind::Exited);
    EXPECT_EQ(describe_wait_status(state.status), "exit status: 7");
    // An exit seen once stays seen by the handle, status and all; a bare pid only tells it is gone.
    auto again = try_wait_child(*child);
    EXPECT_EQ(again.kind, ChildState::Kind::Exited);
    EXPECT_EQ(describe_wait_status(again.status), "exit status: 7");
    EXPECT_EQ(try_wait_child(child->pid()).kind, ChildState::Kind::Exited);
    EXPECT_EQ(diagnose_immediate_exit(state.status, "/x/node"),
              "Node process exited immediately with status: exit status: 7. node_path: \"/x/node\"");
}

TEST(SidecarDebugForms, QuotedOptionalAndDurations) {
    EXPECT_EQ(debug_quoted("a\"b\\c\n"), R"("a\"b\\c\n")");
    EXPECT_EQ(debug_optional(std::nullopt), "None");
    EXPECT_EQ(debug_optional(std::string("/w")), "Some(\"/w\")");
    EXPECT_EQ(debug_duration(15002100us), "15.0021s");
    EXPECT_EQ(debug_duration(80500us), "80.5ms");
    EXPECT_EQ(debug_duration(17ns), "17ns");
}

} // namespace
} // namespace pm::sidecar
