/*
 * Turns JSON into agent patches and writes changes to one agent's entry in config.json.
 * read_agent_config_patch checks the input and yields the patch that persist_agent_config_patch
 * later applies. A model chosen for a channel takes another path: update_agent_channel_model_value
 * edits the settings, and persist_agent_channel_model returns a patch describing the result. Both
 * persist functions change the settings inside the callback of with_config_lock and find the agent
 * again there, so they work on the document they are handed and not on an earlier copy.
 */
#include "im/model/agent_writes.hpp"

#include "core/config_io.hpp"
#include "core/logger.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"

namespace pm::im {
namespace {

// "agents" must exist and be an array, because the look-up result is used unchecked; both callers
// test this first. Entries that are not objects or have no string id are skipped, and the first of
// duplicate ids wins. The pointer leads into `settings` and is good only while that array is left
// as it is.
Json* writes_find_agent(Json& settings, const std::string& agent_id) {
    auto agents = settings.find("agents");
    for (auto& agent : *agents)
        if (agent.is_object())
            if (auto id = agent.find("id"); id != agent.end() && id->is_string() && *id == agent_id) return &agent;
    return nullptr;
}

Result<Json*> writes_agent(Json& settings, const std::string& agent_id) {
    // contains() must come before the [] access, which on a non-const document would insert a null
    // "agents" key.
    if (!settings.is_object() || !settings.contains("agents") || !settings["agents"].is_array())
        return error("[agent] No agents[] in config.json");
    Json* agent = writes_find_agent(settings, agent_id);
    if (!agent) return error("[agent] Agent " + agent_id + " not found in config.json");
    return agent;
}

// Keeps absent, null and a value apart. Without the key `out` is left alone, null gives a set
// outer optional with an empty inner one, and anything else goes through `read`, whose error names
// the full path.
template <class T, class Read>
Result<void> writes_three_state(const Json& v, const char* key, std::string_view path,
                                std::optional<std::optional<T>>& out, Read read) {
    auto it = v.find(key);
    if (it == v.end()) return ok();
    if (it->is_null()) {
        // Assigning nullopt to `out` would clear the outer optional and make null look like an
        // absent key; emplace sets the outer one and leaves the inner one empty.
        out.emplace(std::nullopt);
        return ok();
    }
    auto got = PM_TRY(read(*it, json_path(path, key)));
    out.emplace(std::move(got));
    return ok();
}

} // namespace

// Reading stops at the first field of the wrong type, and the caller gets that error instead of a
// half-filled patch.
Result<AgentConfigPatch> read_agent_config_patch(const Json& v, std::string_view path) {
    JsonFields r(v, std::string(path));
    PM_TRY_VOID(r.check_object());
    AgentConfigPatch p;
    p.name = PM_TRY(r.opt_string("name"));
    p.icon = PM_TRY(r.opt_string("icon"));
    p.enabled = PM_TRY(r.opt_boolean("enabled"));
    PM_TRY_VOID(writes_three_state<std::string>(v, "providerId", path, p.provider_id, json_as_string));
    p.model = PM_TRY(r.opt_string("model"));
    PM_TRY_VOID(writes_three_state<std::string>(v, "providerEnvJson", path, p.provider_env_json, json_as_string));
    p.permission_mode = PM_TRY(r.opt_string("permissionMode"));
    p.mcp_enabled_servers = PM_TRY(r.opt_string_list("mcpEnabledServers"));
    p.mcp_servers_json = PM_TRY(r.opt_string("mcpServersJson"));
    p.runtime = PM_TRY(r.opt_string("runtime"));
    // Any value other than null is accepted and kept as it is, so this reader cannot fail.
    PM_TRY_VOID(writes_three_state<JsonValue>(v, "runtimeConfig", path, p.runtime_config,
                                              [](const Json& j, std::string_view) -> Result<JsonValue> { return JsonValue(j); }));
    p.heartbeat_config_json = PM_TRY(r.opt_string("heartbeatConfigJson"));
    p.memory_auto_update_config_json = PM_TRY(r.opt_string("memoryAutoUpdateConfigJson"));
    p.memory_evolution_config_json = PM_TRY(r.opt_string("memoryEvolutionConfigJson"));
    if (const Json* channels = PM_TRY(r.opt_array("channels"))) {
        // Set before the loop, so that an empty array gives an empty list, which later removes the
        // stored channels, while an absent key leaves the field unset and the channels untouched.
        p.channels.emplace();
        for (std::size_t i = 0; i < channels->size(); ++i)
            p.channels->push_back(PM_TRY(read_channel_config((*channels)[i], r.path_of("channels", i))));
    }
    p.setup_completed = PM_TRY(r.opt_boolean("setupCompleted"));
    return p;
}

Result<void> persist_agent_config_patch(const std::filesystem::path& data_dir, const std::string& agent_id,
                                        const AgentConfigPatch& p) {
    auto done = core::with_config_lock(core::config_json_path(data_dir), true, [&](Json& settings) -> Result<void> {
        Json& a = *PM_TRY(writes_agent(settings, agent_id));
        if (p.name) a["name"] = *p.name;
        if (p.icon) a["icon"] = *p.icon;
        if (p.enabled) a["enabled"] = *p.enabled;
        if (p.provider_id) a["providerId"] = json_or_null(*p.provider_id);
        if (p.model) a["model"] = *p.model;
        if (p.provider_env_json) a["providerEnvJson"] = json_or_null(*p.provider_env_json);
        if (p.permission_mode) a["permissionMode"] = *p.permission_mode;
        if (p.mcp_enabled_servers) a["mcpEnabledServers"] = *p.mcp_enabled_servers;
        if (p.runtime) a["runtime"] = *p.runtime;
        if (p.setup_completed) a["setupCompleted"] = *p.setup_completed;
        // Null removes this key altogether, unlike providerId and providerEnvJson above, whose
        // keys are assigned through json_or_null.
        if (p.runtime_config) {
            if (*p.runtime_config)
                a["runtimeConfig"] = (*p.runtime_config)->get();
            else
                a.erase("runtimeConfig");
        }
        // The list replaces the stored one as a whole: a channel left out of the patch is gone
        // afterwards.
        if (p.channels) {
            Json list = Json::array();
            for (const auto& channel : *p.channels) list.push_back(channel_config_to_json(channel));
            a["channels"] = std::move(list);
        }
        // The patch holds this as JSON text, but the file holds the parsed value under
        // "heartbeat". Empty text, "null" and text that does not parse leave the stored value as
        // it was, without an error.
        if (p.heartbeat_config_json && !p.heartbeat_config_json->empty() && *p.heartbeat_config_json != "null")
            if (auto parsed = parse_json(*p.heartbeat_config_json)) a["heartbeat"] = std::move(*parsed);
        return ok();
    });
    if (!done) return error(std::move(done.error()));
    core::unified_log(core::LogLevel::Info, "[agent] Persisted config patch for agent " + agent_id);
    return ok();
}

// Overwrites the most specific model already defined: the channel's overrides, then the channel,
// then the agent. With overrides.model "a" and model "b" on the channel, setting "c" changes only
// "a" and returns true. A channel with neither gets no model key of its own; the agent's model is
// set and the result is false.
Result<bool> update_agent_channel_model_value(Json& settings, const std::string& agent_id,
                                              const std::string& channel_id, const std::string& model) {
    Json& agent = *PM_TRY(writes_agent(settings, agent_id));
    Json* channel = nullptr;
    if (auto channels = agent.find("channels"); channels != agent.end() && channels->is_array())
        for (auto& c : *channels)
            if (c.is_object())
                if (auto id = c.find("id"); id != c.end() && id->is_string() && *id == channel_id) {
                    channel = &c;
                    break;
                }
    // An unknown channel ends the call before anything is changed, even though the agent's own
    // model could have been set.
    if (!channel) return error("[agent] Channel " + channel_id + " not found for Agent " + agent_id);
    // Only an existing string counts as a definition. A null or missing model here passes the
    // choice on to the next level.
    if (auto o = channel->find("overrides"); o != channel->end() && o->is_object())
        if (auto m = o->find("model"); m != o->end() && m->is_string()) {
            *m = model;
            return true;
        }
    if (auto m = channel->find("model"); m != channel->end() && m->is_string()) {
        *m = model;
        return true;
    }
    agent["model"] = model;
    return false;
}

// The returned patch mirrors the level that was written: at agent level just the model, at channel
// level the agent's full channel list, read from the document that with_config_lock returns.
Result<AgentConfigPatch> persist_agent_channel_model(const std::filesystem::path& data_dir, const std::string& agent_id,
                                                     const std::string& channel_id, const std::string& model) {
    bool channel_level = false;
    auto after = core::with_config_lock(core::config_json_path(data_dir), true, [&](Json& settings) -> Result<void> {
        channel_level = PM_TRY(update_agent_channel_model_value(settings, agent_id, channel_id, model));
        return ok();
    });
    if (!after) return error(std::move(after.error()));
    AgentConfigPatch patch;
    if (!channel_level) {
        patch.model = model;
        return patch;
    }
    Json* agent = after->is_object() && after->contains("agents") && (*after)["agents"].is_array()
                      ? writes_find_agent(*after, agent_id)
                      : nullptr;
    if (!agent || !agent->contains("channels")) return error("[agent] Agent " + agent_id + " has no channels[]");
    const Json& channels = (*agent)["channels"];
    std::vector<ChannelConfig> list;
    // Called on the spot so that PM_TRY returns into `read` and not out of the whole function,
    // which lets the error be given its context below.
    auto read = [&]() -> Result<void> {
        PM_TRY_VOID(json_expect_array(channels, "channels"));
        for (std::size_t i = 0; i < channels.size(); ++i)
            list.push_back(PM_TRY(read_channel_config(channels[i], json_path("channels", i))));
        return ok();
    }();
    // By now the locked update has succeeded, so this error concerns only reading the channels
    // back; the model change is not undone.
    if (!read) return error("[agent] Invalid channels after model update: " + read.error());
    patch.channels = std::move(list);
    return patch;
}

} // namespace pm::im
