/*
 * Converts tasks, and the inputs that create or change them, between JSON and typed records, and
 * answers which sessions a task binds or protects. Reading goes through JsonFields, with the
 * record's path handed down so that an error names the field, and the first failure ends the whole
 * read. The stored record and several inputs share the readers for the schedule and the settings.
 * Writing builds ordered JSON in a fixed key order, mostly leaving out empty optionals. One set of
 * name tables serves both directions for the enums.
 */
#include "tasks/task.hpp"
#include "tasks/task_inputs.hpp"

#include "core/utils/unicode_text.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

namespace pm::tasks {

// Wall-clock time in milliseconds since the Unix epoch. It can jump back when the system clock is
// set, so it suits time stamps but not the measuring of durations.
std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

template <std::size_t N>
using Names = std::array<std::string_view, N>;

// Position carries the meaning in all these tables: entry i names the enumerator whose value is i,
// so "verifying" stands for the TaskStatus of value 2. A table and its enum must be reordered
// together. The names also go into the written records, so renaming one makes records that hold
// the old name unreadable.
constexpr Names<8> kStatusNames{"todo", "running", "verifying", "done", "blocked", "stopped", "archived", "deleted"};
constexpr Names<4> kModeNames{"once", "scheduled", "recurring", "loop"};
constexpr Names<2> kRunModeNames{"single-session", "new-session"};
constexpr Names<2> kExecutorNames{"user", "agent"};
constexpr Names<3> kOriginNames{"direct", "ai-aligned", "attached-session"};
constexpr Names<3> kActorNames{"system", "user", "agent"};
constexpr Names<8> kSourceNames{"cli", "ui", "watchdog", "crash", "scheduler", "endCondition", "rerun", "migration"};
constexpr Names<1> kExternalNames{"space-issue"};
constexpr Names<3> kExecutionStateNames{"running", "stopping", "stop_failed"};

// Compares exactly, case included, and turns the matching position into the enumerator. E must
// therefore number its enumerators from 0 in the order of the table. A text that matches nothing
// gives an error listing the accepted names.
template <class E, std::size_t N>
Result<E> parse_named(std::string_view text, const Names<N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == text) return static_cast<E>(i);
    }
    std::string message = "unknown variant `" + std::string(text) + "`, expected ";
    for (std::size_t i = 0; i < N; ++i) {
        // The last name is joined with "or", the ones before it with commas: for the three actors
        // the list reads system, user or agent, each in back quotes. A table of one name gets no
        // separator at all.
        if (i > 0) message += i + 1 == N ? " or " : ", ";
        message += "`" + std::string(names[i]) + "`";
    }
    return error(std::move(message));
}

} // namespace

// The value is used as an index without a range test, so it must be a declared enumerator. The
// views point at string literals and stay valid for the life of the program.
std::string_view to_string(TaskStatus v) { return kStatusNames[static_cast<std::size_t>(v)]; }
std::string_view to_string(TaskExecutionMode v) { return kModeNames[static_cast<std::size_t>(v)]; }
std::string_view to_string(TaskRunMode v) { return kRunModeNames[static_cast<std::size_t>(v)]; }
std::string_view to_string(TaskExecutor v) { return kExecutorNames[static_cast<std::size_t>(v)]; }
std::string_view to_string(TaskDispatchOrigin v) { return kOriginNames[static_cast<std::size_t>(v)]; }
std::string_view to_string(TransitionActor v) { return kActorNames[static_cast<std::size_t>(v)]; }
std::string_view to_string(TransitionSource v) { return kSourceNames[static_cast<std::size_t>(v)]; }
std::string_view to_string(TaskExternalSourceType v) { return kExternalNames[static_cast<std::size_t>(v)]; }
std::string_view to_string(TaskExecutionState v) { return kExecutionStateNames[static_cast<std::size_t>(v)]; }

// Each of these ties an enum to its table. As plain functions they also fit EnumParser, which is
// how the field readers below receive them.
Result<TaskStatus> parse_task_status(std::string_view t) { return parse_named<TaskStatus>(t, kStatusNames); }
Result<TaskExecutionMode> parse_execution_mode(std::string_view t) { return parse_named<TaskExecutionMode>(t, kModeNames); }
Result<TaskRunMode> parse_run_mode(std::string_view t) { return parse_named<TaskRunMode>(t, kRunModeNames); }
Result<TaskExecutor> parse_executor(std::string_view t) { return parse_named<TaskExecutor>(t, kExecutorNames); }
Result<TaskDispatchOrigin> parse_dispatch_origin(std::string_view t) { return parse_named<TaskDispatchOrigin>(t, kOriginNames); }
Result<TransitionActor> parse_actor(std::string_view t) { return parse_named<TransitionActor>(t, kActorNames); }
Result<TransitionSource> parse_source(std::string_view t) { return parse_named<TransitionSource>(t, kSourceNames); }
Result<TaskExternalSourceType> parse_external_source_type(std::string_view t) {
    return parse_named<TaskExternalSourceType>(t, kExternalNames);
}

