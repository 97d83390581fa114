#include "cron_task/types.hpp"

#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/strings.hpp"
#include "pm/time_text.hpp"

#include <array>
#include <limits>

namespace pm::cron_task {

namespace {

std::string cron_kind_name(const Json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    if (v.is_number_unsigned()) return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    if (v.is_number_integer()) return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    if (v.is_number_float()) return "floating point `" + v.dump() + "`";
    if (v.is_string()) return "string " + v.dump();
    if (v.is_array()) return "sequence";
    return "map";
}

std::string cron_invalid_type(const Json& v, std::string_view expected) {
    return "invalid type: " + cron_kind_name(v) + ", expected " + std::string(expected);
}

std::string cron_missing(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

// One object being decoded: each getter looks its key up, refusing a wrong kind.
class CronObject {
public:
    CronObject(const Json& value, std::string_view expected) : value_(value), expected_(expected) {}

    Result<void> check() const {
        if (!value_.is_object()) return error(cron_invalid_type(value_, expected_));
        return ok();
    }
    const Json* find(std::string_view key) const {
        auto it = value_.find(key);
        return it == value_.end() ? nullptr : &*it;
    }
    // A present, non-null value; null counts as present for required fields (and is refused).
    const Json* present(std::string_view key) const {
        const Json* v = find(key);
        return v && !v->is_null() ? v : nullptr;
    }

    Result<std::optional<std::string>> opt_string(std::string_view key) const {
        const Json* v = present(key);
        if (!v) return std::optional<std::string>{};
        if (!v->is_string()) return error(cron_invalid_type(*v, "a string"));
        return std::optional<std::string>{v->get<std::string>()};
    }
    Result<std::optional<std::string>> req_string(std::string_view key) const {
        const Json* v = find(key);
        if (!v) return std::optional<std::string>{};
        if (!v->is_string()) return error(cron_invalid_type(*v, "a string"));
        return std::optional<std::string>{v->get<std::string>()};
    }
    template <class U>
    Result<std::optional<U>> opt_unsigned(std::string_view key, bool null_is_absent) const {
        const Json* v = null_is_absent ? present(key) : find(key);
        if (!v) return std::optional<U>{};
        return unsigned_value<U>(*v);
    }
    Result<std::optional<bool>> opt_bool(std::string_view key, bool null_is_absent) const {
        const Json* v = null_is_absent ? present(key) : find(key);
        if (!v) return std::optional<bool>{};
        if (!v->is_boolean()) return error(cron_invalid_type(*v, "a boolean"));
        return std::optional<bool>{v->get<bool>()};
    }
    Result<std::optional<std::int64_t>> opt_int64(std::string_view key, bool null_is_absent) const {
        const Json* v = null_is_absent ? present(key) : find(key);
        if (!v) return std::optional<std::int64_t>{};
        if (v->is_number_unsigned() && v->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return std::optional<std::int64_t>{std::int64_t(v->get<std::uint64_t>())};
        if (v->is_number_integer() && !v->is_number_unsigned()) return std::optional<std::int64_t>{v->get<std::int64_t>()};
        return error(cron_invalid_type(*v, "i64"));
    }
    Result<std::optional<Instant>> opt_timestamp(std::string_view key, bool null_is_absent) const {
        const Json* v = null_is_absent ? present(key) : find(key);
        if (!v) return std::optional<Instant>{};
        if (!v->is_string()) return error(cron_invalid_type(*v, "an RFC 3339 date-time"));
        auto t = parse_rfc3339_exact(v->get<std::string>());
        if (!t) return error("invalid value: " + v->dump() + ", expected an RFC 3339 date-time (" + t.error() + ")");
        return std::optional<Instant>{*t};
    }
    Result<std::optional<std::vector<std::string>>> opt_strings(std::string_view key) const {
        const Json* v = present(key);
        if (!v) return std::optional<std::vector<std::string>>{};
        if (!v->is_array()) return error(cron_invalid_type(*v, "a sequence"));
        std::vector<std::string> out;
        for (const auto& e : *v) {
            if (!e.is_string()) return error(cron_invalid_type(e, "a string"));
            out.push_back(e.get<std::string>());
        }
        return std::optional<std::vector<std::string>>{std::move(out)};
    }

    template <class U>
    static Result<std::optional<U>> unsigned_value(const Json& v) {
        if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<U>::max())
            return std::optional<U>{U(v.get<std::uint64_t>())};
        if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= 0 &&
            std::uint64_t(v.get<std::int64_t>()) <= std::numeric_limits<U>::max())
            return std::optional<U>{U(v.get<std::int64_t>())};
        if (v.is_number_unsigned()) return error("invalid value: integer `" + v.dump() + "`, expected " + width_name<U>());
        if (v.is_number_integer()) return error("invalid value: integer `" + v.dump() + "`, expected " + width_name<U>());
        return error(cron_invalid_type(v, width_name<U>()));
    }
    template <class U>
    static std::string width_name() {
        return sizeof(U) == 4 ? "u32" : "u64";
    }

private:
    const Json& value_;
    std::string_view expected_;
};

// An enumeration: its name as a string, or an object holding only that name with null.
template <std::size_t N>
Result<std::size_t> cron_enum_from_json(const Json& v, const std::array<std::string_view, N>& names,
                                        std::string_view expected) {
    std::string word;
    if (v.is_string()) {
        word = v.get<std::string>();
    } else if (v.is_object()) {
        if (v.size() != 1) return error("invalid type: map, expected " + std::string(expected));
        if (!v.begin().value().is_null()) return error(cron_invalid_type(v.begin().value(), "unit variant"));
        word = v.begin().key();
    } else {
        return error(cron_invalid_type(v, expected));
    }
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == word) return i;
    std::string list;
    for (std::size_t i = 0; i < N; ++i) list += (i ? ", `" : "`") + std::string(names[i]) + "`";
    return error("unknown variant `" + word + "`, expected " + (N == 1 ? "" : "one of ") + list);
}

constexpr std::array<std::string_view, 2> kCronRunModes{"single_session", "new_session"};
constexpr std::array<std::string_view, 2> kCronStatuses{"running", "stopped"};
constexpr std::array<std::string_view, 3> kCronIntents{"followAgent", "subscription", "explicit"};
constexpr std::array<std::string_view, 4> kCronScheduleKinds{"at", "every", "cron", "loop"};

template <class E, std::size_t N>
Result<std::optional<E>> cron_opt_enum(const CronObject& obj, std::string_view key,
                                       const std::array<std::string_view, N>& names, std::string_view expected) {
    const Json* v = obj.find(key);
    if (!v) return std::optional<E>{};
    auto i = PM_TRY(cron_enum_from_json(*v, names, expected));
    return std::optional<E>{E(i)};
}

} // namespace

