/*
 * Exercises the task record from its JSON text to the notices that its status changes raise. Two
 * paths read a record, the general parse_task and the stricter read_task_line, and most record
 * tests send one task through the writer and both readers and require the same Task or the same
 * bytes. Later groups check error texts, the status transition table and which sessions a task
 * protects. The notification tests share a fixture that swaps the desktop, bot and channel-map
 * neighbours for recording doubles. Bot delivery finishes on a worker thread after dispatch
 * returns, so those tests poll for its result before checking it.
 */
#include "tasks/task.hpp"

#include "core/app_handle.hpp"
#include "pm/json.hpp"
#include "pm/json_write.hpp"
#include "pm/strings.hpp"
#include "support/recording_app_handle.hpp"
#include "tasks/task_notifications.hpp"
#include "tasks/task_store.hpp"
#include "tasks_test_util.hpp"

#include <chrono>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

namespace pm::tasks {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Holds the keys a record cannot be read without, in the order the writer uses. The text must end
// in the object's closing brace, because with() cuts off the last character to add more keys.
constexpr const char* kMinimal =
    R"({"id":"t1","name":"n","executor":"agent","workspaceId":"w","executionMode":"once","status":"todo",)"
    R"("createdAt":1,"updatedAt":2,"dispatchOrigin":"direct"})";

// Drops the closing brace of kMinimal and appends a comma, the extra members and a new brace, so
// "deleted":null ends the text as ,"deleted":null}. The extra text must not be empty, or a
// dangling comma is left. Nothing is merged: a key that kMinimal already has appears twice, which
// the duplicate-key case in ReadingRules relies on.
std::string with(std::string_view extra) {
    std::string text = kMinimal;
    text.pop_back();
    return text + "," + std::string(extra) + "}";
}

TEST(TaskRecord, MinimalObjectGainsAlwaysWrittenKeysOnly) {
    auto task = parse_task(kMinimal);
    ASSERT_TRUE(task) << task.error();
    // Five keys absent from the input are written all the same: workspacePath as an empty string,
    // sessionIds, tags and statusHistory as empty arrays, and executionCount as 0. Optional fields
    // that were never set leave no key behind, not even a null.
    EXPECT_EQ(task_to_compact_json(*task),
              R"({"id":"t1","name":"n","executor":"agent","workspaceId":"w","workspacePath":"","executionMode":"once",)"
              R"("sessionIds":[],"status":"todo","tags":[],"createdAt":1,"updatedAt":2,"executionCount":0,)"
              R"("statusHistory":[],"dispatchOrigin":"direct"})");
}

TEST(TaskRecord, FullRecordRoundTripsInKeyOrder) {
    const std::string full =
        R"({"id":"t","name":"n","executor":"user","description":"","workspaceId":"w","workspacePath":"/p",)"
        R"("executionMode":"recurring","runMode":"single-session","endConditions":{"deadline":5,"maxExecutions":3,"aiCanExit":false},)"
        R"("intervalMinutes":30,"cronExpression":"0 * * * *","cronTimezone":"Asia/Shanghai","startAt":"2025-01-01T00:00:00Z",)"
        R"("recurringWindow":{"timezone":"UTC","start":"09:00","end":"18:00"},"dispatchAt":9,"model":"m","providerId":"p",)"
        R"("permissionMode":"auto","preselectedSessionId":"s0","runtime":"r","runtimeConfig":{"b":1,"a":[true]},)"
        R"("mcpEnabledServers":[],"managedKind":"k","sourceThoughtId":"th","sessionIds":["s1"],"status":"running",)"
        R"("tags":["x"],"createdAt":1,"updatedAt":2,"lastExecutedAt":3,"lastScheduledAt":4,"executionCount":7,)"
        R"("statusHistory":[{"from":null,"to":"todo","at":1,"actor":"user"},{"from":"todo","to":"running","at":2,"actor":"agent","message":"go","source":"endCondition"}],)"
        R"("notification":{"desktop":false,"botChannelId":"c","botThread":"th","events":["done"]},"dispatchOrigin":"attached-session",)"
        R"("externalSource":{"type":"space-issue","spaceId":"sp","issueId":"i","claimId":"c","deliveryId":"d"},"deleted":true,"deletedAt":8})";
    auto task = parse_task(full);
    ASSERT_TRUE(task) << task.error();
    // runtimeConfig is opaque; its own keys may be reordered, nothing else.
    std::string expected = full;
    // The 18 is the length of {"b":1,"a":[true]}, so exactly that object is swapped for its sorted
    // form. If the sample configuration changes, this number must change with it.
    expected.replace(expected.find(R"({"b":1,"a":[true]})"), 18, R"({"a":[true],"b":1})");
    EXPECT_EQ(task_to_compact_json(*task), expected);
    // Equal text alone would not show a field lost in both directions, so the parsed records are
    // compared as well.
    EXPECT_EQ(parse_task(task_to_compact_json(*task)).value(), *task);
}

// Every field, and strings with every kind of byte the writer escapes or keeps.
Task every_field_task() {
    // The numbers sit on the edges of their types: intervalMinutes is the largest unsigned 32-bit
    // value, while dispatchAt and createdAt are the largest and smallest signed 64-bit values.
    // There is no runtimeConfig here, since TaskLineRuntimeConfig::refuse would turn the line
    // down; tests that need one set it themselves.
    auto task = parse_task(
        R"({"id":"t","name":"n","executor":"user","description":"","workspaceId":"w","workspacePath":"/p",)"
        R"("executionMode":"recurring","runMode":"single-session","endConditions":{"deadline":-5,"maxExecutions":3,"aiCanExit":false},)"
        R"("intervalMinutes":4294967295,"cronExpression":"0 * * * *","cronTimezone":"Asia/Shanghai","startAt":"2025-01-01T00:00:00Z",)"
        R"("recurringWindow":{"timezone":"UTC","start":"09:00","end":"18:00"},"dispatchAt":9223372036854775807,"model":"m",)"
        R"("providerId":"p","permissionMode":"auto","preselectedSessionId":"s0","runtime":"r",)"
        R"("mcpEnabledServers":[],"managedKind":"k","sourceThoughtId":"th","sessionIds":["s1","s2"],"status":"running",)"
        R"("tags":["x",""],"createdAt":-9223372036854775808,"updatedAt":0,"lastExecutedAt":3,"lastScheduledAt":4,"executionCount":0,)"
        R"("statusHistory":[{"from":null,"to":"todo","at":1,"actor":"user"},{"from":"todo","to":"running","at":2,"actor":"agent","message":"go","source":"endCondition"}],)"
        R"("notification":{"desktop":false,"botChannelId":"c","botThread":"th","events":["done"]},"dispatchOrigin":"attached-session",)"
        R"("externalSource":{"type":"space-issue","spaceId":"sp","issueId":"i","claimId":"c","deliveryId":"d"},"deleted":true,"deletedAt":8})");
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed parse is recorded
    // here and an empty Task lets the caller go on.
    EXPECT_TRUE(task) << task.error();
    Task t = task.value_or(Task{});
    t.name = "quote \" backslash \\ slash / \b\f\n\r\t \x01\x1f\x7f 任务 ünï";
    return t;
}

// A line as the writer writes it reads back as parse_task reads it.
TEST(TaskRecord, WrittenLinesReadBackDirectly) {
    Task minimal = parse_task(kMinimal).value();
    Task with_config = every_field_task();
    // Key b stands before a, so a reader that sorts keys would return a different text. The string
    // value holds brackets, braces and an escaped quote, which must not be taken for the end of
    // the configuration.
    with_config.runtime_config = R"({"b":{"s":"}],\"{"},"a":[true,null,1.5]})";
    Task sparse = minimal;
    // Sub-records that are present but hold only defaults must come back as present, not as absent
    // optionals.
    sparse.notification = NotificationConfig{};
    sparse.end_conditions = TaskEndConditions{};
    sparse.external_source = TaskExternalSource{TaskExternalSourceType::space_issue, std::nullopt, "i", std::nullopt, std::nullopt};
    sparse.mcp_enabled_servers = std::vector<std::string>{"a", "b"};
    for (const Task& task : {minimal, every_field_task(), sparse}) {
        const std::string line = task_to_compact_json(task);
        SCOPED_TRACE(line);
        // None of the three tasks has a runtime configuration, so the refuse mode has nothing to
        // decline and both modes must give the same result.
        auto read = read_task_line(line, TaskLineRuntimeConfig::refuse);
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, task);
        EXPECT_EQ(*read, parse_task(line).value());
        EXPECT_EQ(read_task_line(line, TaskLineRuntimeConfig::as_written), read);
    }
    // A runtime configuration is declined, or taken as the line has it (parse_task sorts its keys).
    const std::string line = task_to_compact_json(with_config);
    EXPECT_FALSE(read_task_line(line, TaskLineRuntimeConfig::refuse));
    auto read = read_task_line(line, TaskLineRuntimeConfig::as_written);
    ASSERT_TRUE(read);
    // The configuration text comes back unsorted, with b still before a, and writing it again
    // reproduces the line.
    EXPECT_EQ(*read, with_config);
    EXPECT_EQ(task_to_compact_json(*read), line);
}

