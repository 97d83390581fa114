// One private Telegram message answered by the real program: from the moment the Bot API fake
// hands the update to the program's long poll until the reply's final sendMessage reaches the
// fake, against the stand-in runtime's own answer to the same enqueue made directly (POST
// /api/im/enqueue on a kept-alive connection, read /api/im/events until "complete"). Rounds
// alternate; the counters give the medians and p99 of both, what the program adds, and the CPU
// the program and the stand-in spend per message.
//
// PELLOMARIX_BENCH_PROGRAM runs another pellomarix (with its Resources folder beside its bin/);
// PELLOMARIX_BENCH_BASELINE adds a second program that takes its turn in every round, so two
// builds are compared in one run. PELLOMARIX_BENCH_ROUNDS sets the number of rounds (200);
// PELLOMARIX_BENCH_TRACE prints each message's Bot API calls with their times.
#include "fakes/telegram_bot_api.hpp"
#include "net/raw_socket.hpp"
#include "pm/json.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/support/standin.hpp"
#include "support/sidecar_ports.hpp"
#include "support/temp_home.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;
namespace rt = pm::runtime;
namespace test = pm::test;
using pm::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const std::string kText = "hello, this is a longer message";
const std::string kReply = "echo: " + kText;

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

template <class F>
bool wait_for(F done, std::chrono::milliseconds limit, std::chrono::microseconds poll = 200us) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(poll);
    }
    return done();
}

// What the live threads of `pid` have used: CPU time in ns (the scheduler's own account, not
// ticks) and the times one of them was put on a CPU, each a wake-up or a hand-off.
struct Usage {
    double cpu_ns = 0;
    double runs = 0;
    Usage operator-(const Usage& o) const { return {cpu_ns - o.cpu_ns, runs - o.runs}; }
    Usage& operator+=(const Usage& o) {
        cpu_ns += o.cpu_ns;
        runs += o.runs;
        return *this;
    }
};
Usage usage_of(pid_t pid) {
    Usage total;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "schedstat");
        double on_cpu = 0, waited = 0, runs = 0;
        if (in >> on_cpu >> waited >> runs) total += Usage{on_cpu, runs};
    }
    return total;
}

// The port of the session sidecar among the children of `parent` (its --port argument).
std::optional<std::uint16_t> session_sidecar_port(pid_t parent) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const std::string stat = read_text(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent) continue;
        std::vector<std::string> args;
        const std::string cmdline = read_text(entry.path() / "cmdline");
        for (std::size_t at = 0; at < cmdline.size();) {
            const auto end = cmdline.find('\0', at);
            args.push_back(cmdline.substr(at, end - at));
            at = end == std::string::npos ? cmdline.size() : end + 1;
        }
        const auto role = std::find(args.begin(), args.end(), "--sidecar-role");
        const auto port = std::find(args.begin(), args.end(), "--port");
        if (role == args.end() || role + 1 == args.end() || *(role + 1) != "session") continue;
        if (port == args.end() || port + 1 == args.end()) continue;
        return static_cast<std::uint16_t>(std::stoi(*(port + 1)));
    }
    return std::nullopt;
}

// One HTTP/1.1 exchange on a kept-alive connection; the response body, or nothing when the
// connection was lost.
std::optional<std::string> round_trip(test::RawSocket& socket, const std::string& request) {
    if (!socket.send_all(request)) return std::nullopt;
    std::string got;
    std::size_t head_end = std::string::npos;
    while ((head_end = got.find("\r\n\r\n")) == std::string::npos)
        if (!socket.read_some(got, 5000ms)) return std::nullopt;
    std::size_t length = 0;
    std::string head = got.substr(0, head_end);
    std::transform(head.begin(), head.end(), head.begin(), ::tolower);
    if (auto at = head.find("content-length:"); at != std::string::npos) length = std::stoul(head.substr(at + 15));
    while (got.size() < head_end + 4 + length)
        if (!socket.read_some(got, 5000ms)) return std::nullopt;
    return got.substr(head_end + 4, length);
}

