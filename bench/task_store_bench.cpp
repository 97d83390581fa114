// One task change rewrites the whole tasks.jsonl, so its cost grows with the store. A change
// writes the file's kept content with the changed task's line put in place, in one gathered write,
// so a field update and a status change stay close to the floor: the same bytes made the file's
// content as the store's rewrite does it (a temporary file in the same folder written in one
// write() and flushed, renamed over the file, the folder flushed), from one buffer on the calling
// thread. The two run in turns in the same benchmark, which reports the medians of each and their
// ratio. Beside them, for comparison in the
// same run, the former way of the rewrite (every task serialised again, the map deep-copied) and
// of the list (every returned task deep-copied). The changes run on the blocking pool, so the
// figures are wall-clock times. The list reports its time per task, which stays flat from 1,000 to
// 30,000 tasks.
#include "core/app_dirs.hpp"
#include "core/logger.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_home.hpp"
#include "tasks/task_store.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace pm;
using namespace pm::tasks;

Task seed_task(int i) {
    Task t;
    t.id = "task-" + std::to_string(i);
    t.name = "Benchmark task number " + std::to_string(i);
    t.executor = TaskExecutor::agent;
    t.description = "Summarise the open issues of the week and post the digest to the team channel.";
    t.workspace_id = "ws-1";
    t.workspace_path = "/home/user/projects/workspace";
    t.execution_mode = TaskExecutionMode::recurring;
    t.interval_minutes = 60;
    t.session_ids = {"session-a-" + std::to_string(i)};
    t.status = TaskStatus::todo;
    t.tags = {"weekly", "digest"};
    t.created_at = 1'700'000'000'000 + i;
    t.updated_at = t.created_at;
    t.status_history = {{std::nullopt, TaskStatus::todo, t.created_at, TransitionActor::user, std::nullopt,
                         TransitionSource::ui}};
    return t;
}

struct SeededStore {
    pm::test::TempHome home;
    std::shared_ptr<TaskStore> store;

    explicit SeededStore(int count) {
        fs::create_directories(home.data_dir());
        std::ofstream out(home.data_dir() / "tasks.jsonl", std::ios::binary);
        for (int i = 0; i < count; ++i) out << task_to_compact_json(seed_task(i)) << "\n";
        out.close();
        // On disk before the clock starts: else the first rewrites also pay for flushing it.
        for (const fs::path& synced : {home.data_dir() / "tasks.jsonl", home.data_dir()}) {
            int fd = ::open(synced.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                (void)::fsync(fd);
                ::close(fd);
            }
        }
        store = TaskStore::open(home.data_dir());
    }
};

Result<StatusChange> change(TaskStore& store, TaskStatus target) {
    std::optional<Result<StatusChange>> out;
    runtime::block_on([](TaskStore* s, TaskStatus t, std::optional<Result<StatusChange>>* o) -> runtime::awaitable<void> {
        TaskUpdateStatusInput input;
        input.task_id = "task-0";
        input.target = t;
        input.actor = TransitionActor::user;
        o->emplace(co_await s->update_status(std::move(input)));
    }(&store, target, &out));
    return std::move(*out);
}

Result<Task> update_tags(TaskStore& store, std::size_t round) {
    std::optional<Result<Task>> out;
    runtime::block_on([](TaskStore* s, std::size_t n, std::optional<Result<Task>>* o) -> runtime::awaitable<void> {
        TaskUpdateInput input;
        input.id = "task-0";
        input.tags = std::vector<std::string>{"weekly", "round-" + std::to_string(n)};
        o->emplace(co_await s->update(std::move(input)));
    }(&store, round, &out));
    return std::move(*out);
}

// The store file's bytes as they are now.
std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// The floor of one change: `bytes` made the content of `target` through `tmp` beside it, written
// in one write() and flushed, renamed over the target, the folder flushed.
bool atomic_replace(const std::string& bytes, const fs::path& tmp, const fs::path& target) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool done = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
    ::close(fd);
    done = done && ::rename(tmp.c_str(), target.c_str()) == 0;
    int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    done = done && dir >= 0 && ::fsync(dir) == 0;
    if (dir >= 0) ::close(dir);
    return done;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Runs `change` (one store change, given its number) and the floor for the bytes it left, in
