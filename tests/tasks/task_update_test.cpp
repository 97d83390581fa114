/*
 * Drives TaskStore::update from a JSON request through to the files on disk. A test seeds
 * tasks.jsonl, opens a store on it, sends updates, and compares the returned record with the store
 * file, the task.md document or a second store opened on the same folder. The fixture shares its
 * scheduler and cron objects with the store, so setting a field on them before a call steers what
 * the update is told. The last two tests skip the JSON reader and spawn update coroutines, which
 * must be joined before their results are read.
 */
#include "tasks/task_store.hpp"

#include "pm/json.hpp"
#include "tasks_test_util.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

namespace pm::tasks {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using test::make_task;
using test::join;
using test::one_id;
using test::read_file;
using test::run;
using test::write_file;

class TaskUpdateTest : public test::TaskStoreFixture {
protected:
    // Adds the id to the request, so the tables below leave it out, then blocks until the store
    // answers. A request the reader turns down comes back with the prefix "reader: ", so it cannot
    // pass for one of the store's own refusals.
    Result<Task> update(TaskStore& store, const std::string& id, Json request) {
        request["id"] = id;
        auto input = task_update_input_from_json(request);
        if (!input) return error("reader: " + input.error());
        return run(store.update(std::move(*input)));
    }
};

TEST_F(TaskUpdateTest, InputReading) {
    struct Case {
        std::string json;
        bool readable;
    };
    // Null counts as "not sent" for runtimeConfig and name, but a clear flag has to be a real
    // boolean. Keys that are no update fields, such as status, do not make the request unreadable,
    // whatever their type.
    const Case cases[] = {
        {R"({"id":"a"})", true},
        {R"({})", false},
        {R"({"id":"a","status":"done","workspaceId":"w","sessionIds":[1]})", true},
        {R"({"id":"a","clearProviderOverride":null})", false},
        {R"({"id":"a","clearMcpOverride":false,"runtimeConfig":null,"name":null})", true},
        {R"({"id":"a","notificationPatch":{"desktop":5}})", false},
        {R"({"id":"a","notificationPatch":{"events":"done"}})", false},
        {R"({"id":"a","intervalMinutes":-1})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(task_update_input_from_json(Json::parse(c.json)).has_value(), c.readable);
    }
    // Inside a notificationPatch null has a meaning of its own: it asks for the field to be
    // cleared, which differs from leaving the key out.
    auto patch = task_update_input_from_json(Json::parse(R"({"id":"a","notificationPatch":{"desktop":null}})"));
    EXPECT_EQ(patch->notification_patch->desktop.kind, NotificationFieldPatch<bool>::Kind::clear);
    // At the top level the same null leaves the optional empty, so the store sees no request to
    // change the config.
    EXPECT_FALSE(task_update_input_from_json(Json::parse(R"({"id":"a","runtimeConfig":null})"))->runtime_config);
}

TEST_F(TaskUpdateTest, RefusalsInTheirOrderChangeNothing) {
    auto gone = make_task("gone");
    gone.deleted = true;
    auto aligned = make_task("aligned", TaskStatus::done);
    aligned.dispatch_origin = TaskDispatchOrigin::ai_aligned;
    // Each seed reaches a different check: an editable task, a running one, a deleted one, an
    // ai-aligned one, and a finished one that may still be edited.
    auto store = open_with({make_task("todo"), make_task("run", TaskStatus::running), gone, aligned,
                            make_task("done", TaskStatus::done)});
    write_file(docs("todo") / "task.md", "old prompt");
    // The recording cron matches on the expression but words its refusal around the timezone,
    // which is why the expected text for a bad expression speaks of a timezone.
    cron->refused = {"61 * * * *"};
    // Taken after the store has opened, so the later comparison covers the refused updates alone.
    const std::string before = read_file(file());

    // The recording scheduler reports this projection for whatever id it is asked about. The id
    // "nope" does not exist, yet the execution refusal is what comes back, so that check runs
    // ahead of the lookup.
    scheduler->projection = ExecutionProjection{TaskExecutionState::stop_failed, std::string("stuck")};
    EXPECT_EQ(update(*store, "nope", Json::object()).error(),
              "cannot edit a Task while its current execution is unresolved");
    // Left in place, the projection would hide the refusals the table is about.
    scheduler->projection.reset();

    struct Case {
        std::string id;
        std::string request;
        std::string expected;  // an error code, or the plain text
    };
    // Several requests could fail in more than one way or carry a valid part as well. The cron
    // case also sends a usable prompt, so a document written before the cron check would show up
    // in the task.md comparison below.
    const Case cases[] = {
        {"nope", R"({})", "not_found"},
        {"gone", R"({"tags":["x"]})", "already_deleted"},
        {"run", R"({"tags":["x"]})", "update_rejected_running"},
        {"todo", R"({"executionMode":"loop"})", "Loop task mode is retired; use a Session Goal"},
        {"todo", R"({"clearProviderOverride":true,"providerId":" "})",
         "providerId 与 clearProviderOverride=true 冲突 — 调用方必须二选一"},
        {"todo", R"({"clearMcpOverride":true,"mcpEnabledServers":[]})",
         "mcpEnabledServers 与 clearMcpOverride=true 冲突 — 调用方必须二选一"},
        {"todo", R"({"notification":{},"notificationPatch":{}})",
         "notification 与 notificationPatch 不能同时设置 — 调用方必须二选一"},
        {"todo", R"({"name":"   "})", "task name is empty"},
        {"todo", R"({"providerId":"p"})",
         "providerId 必须与 model 配对设置 — 选了 provider 后请同时选择该 provider 下的具体 model"},
        {"todo", R"({"cronExpression":"61 * * * *","prompt":"a valid prompt"})",
         "cron expression invalid: Invalid timezone '' for cron expression"},
        {"todo", R"({"prompt":" \n "})", "prompt is empty"},
        {"aligned", R"({"prompt":"do it"})", "ai-aligned tasks use /task-implement; edit alignment.md instead"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + " " + c.request);
        auto refused = update(*store, c.id, Json::parse(c.request));
        ASSERT_FALSE(refused);
        // code_of yields the code when the text parses as a TaskOpError and the text itself
        // otherwise, so one column can hold both kinds.
        EXPECT_EQ(code_of(refused.error()), c.expected);
    }
    EXPECT_EQ(read_file(file()), before);
    EXPECT_EQ(read_file(docs("todo") / "task.md"), "old prompt");
    // The refusal for an ai-aligned task comes before its document folder is created.
    EXPECT_FALSE(fs::exists(docs("aligned")));
    // Being done does not block an edit the way running does. This goes last because it succeeds
    // and so rewrites the file compared above.
    EXPECT_TRUE(update(*store, "done", Json::parse(R"({"tags":["x"]})")));
}

TEST_F(TaskUpdateTest, FieldRules) {
    using Check = std::function<void(const Task& before, const Task& after)>;
    struct Case {
        std::string name;
        std::function<void(Task&)> seed;
        std::string request;
        Check check;
    };
    // Fills both kinds of schedule, cron and interval, together with the start and the window, so
    // each case can show which of them a request drops. make_task has already set the recurring
    // mode.
    auto cron_task = [](Task& t) {
        t.cron_expression = "0 9 * * *";
        t.cron_timezone = "Asia/Shanghai";
        t.interval_minutes = 15;
        t.start_at = "2025-01-01T00:00:00Z";
        t.recurring_window = RecurringWindow{"UTC", "08:00", "20:00"};
    };
    // A provider with its model, plus a runtime with a config; the clear flags below act on these
    // pairs.
    auto with_provider = [](Task& t) {
        t.provider_id = "p";
        t.model = "m";
        t.runtime = "builtin";
        t.runtime_config = R"({"a":1})";
    };
    const Case cases[] = {
        {"only the id", [](Task& t) { t.dispatch_at = 5; }, R"({})",
         [](const Task& b, const Task& a) {
             // The seed carries updated_at 1, so a stamp from the present is greater.
             EXPECT_GT(a.updated_at, b.updated_at);
             EXPECT_FALSE(a.dispatch_at);  // recurring tasks carry no dispatch time
             // Undoes the two expected differences in a copy and compares the whole record, so a
             // change to some other field fails here without being named.
             Task same = a;
             same.updated_at = b.updated_at;
             same.dispatch_at = b.dispatch_at;
             EXPECT_EQ(same, b);
         }},
        {"verbatim texts", [](Task&) {}, R"({"name":" N ","description":"","runtime":"","model":"","permissionMode":"  "})",
         [](const Task&, const Task& a) {
             // The name keeps its surrounding spaces, although a name made only of spaces is
             // refused in the test above.
             EXPECT_EQ(a.name, " N ");
             EXPECT_EQ(a.description, "");
             EXPECT_EQ(a.runtime, "");
             EXPECT_FALSE(a.model);
             // A permissionMode of two spaces counts as no value.
             EXPECT_FALSE(a.permission_mode);
         }},
        {"null runtimeConfig", with_provider, R"({"runtimeConfig":null})",
         [](const Task& b, const Task& a) { EXPECT_EQ(a.runtime_config, b.runtime_config); }},
        {"interval alone drops cron", cron_task, R"({"intervalMinutes":10})",
         [](const Task&, const Task& a) {
             EXPECT_FALSE(a.cron_expression);
             EXPECT_FALSE(a.cron_timezone);
             EXPECT_EQ(a.interval_minutes, 10u);
             // The start time survives a switch to an interval; the next case shows a new cron
             // expression removing it.
             EXPECT_TRUE(a.start_at);
         }},
        {"cron wins over interval", cron_task,
         R"({"cronExpression":"0 10 * * *","intervalMinutes":30,"recurringWindow":{"timezone":"UTC","start":"01:00","end":"02:00"}})",
         [](const Task&, const Task& a) {
             EXPECT_EQ(a.cron_expression, "0 10 * * *");
             // The request names no timezone, so the stored one stays with the new expression.
             EXPECT_EQ(a.cron_timezone, "Asia/Shanghai");
             // Both intervals are gone, the seeded 15 and the 30 sent along with the cron
             // expression.
             EXPECT_FALSE(a.interval_minutes);
             EXPECT_FALSE(a.start_at);
             EXPECT_EQ(a.recurring_window->start, "01:00");  // sent with the cron expression: kept
         }},
        {"blank cron", cron_task, R"({"cronExpression":"   "})",
         [](const Task&, const Task& a) {
             EXPECT_FALSE(a.cron_expression);
             // An expression of spaces clears the cron fields, and the seeded interval of 15 is
             // still there to schedule by.
             EXPECT_EQ(a.interval_minutes, 15u);
             EXPECT_TRUE(a.start_at);
         }},
        {"to once",
         [&](Task& t) {
             cron_task(t);
             t.run_mode = TaskRunMode::new_session;
             t.end_conditions = TaskEndConditions{};
             t.dispatch_at = 7;
         },
         R"({"executionMode":"once"})",
         [](const Task&, const Task& a) {
             // Leaving recurring mode clears the whole schedule in one step, including
             // dispatch_at, which the request does not mention.
             EXPECT_FALSE(a.run_mode || a.end_conditions || a.interval_minutes || a.cron_expression ||
                          a.cron_timezone || a.start_at || a.recurring_window || a.dispatch_at);
         }},
        {"to scheduled", [&](Task& t) { cron_task(t); t.dispatch_at = 7; },
         R"({"executionMode":"scheduled","endConditions":{"deadline":9,"maxExecutions":3,"aiCanExit":false}})",
         [](const Task&, const Task& a) {
             // The deadline of 9 is dropped for a scheduled task, while the limit of 3 executions
             // and aiCanExit are kept.
             EXPECT_EQ(a.end_conditions, (TaskEndConditions{std::nullopt, 3, false}));
             // A scheduled task keeps its dispatch time; the same field was removed from the
             // recurring task in the first case.
             EXPECT_EQ(a.dispatch_at, 7);
             EXPECT_FALSE(a.cron_expression || a.interval_minutes || a.start_at || a.recurring_window);
         }},
        {"legacy loop task", [](Task& t) { t.execution_mode = TaskExecutionMode::loop; t.start_at = "x"; },
         R"({"tags":["x"]})",
         [](const Task&, const Task& a) {
             // A stored loop task can still be edited as long as the request does not ask for loop
             // mode, which is refused above.
             EXPECT_EQ(a.tags, (std::vector<std::string>{"x"}));
             EXPECT_FALSE(a.start_at);
         }},
        {"clear provider", with_provider, R"({"clearProviderOverride":true,"providerId":""})",
         [](const Task&, const Task& a) { EXPECT_FALSE(a.provider_id || a.model); }},
        {"clear runtime keeps the provider on builtin", with_provider,
         R"({"clearRuntimeOverride":true,"runtime":"codex"})",
         [](const Task&, const Task& a) {
             // The clear flag beats the "codex" sent with it. With a provider set the runtime
             // stays at builtin rather than becoming empty, and the config goes.
             EXPECT_EQ(a.runtime, "builtin");
             EXPECT_FALSE(a.runtime_config);
         }},
        {"clear runtime without a provider", [](Task& t) { t.runtime = "codex"; },
         R"({"clearRuntimeOverride":true})", [](const Task&, const Task& a) { EXPECT_FALSE(a.runtime); }},
        {"empty patch", [](Task&) {}, R"({"notificationPatch":{}})",
         [](const Task&, const Task& a) { EXPECT_FALSE(a.notification); }},
        {"desktop back to its default", [](Task&) {}, R"({"notificationPatch":{"desktop":null}})",
         [](const Task&, const Task& a) { EXPECT_EQ(a.notification, NotificationConfig{}); }},
        {"channel removed, the rest kept",
         [](Task& t) {
             t.notification = NotificationConfig{false, std::string("bot"), std::string("th"),
                                                 std::vector<std::string>{"done"}};
         },
         R"({"notificationPatch":{"botChannelId":null}})",
         [](const Task&, const Task& a) {
             // Only the field patched with null is reset; desktop, the thread and the event list
             // keep their seeded values.
             EXPECT_EQ(a.notification, (NotificationConfig{false, std::nullopt, std::string("th"),
                                                           std::vector<std::string>{"done"}}));
         }},
        {"status is not a field", [](Task&) {}, R"({"status":"done","executor":"user"})",
         [](const Task&, const Task& a) {
             // The status in the request is passed over without an error, while executor, sent
             // beside it, does change from agent to user.
             EXPECT_EQ(a.status, TaskStatus::todo);
             EXPECT_EQ(a.executor, TaskExecutor::user);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Task seeded = make_task("t");
        c.seed(seeded);
        // open_with overwrites tasks.jsonl, so a case starts from its own seed and not from the
        // result of the one before.
        auto store = open_with({seeded});
        auto updated = update(*store, "t", Json::parse(c.request));
        ASSERT_TRUE(updated) << updated.error();
        c.check(seeded, *updated);
        EXPECT_EQ(run(open()->get("t")).value(), *updated);  // as stored on disk
    }
    EXPECT_TRUE(task_events().empty());  // updates announce nothing
}

// A failed store rewrite leaves task.md as it was: the previous prompt, or no document at all.
TEST_F(TaskUpdateTest, PromptIsWrittenAndPutBackWhenThePersistFails) {
    auto store = open_with({make_task("a"), make_task("b")});
    ASSERT_TRUE(update(*store, "a", Json{{"prompt", " new prompt \n"}}));
    // The document holds the prompt exactly as sent, with its leading space and line end.
    EXPECT_EQ(read_file(docs("a") / "task.md"), " new prompt \n");

    const std::string before = read_file(file());
    // Moves the store file aside and puts a folder in its place, so the persist fails at its
    // rename; the snapshot has to be taken first.
    break_rewrites();
    auto failed = update(*store, "a", Json{{"prompt", "newer"}, {"tags", {"t"}}});
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), StartsWith(kBrokenRewrite));
    EXPECT_EQ(read_file(docs("a") / "task.md"), " new prompt \n");
    // Putting the old prompt back must not leave a temporary beside task.md.
    for (const auto& entry : fs::directory_iterator(docs("a")))
        EXPECT_FALSE(entry.path().filename().string().starts_with("task.md.tmp")) << entry.path();

    // Task b has had no document so far, so undoing its first prompt means that no task.md
    // remains.
    EXPECT_FALSE(update(*store, "b", Json{{"prompt", "first"}}));
    EXPECT_FALSE(fs::exists(docs("b") / "task.md"));
    // Moves the kept file back to its usual name, which the comparison on the next line needs.
    mend_rewrites();
    EXPECT_EQ(read_file(file()), before);
    // Asks the store that saw the failure, not a reopened one: its records in memory must not have
    // taken the tag either.
    EXPECT_TRUE(run(store->get("a"))->tags.empty());
}

// The store and the input live in the coroutine's own frame, but the counter is a plain pointer,
// so the caller has to join before its counter goes out of scope.
runtime::awaitable<void> update_task(std::shared_ptr<TaskStore> store, TaskUpdateInput input,
                                     std::atomic<int>* successes) {
    auto result = co_await store->update(std::move(input));
    // An ASSERT would expand to a plain return, which a coroutine does not allow; hence EXPECT and
    // the separate test below.
    EXPECT_TRUE(result) << result.error();
    if (result) ++*successes;
}

TEST_F(TaskUpdateTest, ConcurrentUpdatesOfDifferentTasksAndOfTheSameTask) {
    std::vector<Task> seed;
    // Makes t0 to t16: t0 is the one all rounds fight over, the others get one update apiece.
    for (int i = 0; i <= 16; ++i) seed.push_back(make_task("t" + std::to_string(i), TaskStatus::todo, i));
    auto store = open_with(seed);
    std::atomic<int> successes{0};
    std::vector<runtime::TaskHandle> handles;
    for (int i = 1; i <= 16; ++i) {
        TaskUpdateInput other;
        other.id = "t" + std::to_string(i);
        other.tags = std::vector<std::string>{"tag-" + std::to_string(i)};
        handles.push_back(runtime::spawn(update_task(store, std::move(other), &successes)));
        // The same task, many times: record and document must come from one and the same update.
        TaskUpdateInput same;
        same.id = "t0";
        same.tags = std::vector<std::string>{"same-" + std::to_string(i)};
        same.prompt = "prompt-" + std::to_string(i);
        handles.push_back(runtime::spawn(update_task(store, std::move(same), &successes)));
    }
    join(handles);
    // Sixteen rounds with two updates each; none may be refused or lost.
    EXPECT_EQ(successes.load(), 32);

    auto reopened = open();
    for (int i = 1; i <= 16; ++i) {
        auto t = run(reopened->get("t" + std::to_string(i))).value();
        EXPECT_EQ(t.tags, (std::vector<std::string>{"tag-" + std::to_string(i)}));
        // The record in the running store and the one read afresh from disk must agree after the
        // race.
        EXPECT_EQ(t, run(store->get(t.id)).value());
    }
    auto t0 = run(reopened->get("t0")).value();
    ASSERT_EQ(t0.tags.size(), 1u);
    // Which update came last is open, so only the pairing is checked: the tag "same-7" without its
    // first five characters gives "7", and the document must then read "prompt-7".
    EXPECT_EQ("prompt-" + t0.tags[0].substr(5), read_file(docs("t0") / "task.md"));
}

// An attached task that still protects its sessions takes the lock of the execution session it
// is given before the change is written.
TEST_F(TaskUpdateTest, NewExecutionSessionIsLockedFirst) {
    auto t = make_task("a", TaskStatus::blocked);
    t.dispatch_origin = TaskDispatchOrigin::attached_session;
    t.session_ids = {"s1"};
    auto store = open_with({t});
    // Takes the lock of s2 from the very table the store was given, so the update has to wait for
    // it.
    SessionLifecycleGuard held = run([](LockTable locks) -> runtime::awaitable<SessionLifecycleGuard> {
        co_return co_await acquire_session_lifecycle(locks, one_id("s2"));
    }(session_locks));
    std::atomic<int> successes{0};
    TaskUpdateInput input;
    input.id = "a";
    input.preselected_session_id = "s2";
    auto handle = runtime::spawn(update_task(store, std::move(input), &successes));
    // Gives an update that does not wait time to finish. With the lock respected the count stays
    // at 0 however long this takes, so a slow machine cannot make the check fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(successes.load(), 0) << "the update went ahead without the new session's lock";
    // Must come before the join, which would otherwise wait for an update that is itself waiting
    // for this lock.
    held.release();
    join({handle});
    EXPECT_EQ(successes.load(), 1);
    EXPECT_EQ(run(store->get("a"))->preselected_session_id, "s2");
}

} // namespace
} // namespace pm::tasks