// The line is written directly, byte for byte what the JSON writer makes of the record's tree, and
// says whether it reads back as the task it was written from.
TEST(TaskRecord, LinesAreWrittenAsTheTreeWouldBe) {
    struct Case {
        const char* name;
        Task task;
        // Whether reading the written line gives an equal task. The line itself must match the
        // tree's text in either case.
        bool reads_back;
    };
    // Applies one change to a fresh full task, so each case differs from "every field" in a single
    // respect.
    auto changed = [](auto change) {
        Task t = every_field_task();
        change(t);
        return t;
    };
    // The false cases are values that do not survive the trip as they are. A configuration with a
    // space after the colon is valid JSON but not in the compact form, and "{" is no complete
    // JSON. The byte strings are not UTF-8: \xff occurs in no sequence, \xc3 lacks its second byte
    // and \xe4\xbb lacks its third.
    const Case cases[] = {
        {"minimal", parse_task(kMinimal).value(), true},
        {"every field", every_field_task(), true},
        {"runtime configuration as written",
         changed([](Task& t) { t.runtime_config = R"({"b":{"s":"}]"},"a":[true,null,1.5,-2]})"; }), true},
        {"runtime configuration spaced", changed([](Task& t) { t.runtime_config = R"({"b": 1})"; }), false},
        {"runtime configuration unreadable", changed([](Task& t) { t.runtime_config = "{"; }), false},
        {"no UTF-8 in a name", changed([](Task& t) { t.name = "bad \xff byte"; }), false},
        {"no UTF-8 in a history message",
         changed([](Task& t) { t.status_history.back().message = std::string("\xc3", 1); }), false},
        {"no UTF-8 in a tag", changed([](Task& t) { t.tags.push_back("\xe4\xbb"); }), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrderedJson tree;
        task_to_ordered(c.task, tree);
        // Starts as the opposite of the expected answer, so the check below fails if the writer
        // leaves the flag untouched.
        bool reads_back = !c.reads_back;
        const std::string line = task_to_compact_json(c.task, reads_back);
        EXPECT_EQ(line, dump_compact(tree));
        EXPECT_EQ(reads_back, c.reads_back);
        // Comparing the optional with a Task is false both when the line is declined and when it
        // reads as something else, so either outcome agrees with reads_back being false.
        EXPECT_EQ(read_task_line(line, TaskLineRuntimeConfig::as_written) == c.task, c.reads_back);
    }
}

