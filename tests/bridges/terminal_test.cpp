#include "bridges/terminal.hpp"

#include "bridges/commands.hpp"
#include "ipc/registry.hpp"

#include <future>
#include "bridges_test_util.hpp"
#include "pm/json.hpp"
#include "runtime/sync.hpp"
#include "sidecar/shutdown.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

namespace pm::bridges {
namespace {

using namespace std::chrono_literals;
using test::BridgeTest;
using test::ScopedEnv;
using test::call_command;

class TerminalTest : public BridgeTest {
protected:
    void SetUp() override {
        BridgeTest::SetUp();
        workspace_ = home.path() / "ws";
        std::filesystem::create_directories(workspace_);
    }
    void TearDown() override {
        if (manager_) manager_->close_all_blocking();
        manager_.reset();
        BridgeTest::TearDown();
    }

    TerminalManager& manager(TerminalOptions options = {}) {
        options.app = app_;
        options.spawn_gate = gate_;
        options.inherited.shell = kPlainShell;
        if (!manager_) manager_ = TerminalManager::create(std::move(options));
        return *manager_;
    }

    Result<std::string> create(std::optional<std::string> id, std::optional<std::string> session = std::nullopt) {
        Result<std::string> out = error("not run");
        runtime::block_on([](TerminalManager& m, std::string ws, std::optional<std::string> s,
                             std::optional<std::string> i, Result<std::string>& o) -> runtime::awaitable<void> {
            o = co_await m.create_terminal(std::move(ws), 24, 80, std::move(s), std::move(i));
        }(manager(), workspace_.string(), std::move(session), std::move(id), out));
        return out;
    }

    Result<void> write(const std::string& id, const std::string& text) {
        Result<void> out = error("not run");
        std::vector<std::uint8_t> bytes(text.begin(), text.end());
        runtime::block_on([](TerminalManager& m, std::string i, std::vector<std::uint8_t> b,
                             Result<void>& o) -> runtime::awaitable<void> {
            o = co_await m.write(std::move(i), std::move(b));
        }(*manager_, id, std::move(bytes), out));
        return out;
    }

    void close(const std::string& id) {
        runtime::block_on([](TerminalManager& m, std::string i) -> runtime::awaitable<void> {
            co_await m.close(std::move(i));
        }(*manager_, id));
    }

    // Everything the terminal printed so far, as one byte stream.
    std::string output(const std::string& id) const {
        std::string out;
        for (const auto& e : handle_->events_named("terminal:data:" + id))
            for (const auto& b : e.payload) out += static_cast<char>(b.get<int>());
        return out;
    }

