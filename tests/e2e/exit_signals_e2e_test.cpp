// Every exit signal ends the real program in order, SIGHUP (its terminal closed) among them: its
// sidecar stops, the exit record is written and the files of the run go, also when its console
// went first and every write to it fails.
#include "e2e/page_socket.hpp"
#include "e2e/program.hpp"
#include "support/display_session.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace pm;
using namespace std::chrono_literals;
using test::Program;
using test::read_file;
using test::wait_until;

namespace {

// What the running program keeps in its data folder and removes when it ends.
const std::vector<std::string> kRunFiles = {"app.lock", "headless-shell.json", "management-api.json", "pellomarix.sock"};

// The program's standard output and error on a terminal or a pipe whose other end the test reads
// until it hangs up: a terminal window closed (later writes fail with EIO) or a reader gone
// (EPIPE, and SIGPIPE).
class Console {
public:
    enum class Kind { Terminal, Pipe };

    explicit Console(Kind kind) {
        if (kind == Kind::Terminal) {
            ours_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (ours_ >= 0 && ::grantpt(ours_) == 0 && ::unlockpt(ours_) == 0)
                theirs_ = ::open(::ptsname(ours_), O_RDWR | O_NOCTTY | O_CLOEXEC);
        } else {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) == 0) {
                ours_ = fds[0];
                theirs_ = fds[1];
            }
        }
        EXPECT_GE(theirs_, 0) << std::strerror(errno);
        reader_ = std::thread([this] { drain(); });
    }
    ~Console() {
        hang_up();
        close_program_end();
    }

    int program_end() const { return theirs_; }
    // Once the program has its copy: the test keeps only its own end.
    void close_program_end() {
        if (theirs_ >= 0) ::close(theirs_);
        theirs_ = -1;
    }
    // What the program wrote until the hang-up.
    std::string hang_up() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (ours_ >= 0) ::close(ours_);
        ours_ = -1;
        return seen_;
    }

