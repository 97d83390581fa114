// Freezing one session without its sidecar: the snapshot written into sessions.json under its
// lock, against the least such a rewrite can cost (read, parse, serialise, one write, an fsync,
// a rename) on the same list of 1,000 and 10,000 sessions.
#include "im/control/file_lock_freeze.hpp"

#include "core/utils/file_io.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "support/temp_home.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using pm::Json;

// The ids differ only in the index, while workspaces repeat every 20 sessions and message counts
// every 300: session 321 gets workspace-1 and a count of 21. No entry carries a snapshot at the
// start.
Json session_list(int count) {
    Json list = Json::array();
    for (int i = 0; i < count; ++i) {
        list.push_back({{"id", "session-" + std::to_string(i) + "-0000-4000-8000-000000000000"},
                        {"title", "A conversation about topic " + std::to_string(i)},
                        {"workspacePath", "/home/user/projects/workspace-" + std::to_string(i % 20)},
                        {"createdAt", "2026-12-01T10:00:00.000Z"},
                        {"updatedAt", "2026-12-17T10:00:00.000Z"},
                        {"runtime", "builtin"},
                        {"model", "model-large"},
                        {"messageCount", i % 300},
                        {"source", "desktop"},
                        {"pinned", false}});
    }
    return list;
}

// Setup shared by both benchmarks, so they start from identical files for a given count. `home` is
// a member, so it exists before the constructor body writes into it and lasts as long as the
// fixture.
struct Fixture {
    explicit Fixture(int count) {
        fs::create_directories(home.data_dir());
        // The temporary stream closes at the end of the statement, so the list is complete on disk
        // before the first iteration.
        std::ofstream(home.data_dir() / "sessions.json") << session_list(count).dump(2);
        // Picks the session in the middle of the list, index 500 of 1,000, rather than one at
        // either end.
        target = "session-" + std::to_string(count / 2) + "-0000-4000-8000-000000000000";
        pm::im::OwnedSessionSnapshot s;
        s.runtime = "builtin";
        s.model = "model-large";
        s.permission_mode = "auto";
        s.provider_id = "anthropic-sub";
        snapshot = s.to_json();
    }
    pm::test::TempHome home;
    std::string target;
    Json snapshot;
};

// The file is not reset between iterations: each call works on what the previous one left, with
// the same target, snapshot and timestamp.
void BM_FileLockFreeze(benchmark::State& state) {
    Fixture f(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto frozen = pm::im::freeze_sessions_file_blocking(f.home.data_dir(), f.target, f.snapshot, "2026-12-17T10:00:00.000Z");
        if (!frozen) state.SkipWithError(frozen.error().c_str());
    }
    state.SetComplexityN(state.range(0));
}

// Takes no lock and changes no session; it parses the list and writes it back. Each iteration
// reads the file that the one before renamed into place.
void BM_RewriteLimit(benchmark::State& state) {
    Fixture f(static_cast<int>(state.range(0)));
    const fs::path file = f.home.data_dir() / "sessions.json";
    // The temporary sits in the same directory as its target, because rename() cannot move a file
    // across filesystems.
    const fs::path tmp = f.home.data_dir() / "sessions.json.tmp";
    for (auto _ : state) {
        auto text = pm::core::utils::read_whole_file(file);
        auto parsed = pm::parse_json(*text);
        const std::string bytes = parsed->dump(2);
        // O_TRUNC clears anything left under the temporary name. The fsync comes before the rename
        // so that the new content is flushed before it takes over the real name.
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        (void)pm::core::utils::write_all(fd, bytes);
        ::fsync(fd);
        ::close(fd);
        ::rename(tmp.c_str(), file.c_str());
    }
    state.SetComplexityN(state.range(0));
}

// Two sizes a factor of ten apart, fitted to a linear model; SetComplexityN supplies the session
// count as N.
BENCHMARK(BM_FileLockFreeze)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_RewriteLimit)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

} // namespace

BENCHMARK_MAIN();
