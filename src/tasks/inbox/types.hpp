// tasks/inbox/types.hpp: the records of the inbox: a message from one agent session to another,
// the outcome of delivering it, and the requests and results of fresh session starts and
// session watches.
#pragma once
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pm::tasks::inbox {

enum class InboxMessageKind { request, reply, event };
// "Request", "Reply", "Event" (log lines).
std::string_view kind_display(InboxMessageKind kind);

struct PendingInboxMessage {
    std::string message_id;
    std::string from_session_id;
    std::string from_label;
    std::string to_session_id;
    std::string text;
    bool reply_back = false;
    std::int64_t timestamp_ms = 0;
    InboxMessageKind kind = InboxMessageKind::request;
    std::optional<std::string> in_reply_to;
    std::optional<std::string> session_event_json;  // any JSON value, kept as its compact text

    // A request with a fresh message id and the current time.
    static PendingInboxMessage new_request(std::string from_session_id, std::string from_label,
                                           std::string to_session_id, std::string text, bool reply_back);
};
Result<PendingInboxMessage> inbox_message_from_json(const Json& value);
// All ten keys, "inReplyTo" and "sessionEvent" as null when empty.
void inbox_message_to_ordered(const PendingInboxMessage& message, OrderedJson& out);

struct DeliverOutcome {
    enum class Status { delivered, session_not_found, delivery_failed, rejected };
    Status status = Status::delivered;
    std::string message_id;  // delivered
    std::string reason;      // delivery_failed, rejected
};
// {"status": ..., "message_id" | "reason"}.
OrderedJson deliver_outcome_to_ordered(const DeliverOutcome& outcome);

struct FreshSessionStartRequest {
    std::string agent_id;
    std::string workspace_path;
    std::string from_session_id;
    std::string from_label;
    std::string prompt;
    bool reply_back = false;
};
Result<FreshSessionStartRequest> fresh_start_request_from_json(const Json& value);

struct FreshSessionStartOutcome {
    std::string status;  // accepted, unconfirmed, rejected, delivery_failed
    std::string agent_id;
    std::string session_id;
    std::string message_id;
    bool reply_back = false;
    std::optional<std::string> reason;
};
OrderedJson fresh_start_outcome_to_ordered(const FreshSessionStartOutcome& outcome);

struct SessionWatchRequest {
    std::string watch_id;
    std::string watcher_session_id;
    std::optional<std::string> watcher_resume_workspace_path;
    std::string target_session_id;
    std::string target_label;
};
Result<SessionWatchRequest> session_watch_request_from_json(const Json& value);

struct SessionWatchResult {
    std::string watch_id;
    std::string target_session_id;
    std::string target_state_at_registration;
    std::string delivery;  // registered, already_idle, error
    std::optional<std::string> final_state;
    std::optional<std::string> terminal_reason;
    std::optional<std::string> latest_result;
};
OrderedJson session_watch_result_to_ordered(const SessionWatchResult& result);

} // namespace pm::tasks::inbox
