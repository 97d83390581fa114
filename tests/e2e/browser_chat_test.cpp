// A chat end to end in a real browser: Debian's Chromium opens the headless shell's page, the
// test console ensures a session sidecar, relays its event stream and posts a turn through the
// request proxy; the echo comes back as sse:<key>:<event> events and the finished turn is
// handed to the notifications once.
#include "e2e/page_socket.hpp"
#include "e2e/program.hpp"
#include "pm/json.hpp"

namespace fs = std::filesystem;
using namespace pm;
using namespace std::chrono_literals;
using test::Program;
using test::read_file;
using test::occurrences;
using test::wait_until;

namespace {

// Runs argv with stdout and stderr to files; the exit code, or none when it outlived `limit`
// (it is killed then).
std::optional<int> run_child(std::vector<std::string> argv, const fs::path& out, const fs::path& err,
                             std::chrono::milliseconds limit) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) return std::nullopt;
    std::optional<int> code;
    wait_until([&] {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid) return false;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        return true;
    }, limit);
    if (!code) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return code;
}

class BrowserChat : public test::TempHomeTest {};

TEST_F(BrowserChat, EchoArrivesAsEventsAndTheTurnIsHandedOnOnce) {
    auto out = home.path() / "stdout.txt";
    Program program(home.path(), out);
    auto address = test::wait_for_page_address(home.data_dir());
    ASSERT_TRUE(address) << read_file(out);
    auto page = "http://127.0.0.1:" + std::to_string(address->port) + "/?token=" + address->token;
    auto workspace = home.path() / "workspace";
    fs::create_directories(workspace);

    auto script = test::source_dir() / "tests/e2e/browser/chat.mjs";
    auto node = test::build_dir() / "Resources/nodejs/bin/node";
    auto answer_file = home.path() / "answer.json";
    auto browser_log = home.path() / "browser.txt";
    auto code = run_child({node.string(), script.string(), page, workspace.string(), "hello from chromium"},
                          answer_file, browser_log, 120s);
    ASSERT_TRUE(code) << "the browser run did not end\n" << read_file(browser_log);
    ASSERT_EQ(*code, 0) << read_file(browser_log) << read_file(out);

    auto answer = Json::parse(read_file(answer_file));
    EXPECT_EQ(answer["text"], "echo: hello from chromium");
    EXPECT_EQ(answer["ended"], "chat:message-complete");
    bool chunk_seen = false;
    for (const auto& event : answer["events"])
        if (event.get<std::string>().find(":chat:message-chunk {") != std::string::npos) chunk_seen = true;
    EXPECT_TRUE(chunk_seen) << answer.dump(2);

    ::kill(program.pid(), SIGTERM);
    auto exit_code = program.wait_exit(30s);
    ASSERT_TRUE(exit_code);
    EXPECT_EQ(*exit_code, 0);

    auto log = test::read_unified_log(home.data_dir());
    EXPECT_EQ(occurrences(log, "emitting critical event: chat:message-complete"), 1u) << log;
    // The turn reaches the notifications once: a toast, or its suppression for a focused window.
    EXPECT_EQ(occurrences(log, "[Notification] Showing toast title='Pellomarix - ") +
                  occurrences(log, "[Notification] Session completion toast suppressed while main window is focused: session=") +
                  occurrences(log, "[Notification] Generic session completion suppressed by owner/origin: session="),
              1u)
        << log;
}

} // namespace
