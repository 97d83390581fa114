/*
 * Converts scheduled tasks, their configurations and the records nested in them from JSON to typed
 * values and tasks back to JSON. The readers wrap the value in JsonFields, pull out one key at a
 * time and return the first fault they meet; nested records and enumerations are plugged in as
 * conversions made by cron_nested and cron_enum. The writers build ordered objects from the inner
 * records outwards, ending in the compact text of a whole task. Key spellings and the enumeration
 * name tables are shared knowledge of both directions, so a change to one side has to be made in
 * the other.
 */
#include "cron_task/types.hpp"

#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "pm/strings.hpp"
#include "pm/time_text.hpp"

#include <array>
#include <limits>

namespace pm::cron_task {

namespace {

// The stored records of scheduled tasks word their faults as serde does, without paths.
JsonFields cron_fields(const Json& value) { return JsonFields(value, "", JsonTexts::serde); }

// A nested record's reader as a field's conversion.
template <class T>
auto cron_nested(Result<T> (*read)(const Json&)) {
    // The second argument of a field conversion is dropped, because the nested readers take the
    // value alone and word their faults without a path.
    return [read](const Json& v, std::string_view) { return read(v); };
}

// Wrong type and wrong content give different errors: a number is reported by its type, a
// malformed string is quoted together with the parser's reason.
Result<Instant> cron_instant(const Json& v, std::string_view) {
    if (!v.is_string()) return error(json_serde_invalid_type(v, "an RFC 3339 date-time"));
    auto t = parse_rfc3339_exact(v.get_ref<const std::string&>());
    if (!t) return error("invalid value: " + dump_compact(v) + ", expected an RFC 3339 date-time (" + t.error() + ")");
    return *t;
}

// An enumeration: its name as a string, or an object holding only that name with null.
template <std::size_t N>
Result<std::size_t> cron_enum_from_json(const Json& v, const std::array<std::string_view, N>& names,
                                        std::string_view expected) {
    // Both forms end up in this word, so "stopped" and {"stopped": null} each give index 1 of
    // kCronStatuses.
    std::string word;
    if (v.is_string()) {
        word = v.get<std::string>();
    } else if (v.is_object()) {
        // The size is checked first because begin() needs an entry to point at; {} ends here, and
        // so does an object with two keys.
        if (v.size() != 1) return error("invalid type: map, expected " + std::string(expected));
        if (!v.begin().value().is_null()) return error(json_serde_invalid_type(v.begin().value(), "unit variant"));
        word = v.begin().key();
    } else {
        return error(json_serde_invalid_type(v, expected));
    }
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == word) return i;
    // Lists the accepted names for the message, for example: unknown variant `paused`, expected
    // one of `running`, `stopped`.
    std::string list;
    for (std::size_t i = 0; i < N; ++i) list += (i ? ", `" : "`") + std::string(names[i]) + "`";
    return error("unknown variant `" + word + "`, expected " + (N == 1 ? "" : "one of ") + list);
}

// Position carries the meaning in these tables: cron_enum casts an index to the enumeration and
// to_string uses the enumerator as an index. Each table must therefore keep the order of its
// enumeration.
constexpr std::array<std::string_view, 2> kCronRunModes{"single_session", "new_session"};
constexpr std::array<std::string_view, 2> kCronStatuses{"running", "stopped"};
constexpr std::array<std::string_view, 3> kCronIntents{"followAgent", "subscription", "explicit"};
// The cases in cron_schedule_from_json are positions in this table, so a new order or entry has to
// be carried over there.
constexpr std::array<std::string_view, 4> kCronScheduleKinds{"at", "every", "cron", "loop"};

template <class E, std::size_t N>
auto cron_enum(const std::array<std::string_view, N>& names, std::string_view expected) {
    // The table is captured by reference and must outlive the returned conversion, which the
    // constants above do.
    return [&names, expected](const Json& v, std::string_view) -> Result<E> {
        return E(PM_TRY(cron_enum_from_json(v, names, expected)));
    };
}

// The stored text of a runtime configuration: the value as compact JSON, null as none.
std::optional<std::string> cron_runtime_config_text(const JsonFields& r) {
    // Looked up directly and not through a conversion, so any JSON shape is accepted and its
    // content is not checked. A missing key and null both give none.
    const Json* v = r.find("runtimeConfig");
    if (!v || v->is_null()) return std::nullopt;
    return dump_compact(*v);
}

} // namespace