    bool wait_output(const std::string& id, const std::string& text, std::chrono::milliseconds limit = 10s) const {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (output(id).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    // The pid of the terminal's shell as the shell itself tells it; `mark` keeps the answers apart.
    std::optional<std::string> shell_pid(const std::string& id, const std::string& mark) {
        if (!write(id, "echo \"" + mark + ":$$\"\n")) return std::nullopt;
        const std::regex answer(mark + ":([0-9]+)");
        std::smatch found;
        std::string text;
        if (!wait_until([&] { return std::regex_search(text = output(id), found, answer); })) return std::nullopt;
        return found[1].str();
    }

    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) const {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // A plain POSIX shell as the user's SHELL keeps the output free of prompts' escape sequences.
    static constexpr const char* kPlainShell = "/bin/sh";
    std::filesystem::path workspace_;
    std::shared_ptr<sidecar::SpawnGate> gate_ = sidecar::SpawnGate::create();
    std::shared_ptr<TerminalManager> manager_;
};

TEST_F(TerminalTest, RunsTheShellInTheWorkspaceAndRefusesADuplicateId) {
    auto id = create("t1");
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, "t1");
    auto pid = shell_pid("t1", "first");
    ASSERT_TRUE(pid);

    ASSERT_TRUE(write("t1", "echo \"at:$(pwd) is:$((6*7))\"\n"));
    EXPECT_TRUE(wait_output("t1", "at:" + std::filesystem::canonical(workspace_).string() + " is:42"));

    auto again = create("t1");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Terminal t1 already exists");
    EXPECT_EQ(shell_pid("t1", "second"), pid);
    EXPECT_TRUE(logged("[terminal] Created terminal t1 (shell=/bin/sh, cwd=" + workspace_.string() + ")"));

    EXPECT_TRUE(write("t1", ""));   // nothing to write is fine
    EXPECT_TRUE(manager_->resize("t1", 40, 120));
    ASSERT_TRUE(write("t1", "stty size\n"));
    EXPECT_TRUE(wait_output("t1", "40 120"));

    close("t1");
    EXPECT_TRUE(handle_->wait_for_event("terminal:exit:t1"));
    EXPECT_TRUE(handle_->wait_for_event("terminal:exit:t1")->payload.is_null());
    EXPECT_EQ(write("t1", "x").error(), "Terminal t1 not found");
    EXPECT_EQ(manager_->resize("t1", 1, 1).error(), "Terminal t1 not found");
    close("t1");   // an unknown id is not an error
    EXPECT_TRUE(logged("[terminal] Closed terminal t1"));
}

TEST_F(TerminalTest, ShellExitSelfCleansUnderAFreshUuid) {
    auto id = create(std::nullopt);
    ASSERT_TRUE(id) << id.error();
    EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")));
    ASSERT_TRUE(write(*id, "exit\n"));
    auto exit = handle_->wait_for_event("terminal:exit:" + *id);
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->payload.is_null());
    EXPECT_TRUE(wait_until([&] { return logged("[terminal] Self-cleaned dead session " + *id); }));
    EXPECT_TRUE(logged("[terminal] Shell exited for terminal " + *id));
    EXPECT_EQ(manager_->open_count(), 0u);
    EXPECT_EQ(write(*id, "x").error(), "Terminal " + *id + " not found");
}

TEST_F(TerminalTest, ReusedIdIsNeverKilledByTheOldSessionsCleanUp) {
    for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(create("reuse"));
        close("reuse");
    }
    ASSERT_TRUE(create("reuse"));
    auto pid = shell_pid("reuse", "before");
    ASSERT_TRUE(pid);
    std::this_thread::sleep_for(300ms);   // let the closed sessions' readers and clean-ups finish
    EXPECT_EQ(shell_pid("reuse", "after"), pid);
    ASSERT_TRUE(write("reuse", "echo still-$((1+1))\n"));
    EXPECT_TRUE(wait_output("reuse", "still-2"));
    EXPECT_FALSE(logged("[terminal] Self-cleaned dead session reuse"));
    // Only the closed rounds ended; none of their ends arrived after the live one was created.
    auto before = handle_->events_named("terminal:exit:reuse").size();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(handle_->events_named("terminal:exit:reuse").size(), before);
}

TEST_F(TerminalTest, EnvironmentCarriesProxyPortAndTerminalType) {
    // The shell inherits the variable from this process, which the program was started with.
    ScopedEnv all("ALL_PROXY", "socks5://inherited:1");
    std::filesystem::create_directories(home.data_dir() / "bin");
    write_config(R"({"proxySettings":{"enabled":true,"port":8888}})");
    TerminalOptions options;
    options.data_dir = home.data_dir();
    options.inherited.proxy.values = {{"ALL_PROXY", "socks5://inherited:1"}};
    options.session_port = [](std::string_view s) -> std::optional<std::uint16_t> {
        if (s == "live") return 4321;
        return std::nullopt;
    };
    manager(std::move(options));
    auto probe = "echo \"[${HTTPS_PROXY}|${ALL_PROXY-none}|${BRANTOVO_PROXY_INJECTED}|${NO_PROXY}|${BRANTOVO_PORT-none}|"
                 "${TERM}|${COLORTERM}|${TERM_PROGRAM}|${BRANTOVO_TERMINAL}|${BRANTOVO_PROXY_INHERITED_ENV_JSON}]\"\n";
    ASSERT_TRUE(create("live", "live"));
    ASSERT_TRUE(write("live", probe));
    EXPECT_TRUE(wait_output("live", "[http://127.0.0.1:8888|none|1|" + std::string(kLoopbackNoProxy) +
                                        "|4321|xterm-256color|truecolor|pelloMarix|1|{\"ALL_PROXY\":\"socks5://inherited:1\"}]"))
        << output("live");

    write_config("{}");
    ASSERT_TRUE(create("dead", "dead-session"));
    ASSERT_TRUE(write("dead", probe));
    EXPECT_TRUE(wait_output("dead", "|socks5://inherited:1||"));
    EXPECT_TRUE(wait_output("dead", "|none|xterm-256color|")) << output("dead");
}

TEST_F(TerminalTest, PathPrefixNamesTheToolDirectoriesThatExist) {
    const TerminalInheritance inherited{.path = "/usr/bin:/bin"};
    auto resources = home.path() / "App" / "Resources";
    std::filesystem::create_directories(resources / "nodejs" / "bin");
    std::filesystem::create_directories(home.path() / "App" / "MacOS");
    std::filesystem::create_directories(home.data_dir() / "bin");
    platform::EnvironmentChanges env;
    inject_terminal_env(env, resources, home.data_dir(), std::nullopt, inherited);
    EXPECT_EQ(env.get("PATH"), (home.path() / "App" / "MacOS").string() + ":" + (resources / "nodejs" / "bin").string() +
                                   ":" + (home.data_dir() / "bin").string() + ":/usr/bin:/bin");
    EXPECT_EQ(env.get("LANG"), "en_US.UTF-8");
    EXPECT_EQ(env.get("PROMPT_EOL_MARK"), "");
    EXPECT_FALSE(env.get("BRANTOVO_PORT"));

    std::filesystem::remove_all(home.data_dir() / "bin");
    platform::EnvironmentChanges bare;
    inject_terminal_env(bare, std::nullopt, home.data_dir(), 9, {.lang = "C.UTF-8"});
    EXPECT_FALSE(bare.get("PATH"));
    EXPECT_EQ(bare.get("BRANTOVO_PORT"), "9");
    EXPECT_FALSE(bare.changes("LANG"));  // the inherited one is kept
}

TEST_F(TerminalTest, ShellFallsBackWhenTheNamedOneIsMissing) {
    EXPECT_EQ(default_shell("/bin/sh"), "/bin/sh");
    for (auto shell : {std::optional<std::string>("/nonexistent/shell"), std::optional<std::string>(), std::optional<std::string>("/bin/sh\xff")}) {
        const auto chosen = default_shell(shell);
        EXPECT_TRUE(chosen == "/bin/zsh" || chosen == "/bin/sh") << chosen;
    }
}

TEST_F(TerminalTest, SpawnErrorsLeaveNoEntry) {
    workspace_ = home.path() / "missing";
    auto failed = create("bad-cwd2");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Failed to spawn shell '/bin/sh': working directory not found: " + workspace_.string());
    EXPECT_EQ(manager_->open_count(), 0u);

    // A shell that cannot be run is still told by its own error.
    workspace_ = home.path();
    const auto bad_shell = home.path() / "not-a-program";
    { std::ofstream(bad_shell) << "\x01\x02 no program\n"; }
    std::filesystem::permissions(bad_shell, std::filesystem::perms::owner_all);
    auto other = TerminalManager::create(TerminalOptions{.app = app_, .inherited = {.shell = bad_shell.string()}});
    Result<std::string> unrunnable = error("not run");
    runtime::block_on([](TerminalManager& m, std::string ws, Result<std::string>& o) -> runtime::awaitable<void> {
        o = co_await m.create_terminal(std::move(ws), 24, 80, std::nullopt, std::string("bad-shell"));
    }(*other, workspace_.string(), unrunnable));
    ASSERT_FALSE(unrunnable);
    EXPECT_EQ(unrunnable.error(), "Failed to spawn shell '" + bad_shell.string() + "': Exec format error");
    EXPECT_EQ(other->open_count(), 0u);

    auto guard = gate_->begin_update_shutdown();
    ASSERT_TRUE(guard);
    auto refused = create("late");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "UPDATE_SHUTDOWN_IN_PROGRESS");
}

