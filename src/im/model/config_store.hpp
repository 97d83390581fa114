// im/model/config_store.hpp: reading the agents and stand-alone bots of config.json. Each call
// reads the disk again. A damaged main file falls back to config.json.bak, then config.json.tmp;
// older forms are repaired in memory, and repairs made on the main file are saved under the
// settings lock (the previous file kept as config.json.bak, 0600). Broken agents are skipped
// with a warning that names key paths and kinds only, never stored texts.
#pragma once
#include "im/model/repairs.hpp"
#include "im/model/types.hpp"
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pm::im {

// Agents in stored order, each with its workspace path (from projects.json or its own
// "workspacePath"); agents bound to no workspace are left out. Blocking; may take the settings
// lock to save repairs. Never fails: nothing readable gives an empty list.
std::vector<AgentConfig> read_agent_configs_from_disk(const std::filesystem::path& data_dir);

// Stand-alone bots as (bot id, configuration), minus ids owned by agent channels. Blocking, never writes.
std::vector<std::pair<std::string, ImConfig>> read_im_configs_from_disk(const std::filesystem::path& data_dir);

// Whether config.json itself (no fall-back) still has the channel `channel_id` in the agent
// `agent_id`. None when the file cannot be read as settings: a damaged file says nothing is gone.
// Blocking, never writes.
std::optional<bool> agent_channel_in_saved_config(const std::filesystem::path& data_dir, std::string_view agent_id,
                                                  std::string_view channel_id);

// Nullopt when "agents" is unusable (not an array, or no element readable); else the agents read.
std::optional<std::vector<AgentConfig>> salvage_agents_from_value(const Json& settings, const ProviderKeyMap& keys);

std::vector<std::pair<std::string, ImConfig>> parse_bot_entries(const std::vector<PartialBotEntry>& entries,
                                                                 const std::set<std::string>& agent_channel_ids);

} // namespace pm::im
