/*
 * Connects the IM subsystem to the application's shared state. im_background gathers the parts
 * that IM operations need, and im_chat_command_seams turns such a context into callbacks for
 * saving and reloading settings from a chat. goal_im_channels gives the session goals a way to
 * find and message the chat bound to a session, without keeping the agent or bot state alive.
 */
#include "app/im_wiring.hpp"

#include "im/control/for_app.hpp"
#include "session_goal/manager.hpp"
#include "sidecar/registry.hpp"

namespace pm::app {

im::ImBackground im_background(const SharedState& state, std::shared_ptr<core::AppHandle> app) {
    im::ImBackground ctx;
    ctx.app = std::move(app);
    ctx.dirs = state.dirs;
    ctx.agents = state.agents;
    ctx.bots = state.im_bots;
    ctx.sidecars = state.sidecars;
    ctx.services = state.im_runtime;
    return ctx;
}

namespace {

// The parameters are taken by value so that they live in the coroutine's frame and outlast the
// caller's own objects across a suspension.
runtime::awaitable<Result<void>> reload_running_agent(im::ImBackground ctx, std::string agent_id,
                                                      im::AgentConfigPatch written) {
    // Both parts are needed for a reload; if either is null, the caller gets an error text and
    // nothing is read from disk.
    if (!ctx.agents || !ctx.services) co_return Unexpected(std::string("Agent runtime state is unavailable"));
    co_return co_await im::reload_agent_config_from_disk(ctx, std::move(agent_id), std::move(written));
}

} // namespace

// Each callback captures its own copy of the folder or of the whole context, so the seams stay
// usable after ctx is gone.
im::bot::ChannelControlSeams im_chat_command_seams(im::ImBackground ctx) {
    im::bot::ChannelControlSeams seams;
    seams.persist_bot_config_patch = [data_dir = ctx.dirs.home_data()](const std::string& bot_id,
                                                                       const im::BotConfigPatch& patch) {
        return im::persist_bot_config_patch(data_dir, bot_id, patch);
    };
    seams.read_available_providers = [data_dir = ctx.dirs.home_data()] {
        return im::read_available_providers_from_disk(data_dir);
    };
    seams.persist_agent_runtime_config = [data_dir = ctx.dirs.data](const std::string& agent_id, const Json& config) {
        im::AgentConfigPatch patch;
        // Only the runtime configuration is set; the patch's other fields keep their defaults.
        patch.runtime_config = std::optional<im::JsonValue>(im::JsonValue(config));
        return im::persist_agent_config_patch(data_dir, agent_id, patch);
    };
    seams.persist_agent_channel_model = [data_dir = ctx.dirs.data](const std::string& agent_id, const std::string& channel_id,
                                                                  const std::string& model) {
        return im::persist_agent_channel_model(data_dir, agent_id, channel_id, model);
    };
    // The whole context is captured, so its shared parts live at least as long as this callback.
    // The agent id arrives by reference but is copied into the coroutine's parameter at the call.
    seams.reload_agent_config = [ctx](const std::string& agent_id, im::AgentConfigPatch written) {
        return reload_running_agent(ctx, agent_id, std::move(written));
    };
    // The snapshot is built from the settings passed in at each call, not from values captured
    // when the seams were made.
    seams.session_freeze = [data_dir = ctx.dirs.home_data()](
                               const im::bot::ChannelSettingsSnapshot& s) -> std::optional<im::SessionFreeze> {
        return im::file_lock_session_freeze(data_dir, im::build_snapshot_from_values(
            s.provider_id, s.runtime, s.runtime_config, s.model, s.mcp_servers_json, s.provider_env, s.permission_mode));
    };
    return seams;
}

namespace {

// Holds the agent and bot state weakly and locks them anew for each query. Once a state has been
// released, the lock yields null and the IM functions are called with that.
class RunningChannelsForGoals : public session_goal::GoalImChannels {
public:
    RunningChannelsForGoals(std::weak_ptr<AgentState> agents, std::weak_ptr<ImBotState> bots,
                            std::optional<std::filesystem::path> data_dir)
        : agents_(std::move(agents)), bots_(std::move(bots)), data_dir_(std::move(data_dir)) {}

    runtime::awaitable<std::optional<session_goal::GoalChannelTarget>> find_channel_for_session(
        std::string session_id) override {
        // The locked pointers are temporaries of this expression, so they keep both states alive
        // until the awaited search finishes.
        auto target = co_await im::find_channel_for_session(std::move(session_id), agents_.lock(), bots_.lock());
        if (!target) co_return std::nullopt;
        session_goal::GoalChannelTarget out;
        out.chat_id = target->chat_id;
        out.label = target->channel_id;
        // Only a group chat sets the flag; every other source type leaves it false.
        out.silent_no_reply = target->source_type == im::ImSourceType::Group;
        // The callback keeps its own copy of the adapter, because target ends with this coroutine
        // while the push may be called later.
        out.push = [adapter = target->adapter](std::string chat_id, std::string text) {
            return im::push_text_preferring_stream(adapter, std::move(chat_id), std::move(text));
        };
        co_return out;
    }

    runtime::awaitable<std::vector<std::string>> bound_session_ids() override {
        co_return co_await im::bound_session_ids(agents_.lock(), bots_.lock(), data_dir_);
    }

private:
    std::weak_ptr<AgentState> agents_;
    std::weak_ptr<ImBotState> bots_;
    std::optional<std::filesystem::path> data_dir_;
};

} // namespace

// Callers see only the interface, as the class itself is local to this source.
std::shared_ptr<session_goal::GoalImChannels> goal_im_channels(std::weak_ptr<AgentState> agents,
                                                               std::weak_ptr<ImBotState> bots,
                                                               std::optional<std::filesystem::path> data_dir) {
    return std::make_shared<RunningChannelsForGoals>(std::move(agents), std::move(bots), std::move(data_dir));
}

} // namespace pm::app