TEST_F(TerminalTest, AWriteStuckOnOneShellDoesNotHoldUpOthers) {
    ASSERT_TRUE(create("stuck"));
    ASSERT_TRUE(create("free"));
    ASSERT_TRUE(write("stuck", "stty raw -echo; exec sleep 100\n"));
    std::this_thread::sleep_for(200ms);
    std::atomic<bool> finished{false};
    Result<void> stuck_result = ok();
    auto big = std::make_shared<std::vector<std::uint8_t>>(4 << 20, 'x');
    auto task = runtime::spawn([](TerminalManager& m, std::shared_ptr<std::vector<std::uint8_t>> b, Result<void>& out,
                                  std::atomic<bool>& done) -> runtime::awaitable<void> {
        out = co_await m.write("stuck", std::move(*b));
        done = true;
    }(*manager_, big, stuck_result, finished));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(finished);
    ASSERT_TRUE(write("free", "echo free-$((2+3))\n"));
    EXPECT_TRUE(wait_output("free", "free-5"));
    EXPECT_TRUE(manager_->resize("free", 30, 90));
    close("stuck");
    EXPECT_TRUE(wait_until([&] { return finished.load(); }));
    EXPECT_EQ(stuck_result.error(), "Failed to write to PTY: terminal closed");
}

