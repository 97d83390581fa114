// sidecar/types.hpp: the owners that keep a session sidecar alive, the states of a sidecar, the
// lease one proxied request holds on a process's dispatch gate, the result of ensuring a session
// sidecar and the runtime-drift decision. The records themselves stay inside the supervisor
// (sidecar/records.hpp).
#pragma once
#include <compare>
#include <cstdint>
#include <memory>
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

// The turn a completion record names.
struct TurnCompletion {
    std::string session_id;
    std::string turn_id;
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
