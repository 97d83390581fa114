// im/model/repairs.hpp: bringing older forms of the IM settings in config.json into the current
// one (objects stored where a JSON text belongs, the old per-provider key map, agent-defined tool
// servers, the Lark plug-in's textual streaming flag). Each works on the whole parsed settings
// value, changes it in place and says whether it changed anything; shapes it does not expect are
// left alone.
#pragma once
#include "pm/json_fwd.hpp"
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::im {

using ProviderKeyMap = std::map<std::string, std::string, std::less<>>;

struct PresetProviderMeta {
    std::string_view base_url;
    std::string_view auth_type;
    std::optional<std::string_view> api_protocol;
};
std::optional<PresetProviderMeta> preset_provider_meta(std::string_view provider_id);
// Every preset, in table order (the README lists their base URLs).
std::vector<std::pair<std::string_view, PresetProviderMeta>> preset_providers();

// "providerApiKeys" when it is an object of texts only; otherwise empty.
ProviderKeyMap provider_key_map_from_value(const Json& settings);

// The compact provider environment for a preset provider whose key is known.
std::optional<std::string> provider_env_json_for_provider(std::string_view provider_id, const ProviderKeyMap& keys);

bool normalize_stringified_json_value(Json& settings);
bool migrate_provider_env_json_field(Json& object, const ProviderKeyMap& keys, bool log, std::string_view scope);
bool migrate_agent_provider_env_value(Json& settings, const ProviderKeyMap& keys, bool log);
bool promote_agent_mcp_json_to_global_value(Json& settings);
// Labels of the migrated channels and bots ("<missing>" for one without an id).
std::vector<std::string> migrate_openclaw_lark_streaming_value(Json& settings);

} // namespace pm::im