// Whatever the direct reader takes is exactly what the writer gives for what it read: lines in
// any other form, readable by parse_task or not, are left to parse_task. Beside the named cases,
// every byte of a written line changed to each of a few others.
TEST(TaskRecord, LinesInAnotherFormAreNotReadDirectly) {
    const std::string written = task_to_compact_json(every_field_task());
    // Changes only the first occurrence of the text. A piece that is no longer in the written line
    // is reported by name, so a change to the writer or to every_field_task shows up here rather
    // than as a puzzling accepted line below.
    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string text = written;
        auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    const std::string declined[] = {
        " " + written,
        written + " ",
        replaced(R"("name":)", R"("name" :)"),
        replaced(R"(,"model":"m")", R"(,"model":"m","unknown":1)"),
        replaced(R"("providerId":"p","permissionMode":"auto")", R"("permissionMode":"auto","providerId":"p")"),
        replaced(R"("id":"t")", R"("id":"\u0074")"),
        replaced(R"(slash /)", R"(slash \/)"),
        replaced(R"(\u0001)", R"(\u0001\u000a)"),
        replaced(R"(\u001f)", R"(\u001F)"),
        replaced(R"("updatedAt":0)", R"("updatedAt":-0)"),
        replaced(R"("lastExecutedAt":3)", R"("lastExecutedAt":03)"),
        replaced(R"("lastExecutedAt":3)", R"("lastExecutedAt":3.0)"),
        replaced(R"("lastExecutedAt":3)", R"("lastExecutedAt":3e0)"),
        replaced(R"("dispatchAt":9223372036854775807)", R"("dispatchAt":9223372036854775808)"),
        replaced(R"("intervalMinutes":4294967295)", R"("intervalMinutes":4294967296)"),
        replaced(R"("deleted":true,"deletedAt":8)", R"("deletedAt":8,"deleted":true)"),
        replaced(R"("deleted":true)", R"("deleted":false)"),
        replaced(R"("description":"",)", R"("description":null,)"),
        replaced(R"("workspacePath":"/p",)", ""),
        replaced(R"("from":null,)", ""),
        replaced(R"("aiCanExit":false)", R"("aiCanExit":0)"),
        replaced(R"("status":"running")", R"("status":"Running")"),
        "\xEF\xBB\xBF" + written,
        written + "{}",
    };
    for (const std::string& text : declined) {
        SCOPED_TRACE(text);
        // The more lenient mode is used, so a refusal cannot be due to a runtime configuration.
        EXPECT_FALSE(read_task_line(text, TaskLineRuntimeConfig::as_written));
    }
    // Counts the accepted lines. Without it the loop would also pass if the reader refused
    // everything.
    std::size_t taken = 0;
    for (std::size_t at = 0; at < written.size(); ++at) {
        for (char byte : {' ', '0', '9', '-', '"', '\\', 'x', ',', '}', 'n'}) {
            if (written[at] == byte) continue;
            std::string text = written;
            text[at] = byte;
            // The name holds multi-byte characters, and putting an ASCII byte in place of one byte
            // of such a character breaks its sequence.
            if (!is_valid_utf8(text)) continue;  // the reader is given UTF-8 only
            auto read = read_task_line(text, TaskLineRuntimeConfig::as_written);
            if (!read) continue;
            ++taken;
            SCOPED_TRACE(text);
            // An accepted change must be one the writer could have produced. Turning the deadline
            // -5 into -9 qualifies; turning it into -0 must be refused, because an integer zero is
            // written back without the sign.
            EXPECT_EQ(task_to_compact_json(*read), text);
            auto parsed = parse_task(text);
            // The direct reader may take less than parse_task but never more, and where both read
            // a line they must agree on the task.
            ASSERT_TRUE(parsed) << parsed.error();
            EXPECT_EQ(*parsed, *read);
        }
    }
    // Some changes stay in the one form (a digit, a letter in a text).
    EXPECT_GT(taken, 0u);
}

