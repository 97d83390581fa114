#include "tasks/task_store.hpp"

#include "core/app_handle.hpp"
#include "pm/json.hpp"
#include "support/log_capture.hpp"
#include "support/nonregular_files.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_home.hpp"
#include "tasks_test_util.hpp"

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <optional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace pm::tasks {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using test::join;
using test::one_id;
using test::run;

using TaskStoreTest = test::TaskStoreFixture;
using test::lines_of;
using test::make_task;
using test::read_file;
using test::write_file;

// ---- Loading ----
TEST_F(TaskStoreTest, MissingAndBlankFilesLoadEmptyAndWritable) {
    auto store = open();
    EXPECT_TRUE(store->ensure_writable());
    EXPECT_FALSE(fs::exists(file()));

    write_file(file(), "\n   \n\t\r\n\n");
    store = open();
    EXPECT_TRUE(store->ensure_writable());
    EXPECT_TRUE(run(store->list({})).empty());
}

TEST_F(TaskStoreTest, DamagedFilesMakeTheStoreReadOnlyAndStayUntouched) {
    const std::string good1 = task_to_compact_json(make_task("a"));
    const std::string good2 = task_to_compact_json(make_task("b"));
    struct Case {
        std::string text;
        std::string reason_part;
    };
    const Case cases[] = {
        {good1 + "\n" + good2 + "\n{\"id\":\"c\"}\n", " line 3 malformed: "},
        {good1 + "\n\n" + good1 + "\n", " line 3 duplicates an earlier task id"},
        {good1 + " trailing\n", " line 1 malformed: "},
        {"\xEF\xBB\xBF" + good1 + "\n", " line 1 malformed: "},
        {good1 + "\n\"\xff\"\n", " line 2 I/O error: "},
        {good1 + "\r\n  " + good2 + "  \r\n{", " line 3 malformed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason_part);
        write_file(file(), c.text);
        auto store = open();
        ASSERT_TRUE(store->read_only_reason());
        EXPECT_THAT(*store->read_only_reason(), HasSubstr(file().string() + c.reason_part));
        EXPECT_TRUE(run(store->list({})).empty());
        EXPECT_FALSE(run(store->get("a")));
        auto refused = run(store->update_status(to("a", TaskStatus::running)));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(),
                  "Task store is read-only because startup validation failed: " + *store->read_only_reason());
        EXPECT_EQ(read_file(file()), c.text);
    }
}

TEST_F(TaskStoreTest, CrLfAndSurroundingWhiteSpaceRead) {
    write_file(file(), "  " + task_to_compact_json(make_task("a")) + " \r\n\r\n" + task_to_compact_json(make_task("b")));
    auto store = open();
    EXPECT_TRUE(store->ensure_writable());
    EXPECT_EQ(run(store->list({})).size(), 2u);
}

TEST_F(TaskStoreTest, StartupRecoverySettlesInterruptedRuns) {
    using S = TaskStatus;
    using M = TaskExecutionMode;
    struct Case {
        std::string id;
        S status;
        M mode;
        std::uint32_t count;
        S expected;
        std::optional<TransitionSource> source;
    };
    const std::vector<Case> cases = {
        {"once", S::running, M::once, 0, S::blocked, TransitionSource::crash},
        {"sched0", S::running, M::scheduled, 0, S::running, std::nullopt},
        {"sched2", S::running, M::scheduled, 2, S::blocked, TransitionSource::crash},
        {"recur", S::running, M::recurring, 5, S::running, std::nullopt},
        {"loop", S::running, M::loop, 0, S::stopped, TransitionSource::migration},
        {"looptodo", S::todo, M::loop, 0, S::todo, std::nullopt},
        {"verify", S::verifying, M::recurring, 0, S::blocked, TransitionSource::crash},
        {"done", S::done, M::once, 1, S::done, std::nullopt},
    };
    std::vector<Task> tasks;
    for (const auto& c : cases) {
        auto t = make_task(c.id, c.status);
        t.execution_mode = c.mode;
        t.execution_count = c.count;
        tasks.push_back(t);
    }
    auto store = open_with(tasks);
    auto before = now_ms();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto t = run(store->get(c.id)).value();
        EXPECT_EQ(t.status, c.expected);
        if (!c.source) {
            EXPECT_TRUE(t.status_history.empty());
            EXPECT_EQ(t.updated_at, 1);
            continue;
        }
        ASSERT_EQ(t.status_history.size(), 1u);
        const auto& entry = t.status_history[0];
        EXPECT_EQ(entry.from, c.status);
        EXPECT_EQ(entry.source, c.source);
        EXPECT_EQ(entry.actor, TransitionActor::system);
        EXPECT_EQ(entry.message, c.expected == S::stopped ? "Legacy Loop tasks are retired"
                                                          : "上次运行被应用重启中断,可重新派发以继续");
        EXPECT_EQ(t.updated_at, entry.at);
        EXPECT_LE(entry.at, before);
    }
    // The settled state is on disk.
    auto reopened = open();
    EXPECT_EQ(run(reopened->get("once"))->status, S::blocked);
}