bool is_managed_cron_kind(const std::optional<std::string>& kind) {
    // Without a kind the answer is no and the name test is not reached.
    return kind && tasks::is_managed_kind(*kind);
}

// The one form in which the writers below put instants, UTC with a Z suffix; cron_instant is the
// reader for it.
std::string cron_timestamp_text(Instant t) { return rfc3339_utc_exact(t, UtcSuffix::Z); }

// The enumerator indexes the table without a check, so the argument must be one of the values that
// the table names.
std::string_view to_string(RunMode mode) { return kCronRunModes[std::size_t(mode)]; }
std::string_view to_string(CronStatus status) { return kCronStatuses[std::size_t(status)]; }
std::string_view to_string(ProviderIntent intent) { return kCronIntents[std::size_t(intent)]; }

// ---- Nested records ----

Result<EndConditions> cron_end_conditions_from_json(const Json& value) {
    auto r = cron_fields(value);
    PM_TRY_VOID(r.check_record("struct EndConditions"));
    EndConditions out;
    PM_TRY_VOID(r.opt("deadline", out.deadline, cron_instant));
    PM_TRY_VOID(r.opt("maxExecutions", out.max_executions));
    // Required, unlike the two limits above: an object that is present has to state it.
    PM_TRY_VOID(r.req("aiCanExit", out.ai_can_exit));
    PM_TRY_VOID(r.finish());
    return out;
}

// All three keys are required, so a partly filled delivery is refused and not stored with gaps.
Result<CronDelivery> cron_delivery_from_json(const Json& value) {
    auto r = cron_fields(value);
    PM_TRY_VOID(r.check_record("struct CronDelivery"));
    CronDelivery out;
    PM_TRY_VOID(r.req("botId", out.bot_id));
    PM_TRY_VOID(r.req("chatId", out.chat_id));
    PM_TRY_VOID(r.req("platform", out.platform));
    PM_TRY_VOID(r.finish());
    return out;
}

// Zone and bounds are taken as plain strings and not checked here. resolve_missed_interval_target
// examines them when it places a run, and falls back to the interval grid if they are unusable.
Result<RecurringWindow> cron_window_from_json(const Json& value) {
    auto r = cron_fields(value);
    PM_TRY_VOID(r.check_record("struct RecurringWindow"));
    RecurringWindow out;
    PM_TRY_VOID(r.req("timezone", out.timezone));
    PM_TRY_VOID(r.req("start", out.start));
    PM_TRY_VOID(r.req("end", out.end));
    PM_TRY_VOID(r.finish());
    return out;
}

// Each key is read as optional, so an empty object is accepted.
Result<TaskProviderEnv> provider_env_from_json(const Json& value) {
    auto r = cron_fields(value);
    PM_TRY_VOID(r.check_record("struct TaskProviderEnv"));
    TaskProviderEnv out;
    PM_TRY_VOID(r.opt("baseUrl", out.base_url));
    PM_TRY_VOID(r.opt("apiKey", out.api_key));
    PM_TRY_VOID(r.opt("apiProtocol", out.api_protocol));
    PM_TRY_VOID(r.opt("maxOutputTokens", out.max_output_tokens));
    PM_TRY_VOID(r.opt("maxOutputTokensParamName", out.max_output_tokens_param_name));
    PM_TRY_VOID(r.opt("upstreamFormat", out.upstream_format));
    return out;
}

