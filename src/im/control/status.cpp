/*
 * Builds status rows for channels and agents, and conversation rows for a bot, from running
 * instances and from configuration and state files on disk. The status functions copy
 * ChannelStatusRef handles while they hold the agents mutex, release it, and only then await
 * health state and router locks. Configuration is read through runtime::blocking outside that
 * mutex. Where both sources know a channel, the live row wins and the stored state fills the gaps.
 * im_conversations instead copies its sessions while holding the bots mutex and the router mutex
 * together.
 */
#include "im/control/status.hpp"

#include "im/control/control_view.hpp"
#include "im/model/config_store.hpp"
#include "im/model/start_config.hpp"
#include "im/router/channel_control.hpp"
#include "im/router/channel_parts.hpp"

#include <map>
#include <set>

namespace pm::im {
namespace {

// The caller must hold the router's mutex. The result is a separate vector, so it stays usable
// after the guard is gone.
std::vector<ImActiveSession> router_sessions_locked(const SessionRouter& router) { return router.active_sessions(); }

} // namespace

// Does not suspend, so it can run under the agents mutex. `instance` must not be null, as it is
// dereferenced at once; callers test the bot pointer first.
ChannelStatusRef channel_status_ref(const std::string& channel_id, const ChannelViewPtr& instance) {
    ChannelStatusRef ref;
    ref.channel_id = channel_id;
    ref.platform = instance->platform();
    ref.name = instance->name();
    // A stand-by value for channels without a control view; their uptime then counts from this
    // call and comes out near zero.
    ref.started_at = runtime::now();
    ref.instance = instance;
    if (auto* parts = dynamic_cast<ChannelParts*>(instance.get())) {
        ref.health = parts->health();
        ref.router = parts->router();
    }
    if (auto control = control_view_of(instance)) {
        ref.bind_code = control->bind_code();
        ref.started_at = control->started_at();
    }
    return ref;
}

runtime::awaitable<ChannelStatus> live_channel_status(const ChannelStatusRef& ref) {
    // The health manager is preferred when the channel exposes one; otherwise the channel itself
    // is asked.
    ImHealthState state = ref.health ? co_await ref.health->get_state() : co_await ref.instance->get_state();
    ChannelStatus row;
    row.channel_id = ref.channel_id;
    row.channel_type = ref.platform;
    row.name = ref.name;
    row.bot.status = state.status;
    row.bot.bot_username = state.bot_username;
    const auto up = runtime::now() - ref.started_at;
    // A start time ahead of the clock gives 0 instead of a negative uptime, and fractions are cut
    // off: 90.7 s is reported as 90.
    row.bot.uptime_seconds = up.count() > 0 ? std::chrono::duration_cast<std::chrono::seconds>(up).count() : 0;
    row.bot.last_message_at = state.last_message_at;
    if (ref.router) {
        // The guard covers only the copy of the sessions. The health state was awaited earlier, so
        // the router is not blocked during that wait.
        auto guard = co_await ref.router->mutex.lock();
        row.bot.active_sessions = router_sessions_locked(ref.router->router);
    }
    row.bot.error_message = state.error_message;
    row.bot.restart_count = state.restart_count;
    row.bot.buffered_messages = state.buffered_messages;
    row.bot.bind_code = ref.bind_code;
    co_return row;
}

runtime::awaitable<std::vector<ChannelStatus>> collect_channel_statuses(std::vector<ChannelStatusRef> refs) {
    std::vector<ChannelStatus> rows;
    rows.reserve(refs.size());
    // Awaited one after another, so rows keep the order of `refs` and at most one router is locked
    // at a time here.
    for (const auto& ref : refs) rows.push_back(co_await live_channel_status(ref));
    co_return rows;
}

std::optional<ChannelStatus> configured_channel_status_from_state(const AgentConfig& agent, const ChannelConfig& channel,
                                                                  const ImHealthState& saved) {
    if (!should_report_missing_configured_channel(agent, channel)) return std::nullopt;
    ChannelStatus row = ChannelStatus::from_saved_health(channel.id, channel.type, channel.name, saved);
    // A channel that does not run is never shown as online: it is on its way or it failed.
    if (saved.status == ImStatus::Error) {
        row.bot.status = ImStatus::Error;
    } else {
        // Any saved status but Error becomes Connecting, and its old message is dropped because it
        // would describe a state no longer shown. A saved Error keeps its message.
        row.bot.status = ImStatus::Connecting;
        row.bot.error_message = std::nullopt;
    }
    // Binding data is meaningful only while the channel runs; live rows take their code from the
    // control view.
    row.bot.bind_url = std::nullopt;
    row.bot.bind_code = std::nullopt;
    return row;
}

runtime::awaitable<std::optional<ChannelStatus>> configured_channel_status_from_disk(std::filesystem::path data,
                                                                                     const AgentConfig& agent,
                                                                                     const ChannelConfig& channel) {
    // Checked before any disk work. configured_channel_status_from_state repeats the test because
    // it can also be called directly with a state already loaded.
    if (!should_report_missing_configured_channel(agent, channel)) co_return std::nullopt;
    auto dir = agent_channel_data_dir(data, agent.id, channel.id);
    // Without a data folder there is no row, and the merge below leaves the channel out.
    if (!dir) co_return std::nullopt;
    // It reads the stored state.
    auto health = co_await runtime::blocking([&] { return std::make_shared<HealthManager>(*dir / "state.json"); });
    co_return configured_channel_status_from_state(agent, channel, co_await health->get_state());
}

// Output follows the configuration's channel order, with live rows the configuration does not list
// at the end. Configured [A, B] and live [C, A] give A live, B from disk if it is to be reported,
// then C.
runtime::awaitable<std::vector<ChannelStatus>> merge_configured_channel_statuses(std::filesystem::path data,
                                                                                 std::vector<ChannelStatus> live,
                                                                                 const AgentConfig& agent) {
    std::set<std::string> configured;
    for (const auto& channel : agent.channels) configured.insert(channel.id);
    std::map<std::string, ChannelStatus> filed;
    std::vector<ChannelStatus> extras;
    for (auto& row : live) {
        if (configured.contains(row.channel_id))
            filed.insert_or_assign(row.channel_id, std::move(row));
        else
            extras.push_back(std::move(row));
    }
    std::vector<ChannelStatus> out;
    for (const auto& channel : agent.channels) {
        if (auto it = filed.find(channel.id); it != filed.end()) {
            // Copied, not moved, so an id listed twice in the configuration gets a complete row
            // both times.
            out.push_back(it->second);
        } else if (auto stored = co_await configured_channel_status_from_disk(data, agent, channel)) {
            out.push_back(std::move(*stored));
        }
    }
    for (auto& row : extras) out.push_back(std::move(row));
    co_return out;
}

runtime::awaitable<std::optional<ChannelStatus>> agent_channel_status(AgentStatePtr agents, core::AppDirs dirs,
                                                                      std::string agent_id, std::string channel_id) {
    std::optional<ChannelStatusRef> ref;
    {
        auto guard = co_await agents->mutex.lock();
        if (auto a = agents->agents.find(agent_id); a != agents->agents.end()) {
            // An entry without a bot is not running and falls through to the stored state below.
            if (auto c = a->second.channels.find(channel_id); c != a->second.channels.end() && c->second.bot)
                ref = channel_status_ref(channel_id, c->second.bot);
        }
    }
    // The agents mutex is already released here, so waiting for the channel's health or router
    // does not block other users of the agent table.
    if (ref) co_return co_await live_channel_status(*ref);
    auto configs = co_await runtime::blocking([&dirs] { return read_agent_configs_from_disk(dirs.data); });
    for (const auto& agent : configs) {
        if (agent.id != agent_id) continue;
        for (const auto& channel : agent.channels)
            if (channel.id == channel_id)
                co_return co_await configured_channel_status_from_disk(dirs.data_or_local(), agent, channel);
        // The first agent with this id decides; if it lacks the channel, the answer is nullopt.
        break;
    }
    co_return std::nullopt;
}

namespace {

// Copies of what a status needs from a running agent, so that it can be built after the agents
// mutex is released.
struct RunningAgentRefs {
    std::string agent_id;
    std::string name;
    bool enabled = false;
    std::vector<ChannelStatusRef> refs;
};

// Must run under the agents mutex, since it walks the agent's channel map. Channels without a bot
// are left for the disk lookup.
RunningAgentRefs refs_of(const AgentInstance& agent) {
    RunningAgentRefs out{agent.agent_id, agent.config.name, agent.config.enabled, {}};
    for (const auto& [id, channel] : agent.channels)
        if (channel.bot) out.refs.push_back(channel_status_ref(id, channel.bot));
    return out;
}

// `data` holds the channels' stored states.
runtime::awaitable<AgentStatus> status_of(std::filesystem::path data, std::optional<RunningAgentRefs> running,
                                          const AgentConfig* record) {
    std::vector<ChannelStatus> live;
    // Moves only `refs` out; agent_id, name and enabled remain valid for the branch without a
    // record.
    if (running) live = co_await collect_channel_statuses(std::move(running->refs));
    AgentStatus status;
    // The saved record takes precedence over the running copy for name and enabled flag. Without a
    // record `running` must hold a value, as the other branch dereferences it unchecked; both
    // callers ensure this.
    if (record) {
        status.agent_id = record->id;
        status.agent_name = record->name;
        status.enabled = record->enabled;
        status.channels = co_await merge_configured_channel_statuses(std::move(data), std::move(live), *record);
    } else {
        status.agent_id = running->agent_id;
        status.agent_name = running->name;
        status.enabled = running->enabled;
        status.channels = std::move(live);
    }
    co_return status;
}

} // namespace

runtime::awaitable<AgentStatus> agent_status(AgentStatePtr agents, core::AppDirs dirs, std::string agent_id) {
    auto configs = co_await runtime::blocking([&dirs] { return read_agent_configs_from_disk(dirs.data); });
    // Points into `configs`, which therefore has to stay unchanged until status_of has finished.
    const AgentConfig* record = nullptr;
    for (const auto& agent : configs)
        if (agent.id == agent_id) {
            record = &agent;
            break;
        }
    std::optional<RunningAgentRefs> running;
    {
        auto guard = co_await agents->mutex.lock();
        if (auto a = agents->agents.find(agent_id); a != agents->agents.end()) running = refs_of(a->second);
    }
    // An agent found neither on disk nor running gives a disabled, nameless status with no
    // channels instead of an error. It also upholds status_of's need for at least one source.
    if (!running && !record) co_return AgentStatus{agent_id, "", false, {}};
    co_return co_await status_of(dirs.data_or_local(), std::move(running), record);
}

// Lists running agents first, in the order of the agent table, then agents that exist only in the
// configuration, in file order.
runtime::awaitable<std::vector<AgentStatus>> all_agents_status(AgentStatePtr agents, core::AppDirs dirs) {
    auto configs = co_await runtime::blocking([&dirs] { return read_agent_configs_from_disk(dirs.data); });
    std::map<std::string, const AgentConfig*> by_id;
    // emplace keeps the first record when an id occurs twice. The pointers refer into `configs`,
    // which must not be resized while they are in use.
    for (const auto& agent : configs) by_id.emplace(agent.id, &agent);
    std::vector<RunningAgentRefs> running;
    {
        auto guard = co_await agents->mutex.lock();
        for (const auto& [id, agent] : agents->agents) running.push_back(refs_of(agent));
    }
    std::vector<AgentStatus> out;
    std::set<std::string> done;
    for (auto& entry : running) {
        auto it = by_id.find(entry.agent_id);
        // Copied because `entry` is moved into status_of on the next line, while the id is still
        // needed for `done`.
        const std::string id = entry.agent_id;
        out.push_back(co_await status_of(dirs.data_or_local(), std::move(entry), it == by_id.end() ? nullptr : it->second));
        done.insert(id);
    }
    for (const auto& agent : configs) {
        if (done.contains(agent.id)) continue;
        auto rows = co_await merge_configured_channel_statuses(dirs.data_or_local(), {}, agent);
        // An agent that is not running appears only if at least one of its channels has a row; a
        // running agent is listed even with none.
        if (rows.empty()) continue;
        out.push_back(AgentStatus{agent.id, agent.name, agent.enabled, std::move(rows)});
        // Also keeps a repeated id in the configuration from producing a second entry.
        done.insert(agent.id);
    }
    co_return out;
}

runtime::awaitable<std::vector<ImConversation>> im_conversations(ImBotStatePtr bots, std::string bot_id) {
    std::vector<ImActiveSession> sessions;
    {
        // Both guards last until the sessions are copied, with the bots mutex taken before the
        // router's. An unknown bot, an empty pointer or a channel without a router gives an empty
        // list.
        auto guard = co_await bots->mutex.lock();
        auto it = bots->bots.find(bot_id);
        if (it == bots->bots.end() || !it->second) co_return std::vector<ImConversation>{};
        auto* parts = dynamic_cast<ChannelParts*>(it->second.get());
        if (!parts || !parts->router()) co_return std::vector<ImConversation>{};
        auto router_guard = co_await parts->router()->mutex.lock();
        sessions = parts->router()->router.active_sessions();
    }
    std::vector<ImConversation> rows;
    rows.reserve(sessions.size());
    for (auto& s : sessions) {
        // Type and source id are taken from the session key; this runs on the local copy with both
        // locks released.
        auto [type, source_id] = parse_session_key(s.session_key);
        rows.push_back(ImConversation{"", s.session_key, type, std::move(source_id), s.workspace_path, s.message_count,
                                      s.last_active});
    }
    co_return rows;
}

} // namespace pm::im