// Carries a cron job's end conditions over to a task's. Only the deadline changes its unit, from
// nanoseconds to milliseconds; the run limit and the exit flag are copied.
TaskEndConditions end_conditions_from_cron(const CronEndConditions& cron) {
    TaskEndConditions out;
    if (cron.deadline_ns) {
        // Floor division, so a deadline before 1970 also drops toward the earlier millisecond.
        std::int64_t ns = *cron.deadline_ns;
        std::int64_t ms = ns / 1'000'000;
        // Division truncates toward zero, so only a negative remainder needs the step down:
        // -1,500,000 ns gives -1 with remainder -500,000 and becomes -2 ms, while -2,000,000 ns
        // divides evenly and stays -2. A positive 1,500,000 ns is 1 ms already.
        if (ns % 1'000'000 < 0) --ms;
        out.deadline = ms;
    }
    out.max_executions = cron.max_executions;
    out.ai_can_exit = cron.ai_can_exit;
    return out;
}

// ---- Reading ----
namespace {

template <class E>
using EnumParser = Result<E> (*)(std::string_view);

// For a required field. The parser sees only the text and cannot say where it stood, so the
// field's path is put in front of its message here.
template <class E>
Result<E> read_enum(const JsonFields& r, std::string_view key, EnumParser<E> parse) {
    auto text = PM_TRY(r.string(key));
    auto value = parse(text);
    if (!value) return error(r.path_of(key) + ": " + value.error());
    return *value;
}

// Optional covers only a missing text: a name that is given but unknown is still an error and is
// not dropped silently.
template <class E>
Result<std::optional<E>> read_opt_enum(const JsonFields& r, std::string_view key, EnumParser<E> parse) {
    auto text = PM_TRY(r.opt_string(key));
    if (!text) return std::optional<E>{};
    auto value = parse(*text);
    if (!value) return error(r.path_of(key) + ": " + value.error());
    return std::optional<E>(*value);
}

// The argument goes unused; it is there because opt_u32 is handed this function to word its range
// error. checked_u32 uses the same wording, so both kinds of count fail alike.
std::string u32_range(std::uint64_t) { return "number out of range for u32"; }

// Tests before it narrows: 4294967295 passes, while 4294967296 is refused, where a bare cast would
// have wrapped it to 0.
Result<std::uint32_t> checked_u32(const JsonFields& r, std::string_view key, std::uint64_t value) {
    if (value > std::numeric_limits<std::uint32_t>::max()) return error(r.path_of(key) + ": " + u32_range(value));
    return static_cast<std::uint32_t>(value);
}

// Keys whose absence has a default but whose null is a type error.
Result<bool> has_value_or_error(const JsonFields& r, std::string_view key) {
    auto presence = PM_TRY(r.presence(key));
    // True for a null as well. The caller then goes on to the typed reader, and that is what
    // refuses the null; returning false here would let a null pass as the default.
    return presence != JsonPresence::absent;
}

// Absent gives the fallback; null is a wrong type.
Result<bool> read_bool_or(const JsonFields& r, std::string_view key, bool fallback) {
    if (!PM_TRY(has_value_or_error(r, key))) return fallback;
    return r.boolean(key);
}

// Absent gives an empty list; null is a wrong type.
Result<std::vector<std::string>> read_list_or_empty(const JsonFields& r, std::string_view key) {
    if (!PM_TRY(has_value_or_error(r, key))) return std::vector<std::string>{};
    return r.string_list(key);
}

// Any value but null, held as its compact text.
Result<std::optional<std::string>> read_opt_any_json(const JsonFields& r, std::string_view key) {
    // The value is not interpreted, so any shape is accepted, be it an object, a list or a number.
    // task_to_ordered parses the text again when the record is written.
    if (PM_TRY(r.presence(key)) != JsonPresence::value) return std::optional<std::string>{};
    return std::optional<std::string>(dump_compact(r.json().at(std::string(key))));
}

// Reads a nested record with the given reader, which is called with the object and its full path,
// so that an error deep inside still names the outer key. The reader runs only when there is an
// object.
template <class T, class F>
Result<std::optional<T>> read_opt_record(const JsonFields& r, std::string_view key, F read) {
    auto obj = PM_TRY(r.opt_object(key));
    if (!obj) {
        // opt_object gives null both for absent and for null; a non-object is already refused.
        return std::optional<T>{};
    }
    auto value = PM_TRY(read(*obj, r.path_of(key)));
    return std::optional<T>(std::move(value));
}

} // namespace

// The new status, the time and the actor are required. The previous status, the message and the
// source may be missing, but an unknown name in one of them fails the entry.
Result<StatusTransition> transition_from_json(const Json& value, std::string_view path) {
    JsonFields r(value, std::string(path));
    PM_TRY_VOID(r.check_object());
    StatusTransition t;
    t.from = PM_TRY(read_opt_enum<TaskStatus>(r, "from", parse_task_status));
    t.to = PM_TRY(read_enum<TaskStatus>(r, "to", parse_task_status));
    t.at = PM_TRY(r.int64("at"));
    t.actor = PM_TRY(read_enum<TransitionActor>(r, "actor", parse_actor));
    t.message = PM_TRY(r.opt_string("message"));
    t.source = PM_TRY(read_opt_enum<TransitionSource>(r, "source", parse_source));
    return t;
}