Result<CronSchedule> cron_schedule_from_json(const Json& value) {
    // Tested before a field is read so that the message names a tagged enumeration; the plain
    // records leave this to check_record.
    if (!value.is_object()) return error(json_serde_invalid_type(value, "internally tagged enum CronSchedule"));
    auto r = cron_fields(value);
    std::size_t kind = 0;
    PM_TRY_VOID(r.req("kind", kind, [](const Json& v, std::string_view) {
        return cron_enum_from_json(v, kCronScheduleKinds, "variant identifier");
    }));
    // Finishing here lets a fault about the tag end the reading before the switch. Otherwise kind,
    // which starts at 0, could lead into the "at" branch. Each branch finishes again after reading
    // its own fields.
    PM_TRY_VOID(r.finish());
    switch (kind) {
    case 0: {
        ScheduleAt at;
        PM_TRY_VOID(r.req("at", at.at));
        PM_TRY_VOID(r.finish());
        return CronSchedule{std::move(at)};
    }
    case 1: {
        ScheduleEvery every;
        PM_TRY_VOID(r.req("minutes", every.minutes));
        // The keys inside a schedule use underscores, unlike the camel case of the task around it.
        // cron_schedule_to_json writes the same spelling, and both must agree for a stored
        // schedule to survive a reload.
        PM_TRY_VOID(r.opt("start_at", every.start_at));
        PM_TRY_VOID(r.opt("catch_up_window", every.catch_up_window, cron_nested(cron_window_from_json)));
        PM_TRY_VOID(r.finish());
        return CronSchedule{std::move(every)};
    }
    case 2: {
        ScheduleCron cron;
        PM_TRY_VOID(r.req("expr", cron.expr));
        PM_TRY_VOID(r.opt("tz", cron.tz));
        PM_TRY_VOID(r.finish());
        return CronSchedule{std::move(cron)};
    }
    // Reached for index 3, "loop", alone, because the conversion returns no index beyond the
    // table. This kind has no fields of its own.
    default: return CronSchedule{ScheduleLoop{}};
    }
}

// ---- The record ----

Result<CronTask> cron_task_from_json(const Json& value, Instant now) {
    auto r = cron_fields(value);
    PM_TRY_VOID(r.check_record("struct CronTask"));
    CronTask t;
    // Read into a separate optional because t.updated_at, a plain instant, could not show whether
    // the key was there.
    std::optional<Instant> updated;
    PM_TRY_VOID(r.req("id", t.id));
    PM_TRY_VOID(r.req("workspacePath", t.workspace_path));
    PM_TRY_VOID(r.req("sessionId", t.session_id));
    PM_TRY_VOID(r.req("prompt", t.prompt));
    PM_TRY_VOID(r.req("intervalMinutes", t.interval_minutes));
    PM_TRY_VOID(r.def("endConditions", t.end_conditions, cron_nested(cron_end_conditions_from_json)));
    PM_TRY_VOID(r.def("runMode", t.run_mode, cron_enum<RunMode>(kCronRunModes, "enum RunMode")));
    PM_TRY_VOID(r.req("status", t.status, cron_enum<CronStatus>(kCronStatuses, "enum TaskStatus")));
    PM_TRY_VOID(r.def("executionCount", t.execution_count));
    PM_TRY_VOID(r.req("createdAt", t.created_at, cron_instant));
    PM_TRY_VOID(r.opt("lastExecutedAt", t.last_executed_at, cron_instant));
    PM_TRY_VOID(r.def("notifyEnabled", t.notify_enabled));
    PM_TRY_VOID(r.opt("tabId", t.tab_id));
    PM_TRY_VOID(r.opt("exitReason", t.exit_reason));
    PM_TRY_VOID(r.def("permissionMode", t.permission_mode));
    PM_TRY_VOID(r.opt("model", t.model));
    PM_TRY_VOID(r.opt("providerEnv", t.provider_env, cron_nested(provider_env_from_json)));
    PM_TRY_VOID(r.opt("providerId", t.provider_id));
    PM_TRY_VOID(r.def("providerIntent", t.provider_intent, cron_enum<ProviderIntent>(kCronIntents, "enum ProviderIntent")));
    PM_TRY_VOID(r.opt("runtime", t.runtime));
    t.runtime_config = cron_runtime_config_text(r);
    PM_TRY_VOID(r.opt("mcpEnabledServers", t.mcp_enabled_servers));
    PM_TRY_VOID(r.opt("managedKind", t.managed_kind));
    PM_TRY_VOID(r.opt("lastError", t.last_error));
    PM_TRY_VOID(r.opt("lastRunOk", t.last_run_ok));
    PM_TRY_VOID(r.opt("lastRunDurationMs", t.last_run_duration_ms));
    PM_TRY_VOID(r.opt("sourceBotId", t.source_bot_id));
    PM_TRY_VOID(r.opt("delivery", t.delivery, cron_nested(cron_delivery_from_json)));
    PM_TRY_VOID(r.opt("schedule", t.schedule, cron_nested(cron_schedule_from_json)));
    PM_TRY_VOID(r.opt("name", t.name));
    // Held as it was stored, without the cron_instant conversion that createdAt and lastExecutedAt
    // go through, and written back the same way.
    PM_TRY_VOID(r.opt("nextExecutionAt", t.next_execution_at));
    PM_TRY_VOID(r.opt("internalSessionId", t.internal_session_id));
    PM_TRY_VOID(r.def("updatedAt", updated, cron_instant));
    PM_TRY_VOID(r.opt("taskId", t.task_id));
    PM_TRY_VOID(r.finish());
    // A record without updatedAt takes the time handed in by the caller. The clock is not read
    // here, so equal arguments give equal tasks.
    t.updated_at = updated.value_or(now);
    return t;
}

