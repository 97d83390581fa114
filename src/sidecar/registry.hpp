// sidecar/registry.hpp: the sidecar registry as the rest of the program sees it. Each question and
// command takes the registry's mutex once, for that one step, and never waits for the network;
// the records themselves stay inside the supervisor. A broken mutex (an earlier holder failed
// inside it) answers "poisoned lock: another task failed inside", which callers put behind their
// own words, except where a call says it takes the registry over and uses it as it is.
#pragma once
#include "core/keyed_lifecycle.hpp"
#include "pm/result.hpp"
#include "runtime/broadcast.hpp"
#include "sidecar/neighbours.hpp"
#include "sidecar/shutdown.hpp"
#include "sidecar/spawn.hpp"
#include "sidecar/startup_barrier.hpp"
#include "sidecar/types.hpp"
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pm::runtime {
template <class T>
class Poisonable;
}

namespace pm::sidecar {

inline constexpr std::uint16_t kFirstSidecarPort = 31415;
inline constexpr std::uint16_t kLastSidecarPort = 31915;

// The ports sidecars are given, both ends included.
struct SidecarPortRange {
    std::uint16_t first = kFirstSidecarPort;
    std::uint16_t last = kLastSidecarPort;
    bool operator==(const SidecarPortRange&) const = default;
};
// "<first>-<last>" with 0 < first <= last; nothing for any other text.
std::optional<SidecarPortRange> parse_sidecar_port_range(std::string_view text);

// A session id with the generation current when its record went.
struct SidecarNotice {
    std::string session_id;
    std::uint64_t generation = 0;
    bool operator==(const SidecarNotice&) const = default;
};
using SidecarNotices = runtime::Broadcast<SidecarNotice>::Receiver;

// The process that serves a front-end owner for a session.
struct FrontendSidecarBinding {
    std::string sidecar_id;
    std::uint64_t generation = 0;
    std::uint16_t port = 0;
    bool operator==(const FrontendSidecarBinding&) const = default;
};

// The target of one proxied request; holding it keeps the process from being drained.
struct SidecarHttpDispatch {
    std::string base_url;   // http://127.0.0.1:<port>
    DispatchLease lease;
    // base_url + path; the path must start with exactly one '/'.
    Result<std::string> url_for_path(std::string_view path) const;
};

// What a call does with a broken mutex.
enum class BrokenLock : std::uint8_t {
    Fails,       // the poisoned-lock text
    TakenOver,   // the registry as it stands
};

// A session record's port and state, whatever the state.
struct SessionPortState {
    std::uint16_t port = 0;
    SidecarState state = SidecarState::Starting;
};

// How an owner fared joining a session's sidecar only when it is ready.
struct ReadySessionJoin {
    enum class Kind : std::uint8_t {
        Joined,       // the sidecar is live and Healthy: the owner is attached
        NotAttached,  // a live and Healthy sidecar that still refused the owner
        Starting,     // a process of the session is on its way (a generation without a ready sidecar)
        NoSidecar,    // nothing runs or starts for the session
    } kind = Kind::NoSidecar;
    std::uint16_t port = 0;   // Joined
};

class SidecarManager;
class BackgroundPolls;

// What a registry is made with besides its neighbours.
struct SidecarRegistryOptions {
    // Tests give each program a range of its own, so programs running side by side never probe the
    // same ports.
    SidecarPortRange ports;
    // The gate of the run's child-process creations; none: a gate of the registry's own.
    std::shared_ptr<SpawnGate> spawn_gate;
    // The Resources folder sidecars start from (Node.js, the runtime's script), or why there is
    // none; the installation's by default.
    Result<std::filesystem::path> resources = resource_dir();
    // Where node is looked for when the Resources folder has none; the application's search.
    core::system_binary::ProgramSearch programs;
    // The sessions' lifecycle locks, shared with the task store; none: a table of the registry's own.
    std::shared_ptr<core::KeyedLifecycleRegistry> session_locks;
    // What the run's test switches say about killing stale processes (a test's own markers).
    core::process_cleanup::TestKillSwitch kill_switch;
    // The per-user temporary directory, under which the Global Sidecar's private folder is made;
    // the one of a program started without TMPDIR by default.
    std::filesystem::path temp_dir = "/tmp";
    // What port allocation asks of each candidate; none: whether it can be bound right now.
    PortProbe port_probe;
    // Where the port counter starts and how far a lost start moves it; none: the kernel's random
    // numbers. A test that needs the ports in their order hands in one that answers 0.
    PortRandom port_random;
};

// The one registry of the run's agent-runtime processes, with the neighbours the supervisor asks,
// the Resources folder, the gate every child-process creation passes and the start-up barrier
// every sidecar start waits for. Those are fixed at construction and read without the mutex.
class SidecarRegistry {
public:
    // Missing neighbours take their defaults. Stopping everything removes the Global Sidecar's
    // port file.
    explicit SidecarRegistry(SidecarNeighbours neighbours = {}, SidecarRegistryOptions options = {});
    SidecarRegistry(const SidecarRegistry&) = delete;
    SidecarRegistry& operator=(const SidecarRegistry&) = delete;
    // Stops every sidecar still registered.
    ~SidecarRegistry();