// An empty object is valid and gives no deadline, no run limit and an aiCanExit of true. That
// differs from a task without the key, whose end_conditions stays empty altogether.
Result<TaskEndConditions> end_conditions_from_json(const Json& value, std::string_view path) {
    JsonFields r(value, std::string(path));
    PM_TRY_VOID(r.check_object());
    TaskEndConditions e;
    e.deadline = PM_TRY(r.opt_int64("deadline"));
    e.max_executions = PM_TRY(r.opt_u32("maxExecutions", u32_range));
    e.ai_can_exit = PM_TRY(read_bool_or(r, "aiCanExit", true));
    return e;
}

// Desktop notices are on unless switched off, so an empty object turns them on. The events remain
// an optional list, which keeps "no list given" apart from an empty list.
Result<NotificationConfig> notification_from_json(const Json& value, std::string_view path) {
    JsonFields r(value, std::string(path));
    PM_TRY_VOID(r.check_object());
    NotificationConfig n;
    n.desktop = PM_TRY(read_bool_or(r, "desktop", true));
    n.bot_channel_id = PM_TRY(r.opt_string("botChannelId"));
    n.bot_thread = PM_TRY(r.opt_string("botThread"));
    n.events = PM_TRY(r.opt_string_list("events"));
    return n;
}

// Only the type and the issue id are required; the space, claim and delivery ids may be missing.
Result<TaskExternalSource> external_source_from_json(const Json& value, std::string_view path) {
    JsonFields r(value, std::string(path));
    PM_TRY_VOID(r.check_object());
    TaskExternalSource s;
    s.type = PM_TRY(read_enum<TaskExternalSourceType>(r, "type", parse_external_source_type));
    s.space_id = PM_TRY(r.opt_string("spaceId"));
    s.issue_id = PM_TRY(r.string("issueId"));
    s.claim_id = PM_TRY(r.opt_string("claimId"));
    s.delivery_id = PM_TRY(r.opt_string("deliveryId"));
    return s;
}

// All three texts are required once the window is given. They are taken as they stand: neither the
// zone name nor the times are interpreted here.
Result<RecurringWindow> recurring_window_from_json(const Json& value, std::string_view path) {
    JsonFields r(value, std::string(path));
    PM_TRY_VOID(r.check_object());
    RecurringWindow w;
    w.timezone = PM_TRY(r.string("timezone"));
    w.start = PM_TRY(r.string("start"));
    w.end = PM_TRY(r.string("end"));
    return w;
}

namespace {

// Fills the schedule part in place, so whatever derives from TaskSchedule can use it: the settings
// of a task as well as TaskUpdateInput. Every key is optional here, and how the keys fit together
// or suit the execution mode is not examined. After an error the target may be half filled, and
// the callers return without handing it on.
Result<void> read_schedule(const JsonFields& r, TaskSchedule& s) {
    s.run_mode = PM_TRY(read_opt_enum<TaskRunMode>(r, "runMode", parse_run_mode));
    s.end_conditions = PM_TRY(read_opt_record<TaskEndConditions>(r, "endConditions", end_conditions_from_json));
    s.interval_minutes = PM_TRY(r.opt_u32("intervalMinutes", u32_range));
    s.cron_expression = PM_TRY(r.opt_string("cronExpression"));
    s.cron_timezone = PM_TRY(r.opt_string("cronTimezone"));
    s.start_at = PM_TRY(r.opt_string("startAt"));
    s.recurring_window = PM_TRY(read_opt_record<RecurringWindow>(r, "recurringWindow", recurring_window_from_json));
    s.dispatch_at = PM_TRY(r.opt_int64("dispatchAt"));
    return ok();
}

// In key order, "executionMode" to "sourceThoughtId", as the record and a direct creation hold them.
Result<void> read_settings(const JsonFields& r, TaskSettings& s) {
    // The only required setting. An update may leave the mode out, which is why TaskUpdateInput
    // reads it itself and shares only read_schedule.
    s.execution_mode = PM_TRY(read_enum<TaskExecutionMode>(r, "executionMode", parse_execution_mode));
    PM_TRY_VOID(read_schedule(r, s));
    s.model = PM_TRY(r.opt_string("model"));
    s.provider_id = PM_TRY(r.opt_string("providerId"));
    s.permission_mode = PM_TRY(r.opt_string("permissionMode"));
    s.preselected_session_id = PM_TRY(r.opt_string("preselectedSessionId"));
    s.runtime = PM_TRY(r.opt_string("runtime"));
    s.runtime_config = PM_TRY(read_opt_any_json(r, "runtimeConfig"));
    s.mcp_enabled_servers = PM_TRY(r.opt_string_list("mcpEnabledServers"));
    s.managed_kind = PM_TRY(r.opt_string("managedKind"));
    s.source_thought_id = PM_TRY(r.opt_string("sourceThoughtId"));
    return ok();
}

} // namespace

