// The batch run of the memory auto-update (the runner): one memory-update turn per picked
// session, the judgement of its reply, and the batch's completion noted in the settings.
#include "cron_task/memory_auto_update.hpp"

#include "core/app_dirs.hpp"
#include "core/config_io.hpp"
#include "core/logger.hpp"
#include "core/workspace_path.hpp"
#include "core/keyed_lifecycle.hpp"
#include "net/http_types.hpp"
#include "pm/json_write.hpp"
#include "sidecar/runtime_identity.hpp"
#include "sidecar/session_lifecycle.hpp"
#include "workspace_files/memory_rules.hpp"
#include "workspace_files/protected_paths.hpp"
#include "tasks/scheduler_controller.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/time_text.hpp"

namespace pm::cron_task {

using core::LogLevel;
using core::unified_log;
using core::workspace_path::normalize_workspace_path_identity;

namespace {

using UpdateKind = MemoryUpdateOutcome::Kind;

// `Some("reason")` or `None`, as the runtime's own messages show an optional reason.
std::string debug_reason(const std::optional<std::string>& reason) {
    if (!reason) return "None";
    std::string out = "Some(\"";
    for (char c : *reason) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\")";
}

// The Task owner that a batch attaches to one session's sidecar. Released when dropped while
// armed; the batch disarms it across the request so an unconfirmed turn keeps its sidecar.
class MemoryUpdateSidecarOwnerGuard {
public:
    MemoryUpdateSidecarOwnerGuard(sidecar::SharedSidecarState sidecars, std::string session_id, std::string task_id)
        : sidecars_(std::move(sidecars)), session_id_(std::move(session_id)), task_id_(std::move(task_id)) {}
    MemoryUpdateSidecarOwnerGuard(const MemoryUpdateSidecarOwnerGuard&) = delete;
    MemoryUpdateSidecarOwnerGuard& operator=(const MemoryUpdateSidecarOwnerGuard&) = delete;
    ~MemoryUpdateSidecarOwnerGuard() {
        // Reached armed only when the batch was torn down mid-session.
        if (armed_) release_now();
    }
    void arm() { armed_ = true; }
    void disarm() { armed_ = false; }
    runtime::awaitable<void> drop() {
        if (!armed_) co_return;
        armed_ = false;
        auto sidecars = sidecars_;
        auto session = session_id_;
        auto task = task_id_;
        auto released = co_await runtime::blocking([sidecars, session, task] {
            return sidecar::release_session_sidecar(*sidecars, session, sidecar::SidecarOwner::task(task));
        });
        if (!released) warn(released.error());
    }

private:
    void release_now() {
        armed_ = false;
        auto released = sidecar::release_session_sidecar(*sidecars_, session_id_, sidecar::SidecarOwner::task(task_id_));
        if (!released) warn(released.error());
    }
    void warn(const std::string& message) const {
        unified_log(LogLevel::Warn, "[memory-auto-update] failed to release Sidecar owner session=" + session_id_ +
                                        ": " + message);
    }