TEST_F(TerminalTest, CloseAllReportsEveryTerminal) {
    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(create(id));
    auto report = manager_->close_all_blocking();
    EXPECT_EQ(report.closed, 3u);
    EXPECT_TRUE(report.residual.empty());
    EXPECT_TRUE(logged("[terminal] Closed 3 terminal(s) on shutdown (residual=0)"));
    EXPECT_EQ(manager_->close_all_blocking().closed, 0u);
}

} // namespace
} // namespace pm::bridges

namespace pm::bridges {
namespace {

TEST_F(TerminalTest, CommandsDriveATerminalOverIpc) {
    BridgeState state;
    state.terminals = TerminalManager::create(TerminalOptions{.app = app_, .inherited = {.shell = kPlainShell}});
    ipc::Registry registry;
    register_bridge_commands(registry, state);
    auto created = call_command(registry, "cmd_terminal_create",
                                {{"workspacePath", workspace_.string()}, {"rows", 24}, {"cols", 80}, {"sessionId", nullptr},
                                 {"terminalId", "ipc-1"}});
    ASSERT_EQ(created.kind, ipc::Reply::Kind::Ok) << created.value->dump();
    EXPECT_EQ(*created.value, "ipc-1");
    auto wrote = call_command(registry, "cmd_terminal_write", {{"terminalId", "ipc-1"}, {"data", {101, 99, 104, 111, 32, 111, 107, 45, 36, 40, 40, 49, 43, 49, 41, 41, 10}}});
    EXPECT_EQ(wrote.kind, ipc::Reply::Kind::Ok);
    EXPECT_TRUE(wait_output("ipc-1", "ok-2"));
    auto resized = call_command(registry, "cmd_terminal_resize", {{"terminalId", "nope"}, {"rows", 1}, {"cols", 1}});
    ASSERT_EQ(resized.kind, ipc::Reply::Kind::Error);
    EXPECT_EQ(*resized.value, "Terminal nope not found");
    auto closed = call_command(registry, "cmd_terminal_close", {{"terminalId", "ipc-1"}});
    EXPECT_EQ(closed.kind, ipc::Reply::Kind::Ok);
    EXPECT_TRUE(closed.value->is_null());
    EXPECT_EQ(close_all_terminals(state).closed, 0u);
}

} // namespace
} // namespace pm::bridges