bool is_managed_cron_kind(const std::optional<std::string>& kind) {
    return kind && tasks::is_managed_kind(*kind);
}

std::string cron_timestamp_text(Instant t) { return rfc3339_utc_exact(t, UtcSuffix::Z); }

std::string_view to_string(RunMode mode) { return kCronRunModes[std::size_t(mode)]; }
std::string_view to_string(CronStatus status) { return kCronStatuses[std::size_t(status)]; }
std::string_view to_string(ProviderIntent intent) { return kCronIntents[std::size_t(intent)]; }

// ---- Nested records ----

Result<EndConditions> cron_end_conditions_from_json(const Json& value) {
    CronObject obj(value, "struct EndConditions");
    PM_TRY_VOID(obj.check());
    EndConditions out;
    out.deadline = PM_TRY(obj.opt_timestamp("deadline", true));
    out.max_executions = PM_TRY(obj.opt_unsigned<std::uint32_t>("maxExecutions", true));
    auto ai = PM_TRY(obj.opt_bool("aiCanExit", false));
    if (!ai) return error(cron_missing("aiCanExit"));
    out.ai_can_exit = *ai;
    return out;
}

Result<CronDelivery> cron_delivery_from_json(const Json& value) {
    CronObject obj(value, "struct CronDelivery");
    PM_TRY_VOID(obj.check());
    auto bot = PM_TRY(obj.req_string("botId"));
    auto chat = PM_TRY(obj.req_string("chatId"));
    auto platform = PM_TRY(obj.req_string("platform"));
    if (!bot) return error(cron_missing("botId"));
    if (!chat) return error(cron_missing("chatId"));
    if (!platform) return error(cron_missing("platform"));
    return CronDelivery{*bot, *chat, *platform};
}

