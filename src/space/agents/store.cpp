/*
 * Keeps the registered agents' file in step with the signed-in user, this device and the service,
 * and picks out the agents that may run here. Changes go through store_locked_step, which re-reads
 * the file under its lock, so a caller's copy never overwrites the list blindly. Plain reads take
 * no lock and yield a snapshot that may be stale by the time it is used. The merge functions
 * therefore decide field by field which side wins, and the session functions look again under the
 * lock before creating an id. Callers should go on with the returned record, not the one they
 * passed in.
 */
#include "space/agents/store.hpp"

#include "core/utils/file_io.hpp"
#include "core/utils/unicode_text.hpp"
#include "pm/ids.hpp"
#include "pm/json.hpp"
#include "pm/strings.hpp"
#include "space/account/capability.hpp"
#include "space/account/cloud_client.hpp"
#include "space/account/session.hpp"

#include <algorithm>

namespace pm::space {

namespace fs = std::filesystem;

namespace {

// One read-modify-write of the file under its lock: `step` changes the list and says whether to
// write it. Its value comes back; every failure carries the lock's prefix.
template <class T, class Step>
Result<T> store_locked_step(const fs::path& path, Step&& step) {
    // Filled inside the lambda because T need not be default-constructible. The lambda's only ok()
    // comes after the emplace, so past the error check below there is a value to move out.
    std::optional<T> out;
    auto locked = with_json_file_lock(path, [&]() -> Result<void> {
        auto agents = PM_TRY(read_local_agents_unlocked(path));
        bool write = false;
        auto value = PM_TRY(step(agents, write));
        // With `write` left false the file is not touched, so a step can look, find nothing to do
        // and just return a value.
        if (write) {
            auto text = agents_file_text(agents);
            PM_TRY_VOID(write_private_bytes_unlocked(path, text));
        }
        out.emplace(std::move(value));
        return ok();
    });
    if (!locked) return error(locked.error());
    return std::move(*out);
}

// Returns end() when no record matches. store_replace erases and appends, so an iterator from here
// must not be used after it.
std::vector<LocalRegisteredAgent>::iterator store_find(std::vector<LocalRegisteredAgent>& agents,
                                                       std::string_view id, std::string_view base_url) {
    return std::find_if(agents.begin(), agents.end(),
                        [&](const LocalRegisteredAgent& a) { return same_agent_key(a, id, base_url); });
}

// Erases every record with the same key, which also collapses duplicates, then appends; the
// updated record thus moves to the end of the list.
void store_replace(std::vector<LocalRegisteredAgent>& agents, LocalRegisteredAgent record) {
    std::string id = record.id, base = record.base_url;
    std::erase_if(agents, [&](const LocalRegisteredAgent& a) { return same_agent_key(a, id, base); });
    agents.push_back(std::move(record));
}

std::string store_trim(std::string_view value) { return std::string(core::text::trim(value)); }

// Fills this device's blank fields; true when something changed.
bool store_fill_device_fields(LocalRegisteredAgent& agent, const core::device_identity::DeviceIdentity& identity) {
    bool changed = false;
    // A record without a device id is claimed for this device. Callers check the owner first, so
    // another user's record is not claimed.
    if (is_blank(agent.device_id)) {
        agent.device_id = identity.device_id;
        changed = true;
    }
    // The remaining fields describe this machine, so they are filled only when the record carries
    // this machine's id. Values already present stay, even if the device now reports something
    // else.
    if (agent.device_id && *agent.device_id == identity.device_id) {
        if (is_blank(agent.device_name) && identity.device_name) {
            agent.device_name = identity.device_name;
            changed = true;
        }
        if (is_blank(agent.device_platform)) {
            agent.device_platform = identity.platform;
            changed = true;
        }
        if (is_blank(agent.device_os_version) && identity.os_version) {
            agent.device_os_version = identity.os_version;
            changed = true;
        }
        if (is_blank(agent.device_app_version)) {
            agent.device_app_version = identity.app_version;
            changed = true;
        }
    }
    return changed;
}

// False when either side is missing, so a record without an owner belongs to nobody.
bool store_owned_by(const LocalRegisteredAgent& agent, const std::optional<std::string>& user_id) {
    return user_id && agent.owner_user_id && store_trim(*agent.owner_user_id) == *user_id;
}

} // namespace

Result<fs::path> registered_agents_path(const SpaceBuildCapability& capability, const core::AppDirs& dirs) {
    auto dir = PM_TRY(space_data_dir_for_environment(dirs, capability.active_environment));
    return dir / "registered_agents.json";
}

Result<std::vector<LocalRegisteredAgent>> read_local_agents_unlocked(const fs::path& path) {
    auto text = PM_TRY(read_items_file_unlocked(path, kLocalAgentsFile));
    // No text from the reader counts as an empty list, not an error, so the first upsert can start
    // from nothing.
    if (!text) return std::vector<LocalRegisteredAgent>{};
    return agents_from_file_text(*text);
}

// The id alone does not identify a record: the same id under two base URLs is two agents. Ids are
// compared exactly, without trimming.
bool same_agent_key(const LocalRegisteredAgent& agent, std::string_view agent_id, std::string_view base_url) {
    return agent.id == agent_id && space_base_urls_equal(agent.base_url, base_url);
}

// An agent that is not in the file is a success with an empty optional; an error means that the
// file could not be read or parsed.
Result<std::optional<LocalRegisteredAgent>> read_local_agent_at_path(const fs::path& path, std::string_view base_url,
                                                                     std::string_view agent_id) {
    auto agents = PM_TRY(read_local_agents_unlocked(path));
    for (auto& a : agents)
        if (same_agent_key(a, agent_id, base_url)) return std::optional<LocalRegisteredAgent>(std::move(a));
    return std::optional<LocalRegisteredAgent>{};
}

Result<void> upsert_local_agent_at_path(const fs::path& path, LocalRegisteredAgent record) {
    auto done = store_locked_step<bool>(path, [&](std::vector<LocalRegisteredAgent>& agents, bool& write) -> Result<bool> {
        // The record replaces its predecessor whole, sessions and instruction included.
        // merge_managed_agent_snapshot_at_path is the variant that keeps what the file knows
        // better.
        store_replace(agents, std::move(record));
        write = true;
        return true;
    });
    if (!done) return error(done.error());
    return ok();
}

Result<void> upsert_local_agent(const SpaceBuildCapability& capability, const core::AppDirs& dirs,
                                LocalRegisteredAgent record) {
    auto path = PM_TRY(registered_agents_path(capability, dirs));
    return upsert_local_agent_at_path(path, std::move(record));
}

// Asks whether this user on this device owns the agent, whatever space is current. A session
// without a user id, or a blank owner or device, matches nothing.
bool local_agent_matches_connector_identity(const LocalRegisteredAgent& agent, const SpaceSession& session,
                                            std::string_view device_id) {
    auto user = session_user_id(session);
    if (!user) return false;
    auto owner = trimmed_non_blank(agent.owner_user_id);
    auto device = trimmed_non_blank(agent.device_id);
    return owner && *owner == *user && device && *device == device_id;
}

// The last active space wins and is returned as stored. Otherwise the space object's `id` is tried
// before its `slug`, skipping blank or non-string values: a blank id with slug "team" gives
// "team".
std::optional<std::string> session_current_space(const SpaceSession& session) {
    if (session.last_active_space_id && !is_blank(session.last_active_space_id)) return session.last_active_space_id;
    if (!session.space) return std::nullopt;
    const OrderedJson& space = *session.space;
    if (!space.is_object()) return std::nullopt;
    for (const char* key : {"id", "slug"}) {
        auto it = space.find(key);
        if (it != space.end() && it->is_string()) {
            auto t = store_trim(it->get<std::string>());
            if (!t.empty()) return t;
        }
    }
    return std::nullopt;
}

// Stricter than the connector's check: the agent must also belong to the current space, and with
// no current space nothing matches.
bool local_agent_matches_current_identity(const LocalRegisteredAgent& agent, const SpaceSession& session,
                                          std::string_view device_id) {
    if (!local_agent_matches_connector_identity(agent, session, device_id)) return false;
    auto space = session_current_space(session);
    return space && store_trim(agent.space_id) == *space;
}

// Not a pure read: records of the signed-in user that lack device facts are completed and written
// back. One failed write-back fails the whole call.
Result<std::vector<LocalRegisteredAgent>> read_current_local_agents_for_base_url(const SpaceCloud& cloud,
                                                                                 std::string_view base_url,
                                                                                 const fs::path& space_dir) {
    auto path = space_dir / "registered_agents.json";
    auto all = PM_TRY(read_local_agents_unlocked(path));
    std::vector<LocalRegisteredAgent> kept;
    for (auto& a : all)
        if (space_base_urls_equal(a.base_url, base_url)) kept.push_back(std::move(a));
    auto session = PM_TRY(read_current_session_for_base_url(base_url, space_dir));
    // Without a session no owner can be matched, so the records go back unfilled.
    if (!session) return kept;
    auto identity = PM_TRY(cloud.current_device_identity());
    auto user = session_user_id(*session);
    for (auto& agent : kept) {
        if (!store_owned_by(agent, user)) continue;
        // Tried on a copy first, so the lock and the second read are spent only on records that
        // have something to fill.
        LocalRegisteredAgent probe = agent;
        if (!store_fill_device_fields(probe, identity)) continue;
        // Filled on the record as it stands under the lock, so a delivery session, Issue
        // session or instruction written since our unlocked read is kept.
        auto stored = store_locked_step<LocalRegisteredAgent>(
            path, [&](std::vector<LocalRegisteredAgent>& agents, bool& write) -> Result<LocalRegisteredAgent> {
                auto it = store_find(agents, agent.id, agent.base_url);
                // Removed since the unlocked read: the filled copy is returned for this call but
                // not written, which would bring the agent back.
                if (it == agents.end()) return probe;
                LocalRegisteredAgent fresh = *it;
                // The owner may have changed or another writer may have filled the fields in
                // between; either way the stored record is returned and nothing is written.
                if (!store_owned_by(fresh, user) || !store_fill_device_fields(fresh, identity)) return fresh;
                store_replace(agents, fresh);
                write = true;
                return fresh;
            });
        if (!stored) return error(stored.error());
        agent = std::move(*stored);
    }
    return kept;
}

Result<std::vector<LocalRegisteredAgent>> read_current_local_agents(const SpaceCloud& cloud) {
    auto available = PM_TRY(ensure_space_available(cloud.capability()));
    auto base = PM_TRY(capability_base_url(available));
    auto dir = PM_TRY(space_data_dir_for_environment(cloud.dirs(), available.active_environment));
    return read_current_local_agents_for_base_url(cloud, base, dir);
}

// Runnable means active, owned by the session's user and bound to this device. The current space
// is not checked, so agents of the user's other spaces are included.
Result<std::vector<LocalRegisteredAgent>> read_current_runnable_local_agents_for_scope(const SpaceCloud& cloud,
                                                                                        const SpaceRuntimeScope& scope) {
    auto session = PM_TRY(read_current_session_for_base_url(scope.first, scope.second));
    if (!session) return std::vector<LocalRegisteredAgent>{};
    auto identity = PM_TRY(cloud.current_device_identity());
    // Reading before filtering matters: this call fills a blank device id, so such a record can
    // pass the identity check below in the same pass.
    auto agents = PM_TRY(read_current_local_agents_for_base_url(cloud, scope.first, scope.second));
    std::vector<LocalRegisteredAgent> out;
    for (auto& a : agents)
        if (a.status == "active" && local_agent_matches_connector_identity(a, *session, identity.device_id))
            out.push_back(std::move(a));
    return out;
}

// Unlike the runnable list, this also demands the current space. No session, a wrong space, an
// inactive status and an unknown id all end in the same "not found locally" error.
Result<LocalRegisteredAgent> require_local_agent(const SpaceCloud& cloud, std::string_view agent_id) {
    PM_TRY(ensure_space_available(cloud.capability()));
    auto session = PM_TRY(read_current_session(cloud.capability(), cloud.dirs()));
    if (session) {
        auto identity = PM_TRY(cloud.current_device_identity());
        auto agents = PM_TRY(read_current_local_agents(cloud));
        for (auto& a : agents)
            if (a.status == "active" && local_agent_matches_current_identity(a, *session, identity.device_id) &&
                a.id == agent_id)
                return std::move(a);
    }
    return error("Registered Agent not found locally: " + std::string(agent_id));
}

// The snapshot wins except for what the file holds on its own behalf: the session ids and a newer
// instruction. An agent not yet in the file is added as it is.
Result<LocalRegisteredAgent> merge_managed_agent_snapshot_at_path(LocalRegisteredAgent snapshot, const fs::path& path) {
    return store_locked_step<LocalRegisteredAgent>(
        path, [&](std::vector<LocalRegisteredAgent>& agents, bool& write) -> Result<LocalRegisteredAgent> {
            auto it = store_find(agents, snapshot.id, snapshot.base_url);
            if (it != agents.end()) {
                // Taken from the file even when empty there, so an older snapshot cannot bring
                // back or replace session ids.
                snapshot.delivery_session_id = it->delivery_session_id;
                snapshot.issue_session_ids = it->issue_session_ids;
                // The higher revision wins and a tie goes to the snapshot. With revision 5 on
                // file, a snapshot at 4 takes over the file's text and number, while one at 5
                // keeps its own.
                if (snapshot.instruction_revision < it->instruction_revision) {
                    snapshot.instruction = it->instruction;
                    snapshot.instruction_revision = it->instruction_revision;
                }
            }
            store_replace(agents, snapshot);
            write = true;
            return snapshot;
        });
}

// Touches only the instruction and its revision on the stored record; the other fields of `agent`
// serve just to find it. The result is the record as stored.
Result<std::optional<LocalRegisteredAgent>> merge_polled_agent_contract_at_path(
    const LocalRegisteredAgent& agent, const std::optional<std::string>& instruction, std::int64_t revision,
    const fs::path& path) {
    return store_locked_step<std::optional<LocalRegisteredAgent>>(
        path, [&](std::vector<LocalRegisteredAgent>& agents, bool& write) -> Result<std::optional<LocalRegisteredAgent>> {
            auto it = store_find(agents, agent.id, agent.base_url);
            // An agent removed while it was being polled is not added again; the caller gets an
            // empty optional.
            if (it == agents.end()) return std::optional<LocalRegisteredAgent>{};
            // A lower revision is a late reply and leaves the text alone. An equal or higher one
            // replaces it, and an absent `instruction` then clears it.
            if (revision >= it->instruction_revision) {
                it->instruction = instruction;
                it->instruction_revision = revision;
            }
            write = true;
            return std::optional<LocalRegisteredAgent>(*it);
        });
}

Result<LocalRegisteredAgent> ensure_agent_delivery_session_at_path(LocalRegisteredAgent agent, const fs::path& path) {
    // The caller's copy already has a session, so the lock is not needed.
    if (!is_blank(agent.delivery_session_id)) return agent;
    return store_locked_step<LocalRegisteredAgent>(
        path, [&](std::vector<LocalRegisteredAgent>& agents, bool& write) -> Result<LocalRegisteredAgent> {
            auto it = store_find(agents, agent.id, agent.base_url);
            if (it == agents.end()) return error("Registered Agent disappeared before Session allocation: " + agent.id);
            // Looked at again under the lock: if two callers both arrive with a blank copy, the
            // first creates the id and the second gets that same id back.
            if (!is_blank(it->delivery_session_id)) return *it;
            it->delivery_session_id = uuid_v4();
            it->updated_at = space_now_text();
            write = true;
            return *it;
        });
}

// Picks the session for one Issue according to the run mode in the caller's copy. In new_session
// mode each Issue id keeps its own session, reused on later deliveries.
Result<std::string> resolve_issue_delivery_session(LocalRegisteredAgent& agent, std::string_view issue_id,
                                                   const fs::path& path) {
    if (agent.issue_subscription_run_mode == SpaceIssueSubscriptionRunMode::single_session) {
        auto session = trimmed_non_blank(agent.delivery_session_id);
        // Single-session mode does not create an id here; ensure_agent_delivery_session_at_path
        // has to supply one beforehand.
        if (!session) return error("Registered Agent " + agent.id + " is missing deliverySessionId");
        return *session;
    }
    using Found = std::pair<LocalRegisteredAgent, std::string>;
    auto found = store_locked_step<Found>(path, [&](std::vector<LocalRegisteredAgent>& agents, bool& write) -> Result<Found> {
        auto it = store_find(agents, agent.id, agent.base_url);
        if (it == agents.end()) return error("Registered Agent disappeared before Issue Session allocation: " + agent.id);
        // Checked on the stored record, so an agent deactivated after the caller read it gets no
        // session, not even an existing one.
        if (it->status != "active") return error("Registered Agent is no longer active: " + agent.id);
        auto existing = it->issue_session_ids.find(std::string(issue_id));
        if (existing != it->issue_session_ids.end()) {
            // A blank stored value counts as missing, and a new id replaces it below.
            auto t = store_trim(existing->second);
            if (!t.empty()) return Found{*it, t};
        }
        auto session = uuid_v4();
        it->issue_session_ids[std::string(issue_id)] = session;
        it->updated_at = space_now_text();
        write = true;
        return Found{*it, session};
    });
    if (!found) return error(found.error());
    // The caller's agent is refreshed from the file, so it also carries the new session entry; on
    // an error it stays as it was.
    agent = std::move(found->first);
    return std::move(found->second);
}

} // namespace pm::space