TEST(TaskRecord, ReadingRules) {
    struct Case {
        std::string text;
        bool readable;
        // A piece of the error text that names the offending field; left empty, it means the text
        // is not checked.
        std::string_view error_part;
    };
    // Null is accepted for description but not for sessionIds, executionCount, deleted or
    // workspacePath. Unknown keys pass, yet a repeated known key is an error. Enum spellings must
    // match exactly: space-issue is read and space_issue is not, and end_condition and
    // EndCondition both fail where endCondition is the written form. The last case closes the
    // object early, so text follows a complete value.
    const Case cases[] = {
        {with(R"("description":null)"), true, ""},
        {with(R"("sessionIds":null)"), false, "sessionIds"},
        {with(R"("executionCount":null)"), false, "executionCount"},
        {with(R"("deleted":null)"), false, "deleted"},
        {with(R"("workspacePath":null)"), false, "workspacePath"},
        {with(R"("name":"again")"), false, "name"},
        {with(R"("whatever":{"x":1})"), true, ""},
        {with(R"("runMode":"single_session")"), false, "runMode"},
        {with(R"("dispatchOrigin2":1,"statusHistory":[{"to":"todo","at":1,"actor":"system","source":"end_condition"}])"),
         false, "statusHistory[0].source"},
        {with(R"("statusHistory":[{"to":"todo","at":1,"actor":"system","source":"EndCondition"}])"), false, "source"},
        {with(R"("externalSource":{"type":"space-issue"})"), false, "issueId"},
        {with(R"("externalSource":{"type":"space_issue","issueId":"i"})"), false, "type"},
        {with(R"("externalSource":{"type":"space-issue","issueId":"i"})"), true, ""},
        {with(R"("recurringWindow":{"timezone":"UTC","start":"09:00"})"), false, "end"},
        {with(R"("notification":{"desktop":null})"), false, "desktop"},
        {with(R"("endConditions":{"aiCanExit":null})"), false, "aiCanExit"},
        {with(R"("intervalMinutes":4294967296)"), false, "intervalMinutes"},
        {R"({"id":"t1","name":"n","executor":"agent","workspaceId":"w","executionMode":"once","status":"todo","createdAt":1,"updatedAt":2})",
         false, "dispatchOrigin"},
        {with(R"("status2":1} trailing)"), false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto task = parse_task(c.text);
        EXPECT_EQ(task.has_value(), c.readable) << (task ? "" : task.error());
        if (!task && !c.error_part.empty()) {
            EXPECT_THAT(task.error(), HasSubstr(c.error_part));
        }
    }
}

TEST(TaskRecord, OmissionAndDefaultsOfSubRecords) {
    // Each member tests a different rule for what survives: an explicit null, an empty list, an
    // empty object, unknown keys inside sub-records, a history entry without "from", and a false
    // flag.
    auto task = parse_task(with(
        R"("description":null,"mcpEnabledServers":[],"endConditions":{},"notification":{"desktop":false,"x":1},)"
        R"("statusHistory":[{"to":"todo","at":1,"actor":"system","extra":true}],"deleted":false)"));
    ASSERT_TRUE(task) << task.error();
    auto text = task_to_compact_json(*task);
    EXPECT_THAT(text, Not(HasSubstr("description")));
    // An empty server list is kept as a value of its own, distinct from the missing list checked
    // at the end of this test.
    EXPECT_THAT(text, HasSubstr(R"("mcpEnabledServers":[])"));
    // An empty endConditions object is not dropped; it gains aiCanExit with its default of true.
    EXPECT_THAT(text, HasSubstr(R"("endConditions":{"aiCanExit":true})"));
    EXPECT_THAT(text, HasSubstr(R"("notification":{"desktop":false})"));
    // The missing "from" is written as an explicit null, and the unknown "extra" key is gone.
    EXPECT_THAT(text, HasSubstr(R"("statusHistory":[{"from":null,"to":"todo","at":1,"actor":"system"}])"));
    EXPECT_THAT(text, Not(HasSubstr("deleted")));
    EXPECT_THAT(task_to_compact_json(parse_task(kMinimal).value()), Not(HasSubstr("mcpEnabledServers")));
}

TEST(TaskRecord, ManagedJobsAndProjection) {
    auto task = parse_task(kMinimal).value();
    // Surrounding spaces are ignored when the kind is compared, but letter case is not, as the
    // next value shows.
    task.managed_kind = "  memory_molt ";
    EXPECT_TRUE(is_managed_job(task));
    task.managed_kind = "Memory_Molt";
    EXPECT_FALSE(is_managed_job(task));

    // With neither an execution state nor an error, the projection is written exactly like the
    // plain task; when set, both keys follow the task's own, at the end of the object.
    TaskProjection idle{task, std::nullopt, std::nullopt};
    EXPECT_EQ(projection_to_compact_json(idle), task_to_compact_json(task));
    TaskProjection busy{task, TaskExecutionState::stop_failed, "boom"};
    EXPECT_THAT(projection_to_compact_json(busy), ::testing::EndsWith(R"("executionState":"stop_failed","executionError":"boom"})"));
    // The generic form sorts its keys.
    EXPECT_EQ(task_to_json(task).begin().key(), "createdAt");
}

TEST(TaskRecord, CronEndConditionsFloorToMilliseconds) {
    // The deadline is divided by 1,000,000, and the remaining 999,999 is dropped rather than
    // rounded up, which gives 1,700,000,000,123.
    auto converted = end_conditions_from_cron({1'700'000'000'123'999'999LL, 4u, false});
    EXPECT_EQ(converted.deadline, 1'700'000'000'123LL);
    EXPECT_EQ(converted.max_executions, 4u);
    EXPECT_FALSE(converted.ai_can_exit);
    // Rounding goes downwards below zero too: -1 becomes -1, where plain integer division would
    // give 0.
    EXPECT_EQ(end_conditions_from_cron({-1, std::nullopt, true}).deadline, -1);
    EXPECT_FALSE(end_conditions_from_cron({}).deadline);
}

TEST(TaskErrors, TextFormHasCodeFirst) {
    EXPECT_EQ(TaskOpError::not_found("x").text(), R"({"code":"not_found","message":"task not found: x"})");
    // A move from a status to itself is reported in the same way as any other refused pair.
    EXPECT_EQ(TaskOpError::invalid_transition(TaskStatus::deleted, TaskStatus::deleted).text(),
              R"({"code":"invalid_transition","message":"invalid transition from deleted to deleted"})");
    EXPECT_EQ(TaskOpError::update_rejected_while_running().code, "update_rejected_running");
    // parse() reverses text(), including the non-ASCII section sign, and gives an empty result for
    // text that is not in that form.
    auto parsed = TaskOpError::parse(TaskOpError::archive_user_only().text());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->message, "archive is user-only (PRD §9.1)");
    EXPECT_FALSE(TaskOpError::parse("plain text"));
}

