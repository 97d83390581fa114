/*
 * Builds the agent list and the stand-alone bot list from the settings candidates under a data
 * directory. Both disk readers hand store_choose a callback that accepts or rejects each
 * candidate, and then work on what the callback captured from the accepted one. The agent path
 * repairs the parsed JSON, reads agents one by one, binds them to workspaces and, when the main
 * file was accepted and needed repair, saves the repairs under the config lock. The bot path reads
 * its view strictly, so one malformed agent or bot rejects the candidate. No state is kept between
 * calls.
 */
#include "im/model/config_store.hpp"

#include "core/config_io.hpp"
#include "core/logger.hpp"
#include "core/utils/bom.hpp"
#include "core/utils/file_io.hpp"
#include "core/workspace_path.hpp"
#include "pm/ids.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/strings.hpp"

#include <map>

namespace fs = std::filesystem;

namespace pm::im {
namespace {

void store_warn(std::string message) { core::unified_log(core::LogLevel::Warn, std::move(message)); }
void store_info(std::string message) { core::unified_log(core::LogLevel::Info, std::move(message)); }

// The candidates in fall-back order; unreadable or non-UTF-8 files are passed over silently.
std::optional<std::string> store_choose(const fs::path& data_dir, const core::ConfigCandidate& accept) {
    core::ConfigReadOptions options;
    options.require_utf8 = true;
    return core::read_config_with_fall_back(data_dir, options, accept);
}

// Records which repairs changed a settings value. any() decides whether a save is worth trying;
// reasons() serves the log texts only. `lark` holds the ids of the migrated channels, so its size
// is also the count that gets logged.
struct StoreRepairs {
    bool stringified = false;
    bool provider_env = false;
    bool mcp = false;
    std::vector<std::string> lark;
    bool any() const { return stringified || provider_env || mcp || !lark.empty(); }
    std::string reasons() const {
        std::vector<std::string> parts;
        if (stringified) parts.push_back("stringified JSON normalization");
        if (provider_env) parts.push_back("providerEnvJson migration");
        if (mcp) parts.push_back("Agent MCP global registry promotion");
        if (!lark.empty()) parts.push_back("OpenClaw Lark typed streaming migration");
        // The separator goes in only once there is text before it: `stringified` and `mcp`
        // together give "stringified JSON normalization + Agent MCP global registry promotion".
        std::string out;
        for (const auto& part : parts) out += (out.empty() ? "" : " + ") + part;
        return out;
    }
};

// Repairs `value` in place. The order matters: the key map is taken after normalization, so the
// provider step works from the normalized keys and not from the form on disk. A main file in need
// of repair passes through here twice, once when read and once more under the lock; the second
// pass has `log` off so that the provider step is not logged again.
StoreRepairs store_apply_repairs(Json& value, bool log) {
    StoreRepairs done;
    done.stringified = normalize_stringified_json_value(value);
    auto keys = provider_key_map_from_value(value);
    done.provider_env = migrate_agent_provider_env_value(value, keys, log);
    done.mcp = promote_agent_mcp_json_to_global_value(value);
    done.lark = migrate_openclaw_lark_streaming_value(value);
    return done;
}

std::string store_join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? std::string(sep) : "") + items[i];
    return out;
}

struct StoreProject {
    std::optional<std::string> agent_id;
    std::optional<std::string> path;
    std::optional<std::string> archived_at;
};

// One bad entry fails the whole list. The caller then carries on with no projects at all, not with
// the entries read so far.
Result<std::vector<StoreProject>> store_read_projects(const Json& value) {
    PM_TRY_VOID(json_expect_array(value, "projects"));
    std::vector<StoreProject> out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        JsonFields r(value[i], json_path("projects", i));
        PM_TRY_VOID(r.check_object());
        StoreProject p;
        p.agent_id = PM_TRY(r.opt_string("agentId"));
        p.path = PM_TRY(r.opt_string("path"));
        p.archived_at = PM_TRY(r.opt_string("archivedAt"));
        out.push_back(std::move(p));
    }
    return out;
}

