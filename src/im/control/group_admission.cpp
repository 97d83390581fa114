/*
 * Carries a decision on one group into the channel's live permission list, its entry in
 * config.json and the events sent to the front end. The channel is looked up first and its shared
 * handles are copied out, so the map locks are free again before the list is locked, the file
 * written or a message sent. A failed save ends the call before the greeting and the events, while
 * a failed greeting is just logged.
 */
#include "im/control/group_admission.hpp"

#include "core/app_handle.hpp"
#include "core/logger.hpp"
#include "im/control/config_patch.hpp"
#include "im/control/control_view.hpp"
#include "im/model/running.hpp"
#include "im/router/channel_control.hpp"
#include "pm/json.hpp"

namespace pm::im {
namespace {

using core::LogLevel;
using core::unified_log;

constexpr const char* kGroupApprovedGreeting = "✅ 群聊已授权！所有成员现在可以 @我 提问互动。";

// Owning handles copied out under a map lock and used after it; they stay valid if the channel
// leaves the map meanwhile.
struct GroupContext {
    SharedCellPtr<std::vector<GroupPermission>> permissions;
    std::shared_ptr<SharedGroupHistory> history;
    std::shared_ptr<AnyAdapter> adapter;
    std::string platform;
};

std::optional<GroupContext> context_of(const ChannelViewPtr& instance) {
    auto control = control_view_of(instance);
    if (!control) return std::nullopt;
    return GroupContext{control->group_permissions(), control->group_history(), control->adapter(), instance->platform().text()};
}

runtime::awaitable<Result<GroupContext>> resolve_group_context(const ImBackground& ctx, const std::string& bot_id) {
    {
        auto guard = co_await ctx.agents->mutex.lock();
        // The caller knows the channel's id but not its agent, so the agents are searched in turn.
        // An entry that offers no control view does not end the search.
        for (const auto& [agent_id, agent] : ctx.agents->agents) {
            auto it = agent.channels.find(bot_id);
            if (it == agent.channels.end()) continue;
            if (auto found = context_of(it->second.bot)) co_return std::move(*found);
        }
    }
    if (ctx.bots) {
        auto guard = co_await ctx.bots->mutex.lock();
        if (auto it = ctx.bots->bots.find(bot_id); it != ctx.bots->bots.end())
            if (auto found = context_of(it->second)) co_return std::move(*found);
    }
    co_return Unexpected(std::string("Bot not running"));
}

// The word goes out in the event's "event" member as well as in the log, so changing one changes
// what listeners receive.
const char* decision_word(GroupDecision d) {
    switch (d) {
    case GroupDecision::Approve: return "approved";
    case GroupDecision::Reject: return "rejected";
    case GroupDecision::Remove: return "removed";
    }
    return "";
}

} // namespace

runtime::awaitable<Result<void>> decide_group(const ImBackground& ctx, GroupDecision decision, std::string bot_id,
                                              std::string group_id) {
    auto group = PM_CO_TRY(co_await resolve_group_context(ctx, bot_id));
    if (decision == GroupDecision::Approve) {
        // Approval needs an entry that is already listed; an unknown group is an error, with
        // nothing changed or written. Rejecting or removing an unknown group erases nothing and
        // goes on to the save.
        auto guard = co_await group.permissions->lock().write();
        auto& list = group.permissions->value();
        auto it = std::find_if(list.begin(), list.end(), [&](const GroupPermission& g) { return g.group_id == group_id; });
        if (it == list.end()) co_return Unexpected("Group " + group_id + " not found in permissions");
        it->status = GroupPermissionStatus::Approved;
    } else {
        {
            auto guard = co_await group.permissions->lock().write();
            std::erase_if(group.permissions->value(), [&](const GroupPermission& g) { return g.group_id == group_id; });
        }
        if (group.history) {
            auto guard = co_await group.history->mutex.lock();
            // For the platform text "x" and the group "42" the key is "im:x:group:42".
            group.history->history.clear("im:" + group.platform + ":group:" + group_id);
        }
    }
    // Copied under a read lock of its own: a pending entry the channel added meanwhile is kept too.
    BotConfigPatch patch;
    // The patch carries the channel's whole list, not just the group decided on.
    patch.group_permissions = co_await group.permissions->get();
    Result<void> written;
    try {
        // The job borrows these by reference, which holds because this coroutine waits here until
        // the job has ended.
        written = co_await runtime::blocking(
            [&ctx, &bot_id, &patch] { return persist_bot_config_patch(ctx.dirs.home_data(), bot_id, patch); });
    } catch (const std::exception& e) {
        co_return Unexpected(std::string("offload: ") + e.what());
    }
    if (!written) co_return Unexpected(written.error());

    if (decision == GroupDecision::Approve) {
        // Sent after the save, so a group is not greeted for an approval that could not be stored.
        Result<void> sent = group.adapter ? co_await group.adapter->send_message(group_id, kGroupApprovedGreeting)
                                          : Result<void>(Unexpected(std::string("channel has no adapter")));
        if (!sent) unified_log(LogLevel::Warn, "[im-cmd] send_message (group approved) failed: " + sent.error());
    }
    // Without an app handle the decision still stands; the events are left out.
    if (ctx.app) {
        OrderedJson changed = OrderedJson::object();
        changed["botId"] = bot_id;
        changed["event"] = decision_word(decision);
        (void)ctx.app->emit_all("im:group-permission-changed", changed);
        OrderedJson config = OrderedJson::object();
        config["botId"] = bot_id;
        (void)ctx.app->emit_all("im:bot-config-changed", config);
    }
    unified_log(LogLevel::Info, std::string("[im] Group ") + decision_word(decision) + ": " + group_id + " for bot " + bot_id);
    co_return Result<void>{};
}

} // namespace pm::im