TEST_F(TaskStoreTest, RecoveryFillsLastScheduledAtAndRewrites) {
    auto t = make_task("a");
    t.last_executed_at = 77;
    write_file(file(), lines_of({t}));
    auto store = open();
    auto loaded = run(store->get("a")).value();
    EXPECT_EQ(loaded.last_scheduled_at, 77);
    EXPECT_EQ(loaded.updated_at, 1);
    EXPECT_THAT(read_file(file()), HasSubstr(R"("lastScheduledAt":77)"));
}

// ---- Rewrite ----
TEST_F(TaskStoreTest, RewriteOrdersByCreationAndLeavesNoTemporary) {
    auto store = open_with({make_task("late", TaskStatus::todo, 30), make_task("early", TaskStatus::todo, 10),
                            make_task("mid", TaskStatus::todo, 20)});
    ASSERT_TRUE(run(store->update_status(to("late", TaskStatus::running))));
    std::istringstream lines(read_file(file()));
    std::vector<std::string> ids;
    for (std::string line; std::getline(lines, line);) ids.push_back(parse_task(line).value().id);
    EXPECT_EQ(ids, (std::vector<std::string>{"early", "mid", "late"}));
    for (const auto& entry : fs::directory_iterator(dir()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("tasks.jsonl.tmp")) << entry.path();
}

// A kill in the middle of a write leaves its temporary file behind. The next open removes the
// store's own ones, the fixed names of earlier versions and the writer's unique ones, whatever
// they are but a folder, except one so young that a write may still be on its way, and nothing
// else.
TEST_F(TaskStoreTest, OpenRemovesTheTemporariesKilledWritesLeft) {
    write_file(file(), lines_of({make_task("a")}));
    const fs::path outside = home.path() / "elsewhere";
    struct Case {
        fs::path path;
        bool leftover;  // an hour old; otherwise written just now
        bool kept;
    };
    const Case cases[] = {
        {dir() / "tasks.jsonl.tmp", true, false},
        {dir() / "tasks.jsonl.tmp.4242.1", true, false},
        {dir() / "tasks.jsonl.tmp.4242.2", false, true},
        {docs("a") / "task.md.tmp.4242.3", true, false},
        {docs("a") / "task.tmp", true, false},
        {docs("a") / "verify.tmp", true, false},
        {docs("align-1") / "metadata.tmp", true, false},  // an alignment session's folder
        {docs("b") / "task.tmp", false, true},
        {docs("a") / "task.md", true, true},
        {docs("a") / "notes" / "draft.tmp", true, true},  // not directly in the folder
        {dir() / "tasks" / "stray.tmp", true, true},
        {dir() / "config.json.tmp", true, true},  // the settings' fall-back, written by others
        {dir() / "other.jsonl.tmp", true, true},
        {outside / "task.tmp", true, true},  // reached through a linked task folder
    };
    for (const auto& c : cases) {
        if (c.leftover) test::write_leftover(c.path);
        else write_file(c.path, "in progress");
    }
    fs::create_directory_symlink(outside, docs("linked"));
    // Old ones that are no regular file: a FIFO and a link go (what the link points to stays), a
    // folder stays whole.
    write_file(outside / "kept.txt", "kept");
    pm::test::plant("fifo", dir() / "tasks.jsonl.tmp.4242.5", outside);
    pm::test::plant("link", docs("a") / "verify.md.tmp.4242.6", outside / "kept.txt");
    pm::test::plant("folder", dir() / "tasks.jsonl.tmp.4242.7", outside);
    for (const char* name : {"tasks.jsonl.tmp.4242.5", "tasks.jsonl.tmp.4242.7"}) pm::test::make_old(dir() / name);
    pm::test::make_old(docs("a") / "verify.md.tmp.4242.6");
    auto store = open();
    EXPECT_TRUE(store->ensure_writable());
    EXPECT_TRUE(run(store->get("a")).has_value());
    for (const auto& c : cases) EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), c.kept) << c.path;
    EXPECT_TRUE(fs::is_directory(docs("a")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / "tasks.jsonl.tmp.4242.5")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(docs("a") / "verify.md.tmp.4242.6")));
    EXPECT_EQ(read_file(outside / "kept.txt"), "kept");
    EXPECT_TRUE(fs::is_directory(dir() / "tasks.jsonl.tmp.4242.7" / "inside"));
}

// The file goes out in chunks of a kept buffer: lines that fill several chunks, and a line larger
// than a chunk, which goes out as it is, make the same file as one write would.
TEST_F(TaskStoreTest, ChunkedRewritesMakeTheWholeFile) {
    std::vector<Task> seed;
    for (int i = 0; i < 3000; ++i) {
        seed.push_back(make_task("t" + std::to_string(i), TaskStatus::todo, i));
        seed.back().description = std::string(700 + i % 13, 'a' + i % 26);
    }
    seed[1500].description = std::string(TaskStore::kWriteChunk + 17, 'z');
    auto store = open_with(seed);
    auto changed = run(store->update_status(to("t0", TaskStatus::running)));
    ASSERT_TRUE(changed) << changed.error();
    seed[0] = changed->task;
    EXPECT_EQ(read_file(file()), lines_of(seed));
}