// Picks a workspace for each agent in this order: the path of the one project that claims it by
// agentId, then the agent's own stored path, given in the project's spelling when exactly one
// project has the same path identity. An agent with neither is left out of the result; the order
// of the others is kept.
std::vector<AgentConfig> store_resolve_workspaces(const fs::path& data_dir, const Json& value,
                                                  std::vector<AgentConfig> agents) {
    std::vector<StoreProject> projects;
    // A file that cannot be read gives no warning; only one that is read but does not parse does.
    // In both cases `projects` stays empty and agents can still be bound through their own stored
    // paths.
    if (auto text = core::utils::read_whole_file(data_dir / "projects.json")) {
        auto parsed = parse_json(core::utils::strip_bom(*text));
        auto read = parsed ? store_read_projects(*parsed) : Result<std::vector<StoreProject>>(error(parsed.error()));
        if (read)
            projects = std::move(*read);
        else
            store_warn("[agent] projects.json parse failed while resolving Agent workspaces: " + read.error());
    }
    // Own paths are taken from the raw JSON, trimmed and keyed by the trimmed id. Entries with a
    // missing, non-string or blank id or path are ignored, and if an id occurs twice the later
    // path wins.
    std::map<std::string, std::string> stored;
    if (auto it = value.find("agents"); it != value.end() && it->is_array()) {
        for (const auto& agent : *it) {
            if (!agent.is_object()) continue;
            auto id = agent.find("id");
            auto ws = agent.find("workspacePath");
            if (id == agent.end() || ws == agent.end() || !id->is_string() || !ws->is_string()) continue;
            auto tid = trim_ascii(id->get_ref<const std::string&>());
            auto tws = trim_ascii(ws->get_ref<const std::string&>());
            if (tid.empty() || tws.empty()) continue;
            stored[std::string(tid)] = std::string(tws);
        }
    }
    // Both maps hold indexes into `projects`, which must not change size or order from here on.
    std::map<std::string, std::vector<std::size_t>> claims;
    std::map<std::string, std::optional<std::size_t>> identities;  // nullopt: ambiguous
    std::vector<bool> duplicate(projects.size(), false);
    for (std::size_t k = 0; k < projects.size(); ++k) {
        const auto& p = projects[k];
        if (p.agent_id && !p.agent_id->empty()) claims[*p.agent_id].push_back(k);
        if (p.path && !p.path->empty()) {
            auto identity = core::workspace_path::normalize_workspace_path_identity(*p.path);
            // The map entry stays after its index is reset, so further repeats are still
            // recognised. With projects 0, 1 and 2 on one identity, 0 is inserted, 1 marks 0 and 1
            // and resets the index, and 2 finds no index and marks only itself; all three end up
            // as duplicates.
            auto [it, fresh] = identities.emplace(identity, k);
            if (!fresh) {
                if (it->second) duplicate[*it->second] = true;
                duplicate[k] = true;
                it->second.reset();
            }
        }
    }
    std::vector<AgentConfig> out;
    for (auto& agent : agents) {
        if (auto claim = claims.find(agent.id); claim != claims.end()) {
            // A claim by several projects leaves no single answer, so the agent is dropped even if
            // it has a usable path of its own.
            if (claim->second.size() > 1) {
                store_warn("[agent] Agent " + agent.id + " is claimed by multiple Projects; skipping this target");
                continue;
            }
            std::size_t k = claim->second.front();
            if (duplicate[k]) {
                store_warn("[agent] Agent " + agent.id + " belongs to a duplicate Project workspace; skipping this target");
                continue;
            }
            // A claiming project without a path does not settle the matter: control falls through
            // to the agent's own stored path below.
            if (projects[k].path && !projects[k].path->empty()) {
                agent.workspace_path = *projects[k].path;
                out.push_back(std::move(agent));
                continue;
            }
        }
        auto own = stored.find(agent.id);
        if (own == stored.end()) continue;
        // Comparing identities lets two spellings of one folder match. If several projects share
        // the identity its index is empty, and the agent keeps its own spelling.
        auto identity = identities.find(core::workspace_path::normalize_workspace_path_identity(own->second));
        if (identity != identities.end() && identity->second)
            agent.workspace_path = *projects[*identity->second].path;
        else
            agent.workspace_path = own->second;
        out.push_back(std::move(agent));
    }
    return out;
}