Result<RecurringWindow> cron_window_from_json(const Json& value) {
    CronObject obj(value, "struct RecurringWindow");
    PM_TRY_VOID(obj.check());
    auto tz = PM_TRY(obj.req_string("timezone"));
    auto start = PM_TRY(obj.req_string("start"));
    auto end = PM_TRY(obj.req_string("end"));
    if (!tz) return error(cron_missing("timezone"));
    if (!start) return error(cron_missing("start"));
    if (!end) return error(cron_missing("end"));
    return RecurringWindow{*tz, *start, *end};
}

Result<TaskProviderEnv> provider_env_from_json(const Json& value) {
    CronObject obj(value, "struct TaskProviderEnv");
    PM_TRY_VOID(obj.check());
    TaskProviderEnv out;
    out.base_url = PM_TRY(obj.opt_string("baseUrl"));
    out.api_key = PM_TRY(obj.opt_string("apiKey"));
    out.api_protocol = PM_TRY(obj.opt_string("apiProtocol"));
    out.max_output_tokens = PM_TRY(obj.opt_unsigned<std::uint32_t>("maxOutputTokens", true));
    out.max_output_tokens_param_name = PM_TRY(obj.opt_string("maxOutputTokensParamName"));
    out.upstream_format = PM_TRY(obj.opt_string("upstreamFormat"));
    return out;
}

Result<CronSchedule> cron_schedule_from_json(const Json& value) {
    if (!value.is_object()) return error(cron_invalid_type(value, "internally tagged enum CronSchedule"));
    auto kind_it = value.find("kind");
    if (kind_it == value.end()) return error(cron_missing("kind"));
    auto kind = PM_TRY(cron_enum_from_json(*kind_it, kCronScheduleKinds, "variant identifier"));
    switch (kind) {
    case 0: {
        CronObject obj(value, "struct variant CronSchedule::At");
        auto at = PM_TRY(obj.req_string("at"));
        if (!at) return error(cron_missing("at"));
        return CronSchedule{ScheduleAt{*at}};
    }
    case 1: {
        CronObject obj(value, "struct variant CronSchedule::Every");
        ScheduleEvery every;
        auto minutes = PM_TRY(obj.opt_unsigned<std::uint32_t>("minutes", false));
        every.start_at = PM_TRY(obj.opt_string("start_at"));
        if (const Json* w = obj.present("catch_up_window")) every.catch_up_window = PM_TRY(cron_window_from_json(*w));
        if (!minutes) return error(cron_missing("minutes"));
        every.minutes = *minutes;
        return CronSchedule{std::move(every)};
    }
    case 2: {
        CronObject obj(value, "struct variant CronSchedule::Cron");
        auto expr = PM_TRY(obj.req_string("expr"));
        auto tz = PM_TRY(obj.opt_string("tz"));
        if (!expr) return error(cron_missing("expr"));
        return CronSchedule{ScheduleCron{*expr, tz}};
    }
    default: return CronSchedule{ScheduleLoop{}};
    }
}

// ---- The record ----