    sidecar::SharedSidecarState sidecars_;
    std::string session_id_;
    std::string task_id_;
    bool armed_ = true;
};

runtime::awaitable<MemoryUpdateOutcome> post_memory_update(const bridges::local_http::JsonClient& client,
                                                               std::uint16_t port, std::string body) {
    net::Headers headers{{"Content-Type", "application/json"}};
    auto reply = co_await client.request(port, "POST", "/api/memory/update", std::move(headers), std::move(body));
    if (!reply) co_return MemoryUpdateOutcome{UpdateKind::unconfirmed, "HTTP request failed after dispatch: " + reply.error()};
    std::string status = std::to_string(reply->status);
    std::string phrase = reply->reason.empty() ? std::string(net::reason_phrase(reply->status)) : reply->reason;
    if (!phrase.empty()) status += " " + phrase;
    co_return classify_memory_update_reply(status, reply->body);
}

runtime::awaitable<void> record_completion(std::shared_ptr<core::AppHandle> app, std::filesystem::path data_dir,
                                               std::string agent_id, std::uint32_t updated) {
    Result<void> written = ok();
    try {
        written = co_await runtime::blocking([data_dir, agent_id, updated] {
            return update_successful_completion(core::config_json_path(data_dir), agent_id, updated, runtime::wall_now());
        });
    } catch (const std::exception& e) {
        unified_log(LogLevel::Warn, std::string("[memory-auto-update] config update offload failed: ") + e.what());
        co_return;
    }
    if (!written) {
        unified_log(LogLevel::Warn, "[memory-auto-update] failed to update config: " + written.error());
        co_return;
    }
    if (app) (void)app->emit_all("agent:config-changed", OrderedJson::object());
}

} // namespace

MemoryUpdateOutcome classify_memory_update_reply(const std::string& status_line, const std::string& body) {
    auto parsed = parse_json(body);
    std::string problem;
    if (!parsed) problem = parsed.error();
    else if (!parsed->is_object()) problem = "invalid type: expected struct MemoryUpdateResponse";
    std::optional<std::string> status, reason;
    bool unconfirmed = false;
    if (problem.empty()) {
        const Json& j = *parsed;
        auto s = j.find("status");
        auto r = j.find("reason");
        auto t = j.find("terminationUnconfirmed");
        if (s == j.end()) problem = "missing field `status`";
        else if (!s->is_string()) problem = "invalid type for `status`, expected a string";
        else if (r != j.end() && !r->is_null() && !r->is_string()) problem = "invalid type for `reason`, expected a string";
        else if (t != j.end() && !t->is_null() && !t->is_boolean())
            problem = "invalid type for `terminationUnconfirmed`, expected a boolean";
        else {
            status = s->get<std::string>();
            if (r != j.end() && r->is_string()) reason = r->get<std::string>();
            unconfirmed = t != j.end() && t->is_boolean() && t->get<bool>();
        }
    }
    if (!problem.empty())
        return {UpdateKind::unconfirmed,
                "Failed to read memory update response after dispatch (status " + status_line + "): " + problem};
    if (unconfirmed) return {UpdateKind::unconfirmed, reason.value_or("runtime turn may still be alive")};
    if (*status == "completed") return {UpdateKind::updated, {}};
    if (*status == "skipped" && reason == std::optional<std::string>("session_busy")) return {UpdateKind::busy, {}};
    if (*status == "skipped") return {UpdateKind::failed, "skipped: " + debug_reason(reason)};
    if (*status == "error") return {UpdateKind::failed, "turn failed: " + debug_reason(reason)};
    if (*status == "timeout") return {UpdateKind::failed, "turn timed out"};
    return {UpdateKind::failed, "unexpected status: " + *status};
}

std::string memory_update_request_body(const std::string& execution_id, const std::string& session_id,
                                       const std::string& task_id) {
    OrderedJson body = OrderedJson::object();
    body["queueId"] = execution_id;
    body["sessionId"] = session_id;
    body["source"] = "auto";
    body["taskId"] = task_id;
    return dump_compact(body);
}

MemoryAutoUpdateRunner::MemoryAutoUpdateRunner(std::filesystem::path data_dir,
                                               std::shared_ptr<workspace_files::ProtectedIdentities> protected_files,
                                               std::chrono::milliseconds request_timeout)
    : data_dir_(std::move(data_dir)), protected_files_(std::move(protected_files)), request_timeout_(request_timeout) {
    if (!protected_files_)
        protected_files_ = std::make_shared<workspace_files::ProtectedIdentities>(core::AppDirs::home_of_data(data_dir_));
}

void MemoryAutoUpdateRunner::bind(std::weak_ptr<tasks::SchedulerCore> scheduler) {
    std::lock_guard lock(mutex_);
    scheduler_ = std::move(scheduler);
}

bool MemoryAutoUpdateRunner::acquire_workspace(const std::string& key) {
    std::lock_guard lock(mutex_);
    return in_flight_workspaces_.insert(key).second;
}

void MemoryAutoUpdateRunner::release_workspace(const std::string& key) {
    std::lock_guard lock(mutex_);
    in_flight_workspaces_.erase(key);
}

runtime::awaitable<Result<tasks::TaskExecutionOutcome>> MemoryAutoUpdateRunner::run_managed_task_batch(
    std::shared_ptr<core::AppHandle> app, tasks::Task task, std::string execution_id) {
    const auto started = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::uint64_t(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    };
    const std::string agent_id = task.workspace_id;
    auto data_dir = data_dir_;
    auto agent = co_await runtime::blocking(
        [data_dir, agent_id] { return load_enabled_memory_auto_update_agent_by_id(data_dir, agent_id); });
    tasks::TaskExecutionOutcome outcome;
    outcome.success = true;
    if (!agent || !agent->memory_auto_update) {
        outcome.output_text = "Memory auto-update hidden batch skipped for agent " + agent_id +
                              ": proactive Agent or memoryAutoUpdate is disabled.";
        outcome.duration_ms = elapsed();
        co_return outcome;
    }
    auto settings = apply_heartbeat_timezone_fallback(*agent->memory_auto_update, agent->heartbeat);
    if (!is_in_update_window(settings, runtime::wall_now())) {
        outcome.output_text = "Memory auto-update hidden batch skipped for " + agent->workspace_path +
                              ": outside update window " + settings.update_window_start + "-" +
                              settings.update_window_end + ".";
        outcome.duration_ms = elapsed();
        co_return outcome;
    }
    std::shared_ptr<tasks::SchedulerCore> scheduler;
    {
        std::lock_guard lock(mutex_);
        scheduler = scheduler_.lock();
    }
    auto sidecars = scheduler ? scheduler->sidecars() : nullptr;
    if (!sidecars) co_return error(std::string("SidecarManager state not available"));
    MemoryBatchInputs in;
    in.app = std::move(app);
    in.agent_id = agent_id;
    in.workspace_path = agent->workspace_path;
    in.task_id = task.id;
    in.execution_id = std::move(execution_id);
    in.settings = std::move(settings);
    in.sidecars = std::move(sidecars);
    auto result = co_await run_batch(std::move(in));
    outcome.output_text = format_batch_summary(result);
    outcome.success = result.failed == 0;
    outcome.termination_unconfirmed = result.termination_unconfirmed;
    if (result.termination_unconfirmed) outcome.error = "Memory update turn termination was not confirmed";
    outcome.duration_ms = elapsed();
    co_return outcome;
}

runtime::awaitable<MemoryAutoUpdateBatchResult> MemoryAutoUpdateRunner::run_batch(MemoryBatchInputs in) {
    auto now_text = [] { return rfc3339_utc_exact(runtime::wall_now(), UtcSuffix::PlusZero); };
    MemoryAutoUpdateBatchResult result;
    result.completed_at = now_text();
    const std::string key = normalize_workspace_path_identity(in.workspace_path);
    if (!acquire_workspace(key)) {
        result.skipped_duplicate = 1;
        co_return result;
    }
    std::shared_ptr<tasks::SchedulerCore> scheduler;
    {
        std::lock_guard lock(mutex_);
        scheduler = scheduler_.lock();
    }
    if (!scheduler || !co_await tasks::execution_is_authorized(scheduler, in.task_id, in.execution_id)) {
        release_workspace(key);
        co_return result;
    }
    auto workspace = in.workspace_path;
    auto prepared = co_await runtime::blocking([workspace, kept = protected_files_] {
        return workspace_files::ensure_update_memory_file_for_workspace(workspace, *kept);
    });
    if (!prepared) {
        unified_log(LogLevel::Warn, "[memory-auto-update] failed to prepare UPDATE_MEMORY.md for " + in.workspace_path +
                                        ": " + prepared.error());
        result.failed = 1;
        release_workspace(key);
        co_return result;
    }
    auto data_dir = data_dir_;
    auto settings = in.settings;
    auto scanned = co_await runtime::blocking([data_dir, workspace, settings] {
        MemoryBatchSummary counts;
        auto ids = collect_candidates(data_dir, workspace, settings, counts, runtime::wall_now());
        return std::make_pair(std::move(ids), counts);
    });
    const auto& candidates = scanned.first;
    result.checked = scanned.second.checked;
    result.skipped_recent_input = scanned.second.skipped_recent_input;
    result.skipped_inactive = scanned.second.skipped_inactive;
    result.skipped_no_threshold = scanned.second.skipped_no_threshold;
    result.skipped_min_interval = scanned.second.skipped_min_interval;
    result.eligible = std::uint32_t(candidates.size());

    const auto client = bridges::local_http::json_client(request_timeout_);
    for (const auto& session : candidates) {
        auto outcome = co_await update_single_session(in, scheduler, client, session);
        bool stop = false;
        switch (outcome.kind) {
        case UpdateKind::updated:
            ++result.updated;
            unified_log(LogLevel::Info, "[memory-auto-update] session " + session + " updated successfully");
            break;
        case UpdateKind::busy:
            ++result.skipped_busy;
            unified_log(LogLevel::Info, "[memory-auto-update] session " + session + " busy; will retry on next scan");
            break;
        case UpdateKind::failed:
            ++result.failed;
            unified_log(LogLevel::Warn, "[memory-auto-update] session " + session + " update failed: " + outcome.text);
            break;
        case UpdateKind::unconfirmed:
            ++result.failed;
            result.termination_unconfirmed = true;
            unified_log(LogLevel::Warn,
                        "[memory-auto-update] session " + session + " termination unconfirmed: " + outcome.text);
            stop = true;
            break;
        case UpdateKind::not_authorized: stop = true; break;
        case UpdateKind::passed_over: break;
        }
        if (stop) break;
    }
    if (result.updated > 0) co_await record_completion(in.app, data_dir_, in.agent_id, result.updated);
    result.completed_at = now_text();
    release_workspace(key);
    co_return result;
}

runtime::awaitable<MemoryUpdateOutcome> MemoryAutoUpdateRunner::update_single_session(
    const MemoryBatchInputs& in, std::shared_ptr<tasks::SchedulerCore> scheduler,
    const bridges::local_http::JsonClient& client, const std::string& session_id) {
    auto held = std::make_shared<core::KeyedLifecycleGuard>(
        co_await sidecar::acquire_session_lifecycle(in.sidecars, std::vector<std::string>{session_id}));
    auto identity = co_await runtime::blocking(
        [data_dir = in.sidecars ? in.sidecars->neighbours().data_dir : std::nullopt, session_id] {
            return sidecar::resolve_session_runtime_identity_full(data_dir, session_id);
        });
    if (!identity) co_return MemoryUpdateOutcome{UpdateKind::passed_over, {}};
    {
        auto write = co_await scheduler->executions_lock.write();
        auto it = scheduler->executions.find(in.task_id);
        if (it == scheduler->executions.end() || it->second.execution_id != in.execution_id ||
            it->second.stop_requested)
            co_return MemoryUpdateOutcome{UpdateKind::not_authorized, {}};
        // A stop of the task now reaches this session.
        it->second.session_id = session_id;
    }
    const auto owner = sidecar::SidecarOwner::task(in.task_id);
    auto joined = in.sidecars->join_ready_session(session_id, owner);
    if (!joined) co_return MemoryUpdateOutcome{UpdateKind::failed, "lock: " + joined.error()};
    using Join = sidecar::ReadySessionJoin::Kind;
    if (joined->kind == Join::NotAttached)
        co_return MemoryUpdateOutcome{UpdateKind::failed, "ready Sidecar disappeared before memory-update owner attach"};
    if (joined->kind == Join::Starting) co_return MemoryUpdateOutcome{UpdateKind::busy, {}};
    std::optional<std::uint16_t> port;
    if (joined->kind == Join::Joined) port = joined->port;
    if (joined->kind == Join::NoSidecar) {
        // This batch already holds the session's lifecycle lock.
        auto ensured = co_await sidecar::ensure_session_sidecar_with_runtime_identity_override_lifecycle_held(
            in.sidecars, session_id, in.workspace_path, owner, std::nullopt, std::nullopt, held);
        if (!ensured) co_return MemoryUpdateOutcome{UpdateKind::failed, "ensure_sidecar: " + ensured.error()};
        port = ensured->port;
    }
    MemoryUpdateSidecarOwnerGuard guard(in.sidecars, session_id, in.task_id);
    if (!co_await tasks::execution_is_authorized(scheduler, in.task_id, in.execution_id)) {
        co_await guard.drop();
        co_return MemoryUpdateOutcome{UpdateKind::not_authorized, {}};
    }
    guard.disarm();
    auto outcome =
        co_await post_memory_update(client, *port, memory_update_request_body(in.execution_id, session_id, in.task_id));
    // After an unconfirmed reply the turn may still run: its sidecar keeps the Task owner.
    if (outcome.kind != UpdateKind::unconfirmed) guard.arm();
    co_await guard.drop();
    co_return outcome;
}

} // namespace pm::cron_task
