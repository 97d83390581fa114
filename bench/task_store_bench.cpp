// One task change rewrites the whole tasks.jsonl, so its cost grows with the store. The store keeps
// each task as its line of the file; a change writes the changed task's line and hands every line
// in file order to the writer in chunks of at most 1 MiB, copied into a buffer the store keeps (no
// buffer of the file's size), so a field update and a status change stay close to the floor: the same bytes made the file's content as the
// store's rewrite does it (a temporary file in the same folder written in one write() and
// flushed, renamed over the file, the folder flushed), from one buffer on the calling thread. The
// two run in turns in the same benchmark, which reports the medians of each and their ratio; the
// status change also reports what it does beyond the floor (below). After 60 changes the process
// has grown by the store (about twice its file) and little more. Changes that queue while a write
// runs share the next write: eight of them take about one floor. Beside
// them, for comparison in the same run, the former way of the rewrite (every task serialised
// again, the map deep-copied). The changes run on the blocking pool, so the figures are
// wall-clock times. The list reports its time per task, which stays flat from 1,000 to 30,000
// tasks. First of all, a store of 100,000 tasks of the product's size is opened and answers its
// first list: the time, and the heap and resident set it keeps against the file's size. Run each
// benchmark in a process of its own (--benchmark_filter) for its resident figures: pages that an
// earlier one freed and the allocator kept are reused and hide growth.
#include "core/app_dirs.hpp"
#include "core/logger.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_home.hpp"
#include "tasks/task_store.hpp"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <malloc.h>
#include <memory>
#include <sstream>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace pm;
using namespace pm::tasks;

// Log lines go through the writer thread, as in the program; made on the bench's HOME, before a
// bench's own.
void log_as_the_program_does() { core::init_buffered_writer(core::AppDirs::of_home(std::getenv("HOME"))); }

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

// A task as the front end's direct creation makes one, bound to the session of its first run: its
// line is about 580 bytes, as in a store filled through the product.
Task product_like_task(int i) {
    char id[40];
    std::snprintf(id, sizeof id, "%08x-4b1e-4c2d-9a7f-%012d", 0x5e3a0000 + i, i);
    char session[40];
    std::snprintf(session, sizeof session, "%08x-77c1-4f0e-8d2b-%012d", 0x1c9b0000 + i, i);
    Task t;
    t.id = id;
    t.name = "Weekly digest #" + std::to_string(i);
    t.executor = TaskExecutor::agent;
    t.description = "Summarise the open issues of the week and post the digest.";
    t.workspace_id = "3f6c2a9e-1d4b-4e8a-b7c5-0a9d8e7f6b5c";
    t.workspace_path = "/home/user/projects/team-workspace";
    t.execution_mode = TaskExecutionMode::once;
    t.session_ids = {session};
    t.status = TaskStatus::todo;
    t.tags = {"weekly", "digest"};
    t.created_at = 1'700'000'000'000 + i;
    t.updated_at = t.created_at + 5000;
    t.execution_count = 3;
    t.status_history = {{std::nullopt, TaskStatus::todo, t.created_at, TransitionActor::user, std::nullopt,
                         TransitionSource::ui}};
    return t;
}

// Writes `count` tasks made by `make` as the store file of `data_dir`, flushed to disk; its size.
template <class Make>
std::size_t write_store_file(const fs::path& data_dir, int count, Make make) {
    fs::create_directories(data_dir);
    std::size_t bytes = 0;
    {
        std::ofstream out(data_dir / "tasks.jsonl", std::ios::binary);
        for (int i = 0; i < count; ++i) {
            std::string line = task_to_compact_json(make(i));
            bytes += line.size() + 1;
            out << line << "\n";
        }
    }
    // On disk before the clock starts: else the first rewrites also pay for flushing it.
    for (const fs::path& synced : {data_dir / "tasks.jsonl", data_dir}) {
        int fd = ::open(synced.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            (void)::fsync(fd);
            ::close(fd);
        }
    }
    return bytes;
}

struct MemoryFigures {
    double heap = 0;
    double resident = 0;
};
MemoryFigures memory_now();

Result<StatusChange> change(TaskStore& store, TaskStatus target, std::string task_id = "task-0");

struct SeededStore {
    pm::test::TempHome home;
    std::size_t file_bytes = 0;
    // The process's resident set before the store opened, once the changes of a small store have
    // started what every change uses (the runtime's threads and their heaps, the log's writer).
    double resident_before = 0;
    std::shared_ptr<TaskStore> store;