// The whole transition table: every (from, to) pair.
TEST(TaskStatusMachine, TransitionTable) {
    using S = TaskStatus;
    struct Case {
        S from;
        S to;
        bool allowed;
    };
    std::vector<Case> allowed = {
        {S::todo, S::running, true},     {S::running, S::verifying, true}, {S::running, S::done, true},
        {S::running, S::blocked, true},  {S::running, S::stopped, true},   {S::verifying, S::running, true},
        {S::verifying, S::done, true},   {S::verifying, S::blocked, true}, {S::verifying, S::stopped, true},
        {S::done, S::todo, true},        {S::done, S::archived, true},     {S::blocked, S::todo, true},
        {S::stopped, S::todo, true},     {S::archived, S::todo, true},
    };
    // Statuses are visited by number, 0 to 7, which makes 64 pairs. A status with a higher value
    // would go untested until both bounds are raised.
    for (int f = 0; f <= 7; ++f) {
        for (int t = 0; t <= 7; ++t) {
            auto from = static_cast<S>(f), to = static_cast<S>(t);
            bool expected = std::any_of(allowed.begin(), allowed.end(),
                                        [&](const Case& c) { return c.from == from && c.to == to; });
            EXPECT_EQ(transition_allowed(from, to), expected) << as_str(from) << " -> " << as_str(to);
        }
    }
}

