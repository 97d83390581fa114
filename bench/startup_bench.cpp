// The headless program's start against a bare Node.js http server, side by side in one run:
// - exec -> first IPC answer (the page's WebSocket opened at the printed address, one call
//   answered) against exec -> the server's first HTTP answer, with each one's RSS, PSS, CPU time
//   and shared libraries right then; rounds alternate which one goes first, medians are reported;
// - RSS 60 s after start, the start-up's subsystems running and the page having used a session
//   sidecar, a relayed chat turn, a task, the searches and an update check, against the same
//   process's RSS right after its start.
// PM_STARTUP_BENCH_PROGRAM names another build of the program to measure (an older one, say);
// PM_STARTUP_BENCH_DUMP names a folder that receives the program's smaps at each measurement and
// its logs, to see where its resident set goes.
#include "net/raw_socket.hpp"
#include "support/sidecar_ports.hpp"
#include "support/temp_home.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
namespace test = pm::test;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kRounds = 11;
constexpr int kMinuteRounds = 3;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A child whose standard output is a pipe read here, so its first line is seen the moment it is
// written; standard error goes nowhere.
struct Child {
    pid_t pid = -1;
    int out = -1;
    std::string text;

    Child(const std::vector<std::string>& args, std::vector<std::string> env) {
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
        std::vector<char*> argv, envp;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        out = pipe_fds[0];
    }
    ~Child() {
        stop();
        if (out >= 0) ::close(out);
    }