// Builds a task from its record, or fails as a whole. Missing keys fall back in two ways:
// optionals stay empty, while the path, the lists, the count and the deleted flag take a default.
// Fields are judged one by one, so a disagreement between them, such as a deletion time on a task
// not marked deleted, is no error here.
Result<Task> task_from_json(const Json& value, std::string_view path) {
    JsonFields r(value, std::string(path));
    PM_TRY_VOID(r.check_object());
    Task t;
    t.id = PM_TRY(r.string("id"));
    t.name = PM_TRY(r.string("name"));
    t.executor = PM_TRY(read_enum<TaskExecutor>(r, "executor", parse_executor));
    t.description = PM_TRY(r.opt_string("description"));
    t.workspace_id = PM_TRY(r.string("workspaceId"));
    // Without the key the member keeps its initial value; a null passes the test and is then
    // refused by the string reader.
    if (PM_TRY(has_value_or_error(r, "workspacePath"))) t.workspace_path = PM_TRY(r.string("workspacePath"));
    PM_TRY_VOID(read_settings(r, t));
    t.session_ids = PM_TRY(read_list_or_empty(r, "sessionIds"));
    t.status = PM_TRY(read_enum<TaskStatus>(r, "status", parse_task_status));
    t.tags = PM_TRY(read_list_or_empty(r, "tags"));
    t.created_at = PM_TRY(r.int64("createdAt"));
    t.updated_at = PM_TRY(r.int64("updatedAt"));
    t.last_executed_at = PM_TRY(r.opt_int64("lastExecutedAt"));
    t.last_scheduled_at = PM_TRY(r.opt_int64("lastScheduledAt"));
    // Read at 64 bits first, so that a count too large for the field is reported as out of range
    // instead of being cut down.
    if (PM_TRY(has_value_or_error(r, "executionCount"))) {
        auto count = PM_TRY(r.uint64("executionCount"));
        t.execution_count = PM_TRY(checked_u32(r, "executionCount", count));
    }
    if (PM_TRY(has_value_or_error(r, "statusHistory"))) {
        const Json* history = PM_TRY(r.array("statusHistory"));
        t.status_history.reserve(history->size());
        for (std::size_t i = 0; i < history->size(); ++i) {
            // The index goes into the path, so the error points at the entry concerned. One bad
            // entry fails the whole task; none is skipped.
            t.status_history.push_back(PM_TRY(transition_from_json((*history)[i], r.path_of("statusHistory", i))));
        }
    }
    t.notification = PM_TRY(read_opt_record<NotificationConfig>(r, "notification", notification_from_json));
    t.dispatch_origin = PM_TRY(read_enum<TaskDispatchOrigin>(r, "dispatchOrigin", parse_dispatch_origin));
    t.external_source = PM_TRY(read_opt_record<TaskExternalSource>(r, "externalSource", external_source_from_json));
    t.deleted = PM_TRY(read_bool_or(r, "deleted", false));
    t.deleted_at = PM_TRY(r.opt_int64("deletedAt"));
    return t;
}

Result<Task> parse_task(std::string_view text) {
    // The JSON library would skip a byte-order mark; in a record it is not white space.
    if (text.starts_with("\xEF\xBB\xBF")) return error("invalid JSON at line 1, column 1: unexpected byte-order mark");
    auto value = PM_TRY(parse_json_strict(text));
    return task_from_json(value);
}

// ---- Inputs that create and change tasks ----
namespace {

// Keeps three cases apart that a plain optional would merge: a missing key leaves the patch at its
// initial kind, a null asks to clear the field, and a value asks to set it. So {"botThread": null}
// clears the thread, while {} makes no request about it.
template <class T, class F>
Result<NotificationFieldPatch<T>> read_patch_field(const JsonFields& r, std::string_view key, F read_value) {
    NotificationFieldPatch<T> patch;
    switch (PM_TRY(r.presence(key))) {
    case JsonPresence::absent: break;
    case JsonPresence::null: patch.kind = NotificationFieldPatch<T>::Kind::clear; break;
    case JsonPresence::value:
        // The kind is set before the value is read. That does no harm when the read fails, because
        // the error returns at once and the patch is dropped.
        patch.kind = NotificationFieldPatch<T>::Kind::set;
        patch.value = PM_TRY(read_value(key));
        break;
    }
    return patch;
}

// Unlike notification_from_json, this puts no default in place of a missing desktop key; a default
// of true here would switch desktop notices on with each unrelated patch.
Result<TaskNotificationPatch> notification_patch_from_json(const Json& value, std::string_view path) {
    JsonFields r(value, std::string(path));
    PM_TRY_VOID(r.check_object());
    TaskNotificationPatch p;
    p.desktop = PM_TRY(read_patch_field<bool>(r, "desktop", [&](std::string_view k) { return r.boolean(k); }));
    p.bot_channel_id =
        PM_TRY(read_patch_field<std::string>(r, "botChannelId", [&](std::string_view k) { return r.string(k); }));
    p.bot_thread =
        PM_TRY(read_patch_field<std::string>(r, "botThread", [&](std::string_view k) { return r.string(k); }));
    p.events = PM_TRY(
        read_patch_field<std::vector<std::string>>(r, "events", [&](std::string_view k) { return r.string_list(k); }));
    return p;
}

} // namespace