TEST(TaskSessions, BoundAndProtectedSessions) {
    auto task = parse_task(kMinimal).value();
    // Unsorted, with a repeat and a blank entry, and the preselected id is also in the list. The
    // bound ids come out sorted, without the blank, and each once: a, b.
    task.session_ids = {"b", "a", " ", "a"};
    task.preselected_session_id = "b";
    EXPECT_EQ(task_bound_session_ids(task), (std::vector<std::string>{"a", "b"}));

    struct Case {
        TaskDispatchOrigin origin;
        TaskStatus status;
        std::optional<TaskRunMode> run_mode;
        bool deleted;
        bool protects;
    };
    using O = TaskDispatchOrigin;
    using S = TaskStatus;
    const Case cases[] = {
        {O::direct, S::running, std::nullopt, false, false},
        {O::direct, S::running, TaskRunMode::new_session, false, false},
        {O::direct, S::running, TaskRunMode::single_session, false, true},
        {O::ai_aligned, S::verifying, TaskRunMode::single_session, false, false},
        {O::attached_session, S::todo, std::nullopt, false, true},
        {O::attached_session, S::blocked, std::nullopt, false, true},
        {O::attached_session, S::stopped, std::nullopt, false, true},
        {O::attached_session, S::done, std::nullopt, false, false},
        {O::attached_session, S::archived, std::nullopt, false, false},
        {O::attached_session, S::running, std::nullopt, true, false},
    };
    const std::vector<std::string> bound{"a", "b"}, none;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(to_string(c.origin)) + "/" + std::string(to_string(c.status)));
        task.dispatch_origin = c.origin;
        task.status = c.status;
        task.run_mode = c.run_mode;
        task.deleted = c.deleted;
        // Exactly the bound sessions ("a" among them, never an unbound one), or none.
        EXPECT_EQ(task_protected_session_ids(task), c.protects ? bound : none);
        // Asked for a status of its own, a task in another status answers the same.
        Task other = task;
        other.status = c.status == S::todo ? S::done : S::todo;
        EXPECT_EQ(task_protected_session_ids(other, c.status), task_protected_session_ids(task));
    }
}

