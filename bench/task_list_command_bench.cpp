// cmd_task_list through IPC as a page makes it: a call over the page's WebSocket to the headless
// shell, the registry, the command, the reply's text and its way back, until the page holds the
// whole reply. Per task, at 1,000 and at 30,000 tasks (1% of them with an execution in flight),
// beside the store's list alone. Then a task update at 10,000 tasks, right after a list and with
// no list before it, against writing and syncing a file of the store's size in the same folder:
// the floor of an update, which rewrites the store file whole. Rounds alternate which side goes
// first; figures are medians. The command through the registry with its reply's text, without
// the page, shows what the way to the page adds.
#include "ipc/registry.hpp"
#include "net/websocket_client.hpp"
#include "pm/json.hpp"
#include "runtime/runtime.hpp"
#include "shell/headless/headless_shell.hpp"
#include "shell/page_protocol.hpp"
#include "support/temp_home.hpp"
#include "tasks/scheduler_controller.hpp"
#include "tasks/task_commands.hpp"
#include "tasks/task_store.hpp"

#include <benchmark/benchmark.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace pm;
using namespace pm::tasks;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Odd, so the median of the list benchmark's seven samples is a real middle value. The update
// benchmark doubles it to 14.
constexpr int kRounds = 7;

// The ids and session ids built here must match those the Fixture puts in the scheduler's
// execution map. Task 5 is "task-5" with "session-a-5" in both places.
Task seed_task(int i, int executions) {
    Task t;
    t.id = "task-" + std::to_string(i);
    t.name = "Benchmark task number " + std::to_string(i);
    t.description = "Summarise the open issues of the week and post the digest to the team channel.";
    t.workspace_id = "ws-1";
    t.workspace_path = "/home/user/projects/workspace";
    t.execution_mode = TaskExecutionMode::recurring;
    t.interval_minutes = 60;
    t.session_ids = {"session-a-" + std::to_string(i)};
    t.status = i < executions ? TaskStatus::running : TaskStatus::todo;
    t.tags = {"weekly", "digest"};
    t.created_at = 1'700'000'000'000 + i;
    t.updated_at = t.created_at;
    t.status_history = {{std::nullopt, TaskStatus::todo, t.created_at, TransitionActor::user, std::nullopt,
                         TransitionSource::ui}};
    return t;
}

// Takes its samples by value, so sorting leaves the caller's vector in the order measured. An even
// count yields the upper of the two middle values: 14 samples give v[7], the eighth smallest.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// A store of `tasks` tasks behind the registry, the headless shell dispatching to it, and one page.
struct Fixture {
    // Declared first and so destroyed last: the folder outlives the store, the registry and the
    // shell that are declared after it.
    pm::test::TempHome home;
    std::shared_ptr<TaskSchedulerController> scheduler = std::make_shared<TaskSchedulerController>();
    std::shared_ptr<TaskStore> store;
    ipc::Registry registry;
    std::unique_ptr<shell::HeadlessShell> shell;
    std::thread loop;
    std::unique_ptr<net::WebSocketClient> page;
    // Incremented before use, so the first call has id 1. Calls run one at a time, so a plain int
    // is enough.
    int next_id = 0;

