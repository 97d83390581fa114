// e2e/program.hpp: the real program started as a child with a temporary HOME, the test time
// scale and a stale-process kill table of its own, so it can never touch another run's processes.
#pragma once
#include "core/config_io.hpp"
#include "pm/ids.hpp"
#include "pm/json.hpp"   // its inline helpers edit config.json
#include "pm/strings.hpp"
#include "support/run_ledger.hpp"
#include "support/sidecar_ports.hpp"
#include "support/temp_home.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace pm::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The test's own look at what the program wrote; the coroutines that drive a page call it too, on
// a loop where the file helpers of the program refuse to block.
inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::move(bytes).str();
}

// How often `needle` stands in `text`, overlapping ones counted.
inline std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The limit is generous: a sanitized program starting on a loaded machine can take many seconds,
// and only a failing wait uses it up.
template <class F>
inline bool wait_until(F done, std::chrono::milliseconds limit = 45s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// Changes config.json while the program runs, as its sidecars do: a read-modify-write under the
// file's lock, written whole through a rename. A plain write could be lost to a change of the
// program's own (read before it, saved after it) or be read half done.
inline void edit_config(const fs::path& data_dir, const std::function<void(Json&)>& change) {
    auto edited = core::with_config_lock(data_dir / "config.json", false, [&](Json& value) -> Result<void> {
        change(value);
        return ok();
    });
    ASSERT_TRUE(edited) << edited.error();
}

// A sanitized program checks for leaks as it ends; a report on its standard error fails the test
// that ran it. `program` names the run in the failure.
inline void expect_no_leak_report(const std::string& standard_error, const std::string& program) {
    const auto at = standard_error.find("ERROR: LeakSanitizer");
    if (at == std::string::npos) return;
    ADD_FAILURE() << program << " ended with a leak report:\n" << standard_error.substr(at, 20000);
}

class Program {
public:
    // `out` takes standard output, and standard error too when `merge_stderr` (in write order).
    // An empty `home` starts the program with no HOME at all, in the folder of `out`. `launcher`
    // (a command that executes the rest of its line in its own place, such as nsenter) goes before
    // the program.
    Program(const fs::path& home, const fs::path& out, std::vector<std::string> extra_env = {},
            bool merge_stderr = false, std::vector<std::string> launcher = {})
        : launcher_(std::move(launcher)) {
        if (merge_stderr) {
            merged_out_ = out;
        } else {
            // Standard error is kept where the harness can read it once the program has ended.
            std::string pattern = (fs::temp_directory_path() / "pm-program-stderr-XXXXXX").string();
            stderr_fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
            if (stderr_fd_ >= 0) ::unlink(pattern.c_str());
        }
        start(home, std::move(extra_env), [&](posix_spawn_file_actions_t& actions) {
            posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (merge_stderr) posix_spawn_file_actions_adddup2(&actions, 1, 2);
            else if (stderr_fd_ >= 0) posix_spawn_file_actions_adddup2(&actions, stderr_fd_, 2);
            if (home.empty()) posix_spawn_file_actions_addchdir_np(&actions, out.parent_path().c_str());
        });
    }
    // Standard output and error on `console` (a terminal or a pipe the test holds the other end of).
    // What the program writes there is the test's to read: the harness sees none of it.
    Program(const fs::path& home, int console, std::vector<std::string> extra_env = {}) {
        start(home, std::move(extra_env), [&](posix_spawn_file_actions_t& actions) {
            posix_spawn_file_actions_adddup2(&actions, console, 1);
            posix_spawn_file_actions_adddup2(&actions, console, 2);
        });
    }
    ~Program() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            killed_ = true;
        }
        look_at_standard_error();
        if (stderr_fd_ >= 0) ::close(stderr_fd_);
        // A killed program (or one a signal ended) leaves its sidecars behind: they run in process
        // groups of their own.
        if (killed_) end_processes_carrying(marker_);
    }
    pid_t pid() const { return pid_; }
    // Carried by the program and everything it starts (the kill table is in their environment).
    const std::string& marker() const { return marker_; }
    // The exit status once the program ended within `limit`; none otherwise.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        std::optional<int> code;
        wait_until([&] {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
            exited_ = true;
            code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            killed_ = WIFSIGNALED(status);
            return true;
        }, limit);
        if (code) look_at_standard_error();
        return code;
    }