// The repairs in `first` were found without the lock, so here they only supply the log text. The
// file may have changed since, which is why the callback repairs the value it is given under the
// lock from scratch.
void store_save_repairs(const fs::path& data_dir, const StoreRepairs& first) {
    std::string reasons = first.reasons();
    bool applied = false;
    std::vector<std::string> lark;
    auto saved = core::with_config_lock(core::config_json_path(data_dir), true, [&](Json& value) -> Result<void> {
        // Work is done on a copy so that the early returns leave `value` exactly as it came in.
        Json copy = value;
        auto again = store_apply_repairs(copy, false);
        // Nothing left to repair means that another writer got there first; `applied` stays false
        // and no success is logged.
        if (!again.any()) return ok();
        // The salvage result is used only as a test and then dropped. It keeps a repair from being
        // stored when the settings read under the lock no longer yield usable agents.
        if (!salvage_agents_from_value(copy, provider_key_map_from_value(copy))) {
            store_warn("[agent] Skipped config read-time heal because main agents[] is unusable: " + reasons);
            return ok();
        }
        value = std::move(copy);
        applied = true;
        lark = std::move(again.lark);
        return ok();
    });
    // The outcome is checked before `applied`, because the callback can have set that flag before
    // a save that then fails.
    if (!saved) {
        store_warn("[agent] Failed to persist config read-time heal (" + reasons + "): " + saved.error());
        return;
    }
    if (!applied) return;
    store_info("[agent] Persisted config read-time heal: " + reasons);
    if (!lark.empty())
        store_info("[agent] Migrated OpenClaw Lark streaming type: count=" + std::to_string(lark.size()) +
                   " channelIds=" + store_join(lark, ","));
}

// One key of the settings object read with its reader; absent and null give none.
template <class T, class Read>
Result<std::optional<T>> store_opt(const Json& value, const char* key, Read read) {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) return std::optional<T>{};
    auto got = PM_TRY(read(*it, key));
    return std::optional<T>(std::move(got));
}

} // namespace

// An empty list and nullopt mean different things. Settings that are no object, or whose "agents"
// is missing or an empty array, simply have no agents and count as usable; nullopt makes the disk
// reader try the next candidate. Of three elements with the second malformed, two agents come back
// with a warning for agent[1]; a lone malformed element gives nullopt.
std::optional<std::vector<AgentConfig>> salvage_agents_from_value(const Json& settings, const ProviderKeyMap& keys) {
    if (!settings.is_object()) return std::vector<AgentConfig>{};
    auto it = settings.find("agents");
    if (it == settings.end()) return std::vector<AgentConfig>{};
    if (!it->is_array()) return std::nullopt;
    if (it->empty()) return std::vector<AgentConfig>{};
    std::vector<AgentConfig> out;
    for (std::size_t i = 0; i < it->size(); ++i) {
        auto agent = read_agent_config((*it)[i], json_path("agents", i));
        if (!agent) {
            store_warn("[agent] Skipping malformed agent[" + std::to_string(i) + "]: " + agent.error());
            continue;
        }
        // A stored provider environment is never replaced; only a gap is filled, and only in the
        // returned agent, not in `settings`.
        if (!agent->provider_env_json && agent->provider_id) {
            if (auto env = provider_env_json_for_provider(*agent->provider_id, keys)) {
                agent->provider_env_json = std::move(env);
                store_info("[agent] Migrated agent-level providerEnvJson for provider '" + *agent->provider_id + "'");
            }
        }
        // A channel override is filled from its own provider id, not from the agent's, since the
        // two may differ.
        for (auto& channel : agent->channels) {
            if (!channel.overrides || !channel.overrides->provider_id || channel.overrides->provider_env_json) continue;
            if (auto env = provider_env_json_for_provider(*channel.overrides->provider_id, keys)) {
                channel.overrides->provider_env_json = std::move(env);
                store_info("[agent] Migrated channel override providerEnvJson for provider '" +
                           *channel.overrides->provider_id + "'");
            }
        }
        out.push_back(std::move(*agent));
    }
    // The array had at least one element, so an empty result means that each one failed to read.
    if (out.empty()) return std::nullopt;
    return out;
}