// A change writes the changed task's new line and every other task's line as it was; a line
// loaded in another form (spaces, an unknown key) is written back in the record's own form.
TEST_F(TaskStoreTest, AChangeReserialisesOnlyTheChangedTask) {
    const auto a = make_task("a", TaskStatus::todo, 10), b = make_task("b", TaskStatus::todo, 20);
    auto c = make_task("c", TaskStatus::todo, 30);
    c.description = "ünïcödé \"quoted\"\n";
    std::string loose = task_to_compact_json(c);
    loose.insert(1, R"("unknownKey":[1,2], )");
    write_file(file(), task_to_compact_json(a) + "\n" + task_to_compact_json(b) + "\n  " + loose + " \r\n");
    auto store = open();
    ASSERT_TRUE(store->ensure_writable());
    auto listed = run(store->list({}));

    auto changed = run(store->update_status(to("b", TaskStatus::running)));
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_EQ(read_file(file()), task_to_compact_json(a) + "\n" + task_to_compact_json(changed->task) + "\n" +
                                     task_to_compact_json(c) + "\n");
    ASSERT_TRUE(run(store->update_status(to("b", TaskStatus::stopped))));
    EXPECT_EQ(lines_of({a, run(store->get("b")).value(), c}), read_file(file()));

    // A list taken before the changes still shows the tasks as they were then.
    ASSERT_EQ(listed.size(), 3u);
    for (const auto& task : listed) {
        EXPECT_EQ(task->status, TaskStatus::todo);
        EXPECT_TRUE(task->status_history.empty());
    }
}

// The store keeps a task as its line and reads it back when asked; a task whose line reads back
// otherwise (a runtime configuration in another form than the line writes it, a text that is no
// UTF-8) still comes back from get and list as it was made, and from the file after a reopen.
TEST_F(TaskStoreTest, TasksComeBackAsTheyWereMade) {
    auto plain = make_task("plain", TaskStatus::todo, 1);
    plain.runtime_config = R"({"b":1,"a":[2]})";
    auto spaced = make_task("spaced", TaskStatus::todo, 2);
    spaced.runtime_config = R"({"b": 1, "a": 2})";
    auto bytes = make_task("bytes", TaskStatus::todo, 3);
    bytes.name = "not utf-8 \xff";
    auto store = open();
    for (const Task& task : {plain, spaced, bytes}) {
        ASSERT_TRUE(run([&]() -> runtime::awaitable<Result<void>> {
            auto write = co_await store->lock_write();
            co_return co_await store->commit_task_locked(write, task);
        }()));
    }
    EXPECT_EQ(read_file(file()), lines_of({plain, spaced, bytes}));
    TaskListFilter all;
    std::map<std::string, Task> listed;
    for (const TaskRef& task : run(store->list(all))) listed.emplace(task->id, *task);
    for (const Task& task : {plain, spaced, bytes}) {
        EXPECT_EQ(run(store->get(task.id)).value(), task);
        EXPECT_EQ(listed.at(task.id), task);
    }

    auto reopened = open();
    for (const Task& task : {plain, spaced, bytes}) {
        EXPECT_EQ(run(reopened->get(task.id)).value(), parse_task(task_to_compact_json(task)).value());
    }
    EXPECT_EQ(run(reopened->get("spaced"))->runtime_config, R"({"a":2,"b":1})");
    EXPECT_EQ(read_file(file()), lines_of({plain, spaced, bytes}));
}