    const SidecarNeighbours& neighbours() const { return neighbours_; }
    const Result<std::filesystem::path>& resources() const { return resources_; }
    const core::system_binary::ProgramSearch& programs() const { return programs_; }
    const std::filesystem::path& temp_dir() const { return temp_dir_; }
    // The gate every child-process creation of this run passes.
    const std::shared_ptr<SpawnGate>& spawn_gate() const { return spawn_gate_; }
    // What every stale-process scan and kill of this run is handed.
    const core::process_cleanup::TestKillSwitch& kill_switch() const { return kill_switch_; }
    // One lock per session id, which every session lifecycle operation takes.
    const std::shared_ptr<core::KeyedLifecycleRegistry>& session_locks() const { return session_locks_; }
    // What every sidecar start of this run waits for.
    const std::shared_ptr<StartupCleanupBarrier>& startup_barrier() const { return startup_barrier_; }
    // The background-completion polls under way (sidecar/background.hpp).
    BackgroundPolls& background_polls() const { return *background_polls_; }

    // ---- Questions ----
    // The port of a live, Healthy session sidecar (a process found exited is marked Dead).
    Result<std::optional<std::uint16_t>> get_session_port(std::string_view session_id);
    // The port and state of the session's record, without looking at its process.
    Result<std::optional<SessionPortState>> session_port_state(std::string_view session_id);
    // A record whose process has not exited.
    Result<bool> has_session_sidecar(std::string_view session_id);
    // The session's generation while it has a record.
    Result<std::optional<std::uint64_t>> generation_for(std::string_view session_id);
    Result<bool> is_live(std::string_view session_id, std::uint64_t generation);
    // The current process of a session (by the sidecar id it started with) or of a tab.
    Result<bool> is_live_process(std::string_view sidecar_id, std::uint64_t generation);
    // (session id, generation) of every record with a generation.
    Result<std::set<std::pair<std::string, std::uint64_t>>> live_sidecar_set(BrokenLock broken = BrokenLock::Fails);
    // The owners of the session's record, then those of its recovery.
    Result<std::vector<SidecarOwner>> session_owners(std::string_view session_id);
    // Sessions with an owner other than a tab, sorted.
    Result<std::vector<std::string>> persistent_owner_session_ids();

    // ---- Commands ----
    // The next free port of the rotating counter, or "No available port found after 200 attempts".
    Result<std::uint16_t> allocate_port();
    // Moves the counter on by a random step after a start lost its port (a broken mutex: nothing).
    void step_past_lost_port();
    // Adds the owner to a Healthy record (no look at its process) and gives its port.
    Result<std::optional<std::uint16_t>> attach_owner_to_healthy_session(std::string_view session_id,
                                                                         const SidecarOwner& owner);
    // Adds the owner only while the session's generation is still `generation`.
    Result<bool> add_session_owner_at_generation(std::string_view session_id, std::uint64_t generation,
                                                 const SidecarOwner& owner);
    // In one step: attaches the owner to a live, Healthy sidecar, or tells that one is starting
    // or that none is there.
    Result<ReadySessionJoin> join_ready_session(std::string_view session_id, const SidecarOwner& owner);
    // Moves the session's record, generation and recovery to the new id; false when refused.
    Result<bool> upgrade_session_id(const std::string& old_id, const std::string& new_id);
    // Kills and removes the session's sidecar when its engine drifted and only Agent owners hold it.
    Result<RuntimeDriftResult> kill_sidecar_if_runtime_identity_differs(std::string_view session_id,
                                                                        const std::string& expected_runtime,
                                                                        const std::optional<std::string>& expected_source);

    // ---- Front-end traffic: these take a broken registry over, so requests keep flowing ----
    Result<FrontendSidecarBinding> resolve_session_sidecar_for_frontend_owner(std::string_view hint,
                                                                              const SidecarOwner& owner);
    Result<SidecarHttpDispatch> acquire_frontend_session_dispatch(std::string_view hint, const SidecarOwner& owner);
    Result<SidecarHttpDispatch> acquire_global_dispatch();
    // True the first time a turn's completion is claimed on the binding's current process.
    bool claim_frontend_session_completion(const FrontendSidecarBinding& binding, std::string_view session_id,
                                           std::string_view turn_id);

    // ---- Notices ----
    // A session id and its generation for every session record that goes.
    Result<SidecarNotices> subscribe_removal_notices(BrokenLock broken = BrokenLock::Fails);

private:
    friend runtime::Poisonable<SidecarManager>& manager_of(SidecarRegistry& registry);

    const std::unique_ptr<runtime::Poisonable<SidecarManager>> manager_;
    const SidecarNeighbours neighbours_;
    const Result<std::filesystem::path> resources_;
    const core::system_binary::ProgramSearch programs_;
    const std::filesystem::path temp_dir_;
    const std::shared_ptr<SpawnGate> spawn_gate_;
    const core::process_cleanup::TestKillSwitch kill_switch_;
    const std::shared_ptr<core::KeyedLifecycleRegistry> session_locks_;
    const std::shared_ptr<StartupCleanupBarrier> startup_barrier_;
    const std::unique_ptr<BackgroundPolls> background_polls_;
};
using SharedSidecarState = std::shared_ptr<SidecarRegistry>;

// The registry shared by everything that reaches it.
SharedSidecarState create_sidecar_state(SidecarNeighbours neighbours = {}, SidecarRegistryOptions options = {});

} // namespace pm::sidecar
