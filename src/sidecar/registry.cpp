// sidecar/registry.cpp: the registry's face: each question and command under its mutex once.
#include "sidecar/registry.hpp"

#include "core/logger.hpp"
#include "sidecar/background.hpp"
#include "sidecar/instances.hpp"
#include "sidecar/manager.hpp"

#include <charconv>
#include <cstdlib>

namespace pm::sidecar {

using core::LogLevel;
using core::unified_log;

// Puts a locked front on the session manager: a public call takes the mutex, runs one step on the
// records and hands back values, so no record pointer leaves the lock. The under_lock helpers turn
// a broken mutex into an error, or use the records as they stand when the caller asks for that;
// front-end traffic takes the second way directly. Steps that check and then change something do
// both in a single hold. The URL and port-range helpers need no lock: "/api/x" is appended to the
// base, while "api/x" and "//x" are refused.
Result<std::string> SidecarHttpDispatch::url_for_path(std::string_view path) const {
    if (path.empty() || path.front() != '/' || path.starts_with("//")) {
        return error("Sidecar request path must start with one '/': " + std::string(path));
    }
    return base_url + std::string(path);
}

// Splits at the first dash, so "31415-31915" gives both ends and "80-80" a range of one port.
// "1-2-3" leaves "2-3" as the second number, which is refused for its trailing text.
std::optional<SidecarPortRange> parse_sidecar_port_range(std::string_view text) {
    const auto dash = text.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto number = [](std::string_view digits) -> std::optional<std::uint16_t> {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // The end check refuses leftovers such as "80x", and an empty side fails in from_chars.
        // 70000 fits an unsigned but not a port, so the range is tested before the narrowing cast.
        if (ec != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 65535)
            return std::nullopt;
        return static_cast<std::uint16_t>(value);
    };
    auto first = number(text.substr(0, dash));
    auto last = number(text.substr(dash + 1));
    if (!first || !last || *first > *last) return std::nullopt;
    return SidecarPortRange{*first, *last};
}

// Members are initialised in the order the class declares them, manager_ first. Each option is
// moved from at most once; a null spawn gate or lock table is replaced by a fresh one, so those
// pointers are set from here on.
SidecarRegistry::SidecarRegistry(SidecarNeighbours neighbours, SidecarRegistryOptions options)
    : manager_(std::make_unique<runtime::Poisonable<SidecarManager>>(std::in_place, options.ports,
                                                                         std::move(options.port_probe),
                                                                         std::move(options.port_random))),
      neighbours_(with_defaults(std::move(neighbours))), resources_(std::move(options.resources)),
      programs_(std::move(options.programs)), temp_dir_(std::move(options.temp_dir)),
      spawn_gate_(options.spawn_gate ? std::move(options.spawn_gate) : SpawnGate::create()),
      kill_switch_(std::move(options.kill_switch)),
      session_locks_(options.session_locks ? std::move(options.session_locks)
                                           : std::make_shared<core::KeyedLifecycleRegistry>()),
      startup_barrier_(std::make_shared<StartupCleanupBarrier>()), background_polls_(std::make_unique<BackgroundPolls>()) {
    // The remover keeps its own copy of the folder. neighbours_ is destroyed before manager_, so a
    // reference into it would dangle if the remover ran while the manager is being torn down.
    manager_->lock_taking_over()->set_port_file_remover(
        [data_dir = neighbours_.data_dir] { remove_global_port_file(data_dir); });
}

// Defaulted here rather than in the header, where the types behind the unique_ptr members are only
// declared. Destruction runs backwards, so the polls go first and the manager last.
SidecarRegistry::~SidecarRegistry() = default;

// Hands out the guarded manager without locking it; the caller locks for itself and must keep the
// registry alive meanwhile.
runtime::Poisonable<SidecarManager>& manager_of(SidecarRegistry& registry) { return *registry.manager_; }

SharedSidecarState create_sidecar_state(SidecarNeighbours neighbours, SidecarRegistryOptions options) {
    return std::make_shared<SidecarRegistry>(std::move(neighbours), std::move(options));
}

namespace {

// Runs `step` on the records under the mutex, or gives the poisoned-lock text.
template <class Step>
auto under_lock(runtime::Poisonable<SidecarManager>& manager, Step&& step)
    -> Result<std::invoke_result_t<Step, SidecarManager&>> {
    // The guard lives until the step's result has been built, so a step must return values and not
    // pointers or references into the records.
    auto guard = PM_TRY(manager.lock());
    return step(*guard);
}

template <class Step>
auto under_lock(runtime::Poisonable<SidecarManager>& manager, BrokenLock broken, Step&& step)
    -> Result<std::invoke_result_t<Step, SidecarManager&>> {
    // The temporary guard lasts to the end of the full expression, so the step still runs entirely
    // under the mutex.
    if (broken == BrokenLock::TakenOver) return step(*manager.lock_taking_over());
    return under_lock(manager, std::forward<Step>(step));
}

} // namespace

// ---- Questions ----

Result<std::optional<std::uint16_t>> SidecarRegistry::get_session_port(std::string_view session_id) {
    return under_lock(*manager_, [&](SidecarManager& m) { return m.get_session_port(session_id); });
}

Result<std::optional<SessionPortState>> SidecarRegistry::session_port_state(std::string_view session_id) {
    return under_lock(*manager_, [&](SidecarManager& m) -> std::optional<SessionPortState> {
        // The pointer is good only while the mutex is held, hence the copy of port and state.
        const auto* record = m.get_session_sidecar(session_id);
        if (!record) return std::nullopt;
        return SessionPortState{record->port, record->state};
    });
}

Result<bool> SidecarRegistry::has_session_sidecar(std::string_view session_id) {
    return under_lock(*manager_, [&](SidecarManager& m) { return m.has_session_sidecar(session_id); });
}

Result<std::optional<std::uint64_t>> SidecarRegistry::generation_for(std::string_view session_id) {
    return under_lock(*manager_, [&](SidecarManager& m) { return m.generation_for(session_id); });
}

Result<bool> SidecarRegistry::is_live(std::string_view session_id, std::uint64_t generation) {
    return under_lock(*manager_, [&](SidecarManager& m) { return m.is_live(session_id, generation); });
}

Result<bool> SidecarRegistry::is_live_process(std::string_view sidecar_id, std::uint64_t generation) {
    return under_lock(*manager_, [&](SidecarManager& m) { return m.is_live_process(sidecar_id, generation); });
}

Result<std::set<std::pair<std::string, std::uint64_t>>> SidecarRegistry::live_sidecar_set(BrokenLock broken) {
    return under_lock(*manager_, broken, [](SidecarManager& m) { return m.live_sidecar_set(); });
}

Result<std::vector<SidecarOwner>> SidecarRegistry::session_owners(std::string_view session_id) {
    return under_lock(*manager_, [&](SidecarManager& m) { return m.session_owners(session_id); });
}

Result<std::vector<std::string>> SidecarRegistry::persistent_owner_session_ids() {
    return under_lock(*manager_, [](SidecarManager& m) { return m.persistent_owner_session_ids(); });
}

// ---- Commands ----

Result<std::uint16_t> SidecarRegistry::allocate_port() {
    // Locked by hand because the allocation can fail by itself: under_lock wraps what a step
    // returns, so a Result from the manager would come out nested.
    auto guard = PM_TRY(manager_->lock());
    return guard->allocate_port();
}

void SidecarRegistry::step_past_lost_port() {
    if (auto guard = manager_->lock()) (*guard)->step_past_lost_port();
}

Result<std::optional<std::uint16_t>> SidecarRegistry::attach_owner_to_healthy_session(std::string_view session_id,
                                                                                      const SidecarOwner& owner) {
    return under_lock(*manager_,
                      [&](SidecarManager& m) { return m.attach_owner_to_healthy_session(session_id, owner); });
}

Result<bool> SidecarRegistry::add_session_owner_at_generation(std::string_view session_id, std::uint64_t generation,
                                                              const SidecarOwner& owner) {
    return under_lock(*manager_, [&](SidecarManager& m) {
        // Comparison and attachment share one hold, so the sidecar cannot be replaced in between.
        // A caller that saw generation 4 when the session is now at 5 gets false and attaches
        // nothing, as does one whose session has no generation.
        auto current = m.generation_for(session_id);
        return current && *current == generation && m.add_session_owner(session_id, owner);
    });
}

Result<ReadySessionJoin> SidecarRegistry::join_ready_session(std::string_view session_id, const SidecarOwner& owner) {
    using Kind = ReadySessionJoin::Kind;
    return under_lock(*manager_, [&](SidecarManager& m) -> ReadySessionJoin {
        // The port is asked for before the generation, because a ready sidecar has a generation
        // too and would otherwise be reported as Starting.
        if (auto port = m.get_session_port(session_id)) {
            // A refusal gives port 0 even though the sidecar has one, so the port counts only with
            // Joined.
            if (!m.add_session_owner(session_id, owner)) return {Kind::NotAttached, 0};
            return {Kind::Joined, *port};
        }
        if (m.generation_for(session_id)) return {Kind::Starting, 0};
        return {Kind::NoSidecar, 0};
    });
}

Result<bool> SidecarRegistry::upgrade_session_id(const std::string& old_id, const std::string& new_id) {
    return under_lock(*manager_, [&](SidecarManager& m) { return m.upgrade_session_id(old_id, new_id); });
}

Result<RuntimeDriftResult> SidecarRegistry::kill_sidecar_if_runtime_identity_differs(
    std::string_view session_id, const std::string& expected_runtime, const std::optional<std::string>& expected_source) {
    // The owner check and the kill happen in one hold, so no owner can be attached through the
    // registry between them.
    return under_lock(*manager_, [&](SidecarManager& m) {
        return m.kill_sidecar_if_runtime_identity_differs(session_id, expected_runtime, expected_source);
    });
}

// ---- Front-end traffic ----

Result<FrontendSidecarBinding> SidecarRegistry::resolve_session_sidecar_for_frontend_owner(std::string_view hint,
                                                                                           const SidecarOwner& owner) {
    return manager_->lock_taking_over()->resolve_session_sidecar_for_frontend_owner(hint, owner);
}

Result<SidecarHttpDispatch> SidecarRegistry::acquire_frontend_session_dispatch(std::string_view hint,
                                                                               const SidecarOwner& owner) {
    // The lease is obtained inside this hold and travels with the result. The request then runs
    // without the mutex, while draining the process waits for the lease to end.
    return manager_->lock_taking_over()->acquire_frontend_session_dispatch(hint, owner);
}

Result<SidecarHttpDispatch> SidecarRegistry::acquire_global_dispatch() {
    return manager_->lock_taking_over()->acquire_global_dispatch();
}

bool SidecarRegistry::claim_frontend_session_completion(const FrontendSidecarBinding& binding,
                                                        std::string_view session_id, std::string_view turn_id) {
    // Test and claim are one step under the mutex, so of two simultaneous claims for the same turn
    // only one gets true.
    return manager_->lock_taking_over()->claim_frontend_session_completion(binding, session_id, turn_id);
}

// ---- Notices ----

Result<SidecarNotices> SidecarRegistry::subscribe_removal_notices(BrokenLock broken) {
    // Subscribing under the mutex places the receiver's start between two registry steps, never in
    // the middle of one.
    return under_lock(*manager_, broken, [](SidecarManager& m) { return m.removal_notices().subscribe(); });
}

} // namespace pm::sidecar