// Stricter than the stored record about the workspace path, which must be given here, and about
// the task's text. The id, status, time stamps and counts are not read, so a caller cannot set
// them through this input.
Result<TaskCreateDirectInput> task_create_direct_input_from_json(const Json& value, std::string_view path) {
    JsonFields r(value, std::string(path));
    PM_TRY_VOID(r.check_object());
    TaskCreateDirectInput in;
    in.name = PM_TRY(r.string("name"));
    in.executor = PM_TRY(read_enum<TaskExecutor>(r, "executor", parse_executor));
    in.description = PM_TRY(r.opt_string("description"));
    in.workspace_id = PM_TRY(r.string("workspaceId"));
    in.workspace_path = PM_TRY(r.string("workspacePath"));
    in.task_md_content = PM_TRY(r.string("taskMdContent"));
    // The same reader as for a stored task, so each setting a record can hold, managedKind and
    // preselectedSessionId included, can be given at creation. A setting added there becomes an
    // input key too.
    PM_TRY_VOID(read_settings(r, in));
    in.tags = PM_TRY(read_list_or_empty(r, "tags"));
    in.notification = PM_TRY(read_opt_record<NotificationConfig>(r, "notification", notification_from_json));
    return in;
}

// Lists its keys one by one because it takes only part of the settings. The interval, cron, start
// time, window and dispatch time are not read, nor are managedKind and preselectedSessionId;
// switching to read_settings would start to accept them. The workspace id and path may be missing
// here, while the alignment session's id may not.
Result<TaskCreateFromAlignmentInput> task_create_from_alignment_input_from_json(const Json& value,
                                                                                std::string_view path) {
    JsonFields r(value, std::string(path));
    PM_TRY_VOID(r.check_object());
    TaskCreateFromAlignmentInput in;
    in.name = PM_TRY(r.string("name"));
    in.executor = PM_TRY(read_enum<TaskExecutor>(r, "executor", parse_executor));
    in.description = PM_TRY(r.opt_string("description"));
    in.workspace_id = PM_TRY(r.opt_string("workspaceId"));
    in.workspace_path = PM_TRY(r.opt_string("workspacePath"));
    in.alignment_session_id = PM_TRY(r.string("alignmentSessionId"));
    in.execution_mode = PM_TRY(read_enum<TaskExecutionMode>(r, "executionMode", parse_execution_mode));
    in.run_mode = PM_TRY(read_opt_enum<TaskRunMode>(r, "runMode", parse_run_mode));
    in.end_conditions = PM_TRY(read_opt_record<TaskEndConditions>(r, "endConditions", end_conditions_from_json));
    in.model = PM_TRY(r.opt_string("model"));
    in.provider_id = PM_TRY(r.opt_string("providerId"));
    in.permission_mode = PM_TRY(r.opt_string("permissionMode"));
    in.runtime = PM_TRY(r.opt_string("runtime"));
    in.runtime_config = PM_TRY(read_opt_any_json(r, "runtimeConfig"));
    in.mcp_enabled_servers = PM_TRY(r.opt_string_list("mcpEnabledServers"));
    in.source_thought_id = PM_TRY(r.opt_string("sourceThoughtId"));
    in.tags = PM_TRY(read_list_or_empty(r, "tags"));
    in.notification = PM_TRY(read_opt_record<NotificationConfig>(r, "notification", notification_from_json));
    return in;
}

// The counterpart of alignment_metadata_to_text: the key names must stay the same in both. The
// record is the root of its text, so its path is empty. Only the source thought may be missing.
Result<AlignmentSessionMetadata> parse_alignment_metadata(std::string_view text) {
    auto value = PM_TRY(parse_json_strict(text));
    JsonFields r(value, "");
    PM_TRY_VOID(r.check_object());
    AlignmentSessionMetadata m;
    m.workspace_id = PM_TRY(r.string("workspaceId"));
    m.workspace_path = PM_TRY(r.string("workspacePath"));
    m.source_thought_id = PM_TRY(r.opt_string("sourceThoughtId"));
    m.created_at = PM_TRY(r.int64("createdAt"));
    return m;
}

std::string alignment_metadata_to_text(const AlignmentSessionMetadata& metadata) {
    OrderedJson out = OrderedJson::object();
    out["workspaceId"] = metadata.workspace_id;
    out["workspacePath"] = metadata.workspace_path;
    // Written as null when there is none, where the task writer would leave the key out; the file
    // thus has the same four keys each time.
    out["sourceThoughtId"] = json_or_null<OrderedJson>(metadata.source_thought_id);
    out["createdAt"] = metadata.created_at;
    return to_pretty(out);
}

