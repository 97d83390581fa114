// sidecar/manager.cpp: the sidecar registry's operations. The caller holds the registry's mutex.
#include "sidecar/manager.hpp"

#include "core/logger.hpp"
#include "core/process_cmd.hpp"
#include "sidecar/instances.hpp"
#include "sidecar/spawn.hpp"
#include "pm/strings.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

namespace pm::sidecar {

using core::LogLevel;
using core::unified_log;

namespace {

// Stops at the maximum, since a wrap to 0 would bring back the shortest retry delay.
std::uint32_t saturating_next(std::uint32_t attempt) {
    return attempt == std::numeric_limits<std::uint32_t>::max() ? attempt : attempt + 1;
}

void add_owners(OwnerSet& into, const OwnerSet& from) { into.insert(from.begin(), from.end()); }

} // namespace

std::string_view intent_text(GlobalSidecarIntent intent) {
    return intent == GlobalSidecarIntent::DesiredRunning ? "DesiredRunning" : "Stopped";
}

// Attempts count from 1, as record_session_recovery_failure raises the number before it asks. Four
// failures wait 15 s each, the next three 60, 120 and 240 s, and from the eighth on the delay
// stays at 300 s.
std::chrono::seconds recovery_backoff_delay(std::uint32_t attempt) {
    if (attempt <= 4) return std::chrono::seconds(15);
    if (attempt == 5) return std::chrono::seconds(60);
    if (attempt == 6) return std::chrono::seconds(120);
    if (attempt == 7) return std::chrono::seconds(240);
    return std::chrono::seconds(300);
}

namespace {

// Both ends belong to the range, hence the + 1: ports 100 to 109 make 10. The result has 32 bits
// because a range of 0 to 65535 makes 65536. last must not be below first.
std::uint32_t range_size(SidecarPortRange ports) { return static_cast<std::uint32_t>(ports.last - ports.first) + 1u; }

} // namespace

// Begins at a random port, so managers that share the range don't all try the same one first. The
// modulo keeps the start inside the range whatever random_ returns: with ports 100 to 109 and a
// value of 13 it is 103. Members are initialised in the order of their declaration, so ports_ and
// random_ have to be declared before next_port_.
SidecarManager::SidecarManager(SidecarPortRange ports, PortProbe probe, PortRandom random)
    : ports_(ports), random_(random ? std::move(random) : PortRandom(system_port_random)),
      next_port_(static_cast<std::uint16_t>(ports.first + random_(range_size(ports)) % range_size(ports))),
      probe_(std::move(probe)) {}

// The body runs before the members are destroyed, so stop_all can still send notices and call the
// port file remover.
SidecarManager::~SidecarManager() { stop_all(); }

// ---- Tab-keyed instances ----

SidecarInstance* SidecarManager::get_instance(std::string_view tab_id) {
    // The pointer leads into the map and is good only until the entry is removed, so it must not
    // be kept beyond the caller's lock.
    auto it = instances_.find(tab_id);
    return it == instances_.end() ? nullptr : &it->second;
}

// Leaves the generation alone. A start draws it with next_generation beforehand, as the child has
// to be given the number.
void SidecarManager::insert_instance(std::string tab_id, SidecarInstance instance) {
    auto it = instances_.find(tab_id);
    if (it != instances_.end()) {
        it->second = std::move(instance);   // the old record drops here
    } else {
        instances_.emplace(std::move(tab_id), std::move(instance));
    }
}

// The record passes to the caller, and its process lives until the returned value is dropped. The
// generation is erased as well, which tells a start that is still waiting for health that it is no
// longer current.
std::optional<SidecarInstance> SidecarManager::remove_instance(std::string_view tab_id) {
    auto it = instances_.find(tab_id);
    if (it == instances_.end()) return std::nullopt;
    std::optional<SidecarInstance> out(std::move(it->second));
    instances_.erase(it);
    // tab_id is read after the erase, so it must not be a view of the erased entry's own key.
    remove_generation(tab_id);
    return out;
}

// ---- Session records ----

SessionSidecar* SidecarManager::get_session_sidecar(std::string_view session_id) {
    auto it = sessions_.find(session_id);
    return it == sessions_.end() ? nullptr : &it->second;
}

bool SidecarManager::has_session_sidecar(std::string_view session_id) {
    auto* record = get_session_sidecar(session_id);
    return record && !record->is_dead();
}

std::optional<std::uint16_t> SidecarManager::get_session_port(std::string_view session_id) {
    auto* record = get_session_sidecar(session_id);
    // The recorded state alone isn't enough, as the process may have died since it was set to
    // Healthy.
    if (!record || record->is_dead() || record->state != SidecarState::Healthy) return std::nullopt;
    return record->port;
}

// The generation passed in is not stored. It has to be in generations_ already through
// next_generation, or generation_for finds nothing for this session.
void SidecarManager::insert_sidecar_at_generation(std::string session_id, std::uint64_t /*generation*/,
                                                  SessionSidecar record) {
    auto it = sessions_.find(session_id);
    if (it != sessions_.end()) {
        it->second = std::move(record);
    } else {
        sessions_.emplace(std::move(session_id), std::move(record));
    }
}

// Takes the session out and reports it, but unlike remove_instance leaves the generation in place.
// Callers that end a session for good erase it themselves, while a recovery keeps it until the
// next start replaces it. As in remove_instance, session_id must not view the erased key.
std::optional<SessionSidecar> SidecarManager::remove_sidecar(std::string_view session_id) {
    const auto generation = current_generation(session_id);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return std::nullopt;
    std::optional<SessionSidecar> out(std::move(it->second));
    sessions_.erase(it);
    const SidecarNotice notice{std::string(session_id), generation};
    removal_notices_.send(notice);
    auto rec = recovering_.find(session_id);
    // A removal is final only when nobody is left to want the session: neither the record nor a
    // recovery entry has owners. A dead sidecar that a tab still owns sends just the removal
    // notice.
    const bool recovery_owned = rec != recovering_.end() && !rec->second.sidecar.owners.empty();
    if (out->owners.empty() && !recovery_owned) terminal_notices_.send(notice);
    return out;
}

// ---- Ports ----

Result<std::uint16_t> SidecarManager::allocate_port(const PortProbe& given) {
    // A probe passed to this call wins over the one from the constructor; without either the real
    // port is tested.
    const PortProbe& probe = given ? given : probe_;
    for (unsigned attempt = 0; attempt < kPortAllocationAttempts; ++attempt) {
        // Each try moves the shared counter on, so the next call goes on behind this port. A free
        // port is not reserved, and another program can still take it before the child listens.
        std::uint16_t candidate = next_port_.fetch_add(1);
        // With ports 100 to 109, the counter stands at 110 after 109 was tried. The next fetch
        // gets 110, tries 100 and leaves 101 behind. The test against first also catches the
        // 16-bit wrap from 65535 to 0.
        if (candidate > ports_.last || candidate < ports_.first) {
            // Back to the start of the range; this fetch takes its first port.
            next_port_.store(ports_.first == ports_.last ? ports_.first : ports_.first + 1);
            candidate = ports_.first;
        }
        const bool free = probe ? probe(candidate) : is_port_available(candidate);
        if (free) return candidate;
    }
    return error("No available port found after " + std::to_string(kPortAllocationAttempts) + " attempts");
}

// Jumps ahead by a random step, so programs that compete for the range don't keep meeting on the
// same ports. With ports 100 to 109, the counter at 108 and a step of 3, the offset is (8 + 3) %
// 10 = 1 and the next port 101. The bound is at least 1 because a range of one port halves to 0.
void SidecarManager::step_past_lost_port() {
    const std::uint32_t size = range_size(ports_);
    const std::uint32_t step = random_(std::max<std::uint32_t>(1, size / 2)) % size;
    std::uint32_t at = next_port_.load();
    // Just after the last port was tried the counter lies outside the range, which stands for its
    // start.
    if (at < ports_.first || at > ports_.last) at = ports_.first;
    next_port_.store(static_cast<std::uint16_t>(ports_.first + (at - ports_.first + step) % size));
}

// A session's port counts as long as its process isn't dead, so sessions that are still starting
// are included, while tab instances must be running.
std::vector<std::uint16_t> SidecarManager::get_all_active_ports() {
    std::vector<std::uint16_t> ports;
    for (auto& [id, record] : sessions_) {
        if (!record.is_dead()) ports.push_back(record.port);
    }
    for (auto& [id, instance] : instances_) {
        if (instance.is_running()) ports.push_back(instance.port);
    }
    // Sorted first because unique only drops equal neighbours.
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    return ports;
}

// ---- Generations ----

std::uint64_t SidecarManager::next_generation(const std::string& key) {
    // One counter serves all keys, so a number also tells apart two starts of different sessions.
    const auto generation = next_generation_counter_.fetch_add(1);
    generations_[key] = generation;
    if (auto it = recovering_.find(key); it != recovering_.end()) {
        auto& entry = it->second;
        // In a recovery the new number marks the expected candidate. commit_ready_session_sidecar
        // accepts no other, so a second reservation makes the first one worthless.
        entry.candidate_generation = generation;
        unified_log(LogLevel::Info, "[sidecar-recovery] action=reserve session=" + key +
                                        " epoch=" + std::to_string(entry.epoch) +
                                        " dead_generation=" + std::to_string(entry.dead_generation) +
                                        " candidate_generation=" + std::to_string(generation) +
                                        " attempt=" + std::to_string(saturating_next(entry.attempt)));
    }
    return generation;
}

// Returns 0 when the key has no generation, and callers use that as their test for none.
std::uint64_t SidecarManager::current_generation(std::string_view key) const {
    auto it = generations_.find(key);
    return it == generations_.end() ? 0 : it->second;
}

// Stricter than current_generation: the session must have a record too. The generation that stays
// behind while a session is in recovery therefore gives no result.
std::optional<std::uint64_t> SidecarManager::generation_for(std::string_view session_id) const {
    if (sessions_.find(session_id) == sessions_.end()) return std::nullopt;
    auto it = generations_.find(session_id);
    if (it == generations_.end()) return std::nullopt;
    return it->second;
}

// Erases through the iterator because erasing by a string_view key needs C++23.
void SidecarManager::remove_generation(std::string_view key) {
    if (auto it = generations_.find(key); it != generations_.end()) generations_.erase(it);
}

// Compares the record and its number only; it doesn't ask whether the process is still running.
bool SidecarManager::is_live(std::string_view session_id, std::uint64_t generation) const {
    auto g = generation_for(session_id);
    return g && *g == generation;
}

// After upgrade_session_id the map key differs from the id the process was started with. So the
// record is found by its sidecar_id, and its generation is then read under the map key.
bool SidecarManager::is_live_process(std::string_view sidecar_id, std::uint64_t generation) const {
    for (const auto& [session_id, record] : sessions_) {
        // The second lookup matters for generation 0, which would otherwise match a session that
        // has no generation at all.
        if (record.sidecar_id == sidecar_id && current_generation(session_id) == generation &&
            generations_.find(session_id) != generations_.end()) {
            return true;
        }
    }
    // Tab instances keep their key for life, so here the id of the process leads straight to the
    // entry.
    if (instances_.find(sidecar_id) != instances_.end()) {
        auto it = generations_.find(sidecar_id);
        return it != generations_.end() && it->second == generation;
    }
    return false;
}

std::set<std::pair<std::string, std::uint64_t>> SidecarManager::live_sidecar_set() const {
    std::set<std::pair<std::string, std::uint64_t>> out;
    for (const auto& [session_id, record] : sessions_) {
        if (auto it = generations_.find(session_id); it != generations_.end()) out.emplace(session_id, it->second);
    }
    return out;
}

std::optional<std::pair<std::uint64_t, std::uint16_t>> SidecarManager::reusable_session_binding(
    std::string_view session_id) {
    auto generation = generation_for(session_id);
    if (!generation) return std::nullopt;
    auto* record = get_session_sidecar(session_id);
    // generation_for has already found the session, so record is not null.
    if (record->is_dead() || record->state != SidecarState::Healthy) return std::nullopt;
    return std::make_pair(*generation, record->port);
}

// ---- Owners ----

std::vector<SidecarOwner> SidecarManager::session_owners(std::string_view session_id) const {
    // Joins the owners of the live record and of the recovery entry. An owner attached to both
    // appears twice, which does no harm to callers that search the list or test it for emptiness.
    std::vector<SidecarOwner> out;
    if (auto it = sessions_.find(session_id); it != sessions_.end()) {
        out.insert(out.end(), it->second.owners.begin(), it->second.owners.end());
    }
    if (auto it = recovering_.find(session_id); it != recovering_.end()) {
        out.insert(out.end(), it->second.sidecar.owners.begin(), it->second.sidecar.owners.end());
    }
    return out;
}

bool SidecarManager::session_has_owners(std::string_view session_id) const {
    return !session_owners(session_id).empty();
}

bool SidecarManager::session_has_persistent_owners(std::string_view session_id) const {
    for (const auto& owner : session_owners(session_id)) {
        if (owner.is_persistent()) return true;
    }
    return false;
}

std::vector<std::string> SidecarManager::persistent_owner_session_ids() const {
    // A session can be in both maps while a candidate starts; the set lists it once.
    std::set<std::string> ids;
    for (const auto& [id, record] : sessions_) {
        if (session_has_persistent_owners(id)) ids.insert(id);
    }
    for (const auto& [id, entry] : recovering_) {
        if (session_has_persistent_owners(id)) ids.insert(id);
    }
    return {ids.begin(), ids.end()};
}

// During a recovery the owner goes into both the candidate's record and the recovery entry, so it
// isn't lost if the candidate fails. Returns false when the session is in neither.
bool SidecarManager::add_session_owner(std::string_view session_id, const SidecarOwner& owner) {
    bool added = false;
    if (auto* record = get_session_sidecar(session_id)) {
        unified_log(LogLevel::Info, "[sidecar] Adding owner " + owner.text() + " to session " +
                                        std::string(session_id) + " (port " + std::to_string(record->port) + ")");
        record->owners.insert(owner);
        added = true;
    }
    if (auto it = recovering_.find(session_id); it != recovering_.end()) {
        it->second.sidecar.owners.insert(owner);
        added = true;
    }
    return added;
}

std::optional<std::uint16_t> SidecarManager::attach_owner_to_healthy_session(std::string_view session_id,
                                                                             const SidecarOwner& owner) {
    auto* record = get_session_sidecar(session_id);
    if (!record || record->state != SidecarState::Healthy) return std::nullopt;
    // Attached before the port is handed out and under the same lock, so another owner's release
    // can't stop the sidecar in between.
    add_session_owner(session_id, owner);
    return record->port;
}

// The first value tells whether the owner was attached, the second whether the session ended
// because of it. With owners A and B, removing A gives {true, false}, then B gives {true, true},
// and a repeat gives {false, false}.
std::pair<bool, bool> SidecarManager::remove_session_owner(std::string_view session_id, const SidecarOwner& owner) {
    bool found = false;
    if (auto* record = get_session_sidecar(session_id)) {
        unified_log(LogLevel::Info, "[sidecar] Removing owner " + owner.text() + " from session " +
                                        std::string(session_id) + " (port " + std::to_string(record->port) + ")");
        found = record->remove_owner(owner).first || found;
    }
    auto rec = recovering_.find(session_id);
    // The call stands left of the || so that the owner is removed here even if the live record had
    // it too.
    if (rec != recovering_.end()) found = rec->second.sidecar.remove_owner(owner).first || found;
    // An owner that wasn't attached can't have been the last one, so a stray release doesn't stop
    // a session without owners.
    if (!found) return {false, false};
    if (session_has_owners(session_id)) return {true, false};

    unified_log(LogLevel::Info, "[sidecar] Last owner removed from session " + std::string(session_id) +
                                    ", stopping Sidecar");
    {
        // Neither side has owners now, so remove_sidecar sends the terminal notice as well. The
        // block drops the record, and with it the process, before the recovery is canceled.
        auto removed = remove_sidecar(session_id);
    }
    rec = recovering_.find(session_id);
    if (rec != recovering_.end()) {
        // Without owners there is nobody to restart the session for, so a waiting recovery ends
        // here.
        auto entry = std::move(rec->second);
        recovering_.erase(rec);
        unified_log(LogLevel::Info, "[sidecar-recovery] action=cancel session=" + std::string(session_id) +
                                        " epoch=" + std::to_string(entry.epoch) +
                                        " dead_generation=" + std::to_string(entry.dead_generation) +
                                        " candidate_generation=" + pm::debug_optional(entry.candidate_generation) +
                                        " attempt=" + std::to_string(saturating_next(entry.attempt)) +
                                        " reason=owners-zero");
    }
    // Comes last because remove_sidecar reads the generation for its notices.
    remove_generation(session_id);
    return {true, true};
}

// ---- Runtime drift ----

RuntimeDriftResult SidecarManager::kill_sidecar_if_runtime_identity_differs(
    std::string_view session_id, const std::string& expected_runtime, const std::optional<std::string>& expected_source) {
    // Ends the sidecar only if the decision, which also weighs the owners, is KilledAndRemoved. An
    // unknown session has nothing that could differ and counts as NoDrift.
    auto* record = get_session_sidecar(session_id);
    if (!record) return RuntimeDriftResult::NoDrift;
    const auto result = decide_runtime_identity_drift_result(record->runtime(), record->runtime_source(),
                                                             expected_runtime, expected_source, record->owners);
    switch (result) {
    case RuntimeDriftResult::NoDrift: return result;
    case RuntimeDriftResult::DetectedKeptAlive:
        unified_log(LogLevel::Info,
                    "[sidecar] Runtime drift on session " + std::string(session_id) +
                        " detected but kept alive — non-Agent owner (Tab/Cron/BackgroundCompletion) still attached. "
                        "Caller should fork via a fresh session_id.");
        return result;
    case RuntimeDriftResult::KilledAndRemoved: break;
    }
    // Closing the gate first waits for the requests in progress, so they aren't cut off when the
    // process is ended on the next line.
    if (record->dispatch_gate) record->dispatch_gate->close_and_wait();
    // In signal calls the numbers 0 and 1 can stand for our own process group and for init, so
    // such a pid is skipped. The flag notes that the group has been ended before the record is
    // dropped.
    if (record->child && record->child->pid() > 1 && record->child->terminate_forced()) record->group_terminated = true;
    {
        auto removed = remove_sidecar(session_id);
    }
    // remove_sidecar keeps the generation, so it is erased separately.
    remove_generation(session_id);
    return result;
}

// ---- Front-end bindings ----

Result<FrontendSidecarBinding> SidecarManager::resolve_session_sidecar_for_frontend_owner(std::string_view hint,
                                                                                          const SidecarOwner& owner) {
    const std::string hint_text(hint);
    // A hint that names a known session is settled by that session alone. If the owner doesn't
    // match or the sidecar isn't ready, the answer is an error and not a switch to another
    // session.
    if (auto* record = get_session_sidecar(hint)) {
        if (!record->owners.contains(owner)) {
            return error("session hint " + hint_text + " is not owned by " + owner.text());
        }
        if (record->is_dead() || record->state != SidecarState::Healthy) {
            return error("session hint " + hint_text + " sidecar is not ready");
        }
        auto generation = generation_for(hint);
        if (!generation) return error("session hint " + hint_text + " has no generation");
        return FrontendSidecarBinding{record->sidecar_id, *generation, record->port};
    }
    // Reached only without a live record. While a candidate exists beside a recovery entry, the
    // candidate decides.
    if (auto it = recovering_.find(hint); it != recovering_.end()) {
        if (it->second.sidecar.owners.contains(owner)) {
            return error("session hint " + hint_text + " sidecar is recovering");
        }
        return error("recovering session hint " + hint_text + " is not owned by " + owner.text());
    }
    // The hint is unknown, so the owner has to identify the session. Sessions that aren't usable
    // take part with an empty binding: if a tab owns one healthy and one recovering session, the
    // result is ambiguous and the healthy one is not picked on its own.
    std::vector<std::pair<std::string, std::optional<FrontendSidecarBinding>>> candidates;
    for (auto& [id, record] : sessions_) {
        if (!record.owners.contains(owner)) continue;
        std::optional<FrontendSidecarBinding> binding;
        auto generation = generation_for(id);
        if (!record.is_dead() && record.state == SidecarState::Healthy && generation) {
            binding = FrontendSidecarBinding{record.sidecar_id, *generation, record.port};
        }
        candidates.emplace_back(id, std::move(binding));
    }
    for (auto& [id, entry] : recovering_) {
        if (entry.sidecar.owners.contains(owner)) candidates.emplace_back(id, std::nullopt);
    }
    if (candidates.empty()) {
        return error("no session sidecar found for hint " + hint_text + " and owner " + owner.text());
    }
    if (candidates.size() == 1) {
        // A single match still has to be usable; an empty binding means that it is starting, dead
        // or recovering.
        if (candidates.front().second) return *candidates.front().second;
        return error("owner " + owner.text() + " sidecar " + candidates.front().first + " is not ready");
    }
    std::vector<std::string> ids;
    for (auto& c : candidates) ids.push_back(c.first);
    // Sorting gives the error the same text whatever order the maps are walked in.
    std::sort(ids.begin(), ids.end());
    std::string joined;
    for (const auto& id : ids) {
        if (!joined.empty()) joined += ",";
        joined += id;
    }
    return error("owner " + owner.text() + " ambiguously matches sessions " + joined);
}

Result<SidecarHttpDispatch> SidecarManager::acquire_frontend_session_dispatch(std::string_view hint,
                                                                              const SidecarOwner& owner) {
    auto binding = PM_TRY(resolve_session_sidecar_for_frontend_owner(hint, owner));
    // The binding holds values and no record, so the record is found again by sidecar id, port and
    // generation together.
    for (auto& [id, record] : sessions_) {
        if (record.sidecar_id != binding.sidecar_id || record.port != binding.port) continue;
        auto generation = generations_.find(id);
        if (generation == generations_.end() || generation->second != binding.generation) continue;
        // The lease moves into the result and so stays with the request. A missing gate is treated
        // like one that gives no lease: nothing is sent to a sidecar that is being taken down.
        auto lease = record.dispatch_gate ? record.dispatch_gate->try_acquire() : std::nullopt;
        if (!lease) return error("Resolved Session Sidecar generation is draining");
        return SidecarHttpDispatch{"http://127.0.0.1:" + std::to_string(binding.port), std::move(*lease)};
    }
    return error("Resolved Session Sidecar generation is no longer current");
}

Result<SidecarHttpDispatch> SidecarManager::acquire_global_dispatch() {
    // Generation 0 means that no start holds the global tab, so there is nothing to send to.
    if (current_generation(kGlobalTabId) == 0) return error("Global Sidecar has no current generation");
    auto* instance = get_instance(kGlobalTabId);
    if (!instance) return error("Global Sidecar is not running");
    if (!instance->is_running()) return error("Global Sidecar is not ready");
    auto lease = instance->dispatch_gate ? instance->dispatch_gate->try_acquire() : std::nullopt;
    if (!lease) return error("Global Sidecar generation is draining");
    return SidecarHttpDispatch{"http://127.0.0.1:" + std::to_string(instance->port), std::move(*lease)};
}

bool SidecarManager::claim_frontend_session_completion(const FrontendSidecarBinding& binding,
                                                       std::string_view session_id, std::string_view turn_id) {
    for (auto& [id, record] : sessions_) {
        if (record.sidecar_id != binding.sidecar_id || record.port != binding.port) continue;
        if (record.session_id != session_id) continue;
        auto generation = generations_.find(id);
        if (generation == generations_.end() || generation->second != binding.generation) continue;
        // emplace reports true only for a new entry. Of two claims for the same session and turn
        // the first gets true and the second false, so the completion is handled once. The claims
        // belong to the record and end with it.
        return record.completion_claims.emplace(std::string(session_id), std::string(turn_id)).second;
    }
    return false;
}

bool SidecarManager::reconcile_session_tab_activation(std::string_view session_id, std::string_view tab_id) {
    auto* record = get_session_sidecar(session_id);
    if (!record || record->state != SidecarState::Healthy || record->owners.empty() ||
        !record->owners.contains(SidecarOwner::tab(std::string(tab_id)))) {
        return false;
    }
    // The tab has just been confirmed as an owner and stays one, so this removal can't be the last
    // and won't stop the sidecar.
    remove_session_owner(session_id, SidecarOwner::background_completion(std::string(session_id)));
    return true;
}

// ---- Session id upgrade ----

bool SidecarManager::upgrade_session_id(const std::string& old_id, const std::string& new_id) {
    unified_log(LogLevel::Info, "[sidecar] Upgrading session ID: " + old_id + " -> " + new_id);
    // If only the old id is known, its entries move. If only the new one is known, the upgrade has
    // been done before and counts as success. If both are known it is refused, since one of two
    // sessions would be lost. If neither is known the answer is false.
    const bool old_live = sessions_.contains(old_id);
    const bool old_rec = recovering_.contains(old_id);
    const bool new_known = sessions_.contains(new_id) || recovering_.contains(new_id);
    // Handled before the conflict tests, where an id would collide with itself.
    if (old_id == new_id) return old_live || old_rec;
    auto refuse = [&] {
        unified_log(LogLevel::Error, "[sidecar] Refusing session ID upgrade because both identities exist: " + old_id +
                                         " -> " + new_id);
        return false;
    };
    if (old_live) {
        if (new_known) return refuse();
    } else if (new_known) {
        if (!old_rec) {
            unified_log(LogLevel::Debug, "[sidecar] Session ID upgrade already applied: " + old_id + " -> " + new_id);
            return true;
        }
        return refuse();
    } else if (!old_rec) {
        return false;
    }
    if (auto it = sessions_.find(old_id); it != sessions_.end()) {
        SessionSidecar record = std::move(it->second);
        sessions_.erase(it);
        // The key and session_id change while sidecar_id stays, so the running process is still
        // found under the id it was started with.
        record.session_id = new_id;
        sessions_.emplace(new_id, std::move(record));
        unified_log(LogLevel::Info, "[sidecar] Upgraded sidecars HashMap: " + old_id + " -> " + new_id);
    }
    if (auto it = generations_.find(old_id); it != generations_.end()) {
        const auto generation = it->second;
        generations_.erase(it);
        // It is the same process, so it keeps its number, and a binding taken before the upgrade
        // still matches.
        generations_[new_id] = generation;
    }
    if (auto it = recovering_.find(old_id); it != recovering_.end()) {
        // Epoch, attempt count and retry time move along, so the recovery goes on where it was.
        RecoveringSessionSidecar entry = std::move(it->second);
        recovering_.erase(it);
        entry.sidecar.session_id = new_id;
        recovering_.emplace(new_id, std::move(entry));
        unified_log(LogLevel::Info, "[sidecar] Upgraded recovering sidecar identity: " + old_id + " -> " + new_id);
    }
    return true;
}

namespace {
bool owners_contain(const std::vector<SidecarOwner>& owners, const SidecarOwner& owner) {
    return std::find(owners.begin(), owners.end(), owner) != owners.end();
}
} // namespace

bool SidecarManager::session_id_upgrade_is_already_applied_for_tab(std::string_view old_id, std::string_view new_id,
                                                                   std::string_view tab_id) const {
    const bool old_known = sessions_.contains(old_id) || recovering_.contains(old_id);
    const bool new_known = sessions_.contains(new_id) || recovering_.contains(new_id);
    // A repeated request is recognised by the old id being gone and the tab owning the new one.
    // Nothing is changed here.
    return !old_known && new_known &&
           owners_contain(session_owners(new_id), SidecarOwner::tab(std::string(tab_id)));
}

bool SidecarManager::upgrade_session_id_for_tab(const std::string& old_id, const std::string& new_id,
                                                std::string_view tab_id) {
    const auto tab = SidecarOwner::tab(std::string(tab_id));
    auto tab_owns = [&](std::string_view id) { return owners_contain(session_owners(id), tab); };
    const bool old_live = sessions_.contains(old_id);
    const bool old_rec = recovering_.contains(old_id);
    const bool new_known = sessions_.contains(new_id) || recovering_.contains(new_id);
    if (old_id == new_id) return (old_live || old_rec) && tab_owns(old_id);
    // The upgrade has been done already, so the answer depends only on whether the tab owns the
    // new id.
    if (new_known && !old_live && !old_rec) return tab_owns(new_id);
    // A session with a recovery entry is not renamed on behalf of a tab, even if a candidate is
    // live; upgrade_session_id itself would allow it.
    if (old_live && !old_rec) return tab_owns(old_id) && upgrade_session_id(old_id, new_id);
    return false;
}

// The result tells whether the session was stopped. It is also false when the tab was not an
// owner.
bool SidecarManager::release_tab_session(std::string_view session_id, std::string_view tab_id) {
    return remove_session_owner(session_id, SidecarOwner::tab(std::string(tab_id))).second;
}

// ---- Recovery ----

void SidecarManager::begin_session_sidecar_replacement(std::string_view session_id) {
    const auto dead_generation = current_generation(session_id);
    auto removed = remove_sidecar(session_id);
    if (!removed) return;
    // Requests in progress must finish before the record is parked or dropped. This blocks while
    // the caller holds the registry's mutex.
    if (removed->dispatch_gate) removed->dispatch_gate->close_and_wait();
    // A recovery is under way, so the removed record was a candidate that failed. The entry keeps
    // its epoch, attempt count and retry time, or else the delay would start over with each
    // failure; only the owners are taken over.
    if (auto it = recovering_.find(session_id); it != recovering_.end()) {
        add_owners(it->second.sidecar.owners, removed->owners);
        return;   // the failed candidate drops here
    }
    // The epoch names this one recovery from here to its commit or cancellation, so late results
    // of an earlier recovery can be told apart.
    const auto epoch = next_recovery_epoch_.fetch_add(1);
    unified_log(LogLevel::Info, "[sidecar-recovery] action=begin session=" + std::string(session_id) +
                                    " epoch=" + std::to_string(epoch) +
                                    " dead_generation=" + std::to_string(dead_generation) +
                                    " candidate_generation=none attempt=0 next_retry_ms=0");
    RecoveringSessionSidecar entry;
    entry.sidecar = std::move(*removed);
    // Due at once: the first restart doesn't wait, and delays begin with the first failure.
    entry.next_retry_at = runtime::now();
    entry.epoch = epoch;
    entry.dead_generation = dead_generation;
    recovering_.emplace(std::string(session_id), std::move(entry));
}

std::optional<RecoveryRestartIdentity> SidecarManager::recovery_restart_identity(std::string_view session_id,
                                                                                 runtime::Clock::time_point now) {
    auto it = recovering_.find(session_id);
    if (it == recovering_.end()) return std::nullopt;
    auto& entry = it->second;
    // Gives nothing before the retry time, or if nobody owns the session any more.
    if (entry.sidecar.owners.empty() || entry.next_retry_at > now) return std::nullopt;
    RecoveryRestartIdentity out;
    out.candidate_generation = entry.candidate_generation;
    // One owner speaks for the restart; the rest join the new record in
    // commit_ready_session_sidecar.
    out.owner = *entry.sidecar.owners.begin();
    out.agent_dir = entry.sidecar.agent_dir;
    out.runtime = entry.sidecar.runtime();
    out.runtime_source = entry.sidecar.runtime_source();
    out.epoch = entry.epoch;
    out.dead_generation = entry.dead_generation;
    // The number of the try about to be made, so 1 when none has failed yet.
    out.attempt = saturating_next(entry.attempt);
    return out;
}

bool SidecarManager::recovery_attempt_is_authorized(std::string_view session_id, std::uint64_t epoch,
                                                    const SidecarOwner& owner) const {
    // During recovery the epoch must match and the owner must still be attached, so a release
    // cancels the attempt's right to go on. After the commit the entry and its epoch are gone, and
    // being an owner of the live session is enough.
    if (auto it = recovering_.find(session_id); it != recovering_.end()) {
        const auto& owners = it->second.sidecar.owners;
        return it->second.epoch == epoch && !owners.empty() && owners.contains(owner);
    }
    if (auto it = sessions_.find(session_id); it != sessions_.end()) return it->second.owners.contains(owner);
    return false;
}

// Completes a start. An ordinary session just gets its generation and port back; for a recovering
// one this also ends the recovery.
std::optional<std::pair<std::uint64_t, std::uint16_t>> SidecarManager::commit_ready_session_sidecar(
    std::string_view session_id) {
    const auto generation = current_generation(session_id);
    auto* record = get_session_sidecar(session_id);
    if (!record || record->state != SidecarState::Healthy) return std::nullopt;
    auto it = recovering_.find(session_id);
    if (it != recovering_.end()) {
        // Only the generation reserved last may end the recovery. A record from another start
        // leaves the entry as it is and gives no result.
        if (!it->second.candidate_generation || *it->second.candidate_generation != generation) return std::nullopt;
        RecoveringSessionSidecar entry = std::move(it->second);
        recovering_.erase(it);
        // Owners that joined or stayed during the outage are in the entry alone, so they must be
        // merged before it is dropped.
        add_owners(record->owners, entry.sidecar.owners);
        unified_log(LogLevel::Info, "[sidecar-recovery] action=commit session=" + std::string(session_id) +
                                        " epoch=" + std::to_string(entry.epoch) +
                                        " dead_generation=" + std::to_string(entry.dead_generation) +
                                        " candidate_generation=" + std::to_string(generation) +
                                        " attempt=" + std::to_string(saturating_next(entry.attempt)) +
                                        " port=" + std::to_string(record->port));
    }
    return std::make_pair(generation, record->port);
}

std::optional<RecoveryFailureRecord> SidecarManager::record_session_recovery_failure(
    std::string_view session_id, std::optional<std::uint64_t> expected_epoch, runtime::Clock::time_point now) {
    auto it = recovering_.find(session_id);
    if (it == recovering_.end()) return std::nullopt;
    auto& entry = it->second;
    // A late report from an earlier recovery must not push back the retry of the present one.
    // Without an expected epoch the failure counts in any case.
    if (expected_epoch && *expected_epoch != entry.epoch) return std::nullopt;
    // Raised before the delay is looked up: the first failure turns 0 into 1 and waits 15 s, the
    // fifth gives 60 s. The candidate's generation stays in the entry until next_generation
    // replaces it.
    entry.attempt = saturating_next(entry.attempt);
    const auto delay = recovery_backoff_delay(entry.attempt);
    entry.next_retry_at = now + delay;
    return RecoveryFailureRecord{entry.candidate_generation, delay, entry.epoch, entry.dead_generation, entry.attempt};
}

// ---- Background completion ----

bool SidecarManager::background_binding_is_current(std::string_view session_id, const SidecarOwner& owner,
                                                   std::uint64_t generation, std::uint16_t port) {
    // A restarted session has a new generation even if it gets its old port back, so the number is
    // compared first. A result from generation_for also proves that the record below exists.
    auto current = generation_for(session_id);
    if (!current || *current != generation) return false;
    auto* record = get_session_sidecar(session_id);
    return record->port == port && !record->owners.empty() && record->owners.contains(owner) && !record->is_dead();
}

BackgroundPollTarget SidecarManager::background_poll_target(std::string_view session_id, const SidecarOwner& owner) {
    using Kind = BackgroundPollTarget::Kind;
    // Asked first because an owner may be on both sides while a candidate starts; the poller then
    // waits for the commit and doesn't poll a sidecar that isn't ready.
    if (auto it = recovering_.find(session_id); it != recovering_.end() && it->second.sidecar.owners.contains(owner)) {
        return {Kind::Wait};
    }
    auto* record = get_session_sidecar(session_id);
    if (!record || record->owners.empty() || !record->owners.contains(owner)) return {Kind::Gone};
    // A dead sidecar with an owner is due to be moved into recovery by
    // recovery_dispatch_candidates, so the poller waits and doesn't give up.
    if (record->is_dead()) return {Kind::Wait};
    if (auto generation = generation_for(session_id)) return {Kind::Poll, *generation, record->port};
    return {Kind::Gone};
}

std::vector<std::string> SidecarManager::get_background_session_ids() const {
    std::set<std::string> ids;
    auto scan = [&](const std::string& id, const OwnerSet& owners) {
        for (const auto& owner : owners) {
            if (owner.kind == OwnerKind::BackgroundCompletion) {
                ids.insert(id);
                // Leaves the lambda at the first match, as one such owner is enough to list the
                // session.
                return;
            }
        }
    };
    for (const auto& [id, record] : sessions_) scan(id, record.owners);
    for (const auto& [id, entry] : recovering_) scan(id, entry.sidecar.owners);
    return {ids.begin(), ids.end()};
}

BackgroundAttachOutcome SidecarManager::attach_background_owner_if_current(std::string_view session_id,
                                                                           const SidecarOwner& owner,
                                                                           std::uint64_t generation,
                                                                           std::uint16_t port) {
    using Kind = BackgroundAttachOutcome::Kind;
    // The caller learned generation and port at an earlier moment. If the sidecar was restarted
    // since, the answer is NotCurrent and the owner isn't tied to a process it doesn't mean.
    auto current = generation_for(session_id);
    auto* record = get_session_sidecar(session_id);
    if (!current || *current != generation || !record || record->port != port || record->is_dead() ||
        record->state != SidecarState::Healthy) {
        return {Kind::NotCurrent};
    }
    if (record->owners.contains(owner)) return {Kind::AlreadyAttached};
    record->owners.insert(owner);
    // Noted in the recovery entry too, so the owner outlasts a candidate that fails.
    if (auto it = recovering_.find(session_id); it != recovering_.end()) it->second.sidecar.owners.insert(owner);
    return {Kind::Attached, generation, port};
}

BackgroundAttachOutcome SidecarManager::attach_background_owner_to_logical_session(std::string_view session_id,
                                                                                   const SidecarOwner& owner) {
    using Kind = BackgroundAttachOutcome::Kind;
    // Looks for a place for the owner in order: attached already, healthy sidecar, recovery entry,
    // dead record. A live sidecar that isn't healthy yet and has no recovery entry gives
    // NoSessionSidecar.
    if (owners_contain(session_owners(session_id), owner)) return {Kind::AlreadyAttached};
    if (auto binding = reusable_session_binding(session_id)) {
        return attach_background_owner_if_current(session_id, owner, binding->first, binding->second);
    }
    if (auto it = recovering_.find(session_id); it != recovering_.end()) {
        it->second.sidecar.owners.insert(owner);
        return {Kind::AttachedToRecovery};
    }
    if (auto* record = get_session_sidecar(session_id); record && record->is_dead()) {
        // recovery_dispatch_candidates passes over dead records without owners, so the move into
        // recovery is made here and the owner added right after it.
        begin_session_sidecar_replacement(session_id);
        if (auto it = recovering_.find(session_id); it != recovering_.end()) {
            it->second.sidecar.owners.insert(owner);
            return {Kind::AttachedToRecovery};
        }
    }
    return {Kind::NoSessionSidecar};
}

BackgroundReleaseOutcome SidecarManager::release_background_owner_if_current(
    std::string_view session_id, const SidecarOwner& owner, std::uint64_t generation, std::uint16_t port,
    const std::optional<TurnCompletion>& completion) {
    using Kind = BackgroundReleaseOutcome::Kind;
    if (!background_binding_is_current(session_id, owner, generation, port)) {
        // Nothing is changed for an outdated binding. The result only says whether the owner is
        // still attached to the session in some other form.
        return {owners_contain(session_owners(session_id), owner) ? Kind::StaleOwnerAttached : Kind::StaleOwnerGone};
    }
    bool claimed = false;
    if (completion && completion->session_id == session_id) {
        auto* record = get_session_sidecar(session_id);
        if (record && record->port == port && current_generation(session_id) == generation) {
            // Stored before the owner is removed, because that may be the last one and would
            // destroy the record together with its claims.
            claimed = record->completion_claims.emplace(completion->session_id, completion->turn_id).second;
        }
    }
    const auto [found, stopped] = remove_session_owner(session_id, owner);
    (void)found;
    return {Kind::Released, stopped, claimed};
}

// ---- Global intent ----

void SidecarManager::set_global_intent_running(std::string_view source) {
    const auto previous = global_intent_;
    global_intent_ = GlobalSidecarIntent::DesiredRunning;
    unified_log(LogLevel::Info, "[sidecar-global] action=intent-running source=" + std::string(source) +
                                    " previous=" + std::string(intent_text(previous)));
}

void SidecarManager::set_global_intent_stopped(std::string_view reason) {
    const auto previous = global_intent_;
    global_intent_ = GlobalSidecarIntent::Stopped;
    unified_log(LogLevel::Info, "[sidecar-global] action=intent-stopped reason=" + std::string(reason) +
                                    " previous=" + std::string(intent_text(previous)));
}

// ---- Stopping everything ----

void SidecarManager::stop_all() {
    unified_log(LogLevel::Info, "[sidecar] Stopping all instances (sessions: " + std::to_string(sessions_.size()) +
                                    ", global: " + std::to_string(instances_.size()) + ")");
    // A session can be in both maps at once, and the set makes sure that it is reported a single
    // time. Tab instances send no notices.
    std::set<std::pair<std::string, std::uint64_t>> stopped;
    for (const auto& [id, record] : sessions_) {
        if (auto it = generations_.find(id); it != generations_.end()) stopped.emplace(id, it->second);
    }
    for (const auto& [id, entry] : recovering_) {
        if (auto it = generations_.find(id); it != generations_.end()) stopped.emplace(id, it->second);
    }
    for (const auto& [id, generation] : stopped) {
        removal_notices_.send({id, generation});
        terminal_notices_.send({id, generation});
    }
    // Set before the instances go, so a Global start that is still waiting for health doesn't
    // carry on afterwards.
    set_global_intent_stopped("stop-all");
    // Each drop drains its gate and terminates its group.
    sessions_.clear();
    recovering_.clear();
    instances_.clear();
    // The counter itself isn't reset, so sidecars started later don't get the number of a stopped
    // one.
    generations_.clear();
    if (port_file_remover_) port_file_remover_();
}

} // namespace pm::sidecar