std::string post_request(std::uint16_t port, const std::string& target, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Stats {
    std::vector<double> latency_ms;
    Usage used;
    double percentile(double p) const {
        auto v = latency_ms;
        std::sort(v.begin(), v.end());
        if (v.empty()) return 0;
        return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
    }
    double per_message(double total) const { return latency_ms.empty() ? 0 : total / static_cast<double>(latency_ms.size()); }
    double cpu_ms_per_message() const { return per_message(used.cpu_ns / 1e6); }
    double runs_per_message() const { return per_message(used.runs); }
};

// The program with one Telegram bot on its own fake and HOME.
class ProgramTurns {
public:
    explicit ProgramTurns(fs::path program) : program_(std::move(program)) {
        api_.cap_long_poll(20s);
        const fs::path workspace = home_.path() / "ws";
        fs::create_directories(workspace);
        fs::create_directories(home_.data_dir());
        const Json bot{{"id", "b1"},          {"botToken", api_.token()}, {"allowedUsers", Json::array()},
                       {"permissionMode", "plan"}, {"enabled", true},      {"defaultWorkspacePath", workspace.string()}};
        std::ofstream(home_.data_dir() / "config.json") << Json{{"imBotConfigs", Json::array({bot})}}.dump();
        spawn();
        if (!wait_for([&] { return api_.polls_waiting() > 0; }, 60s, 10ms))
            throw std::runtime_error("the bot never polled:\n" + read_text(out_));
    }
    ~ProgramTurns() {
        ::kill(pid_, SIGTERM);
        if (!wait_for([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 30s, 10ms)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }

    // Sends one message; `stats` takes the time until its reply reached the fake and the CPU the
    // program spent, up to the turn's end (its reaction cleared, its bookkeeping done).
    void answer(Stats* stats) {
        const std::int64_t id = ++message_id_;
        const std::size_t sent_before = api_.calls("sendMessage").size();
        const Usage before = usage_of(pid_);
        const auto began = Clock::now();
        api_.queue_update(Json{{"message",
                                {{"message_id", id},
                                 {"from", {{"id", 77}, {"is_bot", false}, {"first_name", "Ann"}}},
                                 {"chat", {{"id", 77}, {"type", "private"}, {"first_name", "Ann"}}},
                                 {"date", 1765900000},
                                 {"text", kText}}}}
                              .dump());
        std::optional<Clock::time_point> arrived;
        const bool replied = wait_for([&] {
            const auto sent = api_.calls("sendMessage");
            for (std::size_t i = sent_before; i < sent.size(); ++i)
                if (Json::parse(sent[i].body).value("text", "") == kReply) arrived = sent[i].at;
            return arrived.has_value();
        }, 30s);
        if (!replied) throw std::runtime_error("no reply to message " + std::to_string(id) + ":\n" + read_text(out_));
        wait_for([&] {
            for (const auto& call : api_.calls("setMessageReaction")) {
                const Json body = Json::parse(call.body);
                if (body.value("message_id", 0) == id && body["reaction"].empty()) return true;
            }
            return false;
        }, 10s);
        std::this_thread::sleep_for(20ms);   // the turn's bookkeeping after the reply
        if (std::getenv("PELLOMARIX_BENCH_TRACE")) print_calls(began);
        if (stats) {
            stats->used += usage_of(pid_) - before;
            stats->latency_ms.push_back(std::chrono::duration<double, std::milli>(*arrived - began).count());
        }
    }

private:
    // The Bot API calls of the last message, in ms after the update was handed out.
    void print_calls(Clock::time_point began) const {
        for (const auto& call : api_.calls()) {
            if (call.at < began) continue;
            std::printf("%8.3f %s %s\n", std::chrono::duration<double, std::milli>(call.at - began).count(),
                        call.method.c_str(), call.body.substr(0, 60).c_str());
        }
        std::printf("--\n");
    }

    void spawn() {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string_view entry(*e);
            auto name = entry.substr(0, entry.find('='));
            if (name == "HOME" || name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name.rfind("PELLOMARIX_", 0) == 0)
                continue;
            env.emplace_back(entry);
        }
        env.push_back("HOME=" + home_.path().string());
        env.push_back("PELLOMARIX_SHELL=headless");
        env.push_back("DBUS_SESSION_BUS_ADDRESS=");
        env.push_back(test::child_sidecar_ports_env());
        env.push_back("PELLOMARIX_TELEGRAM_API_URL=" + api_.base_url());
        env.push_back("PELLOMARIX_MODEL_PRICES_URL=http://127.0.0.1:1/model_prices_and_context_window.json");
        env.push_back("PELLOMARIX_UPDATE_URL=http://127.0.0.1:1");
        // The stand-in's test controls: its record of enqueue bodies gives the direct request.
        env.push_back("PELLOMARIX_STANDIN_TEST=1");
        env.push_back(R"(PELLOMARIX_TEST_KILL_TABLE={"patterns":["pm-test-marker-)" + pm::uuid_v4() +
                      R"("],"installRoots":[")" + (home_.path() / "no-install-root").string() + R"("]})");
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string path = program_.string();
        std::vector<char*> argv{path.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        const int failed = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (failed) throw std::runtime_error("cannot start " + path);
    }

    fs::path program_;
    test::TempHome home_;
    fs::path out_ = home_.path() / "stdout.txt";
    pm::fakes::FakeTelegramApi api_;
    pid_t pid_ = -1;
    std::int64_t message_id_ = 0;
};