// A change puts its record into the kept file content and list order without sorting again:
// after each kind of change (newer, older, a tie, a moved creation time, an added task, a failed
// rewrite, a rewrite of the whole map) the file and the list are what a fresh sort of the records
// gives, a snapshot taken before keeps the tasks as they were, and a reopened store reads the same.
TEST_F(TaskStoreTest, ChangesKeepTheOrdersAFreshSortGives) {
    struct Step {
        const char* id;
        std::int64_t created;
        std::int64_t updated;
        bool persist_fails = false;
        bool whole_map = false;
    };
    const Step steps[] = {
        {"b", 20, 50},                // changed last: first in the list
        {"e", 25, 60},                // added between b and c in the file
        {"a", 10, 5},                 // changed to an older time: last in the list
        {"c", 5, 45},                 // created earlier: first in the file
        {"d", 40, 60},                // ties with e: the later change comes first
        {"b", 20, 70, true},          // refused: nothing moves
        {"e", 25, 60},                // the same times again: its file place, first of its ties
        {"c", 45, 80},                // created later: from first to last in the file
        {"f", 1, 1},                  // added in front of every other
        {"d", 40, 90, false, true},   // the whole map written again
        {"b", 46, 95},                // then one change of the kept content: moved behind c
        {"g", 99, 99},                // added last
    };
    std::vector<Task> model;
    std::map<std::string, int> changed_at;  // step of the last accepted change; 0 for the seed
    const std::pair<const char*, std::int64_t> seeds[] = {{"a", 10}, {"b", 20}, {"c", 30}, {"d", 40}};
    for (auto [id, at] : seeds) model.push_back(make_task(id, TaskStatus::todo, at));
    auto store = open_with(model);
    TaskListFilter everything;
    everything.include_deleted = true;
    everything.include_managed = true;

    int number = 0;
    for (const Step& step : steps) {
        ++number;
        SCOPED_TRACE(std::string("step ") + std::to_string(number) + " " + step.id);
        auto before = run(store->snapshot());
        const std::size_t size_before = before->size();
        std::optional<Task> task_before;
        if (auto kept = before->find(step.id); kept != before->end()) task_before = kept->second->task();
        const std::string file_before = read_file(file());
        auto found = std::find_if(model.begin(), model.end(), [&](const Task& t) { return t.id == step.id; });
        Task changed = found == model.end() ? make_task(step.id) : *found;
        changed.created_at = step.created;
        changed.updated_at = step.updated;
        changed.description = "step " + std::to_string(number);
        if (step.persist_fails) break_rewrites();
        Result<void> committed = run([&]() -> runtime::awaitable<Result<void>> {
            auto write = co_await store->lock_write();
            if (!step.whole_map) co_return co_await store->commit_task_locked(write, changed);
            TaskMap next = store->tasks_locked();
            next.insert_or_assign(changed.id, *make_stored_task(changed));
            co_return co_await store->commit_locked(write, std::move(next));
        }());
        mend_rewrites();
        if (step.persist_fails) {
            EXPECT_FALSE(committed);
            EXPECT_EQ(read_file(file()), file_before);
        } else {
            ASSERT_TRUE(committed) << committed.error();
            if (found == model.end()) model.push_back(changed);
            else *found = changed;
            changed_at[step.id] = number;
        }

        std::vector<Task> by_creation = model;
        std::sort(by_creation.begin(), by_creation.end(),
                  [](const Task& l, const Task& r) { return l.created_at < r.created_at; });
        EXPECT_EQ(read_file(file()), lines_of(by_creation));
        std::vector<Task> by_change = model;
        std::sort(by_change.begin(), by_change.end(), [&](const Task& l, const Task& r) {
            if (l.updated_at != r.updated_at) return l.updated_at > r.updated_at;
            return changed_at[l.id] > changed_at[r.id];
        });
        std::vector<std::string> expected_ids, listed_ids;
        for (const Task& t : by_change) expected_ids.push_back(t.id);
        for (const TaskRef& t : run(store->list(everything))) listed_ids.push_back(t->id);
        EXPECT_EQ(listed_ids, expected_ids);
        for (const Task& t : model) EXPECT_EQ(run(store->get(t.id)).value(), t);

        // The snapshot still holds the records of before the change.
        EXPECT_EQ(before->size(), size_before);
        auto kept = before->find(step.id);
        if (!task_before) {
            EXPECT_TRUE(kept == before->end());
        } else {
            ASSERT_TRUE(kept != before->end());
            EXPECT_EQ(kept->second->task(), *task_before);
        }
    }
    auto reopened = open();
    EXPECT_EQ(run(reopened->snapshot())->size(), model.size());
    for (const Task& t : model) EXPECT_EQ(run(reopened->get(t.id)).value(), t);
}

TEST_F(TaskStoreTest, FailedRewriteChangesNothing) {
    auto store = open_with({make_task("a")});
    const std::string before = read_file(file());
    break_rewrites();
    auto failed = run(store->update_status(to("a", TaskStatus::running)));
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), HasSubstr(kBrokenRewrite));
    EXPECT_EQ(run(store->get("a"))->status, TaskStatus::todo);
    mend_rewrites();
    EXPECT_EQ(read_file(file()), before);
    EXPECT_TRUE(app->events_named("task:status-changed").empty());
    EXPECT_TRUE(scheduler->stopped().empty());
}

// A child process rewriting the file over and over is killed at a random moment: the file is
// always one whole version, never a mix or a truncation.
TEST_F(TaskStoreTest, RewriteSurvivesAKillInTheMiddle) {
    TaskMap small, large;
    for (int i = 0; i < 50; ++i) {
        small.emplace("s" + std::to_string(i), *make_stored_task(make_task("s" + std::to_string(i), TaskStatus::todo, i)));
    }
    for (int i = 0; i < 400; ++i) {
        auto t = make_task("l" + std::to_string(i), TaskStatus::done, i);
        t.description = std::string(200, 'x');
        large.emplace(t.id, *make_stored_task(t));
    }
    ASSERT_TRUE(TaskStore::write_tasks_file(dir() / "small" / "tasks.jsonl", small));
    ASSERT_TRUE(TaskStore::write_tasks_file(dir() / "large" / "tasks.jsonl", large));
    const std::string small_text = read_file(dir() / "small" / "tasks.jsonl");
    const std::string large_text = read_file(dir() / "large" / "tasks.jsonl");
    ASSERT_TRUE(TaskStore::write_tasks_file(file(), small));

    for (int round = 0; round < 8; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0;; ++i) {
                if (!TaskStore::write_tasks_file(file(), i % 2 ? small : large)) ::_exit(3);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * round));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer child ended by itself: " << status;
        const std::string now = read_file(file());
        EXPECT_TRUE(now == small_text || now == large_text) << "round " << round << ": " << now.size() << " bytes";
        auto store = open();
        EXPECT_TRUE(store->ensure_writable()) << store->read_only_reason().value_or("");
    }
}