private:
    // Once the program has ended: its standard error, kept meanwhile, is passed on to the test's,
    // and a leak report in it fails the test.
    void look_at_standard_error() {
        if (looked_ || pid_ <= 0) return;
        looked_ = true;
        if (!merged_out_.empty()) return expect_no_leak_report(read_file(merged_out_), "the program");
        if (stderr_fd_ < 0) return;
        std::string text;
        char buffer[65536];
        for (off_t at = 0;;) {
            auto n = ::pread(stderr_fd_, buffer, sizeof buffer, at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
        std::fwrite(text.data(), 1, text.size(), stderr);
        expect_no_leak_report(text, "the program");
    }

    void start(const fs::path& home, std::vector<std::string> extra_env,
               const std::function<void(posix_spawn_file_actions_t&)>& console) {
        std::vector<std::string> env;
        auto given = [&](std::string_view name) {
            for (auto& e : extra_env)
                if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') return true;
            return false;
        };
        for (char** e = environ; *e; ++e) {
            std::string_view entry(*e);
            auto name = entry.substr(0, entry.find('='));
            if (name == "HOME" || name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name.rfind("PELLOMARIX_", 0) == 0)
                continue;
            // What the test brings replaces the runner's own (a private session bus, say).
            if (given(name)) continue;
            env.emplace_back(entry);
        }
        if (!home.empty()) env.push_back("HOME=" + home.string());
        // Scaled down unless the test brings its own (one that needs nothing periodic to run
        // meanwhile brings 1).
        if (!given("PELLOMARIX_TEST_TIME_SCALE")) env.push_back("PELLOMARIX_TEST_TIME_SCALE=0.01");
        // The window only where the test means it (it brings PELLOMARIX_SHELL=gtk and a display).
        if (!given("PELLOMARIX_SHELL")) env.push_back("PELLOMARIX_SHELL=headless");
        // This test process's range for the program's children, unless the test brings its own.
        if (!given("PELLOMARIX_TEST_SIDECAR_PORTS")) env.push_back(child_sidecar_ports_env());
        // The model-price refresh runs within a second under the scale: keep it on loopback.
        env.push_back("PELLOMARIX_MODEL_PRICES_URL=http://127.0.0.1:1/model_prices_and_context_window.json");
        // The update feed stays on a closed loopback port unless the test brings its own.
        if (!given("PELLOMARIX_UPDATE_URL")) env.push_back("PELLOMARIX_UPDATE_URL=http://127.0.0.1:1");
        for (auto& e : extra_env) env.push_back(std::move(e));
        record_for_run(marker_);
        env.push_back(R"(PELLOMARIX_TEST_KILL_TABLE={"patterns":[")" + marker_ + R"("],"installRoots":[")" +
                      ((home.empty() ? fs::path("/" + marker_) : home) / "no-install-root").string() + R"("]})");
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = (build_dir() / "bin/pellomarix").string();
        std::vector<char*> argv;
        for (auto& word : launcher_) argv.push_back(word.data());
        argv.push_back(program.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        console(actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        EXPECT_EQ(::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
    }

    std::string marker_ = "pm-test-marker-" + uuid_v4();
    std::vector<std::string> launcher_;
    fs::path merged_out_;   // where standard error goes when it is merged into standard output
    int stderr_fd_ = -1;    // where it goes otherwise (an unlinked file)
    bool looked_ = false;
    pid_t pid_ = -1;
    bool exited_ = false;
    bool killed_ = false;
};

// Runs the program in CLI mode with `args` and only HOME and PATH set, stdout and stderr to `out`;
// its exit code.
inline int run_program_cli(const fs::path& home, const std::vector<std::string>& args, const fs::path& out) {
    std::string program = (test::build_dir() / "bin/pellomarix").string();
    std::vector<std::string> env{"HOME=" + home.string(), std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> owned{program};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);
    // A wait for pid -1 would wait for any child, a running Program's too.
    if (spawned != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    expect_no_leak_report(read_file(out), "pellomarix " + join(args, " "));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The unified log of every day so far.
inline std::string read_unified_log(const fs::path& data_dir) {
    std::string log;
    for (const auto& entry : fs::directory_iterator(data_dir / "logs"))
        if (entry.path().filename().string().rfind("unified-", 0) == 0) log += read_file(entry.path());
    return log;
}

// A program killed with -9 leaves its sidecars running in their own process groups: ends the group
// of every sidecar the stand-in logged a start of that still carries this log in its environment.
inline void kill_logged_sidecars(const fs::path& standin_log) {
    std::istringstream lines(read_file(standin_log));
    for (std::string line; std::getline(lines, line);) {
        const Json entry = Json::parse(line, nullptr, false);
        if (!entry.is_object() || entry.value("kind", "") != "start" || !entry.contains("pid")) continue;
        const pid_t pid = entry["pid"].get<pid_t>();
        const std::string environ_text = read_file("/proc/" + std::to_string(pid) + "/environ");
        if (environ_text.find("PELLOMARIX_STANDIN_LOG=" + standin_log.string()) != std::string::npos) ::kill(-pid, SIGKILL);
    }
}

} // namespace pm::test