// Creates a task for an existing session. It has no keys for execution mode, schedule or model.
// The external source arrives as flat keys such as sourceIssueId, whereas the stored record nests
// the same facts under externalSource.
Result<TaskCreateAttachedInput> task_create_attached_input_from_json(const Json& value, std::string_view path) {
    JsonFields r(value, std::string(path));
    PM_TRY_VOID(r.check_object());
    TaskCreateAttachedInput in;
    in.name = PM_TRY(r.string("name"));
    // This is the one creation input that may omit the executor; the struct's initial value then
    // stands. A null is still refused.
    if (PM_TRY(has_value_or_error(r, "executor"))) {
        in.executor = PM_TRY(read_enum<TaskExecutor>(r, "executor", parse_executor));
    }
    in.description = PM_TRY(r.opt_string("description"));
    in.workspace_id = PM_TRY(r.string("workspaceId"));
    in.workspace_path = PM_TRY(r.string("workspacePath"));
    in.task_md_content = PM_TRY(r.string("taskMdContent"));
    in.current_session_id = PM_TRY(r.string("currentSessionId"));
    in.source = PM_TRY(read_enum<TaskExternalSourceType>(r, "source", parse_external_source_type));
    in.source_space_id = PM_TRY(r.opt_string("sourceSpaceId"));
    in.source_issue_id = PM_TRY(r.string("sourceIssueId"));
    in.source_claim_id = PM_TRY(r.opt_string("sourceClaimId"));
    in.source_delivery_id = PM_TRY(r.opt_string("sourceDeliveryId"));
    in.tags = PM_TRY(read_list_or_empty(r, "tags"));
    in.notification = PM_TRY(read_opt_record<NotificationConfig>(r, "notification", notification_from_json));
    return in;
}

// Only the id is required. An empty optional holds no request to clear a value, so the separate
// clear flags carry that request for the provider, the runtime and the MCP servers; each is false
// unless given.
Result<TaskUpdateInput> task_update_input_from_json(const Json& value, std::string_view path) {
    JsonFields r(value, std::string(path));
    PM_TRY_VOID(r.check_object());
    TaskUpdateInput in;
    in.id = PM_TRY(r.string("id"));
    in.name = PM_TRY(r.opt_string("name"));
    in.executor = PM_TRY(read_opt_enum<TaskExecutor>(r, "executor", parse_executor));
    in.description = PM_TRY(r.opt_string("description"));
    in.execution_mode = PM_TRY(read_opt_enum<TaskExecutionMode>(r, "executionMode", parse_execution_mode));
    PM_TRY_VOID(read_schedule(r, in));
    in.model = PM_TRY(r.opt_string("model"));
    in.provider_id = PM_TRY(r.opt_string("providerId"));
    in.clear_provider_override = PM_TRY(read_bool_or(r, "clearProviderOverride", false));
    in.permission_mode = PM_TRY(r.opt_string("permissionMode"));
    in.preselected_session_id = PM_TRY(r.opt_string("preselectedSessionId"));
    in.runtime = PM_TRY(r.opt_string("runtime"));
    in.runtime_config = PM_TRY(read_opt_any_json(r, "runtimeConfig"));
    in.clear_runtime_override = PM_TRY(read_bool_or(r, "clearRuntimeOverride", false));
    in.mcp_enabled_servers = PM_TRY(r.opt_string_list("mcpEnabledServers"));
    in.clear_mcp_override = PM_TRY(read_bool_or(r, "clearMcpOverride", false));
    // Not read_list_or_empty, as in the creation inputs: an update that does not mention tags must
    // stay distinct from one that gives an empty list.
    in.tags = PM_TRY(r.opt_string_list("tags"));
    in.notification = PM_TRY(read_opt_record<NotificationConfig>(r, "notification", notification_from_json));
    // A whole notification and a patch of single fields are separate keys. Both are read if both
    // are given, and no choice between them is made here.
    in.notification_patch =
        PM_TRY(read_opt_record<TaskNotificationPatch>(r, "notificationPatch", notification_patch_from_json));
    in.prompt = PM_TRY(r.opt_string("prompt"));
    return in;
}

// ---- Writing ----
namespace {

// An empty optional leaves no key behind, so the record says nothing about it and the optional
// readers give an empty value again.
template <class T>
void put_opt(OrderedJson& out, const char* key, const std::optional<T>& value) {
    if (value) out[key] = *value;
}

// Goes through to_string, so that the record holds the name which the matching parser accepts, not
// the enumerator's number.
template <class E>
void put_opt_enum(OrderedJson& out, const char* key, const std::optional<E>& value) {
    if (value) out[key] = std::string(to_string(*value));
}

} // namespace

void transition_to_ordered(const StatusTransition& t, OrderedJson& out) {
    out = OrderedJson::object();
    // The previous status is written even when there is none, as a null; the message and the
    // source are left out instead.
    out["from"] = t.from ? OrderedJson(std::string(to_string(*t.from))) : OrderedJson(nullptr);
    out["to"] = std::string(to_string(t.to));
    out["at"] = t.at;
    out["actor"] = std::string(to_string(t.actor));
    put_opt(out, "message", t.message);
    put_opt_enum(out, "source", t.source);
}