std::vector<AgentConfig> read_agent_configs_from_disk(const fs::path& data_dir) {
    Json accepted;
    StoreRepairs repairs;
    std::vector<AgentConfig> agents;
    // The captured variables are set only just before acceptance, so a rejected candidate leaves
    // nothing behind in them.
    auto label = store_choose(data_dir, [&](const std::string& name, Result<Json>& parsed) {
        if (!parsed) {
            store_warn("[agent] Config " + name + " file corrupted (invalid JSON), trying next: " + parsed.error());
            return false;
        }
        // Repairs run before the salvage, so agents and provider keys are both read from the
        // repaired value.
        auto done = store_apply_repairs(*parsed, true);
        auto salvaged = salvage_agents_from_value(*parsed, provider_key_map_from_value(*parsed));
        if (!salvaged) {
            store_warn("[agent] " + name + " config has no usable agents, trying next candidate");
            return false;
        }
        accepted = std::move(*parsed);
        repairs = std::move(done);
        agents = std::move(*salvaged);
        return true;
    });
    if (!label) return {};
    if (accepted.is_object()) agents = store_resolve_workspaces(data_dir, accepted, std::move(agents));
    // Repairs are written back only if the main file was the one accepted. Settings recovered from
    // a fall-back file are used for this call and not saved, even when they needed repairs.
    if (*label != "main")
        store_warn("[agent] Recovered config from " + *label + " file");
    else if (repairs.any())
        store_save_repairs(data_dir, repairs);
    return agents;
}

// The answer has three values: false means the settings were readable and the channel is not
// there, while nullopt means nothing can be concluded. Callers must keep the two apart.
std::optional<bool> agent_channel_in_saved_config(const fs::path& data_dir, std::string_view agent_id,
                                                  std::string_view channel_id) {
    auto config = core::read_config_file(core::config_json_path(data_dir));
    if (!config || !config->is_object()) return std::nullopt;
    // The type tests come first, so an entry without a text id just fails to match.
    const auto has_id = [](const Json& entry, std::string_view id) {
        return entry.is_object() && entry.contains("id") && entry["id"].is_string() &&
               entry["id"].get_ref<const std::string&>() == id;
    };
    auto agents = config->find("agents");
    if (agents == config->end() || agents->is_null()) return false;
    if (!agents->is_array()) return std::nullopt;
    for (const auto& agent : *agents) {
        if (!has_id(agent, agent_id)) continue;
        auto channels = agent.find("channels");
        // An agent without channels does not end the search, since a later entry could carry the
        // same id.
        if (channels == agent.end() || channels->is_null()) continue;
        if (!channels->is_array()) return std::nullopt;
        for (const auto& channel : *channels)
            if (has_id(channel, channel_id)) return true;
    }
    return false;
}

// An entry without an id gets a new random one on each call, so such an id must not be expected to
// stay the same from one read to the next. Order is kept.
std::vector<std::pair<std::string, ImConfig>> parse_bot_entries(const std::vector<PartialBotEntry>& entries,
                                                                 const std::set<std::string>& agent_channel_ids) {
    std::vector<std::pair<std::string, ImConfig>> out;
    for (const auto& entry : entries) {
        std::string id = entry.id ? *entry.id : uuid_v4();
        if (agent_channel_ids.count(id)) {
            core::unified_log(core::LogLevel::Debug, "[im] Skipping legacy bot " + id + " (owned by agent)");
            continue;
        }
        out.emplace_back(std::move(id), entry.config);
    }
    return out;
}