// ---- Lookups and lists ----
TEST_F(TaskStoreTest, ListFiltersAndOrder) {
    auto a = make_task("a", TaskStatus::done);
    a.updated_at = 30;
    a.tags = {"Work"};
    auto b = make_task("b", TaskStatus::todo);
    b.updated_at = 20;
    b.tags = {"work", "home"};
    b.workspace_id = "other";
    auto deleted = make_task("d", TaskStatus::done);
    deleted.deleted = true;
    auto managed = make_task("m", TaskStatus::done);
    managed.managed_kind = "memory_gardener";
    auto c = make_task("c", TaskStatus::deleted);  // status deleted but not flagged: stays listed
    c.updated_at = 10;
    auto store = open_with({a, b, deleted, managed, c});

    auto ids = [&](const std::string& filter_json) {
        auto filter = task_list_filter_from_json(Json::parse(filter_json));
        EXPECT_TRUE(filter) << filter.error();
        std::vector<std::string> out;
        for (const auto& t : run(store->list(*filter))) out.push_back(t->id);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(ids("{}"), (V{"a", "b", "c"}));
    EXPECT_EQ(ids(R"({"includeDeleted":null,"unknown":1})"), (V{"a", "b", "c"}));
    EXPECT_EQ(ids(R"({"status":"done"})"), (V{"a"}));
    EXPECT_EQ(ids(R"({"status":["done"]})"), (V{"a"}));
    EXPECT_EQ(ids(R"({"status":[]})"), V{});
    EXPECT_EQ(ids(R"({"tag":"WORK"})"), (V{"a", "b"}));
    EXPECT_EQ(ids(R"({"workspaceId":"other"})"), (V{"b"}));
    EXPECT_EQ(ids(R"({"includeDeleted":true,"includeManaged":true,"status":"done"})").size(), 3u);

    auto bad = task_list_filter_from_json(Json::parse(R"({"status":"finished"})"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "data did not match any variant of untagged enum StatusFilter");

    EXPECT_TRUE(run(store->get("m")));
    auto refused = run(store->get_ordinary("m"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Managed scheduled jobs are internal and cannot be managed from ordinary Task surfaces");
    EXPECT_EQ(code_of(run(store->get_ordinary("zz")).error()), "not_found");
    EXPECT_TRUE(run(store->get_ordinary("d")));
}

// The supervisor's persisted-owner check asks the store it is given, managed jobs included.
TEST_F(TaskStoreTest, StoreAnswersWhetherATaskProtectsASession) {
    EXPECT_FALSE(run(stored_task_protects_session(nullptr, "s1")));

    auto single = make_task("single", TaskStatus::running);
    single.dispatch_origin = TaskDispatchOrigin::direct;
    single.run_mode = TaskRunMode::single_session;
    single.session_ids = {"s1"};
    single.managed_kind = "memory_gardener";
    auto attached = make_task("attached", TaskStatus::stopped);
    attached.dispatch_origin = TaskDispatchOrigin::attached_session;
    attached.session_ids = {"s2"};
    auto gone = make_task("gone", TaskStatus::stopped);
    gone.dispatch_origin = TaskDispatchOrigin::attached_session;
    gone.session_ids = {"s3"};
    gone.deleted = true;
    auto store = open_with({single, attached, gone});

    EXPECT_TRUE(run(stored_task_protects_session(store, "s1")));
    EXPECT_TRUE(run(stored_task_protects_session(store, "s2")));
    EXPECT_FALSE(run(stored_task_protects_session(store, "s3")));
    EXPECT_FALSE(run(stored_task_protects_session(store, "other")));
}

TEST_F(TaskStoreTest, EmitBeforeAppHandleDoesNothing) {
    app_slot = std::make_shared<core::AppHandleSlot>();
    open()->emit_event("task:status-changed", Json::object());
    EXPECT_TRUE(app->events().empty());
}

// ---- Status machine ----
TEST_F(TaskStoreTest, AcceptedChangesChainTheirHistory) {
    auto store = open_with({make_task("a")});
    EXPECT_EQ(code_of(run(store->update_status(to("a", TaskStatus::done))).error()), "invalid_transition");
    for (auto target : {TaskStatus::running, TaskStatus::done, TaskStatus::todo, TaskStatus::running}) {
        auto changed = run(store->update_status(to("a", target)));
        ASSERT_TRUE(changed) << changed.error();
        EXPECT_EQ(changed->task.updated_at, changed->transition.at);
    }
    auto t = run(store->get("a")).value();
    ASSERT_EQ(t.status_history.size(), 4u);
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(t.status_history[i].from, t.status_history[i - 1].to);
    EXPECT_EQ(t.status_history[0].from, TaskStatus::todo);
    EXPECT_FALSE(t.status_history[0].message);
    EXPECT_FALSE(t.status_history[0].source);
    // Stored on disk as in memory.
    EXPECT_EQ(run(open()->get("a")).value(), t);

    auto events = app->events_named("task:status-changed");
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].payload, Json::parse(R"({"taskId":"a","from":"todo","to":"running","actor":"user",)"
                                             R"("source":null,"message":null,"at":)" +
                                             std::to_string(t.status_history[0].at) + "}"));
    // Only the change to done stopped the task in the scheduler.
    EXPECT_EQ(scheduler->stopped(), (std::vector<std::string>{"a"}));
}

TEST_F(TaskStoreTest, RefusalsInTheirOrder) {
    using S = TaskStatus;
    using A = TransitionActor;
    using Src = TransitionSource;
    auto attached = make_task("att", S::done);
    attached.dispatch_origin = TaskDispatchOrigin::attached_session;
    auto gone = make_task("gone", S::todo);
    gone.deleted = true;
    auto store = open_with({make_task("todo"), make_task("run", S::running), make_task("done", S::done),
                            make_task("verify", S::running), attached, gone});
    ASSERT_TRUE(run(store->update_status(to("verify", S::verifying))));
    app->clear();
    struct Case {
        std::string id;
        S target;
        A actor;
        std::optional<Src> source;
        std::string expected;  // code, or the plain text
    };
    const std::string attached_text =
        "attached-session Tasks cannot be rerun; reopen or reclaim the Space work to create a new attached Task";
    const Case cases[] = {
        {"todo", S::todo, A::user, std::nullopt, "invalid_transition"},
        {"run", S::running, A::user, std::nullopt, "invalid_transition"},
        {"verify", S::todo, A::user, std::nullopt, "invalid_transition"},
        {"nope", S::deleted, A::user, std::nullopt, "invalid_transition"},
        {"nope", S::running, A::user, std::nullopt, "not_found"},
        {"gone", S::running, A::user, std::nullopt, "already_deleted"},
        {"done", S::archived, A::agent, Src::cli, "archive_user_only"},
        {"done", S::archived, A::system, std::nullopt, "archive_user_only"},
        {"run", S::done, A::agent, Src::ui, "agent_source_must_be_cli"},
        {"run", S::done, A::agent, std::nullopt, "agent_source_must_be_cli"},
        {"att", S::todo, A::agent, std::nullopt, "agent_source_must_be_cli"},
        {"att", S::todo, A::user, std::nullopt, attached_text},
        {"att", S::todo, A::system, Src::rerun, attached_text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + " -> " + std::string(as_str(c.target)));
        auto refused = run(store->update_status(to(c.id, c.target, c.actor, c.source)));
        ASSERT_FALSE(refused);
        EXPECT_EQ(code_of(refused.error()), c.expected);
    }
    auto deleted_refusal = TaskOpError::parse(run(store->update_status(to("todo", S::deleted))).error());
    EXPECT_EQ(deleted_refusal->message, "invalid transition from deleted to deleted");
    EXPECT_TRUE(app->events().empty());

    EXPECT_TRUE(run(store->update_status(to("run", S::done, A::agent, Src::cli))));
    EXPECT_TRUE(run(store->update_status(to("done", S::archived, A::user))));
}

TEST_F(TaskStoreTest, SchedulerStopFailureIsReturnedAfterTheChangeIsRecorded) {
    auto store = open_with({make_task("a", TaskStatus::running)});
    scheduler->stop_error = "Task scheduler app handle is unavailable";
    auto result = run(store->update_status(to("a", TaskStatus::blocked, TransitionActor::system,
                                              TransitionSource::watchdog, "stuck")));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Task scheduler app handle is unavailable");
    EXPECT_EQ(run(store->get("a"))->status, TaskStatus::blocked);
    EXPECT_EQ(notifier->notices().size(), 1u);
    auto events = app->events_named("task:status-changed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload["source"], "watchdog");
    EXPECT_EQ(events[0].payload["message"], "stuck");
}

TEST_F(TaskStoreTest, WithoutAppHandleTheChangeIsStoredSilently) {
    app_slot = std::make_shared<core::AppHandleSlot>();
    auto store = open_with({make_task("a", TaskStatus::running)});
    ASSERT_TRUE(run(store->update_status(to("a", TaskStatus::done))));
    EXPECT_EQ(run(open()->get("a"))->status, TaskStatus::done);
    EXPECT_TRUE(app->events().empty());
    EXPECT_TRUE(notifier->notices().empty());
}

// ---- Concurrency ----
runtime::awaitable<void> change_status(std::shared_ptr<TaskStore> store, TaskUpdateStatusInput input,
                                       std::atomic<int>* successes) {
    auto result = co_await store->update_status(std::move(input));
    if (result) ++*successes;
}

runtime::awaitable<void> bind_session(std::shared_ptr<TaskStore> store, std::string task_id, std::string session_id) {
    auto bound = co_await store->append_session(std::move(task_id), std::move(session_id));
    EXPECT_TRUE(bound) << bound.error();
}

TEST_F(TaskStoreTest, ConcurrentChangesOfDifferentAndOfTheSameTask) {
    std::vector<Task> seed;
    for (int i = 0; i < 16; ++i) seed.push_back(make_task("t" + std::to_string(i), TaskStatus::todo, i));
    auto store = open_with(seed);
    std::atomic<int> successes{0};
    std::vector<runtime::TaskHandle> handles;
    for (int i = 0; i < 16; ++i) {
        handles.push_back(runtime::spawn(change_status(store, to("t" + std::to_string(i), TaskStatus::running), &successes)));
        // The same task, many times: only one todo -> running can win.
        handles.push_back(runtime::spawn(change_status(store, to("t0", TaskStatus::running), &successes)));
        handles.push_back(runtime::spawn(bind_session(store, "t1", "s" + std::to_string(i))));
    }
    join(handles);
    EXPECT_EQ(successes.load(), 16);
    auto reopened = open();
    for (int i = 0; i < 16; ++i) EXPECT_EQ(run(reopened->get("t" + std::to_string(i)))->status, TaskStatus::running);
    EXPECT_EQ(run(reopened->get("t0"))->status_history.size(), 1u);
    EXPECT_EQ(run(reopened->get("t1"))->session_ids.size(), 16u);
}

// Waits (polling, never sleeping) until `count` changes wait for the store's write lock.
void wait_for_queued_changes(const TaskStore& store, std::size_t count) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (store.changes_waiting() < count && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    ASSERT_EQ(store.changes_waiting(), count);
}

// Changes that queue while another one holds the write lock share the write that follows it:
// eight status changes and two claims queued behind a held change make one rewrite with it (two
// at most), and each caller is answered only once the file on disk holds its change. Each queued
// change is checked against what the ones before it left, though not yet written: the second
// claim of a task sees the first one's and is refused, and left out. A write that fails fails
// every change in it with its error, and the store stays as it was.
TEST_F(TaskStoreTest, ChangesQueuedBehindAWriteShareTheNextOne) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the write fails" : "the write succeeds");
        std::vector<Task> seed;
        for (int i = 0; i < 8; ++i) seed.push_back(make_task("t" + std::to_string(i), TaskStatus::todo, i));
        seed.push_back(make_task("held", TaskStatus::todo, 8));
        seed.push_back(make_task("claimed", TaskStatus::todo, 9));
        auto store = open_with(seed);
        app->clear();
        pm::test::LogCapture log;
        // Whether the file on disk holds the task as `holds` wants it.
        auto on_disk = [this](const std::string& id, std::function<bool(const Task&)> holds) {
            std::istringstream lines(read_file(file()));
            for (std::string line; std::getline(lines, line);) {
                auto task = parse_task(line);
                if (task && task->id == id) return holds(*task);
            }
            return false;
        };
        struct Answer {
            Result<void> outcome = error(std::string("no answer"));
            bool on_disk = false;
        };
        std::vector<Answer> answers(10);
        auto change_status = [&](int i) -> runtime::awaitable<void> {
            const std::string id = "t" + std::to_string(i);
            auto changed = co_await store->update_status(to(id, TaskStatus::running));
            answers[i].outcome = changed ? ok() : Result<void>(error(changed.error()));
            answers[i].on_disk = co_await runtime::blocking(
                [&] { return on_disk(id, [](const Task& t) { return t.status == TaskStatus::running; }); });
        };
        auto claim = [&](int slot, std::string who) -> runtime::awaitable<void> {
            auto write = co_await store->lock_write();
            Task task = store->tasks_locked().at("claimed")->task();
            if (!task.tags.empty()) {
                answers[slot].outcome = error("claimed by " + task.tags[0]);
                co_return;
            }
            task.tags = {who};
            answers[slot].outcome = co_await store->commit_task_locked(write, task);
            answers[slot].on_disk = co_await runtime::blocking(
                [&] { return on_disk("claimed", [&](const Task& t) { return t.tags == std::vector<std::string>{who}; }); });
        };

        auto held = run(store->lock_write());
        std::vector<runtime::TaskHandle> handles;
        handles.push_back(runtime::spawn(claim(8, "first")));
        wait_for_queued_changes(*store, 1);
        handles.push_back(runtime::spawn(claim(9, "second")));
        wait_for_queued_changes(*store, 2);
        for (int i = 0; i < 8; ++i) handles.push_back(runtime::spawn(change_status(i)));
        wait_for_queued_changes(*store, 10);
        if (fails) break_rewrites();
        Task changed = run(store->get("held")).value();
        changed.description = "held";
        const Result<void> held_outcome =
            run([](TaskStore* s, TaskStore::WriteGuard* guard, Task task) -> runtime::awaitable<Result<void>> {
                co_return co_await s->commit_task_locked(*guard, task);
            }(store.get(), &held, changed));
        join(handles);

        EXPECT_EQ(answers[9].outcome.error(), "claimed by first");
        if (!fails) {
            const std::size_t rewrites = log.count("[task] atomically persisted");
            EXPECT_GE(rewrites, 1u);
            EXPECT_LE(rewrites, 2u);
            EXPECT_TRUE(held_outcome) << held_outcome.error();
            for (int slot = 0; slot < 9; ++slot) {
                SCOPED_TRACE(slot);
                ASSERT_TRUE(answers[slot].outcome) << answers[slot].outcome.error();
                EXPECT_TRUE(answers[slot].on_disk);
            }
            EXPECT_EQ(app->events_named("task:status-changed").size(), 8u);
            EXPECT_EQ(run(open()->get("claimed"))->tags, std::vector<std::string>{"first"});
            continue;
        }
        ASSERT_FALSE(held_outcome);
        EXPECT_THAT(held_outcome.error(), HasSubstr(kBrokenRewrite));
        for (int slot = 0; slot < 9; ++slot) {
            SCOPED_TRACE(slot);
            ASSERT_FALSE(answers[slot].outcome);
            EXPECT_EQ(answers[slot].outcome.error(), held_outcome.error());
        }
        for (int i = 0; i < 8; ++i) EXPECT_EQ(run(store->get("t" + std::to_string(i)))->status, TaskStatus::todo);
        EXPECT_TRUE(run(store->get("claimed"))->tags.empty());
        EXPECT_FALSE(run(store->get("held"))->description);
        EXPECT_TRUE(app->events_named("task:status-changed").empty());
        mend_rewrites();
        EXPECT_EQ(read_file(file()), lines_of(seed));
        ASSERT_TRUE(run(store->update_status(to("t3", TaskStatus::running))));
        EXPECT_EQ(run(open()->get("t3"))->status, TaskStatus::running);
    }
}

// Lists walk the order they took while changes go on: each one shows every task once, newest
// change first, whether a change came while it walked or not. Many tags, each compared in lower
// case by the tag filter, make the walks long enough for changes to come in the middle.
TEST_F(TaskStoreTest, ListsTakenDuringChangesSeeOneWholeOrder) {
    constexpr int kTasks = 300;
    std::vector<Task> seed;
    for (int i = 0; i < kTasks; ++i) {
        seed.push_back(make_task("t" + std::to_string(i), TaskStatus::todo, i));
        for (int k = 0; k < 40; ++k) seed.back().tags.push_back("Tag-" + std::to_string(k));
        seed.back().tags.push_back("Shared");
    }
    auto store = open_with(seed);
    TaskListFilter shared;
    shared.tag = "shared";
    std::atomic<bool> changing{true};
    std::atomic<int> lists{0};
    auto keep_listing = [](std::shared_ptr<TaskStore> store, TaskListFilter filter, std::atomic<bool>* changing,
                           std::atomic<int>* lists) -> runtime::awaitable<void> {
        do {
            auto listed = co_await store->list(filter);
            std::set<std::string> ids;
            for (std::size_t i = 0; i < listed.size(); ++i) {
                ids.insert(listed[i]->id);
                if (i > 0) EXPECT_GE(listed[i - 1]->updated_at, listed[i]->updated_at);
            }
            EXPECT_EQ(listed.size(), static_cast<std::size_t>(kTasks));
            EXPECT_EQ(ids.size(), static_cast<std::size_t>(kTasks));
            ++*lists;
            co_await runtime::yield();  // the change waiting on this loop goes on
        } while (changing->load());
    };
    std::vector<runtime::TaskHandle> listers;
    for (int i = 0; i < 4; ++i) listers.push_back(runtime::spawn(keep_listing(store, shared, &changing, &lists)));
    for (int i = 0; i < 20; ++i) {
        auto bound = run(store->append_session("t" + std::to_string(i * 7 % kTasks), "s" + std::to_string(i)));
        EXPECT_TRUE(bound) << bound.error();
    }
    changing = false;
    join(listers);
    EXPECT_GE(lists.load(), 4);
}

// ---- Session binding ----
TEST_F(TaskStoreTest, AppendAndSetExecutionSession) {
    auto t = make_task("a");
    t.session_ids = {"b", "a"};
    auto store = open_with({t});

    auto same = run(store->append_session("a", "a")).value();
    EXPECT_EQ(same.updated_at, 1);
    EXPECT_TRUE(app->events_named("task:session-appended").empty());

    auto added = run(store->append_session("a", "c")).value();
    EXPECT_EQ(added.session_ids, (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(task_bound_session_ids(added), (std::vector<std::string>{"a", "b", "c"}));
    auto events = app->events_named("task:session-appended");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, Json::parse(R"({"taskId":"a","sessionId":"c"})"));

    auto exec = run(store->set_execution_session_with_lifecycle_held("a", "b")).value();
    EXPECT_EQ(exec.preselected_session_id, "b");
    EXPECT_EQ(app->events_named("task:session-appended").size(), 1u);
    run(store->set_execution_session_with_lifecycle_held("a", "d")).value();
    EXPECT_EQ(app->events_named("task:session-appended").size(), 2u);
    EXPECT_EQ(run(open()->get("a"))->session_ids, (std::vector<std::string>{"b", "a", "c", "d"}));

    EXPECT_EQ(code_of(run(store->append_session("zz", "s")).error()), "not_found");
}

runtime::awaitable<void> start_running(std::shared_ptr<TaskStore> store, std::atomic<bool>* done) {
    TaskUpdateStatusInput input;
    input.task_id = "a";
    input.target = TaskStatus::running;
    input.actor = TransitionActor::user;
    auto changed = co_await store->update_status(std::move(input));
    EXPECT_TRUE(changed) << changed.error();
    *done = true;
}

// A session bound while the change to running waits for the session locks makes the change lock
// again, now also waiting for the new session.
TEST_F(TaskStoreTest, ProtectionLockingRetriesWhenTheSessionsChange) {
    auto t = make_task("a");
    t.run_mode = TaskRunMode::single_session;
    t.session_ids = {"s1"};
    auto store = open_with({t});

    SessionLifecycleGuard s1, s2;
    run([](LockTable locks, SessionLifecycleGuard* a, SessionLifecycleGuard* b) -> runtime::awaitable<bool> {
        *a = co_await acquire_session_lifecycle(locks, one_id("s1"));
        *b = co_await acquire_session_lifecycle(locks, one_id("s2"));
        co_return true;
    }(session_locks, &s1, &s2));

    std::atomic<bool> done{false};
    auto handle = runtime::spawn(start_running(store, &done));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(done.load());
    // A todo task protects nothing, so binding needs no session lock.
    ASSERT_TRUE(run(store->append_session("a", "s2")));
    s1.release();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(done.load()) << "the change went ahead without the new session's lock";
    s2.release();
    join({handle});
    EXPECT_TRUE(done.load());
    EXPECT_EQ(run(store->get("a"))->status, TaskStatus::running);
}

} // namespace
} // namespace pm::tasks
