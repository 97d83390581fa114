// space/agents/store.hpp: the operations on `registered_agents.json`: reading the agents of one
// service, finding one, the identity tests, and the locked read-modify-write steps through which
// every change reaches the file. All blocking: async callers go through runtime::blocking.
#pragma once
#include "core/device_identity.hpp"
#include "pm/result.hpp"
#include "space/agents/record.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pm::space {

class SpaceCloud;
struct SpaceBuildCapability;
struct SpaceSession;

// The connector's (base URL, Space data folder).
using SpaceRuntimeScope = std::pair<std::string, std::filesystem::path>;

Result<std::filesystem::path> registered_agents_path(const SpaceBuildCapability& capability, const core::AppDirs& dirs);
// A missing file is an empty list.
Result<std::vector<LocalRegisteredAgent>> read_local_agents_unlocked(const std::filesystem::path& path);
Result<std::optional<LocalRegisteredAgent>> read_local_agent_at_path(const std::filesystem::path& path,
                                                                     std::string_view base_url, std::string_view agent_id);
// Same id (exact) and an equal base URL.
bool same_agent_key(const LocalRegisteredAgent& agent, std::string_view agent_id, std::string_view base_url);

// Replaces every record of the key by `record`, appended last.
Result<void> upsert_local_agent_at_path(const std::filesystem::path& path, LocalRegisteredAgent record);
Result<void> upsert_local_agent(const SpaceBuildCapability& capability, const core::AppDirs& dirs,
                                LocalRegisteredAgent record);

bool local_agent_matches_connector_identity(const LocalRegisteredAgent& agent, const SpaceSession& session,
                                            std::string_view device_id);
bool local_agent_matches_current_identity(const LocalRegisteredAgent& agent, const SpaceSession& session,
                                          std::string_view device_id);
// `lastActiveSpaceId`, else the Space object's id, else its slug.
std::optional<std::string> session_current_space(const SpaceSession& session);

// The records of `base_url` in the folder's file, this device's blank fields filled for the
// signed-in user's records (each completion re-reads its record under the lock).
Result<std::vector<LocalRegisteredAgent>> read_current_local_agents_for_base_url(
    const SpaceCloud& cloud, std::string_view base_url, const std::filesystem::path& space_dir);
Result<std::vector<LocalRegisteredAgent>> read_current_local_agents(const SpaceCloud& cloud);
// Active agents of the signed-in user bound to this device, of every Space; empty without a session.
Result<std::vector<LocalRegisteredAgent>> read_current_runnable_local_agents_for_scope(const SpaceCloud& cloud,
                                                                                        const SpaceRuntimeScope& scope);
// An active agent of the signed-in user, this device and the session's current Space.
Result<LocalRegisteredAgent> require_local_agent(const SpaceCloud& cloud, std::string_view agent_id);

// ---- The locked steps ----
Result<LocalRegisteredAgent> merge_managed_agent_snapshot_at_path(LocalRegisteredAgent snapshot,
                                                                  const std::filesystem::path& path);
// None when the agent is no longer in the file.
Result<std::optional<LocalRegisteredAgent>> merge_polled_agent_contract_at_path(
    const LocalRegisteredAgent& agent, const std::optional<std::string>& instruction, std::int64_t revision,
    const std::filesystem::path& path);
Result<LocalRegisteredAgent> ensure_agent_delivery_session_at_path(LocalRegisteredAgent agent,
                                                                   const std::filesystem::path& path);
// The session of one Issue by the agent's run mode; `agent` becomes the stored record.
Result<std::string> resolve_issue_delivery_session(LocalRegisteredAgent& agent, std::string_view issue_id,
                                                   const std::filesystem::path& path);

} // namespace pm::space