// blocks of each in turns: a disk that slows down for a while slows both, and neither pays for
// the other's flushes at every step (a folder flush waits a little for other writers when the
// previous one came from another thread). The benchmark's time is the change's; the counters are
// the medians of both, per operation (ms), and their ratio.
template <class Change>
void against_floor(benchmark::State& state, SeededStore& seeded, Change change) {
    using Clock = std::chrono::steady_clock;
    constexpr int kBlock = 8;
    const fs::path tmp = seeded.home.data_dir() / "floor.tmp";
    const fs::path target = seeded.home.data_dir() / "floor.jsonl";
    std::string bytes = file_bytes(seeded.store->path());
    if (!atomic_replace(bytes, tmp, target)) state.SkipWithError("floor write failed");
    std::vector<double> ours, floor;
    std::size_t changes = 0;
    auto ms_since = [](Clock::time_point start) {
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    auto run_ours = [&] {
        double total = 0;
        for (int i = 0; i < kBlock; ++i) {
            auto start = Clock::now();
            auto done = change(changes++);
            ours.push_back(ms_since(start));
            total += ours.back();
            if (!done) state.SkipWithError(done.error().c_str());
        }
        bytes = file_bytes(seeded.store->path());
        return total;
    };
    auto run_floor = [&] {
        for (int i = 0; i < kBlock; ++i) {
            auto start = Clock::now();
            bool done = atomic_replace(bytes, tmp, target);
            floor.push_back(ms_since(start));
            if (!done) state.SkipWithError("floor write failed");
        }
    };
    std::size_t round = 0;
    for (auto _ : state) {
        double ours_ms = 0;
        if (round++ % 2 == 0) {
            ours_ms = run_ours();
            run_floor();
        } else {
            run_floor();
            ours_ms = run_ours();
        }
        state.SetIterationTime(ours_ms / kBlock / 1000.0);
    }
    const double ours_ms = median(ours), floor_ms = median(floor);
    state.counters["ours_ms"] = ours_ms;
    state.counters["floor_ms"] = floor_ms;
    state.counters["ratio"] = floor_ms > 0 ? ours_ms / floor_ms : 0;
}

// Log lines go through the writer thread, as in the program; made on the bench's HOME, before a
// bench's own.
void log_as_the_program_does() { core::init_buffered_writer(core::AppDirs::of_home(std::getenv("HOME"))); }

void BM_UpdateOneTask(benchmark::State& state) {
    log_as_the_program_does();
    SeededStore seeded(static_cast<int>(state.range(0)));
    against_floor(state, seeded, [&](std::size_t round) -> Result<void> {
        PM_TRY_VOID(update_tags(*seeded.store, round));
        return ok();
    });
}
BENCHMARK(BM_UpdateOneTask)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_StatusChangeOneTask(benchmark::State& state) {
    log_as_the_program_does();
    SeededStore seeded(static_cast<int>(state.range(0)));
    // todo -> running -> stopped -> todo: every step a valid change and one full rewrite.
    const TaskStatus cycle[] = {TaskStatus::running, TaskStatus::stopped, TaskStatus::todo};
    against_floor(state, seeded, [&](std::size_t round) -> Result<void> {
        PM_TRY_VOID(change(*seeded.store, cycle[round % 3]));
        return ok();
    });
}
BENCHMARK(BM_StatusChangeOneTask)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseManualTime();

std::vector<TaskRef> list_all(TaskStore& store) {
    std::vector<TaskRef> out;
    runtime::block_on([](TaskStore* s, std::vector<TaskRef>* o) -> runtime::awaitable<void> {
        TaskListFilter all;
        *o = co_await s->list(std::move(all));
    }(&store, &out));
    return out;
}

void BM_ListAll(benchmark::State& state) {
    SeededStore seeded(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto listed = list_all(*seeded.store);
        benchmark::DoNotOptimize(listed.data());
    }
    state.counters["us_per_task"] = benchmark::Counter(static_cast<double>(state.range(0)) * 1e-6,
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ListAll)->Arg(1000)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond)->UseRealTime()->Complexity(benchmark::oN);

// The former list: the same pass, every returned task deep-copied.
void BM_ListAllDeepCopies(benchmark::State& state) {
    SeededStore seeded(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto listed = list_all(*seeded.store);
        std::vector<Task> copies;
        copies.reserve(listed.size());
        for (const auto& task : listed) copies.push_back(*task);
        benchmark::DoNotOptimize(copies.data());
    }
    state.counters["us_per_task"] = benchmark::Counter(static_cast<double>(state.range(0)) * 1e-6,
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}
BENCHMARK(BM_ListAllDeepCopies)->Arg(1000)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The former rewrite of one change: the map of tasks deep-copied, every task serialised again,
// the lines written and the file flushed and renamed.
void BM_UpdateReserialisingAll(benchmark::State& state) {
    SeededStore seeded(static_cast<int>(state.range(0)));
    std::unordered_map<std::string, Task> tasks;
    for (const auto& [id, stored] : seeded.store->tasks_locked()) tasks.emplace(id, stored->task);
    const fs::path tmp = seeded.home.data_dir() / "former.tmp";
    const fs::path target = seeded.home.data_dir() / "former.jsonl";
    for (auto _ : state) {
        auto next = tasks;
        std::vector<const Task*> ordered;
        for (const auto& [id, task] : next) ordered.push_back(&task);
        std::stable_sort(ordered.begin(), ordered.end(),
                         [](const Task* a, const Task* b) { return a->created_at < b->created_at; });
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        bool written = fd >= 0;
        for (const Task* task : ordered) {
            std::string line = task_to_compact_json(*task);
            written = written && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
                      ::write(fd, "\n", 1) == 1;
        }
        if (!written || ::fsync(fd) != 0) state.SkipWithError("write failed");
        ::close(fd);
        ::rename(tmp.c_str(), target.c_str());
    }
}
BENCHMARK(BM_UpdateReserialisingAll)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor alone: the file's bytes in one write() and an fsync, then the rename; with range(1)
// the folder is flushed after the rename as well, as the store's own rewrite does.
void BM_OneWriteAndFsync(benchmark::State& state) {
    const bool sync_folder = state.range(1) != 0;
    SeededStore seeded(static_cast<int>(state.range(0)));
    const std::string bytes = file_bytes(seeded.store->path());
    const fs::path tmp = seeded.home.data_dir() / "floor.tmp";
    const fs::path target = seeded.home.data_dir() / "floor.jsonl";
    for (auto _ : state) {
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
            ::fsync(fd) != 0) {
            state.SkipWithError("write failed");
        }
        ::close(fd);
        ::rename(tmp.c_str(), target.c_str());
        if (sync_folder) {
            int dir = ::open(seeded.home.data_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir < 0 || ::fsync(dir) != 0) state.SkipWithError("folder sync failed");
            if (dir >= 0) ::close(dir);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_OneWriteAndFsync)
    ->ArgNames({"tasks", "folder_sync"})
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({1000, 1})
    ->Args({10000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