    // The first output line holding `needle`, once written (none after `limit` or at EOF).
    std::optional<std::string> line_with(const std::string& needle, std::chrono::milliseconds limit = 60s) {
        auto deadline = Clock::now() + limit;
        for (;;) {
            for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
                if (auto line = text.substr(start, end - start); line.find(needle) != std::string::npos) return line;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{out, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buffer[4096];
            auto n = ::read(out, buffer, sizeof buffer);
            if (n <= 0) return std::nullopt;
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // SIGTERM, an orderly exit (the program stops the sidecars it started), SIGKILL after 30 s.
    void stop() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        auto deadline = Clock::now() + 30s;
        while (::waitpid(pid, nullptr, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        pid = -1;
    }
};

// The page's side of the headless shell's IPC socket: text frames out (masked, as a client's
// must be), text frames in.
class PageSocket {
public:
    PageSocket(int port, const std::string& token) : socket_(test::RawSocket::connect(static_cast<std::uint16_t>(port))) {
        std::string origin = "http://127.0.0.1:" + std::to_string(port);
        open_ = socket_.ok() &&
                socket_.send_all("GET /__pm/ipc?token=" + token + "&window=main HTTP/1.1\r\nHost: 127.0.0.1:" +
                                 std::to_string(port) + "\r\nOrigin: " + origin +
                                 "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n") &&
                socket_.read_until("\r\n\r\n", kWait).rfind("HTTP/1.1 101", 0) == 0;
    }
    bool open() const { return open_; }

    bool send(const std::string& text) {
        std::string frame{'\x81'};
        if (text.size() < 126) {
            frame += static_cast<char>(0x80 | text.size());
        } else {
            frame += static_cast<char>(0x80 | 126);
            frame += static_cast<char>(text.size() >> 8);
            frame += static_cast<char>(text.size() & 0xff);
        }
        const char mask[4] = {'\x5a', '\x13', '\x77', '\x2c'};
        frame.append(mask, 4);
        for (std::size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
        return socket_.send_all(frame);
    }

    // The next text frame (none when the socket ends or stays silent for 30 s).
    std::optional<std::string> read() {
        for (;;) {
            auto head = socket_.read_exact(2, kWait);
            if (head.size() != 2) return std::nullopt;
            int opcode = head[0] & 0x0f;
            std::uint64_t length = static_cast<unsigned char>(head[1]) & 0x7f;
            if (length >= 126) {
                std::size_t bytes = length == 126 ? 2 : 8;
                auto extended = socket_.read_exact(bytes, kWait);
                if (extended.size() != bytes) return std::nullopt;
                length = 0;
                for (char c : extended) length = (length << 8) | static_cast<unsigned char>(c);
            }
            auto payload = socket_.read_exact(length, kWait);
            if (payload.size() != length || opcode == 0x8) return std::nullopt;
            if (opcode == 0x1) return payload;
        }
    }

    // The first message that satisfies `want` (null JSON when the socket ends first). Messages
    // read past on the way are kept for later waits: an event may come before the reply to the
    // call that caused it.
    Json until(const std::function<bool(const Json&)>& want) {
        for (auto it = kept_.begin(); it != kept_.end(); ++it)
            if (want(*it)) {
                Json value = std::move(*it);
                kept_.erase(it);
                return value;
            }
        while (auto text = read()) {
            auto value = Json::parse(*text, nullptr, false);
            if (value.is_discarded()) continue;
            if (want(value)) return value;
            kept_.push_back(std::move(value));
        }
        return Json();
    }

    Json call(const std::string& command, Json args) {
        int id = ++next_id_;
        if (!send(Json{{"id", id}, {"cmd", command}, {"args", std::move(args)}}.dump())) return Json();
        return until([id](const Json& m) { return m.contains("id") && m["id"] == id; });
    }

private:
    static constexpr std::chrono::seconds kWait{30};
    test::RawSocket socket_;
    bool open_ = false;
    int next_id_ = 0;
    std::deque<Json> kept_;
};

struct Footprint {
    double rss_mib = 0;
    double anon_mib = 0;   // of the RSS: heap, arenas, stacks
    double pss_mib = 0;
    double cpu_ms = 0;
    double libraries = 0;
};

Footprint footprint(pid_t pid) {
    Footprint f;
    auto proc = fs::path("/proc") / std::to_string(pid);
    std::ifstream rollup(proc / "smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
        std::istringstream fields(line);
        std::string key;
        long kb = 0;
        if (!(fields >> key >> kb)) continue;
        if (key == "Rss:") f.rss_mib = kb / 1024.0;
        if (key == "Pss:") f.pss_mib = kb / 1024.0;
        if (key == "Anonymous:") f.anon_mib = kb / 1024.0;
    }
    std::ifstream stat(proc / "stat");
    std::string line;
    std::getline(stat, line);
    if (auto close = line.rfind(')'); close != std::string::npos) {
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        double ticks = 0;
        // utime and stime are the 14th and 15th fields; the state is the 3rd.
        for (int i = 3; i <= 15 && rest >> field; ++i)
            if (i >= 14) ticks += std::stod(field);
        f.cpu_ms = ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    std::set<std::string> shared;
    std::ifstream maps(proc / "maps");
    for (std::string map; std::getline(maps, map);)
        if (auto slash = map.find('/'); slash != std::string::npos && map.find(".so", slash) != std::string::npos)
            shared.insert(map.substr(slash));
    f.libraries = static_cast<double>(shared.size());
    return f;
}

std::optional<fs::path> dump_folder() {
    const char* given = std::getenv("PM_STARTUP_BENCH_DUMP");
    if (!given || !*given) return std::nullopt;
    fs::create_directories(given);
    return fs::path(given);
}

// The process's smaps as `<pid>-<name>` in the dump folder, when one is named (the pid keeps
// each round's pair apart).
void dump_smaps(pid_t pid, const std::string& name) {
    auto folder = dump_folder();
    if (!folder) return;
    // Read as a stream: /proc gives its files no size to copy by.
    std::ifstream in(fs::path("/proc") / std::to_string(pid) / "smaps");
    std::ofstream(*folder / (std::to_string(pid) + "-" + name)) << in.rdbuf();
}

fs::path program_path() {
    if (const char* given = std::getenv("PM_STARTUP_BENCH_PROGRAM"); given && *given) return given;
    return test::build_dir() / "bin/pellomarix";
}

// The program's environment as the end-to-end tests give it, with real time: a HOME of its own,
// sidecar ports and stale-process markers of its own, outside services on a closed loopback port.
std::vector<std::string> program_environment(const test::TempHome& home) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        auto name = entry.substr(0, entry.find('='));
        if (name == "HOME" || name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name.rfind("PELLOMARIX_", 0) == 0) continue;
        env.emplace_back(entry);
    }
    env.push_back("HOME=" + home.path().string());
    env.push_back("PELLOMARIX_SHELL=headless");
    env.push_back(test::child_sidecar_ports_env());
    env.push_back("PELLOMARIX_MODEL_PRICES_URL=http://127.0.0.1:1/model_prices_and_context_window.json");
    env.push_back("PELLOMARIX_UPDATE_URL=http://127.0.0.1:1");
    env.push_back(R"(PELLOMARIX_TEST_KILL_TABLE={"patterns":["pm-startup-bench-)" + std::to_string(::getpid()) +
                  R"("],"installRoots":[")" + (home.path() / "no-install-root").string() + R"("]})");
    return env;
}

struct Start {
    double first_answer_ms = 0;
    Footprint at_answer;
};

// Parses "open http://127.0.0.1:<port>/?token=<token>".
std::optional<std::pair<int, std::string>> page_address(const std::string& line) {
    auto host = line.find("127.0.0.1:");
    auto token = line.find("token=");
    if (host == std::string::npos || token == std::string::npos) return std::nullopt;
    return std::pair{std::atoi(line.c_str() + host + 10), line.substr(token + 6)};
}

// Starts the program and opens its page's socket; `then` runs with the page before the stop.
std::optional<Start> start_program(const std::function<bool(Child&, PageSocket&)>& then = {}) {
    test::TempHome home;
    auto env = program_environment(home);
    auto started = Clock::now();
    Child child({program_path().string()}, std::move(env));
    auto line = child.line_with("open http://");
    auto address = line ? page_address(*line) : std::nullopt;
    if (!address) return std::nullopt;
    PageSocket page(address->first, address->second);
    if (!page.open()) return std::nullopt;
    auto answer = page.call("cmd_get_platform", Json::object());
    if (answer.value("ok", false) != true) return std::nullopt;
    Start start{ms_since(started), footprint(child.pid)};
    dump_smaps(child.pid, "at-answer.smaps");
    bool used = !then || then(child, page);
    if (auto folder = dump_folder()) {
        std::error_code ec;
        fs::copy(home.data_dir() / "logs", *folder / "logs", fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    }
    if (!used) return std::nullopt;
    return start;
}

std::optional<Start> start_node() {
    const char* script =
        "require('http').createServer((q, s) => { s.setHeader('content-type', 'application/json');"
        " s.end('\"linux-x86_64\"'); }).listen(0, '127.0.0.1', function () {"
        " console.log('listening ' + this.address().port); });";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    auto started = Clock::now();
    Child child({(test::build_dir() / "Resources/nodejs/bin/node").string(), "-e", script}, std::move(env));
    auto line = child.line_with("listening ");
    if (!line) return std::nullopt;
    int port = std::atoi(line->c_str() + line->find(' ') + 1);
    auto socket = test::RawSocket::connect(static_cast<std::uint16_t>(port));
    if (!socket.ok() || !socket.send_all("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return std::nullopt;
    if (socket.read_until("\r\n\r\n", 30s).rfind("HTTP/1.1 200", 0) != 0) return std::nullopt;
    return Start{ms_since(started), footprint(child.pid)};
}

void BM_StartToFirstAnswer(benchmark::State& state) {
    std::vector<double> ours_ms, node_ms, ours_rss, node_rss, ours_pss, node_pss, ours_cpu, node_cpu, ours_libs, node_libs;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            std::optional<Start> ours, node;
            if (round % 2 == 0) {
                ours = start_program();
                node = start_node();
            } else {
                node = start_node();
                ours = start_program();
            }
            if (!ours || !node) {
                state.SkipWithError(ours ? "the Node.js server did not answer" : "the program did not answer");
                return;
            }
            ours_ms.push_back(ours->first_answer_ms);
            node_ms.push_back(node->first_answer_ms);
            ours_rss.push_back(ours->at_answer.rss_mib);
            node_rss.push_back(node->at_answer.rss_mib);
            ours_pss.push_back(ours->at_answer.pss_mib);
            node_pss.push_back(node->at_answer.pss_mib);
            ours_cpu.push_back(ours->at_answer.cpu_ms);
            node_cpu.push_back(node->at_answer.cpu_ms);
            ours_libs.push_back(ours->at_answer.libraries);
            node_libs.push_back(node->at_answer.libraries);
        }
    }
    state.counters["answer_ms"] = median(ours_ms);
    state.counters["node_answer_ms"] = median(node_ms);
    state.counters["answer_ratio"] = median(ours_ms) / median(node_ms);
    state.counters["rss_MiB"] = median(ours_rss);
    state.counters["node_rss_MiB"] = median(node_rss);
    state.counters["rss_ratio"] = median(ours_rss) / median(node_rss);
    state.counters["pss_MiB"] = median(ours_pss);
    state.counters["node_pss_MiB"] = median(node_pss);
    state.counters["cpu_ms"] = median(ours_cpu);
    state.counters["node_cpu_ms"] = median(node_cpu);
    state.counters["libraries"] = median(ours_libs);
    state.counters["node_libraries"] = median(node_libs);
}
BENCHMARK(BM_StartToFirstAnswer)->Iterations(1)->Unit(benchmark::kSecond);

// What a page does with the subsystems once: a session sidecar with a relay and a chat turn, a
// task, a search. False (with the reason on standard error) when a step fails.
bool use_subsystems(const fs::path& workspace, PageSocket& page) {
    auto failed = [](const char* step, const Json& reply) {
        std::fprintf(stderr, "startup_bench: %s failed: %s\n", step, reply.dump().c_str());
        return false;
    };
    const std::string session = "bench-session";
    Json owner{{"sessionIdHint", session}, {"sidecarOwnerType", "tab"}, {"sidecarOwnerId", "t1"}};
    auto with_owner = [&](Json extra) {
        extra.update(owner);
        return extra;
    };
    auto ensured = page.call("cmd_ensure_session_sidecar", {{"sessionId", session}, {"workspacePath", workspace.string()},
                                                            {"ownerType", "tab"}, {"ownerId", "t1"}});
    if (ensured.value("ok", false) != true) return failed("cmd_ensure_session_sidecar", ensured);
    auto relayed = page.call("start_sse_proxy", with_owner({{"connectionKey", "bench"}}));
    if (relayed.value("ok", false) != true) return failed("start_sse_proxy", relayed);
    auto event = [](std::string name) { return [name](const Json& m) { return m.value("event", "") == name; }; };
    if (page.until(event("sse:bench:chat:status")).is_null()) return failed("the relay's opening", Json());
    Json turn{{"path", "/chat/send"}, {"method", "POST"}, {"body", Json{{"message", "hi"}, {"turnId", "bench-turn"}}.dump()}};
    auto sent = page.call("session_sidecar_http_request", with_owner({{"request", turn}}));
    if (sent.value("ok", false) != true) return failed("session_sidecar_http_request", sent);
    if (page.until(event("sse:bench:chat:message-complete")).is_null()) return failed("the turn's completion", Json());
    Json input = {{"name", "bench task"}, {"executor", "user"}, {"workspaceId", "ws"},
                  {"workspacePath", workspace.string()}, {"executionMode", "once"}, {"taskMdContent", "hello"}};
    auto created = page.call("cmd_task_create_direct", {{"input", input}});
    if (created.value("ok", false) != true) return failed("cmd_task_create_direct", created);
    auto found = page.call("cmd_search_tasks", {{"query", "bench"}});
    if (found.value("ok", false) != true) return failed("cmd_search_tasks", found);
    auto indexed = page.call("cmd_search_index_status", Json::object());
    if (indexed.value("ok", false) != true) return failed("cmd_search_index_status", indexed);
    // The update feed is a closed loopback port: the check fails, after the HTTP client's first request.
    if (page.call("check_and_download_update", Json::object()).is_null()) return failed("check_and_download_update", Json());
    return true;
}

void BM_RssAfterAMinute(benchmark::State& state) {
    std::vector<double> at_start, after_minute, anon_at_start, anon_after_minute;
    for (auto _ : state) {
        for (int round = 0; round < kMinuteRounds; ++round) {
            test::TempHome workspace_home;
            auto workspace = workspace_home.path() / "workspace";
            fs::create_directories(workspace);
            double later = 0, later_anon = 0;
            auto started = Clock::now();
            auto start = start_program([&](Child& child, PageSocket& page) {
                if (!use_subsystems(workspace, page)) return false;
                std::this_thread::sleep_until(started + 60s);
                auto footprint_later = footprint(child.pid);
                later = footprint_later.rss_mib;
                later_anon = footprint_later.anon_mib;
                dump_smaps(child.pid, "after-60s.smaps");
                return true;
            });
            if (!start) {
                state.SkipWithError("the program did not start or a subsystem failed");
                return;
            }
            at_start.push_back(start->at_answer.rss_mib);
            after_minute.push_back(later);
            anon_at_start.push_back(start->at_answer.anon_mib);
            anon_after_minute.push_back(later_anon);
        }
    }
    state.counters["rss_start_MiB"] = median(at_start);
    state.counters["rss_60s_MiB"] = median(after_minute);
    state.counters["rss_60s_ratio"] = median(after_minute) / median(at_start);
    state.counters["anon_start_MiB"] = median(anon_at_start);
    state.counters["anon_60s_MiB"] = median(anon_after_minute);
}
BENCHMARK(BM_RssAfterAMinute)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