// The stand-in runtime started alone, answering the same enqueue body.
class DirectTurns {
public:
    explicit DirectTurns(std::string body) : body_(Json::parse(std::move(body))) {
        port_ = test::free_test_port();
        auto started = test::start_standin_directly(port_);
        if (!started) throw std::runtime_error(started.error());
        child_.emplace(std::move(*started));
        if (!wait_for([&] { return (events_ = test::RawSocket::connect(port_)).ok(); }, 30s, 10ms))
            throw std::runtime_error("the stand-in never listened");
        events_.send_all("GET /api/im/events?since=0 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                         "\r\nAccept: text/event-stream\r\n\r\n");
    }
    ~DirectTurns() {
        events_.close();
        post_.close();
        child_->wait_then_end_group(5s);
    }

    pid_t pid() const { return child_->pid(); }

    void answer(Stats* stats) {
        const std::string request_id = "direct-" + std::to_string(++round_);
        Json body = body_;
        body["requestId"] = request_id;
        const std::string request = post_request(port_, "/api/im/enqueue", body.dump());
        const std::string done = "\"type\":\"complete\",\"requestId\":\"" + request_id + "\"";
        const Usage before = usage_of(pid());
        const auto began = Clock::now();
        if (!post_.ok() || !round_trip(post_, request)) {
            // The server closed the idle connection: the request was not taken; send it anew.
            post_ = test::RawSocket::connect(port_);
            if (!round_trip(post_, request)) throw std::runtime_error("the direct enqueue failed");
        }
        while (seen_.find(done) == std::string::npos)
            if (!events_.read_some(seen_, 5000ms)) throw std::runtime_error("the direct reply never completed");
        const auto ended = Clock::now();
        seen_.erase(0, seen_.find(done) + done.size());
        std::this_thread::sleep_for(20ms);
        if (stats) {
            stats->used += usage_of(pid()) - before;
            stats->latency_ms.push_back(std::chrono::duration<double, std::milli>(ended - began).count());
        }
    }

private:
    Json body_;
    std::uint16_t port_ = 0;
    std::optional<pm::core::ChildTree> child_;
    test::RawSocket events_;
    test::RawSocket post_;
    std::string seen_;
    int round_ = 0;
};

// The body the program's last enqueue carried, as its session sidecar recorded it.
std::string last_enqueue_body(pid_t program) {
    auto port = session_sidecar_port(program);
    if (!port) throw std::runtime_error("no session sidecar");
    auto socket = test::RawSocket::connect(*port);
    auto state = round_trip(socket, "GET /__test/im/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) + "\r\n\r\n");
    if (!state) throw std::runtime_error("the sidecar gave no state");
    const Json enqueued = Json::parse(*state)["enqueued"];
    if (!enqueued.is_array() || enqueued.empty()) throw std::runtime_error("the sidecar saw no enqueue");
    return enqueued.back().dump();
}

fs::path program_path(const char* variable) {
    const char* given = std::getenv(variable);
    if (given && *given) return given;
    return std::strcmp(variable, "PELLOMARIX_BENCH_PROGRAM") == 0 ? test::build_dir() / "bin/pellomarix" : fs::path();
}

void report(benchmark::State& state, const std::string& prefix, const Stats& s, const Stats& direct) {
    state.counters[prefix + "_p50_ms"] = s.percentile(0.5);
    state.counters[prefix + "_p99_ms"] = s.percentile(0.99);
    state.counters[prefix + "_added_p50_ms"] = s.percentile(0.5) - direct.percentile(0.5);
    state.counters[prefix + "_added_p99_ms"] = s.percentile(0.99) - direct.percentile(0.99);
    state.counters[prefix + "_ratio_p50"] = s.percentile(0.5) / direct.percentile(0.5);
    state.counters[prefix + "_cpu_ms"] = s.cpu_ms_per_message();
    state.counters[prefix + "_cpu_ratio"] = s.cpu_ms_per_message() / direct.cpu_ms_per_message();
    state.counters[prefix + "_runs"] = s.runs_per_message();
}

void BM_TelegramTurn(benchmark::State& state) {
    test::TempHome bench_home;   // nothing of the bench's own reaches the real home
    const char* rounds_text = std::getenv("PELLOMARIX_BENCH_ROUNDS");
    const int rounds = rounds_text && *rounds_text ? std::max(1, std::atoi(rounds_text)) : 200;
    for (auto _ : state) {
        std::vector<std::pair<std::string, std::unique_ptr<ProgramTurns>>> programs;
        programs.emplace_back("ours", std::make_unique<ProgramTurns>(program_path("PELLOMARIX_BENCH_PROGRAM")));
        if (auto baseline = program_path("PELLOMARIX_BENCH_BASELINE"); !baseline.empty())
            programs.emplace_back("baseline", std::make_unique<ProgramTurns>(baseline));
        // The first message starts the session's sidecar; a few more warm every path.
        for (auto& [name, program] : programs) program->answer(nullptr);
        ::setenv("PELLOMARIX_STANDIN_TEST", "1", 1);   // as the programs' sidecars run
        DirectTurns direct(last_enqueue_body(programs.front().second->pid()));
        for (int i = 0; i < 10; ++i) {
            for (auto& [name, program] : programs) program->answer(nullptr);
            direct.answer(nullptr);
        }
        std::vector<Stats> ours(programs.size());
        Stats anchor;
        for (int i = 0; i < rounds; ++i) {
            for (std::size_t p = 0; p < programs.size(); ++p) programs[p].second->answer(&ours[p]);
            direct.answer(&anchor);
        }
        state.SetIterationTime(ours.front().percentile(0.5) / 1000.0);
        state.counters["direct_p50_ms"] = anchor.percentile(0.5);
        state.counters["direct_p99_ms"] = anchor.percentile(0.99);
        state.counters["standin_cpu_ms"] = anchor.cpu_ms_per_message();
        state.counters["standin_runs"] = anchor.runs_per_message();
        for (std::size_t p = 0; p < programs.size(); ++p) report(state, programs[p].first, ours[p], anchor);
        std::printf("goal: added p50 <= 1 ms (%.2f), added p99 <= 3 ms (%.2f), CPU <= 2x the stand-in (%.2fx)\n",
                    ours.front().percentile(0.5) - anchor.percentile(0.5),
                    ours.front().percentile(0.99) - anchor.percentile(0.99),
                    ours.front().cpu_ms_per_message() / anchor.cpu_ms_per_message());
    }
}
BENCHMARK(BM_TelegramTurn)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
