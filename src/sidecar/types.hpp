// sidecar/types.hpp: the records the registry keeps for every agent-runtime process (session
// sidecars and tab-keyed instances), the owners that keep a session sidecar alive, and the
// dispatch gate that counts proxied requests so a process can be drained before it is replaced.
// A record owns its child: dropping it drains its gate and terminates the child's process group.
#pragma once
#include "core/process_cmd.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/runtime_identity.hpp"
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace pm::sidecar {

// ---- Owners ----
enum class OwnerKind : std::uint8_t { Tab, Companion, Task, Goal, BackgroundCompletion, Agent };

struct SidecarOwner {
    OwnerKind kind = OwnerKind::Tab;
    std::string id;

    static SidecarOwner tab(std::string id) { return {OwnerKind::Tab, std::move(id)}; }
    static SidecarOwner companion(std::string id) { return {OwnerKind::Companion, std::move(id)}; }
    static SidecarOwner task(std::string id) { return {OwnerKind::Task, std::move(id)}; }
    static SidecarOwner goal(std::string id) { return {OwnerKind::Goal, std::move(id)}; }
    static SidecarOwner background_completion(std::string id) { return {OwnerKind::BackgroundCompletion, std::move(id)}; }
    static SidecarOwner agent(std::string id) { return {OwnerKind::Agent, std::move(id)}; }

    // Every owner but a tab.
    bool is_persistent() const { return kind != OwnerKind::Tab; }
    // An Agent owner of an IM channel or agent binding ("agent:" / "im:" ids).
    bool is_im_owner() const;
    // Tab("t1"): the variant name and the id as a quoted, escaped text.
    std::string text() const;

    auto operator<=>(const SidecarOwner&) const = default;
    bool operator==(const SidecarOwner&) const = default;
};

std::string_view owner_kind_name(OwnerKind kind);
using OwnerSet = std::set<SidecarOwner>;

// ---- States ----
enum class SidecarState : std::uint8_t { Starting = 0, Healthy = 1, Dead = 2 };
std::string_view state_text(SidecarState state);

// ---- Dispatch gates ----
class DispatchGate;

// One proxied request in flight. Movable, not copyable; dropping it ends the request's count.
class DispatchLease {
public:
    explicit DispatchLease(std::shared_ptr<DispatchGate> gate) : gate_(std::move(gate)) {}
    DispatchLease(DispatchLease&& other) noexcept = default;
    DispatchLease& operator=(DispatchLease&& other) noexcept;
    DispatchLease(const DispatchLease&) = delete;
    DispatchLease& operator=(const DispatchLease&) = delete;
    ~DispatchLease() { release(); }
    void release();

private:
    std::shared_ptr<DispatchGate> gate_;
};

struct DispatchGateState {
    std::size_t in_flight = 0;
    bool open = true;
};

class DispatchGate : public std::enable_shared_from_this<DispatchGate> {
public:
    static std::shared_ptr<DispatchGate> create();
    // A lease while the gate is open; nothing once it has been closed.
    std::optional<DispatchLease> try_acquire();
    // Closes for good, then blocks (no limit) until no request is in flight.
    void close_and_wait();
    DispatchGateState state() const;

private:
    friend class DispatchLease;
    DispatchGate() = default;
    void end_one();

    mutable std::mutex mutex_;
    std::condition_variable drained_;
    DispatchGateState state_;
};

// ---- Records ----
struct SessionSidecar {
    std::string session_id;
    std::string sidecar_id;
    std::filesystem::path agent_dir;
    std::optional<RuntimeIdentity> runtime_identity;
    runtime::Clock::time_point created_at{};
    OwnerSet owners;
    std::set<std::pair<std::string, std::string>> completion_claims;
    std::shared_ptr<DispatchGate> dispatch_gate = DispatchGate::create();
    std::optional<core::ChildTree> child;   // its pid is the process group's id
    bool group_terminated = false;
    std::uint16_t port = 0;
    SidecarState state = SidecarState::Starting;

    SessionSidecar() = default;
    SessionSidecar(SessionSidecar&&) noexcept = default;
    SessionSidecar& operator=(SessionSidecar&&) noexcept;
    SessionSidecar(const SessionSidecar&) = delete;
    SessionSidecar& operator=(const SessionSidecar&) = delete;
    // Drains the gate, logs, terminates the group (unless already done); never waits for the child.
    ~SessionSidecar();

    pid_t pid() const { return child ? child->pid() : 0; }
    // {was attached, owners now empty}; an absent owner gives {false, false}.
    std::pair<bool, bool> remove_owner(const SidecarOwner& owner);
    // Dead stays dead; otherwise a non-blocking look at the child (a failed look counts as exited).
    bool is_dead();
    std::optional<std::string> runtime() const;
    std::optional<std::string> runtime_source() const;

private:
    void drop();
};

struct SidecarInstance {
    std::optional<std::filesystem::path> agent_dir;
    std::optional<std::string> session_delete_authority;
    runtime::Clock::time_point started_at{};
    std::shared_ptr<DispatchGate> dispatch_gate = DispatchGate::create();
    std::optional<core::ChildTree> child;
    bool group_terminated = false;
    std::uint16_t port = 0;
    bool running = false;
    bool is_global = false;

    SidecarInstance() = default;
    SidecarInstance(SidecarInstance&&) noexcept = default;
    SidecarInstance& operator=(SidecarInstance&&) noexcept;
    SidecarInstance(const SidecarInstance&) = delete;
    SidecarInstance& operator=(const SidecarInstance&) = delete;
    // Drains the gate, logs, terminates the group; the Global Sidecar's temp folder goes too.
    ~SidecarInstance();

    pid_t pid() const { return child ? child->pid() : 0; }
    // False once `running` is false; otherwise a non-blocking look at the child.
    bool is_running();

private:
    void drop();
};

// ---- Ensure ----
struct EnsureSidecarResult {
    std::uint16_t port = 0;
    std::uint64_t generation = 0;
    bool is_new = false;
    bool operator==(const EnsureSidecarResult&) const = default;
};
// {"port": n, "isNew": b}; the generation stays inside the program.
void to_json(nlohmann::json& j, const EnsureSidecarResult& result);

// ---- Runtime decisions ----
enum class RuntimeDriftResult : std::uint8_t { NoDrift, DetectedKeptAlive, KilledAndRemoved };
std::string_view drift_result_text(RuntimeDriftResult result);

std::optional<std::string> resolve_runtime_for_owner(const std::optional<std::string>& explicit_runtime,
                                                     const SidecarOwner& owner,
                                                     const std::optional<std::string>& session_runtime,
                                                     const std::optional<std::string>& agent_runtime);

RuntimeDriftResult decide_runtime_identity_drift_result(const std::optional<std::string>& live_runtime,
                                                        const std::optional<std::string>& live_source,
                                                        const std::string& expected_runtime,
                                                        const std::optional<std::string>& expected_source,
                                                        const OwnerSet& owners);

} // namespace pm::sidecar
