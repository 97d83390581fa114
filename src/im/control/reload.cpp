/*
 * Applies a saved change to a running agent and its channels. The patch mostly says which settings
 * changed: provider, model, runtime, permission and channel values are read back from the stored
 * record, while MCP, heartbeat and memory values come from the patch text. A reload compares each
 * channel's old and new runtime identity, rotates sessions where they differ, overwrites the live
 * cells, and then pushes to the sidecars from those same cells. The order matters: snapshots need
 * the old cell values, pushes need the new ones. Channel lifecycle locks are taken first, then the
 * agents mutex, then a channel's router mutex.
 */
#include "im/control/reload.hpp"

#include "core/app_handle.hpp"
#include "core/logger.hpp"
#include "im/control/channel_lifecycle.hpp"
#include "im/control/control_view.hpp"
#include "im/control/runtime_change.hpp"
#include "im/control/snapshot.hpp"
#include "im/model/config_store.hpp"
#include "im/model/projection.hpp"
#include "im/model/running.hpp"
#include "im/router/channel_control.hpp"
#include "im/router/channel_parts.hpp"
#include "im/router/sidecar_ensure.hpp"
#include "net/http_types.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"

#include <algorithm>

namespace pm::im {
namespace {

using core::LogLevel;
using core::unified_log;
using namespace std::chrono_literals;

// Any other name, `builtin` included, takes the non-external path: it gets permission pushes and
// an explicit provider clear, but no runtime config post.
bool external_runtime(std::string_view runtime) { return runtime == "codex" || runtime == "gemini" || runtime == "claude-code"; }

// Missing, empty and unparseable text all give nothing, so a bad environment text ends up like an
// unset one.
std::optional<JsonValue> parsed_env(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    auto parsed = parse_json(*text);
    if (!parsed) return std::nullopt;
    return JsonValue(*parsed);
}

// Unwraps the cell's JSON wrapper into the plain type that sync_ai_config is called with, keeping
// "not set" distinct from a JSON null.
std::optional<Json> plain(const std::optional<JsonValue>& v) {
    if (!v) return std::nullopt;
    return v->get();
}

// The member `key` of an object configuration when it is a non-empty text.
std::optional<std::string> runtime_config_string(const std::optional<JsonValue>& config, const char* key) {
    // The object check comes first because the key lookup below only makes sense on an object; a
    // null or array configuration counts as having no such member.
    if (!config || !config->get().is_object()) return std::nullopt;
    auto it = config->get().find(key);
    if (it == config->get().end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
}

// Type `codex` with source `managed-provider` gives `codex/managed-provider`; without a source it
// is just `codex`. The rotation call gets these labels for the old and new side.
std::string runtime_label(const ImRuntimeIdentity& id) {
    return id.runtime_source ? id.runtime_type + "/" + *id.runtime_source : id.runtime_type;
}

// What one running channel needs across the later steps. The snapshot is filled only when the two
// identities differ, and it is moved out by the rotation, so later steps compare the identities
// again instead of testing the snapshot.
struct ReloadEntry {
    std::string channel_id;
    ImConfig config;
    ImRuntimeIdentity old_identity;
    ImRuntimeIdentity new_identity;
    std::optional<OwnedSessionSnapshot> snapshot;
};

// Which parts of a reload a patch needs: the lifecycle locks, the agent's runtime fields, the
// permission mapping, and the pass over the running channels.
struct KeyGroups {
    bool lock = false, runtime = false, permission = false, channel_pass = false;
};

// A patch with only a model sets all four flags, one with only a permission mode sets all but
// runtime, and one with only MCP servers sets just the lock. A heartbeat or memory patch sets
// none, so it takes no lifecycle locks and builds no channel entries.
KeyGroups key_groups(const AgentConfigPatch& p) {
    KeyGroups g;
    const bool runtime_keys = p.runtime || p.runtime_config || p.provider_id || p.model || p.channels;
    g.runtime = runtime_keys;
    g.permission = p.permission_mode || p.provider_id || p.runtime || p.model || p.runtime_config || p.channels;
    g.lock = runtime_keys || p.provider_env_json || p.permission_mode || p.mcp_servers_json;
    g.channel_pass = runtime_keys || p.provider_env_json || p.permission_mode;
    return g;
}

// The result points into the given vector, so it is valid only while that vector lives unchanged.
const AgentConfig* find_agent(const std::vector<AgentConfig>& agents, const std::string& id) {
    for (const auto& a : agents)
        if (a.id == id) return &a;
    return nullptr;
}

const ChannelConfig* find_channel(const std::vector<ChannelConfig>& channels, const std::string& id) {
    for (const auto& c : channels)
        if (c.id == id) return &c;
    return nullptr;
}

std::shared_ptr<ChannelControlView> control_of(const ChannelInstance& c) { return control_view_of(c.bot); }
// Null when there is no bot or the bot doesn't implement ChannelParts. The pointer is borrowed
// from the instance's bot, so it must not outlive it.
ChannelParts* parts_of(const ChannelInstance& c) { return c.bot ? dynamic_cast<ChannelParts*>(c.bot.get()) : nullptr; }

} // namespace

// Reads the settings from the channel's live cells, with the patch mainly choosing which pushes to
// make, so the cells must already hold the new values. Requests go out one after another, and a
// failed one doesn't stop the rest.
runtime::awaitable<void> sync_channel_sidecars_after_reload(const AgentConfigPatch& patch, bool permission_keys,
                                                            const ChannelInstance& channel) {
    auto* parts = parts_of(channel);
    auto control = control_of(channel);
    if (!parts || !parts->router() || !control) co_return;
    const auto cells = control->live_cells();
    auto shared_router = parts->router();
    // Held until the function returns, so a caller must not already hold this router's mutex.
    auto guard = co_await shared_router->mutex.lock();
    const SessionRouter& router = shared_router->router;
    const std::string runtime_type = co_await cells.runtime_type->get();
    const std::optional<JsonValue> runtime_config = co_await cells.runtime_config->get();
    const std::optional<std::string> model = co_await cells.model->get();
    const std::optional<JsonValue> provider_env = co_await cells.provider_env->get();
    // Ports are collected once, under the router lock, and each push below uses this list. With no
    // active sidecar there is nothing to tell.
    const auto ports = router.active_sidecar_ports();
    if (ports.empty()) co_return;
    const bool external = external_runtime(runtime_type);

    // A provider or channel change can alter the environment too, so those flags also trigger this
    // push. It has three outcomes: send the environment, sync an external runtime without one, or
    // clear it explicitly on the others.
    if (patch.provider_env_json || patch.provider_id || patch.channels) {
        for (auto port : ports) {
            if (provider_env) {
                co_await sync_ai_config(router, port, runtime_type, plain(runtime_config), provider_env->get(), std::nullopt,
                                        std::nullopt);
            } else if (external) {
                co_await sync_ai_config(router, port, runtime_type, plain(runtime_config), std::nullopt, std::nullopt,
                                        std::nullopt);
            } else {
                // The explicit null tells the sidecar to drop its provider environment; leaving
                // the member out would not say that.
                const Json body{{"providerEnv", nullptr}};
                auto sent = co_await router.client().post(port, "/api/provider/set", "application/json", dump_compact(body),
                                                          SessionRouter::kSidecarRequestTimeout);
                if (!sent)
                    unified_log(LogLevel::Warn, "[im] Failed to clear provider env on port " + std::to_string(port) + ": " + sent.error());
                else
                    unified_log(LogLevel::Info, "[im] Cleared provider env on port " + std::to_string(port));
            }
        }
    }
    // Sends the model alone, with environment and MCP left empty. For a patch that changed the
    // provider this is a second request to each port, after the environment.
    if (patch.model || patch.provider_id || patch.channels) {
        for (auto port : ports)
            co_await sync_ai_config(router, port, runtime_type, plain(runtime_config), std::nullopt, model, std::nullopt);
    }
    // The MCP list comes straight from the patch rather than from a cell.
    if (patch.mcp_servers_json) {
        for (auto port : ports)
            co_await sync_ai_config(router, port, runtime_type, plain(runtime_config), std::nullopt, std::nullopt,
                                    patch.mcp_servers_json);
    }
    // permission_keys is wider than a changed mode: a new provider, model, runtime or channel list
    // sets it too, since each can change the mapped mode.
    if (permission_keys && !external) {
        const std::string mode = co_await cells.permission_mode->get();
        for (auto port : ports) co_await sync_permission_mode(router, port, mode);
    }
    // A missing source compares unequal, so this holds only for a real `managed-provider` value.
    // On `codex` a model-only patch then posts the runtime config as well; with any other source
    // it stops at the model push above.
    const bool managed_model = patch.model && runtime_config_string(runtime_config, "source") == std::optional<std::string>("managed-provider");
    if (external && (patch.runtime_config || patch.provider_id || patch.runtime || patch.channels || managed_model)) {
        const Json body{{"runtime", runtime_type},
                        {"runtimeConfig", runtime_config ? runtime_config->get() : Json(nullptr)},
                        {"source", "im-sync"}};
        for (auto port : ports) {
            const std::string p = std::to_string(port);
            auto sent = co_await router.client().post(port, "/api/runtime/config", "application/json", dump_compact(body),
                                                      SessionRouter::kSidecarRequestTimeout);
            // No response and a status outside 200 to 299 are logged apart, and the loop goes on
            // to the next port in both cases.
            if (!sent)
                unified_log(LogLevel::Warn, "[im] Failed to sync runtime config to port " + p + ": " + sent.error());
            else if (sent->status < 200 || sent->status > 299)
                unified_log(LogLevel::Warn, "[im] Failed to sync runtime config to port " + p + ": HTTP " +
                                                std::to_string(sent->status) + " " + std::string(net::reason_phrase(sent->status)));
            else
                unified_log(LogLevel::Info, "[im] Synced runtime config for " + runtime_type + " to port " + p);
        }
    }
}

// Succeeds without touching any live state when the agent isn't running. The one error is returned
// before the first live value changes, so a failed reload leaves the agent as it was and emits no
// event.
runtime::awaitable<Result<void>> reload_agent_config_from_disk(const ImBackground& ctx, std::string agent_id,
                                                               AgentConfigPatch patch) {
    const KeyGroups groups = key_groups(patch);

    // Lifecycle locks of every channel the agent has or runs, in byte order (the set a stop of
    // all its channels takes): two reloads of one agent, and a reload beside a start or stop, then
    // wait for each other instead of crossing.
    AgentChannelStopLocks lifecycle;
    if (groups.lock) lifecycle = co_await lock_agent_channels_for_stop(ctx, agent_id);

    {
        auto agents_guard = co_await ctx.agents->mutex.lock();
        auto running = ctx.agents->agents.find(agent_id);
        if (running != ctx.agents->agents.end()) {
            // Read under the agents mutex and after any lifecycle locks, so the record is the one
            // on disk at this point. The vector must stay in scope, because `persisted` points
            // into it.
            auto stored = co_await runtime::blocking([&] { return read_agent_configs_from_disk(ctx.dirs.data); });
            const AgentConfig* persisted = find_agent(stored, agent_id);
            if (!persisted) co_return Unexpected("Agent " + agent_id + " not found in persisted config");
            AgentInstance& agent = running->second;

            // Entries are gathered for all channels before anything is changed, as the identity
            // comparison and the snapshots depend on the old values.
            std::vector<ReloadEntry> entries;
            if (groups.channel_pass) {
                for (const auto& [channel_id, instance] : agent.channels) {
                    const ChannelConfig* channel = find_channel(persisted->channels, channel_id);
                    auto control = control_of(instance);
                    // A channel without a control view gets no entry, so the steps over the
                    // entries pass it by.
                    if (!control) continue;
                    if (!channel) {
                        unified_log(LogLevel::Warn, "[agent] Running channel " + channel_id +
                                                        " missing from updated config for agent " + agent_id +
                                                        "; keeping its live runtime");
                        continue;
                    }
                    ReloadEntry entry{channel_id, to_im_config(*channel, *persisted), {}, {}, std::nullopt};
                    const auto cells = control->live_cells();
                    const std::string current_type = co_await cells.runtime_type->get();
                    const std::optional<JsonValue> current_config = co_await cells.runtime_config->get();
                    entry.old_identity = ImRuntimeIdentity::from_runtime_config(current_type, current_config);
                    entry.new_identity = ImRuntimeIdentity::from_runtime_config(
                        entry.config.runtime.value_or("builtin"), entry.config.runtime_config);
                    // Equal identities mean the sessions can carry on, and only the cells are
                    // refreshed. Otherwise the old settings are captured here, before the loops
                    // below overwrite them.
                    if (!(entry.old_identity == entry.new_identity)) {
                        // The provider the old sessions ran with, tried in order: the channel's
                        // previous record, the agent's previous provider, then the one the channel
                        // started with. It relies on agent.config still holding the old values,
                        // which are replaced further down.
                        std::optional<std::string> provider;
                        if (const ChannelConfig* was = find_channel(agent.config.channels, channel_id))
                            provider = to_im_config(*was, agent.config).provider_id;
                        else if (agent.config.provider_id)
                            provider = agent.config.provider_id;
                        else
                            provider = control->started_provider_id();
                        entry.snapshot = co_await build_snapshot_from_channel_state(std::move(provider), cells);
                    }
                    entries.push_back(std::move(entry));
                }
            }

            // Rotation runs before the cells and agent.config change, so old sessions are frozen
            // with the settings they actually used.
            for (auto& entry : entries) {
                if (!entry.snapshot) continue;
                auto it = agent.channels.find(entry.channel_id);
                if (it == agent.channels.end()) continue;
                co_await freeze_and_rotate_for_runtime_change(std::move(*entry.snapshot), agent_id, entry.channel_id,
                                                              it->second.bot, runtime_label(entry.old_identity),
                                                              runtime_label(entry.new_identity), ctx.sidecars,
                                                              ctx.dirs.home_data());
            }

            if (patch.provider_id) agent.config.provider_id = persisted->provider_id;
            if (patch.model) {
                agent.config.model = persisted->model;
                co_await agent.model->set(persisted->model);
            }
            if (patch.provider_env_json) {
                agent.config.provider_env_json = persisted->provider_env_json;
                co_await agent.provider_env->set(parsed_env(persisted->provider_env_json));
            }
            // The configuration keeps the permission mode as stored, while the live cell gets the
            // mapped one. The provider takes part in the mapping only if the projected runtime
            // config has source `managed-provider`; otherwise the mapping runs without a provider.
            if (groups.permission) {
                auto projected = project_runtime_for_provider(persisted->provider_id, persisted->model, persisted->runtime,
                                                              persisted->runtime_config);
                const bool managed =
                    runtime_config_string(projected.second, "source") == std::optional<std::string>("managed-provider");
                const std::string mapped = project_permission_for_provider(managed ? persisted->provider_id : std::nullopt,
                                                                           persisted->permission_mode);
                agent.config.permission_mode = persisted->permission_mode;
                co_await agent.permission_mode->set(mapped);
            }
            if (patch.mcp_servers_json) {
                co_await agent.mcp_servers_json->set(patch.mcp_servers_json);
                // Goes over the running channels directly because an MCP-only patch builds no
                // entries; channels absent from the stored record get the list as well.
                for (const auto& [id, instance] : agent.channels)
                    if (auto control = control_of(instance)) co_await control->live_cells().mcp_servers_json->set(patch.mcp_servers_json);
            }
            if (groups.runtime) {
                agent.config.runtime = persisted->runtime;
                agent.config.runtime_config = persisted->runtime_config;
                co_await agent.runtime_config->set(persisted->runtime_config);
            }

            for (const auto& entry : entries) {
                auto it = agent.channels.find(entry.channel_id);
                if (it == agent.channels.end()) continue;
                // Not tested for null, since an entry was made only for a channel whose control
                // view was found.
                auto control = control_of(it->second);
                const auto cells = control->live_cells();
                co_await cells.model->set(entry.config.model);
                co_await cells.provider_env->set(parsed_env(entry.config.provider_env_json));
                co_await cells.permission_mode->set(entry.config.permission_mode);
                co_await cells.runtime_type->set(entry.new_identity.runtime_type);
                co_await cells.runtime_config->set(entry.config.runtime_config);
                // After an identity change the sidecars are released once the cells hold the new
                // runtime. The router guard ends with this block, which it must, because the sync
                // at the end locks the same mutex.
                if (!(entry.old_identity == entry.new_identity) && ctx.sidecars) {
                    if (auto* parts = parts_of(it->second); parts && parts->router()) {
                        auto router_guard = co_await parts->router()->mutex.lock();
                        parts->router()->router.release_all_sidecars_preserve_bindings(*ctx.sidecars);
                    }
                }
            }

            if (patch.heartbeat_config_json) {
                // Text that doesn't parse leaves the running heartbeat settings alone. After a
                // good parse the wake is sent so the loop needn't wait out its old interval; a
                // failed send is ignored.
                if (auto heartbeat = parse_heartbeat_config(*patch.heartbeat_config_json)) {
                    if (agent.heartbeat_config) co_await agent.heartbeat_config->set(*heartbeat);
                    if (agent.heartbeat_wake) (void)agent.heartbeat_wake->try_send(WakeReason::interval());
                }
            }
            if (patch.memory_auto_update_config_json) {
                const auto& text = *patch.memory_auto_update_config_json;
                std::optional<MemoryAutoUpdateConfig> value;
                // Unlike the heartbeat, empty text, `null` and text that doesn't parse all leave
                // the value empty, and the assignment then clears the setting.
                if (!text.empty() && text != "null")
                    if (auto parsed = parse_memory_auto_update_config(text)) value = *parsed;
                agent.config.memory_auto_update = value;
            }
            if (patch.memory_evolution_config_json) {
                const auto& text = *patch.memory_evolution_config_json;
                std::optional<MemoryEvolutionConfig> value;
                if (!text.empty() && text != "null")
                    if (auto parsed = parse_memory_evolution_config(text)) value = *parsed;
                agent.config.memory_evolution = value;
                // The live cell is set along with the configuration, and to nothing when the
                // setting is cleared.
                if (agent.memory_evolution) co_await agent.memory_evolution->set(value);
            }
            if (patch.channels) {
                // Replaced only now, since the provider lookup for the snapshots needed the
                // previous list.
                agent.config.channels = persisted->channels;
                for (const auto& channel : persisted->channels) {
                    auto it = agent.channels.find(channel.id);
                    if (it == agent.channels.end()) continue;
                    auto control = control_of(it->second);
                    if (!control) continue;
                    // Without a stored activation the live one stays. `always` gives true and any
                    // other text false. Group permissions are overwritten either way.
                    if (channel.group_activation)
                        co_await control->group_activation_always()->set(*channel.group_activation == "always");
                    co_await control->group_permissions()->set(channel.group_permissions);
                }
            }

            // Comes last, as the sync reads the cells set above. It covers running channels that
            // have no entry too, and they are pushed their unchanged live values.
            for (const auto& [id, instance] : agent.channels)
                co_await sync_channel_sidecars_after_reload(patch, groups.permission, instance);
        }
    }
    // Sent after the agents mutex is released but before the lifecycle locks are, and also when
    // the agent wasn't running, since its stored record may still have changed.
    if (ctx.app) (void)ctx.app->emit_all("agent:config-changed", OrderedJson::object());
    for (auto& guard : lifecycle.guards) guard.unlock();
    co_return Result<void>{};
}

} // namespace pm::im
