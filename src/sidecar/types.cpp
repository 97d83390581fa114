// sidecar/types.cpp: owners, dispatch gates and the drop of sidecar records.
#include "sidecar/types.hpp"

#include "core/logger.hpp"
#include "pm/json.hpp"
#include "sidecar/records.hpp"
#include "sidecar/spawn.hpp"

#include <system_error>

namespace pm::sidecar {

using core::LogLevel;
using core::unified_log;

// ---- Owners ----

std::string_view owner_kind_name(OwnerKind kind) {
    switch (kind) {
    case OwnerKind::Tab: return "Tab";
    case OwnerKind::Companion: return "Companion";
    case OwnerKind::Task: return "Task";
    case OwnerKind::Goal: return "Goal";
    case OwnerKind::BackgroundCompletion: return "BackgroundCompletion";
    case OwnerKind::Agent: return "Agent";
    }
    return "Tab";
}

bool SidecarOwner::is_im_owner() const {
    return kind == OwnerKind::Agent && (id.starts_with("agent:") || id.starts_with("im:"));
}

std::string SidecarOwner::text() const {
    return std::string(owner_kind_name(kind)) + "(" + debug_quoted(id) + ")";
}

std::string_view state_text(SidecarState state) {
    switch (state) {
    case SidecarState::Starting: return "Starting";
    case SidecarState::Healthy: return "Healthy";
    case SidecarState::Dead: return "Dead";
    }
    return "Dead";
}

// ---- Dispatch gates ----

std::shared_ptr<DispatchGate> DispatchGate::create() {
    return std::shared_ptr<DispatchGate>(new DispatchGate());
}

std::optional<DispatchLease> DispatchGate::try_acquire() {
    std::lock_guard lock(mutex_);
    if (!state_.open) return std::nullopt;
    ++state_.in_flight;
    return DispatchLease(shared_from_this());
}

void DispatchGate::close_and_wait() {
    std::unique_lock lock(mutex_);
    state_.open = false;
    drained_.wait(lock, [&] { return state_.in_flight == 0; });
}

DispatchGateState DispatchGate::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void DispatchGate::end_one() {
    std::lock_guard lock(mutex_);
    const auto before = state_.in_flight;
    if (state_.in_flight > 0) --state_.in_flight;
    if (before <= 1) drained_.notify_all();
}

DispatchLease& DispatchLease::operator=(DispatchLease&& other) noexcept {
    if (this != &other) {
        release();
        gate_ = std::move(other.gate_);
    }
    return *this;
}

void DispatchLease::release() {
    if (auto gate = std::move(gate_)) gate->end_one();
}

// ---- Records ----

namespace {

// The child is asked without blocking; a failed question counts as exited.
bool child_gone(std::optional<core::ChildTree>& child) {
    if (!child || child->pid() <= 0) return true;
    return try_wait_child(*child).kind != ChildState::Kind::Running;
}

void terminate_group(std::optional<core::ChildTree>& child, bool& group_terminated) {
    if (group_terminated || !child || child->pid() <= 1) return;
    if (child->terminate_graceful()) group_terminated = true;
}

} // namespace

SessionSidecar& SessionSidecar::operator=(SessionSidecar&& other) noexcept {
    if (this != &other) {
        drop();
        session_id = std::move(other.session_id);
        sidecar_id = std::move(other.sidecar_id);
        agent_dir = std::move(other.agent_dir);
        runtime_identity = std::move(other.runtime_identity);
        created_at = other.created_at;
        owners = std::move(other.owners);
        completion_claims = std::move(other.completion_claims);
        dispatch_gate = std::move(other.dispatch_gate);
        child = std::move(other.child);
        other.child.reset();
        group_terminated = other.group_terminated;
        port = other.port;
        state = other.state;
    }
    return *this;
}

SessionSidecar::~SessionSidecar() { drop(); }

void SessionSidecar::drop() {
    // A moved-from record has no gate and owns nothing.
    auto gate = std::move(dispatch_gate);
    if (!gate) return;
    gate->close_and_wait();
    unified_log(LogLevel::Info, "[sidecar] Drop: killing SessionSidecar for session " + session_id + " on port " +
                                    std::to_string(port) + " (state: " + std::string(state_text(state)) + ")");
    terminate_group(child, group_terminated);
    child.reset();
}

std::pair<bool, bool> SessionSidecar::remove_owner(const SidecarOwner& owner) {
    if (owners.erase(owner) == 0) return {false, false};
    return {true, owners.empty()};
}

bool SessionSidecar::is_dead() {
    if (state == SidecarState::Dead) return true;
    if (child_gone(child)) {
        state = SidecarState::Dead;
        return true;
    }
    return false;
}

std::optional<std::string> SessionSidecar::runtime() const {
    if (!runtime_identity) return std::nullopt;
    return runtime_identity->runtime;
}

std::optional<std::string> SessionSidecar::runtime_source() const {
    if (!runtime_identity) return std::nullopt;
    return runtime_identity->runtime_source;
}

SidecarInstance& SidecarInstance::operator=(SidecarInstance&& other) noexcept {
    if (this != &other) {
        drop();
        agent_dir = std::move(other.agent_dir);
        session_delete_authority = std::move(other.session_delete_authority);
        started_at = other.started_at;
        dispatch_gate = std::move(other.dispatch_gate);
        child = std::move(other.child);
        other.child.reset();
        group_terminated = other.group_terminated;
        port = other.port;
        running = other.running;
        is_global = other.is_global;
    }
    return *this;
}

SidecarInstance::~SidecarInstance() { drop(); }

void SidecarInstance::drop() {
    auto gate = std::move(dispatch_gate);
    if (!gate) return;
    gate->close_and_wait();
    unified_log(LogLevel::Info, "[sidecar] Drop: killing process on port " + std::to_string(port));
    terminate_group(child, group_terminated);
    child.reset();
    if (is_global && agent_dir) {
        unified_log(LogLevel::Info, "[sidecar] Cleaning up temp directory: " + debug_path(*agent_dir));
        // remove_all removes a symbolic link itself, never what it points at.
        std::error_code ec;
        std::filesystem::remove_all(*agent_dir, ec);
    }
}

bool SidecarInstance::is_running() {
    if (!running) return false;
    if (child_gone(child)) {
        running = false;
        return false;
    }
    return true;
}

// ---- Ensure ----

void to_json(nlohmann::json& j, const EnsureSidecarResult& result) {
    j = nlohmann::json::object();
    j["port"] = result.port;
    j["isNew"] = result.is_new;
}

// ---- Runtime decisions ----

std::string_view drift_result_text(RuntimeDriftResult result) {
    switch (result) {
    case RuntimeDriftResult::NoDrift: return "NoDrift";
    case RuntimeDriftResult::DetectedKeptAlive: return "DetectedKeptAlive";
    case RuntimeDriftResult::KilledAndRemoved: return "KilledAndRemoved";
    }
    return "NoDrift";
}

std::optional<std::string> resolve_runtime_for_owner(const std::optional<std::string>& explicit_runtime,
                                                     const SidecarOwner& owner,
                                                     const std::optional<std::string>& session_runtime,
                                                     const std::optional<std::string>& agent_runtime) {
    if (explicit_runtime) return explicit_runtime;
    if (owner.is_im_owner()) return agent_runtime;
    if (session_runtime) return session_runtime;
    return agent_runtime;
}

RuntimeDriftResult decide_runtime_identity_drift_result(const std::optional<std::string>& live_runtime,
                                                        const std::optional<std::string>& live_source,
                                                        const std::string& expected_runtime,
                                                        const std::optional<std::string>& expected_source,
                                                        const OwnerSet& owners) {
    std::optional<std::string> expected;
    if (!expected_runtime.empty()) expected = expected_runtime;
    if (runtime_identities_equal(live_runtime, live_source, expected, expected_source)) {
        return RuntimeDriftResult::NoDrift;
    }
    for (const auto& owner : owners) {
        if (owner.kind != OwnerKind::Agent) return RuntimeDriftResult::DetectedKeptAlive;
    }
    return RuntimeDriftResult::KilledAndRemoved;
}

} // namespace pm::sidecar