// ---- Notifications ----
class TaskNotifications : public ::testing::Test {
protected:
    // The doubles are put in place before with_defaults receives the struct, and GoogleTest builds
    // a new fixture for each test, so recorded notices never carry over. The task has no
    // notification settings yet; tests that need them add their own.
    void SetUp() override {
        neighbours.app = std::make_shared<core::AppHandleSlot>(app);
        neighbours.notifier = notifier;
        neighbours.bot_delivery = bots;
        neighbours.im_maps = maps;
        neighbours = with_defaults(neighbours);
        task = parse_task(kMinimal).value();
        task.name = "周报";
    }

    // Blocks until the dispatch itself has completed, so desktop notices can be checked straight
    // away. A push to a bot channel may still be under way, and tests that set a channel use
    // wait_for.
    void dispatch(const StatusTransition& transition) {
        runtime::block_on(dispatch_notification(neighbours, task, transition));
    }
    // Every transition starts from running at time 42, which is where the 42 in the expected badge
    // ids comes from. The starting status is fixed even when the target is running too.
    StatusTransition change(TaskStatus to, std::optional<std::string> message = std::nullopt,
                            std::optional<TransitionSource> source = std::nullopt) {
        return {TaskStatus::running, to, 42, TransitionActor::system, std::move(message), source};
    }
    // The background job runs on the worker pool; wait for its visible end.
    bool wait_for(std::function<bool()> done) {
        // Polls up to 2000 times with a sleep of a millisecond between tries, so a failure takes
        // two seconds or more while success returns early. The condition is checked once more at
        // the end, and that result is returned.
        for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    }

    // The doubles are held by shared pointer both here and in neighbours, so a test can adjust
    // them or read what they recorded after a dispatch.
    std::shared_ptr<pm::test::RecordingAppHandle> app = std::make_shared<pm::test::RecordingAppHandle>();
    std::shared_ptr<test::RecordingNotifier> notifier = std::make_shared<test::RecordingNotifier>();
    std::shared_ptr<test::RecordingBotDelivery> bots = std::make_shared<test::RecordingBotDelivery>();
    std::shared_ptr<test::FixedImMaps> maps = std::make_shared<test::FixedImMaps>();
    TaskNeighbours neighbours;
    Task task;
};

TEST_F(TaskNotifications, DefaultEventSetAndTexts) {
    dispatch(change(TaskStatus::done, "all good"));
    dispatch(change(TaskStatus::verifying));
    dispatch(change(TaskStatus::stopped));
    dispatch(change(TaskStatus::blocked));
    // The status is done as in the first call, but the end-condition source makes it an event of
    // its own, with another title and with endCondition in the badge id.
    dispatch(change(TaskStatus::done, std::nullopt, TransitionSource::end_condition));
    auto shown = notifier->notices();
    // Five transitions give three notices: without settings, verifying and stopped stay silent.
    // Asserting the size first keeps the indexing below in range.
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].title, "任务「周报」已完成");
    EXPECT_EQ(shown[0].body, "all good");
    // The id joins the task id, the event name and the transition time.
    EXPECT_EQ(shown[0].badge.id, "task:t1:done:42");
    EXPECT_EQ(shown[0].badge.source, "task-center");
    EXPECT_EQ(shown[0].badge.target, pm::desktop::NotificationBadgeTarget::task_center("t1"));
    EXPECT_EQ(shown[0].badge.created_at, 42);
    EXPECT_EQ(shown[1].badge.id, "task:t1:blocked:42");
    EXPECT_EQ(shown[1].body, "");
    EXPECT_EQ(shown[2].title, "任务「周报」循环收敛");
    EXPECT_EQ(shown[2].badge.id, "task:t1:endCondition:42");
}