Result<CronTask> cron_task_from_json(const Json& value, Instant now) {
    CronObject obj(value, "struct CronTask");
    PM_TRY_VOID(obj.check());
    CronTask t;
    auto id = PM_TRY(obj.req_string("id"));
    auto workspace = PM_TRY(obj.req_string("workspacePath"));
    auto session = PM_TRY(obj.req_string("sessionId"));
    auto prompt = PM_TRY(obj.req_string("prompt"));
    auto interval = PM_TRY(obj.opt_unsigned<std::uint32_t>("intervalMinutes", false));
    if (const Json* v = obj.find("endConditions")) t.end_conditions = PM_TRY(cron_end_conditions_from_json(*v));
    if (auto m = PM_TRY(cron_opt_enum<RunMode>(obj, "runMode", kCronRunModes, "enum RunMode"))) t.run_mode = *m;
    auto status = PM_TRY(cron_opt_enum<CronStatus>(obj, "status", kCronStatuses, "enum TaskStatus"));
    if (auto c = PM_TRY(obj.opt_unsigned<std::uint32_t>("executionCount", false))) t.execution_count = *c;
    auto created = PM_TRY(obj.opt_timestamp("createdAt", false));
    t.last_executed_at = PM_TRY(obj.opt_timestamp("lastExecutedAt", true));
    if (auto n = PM_TRY(obj.opt_bool("notifyEnabled", false))) t.notify_enabled = *n;
    t.tab_id = PM_TRY(obj.opt_string("tabId"));
    t.exit_reason = PM_TRY(obj.opt_string("exitReason"));
    if (auto p = PM_TRY(obj.req_string("permissionMode"))) t.permission_mode = *p;
    t.model = PM_TRY(obj.opt_string("model"));
    if (const Json* v = obj.present("providerEnv")) t.provider_env = PM_TRY(provider_env_from_json(*v));
    t.provider_id = PM_TRY(obj.opt_string("providerId"));
    if (auto i = PM_TRY(cron_opt_enum<ProviderIntent>(obj, "providerIntent", kCronIntents, "enum ProviderIntent")))
        t.provider_intent = *i;
    t.runtime = PM_TRY(obj.opt_string("runtime"));
    if (const Json* v = obj.present("runtimeConfig")) t.runtime_config = v->dump();
    t.mcp_enabled_servers = PM_TRY(obj.opt_strings("mcpEnabledServers"));
    t.managed_kind = PM_TRY(obj.opt_string("managedKind"));
    t.last_error = PM_TRY(obj.opt_string("lastError"));
    t.last_run_ok = PM_TRY(obj.opt_bool("lastRunOk", true));
    t.last_run_duration_ms = PM_TRY(obj.opt_unsigned<std::uint64_t>("lastRunDurationMs", true));
    t.source_bot_id = PM_TRY(obj.opt_string("sourceBotId"));
    if (const Json* v = obj.present("delivery")) t.delivery = PM_TRY(cron_delivery_from_json(*v));
    if (const Json* v = obj.present("schedule")) t.schedule = PM_TRY(cron_schedule_from_json(*v));
    t.name = PM_TRY(obj.opt_string("name"));
    t.next_execution_at = PM_TRY(obj.opt_string("nextExecutionAt"));
    t.internal_session_id = PM_TRY(obj.opt_string("internalSessionId"));
    auto updated = PM_TRY(obj.opt_timestamp("updatedAt", false));
    t.task_id = PM_TRY(obj.opt_string("taskId"));

    if (!id) return error(cron_missing("id"));
    if (!workspace) return error(cron_missing("workspacePath"));
    if (!session) return error(cron_missing("sessionId"));
    if (!prompt) return error(cron_missing("prompt"));
    if (!interval) return error(cron_missing("intervalMinutes"));
    if (!status) return error(cron_missing("status"));
    if (!created) return error(cron_missing("createdAt"));
    t.id = *id;
    t.workspace_path = *workspace;
    t.session_id = *session;
    t.prompt = *prompt;
    t.interval_minutes = *interval;
    t.status = *status;
    t.created_at = *created;
    t.updated_at = updated.value_or(now);
    return t;
}