    // Builds from the bottom up: the store file, the store, the scheduler's executions, the
    // registry, the shell, its loop thread, then the page. The socket comes last because the
    // connect needs a running shell to answer it.
    explicit Fixture(int tasks) {
        // Integer division: 1,000 tasks give 10 executions, 10,000 give 100 and 30,000 give 300.
        const int executions = tasks / 100;
        fs::create_directories(home.data_dir());
        {
            // The inner scope closes the stream, which flushes it, before the store opens the same
            // folder. Without it the tail of the file could still sit in the buffer.
            std::ofstream out(home.data_dir() / "tasks.jsonl", std::ios::binary);
            for (int i = 0; i < tasks; ++i) out << task_to_compact_json(seed_task(i, executions)) << "\n";
        }
        // Store and scheduler refer to each other: the store receives the scheduler as it opens,
        // and bind() then hands the opened store back to the scheduler.
        TaskNeighbours n;
        n.scheduler = scheduler;
        store = TaskStore::open(home.data_dir(), std::move(n));
        scheduler->bind(store, nullptr);
        // The core and the count are parameters, not captures, because a coroutine copies its
        // parameters into its own frame while captures stay in the lambda object.
        runtime::block_on([](SharedSchedulerCore core, int count) -> runtime::awaitable<void> {
            // Held until the coroutine ends, so the whole set of executions is inserted under one
            // write lock.
            auto write = co_await core->executions_lock.write();
            for (int i = 0; i < count; ++i) {
                ActiveTaskExecution entry;
                entry.execution_id = "execution-" + std::to_string(i);
                entry.session_id = "session-a-" + std::to_string(i);
                core->executions.emplace("task-" + std::to_string(i), std::move(entry));
            }
        }(scheduler->core(), executions));
        register_task_commands(registry, {store, nullptr, scheduler, nullptr, nullptr});

        shell::HeadlessSettings settings;
        // Nothing has to parse a printed address here: the port and the token are read from the
        // shell object below.
        settings.print_address = false;
        auto started = shell::HeadlessShell::start(settings);
        if (!started) throw std::runtime_error(started.error());
        shell = std::move(*started);
        shell->frontend().set_asset_provider([](std::string_view) { return std::nullopt; });
        shell::WindowOptions main;
        // The same label appears in the socket's URL as window=main and in the call registry_ms()
        // makes; keep the three alike.
        main.label = "main";
        (void)shell->windows().create_window(main);
        // Captures the fixture by raw pointer, so the shell has to stop before the registry goes
        // away; the destructor sees to that.
        shell->frontend().set_dispatcher([this](ipc::Call call) { return registry.invoke(std::move(call)); });
        // run() holds its thread until request_exit(), so it gets one of its own while the
        // constructor goes on to connect.
        loop = std::thread(pm::runtime::entering_this_runtime([this] { shell->run(); }));
        net::WebSocketConnectOptions options;
        options.url = "ws://127.0.0.1:" + std::to_string(shell->port()) + "/__pm/ipc?window=main&token=" + shell->token();
        options.headers = {{"Origin", shell->frontend().frontend_origin()}};
        // 512 MiB. The whole list comes back as a single message, so the limit has to exceed the
        // reply for 30,000 tasks.
        options.max_message_bytes = 512u << 20;
        runtime::block_on([&]() -> runtime::awaitable<void> {
            auto connected = co_await net::WebSocketClient::connect(options);
            if (!connected) throw std::runtime_error(connected.error());
            page = std::move(*connected);
        }());
    }
    ~Fixture() {
        // The order matters: the page leaves while the shell still runs, the exit request lets
        // run() return, and the join ends the thread that uses the shell before the shell is
        // destroyed.
        page.reset();
        shell->request_exit(0);
        loop.join();
        shell.reset();
    }

    // One call from the page and its whole reply, which must be a success.
    std::string call(const std::string& command, const std::string& args) {
        // The id, command and args are spliced into the message as they are, so args must already
        // be valid JSON text and command must need no escaping.
        const std::string id = std::to_string(++next_id);
        std::string reply;
        runtime::block_on([&]() -> runtime::awaitable<void> {
            if (!co_await page->send_text(R"({"id":)" + id + R"(,"cmd":")" + command + R"(","args":)" + args + "}"))
                throw std::runtime_error("send failed");
            // The comma ends the number, so a wait for id 1 does not take the reply to id 12. The
            // match relies on "id" being the reply's first key.
            const std::string head = R"({"id":)" + id + ",";
            for (;;) {
                auto message = co_await page->read(60s);
                if (!message) throw std::runtime_error(command + ": no reply: " + message.error());
                // Other messages, such as events, are dropped, not kept. The 60 s limit applies to
                // each read, so it starts anew after a skipped message.
                if (!message->data.starts_with(head)) continue;
                reply = std::move(message->data);
                co_return;
            }
        }());
        // Looks at fixed positions instead of parsing, which would add the cost of a large JSON
        // parse to the timed call. With id 12 the prefix takes 6 characters, the id 2 and the
        // comma 1, so the 9 characters of "ok":true are compared from position 9.
        if (reply.compare(std::string(R"({"id":)").size() + id.size() + 1, 9, R"("ok":true)") != 0)
            throw std::runtime_error(command + " failed: " + reply.substr(0, 300));
        return reply;
    }

    // The command through the registry alone and its reply's text, without the page.
    double registry_ms() {
        auto begun = Clock::now();
        std::promise<std::string> answered;
        auto text = answered.get_future();
        ipc::Call call;
        call.command = "cmd_task_list";
        call.args = std::make_shared<const Json>(Json::object());
        call.window_label = "main";
        // The text is made inside the callback, so its cost falls within the measured time. The
        // callback refers to a promise on this stack frame and must run once: a second set_value
        // would throw.
        call.reply = [&answered](ipc::Reply reply) { answered.set_value(shell::reply_text(std::move(reply), nullptr)); };
        registry.invoke(std::move(call));
        benchmark::DoNotOptimize(text.get());
        return ms_since(begun);
    }

    double store_list_ms() {
        auto begun = Clock::now();
        std::vector<TaskRef> listed;
        runtime::block_on([](TaskStore* s, std::vector<TaskRef>* out) -> runtime::awaitable<void> {
            *out = co_await s->list(TaskListFilter{});
        }(store.get(), &listed));
        // Read before the vector is destroyed, so releasing the listed references is not counted.
        double ms = ms_since(begun);
        benchmark::DoNotOptimize(listed);
        return ms;
    }
};