std::vector<std::pair<std::string, ImConfig>> read_im_configs_from_disk(const fs::path& data_dir) {
    std::optional<PartialBotEntry> single;
    std::optional<std::vector<PartialBotEntry>> list;
    std::vector<AgentConfig> agents;
    ProviderKeyMap keys;
    // Fills the captured variables from one candidate and stops at the first error. Each is
    // assigned or cleared before it is filled, because a rejected candidate can leave half its
    // values behind: one that fails at the third agent has already pushed two.
    auto read_view = [&](const Json& value) -> Result<void> {
        PM_TRY_VOID(json_expect_object(value, ""));
        single = PM_TRY(store_opt<PartialBotEntry>(value, "imBotConfig", read_partial_bot_entry));
        list.reset();
        if (auto it = value.find("imBotConfigs"); it != value.end() && !it->is_null()) {
            PM_TRY_VOID(json_expect_array(*it, "imBotConfigs"));
            list.emplace();
            for (std::size_t i = 0; i < it->size(); ++i)
                list->push_back(PM_TRY(read_partial_bot_entry((*it)[i], json_path("imBotConfigs", i))));
        }
        agents.clear();
        if (auto it = value.find("agents"); it != value.end()) {
            PM_TRY_VOID(json_expect_array(*it, "agents"));
            for (std::size_t i = 0; i < it->size(); ++i)
                agents.push_back(PM_TRY(read_agent_config((*it)[i], json_path("agents", i))));
        }
        keys.clear();
        if (auto it = value.find("providerApiKeys"); it != value.end()) {
            PM_TRY_VOID(json_expect_object(*it, "providerApiKeys"));
            for (const auto& [id, key] : it->items())
                keys.emplace(id, PM_TRY(json_as_string(key, json_path("providerApiKeys", id))));
        }
        return ok();
    };
    auto label = store_choose(data_dir, [&](const std::string& name, Result<Json>& parsed) {
        if (!parsed) {
            store_warn("[im] Config " + name + " file corrupted, trying next: " + parsed.error());
            return false;
        }
        // The result is ignored because this path never writes; the normalized form lives only in
        // memory.
        normalize_stringified_json_value(*parsed);
        if (auto viewed = read_view(*parsed); !viewed) {
            store_warn("[im] Config " + name + " file corrupted, trying next: " + viewed.error());
            return false;
        }
        return true;
    });
    if (!label) return {};
    if (*label != "main") store_warn("[im] Recovered config from " + *label + " file");
    std::set<std::string> channel_ids;
    for (const auto& agent : agents)
        for (const auto& channel : agent.channels) channel_ids.insert(channel.id);
    std::vector<std::pair<std::string, ImConfig>> bots;
    // The list form wins whenever it is present, even when empty: an empty "imBotConfigs" array
    // hides "imBotConfig", while null counts as absent.
    if (list) {
        bots = parse_bot_entries(*list, channel_ids);
    } else if (single) {
        std::string id = single->id ? *single->id : uuid_v4();
        if (!channel_ids.count(id)) bots.emplace_back(std::move(id), single->config);
    }
    for (auto& [id, bot] : bots) {
        // Bots that already have an environment, name no provider, or have "sub" anywhere in the
        // provider id are passed over without a warning.
        if (bot.provider_env_json || !bot.provider_id || bot.provider_id->empty() ||
            bot.provider_id->find("sub") != std::string::npos)
            continue;
        auto key = keys.find(*bot.provider_id);
        if (key == keys.end() || key->second.empty()) continue;
        // A key is stored at this point, so getting no environment is worth a warning. The bot is
        // still returned, just without one.
        if (auto env = provider_env_json_for_provider(*bot.provider_id, keys)) {
            bot.provider_env_json = std::move(env);
            store_info("[im] Migrated providerEnvJson for provider '" + *bot.provider_id + "' from providerApiKeys");
        } else {
            store_warn("[im] Cannot migrate providerEnvJson for unknown provider '" + *bot.provider_id +
                       "' \xE2\x80\x94 manual restart required");
        }
    }
    return bots;
}

} // namespace pm::im