    explicit SeededStore(int count) {
        file_bytes = write_store_file(home.data_dir(), count, seed_task);
        {
            pm::test::TempHome small;
            write_store_file(small.data_dir(), 1, seed_task);
            auto warm = TaskStore::open(small.data_dir());
            // Enough changes for every thread of the blocking pool to have made its heap.
            const TaskStatus cycle[] = {TaskStatus::running, TaskStatus::stopped, TaskStatus::todo};
            for (int round = 0; round < 60; ++round) (void)change(*warm, cycle[round % 3]);
        }
        resident_before = memory_now().resident;
        store = TaskStore::open(home.data_dir());
    }
};

Result<StatusChange> change(TaskStore& store, TaskStatus target, std::string task_id) {
    std::optional<Result<StatusChange>> out;
    runtime::block_on([](TaskStore* s, TaskStatus t, std::string id,
                         std::optional<Result<StatusChange>>* o) -> runtime::awaitable<void> {
        TaskUpdateStatusInput input;
        input.task_id = std::move(id);
        input.target = t;
        input.actor = TransitionActor::user;
        o->emplace(co_await s->update_status(std::move(input)));
    }(&store, target, std::move(task_id), &out));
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

// Heap in use (the main arena's chunks and the mapped blocks; the store opens on this thread) and
// resident pages, in bytes.
MemoryFigures memory_now() {
    const struct mallinfo2 info = ::mallinfo2();
    MemoryFigures m;
    m.heap = static_cast<double>(info.uordblks + info.hblkhd);
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    m.resident = static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
    return m;
}

// The task list as the front end's first call gets it (no filter, no execution in flight).
std::string first_list_answer(TaskStore& store) {
    std::string out;
    runtime::block_on([](TaskStore* s, std::string* o) -> runtime::awaitable<void> {
        TaskListFilter all;
        auto listed = co_await s->list_stored(std::move(all));
        *o = task_list_json_text(listed, {});
    }(&store, &out));
    return out;
}

// From opening a store of product-like tasks to its first list answer, and what the open store
// keeps on the heap beyond an empty store's: the counters give the heap growth and the resident
// growth (first round, before freed pages are reused) against the file's size, and the time
// until the answer. Registered first, so that no earlier bench's freed pages hide the resident
// growth.
void BM_OpenToFirstList(benchmark::State& state) {
    log_as_the_program_does();
    const int count = static_cast<int>(state.range(0));
    pm::test::TempHome home;
    const std::size_t file_bytes = write_store_file(home.data_dir(), count, product_like_task);
    pm::test::TempHome empty_home;
    std::vector<double> open_ms, answer_ms, heap_growth;
    double resident_growth = -1;
    std::size_t answer_bytes = 0;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        auto empty = TaskStore::open(empty_home.data_dir());
        const MemoryFigures base = memory_now();
        const auto start = Clock::now();
        auto store = TaskStore::open(home.data_dir());
        const auto opened = Clock::now();
        answer_bytes = first_list_answer(*store).size();
        const auto answered = Clock::now();
        const MemoryFigures after = memory_now();
        if (store->read_only_reason()) state.SkipWithError(store->read_only_reason()->c_str());
        open_ms.push_back(std::chrono::duration<double, std::milli>(opened - start).count());
        answer_ms.push_back(std::chrono::duration<double, std::milli>(answered - start).count());
        heap_growth.push_back(after.heap - base.heap);
        if (resident_growth < 0) resident_growth = after.resident - base.resident;
        state.SetIterationTime(std::chrono::duration<double>(answered - start).count());
    }
    const double file = static_cast<double>(file_bytes);
    state.counters["file_MB"] = file / 1e6;
    state.counters["line_bytes"] = file / count;
    state.counters["answer_MB"] = static_cast<double>(answer_bytes) / 1e6;
    state.counters["open_ms"] = median(open_ms);
    state.counters["first_answer_ms"] = median(answer_ms);
    state.counters["heap_per_task"] = median(heap_growth) / count;
    state.counters["heap_x_file"] = median(heap_growth) / file;
    state.counters["rss_x_file"] = resident_growth / file;
}
BENCHMARK(BM_OpenToFirstList)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_UpdateOneTask(benchmark::State& state) {
    log_as_the_program_does();
    SeededStore seeded(static_cast<int>(state.range(0)));
    against_floor(state, seeded, [&](std::size_t round) -> Result<void> {
        PM_TRY_VOID(update_tags(*seeded.store, round));
        return ok();
    });
}
BENCHMARK(BM_UpdateOneTask)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseManualTime();

