// The GTK window's cost against a bare WebKitGTK window in the same private X session:
// - memory: RSS and PSS of the program's process tree (the program and its WebKit processes, no
//   sidecars) with the test console loaded, against gtk_bare_view holding the same page; rounds
//   alternate, medians are reported;
// - 1,000 sequential invokes from a page (median, p99) against a bare script-message round trip.
#include "e2e/program.hpp"
#include "shell/gtk/gtk_shell_harness.hpp"
#include "support/display_session.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace test = pm::test;

namespace {

// An odd number, so that the median is a measured round: the third of five sorted values.
constexpr int kRounds = 5;
constexpr int kInvokes = 1000;

// Megabytes summed over a process tree. A default one, with `rss_mb` at 0, means that the window
// did not load, and BM_WindowMemory tests for that.
struct Footprint {
    double rss_mb = 0;
    double pss_mb = 0;
    double root_rss_mb = 0;  // of the window's own process, without its WebKit processes
};

struct ProcEntry {
    pid_t parent = 0;
    std::string comm;
};

// Takes one snapshot of /proc, keyed by pid, from which tree_footprint finds the descendants.
// Processes may come and go meanwhile.
std::map<pid_t, ProcEntry> process_table() {
    std::map<pid_t, ProcEntry> table;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        // Only names made wholly of digits are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // The process may have ended since the folder was listed; it is then left out.
        if (!std::getline(stat, line)) continue;
        // The command name may itself hold spaces and brackets, so it runs from the first `(` to
        // the last `)`. For `42 (a) b) S 7` the name is `a) b` and the parent is 7.
        auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        // Skips the closing bracket and the space after it, so that the stream starts at the state
        // letter.
        std::istringstream rest(line.substr(close + 2));
        char state;
        ProcEntry e;
        rest >> state >> e.parent;
        e.comm = line.substr(open + 1, close - open - 1);
        table[std::stoi(name)] = e;
    }
    return table;
}

// Sums smaps_rollup over `root` and its descendants, passing over Node.js (sidecars) and theirs.
Footprint tree_footprint(pid_t root) {
    auto table = process_table();
    std::vector<pid_t> tree{root};
    // The list grows while it is walked, so each process found has its own children looked up
    // later. An index is used because push_back may move the elements. A passed-over process never
    // enters the list, so its children are not reached through it.
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (const auto& [pid, e] : table)
            if (e.parent == tree[i] && e.comm != "node") tree.push_back(pid);
    Footprint f;
    for (pid_t pid : tree) {
        // If the process has gone or the file cannot be read, the loop below reads nothing and the
        // process adds 0.
        std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
        // The first line names the range; then "Key:   <n> kB" lines.
        for (std::string line; std::getline(rollup, line);) {
            std::istringstream fields(line);
            std::string key;
            long kb = 0;
            if (!(fields >> key >> kb)) continue;
            // Rss counts a shared page in full for each process that maps it, so the sum over a
            // tree counts it more than once. Pss splits the page among its sharers, so its sum
            // does not.
            if (key == "Rss:") f.rss_mb += kb / 1024.0;
            if (key == "Rss:" && pid == root) f.root_rss_mb = kb / 1024.0;
            if (key == "Pss:") f.pss_mb += kb / 1024.0;
        }
    }
    return f;
}

// Sorts its own copy, so the caller's order stays. An even count gives the upper of the middle
// two: 3 for {1, 2, 3, 4}. Empty input gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
// For 1,000 values and p = 0.99 the index is 990, the 991st smallest. The min keeps p = 1 inside
// the vector, and the empty case is answered before the index is used.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

// Points at the session on main's stack, set before the benchmarks run and valid until they are
// done.
const test::DisplaySession* g_session = nullptr;