// The order of the assignments is the order of the keys in the text, and task_from_json reads them
// in the same order. A new field needs a line in both, or it is lost when a record is written and
// read again. Required fields, lists and the execution count are written even when empty or zero.
void task_to_ordered(const Task& t, OrderedJson& out) {
    out = OrderedJson::object();
    out["id"] = t.id;
    out["name"] = t.name;
    out["executor"] = std::string(to_string(t.executor));
    put_opt(out, "description", t.description);
    out["workspaceId"] = t.workspace_id;
    out["workspacePath"] = t.workspace_path;
    out["executionMode"] = std::string(to_string(t.execution_mode));
    put_opt_enum(out, "runMode", t.run_mode);
    if (t.end_conditions) {
        // The reference points into the outer object, and adding a key there may move its values.
        // So the nested object is filled completely before the next outer key; the other nested
        // records below follow the same rule.
        auto& e = out["endConditions"] = OrderedJson::object();
        put_opt(e, "deadline", t.end_conditions->deadline);
        put_opt(e, "maxExecutions", t.end_conditions->max_executions);
        e["aiCanExit"] = t.end_conditions->ai_can_exit;
    }
    put_opt(out, "intervalMinutes", t.interval_minutes);
    put_opt(out, "cronExpression", t.cron_expression);
    put_opt(out, "cronTimezone", t.cron_timezone);
    put_opt(out, "startAt", t.start_at);
    if (t.recurring_window) {
        auto& w = out["recurringWindow"] = OrderedJson::object();
        w["timezone"] = t.recurring_window->timezone;
        w["start"] = t.recurring_window->start;
        w["end"] = t.recurring_window->end;
    }
    put_opt(out, "dispatchAt", t.dispatch_at);
    put_opt(out, "model", t.model);
    put_opt(out, "providerId", t.provider_id);
    put_opt(out, "permissionMode", t.permission_mode);
    put_opt(out, "preselectedSessionId", t.preselected_session_id);
    put_opt(out, "runtime", t.runtime);
    if (t.runtime_config) {
        // Held as the compact text of a value read or built here, so it parses.
        out["runtimeConfig"] = parse_ordered_json(*t.runtime_config).value_or(OrderedJson());
    }
    put_opt(out, "mcpEnabledServers", t.mcp_enabled_servers);
    put_opt(out, "managedKind", t.managed_kind);
    put_opt(out, "sourceThoughtId", t.source_thought_id);
    out["sessionIds"] = t.session_ids;
    out["status"] = std::string(to_string(t.status));
    out["tags"] = t.tags;
    out["createdAt"] = t.created_at;
    out["updatedAt"] = t.updated_at;
    put_opt(out, "lastExecutedAt", t.last_executed_at);
    put_opt(out, "lastScheduledAt", t.last_scheduled_at);
    out["executionCount"] = t.execution_count;
    // Written even without entries, in the order in which the task holds them. No outer key is
    // added until the loop is done with the reference.
    auto& history = out["statusHistory"] = OrderedJson::array();
    for (const auto& entry : t.status_history) {
        OrderedJson e;
        transition_to_ordered(entry, e);
        history.push_back(std::move(e));
    }
    if (t.notification) {
        auto& n = out["notification"] = OrderedJson::object();
        n["desktop"] = t.notification->desktop;
        put_opt(n, "botChannelId", t.notification->bot_channel_id);
        put_opt(n, "botThread", t.notification->bot_thread);
        put_opt(n, "events", t.notification->events);
    }
    out["dispatchOrigin"] = std::string(to_string(t.dispatch_origin));
    if (t.external_source) {
        auto& s = out["externalSource"] = OrderedJson::object();
        s["type"] = std::string(to_string(t.external_source->type));
        put_opt(s, "spaceId", t.external_source->space_id);
        s["issueId"] = t.external_source->issue_id;
        put_opt(s, "claimId", t.external_source->claim_id);
        put_opt(s, "deliveryId", t.external_source->delivery_id);
    }
    // Written only when true; the reader's default of false restores the other case.
    if (t.deleted) out["deleted"] = true;
    put_opt(out, "deletedAt", t.deleted_at);
}

namespace {

OrderedJson ordered_task(const Task& task) {
    OrderedJson out;
    task_to_ordered(task, out);
    return out;
}

// The task's record followed by up to two keys on its current execution. task_from_json does not
// read these two, so a projection parsed as a task loses them and they cannot slip into a stored
// task.
OrderedJson ordered_projection(const TaskProjection& p) {
    OrderedJson out = ordered_task(p.task);
    if (p.execution_state) out["executionState"] = std::string(to_string(*p.execution_state));
    put_opt(out, "executionError", p.execution_error);
    return out;
}

} // namespace

