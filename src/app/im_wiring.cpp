#include "app/im_wiring.hpp"

#include "im/adapter/reply_router.hpp"
#include "im/router/session_lookup.hpp"
#include "session_goal/manager.hpp"
#include "sidecar/manager.hpp"

namespace pm::app {

im::ImBackground im_background(const SharedState& state, std::shared_ptr<core::AppHandle> app) {
    im::ImBackground ctx;
    ctx.app = std::move(app);
    ctx.data_dir = state.data_dir;
    ctx.agents = state.agents;
    ctx.bots = state.im_bots;
    ctx.sidecars = state.sidecars;
    ctx.services = state.im_runtime;
    return ctx;
}

namespace {

class RunningChannelsForGoals : public session_goal::GoalImChannels {
public:
    RunningChannelsForGoals(std::weak_ptr<AgentState> agents, std::weak_ptr<ImBotState> bots,
                            std::optional<std::filesystem::path> data_dir)
        : agents_(std::move(agents)), bots_(std::move(bots)), data_dir_(std::move(data_dir)) {}

    runtime::awaitable<std::optional<session_goal::GoalChannelTarget>> find_channel_for_session(
        std::string session_id) override {
        auto target = co_await im::find_channel_for_session(std::move(session_id), agents_.lock(), bots_.lock());
        if (!target) co_return std::nullopt;
        session_goal::GoalChannelTarget out;
        out.chat_id = target->chat_id;
        out.label = target->channel_id;
        out.silent_no_reply = target->source_type == im::ImSourceType::Group;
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

std::shared_ptr<session_goal::GoalImChannels> goal_im_channels(std::weak_ptr<AgentState> agents,
                                                               std::weak_ptr<ImBotState> bots,
                                                               std::optional<std::filesystem::path> data_dir) {
    return std::make_shared<RunningChannelsForGoals>(std::move(agents), std::move(bots), std::move(data_dir));
}

} // namespace pm::app