// The program with the GTK shell, until the test console has loaded and settled.
Footprint program_footprint() {
    // A fresh HOME each round, so the load line looked for in the log below can only come from
    // this run.
    test::TempHome home;
    auto out = home.path() / "stdout.txt";
    auto env = g_session->environment();
    env.push_back("PELLOMARIX_SHELL=gtk");
    test::Program program(home.path(), out, env, true);
    bool loaded = test::wait_until([&] {
        // The folder is tested first, so the log is not read before there is one.
        return fs::exists(home.data_dir() / "logs") &&
               test::read_unified_log(home.data_dir()).find("stage=native-page-load-finished window=main") !=
                   std::string::npos;
    }, 90s);
    if (!loaded) {
        auto text = test::read_file(out);
        std::fprintf(stderr, "the program's window did not load:\n%s\n", text.substr(text.size() > 4000 ? text.size() - 4000 : 0).c_str());
        // The empty footprint is the failure sign for BM_WindowMemory; the output's last 4,000
        // characters have gone to stderr.
        return {};
    }
    // The same two-second pause as in bare_footprint, so both windows are measured equally long
    // after loading.
    std::this_thread::sleep_for(2s);
    auto f = tree_footprint(program.pid());
    ::kill(program.pid(), SIGTERM);
    // Waits for the exit before `home`, declared first and so destroyed last, is removed.
    program.wait_exit(30s);
    return f;
}

// Starts gtk_bare_view in the private session with its stdout in `out`. Returns its pid, which the
// caller must wait for, or -1 on failure.
pid_t spawn_bare(const std::vector<std::string>& args, const fs::path& out) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    // Added to the inherited variables, so a name may occur twice; main has already set the
    // session's entries in this process as well.
    for (auto& e : g_session->environment()) env.push_back(e);
    std::vector<char*> envp;
    // These pointers lead into the strings of `env`, so they are taken only once it is complete: a
    // later push_back could move the strings. The same holds for argv_text below.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = (test::build_dir() / "bin/gtk_bare_view").string();
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

Footprint bare_footprint() {
    test::TempHome home;
    auto out = home.path() / "bare.txt";
    auto page = "file://" + (test::source_dir() / "frontend/index.html").string();
    pid_t pid = spawn_bare({"hold", page}, out);
    // A pid of -1 must not get as far as kill, where it stands for every process that may be
    // signalled.
    if (pid <= 0) return {};
    bool ready = test::wait_until([&] { return test::read_file(out).find("ready") != std::string::npos; }, 60s);
    Footprint f;
    // Without "ready" the footprint stays zero, but the child is still ended and reaped below.
    if (ready) {
        std::this_thread::sleep_for(2s);
        f = tree_footprint(pid);
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return f;
}

void BM_WindowMemory(benchmark::State& state) {
    std::vector<double> rss, pss, bare_rss, bare_pss, window_rss, bare_window_rss;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            auto ours = program_footprint();
            auto bare = bare_footprint();
            // One failed window ends the whole benchmark, as medians over uneven rounds would not
            // compare.
            if (ours.rss_mb == 0 || bare.rss_mb == 0) {
                state.SkipWithError("a window did not load");
                return;
            }
            rss.push_back(ours.rss_mb);
            pss.push_back(ours.pss_mb);
            bare_rss.push_back(bare.rss_mb);
            bare_pss.push_back(bare.pss_mb);
            window_rss.push_back(ours.root_rss_mb);
            bare_window_rss.push_back(bare.root_rss_mb);
        }
    }
    state.counters["rss_MB"] = median(rss);
    state.counters["pss_MB"] = median(pss);
    state.counters["bare_rss_MB"] = median(bare_rss);
    state.counters["bare_pss_MB"] = median(bare_pss);
    // A ratio of two medians, not the median of the rounds' ratios.
    state.counters["rss_ratio"] = median(rss) / median(bare_rss);
    state.counters["pss_ratio"] = median(pss) / median(bare_pss);
    state.counters["window_rss_MB"] = median(window_rss);
    state.counters["bare_window_rss_MB"] = median(bare_window_rss);
}
// The function repeats its own rounds, so one iteration is enough. The results are the counters,
// not the time.
BENCHMARK(BM_WindowMemory)->Iterations(1)->Unit(benchmark::kSecond);

