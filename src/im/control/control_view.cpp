/*
 * Gives a running channel a control view. A channel that implements the view itself is returned as
 * it is; a bot instance is wrapped in a small adapter that forwards to the instance and its
 * context at the time of the call, so it has no settings of its own to go stale.
 */
#include "im/control/control_view.hpp"

#include "im/bot/instance.hpp"

namespace pm::im {
namespace {

class BotInstanceControlView final : public ChannelControlView {
public:
    explicit BotInstanceControlView(bot::ImBotInstancePtr instance) : instance_(std::move(instance)) {}

    runtime::Clock::time_point started_at() const override { return instance_->started_at; }
    std::string bind_code() const override { return instance_->bind_code(); }
    std::optional<std::string> started_provider_id() const override { return instance_->config().provider_id; }
    ChannelLiveCells live_cells() const override {
        const auto& s = instance_->context()->settings;
        return ChannelLiveCells{s.runtime, s.runtime_config, s.model, s.mcp_servers_json, s.provider_env, s.permission_mode};
    }
    SharedCellPtr<bool> group_activation_always() const override {
        return instance_->context()->settings.group_activation_always;
    }
    SharedCellPtr<std::vector<GroupPermission>> group_permissions() const override {
        return instance_->context()->settings.group_permissions;
    }
    std::shared_ptr<SharedGroupHistory> group_history() const override { return instance_->context()->group_history; }
    std::shared_ptr<AnyAdapter> adapter() const override { return instance_->adapter(); }

private:
    // Shared ownership: the instance stays alive while a view of it is held, even if its map entry
    // goes.
    bot::ImBotInstancePtr instance_;
};

} // namespace

std::shared_ptr<ChannelControlView> control_view_of(const ChannelViewPtr& channel) {
    if (!channel) return nullptr;
    // The channel's own view comes first, so the wrapper is made just for channels without one.
    if (auto own = std::dynamic_pointer_cast<ChannelControlView>(channel)) return own;
    if (auto instance = bot::as_bot_instance(channel)) return std::make_shared<BotInstanceControlView>(std::move(instance));
    return nullptr;
}

} // namespace pm::im
