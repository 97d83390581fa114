#include "cron_task/agent_configs.hpp"

#include "core/utils/bom.hpp"
#include "core/utils/file_io.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/strings.hpp"

#include <map>

namespace pm::cron_task {

namespace {

std::optional<Json> agents_read_json(const std::filesystem::path& path) {
    auto text = core::utils::read_whole_file(path);
    if (!text) return std::nullopt;
    auto parsed = parse_json(core::utils::strip_bom(*text));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::optional<std::string> agents_text(const Json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

} // namespace

std::vector<AgentOnDisk> read_agent_configs_from_disk(const std::filesystem::path& data_dir) {
    std::vector<AgentOnDisk> out;
    auto config = agents_read_json(data_dir / "config.json");
    if (!config || !config->is_object()) return out;
    auto agents = config->find("agents");
    if (agents == config->end() || !agents->is_array()) return out;

    // Which projects claim each agent id.
    std::map<std::string, std::vector<std::string>> claims;
    if (auto projects = agents_read_json(data_dir / "projects.json"); projects && projects->is_array()) {
        for (const auto& project : *projects) {
            auto agent = agents_text(project, "agentId");
            if (!agent || agent->empty()) continue;
            claims[*agent].push_back(agents_text(project, "path").value_or(""));
        }
    }

    for (const auto& agent : *agents) {
        auto id = agents_text(agent, "id");
        if (!id || trim_ascii(*id).empty()) continue;
        AgentOnDisk entry;
        entry.id = std::string(trim_ascii(*id));
        if (auto it = agent.find("enabled"); it != agent.end() && it->is_boolean()) entry.enabled = it->get<bool>();
        auto claimed = claims.find(*id);
        if (claimed != claims.end() && claimed->second.size() > 1) continue;
        if (claimed != claims.end() && !claimed->second.front().empty()) {
            entry.workspace_path = claimed->second.front();
        } else if (auto stored = agents_text(agent, "workspacePath"); stored && !trim_ascii(*stored).empty()) {
            entry.workspace_path = std::string(trim_ascii(*stored));
        } else {
            continue;
        }
        if (auto it = agent.find("memoryAutoUpdate"); it != agent.end() && it->is_object())
            entry.memory_auto_update = it->dump();
        if (auto hb = agent.find("heartbeat"); hb != agent.end() && hb->is_object()) {
            if (auto hours = hb->find("activeHours"); hours != hb->end() && hours->is_object()) {
                entry.heartbeat_has_active_hours = true;
                entry.heartbeat_timezone = agents_text(*hours, "timezone");
            }
        }
        out.push_back(std::move(entry));
    }
    return out;
}

} // namespace pm::cron_task