// The sorted form gives up the key order that task_to_ordered sets; where that order matters, the
// ordered object or the compact projection text is the one to use.
Json task_to_json(const Task& task) { return to_sorted_json(ordered_task(task)); }

std::string projection_to_compact_json(const TaskProjection& projection) {
    return dump_compact(ordered_projection(projection));
}
Json projection_to_json(const TaskProjection& projection) { return to_sorted_json(ordered_projection(projection)); }

// Space around the kind is ignored but case is not: " memory_molt " is managed, "Memory_Molt" is
// not. A new managed kind has to be added to this list, or its tasks count as ordinary ones.
bool is_managed_kind(std::string_view kind) {
    const auto trimmed = core::text::trim(kind);
    return trimmed == "memory_auto_update_batch" || trimmed == "memory_gardener" || trimmed == "memory_molt";
}

bool is_managed_job(const Task& task) { return task.managed_kind && is_managed_kind(*task.managed_kind); }

// ---- Errors ----
TaskOpError TaskOpError::not_found(std::string_view task_id) {
    // The code is the part for programs to compare, the message the part for people. Both pass
    // through text() and parse() unchanged, so altering a code affects whoever compares it.
    return {"not_found", "task not found: " + std::string(task_id)};
}
TaskOpError TaskOpError::already_deleted() { return {"already_deleted", "task has been deleted"}; }
TaskOpError TaskOpError::archive_user_only() { return {"archive_user_only", "archive is user-only (PRD §9.1)"}; }
TaskOpError TaskOpError::invalid_transition(TaskStatus from, TaskStatus to) {
    return {"invalid_transition",
            "invalid transition from " + std::string(as_str(from)) + " to " + std::string(as_str(to))};
}
TaskOpError TaskOpError::agent_source_must_be_cli() {
    return {"agent_source_must_be_cli", "agent transitions must come through CLI (source='cli')"};
}
TaskOpError TaskOpError::update_rejected_while_running() {
    return {"update_rejected_running", "cannot edit task fields while running/verifying"};
}

// Packs the error into one string, so that it can travel where only an error text is carried;
// parse() recovers the code and the message at the other end.
std::string TaskOpError::text() const {
    OrderedJson out = OrderedJson::object();
    out["code"] = code;
    out["message"] = message;
    return dump_compact(out);
}

// Can be tried on any error text: one that is not a JSON object holding a code and a message gives
// nullopt, and the caller can go on treating it as plain words.
std::optional<TaskOpError> TaskOpError::parse(std::string_view text) {
    auto value = parse_json(text);
    if (!value || !value->is_object()) return std::nullopt;
    auto code = get_string(*value, "code", "");
    auto message = get_string(*value, "message", "");
    if (!code || !message) return std::nullopt;
    return TaskOpError{*code, *message};
}

// ---- Sessions ----
std::vector<std::string> task_bound_session_ids(const Task& task) {
    std::vector<std::string> out;
    auto add = [&](const std::string& id) {
        // Trimming serves only the test for blank ids. The id itself is kept unchanged, so two ids
        // that differ in outer spaces count as two sessions.
        if (!core::text::trim(id).empty()) out.push_back(id);
    };
    for (const auto& id : task.session_ids) add(id);
    if (task.preselected_session_id) add(*task.preselected_session_id);
    // unique removes only neighbours that are equal, so the sort has to come first. With session
    // ids s2 and s1 and a preselected s2, the list is sorted to s1, s2, s2 and ends as s1, s2.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

namespace {
// Takes the status as an argument, so that a status other than the task's own can be asked about;
// the deletion flag, origin and run mode still come from the task. A deleted task protects
// nothing, whatever the status.
bool protection_holds(const Task& task, TaskStatus status) {
    if (task.deleted) return false;
    switch (task.dispatch_origin) {
    case TaskDispatchOrigin::attached_session:
        // For an attached session only done, archived and deleted end the protection: a blocked or
        // stopped task still holds its session.
        return status == TaskStatus::todo || status == TaskStatus::running || status == TaskStatus::verifying ||
               status == TaskStatus::blocked || status == TaskStatus::stopped;
    case TaskDispatchOrigin::direct:
    case TaskDispatchOrigin::ai_aligned:
        // Much narrower than the attached case: the task must be running, and in single-session
        // mode. An unset run mode compares unequal and so gives no protection, and moving on to
        // verifying ends it.
        return status == TaskStatus::running && task.run_mode == TaskRunMode::single_session;
    }
    // Reached only by a value that is no declared origin. With no default label above, a compiler
    // can warn when a new origin has no case.
    return false;
}
} // namespace

std::vector<std::string> task_protected_session_ids(const Task& task) {
    return task_protected_session_ids(task, task.status);
}

// All or nothing: either every bound session is returned, the preselected one included, or none.
// For a running direct task in single-session mode, asking with done gives an empty list, while
// its own status gives its sessions.
std::vector<std::string> task_protected_session_ids(const Task& task, TaskStatus status) {
    if (!protection_holds(task, status)) return {};
    return task_bound_session_ids(task);
}

} // namespace pm::tasks
