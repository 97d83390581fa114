// im/control/config_patch.hpp: the one way a running channel or a group decision changes a single
// bot's or agent channel's entry in config.json, and the reader of the provider list that the
// chat commands offer.
#pragma once
#include "im/model/bot_config_patch.hpp"
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace pm::im {

// Applies `patch` to the entry `id` of a settings document: the stand-alone bots of
// "imBotConfigs" first, then the channels of "agents". Errors: "[im] Bot <id> not found in
// config.json", or the channel's "overrides" being neither null nor an object (nothing changed).
Result<void> apply_bot_config_patch(Json& settings, const std::string& id, const BotConfigPatch& patch);

// The patch applied to config.json of the data folder `data_dir` under its lock, the previous file
// kept as config.json.bak; an unchanged document writes nothing. "[im] Home dir not found" without
// a home (none). Blocking: run it on the blocking pool.
Result<void> persist_bot_config_patch(const std::optional<std::filesystem::path>& data_dir, const std::string& id,
                                      const BotConfigPatch& patch);

// The text under "availableProvidersJson" of config.json in `data_dir`, read without the lock or
// fall-back files; nothing when anything is missing or unreadable, or no home is known. Blocking.
std::optional<std::string> read_available_providers_from_disk(const std::optional<std::filesystem::path>& data_dir);

} // namespace pm::im