// The state loop runs once and the rounds inside it do the repeating. The benchmark's own time
// therefore covers all rounds together; the figures to read are the counters.
void BM_TaskListThroughPage(benchmark::State& state) {
    const int tasks = static_cast<int>(state.range(0));
    Fixture fixture(tasks);
    // Untimed, so that first-use costs stay out of the samples.
    std::size_t reply_bytes = fixture.call("cmd_task_list", "{}").size();  // warm
    std::vector<double> command, registry, list;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            auto through_page = [&] {
                auto begun = Clock::now();
                reply_bytes = fixture.call("cmd_task_list", "{}").size();
                command.push_back(ms_since(begun));
            };
            // Seven rounds give four with the page first and three in the reverse order, which
            // spreads any effect one measurement has on the next.
            if (round % 2 == 0) {
                through_page();
                registry.push_back(fixture.registry_ms());
                list.push_back(fixture.store_list_ms());
            } else {
                list.push_back(fixture.store_list_ms());
                registry.push_back(fixture.registry_ms());
                through_page();
            }
        }
    }
    // Milliseconds to microseconds, then per task: 60 ms at 30,000 tasks is 60 * 1000 / 30,000 = 2
    // us.
    const double per_task_us = median(command) * 1000 / tasks;
    state.counters["command_ms"] = median(command);
    state.counters["registry_and_text_ms"] = median(registry);
    state.counters["store_list_ms"] = median(list);
    state.counters["command_us_per_task"] = per_task_us;  // goal <= 3
    state.counters["store_list_us_per_task"] = median(list) * 1000 / tasks;
    state.counters["reply_MB"] = static_cast<double>(reply_bytes) / 1e6;
    std::printf("cmd_task_list through a page at %d tasks: %.2f us per task (the store's list %.3f us per task)\n",
                tasks, per_task_us, median(list) * 1000 / tasks);
}
BENCHMARK(BM_TaskListThroughPage)->Arg(1'000)->Arg(30'000)->Unit(benchmark::kMillisecond)->Iterations(1);

// Writes `bytes` bytes to a file in `dir` and syncs it.
double write_and_sync_ms(const fs::path& dir, const std::string& bytes) {
    auto begun = Clock::now();
    int fd = ::open((dir / "floor.tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("open failed");
    // write() may take fewer bytes than offered, so the loop goes on from where the last one
    // stopped.
    for (std::size_t at = 0; at < bytes.size();) {
        auto n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) throw std::runtime_error("write failed");
        at += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
    return ms_since(begun);
}

void BM_TaskUpdateAfterList(benchmark::State& state) {
    constexpr int kTasks = 10'000;
    Fixture fixture(kTasks);
    std::string file_bytes;
    {
        // Read once before any update, so the floor writes the same bytes in every round; the
        // renames change the real file's size by just a few bytes.
        std::ifstream in(fixture.store->path(), std::ios::binary);
        file_bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    int renames = 0;
    // The counter gives each update a new name, so none of them repeats the stored value. The
    // arguments are built before the clock starts. task-5000 lies outside the running tasks, which
    // are task-0 to task-99 here.
    auto update_ms = [&] {
        std::string args = R"({"input":{"id":"task-5000","name":"Renamed )" + std::to_string(++renames) + R"("}})";
        auto begun = Clock::now();
        fixture.call("cmd_task_update", args);
        return ms_since(begun);
    };
    // One list and one update, neither recorded, take the first-use costs before the rounds begin.
    fixture.call("cmd_task_list", "{}");
    update_ms();
    std::vector<double> after_list, alone, floor;
    for (auto _ : state) {
        for (int round = 0; round < kRounds * 2; ++round) {
            // Each side in its own order within the round, the first side alternating.
            auto with_list = [&] {
                // The list itself is not timed; it just sets the state that the update after it
                // meets.
                fixture.call("cmd_task_list", "{}");
                after_list.push_back(update_ms());
            };
            // Each step ends with an update or a write, so this update follows no list.
            auto without = [&] { alone.push_back(update_ms()); };
            auto write_floor = [&] { floor.push_back(write_and_sync_ms(fixture.home.data_dir(), file_bytes)); };
            // The list stays joined to its own update inside with_list(), so rotating the three
            // steps cannot put a list right before without(). Over 14 rounds the first two orders
            // run five times and the last four.
            switch (round % 3) {
            case 0: with_list(), without(), write_floor(); break;
            case 1: without(), write_floor(), with_list(); break;
            default: write_floor(), with_list(), without(); break;
            }
        }
    }
    fs::remove(fixture.home.data_dir() / "floor.tmp");
    state.counters["update_after_list_ms"] = median(after_list);
    state.counters["update_alone_ms"] = median(alone);
    state.counters["write_fsync_ms"] = median(floor);
    // A ratio of two medians, not a median of per-round ratios: 30 ms against a floor of 20 ms
    // gives 1.5.
    state.counters["after_list_ratio"] = median(after_list) / median(floor);  // goal <= 2
    state.counters["alone_ratio"] = median(alone) / median(floor);            // goal <= 2
    std::printf("task update at %d tasks: %.1f ms after a list, %.1f ms without one, write+fsync %.1f ms\n", kTasks,
                median(after_list), median(alone), median(floor));
}
BENCHMARK(BM_TaskUpdateAfterList)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