// Reads the settings of a task without its running state: id, status, execution count, creation
// time and last results are not looked for. The keys it shares with cron_task_from_json use the
// same conversions, so a new setting usually belongs in both readers.
Result<CronTaskConfig> cron_task_config_from_json(const Json& value) {
    auto r = cron_fields(value);
    PM_TRY_VOID(r.check_record("struct CronTaskConfig"));
    CronTaskConfig c;
    PM_TRY_VOID(r.req("workspacePath", c.workspace_path));
    PM_TRY_VOID(r.req("sessionId", c.session_id));
    PM_TRY_VOID(r.req("prompt", c.prompt));
    PM_TRY_VOID(r.req("intervalMinutes", c.interval_minutes));
    PM_TRY_VOID(r.def("endConditions", c.end_conditions, cron_nested(cron_end_conditions_from_json)));
    PM_TRY_VOID(r.def("runMode", c.run_mode, cron_enum<RunMode>(kCronRunModes, "enum RunMode")));
    PM_TRY_VOID(r.def("notifyEnabled", c.notify_enabled));
    PM_TRY_VOID(r.opt("tabId", c.tab_id));
    PM_TRY_VOID(r.def("permissionMode", c.permission_mode));
    PM_TRY_VOID(r.opt("model", c.model));
    PM_TRY_VOID(r.opt("providerEnv", c.provider_env, cron_nested(provider_env_from_json)));
    PM_TRY_VOID(r.opt("providerId", c.provider_id));
    PM_TRY_VOID(r.def("providerIntent", c.provider_intent, cron_enum<ProviderIntent>(kCronIntents, "enum ProviderIntent")));
    PM_TRY_VOID(r.opt("runtime", c.runtime));
    c.runtime_config = cron_runtime_config_text(r);
    PM_TRY_VOID(r.opt("mcpEnabledServers", c.mcp_enabled_servers));
    PM_TRY_VOID(r.opt("managedKind", c.managed_kind));
    PM_TRY_VOID(r.opt("sourceBotId", c.source_bot_id));
    PM_TRY_VOID(r.opt("delivery", c.delivery, cron_nested(cron_delivery_from_json)));
    PM_TRY_VOID(r.opt("schedule", c.schedule, cron_nested(cron_schedule_from_json)));
    PM_TRY_VOID(r.opt("name", c.name));
    PM_TRY_VOID(r.finish());
    return c;
}

// ---- Encoding ----

OrderedJson cron_window_to_json(const RecurringWindow& w) {
    OrderedJson out = OrderedJson::object();
    out["timezone"] = w.timezone;
    out["start"] = w.start;
    out["end"] = w.end;
    return out;
}

OrderedJson cron_delivery_to_json(const CronDelivery& d) {
    OrderedJson out = OrderedJson::object();
    out["botId"] = d.bot_id;
    out["chatId"] = d.chat_id;
    out["platform"] = d.platform;
    return out;
}

// Unset limits are left out, while aiCanExit is written in every case because the reader demands
// it.
OrderedJson cron_end_conditions_to_json(const EndConditions& e) {
    OrderedJson out = OrderedJson::object();
    if (e.deadline) out["deadline"] = cron_timestamp_text(*e.deadline);
    if (e.max_executions) out["maxExecutions"] = *e.max_executions;
    out["aiCanExit"] = e.ai_can_exit;
    return out;
}

