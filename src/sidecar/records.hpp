// sidecar/records.hpp: the records the registry keeps for every agent-runtime process (session
// sidecars and tab-keyed instances) and the dispatch gate that counts proxied requests so a
// process can be drained before it is replaced. A record owns its child: dropping it drains its
// gate and terminates the child's process group. Only the supervisor holds records.
#pragma once
#include "core/process_cmd.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/runtime_identity.hpp"
#include "sidecar/types.hpp"
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace pm::sidecar {

// ---- Dispatch gates ----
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

} // namespace pm::sidecar