Result<CronTaskConfig> cron_task_config_from_json(const Json& value) {
    CronObject obj(value, "struct CronTaskConfig");
    PM_TRY_VOID(obj.check());
    CronTaskConfig c;
    auto workspace = PM_TRY(obj.req_string("workspacePath"));
    auto session = PM_TRY(obj.req_string("sessionId"));
    auto prompt = PM_TRY(obj.req_string("prompt"));
    auto interval = PM_TRY(obj.opt_unsigned<std::uint32_t>("intervalMinutes", false));
    if (const Json* v = obj.find("endConditions")) c.end_conditions = PM_TRY(cron_end_conditions_from_json(*v));
    if (auto m = PM_TRY(cron_opt_enum<RunMode>(obj, "runMode", kCronRunModes, "enum RunMode"))) c.run_mode = *m;
    if (auto n = PM_TRY(obj.opt_bool("notifyEnabled", false))) c.notify_enabled = *n;
    c.tab_id = PM_TRY(obj.opt_string("tabId"));
    if (auto p = PM_TRY(obj.req_string("permissionMode"))) c.permission_mode = *p;
    c.model = PM_TRY(obj.opt_string("model"));
    if (const Json* v = obj.present("providerEnv")) c.provider_env = PM_TRY(provider_env_from_json(*v));
    c.provider_id = PM_TRY(obj.opt_string("providerId"));
    if (auto i = PM_TRY(cron_opt_enum<ProviderIntent>(obj, "providerIntent", kCronIntents, "enum ProviderIntent")))
        c.provider_intent = *i;
    c.runtime = PM_TRY(obj.opt_string("runtime"));
    if (const Json* v = obj.present("runtimeConfig")) c.runtime_config = v->dump();
    c.mcp_enabled_servers = PM_TRY(obj.opt_strings("mcpEnabledServers"));
    c.managed_kind = PM_TRY(obj.opt_string("managedKind"));
    c.source_bot_id = PM_TRY(obj.opt_string("sourceBotId"));
    if (const Json* v = obj.present("delivery")) c.delivery = PM_TRY(cron_delivery_from_json(*v));
    if (const Json* v = obj.present("schedule")) c.schedule = PM_TRY(cron_schedule_from_json(*v));
    c.name = PM_TRY(obj.opt_string("name"));
    if (!workspace) return error(cron_missing("workspacePath"));
    if (!session) return error(cron_missing("sessionId"));
    if (!prompt) return error(cron_missing("prompt"));
    if (!interval) return error(cron_missing("intervalMinutes"));
    c.workspace_path = *workspace;
    c.session_id = *session;
    c.prompt = *prompt;
    c.interval_minutes = *interval;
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

OrderedJson cron_end_conditions_to_json(const EndConditions& e) {
    OrderedJson out = OrderedJson::object();
    if (e.deadline) out["deadline"] = cron_timestamp_text(*e.deadline);
    if (e.max_executions) out["maxExecutions"] = *e.max_executions;
    out["aiCanExit"] = e.ai_can_exit;
    return out;
}

OrderedJson cron_schedule_to_json(const CronSchedule& schedule) {
    OrderedJson out = OrderedJson::object();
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
                out["tz"] = s.tz ? OrderedJson(*s.tz) : OrderedJson(nullptr);
            } else {
                out["kind"] = "loop";
            }
        },
        schedule);
    return out;
}

OrderedJson cron_task_to_json(const CronTask& t) {
    auto opt_text = [](const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); };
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
    out["tabId"] = opt_text(t.tab_id);
    out["exitReason"] = opt_text(t.exit_reason);
    out["permissionMode"] = t.permission_mode;
    if (t.model) out["model"] = *t.model;
    if (t.provider_id) out["providerId"] = *t.provider_id;
    out["providerIntent"] = std::string(to_string(t.provider_intent));
    if (t.runtime) out["runtime"] = *t.runtime;
    if (t.runtime_config) {
        auto parsed = parse_ordered_json(*t.runtime_config);
        out["runtimeConfig"] = parsed ? std::move(*parsed) : OrderedJson(nullptr);
    }
    if (t.mcp_enabled_servers) out["mcpEnabledServers"] = *t.mcp_enabled_servers;
    if (t.managed_kind) out["managedKind"] = *t.managed_kind;
    if (t.last_error) out["lastError"] = *t.last_error;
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

std::string cron_task_to_text(const CronTask& task) { return cron_task_to_json(task).dump(); }

} // namespace pm::cron_task