OrderedJson cron_schedule_to_json(const CronSchedule& schedule) {
    OrderedJson out = OrderedJson::object();
    // Picks the branch by the type held in the variant. The last branch takes whatever the tests
    // before it did not name, so a new kind of schedule needs its own test ahead of it or it would
    // be stored as "loop".
    std::visit(
        [&out](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, ScheduleAt>) {
                out["kind"] = "at";
                out["at"] = s.at;
            } else if constexpr (std::is_same_v<S, ScheduleEvery>) {
                out["kind"] = "every";
                out["minutes"] = s.minutes;
                if (s.start_at) out["start_at"] = *s.start_at;
                if (s.catch_up_window) out["catch_up_window"] = cron_window_to_json(*s.catch_up_window);
            } else if constexpr (std::is_same_v<S, ScheduleCron>) {
                out["kind"] = "cron";
                out["expr"] = s.expr;
                // An unset zone is written as null, whereas the unset parts of an "every" schedule
                // are left out altogether.
                out["tz"] = json_or_null<OrderedJson>(s.tz);
            } else {
                out["kind"] = "loop";
            }
        },
        schedule);
    return out;
}

// Absent values are treated in two ways: lastExecutedAt, tabId and exitReason appear as null,
// while the other optional values written here lose their key. Code that reads the stored object
// has to expect both.
OrderedJson cron_task_to_json(const CronTask& t) {
    OrderedJson out = OrderedJson::object();
    out["id"] = t.id;
    out["workspacePath"] = t.workspace_path;
    out["sessionId"] = t.session_id;
    out["prompt"] = t.prompt;
    out["intervalMinutes"] = t.interval_minutes;
    out["endConditions"] = cron_end_conditions_to_json(t.end_conditions);
    out["runMode"] = std::string(to_string(t.run_mode));
    out["status"] = std::string(to_string(t.status));
    out["executionCount"] = t.execution_count;
    out["createdAt"] = cron_timestamp_text(t.created_at);
    out["lastExecutedAt"] = t.last_executed_at ? OrderedJson(cron_timestamp_text(*t.last_executed_at)) : OrderedJson(nullptr);
    out["notifyEnabled"] = t.notify_enabled;
    out["tabId"] = json_or_null<OrderedJson>(t.tab_id);
    out["exitReason"] = json_or_null<OrderedJson>(t.exit_reason);
    out["permissionMode"] = t.permission_mode;
    if (t.model) out["model"] = *t.model;
    if (t.provider_id) out["providerId"] = *t.provider_id;
    out["providerIntent"] = std::string(to_string(t.provider_intent));
    if (t.runtime) out["runtime"] = *t.runtime;
    if (t.runtime_config) {
        // The configuration is held as text, so it is parsed again to be embedded as JSON and not
        // as a quoted string. Text that does not parse becomes null, which
        // cron_runtime_config_text reads back as none.
        auto parsed = parse_ordered_json(*t.runtime_config);
        out["runtimeConfig"] = parsed ? std::move(*parsed) : OrderedJson(nullptr);
    }
    if (t.mcp_enabled_servers) out["mcpEnabledServers"] = *t.mcp_enabled_servers;
    if (t.managed_kind) out["managedKind"] = *t.managed_kind;
    if (t.last_error) out["lastError"] = *t.last_error;
    // Tests whether a result exists, not what it is, so a failed run is still written as false.
    if (t.last_run_ok) out["lastRunOk"] = *t.last_run_ok;
    if (t.last_run_duration_ms) out["lastRunDurationMs"] = *t.last_run_duration_ms;
    if (t.source_bot_id) out["sourceBotId"] = *t.source_bot_id;
    if (t.delivery) out["delivery"] = cron_delivery_to_json(*t.delivery);
    if (t.schedule) out["schedule"] = cron_schedule_to_json(*t.schedule);
    if (t.name) out["name"] = *t.name;
    if (t.next_execution_at) out["nextExecutionAt"] = *t.next_execution_at;
    if (t.internal_session_id) out["internalSessionId"] = *t.internal_session_id;
    out["updatedAt"] = cron_timestamp_text(t.updated_at);
    return out;
}

// Goes through cron_task_to_json, so the text follows the same key order and the same treatment of
// absent values.
std::string cron_task_to_text(const CronTask& task) { return dump_compact(cron_task_to_json(task)); }

} // namespace pm::cron_task