// Page-side times (ms) of `count` sequential invokes through the shell's bridge, then the time of
// all of them (the page clock counts whole milliseconds, so the mean comes from the total).
std::vector<double> shell_invoke_times(int count) {
    // Runs the shell in this process, unlike the memory rounds, which start the whole program.
    // Gives an empty vector if there is no shell or no answer in time.
    test::GtkHarness h;
    if (!h.shell) return {};
    h.add_asset("/index.html", test::html("<script>(async function () { var times = [], first = performance.now();"
                                          "for (var i = 0; i < " + std::to_string(count) + "; i++) {"
                                          "var start = performance.now();"
                                          "await __PM__.invoke('echo', { i: i });"
                                          "times.push(performance.now() - start); }"
                                          "times.push(performance.now() - first); __PM__.emit('times', times); })();</script>"));
    // Every call is allowed and answered at once with its own arguments, as bare_on_echo does, so
    // the difference between the two is the bridge.
    h.shell->frontend().set_authoriser([](const pm::shell::CallContext&) -> pm::Result<void> { return pm::ok(); });
    h.shell->frontend().set_dispatcher([](pm::ipc::Call call) {
        call.reply(pm::ipc::Reply::ok(nlohmann::ordered_json(*call.args)));
        return true;
    });
    // Asked for before the page runs, so that its single `times` event is recorded.
    h.record("times");
    h.run([&] {
        (void)h.shell->windows().create_window({.label = "main", .url = "index.html", .title = "Bench"});
        h.when([&] { return !h.events("times").empty(); }, [&] { h.finish(); });
    }, 120s);
    auto events = h.events("times");
    if (events.empty()) return {};
    return events[0].get<std::vector<double>>();
}

// The child quits once its page has reported, so the wait below ends without a signal and the file
// is complete when read.
std::vector<double> bare_invoke_times(int count) {
    test::TempHome home;
    auto out = home.path() / "times.txt";
    pid_t pid = spawn_bare({"invokes", std::to_string(count)}, out);
    if (pid <= 0) return {};
    int status = 0;
    ::waitpid(pid, &status, 0);
    // "ready" comes first, then one time a line.
    std::vector<double> times;
    std::istringstream in(test::read_file(out));
    // Keeps only lines made of digits and dots, which drops "ready" and blank lines.
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line.find_first_not_of("0123456789.") == std::string::npos) times.push_back(std::stod(line));
    return times;
}

void BM_Invokes(benchmark::State& state) {
    std::vector<double> ours, bare;
    for (auto _ : state) {
        ours = shell_invoke_times(kInvokes);
        bare = bare_invoke_times(kInvokes);
    }
    // 1,000 times and the total make 1,001. A shorter list would have a single call's time, or
    // nothing, where the total is read.
    if (ours.size() != kInvokes + 1 || bare.size() != kInvokes + 1) {
        state.SkipWithError("a page did not report its invokes");
        return;
    }
    double total = ours.back(), bare_total = bare.back();
    // The total must leave both lists before the percentiles, or it would count as one very slow
    // call.
    ours.pop_back();
    bare.pop_back();
    // Total milliseconds to microseconds per call: 250 ms for 1,000 calls is 250 us each.
    state.counters["mean_us"] = total * 1000 / kInvokes;
    state.counters["bare_mean_us"] = bare_total * 1000 / kInvokes;
    state.counters["mean_ratio"] = total / bare_total;
    state.counters["p50_ms"] = median(ours);
    state.counters["p99_ms"] = percentile(ours, 0.99);
    state.counters["bare_p50_ms"] = median(bare);
    state.counters["bare_p99_ms"] = percentile(bare, 0.99);
    // Below the page clock's millisecond a ratio says nothing.
    if (median(bare) > 0) state.counters["p50_ratio"] = median(ours) / median(bare);
    if (percentile(bare, 0.99) > 0) state.counters["p99_ratio"] = percentile(ours, 0.99) / percentile(bare, 0.99);
}
BENCHMARK(BM_Invokes)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

// Written out instead of BENCHMARK_MAIN because the display session has to stand before any
// benchmark runs and last until they end.
int main(int argc, char** argv) {
    test::DisplaySession session;
    if (!session.ready()) {
        std::fprintf(stderr, "gtk_window_bench: no private X session: %s\n", session.error().c_str());
        return 1;
    }
    g_session = &session;
    // The in-process shell uses the same session as the children.
    for (const auto& e : session.environment()) {
        // Splits at the first `=`, so a value may hold more of them: `A=b=c` sets A to `b=c`.
        auto eq = e.find('=');
        ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
