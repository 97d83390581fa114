#include "tasks/inbox/types.hpp"

#include "pm/ids.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "tasks/task.hpp"

namespace pm::tasks::inbox {

std::string_view kind_display(InboxMessageKind kind) {
    switch (kind) {
    case InboxMessageKind::request: return "Request";
    case InboxMessageKind::reply: return "Reply";
    case InboxMessageKind::event: return "Event";
    }
    return "Request";
}

namespace {
const char* kind_word(InboxMessageKind kind) {
    switch (kind) {
    case InboxMessageKind::request: return "request";
    case InboxMessageKind::reply: return "reply";
    case InboxMessageKind::event: return "event";
    }
    return "request";
}
} // namespace

PendingInboxMessage PendingInboxMessage::new_request(std::string from_session_id, std::string from_label,
                                                     std::string to_session_id, std::string text, bool reply_back) {
    PendingInboxMessage m;
    m.message_id = uuid_v4();
    m.from_session_id = std::move(from_session_id);
    m.from_label = std::move(from_label);
    m.to_session_id = std::move(to_session_id);
    m.text = std::move(text);
    m.reply_back = reply_back;
    m.timestamp_ms = now_ms();
    return m;
}

Result<PendingInboxMessage> inbox_message_from_json(const Json& value) {
    JsonFields r(value, "");
    PM_TRY_VOID(r.check_object());
    PendingInboxMessage m;
    m.message_id = PM_TRY(r.string("messageId"));
    m.from_session_id = PM_TRY(r.string("fromSessionId"));
    m.from_label = PM_TRY(r.opt_string("fromLabel")).value_or("");
    m.to_session_id = PM_TRY(r.string("toSessionId"));
    m.text = PM_TRY(r.string("text"));
    m.reply_back = PM_TRY(r.boolean("replyBack"));
    m.timestamp_ms = PM_TRY(r.opt_int64("timestampMs")).value_or(0);
    if (auto kind = PM_TRY(r.opt_string("kind"))) {
        if (*kind == "request") m.kind = InboxMessageKind::request;
        else if (*kind == "reply") m.kind = InboxMessageKind::reply;
        else if (*kind == "event") m.kind = InboxMessageKind::event;
        else return error("kind: unknown variant `" + *kind + "`, expected one of `request`, `reply`, `event`");
    }
    m.in_reply_to = PM_TRY(r.opt_string("inReplyTo"));
    if (auto it = value.find("sessionEvent"); it != value.end() && !it->is_null()) m.session_event_json = dump_compact(*it);
    return m;
}

void inbox_message_to_ordered(const PendingInboxMessage& m, OrderedJson& out) {
    out = OrderedJson::object();
    out["messageId"] = m.message_id;
    out["fromSessionId"] = m.from_session_id;
    out["fromLabel"] = m.from_label;
    out["toSessionId"] = m.to_session_id;
    out["text"] = m.text;
    out["replyBack"] = m.reply_back;
    out["timestampMs"] = m.timestamp_ms;
    out["kind"] = kind_word(m.kind);
    out["inReplyTo"] = m.in_reply_to ? OrderedJson(*m.in_reply_to) : OrderedJson(nullptr);
    OrderedJson event = nullptr;
    if (m.session_event_json) {
        auto parsed = parse_ordered_json(*m.session_event_json);
        if (parsed) event = std::move(*parsed);
    }
    out["sessionEvent"] = std::move(event);
}

OrderedJson deliver_outcome_to_ordered(const DeliverOutcome& o) {
    OrderedJson out = OrderedJson::object();
    switch (o.status) {
    case DeliverOutcome::Status::delivered:
        out["status"] = "delivered";
        out["message_id"] = o.message_id;
        break;
    case DeliverOutcome::Status::session_not_found: out["status"] = "session_not_found"; break;
    case DeliverOutcome::Status::delivery_failed:
        out["status"] = "delivery_failed";
        out["reason"] = o.reason;
        break;
    case DeliverOutcome::Status::rejected:
        out["status"] = "rejected";
        out["reason"] = o.reason;
        break;
    }
    return out;
}

Result<FreshSessionStartRequest> fresh_start_request_from_json(const Json& value) {
    JsonFields r(value, "");
    PM_TRY_VOID(r.check_object());
    FreshSessionStartRequest q;
    q.agent_id = PM_TRY(r.string("agentId"));
    q.workspace_path = PM_TRY(r.string("workspacePath"));
    q.from_session_id = PM_TRY(r.string("fromSessionId"));
    q.from_label = PM_TRY(r.string("fromLabel"));
    q.prompt = PM_TRY(r.string("prompt"));
    q.reply_back = PM_TRY(r.boolean("replyBack"));
    return q;
}

OrderedJson fresh_start_outcome_to_ordered(const FreshSessionStartOutcome& o) {
    OrderedJson out = OrderedJson::object();
    out["status"] = o.status;
    out["agentId"] = o.agent_id;
    out["sessionId"] = o.session_id;
    out["messageId"] = o.message_id;
    out["replyBack"] = o.reply_back;
    if (o.reason) out["reason"] = *o.reason;
    return out;
}

Result<SessionWatchRequest> session_watch_request_from_json(const Json& value) {
    JsonFields r(value, "");
    PM_TRY_VOID(r.check_object());
    SessionWatchRequest q;
    q.watch_id = PM_TRY(r.string("watchId"));
    q.watcher_session_id = PM_TRY(r.string("watcherSessionId"));
    q.watcher_resume_workspace_path = PM_TRY(r.opt_string("watcherResumeWorkspacePath"));
    q.target_session_id = PM_TRY(r.string("targetSessionId"));
    q.target_label = PM_TRY(r.opt_string("targetLabel")).value_or("");
    return q;
}

OrderedJson session_watch_result_to_ordered(const SessionWatchResult& w) {
    OrderedJson out = OrderedJson::object();
    out["watchId"] = w.watch_id;
    out["targetSessionId"] = w.target_session_id;
    out["targetStateAtRegistration"] = w.target_state_at_registration;
    out["delivery"] = w.delivery;
    if (w.final_state) out["finalState"] = *w.final_state;
    if (w.terminal_reason) out["terminalReason"] = *w.terminal_reason;
    if (w.latest_result) out["latestResult"] = *w.latest_result;
    return out;
}

} // namespace pm::tasks::inbox
