#include "im/model/start_config.hpp"

#include "core/logger.hpp"
#include "core/utils/bom.hpp"
#include "core/utils/file_io.hpp"
#include "core/workspace_path.hpp"
#include "im/model/config_store.hpp"
#include "im/model/projection.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"

#include <algorithm>

namespace pm::im {
namespace {

bool start_filled(const std::optional<std::string>& v) { return v && !v->empty(); }

HeartbeatConfig start_heartbeat_off() {
    HeartbeatConfig off;
    off.enabled = false;
    return off;
}

} // namespace

bool is_startable(const ImConfig& c) {
    switch (c.platform.kind) {
    case ImPlatform::Kind::Telegram: return !c.bot_token.empty();
    case ImPlatform::Kind::Feishu: return start_filled(c.feishu_app_id) && start_filled(c.feishu_app_secret);
    case ImPlatform::Kind::Dingtalk: return start_filled(c.dingtalk_client_id) && start_filled(c.dingtalk_client_secret);
    case ImPlatform::Kind::OpenClaw: return start_filled(c.openclaw_plugin_id);
    }
    return false;
}

std::optional<AgentChannelStartConfig> current_agent_channel_start_config(const std::filesystem::path& data_dir,
                                                                          const std::string& agent_id,
                                                                          const std::string& channel_id) {
    auto agents = read_agent_configs_from_disk(data_dir);
    auto agent = std::find_if(agents.begin(), agents.end(), [&](const AgentConfig& a) { return a.id == agent_id && a.enabled; });
    if (agent == agents.end()) return std::nullopt;
    if (is_agent_workspace_archived_with(*agent, read_archived_agent_workspaces_from_disk(data_dir))) return std::nullopt;
    auto channel = std::find_if(agent->channels.begin(), agent->channels.end(),
                                [&](const ChannelConfig& c) { return c.id == channel_id && c.enabled; });
    if (channel == agent->channels.end()) return std::nullopt;
    AgentChannelStartConfig start{*agent, *channel, to_im_config(*channel, *agent)};
    start.bot.heartbeat_config = start_heartbeat_off();
    if (!is_startable(start.bot)) return std::nullopt;
    return start;
}

std::optional<ImConfig> current_legacy_bot_config(const std::filesystem::path& data_dir, const std::string& bot_id) {
    for (auto& [id, config] : read_im_configs_from_disk(data_dir))
        if (id == bot_id && config.enabled && is_startable(config)) return std::move(config);
    return std::nullopt;
}

std::vector<AgentChannelKey> find_missing_startable_agent_channels(const std::vector<AgentConfig>& agents,
                                                                   const std::set<AgentChannelKey>& running,
                                                                   const std::vector<AgentChannelKey>& collected,
                                                                   const ArchivedAgentWorkspaces& archived) {
    std::vector<AgentChannelKey> out;
    for (const auto& agent : agents) {
        if (!agent.enabled || is_agent_workspace_archived_with(agent, archived)) continue;
        for (const auto& channel : agent.channels) {
            if (!channel.enabled) continue;
            AgentChannelKey key{agent.id, channel.id};
            if (running.count(key) || std::find(collected.begin(), collected.end(), key) != collected.end()) continue;
            if (is_startable(to_im_config(channel, agent))) out.push_back(std::move(key));
        }
    }
    return out;
}

bool should_report_missing_configured_channel(const AgentConfig& agent, const ChannelConfig& channel) {
    return agent.enabled && channel.enabled && is_startable(to_im_config(channel, agent));
}

ArchivedAgentWorkspaces read_archived_agent_workspaces_from_disk(const std::filesystem::path& data_dir) {
    ArchivedAgentWorkspaces out;
    auto text = core::utils::read_whole_file(data_dir / "projects.json");
    if (!text) return out;
    auto warn = [](const std::string& e) {
        core::unified_log(core::LogLevel::Warn, "[agent] projects.json parse failed while checking archives: " + e);
    };
    auto parsed = parse_json(core::utils::strip_bom(*text));
    if (!parsed) {
        warn(parsed.error());
        return out;
    }
    if (auto is_list = json_expect_array(*parsed, "projects"); !is_list) {
        warn(is_list.error());
        return out;
    }
    ArchivedAgentWorkspaces found;
    for (std::size_t i = 0; i < parsed->size(); ++i) {
        JsonFields r((*parsed)[i], json_path("projects", i));
        auto entry = [&]() -> Result<void> {
            PM_TRY_VOID(r.check_object());
            auto agent = PM_TRY(r.opt_string("agentId"));
            auto path = PM_TRY(r.opt_string("path"));
            auto archived_at = PM_TRY(r.opt_string("archivedAt"));
            if (!archived_at || archived_at->empty()) return ok();
            if (agent && !agent->empty()) found.agent_ids.insert(*agent);
            if (path && !path->empty()) found.path_identities.insert(core::workspace_path::normalize_workspace_path_identity(*path));
            return ok();
        }();
        if (!entry) {
            warn(entry.error());
            return out;
        }
    }
    return found;
}

bool is_agent_workspace_archived_with(const AgentConfig& agent, const ArchivedAgentWorkspaces& archived) {
    if (archived.agent_ids.count(agent.id)) return true;
    return archived.path_identities.count(core::workspace_path::normalize_workspace_path_identity(agent.workspace_path)) > 0;
}

} // namespace pm::im
