// The first and the last test of a run (ctest fixture pm_run): `begin` empties the run's ledger,
// `end` fails, naming the test, when a process that carries a temporary HOME or a kill-table
// marker of the run is still alive, and then ends those processes so that no later run meets them;
// it also names the temporary homes of the run left on disk.
#include "support/run_ledger.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kMarker = "pm-test-marker-";
constexpr std::size_t kUuidLength = 36;

struct Leftover {
    pm::test::CarryingProcess process;
    std::string test;
};

// The keys of the run with the test that made each, once the test process that made them has
// ended: what a test still running holds is no leftover (another run in the same folder, say).
std::unordered_map<std::string, std::string> read_ledger() {
    std::unordered_map<std::string, std::string> keys;
    std::ifstream in(pm::test::run_ledger_path());
    std::string line;
    while (std::getline(in, line)) {
        auto tab = line.find('\t');
        auto second = tab == std::string::npos ? tab : line.find('\t', tab + 1);
        if (second == std::string::npos) continue;
        const auto maker = static_cast<pid_t>(std::atol(line.substr(tab + 1, second - tab - 1).c_str()));
        if (maker > 0 && pm::test::process_running(maker)) continue;
        keys.emplace(line.substr(0, tab), line.substr(second + 1));
    }
    return keys;
}

// The test whose key a process carries: the markers and homes named in its environment or
// arguments, looked up in the ledger (another run's are not in it).
const std::string* owner_of(const pm::test::ProcessTexts& p, const std::unordered_map<std::string, std::string>& keys,
                            const std::string& home_prefix) {
    for (const std::string* text : {&p.environ, &p.cmdline}) {
        for (auto at = text->find(kMarker); at != std::string::npos; at = text->find(kMarker, at + 1)) {
            auto it = keys.find(text->substr(at, kMarker.size() + kUuidLength));
            if (it != keys.end()) return &it->second;
        }
        for (auto at = text->find(home_prefix); at != std::string::npos; at = text->find(home_prefix, at + 1)) {
            auto it = keys.find(text->substr(at, home_prefix.size() + 6));  // mkdtemp's six characters
            if (it != keys.end()) return &it->second;
        }
    }
    return nullptr;
}

std::vector<Leftover> leftovers(const std::unordered_map<std::string, std::string>& keys) {
    const std::string home_prefix = (std::filesystem::temp_directory_path() / "pm-home-").string();
    std::vector<Leftover> out;
    pm::test::for_each_process([&](const pm::test::ProcessTexts& p) {
        if (const std::string* test = owner_of(p, keys, home_prefix))
            out.push_back({{p.pid, p.group, pm::test::command_of(p)}, *test});
    });
    return out;
}

// The run's temporary homes still on disk, by the test that made each: a child (or a late writer
// of the test process) wrote into one while its TempHome removed it. Reported, not failed on: a
// write that loses the race only now and then would turn the run red for a test it never touched.
void report_homes_left(const std::unordered_map<std::string, std::string>& keys) {
    std::map<std::string, std::vector<std::string>> by_test;
    for (const auto& [key, test] : keys) {
        std::error_code ec;
        if (key.find("/pm-home-") != std::string::npos && std::filesystem::exists(key, ec)) by_test[test].push_back(key);
    }
    for (auto& [test, homes] : by_test) {
        std::printf("%s left %zu temporary home(s) on disk:\n", test.c_str(), homes.size());
        for (const auto& home : homes) {
            std::printf("  %s:", home.c_str());
            std::error_code ec;
            for (auto it = std::filesystem::recursive_directory_iterator(home, ec);
                 !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
                if (it->is_regular_file(ec)) std::printf(" %s", it->path().lexically_relative(home).c_str());
            std::printf("\n");
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const auto ledger = pm::test::run_ledger_path();
    if (mode == "begin") {
        std::error_code ec;
        std::filesystem::create_directories(ledger.parent_path(), ec);
        std::ofstream(ledger, std::ios::trunc);
        return 0;
    }
    if (mode != "end") {
        std::fprintf(stderr, "usage: %s begin|end\n", argv[0]);
        return 2;
    }
    const auto keys = read_ledger();
    // A teardown's kill may still be on its way.
    auto left = leftovers(keys);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        left = leftovers(keys);
    }
    report_homes_left(keys);
    if (left.empty()) {
        std::printf("no process carrying one of the run's %zu temporary homes and markers is left\n", keys.size());
        return 0;
    }
    std::map<std::string, std::vector<const Leftover*>> by_test;
    for (const auto& l : left) by_test[l.test].push_back(&l);
    for (const auto& [test, processes] : by_test) {
        std::printf("%s left %zu process(es) running:\n", test.c_str(), processes.size());
        for (const auto* l : processes)
            std::printf("  pid %d: %s\n", static_cast<int>(l->process.pid), l->process.command.c_str());
    }
    // A leftover in the runner's own group is ended alone, never with the runner.
    const pid_t own_group = ::getpgrp();
    for (const auto& l : left) {
        const pid_t group = l.process.group;
        ::kill(group > 1 && group != own_group ? -group : l.process.pid, SIGKILL);
    }
    return 1;
}
