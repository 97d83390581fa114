// im/bot/approvals.hpp: a channel's tool approvals: who may decide one, and the task that
// forwards each decision to the sidecar that asked and marks the prompt in the chat.
#pragma once
#include "im/adapter/adapter.hpp"
#include "im/adapter/reply_router.hpp"
#include "im/model/inbound_events.hpp"
#include "im/model/running.hpp"
#include "net/loopback_client.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::im::bot {

using runtime::awaitable;

// Only the user whose message started the turn, or one of the channel's allowed users, decides.
bool may_decide_approval(const PendingApproval& approval, std::string_view sender_id,
                         const std::vector<std::string>& allowed_users);

// "approved" or "denied", as the prompt shows a decision.
std::string_view approval_prompt_status(std::string_view decision);

struct ApprovalTaskArgs {
    ShutdownReceiver shutdown;
    std::shared_ptr<runtime::Channel<ApprovalCallback>> callbacks;
    PendingApprovals pending;
    SharedCellPtr<std::vector<std::string>> allowed_users;
    net::LoopbackClient client;
    AnyAdapter adapter;
};
// Runs until the shutdown signal or until the callback channel is closed.
awaitable<void> run_approval_task(ApprovalTaskArgs args);

} // namespace pm::im::bot
