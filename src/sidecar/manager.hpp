// sidecar/manager.hpp: SidecarManager, the data of the one registry of every agent-runtime
// process: session sidecars by session id, tab-keyed instances ("__global__", "__legacy__"), the
// generation of each key, the sessions being recovered, the port counter and the Global Sidecar's
// intent. Plain data behind the registry's mutex (sidecar/registry.hpp), for the supervisor only;
// every operation expects that mutex to be held, is short and never waits for the network. Only
// dropping a record blocks: it drains the record's dispatch gate and signals its process group.
#pragma once
#include "runtime/broadcast.hpp"
#include "runtime/poison.hpp"
#include "sidecar/records.hpp"
#include "sidecar/registry.hpp"
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pm::sidecar {

inline constexpr std::size_t kNoticeCapacity = 64;
inline constexpr unsigned kPortAllocationAttempts = 200;

enum class GlobalSidecarIntent : std::uint8_t { Stopped, DesiredRunning };
std::string_view intent_text(GlobalSidecarIntent intent);

struct RecoveringSessionSidecar {
    std::optional<std::uint64_t> candidate_generation;
    SessionSidecar sidecar;   // the dead process's record, with the owners waiting for a new one
    runtime::Clock::time_point next_retry_at{};
    std::uint64_t epoch = 0;
    std::uint64_t dead_generation = 0;
    std::uint32_t attempt = 0;
};

// ---- Recovery and background bookkeeping ----
struct RecoveryRestartIdentity {
    std::optional<std::uint64_t> candidate_generation;
    SidecarOwner owner;
    std::filesystem::path agent_dir;
    std::optional<std::string> runtime;
    std::optional<std::string> runtime_source;
    std::uint64_t epoch = 0;
    std::uint64_t dead_generation = 0;
    std::uint32_t attempt = 0;   // the attempt about to be made
};

struct RecoveryFailureRecord {
    std::optional<std::uint64_t> candidate_generation;
    std::chrono::seconds retry_delay{0};
    std::uint64_t epoch = 0;
    std::uint64_t dead_generation = 0;
    std::uint32_t attempt = 0;   // the count after this failure
};
// 15 s for attempts 1..4, then 60, 120, 240, and 300 s from the eighth on.
std::chrono::seconds recovery_backoff_delay(std::uint32_t attempt);

struct BackgroundPollTarget {
    enum class Kind : std::uint8_t { Poll, Wait, Gone } kind = Kind::Gone;
    std::uint64_t generation = 0;   // Poll
    std::uint16_t port = 0;         // Poll
};

struct BackgroundAttachOutcome {
    enum class Kind : std::uint8_t { Attached, AttachedToRecovery, AlreadyAttached, NotCurrent, NoSessionSidecar } kind =
        Kind::NoSessionSidecar;
    std::uint64_t generation = 0;   // Attached
    std::uint16_t port = 0;         // Attached
};

struct BackgroundReleaseOutcome {
    enum class Kind : std::uint8_t { Released, StaleOwnerAttached, StaleOwnerGone } kind = Kind::StaleOwnerGone;
    bool sidecar_stopped = false;      // Released
    bool completion_claimed = false;   // Released
};

class SidecarManager {
public:
    // `probe` decides whether a candidate port is free; is_port_available when empty. The port
    // counter starts at a point of the range that `random` draws (system_port_random when empty).
    explicit SidecarManager(SidecarPortRange ports = {}, PortProbe probe = {}, PortRandom random = {});
    SidecarManager(const SidecarManager&) = delete;
    SidecarManager& operator=(const SidecarManager&) = delete;
    // Runs stop_all first.
    ~SidecarManager();

    // ---- Tab-keyed instances ----
    SidecarInstance* get_instance(std::string_view tab_id);
    // Replaces (and so stops) any record under the tab id.
    void insert_instance(std::string tab_id, SidecarInstance instance);
    // Also forgets the tab's generation when a record was removed.
    std::optional<SidecarInstance> remove_instance(std::string_view tab_id);

    // ---- Session records ----
    SessionSidecar* get_session_sidecar(std::string_view session_id);
    bool has_session_sidecar(std::string_view session_id);
    std::optional<std::uint16_t> get_session_port(std::string_view session_id);
    void insert_sidecar_at_generation(std::string session_id, std::uint64_t generation, SessionSidecar record);
    // Sends the removal notice (and the terminal notice when nobody owned it); generations stay.
    std::optional<SessionSidecar> remove_sidecar(std::string_view session_id);
    // The records, for scans (the wake-lock monitor's healthy ports, the due list).
    std::map<std::string, SessionSidecar, std::less<>>& sessions() { return sessions_; }
    std::map<std::string, RecoveringSessionSidecar, std::less<>>& recovering() { return recovering_; }
    bool is_recovering(std::string_view session_id) const { return recovering_.find(session_id) != recovering_.end(); }

    // ---- Ports ----
    // Tries up to 200 candidates of a counter rotating over the port range (31415..31915 unless
    // tests chose another) with `probe` (defaults to the manager's own).
    // "No available port found after 200 attempts".
    Result<std::uint16_t> allocate_port(const PortProbe& probe = {});
    // A start lost its port to another program: the counter moves on by a random step of up to
    // half the range, so two programs whose counters stand side by side stop taking the same
    // next port.
    void step_past_lost_port();
    SidecarPortRange port_range() const { return ports_; }
    std::vector<std::uint16_t> get_all_active_ports();

    // ---- Generations ----
    std::uint64_t next_generation(const std::string& key);
    std::uint64_t current_generation(std::string_view key) const;
    std::optional<std::uint64_t> generation_for(std::string_view session_id) const;
    void remove_generation(std::string_view key);
    bool is_live(std::string_view session_id, std::uint64_t generation) const;
    bool is_live_process(std::string_view sidecar_id, std::uint64_t generation) const;
    std::set<std::pair<std::string, std::uint64_t>> live_sidecar_set() const;
    std::optional<std::pair<std::uint64_t, std::uint16_t>> reusable_session_binding(std::string_view session_id);

    // ---- Owners ----
    std::vector<SidecarOwner> session_owners(std::string_view session_id) const;
    bool session_has_owners(std::string_view session_id) const;
    bool session_has_persistent_owners(std::string_view session_id) const;
    std::vector<std::string> persistent_owner_session_ids() const;
    bool add_session_owner(std::string_view session_id, const SidecarOwner& owner);
    std::optional<std::uint16_t> attach_owner_to_healthy_session(std::string_view session_id, const SidecarOwner& owner);
    // {found, stopped}: the last owner stops the process, cancels a recovery and forgets the generation.
    std::pair<bool, bool> remove_session_owner(std::string_view session_id, const SidecarOwner& owner);

    // ---- Runtime drift ----
    RuntimeDriftResult kill_sidecar_if_runtime_identity_differs(std::string_view session_id,
                                                                const std::string& expected_runtime,
                                                                const std::optional<std::string>& expected_source);

    // ---- Front-end bindings and dispatch ----
    Result<FrontendSidecarBinding> resolve_session_sidecar_for_frontend_owner(std::string_view hint,
                                                                              const SidecarOwner& owner);
    Result<SidecarHttpDispatch> acquire_frontend_session_dispatch(std::string_view hint, const SidecarOwner& owner);
    Result<SidecarHttpDispatch> acquire_global_dispatch();
    bool claim_frontend_session_completion(const FrontendSidecarBinding& binding, std::string_view session_id,
                                           std::string_view turn_id);
    bool reconcile_session_tab_activation(std::string_view session_id, std::string_view tab_id);

    // ---- Session id upgrade and tab sessions ----
    bool upgrade_session_id(const std::string& old_id, const std::string& new_id);
    bool session_id_upgrade_is_already_applied_for_tab(std::string_view old_id, std::string_view new_id,
                                                       std::string_view tab_id) const;
    bool upgrade_session_id_for_tab(const std::string& old_id, const std::string& new_id, std::string_view tab_id);
    bool release_tab_session(std::string_view session_id, std::string_view tab_id);

    // ---- Recovery ----
    void begin_session_sidecar_replacement(std::string_view session_id);
    std::optional<RecoveryRestartIdentity> recovery_restart_identity(std::string_view session_id,
                                                                     runtime::Clock::time_point now);
    bool recovery_attempt_is_authorized(std::string_view session_id, std::uint64_t epoch, const SidecarOwner& owner) const;
    std::optional<std::pair<std::uint64_t, std::uint16_t>> commit_ready_session_sidecar(std::string_view session_id);
    std::optional<RecoveryFailureRecord> record_session_recovery_failure(std::string_view session_id,
                                                                         std::optional<std::uint64_t> expected_epoch,
                                                                         runtime::Clock::time_point now);

    // ---- Background completion ----
    bool background_binding_is_current(std::string_view session_id, const SidecarOwner& owner,
                                       std::uint64_t generation, std::uint16_t port);
    BackgroundPollTarget background_poll_target(std::string_view session_id, const SidecarOwner& owner);
    std::vector<std::string> get_background_session_ids() const;
    BackgroundAttachOutcome attach_background_owner_if_current(std::string_view session_id, const SidecarOwner& owner,
                                                               std::uint64_t generation, std::uint16_t port);
    BackgroundAttachOutcome attach_background_owner_to_logical_session(std::string_view session_id,
                                                                       const SidecarOwner& owner);
    BackgroundReleaseOutcome release_background_owner_if_current(std::string_view session_id, const SidecarOwner& owner,
                                                                 std::uint64_t generation, std::uint16_t port,
                                                                 const std::optional<TurnCompletion>& completion);

    // ---- Global Sidecar intent ----
    GlobalSidecarIntent global_intent() const { return global_intent_; }
    // Logs "[sidecar-global] action=intent-running source=<source> previous=<previous>".
    void set_global_intent_running(std::string_view source);
    // Logs "[sidecar-global] action=intent-stopped reason=<reason> previous=<previous>".
    void set_global_intent_stopped(std::string_view reason);

    // ---- Stopping everything ----
    // Ends with the port-file remover, when one is set.
    void stop_all();
    // What stop_all runs last to remove the Global Sidecar's port file (a bare manager removes nothing).
    void set_port_file_remover(std::function<void()> remover) { port_file_remover_ = std::move(remover); }

    // ---- Notices ----
    runtime::Broadcast<SidecarNotice>& removal_notices() { return removal_notices_; }
    runtime::Broadcast<SidecarNotice>& terminal_notices() { return terminal_notices_; }

private:
    std::map<std::string, SessionSidecar, std::less<>> sessions_;
    std::map<std::string, RecoveringSessionSidecar, std::less<>> recovering_;
    std::map<std::string, SidecarInstance, std::less<>> instances_;
    std::map<std::string, std::uint64_t, std::less<>> generations_;
    runtime::Broadcast<SidecarNotice> removal_notices_{kNoticeCapacity};
    runtime::Broadcast<SidecarNotice> terminal_notices_{kNoticeCapacity};
    std::atomic<std::uint64_t> next_generation_counter_{1};
    std::atomic<std::uint64_t> next_recovery_epoch_{1};
    SidecarPortRange ports_;
    PortRandom random_;
    std::atomic<std::uint16_t> next_port_;
    PortProbe probe_;
    GlobalSidecarIntent global_intent_ = GlobalSidecarIntent::Stopped;
    std::function<void()> port_file_remover_;
};

// The registry's records behind its mutex, for the supervisor's own steps.
runtime::Poisonable<SidecarManager>& manager_of(SidecarRegistry& registry);

// ---- Steps of the supervisor's tasks on the records (the registry's mutex held) ----
// The ports of the Healthy session records (the turn wake lock's scan).
std::vector<std::uint16_t> healthy_session_ports(SidecarManager& manager);
// Puts dead owned sessions into recovery and returns the recovering session ids that are due at
// max(earliest, now), sorted. Nothing while `suspended`.
std::vector<std::string> recovery_dispatch_candidates(SidecarManager& manager, runtime::Clock::time_point earliest,
                                                      bool suspended);

} // namespace pm::sidecar