private:
    void drain() {
        char buffer[4096];
        while (!stop_) {
            pollfd ready{ours_, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            auto n = ::read(ours_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // no writer left
            seen_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    int ours_ = -1;
    int theirs_ = -1;
    std::atomic<bool> stop_{false};
    std::string seen_;
    std::thread reader_;
};

// The processes that carry the program's marker, the program itself left out.
std::vector<test::CarryingProcess> started_by(const Program& program) {
    auto all = test::processes_carrying(program.marker());
    std::erase_if(all, [&](const test::CarryingProcess& p) { return p.pid == program.pid(); });
    return all;
}

std::string listed(const std::vector<test::CarryingProcess>& processes) {
    std::string out;
    for (const auto& p : processes) out += std::to_string(p.pid) + " " + p.command + "\n";
    return out;
}

// After an orderly exit nothing the program started is alive (a process at its very end may take a
// moment), the exit record is written, the files of the run are gone, and no thread of the
// program's own was left (the window's toolkit and web view keep threads of their own).
void expect_ended_in_order(const Program& program, const fs::path& data_dir) {
    EXPECT_TRUE(wait_until([&] { return started_by(program).empty(); }, 10s)) << listed(started_by(program));
    EXPECT_EQ(read_file(data_dir / "last-exit.json"), R"({"clean":true})");
    for (const auto& name : kRunFiles) EXPECT_FALSE(fs::exists(data_dir / name)) << name;
    const auto log = test::read_unified_log(data_dir);
    EXPECT_NE(log.find("[App] app_lifecycle event=cleanup_complete reason=app-exit creation_gate_ok=true sidecars_ok=true"),
              std::string::npos);
    EXPECT_EQ(log.find("threads still running at exit"), std::string::npos) << log;
}

struct SignalCase {
    const char* name;
    int signal;
    std::optional<Console::Kind> console;  // none: a file
};

// Starts the program, starts a session sidecar from its page, hangs up its console when it has
// one, sends the signal and checks the exit.
void run_and_signal(const SignalCase& run) {
    SCOPED_TRACE(run.name);
    test::TempHome home;
    auto out = home.path() / "stdout.txt";
    auto workspace = home.path() / "workspace";
    fs::create_directories(workspace);
    std::optional<Console> console;
    std::unique_ptr<Program> program;
    if (run.console) {
        console.emplace(*run.console);
        program = std::make_unique<Program>(home.path(), console->program_end());
        console->close_program_end();
    } else {
        program = std::make_unique<Program>(home.path(), out, std::vector<std::string>{}, true);
    }
    auto address = test::wait_for_page_address(home.data_dir());
    ASSERT_TRUE(address) << read_file(out);
    ASSERT_TRUE(wait_until([&] { return read_file(home.data_dir() / "app.lock") == std::to_string(program->pid()); }));
    ASSERT_TRUE(wait_until([&] { return fs::exists(home.data_dir() / "management-api.json"); }));
    for (const auto& name : kRunFiles) EXPECT_TRUE(fs::exists(home.data_dir() / name)) << name;

    test::WindowPage page(*address, "main");
    auto ensured = page.call("cmd_ensure_session_sidecar", {{"sessionId", "exit-signal"},
                                                            {"workspacePath", workspace.string()},
                                                            {"ownerType", "tab"},
                                                            {"ownerId", "t1"}});
    ASSERT_EQ(ensured["ok"], true) << ensured.dump();
    ASSERT_FALSE(started_by(*program).empty()) << "no sidecar runs";

    if (console) {
        auto seen = console->hang_up();
        EXPECT_NE(seen.find("Pellomarix headless shell: open http://127.0.0.1:"), std::string::npos) << seen;
    }
    ::kill(program->pid(), run.signal);
    auto code = program->wait_exit(60s);
    ASSERT_TRUE(code) << "the program did not exit";
    EXPECT_EQ(*code, 0) << read_file(out);
    expect_ended_in_order(*program, home.data_dir());
}

TEST(ExitSignals, EachEndsTheRunInOrderWithItsSidecar) {
    const SignalCase runs[] = {
        {"SIGHUP", SIGHUP, std::nullopt},
        {"SIGTERM", SIGTERM, std::nullopt},
        {"SIGINT", SIGINT, std::nullopt},
    };
    for (const auto& run : runs) run_and_signal(run);
}

// The terminal window closed (writes fail with EIO), or the reader of a pipe went (EPIPE, SIGPIPE):
// the exit logs to the console as ever and goes on.
TEST(ExitSignals, AConsoleGoneBeforeTheSignalDoesNotStopTheExit) {
    const SignalCase runs[] = {
        {"terminal closed, SIGHUP", SIGHUP, Console::Kind::Terminal},
        {"pipe reader gone, SIGTERM", SIGTERM, Console::Kind::Pipe},
    };
    for (const auto& run : runs) run_and_signal(run);
}

// Killed outright, the program runs no exit at all: what it started ends by itself, its sidecars
// and a terminal's shell alike, rather than running on with parent 1.
TEST(ExitSignals, AProgramKilledOutrightLeavesNoChildRunning) {
    test::TempHome home;
    auto out = home.path() / "stdout.txt";
    auto workspace = home.path() / "workspace";
    fs::create_directories(workspace);
    Program program(home.path(), out, {}, true);
    auto address = test::wait_for_page_address(home.data_dir());
    ASSERT_TRUE(address) << read_file(out);
    test::WindowPage page(*address, "main");
    auto ensured = page.call("cmd_ensure_session_sidecar", {{"sessionId", "killed"},
                                                            {"workspacePath", workspace.string()},
                                                            {"ownerType", "tab"},
                                                            {"ownerId", "t1"}});
    ASSERT_EQ(ensured["ok"], true) << ensured.dump();
    auto terminal = page.call("cmd_terminal_create", {{"workspacePath", workspace.string()}, {"rows", 24}, {"cols", 80}});
    ASSERT_EQ(terminal["ok"], true) << terminal.dump();
    const auto before = started_by(program);
    ASSERT_GE(before.size(), 2u) << listed(before);

    ::kill(program.pid(), SIGKILL);
    auto code = program.wait_exit(10s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, -SIGKILL);
    EXPECT_TRUE(wait_until([&] { return started_by(program).empty(); }, 5s)) << listed(started_by(program));
}

class ExitSignalsInAWindow : public test::TempHomeTest {};

TEST_F(ExitSignalsInAWindow, SighupEndsTheWindowedRunInOrder) {
    test::DisplaySession session;
    ASSERT_TRUE(session.ready()) << session.error();
    auto out = home.path() / "stdout.txt";
    auto env = session.environment();
    env.push_back("PELLOMARIX_SHELL=gtk");
    env.push_back("LSAN_OPTIONS=suppressions=" + (test::source_dir() / "tests/display/lsan.supp").string() +
                  ":print_suppressions=0");
    Program program(home.path(), out, env, true);
    auto log_has = [&](const std::string& needle) {
        return fs::exists(home.data_dir() / "logs") && test::read_unified_log(home.data_dir()).find(needle) != std::string::npos;
    };
    ASSERT_TRUE(wait_until([&] { return log_has("stage=native-page-load-finished window=main"); }, 90s)) << read_file(out);
    ASSERT_TRUE(wait_until([&] { return fs::exists(home.data_dir() / "management-api.json"); }));
    // The window's web content runs in processes of its own.
    EXPECT_FALSE(started_by(program).empty());

    ::kill(program.pid(), SIGHUP);
    auto code = program.wait_exit(60s);
    ASSERT_TRUE(code) << read_file(out);
    EXPECT_EQ(*code, 0) << read_file(out);
    expect_ended_in_order(program, home.data_dir());
}

} // namespace