// What a status change does beyond the floor, each part timed alone once the run is over (medians,
// ms): "task_ms", reading the changed task back and writing its new line, which grow with its
// history (the bench changes one task, which gains a history entry at every change: "history"
// entries and a line of "task_line_kB" at the end, about twice what the median change saw);
// "gather_ms", copying every line (and its line break) into the chunks that are written;
// "hops_ms", the way to the blocking pool and back, and from this thread to the runtime's loop and
// back as the bench drives each change (a change makes three such hops: the one putting it into
// the map, the writer's start and the write). They stay: the change must read the task it changes
// and write its line; the store keeps no second copy of the file to write from, which would
// double its memory; and the disk work runs on the blocking pool so that no loop waits for it.
void beyond_the_floor(benchmark::State& state, TaskStore& store, const std::string& task_id) {
    using Clock = std::chrono::steady_clock;
    auto ms_of = [](auto&& run, int rounds) {
        std::vector<double> times;
        for (int i = 0; i < rounds; ++i) {
            const auto start = Clock::now();
            run();
            times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        return median(times);
    };
    std::shared_ptr<const TaskMap> tasks;
    runtime::block_on([](TaskStore* s, std::shared_ptr<const TaskMap>* o) -> runtime::awaitable<void> {
        *o = co_await s->snapshot();
    }(&store, &tasks));
    const StoredTaskPtr changed = tasks->at(task_id);
    state.counters["history"] = static_cast<double>(changed->task().status_history.size());
    state.counters["task_line_kB"] = static_cast<double>(changed->line.size()) / 1e3;
    state.counters["task_ms"] = ms_of([&] { benchmark::DoNotOptimize(make_stored_task(changed->task())); }, 50);
    std::string chunk;
    chunk.reserve(TaskStore::kWriteChunk);
    state.counters["gather_ms"] = ms_of([&] {
        chunk.clear();
        for (const auto& [id, record] : *tasks) {
            if (chunk.size() + record->line.size() + 1 > TaskStore::kWriteChunk) chunk.clear();
            chunk.append(record->line);
            chunk.push_back('\n');
        }
        benchmark::DoNotOptimize(chunk.data());
    }, 50);
    state.counters["hops_ms"] = ms_of([] {
        runtime::block_on([]() -> runtime::awaitable<void> { co_await runtime::blocking([] {}); }());
    }, 200);
    state.counters["beyond_ms"] = state.counters["ours_ms"] - state.counters["floor_ms"];
}

void BM_StatusChangeOneTask(benchmark::State& state) {
    log_as_the_program_does();
    SeededStore seeded(static_cast<int>(state.range(0)));
    // todo -> running -> stopped -> todo: every step a valid change and one full rewrite.
    const TaskStatus cycle[] = {TaskStatus::running, TaskStatus::stopped, TaskStatus::todo};
    against_floor(state, seeded, [&](std::size_t round) -> Result<void> {
        PM_TRY_VOID(change(*seeded.store, cycle[round % 3]));
        return ok();
    });
    beyond_the_floor(state, *seeded.store, "task-0");
}
BENCHMARK(BM_StatusChangeOneTask)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseManualTime();

// The same changes going round the tasks, each task through one cycle before the next one's: no
// history grows past a few entries, as in a store the product filled.
void BM_StatusChangeRoundTheTasks(benchmark::State& state) {
    log_as_the_program_does();
    const int count = static_cast<int>(state.range(0));
    SeededStore seeded(count);
    const TaskStatus cycle[] = {TaskStatus::running, TaskStatus::stopped, TaskStatus::todo};
    against_floor(state, seeded, [&](std::size_t round) -> Result<void> {
        const std::string id = "task-" + std::to_string(round / 3 % static_cast<std::size_t>(count));
        PM_TRY_VOID(change(*seeded.store, cycle[round % 3], id));
        return ok();
    });
}
BENCHMARK(BM_StatusChangeRoundTheTasks)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseManualTime();

// What the process holds after 60 changes: the resident set it grew by from before the store
// opened (once the changes of a small store have started what every change uses: the runtime's
// threads and their heaps, the log's writer) until the 60th change, against the file's size, and
// the bound it stays within: three times the file, and the buffer the store keeps for its writes
// (the file's size, at most 1 MiB). range(1): 0 for status changes of one task, 1 for field updates.
// One round only: a second would reuse the first one's pages.
void BM_ResidentAfterSixtyChanges(benchmark::State& state) {
    log_as_the_program_does();
    for (auto _ : state) {
        SeededStore seeded(static_cast<int>(state.range(0)));
        const TaskStatus cycle[] = {TaskStatus::running, TaskStatus::stopped, TaskStatus::todo};
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t round = 0; round < 60; ++round) {
            if (state.range(1) == 0) {
                if (auto done = change(*seeded.store, cycle[round % 3]); !done) state.SkipWithError(done.error().c_str());
            } else if (auto done = update_tags(*seeded.store, round); !done) {
                state.SkipWithError(done.error().c_str());
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        const double file = static_cast<double>(seeded.file_bytes);
        const double kept = std::min(file, static_cast<double>(TaskStore::kWriteChunk));
        state.counters["file_MB"] = file / 1e6;
        state.counters["rss60_x_file"] = (memory_now().resident - seeded.resident_before) / file;
        state.counters["bound_x_file"] = (3 * file + kept) / file;
    }
}
BENCHMARK(BM_ResidentAfterSixtyChanges)
    ->ArgNames({"tasks", "update"})
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({100000, 0})
    ->Args({1000, 1})
    ->Args({10000, 1})
    ->Args({100000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// Eight status changes of eight tasks queued behind a held write lock, let go at once: they share
// one rewrite instead of making eight. The time from letting them go until the last is answered
// (median, ms), how many rewrites they made, and the ratio to one floor write of the file.
void BM_EightQueuedChanges(benchmark::State& state) {
    log_as_the_program_does();
    SeededStore seeded(static_cast<int>(state.range(0)));
    TaskStore& store = *seeded.store;
    const fs::path tmp = seeded.home.data_dir() / "floor.tmp";
    const fs::path target = seeded.home.data_dir() / "floor.jsonl";
    auto rewrites = std::make_shared<std::atomic<int>>(0);
    core::set_diagnostic_sink([rewrites](core::LogLevel, std::string_view message) {
        if (message.find("[task] atomically persisted") != std::string_view::npos) ++*rewrites;
    });
    using Clock = std::chrono::steady_clock;
    std::vector<double> took, floor, writes;
    std::size_t round = 0;
    for (auto _ : state) {
        // todo -> running -> stopped -> todo, every task in step.
        static constexpr TaskStatus kCycle[] = {TaskStatus::running, TaskStatus::stopped, TaskStatus::todo};
        const TaskStatus target_status = kCycle[round++ % 3];
        double ms = 0;
        const int before = rewrites->load();
        runtime::block_on([](TaskStore* s, TaskStatus to, double* ms) -> runtime::awaitable<void> {
            auto held = co_await s->lock_write();
            std::vector<runtime::TaskHandle> changes;
            for (int i = 0; i < 8; ++i) {
                TaskUpdateStatusInput input;
                input.task_id = "task-" + std::to_string(i * 7);
                input.target = to;
                input.actor = TransitionActor::user;
                changes.push_back(runtime::spawn([](TaskStore* s, TaskUpdateStatusInput in) -> runtime::awaitable<void> {
                    auto changed = co_await s->update_status(std::move(in));
                    if (!changed) std::fprintf(stderr, "change failed: %s\n", changed.error().c_str());
                }(s, std::move(input))));
            }
            while (s->changes_waiting() < 8) co_await runtime::yield();
            const auto start = Clock::now();
            held.unlock();
            for (const auto& change : changes) co_await change.join();
            *ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        }(&store, target_status, &ms));
        took.push_back(ms);
        writes.push_back(rewrites->load() - before);
        const std::string bytes = file_bytes(store.path());
        const auto start = Clock::now();
        if (!atomic_replace(bytes, tmp, target)) state.SkipWithError("floor write failed");
        floor.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        state.SetIterationTime(ms / 1000.0);
    }
    core::set_diagnostic_sink(nullptr);
    state.counters["eight_ms"] = median(took);
    state.counters["rewrites"] = median(writes);
    state.counters["floor_ms"] = median(floor);
    state.counters["x_floor"] = median(floor) > 0 ? median(took) / median(floor) : 0;
}
BENCHMARK(BM_EightQueuedChanges)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(12)->Unit(benchmark::kMillisecond)->UseManualTime();

std::vector<TaskRef> list_all(TaskStore& store) {
    std::vector<TaskRef> out;
    runtime::block_on([](TaskStore* s, std::vector<TaskRef>* o) -> runtime::awaitable<void> {
        TaskListFilter all;
        *o = co_await s->list(std::move(all));
    }(&store, &out));
    return out;
}

// The list the other parts take: every task read back from its line.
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

// The list the task list command answers from: the records with their lines, no task read back.
void BM_ListStored(benchmark::State& state) {
    SeededStore seeded(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::vector<StoredTaskPtr> listed;
        runtime::block_on([](TaskStore* s, std::vector<StoredTaskPtr>* o) -> runtime::awaitable<void> {
            TaskListFilter all;
            *o = co_await s->list_stored(std::move(all));
        }(seeded.store.get(), &listed));
        benchmark::DoNotOptimize(listed.data());
    }
    state.counters["us_per_task"] = benchmark::Counter(static_cast<double>(state.range(0)) * 1e-6,
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}
BENCHMARK(BM_ListStored)->Arg(1000)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The former rewrite of one change: the map of tasks deep-copied, every task serialised again,
// the lines written and the file flushed and renamed.
void BM_UpdateReserialisingAll(benchmark::State& state) {
    SeededStore seeded(static_cast<int>(state.range(0)));
    std::unordered_map<std::string, Task> tasks;
    for (const auto& [id, stored] : seeded.store->tasks_locked()) tasks.emplace(id, stored->task());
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