TEST_F(TaskNotifications, EventListsMatchExactly) {
    task.notification = NotificationConfig{};
    // Each entry tests a way to match or miss. "Done" and "blocked " differ from the event names
    // by case and by a space, and the repeated "blocked" must not notify twice. "running" raises
    // nothing although it is listed. "done" does not cover the end-condition transition, whose
    // event name is endCondition.
    task.notification->events = std::vector<std::string>{"running", "Done", "blocked ", "blocked", "blocked", "done"};
    dispatch(change(TaskStatus::running));
    dispatch(change(TaskStatus::blocked));
    dispatch(change(TaskStatus::done, std::nullopt, TransitionSource::end_condition));
    ASSERT_EQ(notifier->notices().size(), 1u);
    EXPECT_EQ(notifier->notices()[0].badge.id, "task:t1:blocked:42");

    // An empty list turns every event off instead of restoring the default set, so the count stays
    // at one.
    task.notification->events = std::vector<std::string>{};
    dispatch(change(TaskStatus::done));
    EXPECT_EQ(notifier->notices().size(), 1u);
}

TEST_F(TaskNotifications, ChannelNotRunningFallsBackAfterDesktopNotice) {
    task.notification = NotificationConfig{};
    task.notification->bot_channel_id = "ch";
    dispatch(change(TaskStatus::done, "msg"));
    // The ordinary desktop notice comes first and the fallback arrives later from the background
    // job, so the test waits for the second one.
    ASSERT_TRUE(wait_for([&] { return notifier->notices().size() == 2; }));
    auto shown = notifier->notices();
    // The fallback body carries the title and the message on separate lines, and its badge id gets
    // a suffix that keeps it apart from the first notice.
    EXPECT_EQ(shown[1].body, "(bot 推送失败) 任务「周报」已完成\nmsg");
    EXPECT_EQ(shown[1].badge.id, "task:t1:done:42:bot-fallback");
    EXPECT_TRUE(bots->delivered.empty());
}

TEST_F(TaskNotifications, DeliveryThroughAgentChannelOrBot) {
    task.notification = NotificationConfig{};
    task.notification->desktop = false;
    task.notification->bot_channel_id = "ch";
    task.notification->bot_thread = "thread-1";
    maps->agents = std::vector<std::string>{"ch"};
    dispatch(change(TaskStatus::blocked));
    ASSERT_TRUE(wait_for([&] {
        // The worker thread may be adding to delivered while this condition runs, so the size is
        // read under the recorder's mutex.
        std::lock_guard lock(bots->mutex);
        return bots->delivered.size() == 1;
    }));
    EXPECT_EQ(bots->delivered[0].first.bot_id, "ch");
    EXPECT_EQ(bots->delivered[0].first.chat_id, "thread-1");
    EXPECT_EQ(bots->delivered[0].first.platform, "task-center");
    // With no message the pushed text is the title alone, without a trailing line break.
    EXPECT_EQ(bots->delivered[0].second, "任务「周报」已阻塞");
    EXPECT_TRUE(notifier->notices().empty());

    // Found among the stand-alone bots, refused: one fallback notice although desktop is off.
    maps->agents.reset();
    // The channel id is now found only through the bots map, so this dispatch takes the other
    // lookup path.
    maps->bots = std::vector<std::string>{"ch"};
    bots->accept = false;
    dispatch(change(TaskStatus::blocked));
    ASSERT_TRUE(wait_for([&] { return notifier->notices().size() == 1; }));
    EXPECT_EQ(notifier->notices()[0].body, "(bot 推送失败，降级桌面通知) 任务「周报」已阻塞");
}

TEST_F(TaskNotifications, NothingWithoutAppHandle) {
    // A slot without a handle replaces the one from SetUp. The done event would otherwise give a
    // desktop notice, and the channel a fallback, so both routes are covered.
    neighbours.app = std::make_shared<core::AppHandleSlot>();
    task.notification = NotificationConfig{};
    task.notification->bot_channel_id = "ch";
    dispatch(change(TaskStatus::done));
    // There is no event to wait for when nothing should happen, so a short pause gives a
    // background job the chance to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(notifier->notices().empty());
}

} // namespace
} // namespace pm::tasks
