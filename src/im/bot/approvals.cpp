/*
 * Settles approval callbacks one at a time against a map of pending approvals shared under a
 * mutex. A callback must match an entry and come from a sender entitled to decide. The entry is
 * then taken out, the decision is posted over loopback to the port it recorded, and the chat
 * prompt is updated. Each callback is finished before the next is received, so a slow sidecar
 * delays those queued behind it.
 */
#include "im/bot/approvals.hpp"

#include "core/logger.hpp"
#include "im/bot/tasks.hpp"
#include "net/http_types.hpp"
#include "pm/json.hpp"
#include "pm/json_write.hpp"

#include <algorithm>
#include <chrono>

namespace pm::im::bot {
namespace {

using core::LogLevel;
using core::unified_log;

// The approval task's own client allows a whole request this long.
constexpr std::chrono::seconds kForwardTimeout{30};

// For log lines only; lookups and the forwarded body use the full id. substr clamps, so an id
// shorter than 16 bytes comes back whole.
std::string cut16(std::string_view id) { return std::string(id.substr(0, 16)); }

} // namespace

bool may_decide_approval(const PendingApproval& approval, std::string_view sender_id,
                         const std::vector<std::string>& allowed_users) {
    // Checked first so that a callback without a sender cannot match an empty requester or an
    // empty list item.
    if (sender_id.empty()) return false;
    // With no recorded requester, the allowed list alone decides.
    if (approval.requester && *approval.requester == sender_id) return true;
    return std::find(allowed_users.begin(), allowed_users.end(), sender_id) != allowed_users.end();
}

// Only the exact string "deny" yields "denied"; every other value yields "approved".
std::string_view approval_prompt_status(std::string_view decision) { return decision == "deny" ? "denied" : "approved"; }

awaitable<void> run_approval_task(ApprovalTaskArgs args) {
    while (true) {
        // A closed or cancelled shutdown signal both mean stop; a cancellation never turns back.
        auto next = co_await runtime::with_cancellation(args.callbacks->recv(), args.shutdown);
        if (!next || !*next) break;
        ApprovalCallback callback = std::move(**next);
        const std::string rid = cut16(callback.request_id);
        // Read anew for each callback, so a changed list applies from the next one, and before
        // locking, so the map's mutex is not held across this await. Without a cell only the
        // requester can decide.
        const std::vector<std::string> allowed = args.allowed_users ? co_await args.allowed_users->get()
                                                                    : std::vector<std::string>{};

        std::optional<PendingApproval> entry;
        bool refused = false;
        {
            // Check and removal share one lock, so of two callbacks for the same id only the first
            // is forwarded; the second finds no entry. The block ends before the request, which
            // may take 30 seconds.
            auto guard = co_await args.pending->mutex.lock();
            if (auto it = args.pending->map.find(callback.request_id); it != args.pending->map.end()) {
                if (may_decide_approval(it->second, callback.sender_id, allowed)) {
                    // Moved out before the erase, which destroys the element; the port and prompt
                    // ids are needed below.
                    entry = std::move(it->second);
                    args.pending->map.erase(it);
                } else {
                    refused = true;  // the entry stays for the requester
                }
            }
        }
        if (refused) {
            unified_log(LogLevel::Warn, "[im] Ignoring approval callback from non-requester rid=" + rid);
            continue;
        }
        if (!entry) {
            unified_log(LogLevel::Warn, "[im] Approval callback for unknown request_id: " + rid);
            continue;
        }

        const Json body{{"requestId", callback.request_id}, {"decision", callback.decision}};
        auto reply = co_await args.client.request(entry->sidecar_port, "POST", "/api/im/permission-response",
                                                  {{"Content-Type", "application/json"}},
                                                  dump_compact(body),
                                                  kForwardTimeout);
        if (!reply) {
            unified_log(LogLevel::Error, "[im] Approval forward error: " + reply.error());
        } else if (reply->status >= 200 && reply->status <= 299) {
            unified_log(LogLevel::Info, "[im] Approval forwarded: rid=" + rid + ", decision=" + callback.decision);
        } else {
            // Status 503 with reason "Busy" logs as "503 Busy".
            const std::string status = reply->reason.empty() ? net::status_with_reason(reply->status)
                                                             : std::to_string(reply->status) + " " + reply->reason;
            unified_log(LogLevel::Error, "[im] Approval forward failed: HTTP " + status);
        }
        // The prompt shows the decision whatever the sidecar answered.
        if (!entry->card_message_id.empty())
            (void)co_await args.adapter.update_approval_status(entry->chat_id, entry->card_message_id,
                                                               std::string(approval_prompt_status(callback.decision)));
    }
    unified_log(LogLevel::Info, "[im] Approval handler exited");
}

awaitable<void> run_approval_task(BotContextPtr ctx) {
    // Only the parts the task needs: the context itself is not kept alive by the task.
    return run_approval_task(ApprovalTaskArgs{ctx->shutdown, ctx->queues.approvals, ctx->pending_approvals,
                                              ctx->settings.allowed_users, ctx->approval_client, *ctx->adapter});
}

} // namespace pm::im::bot
