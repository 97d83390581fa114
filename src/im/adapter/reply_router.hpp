// im/adapter/reply_router.hpp: turns one session sidecar's IM events into chat messages: the
// "思考中…" placeholder, throttled draft edits, final blocks, errors, approval prompts and
// questions, the bridge's request-scoped hand-off, and loss warnings.
#pragma once
#include "im/adapter/adapter.hpp"
#include "im/model/util.hpp"
#include "net/loopback_client.hpp"
#include "pm/json_fwd.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace pm::im {

struct PendingApproval {
    std::string chat_id;
    std::string card_message_id;  // empty when the prompt has no id
    runtime::Clock::time_point created_at;
    std::uint16_t sidecar_port = 0;
    // The sender whose message started the reply: only they may decide.
    std::optional<std::string> requester;
};

struct PendingQuestion {
    std::string chat_id;
    std::string card_message_id;
    std::vector<AskUserQuestionItem> questions;
    std::optional<std::string> sender_id;
    runtime::Clock::time_point created_at;
    std::uint16_t sidecar_port = 0;
    bool is_group = false;
    // In a group only the sender who asked may answer.
    bool requester_only = false;
};

template <class T>
struct SharedMap {
    runtime::AsyncMutex mutex;
    std::unordered_map<std::string, T> map;
};
using PendingApprovals = std::shared_ptr<SharedMap<PendingApproval>>;
using PendingQuestions = std::shared_ptr<SharedMap<PendingQuestion>>;

struct ReplyOutcome {
    bool silent = false;
    // The session id the terminal event reports ("data.sessionId"), filled by the consumer.
    std::optional<std::string> session_id;
    bool operator==(const ReplyOutcome&) const = default;
};

struct ReplySlot {
    std::string request_id;
    std::string chat_id;
    std::string message_id;
    std::optional<std::string> sender_id;
    std::string text;
    std::string last_block_text;
    std::optional<std::string> draft_message_id;
    std::optional<std::string> placeholder_message_id;
    std::optional<std::string> stream_id;
    runtime::Clock::time_point last_edit_at;
    std::uint32_t stream_sequence = 0;
    bool is_group = false;
    bool request_scoped = false;
    bool group_activation_always = false;
    bool finalized = false;
    bool output_started = false;
    bool dispatch_started = false;
    bool done = false;
};

// What `register` needs of a group message's context: its activation mode.
struct ReplyGroupContext {
    bool activation_always = false;
};

class ReplyRouter {
public:
    ReplyRouter(PendingApprovals approvals, PendingQuestions questions);

    // Nothing changes when the request id already has a slot.
    void register_slot(std::string request_id, std::string chat_id, std::string message_id, bool is_group,
                       std::optional<std::string> sender_id, std::optional<ReplyGroupContext> group_context,
                       bool request_scoped);
    void unregister(const std::string& request_id);
    // Present when this event ended its request; the caller then removes the slot.
    awaitable<std::optional<ReplyOutcome>> dispatch(const Json& event, const AnyAdapter& adapter, std::uint16_t port);

    std::size_t slot_count() const { return slots_.size(); }
    const ReplySlot* slot(const std::string& request_id) const;
    const PendingApprovals& pending_approvals() const { return approvals_; }
    const PendingQuestions& pending_questions() const { return questions_; }

private:
    awaitable<void> handle_session_event(const std::string& type, const Json& event, const AnyAdapter& adapter);
    awaitable<std::optional<ReplyOutcome>> dispatch_edit_based(const std::string& type, const std::string& request_id,
                                                               const Json& event, const AnyAdapter& adapter,
                                                               std::uint16_t port);
    awaitable<std::optional<ReplyOutcome>> dispatch_openclaw_reply(const std::string& type, const std::string& request_id,
                                                                   const Json& event, const AnyAdapter& adapter,
                                                                   std::uint16_t port);
    awaitable<void> handle_question_request(const Json& event, const AnyAdapter& adapter, const std::string& request_id,
                                            std::uint16_t port);
    awaitable<void> handle_question_expired(const Json& event, const AnyAdapter& adapter);

    std::map<std::string, ReplySlot> slots_;  // ordered: gap warnings visit chats in a stable order
    PendingApprovals approvals_;
    PendingQuestions questions_;
    net::LoopbackClient client_;
};

struct SharedReplyRouter {
    SharedReplyRouter(PendingApprovals approvals, PendingQuestions questions)
        : router(std::move(approvals), std::move(questions)) {}
    runtime::AsyncMutex mutex;
    ReplyRouter router;
};
using ReplyRouterHandle = std::shared_ptr<SharedReplyRouter>;

ReplyRouterHandle shared_router(PendingApprovals approvals, PendingQuestions questions);

// The text itself, or the "text" of the first of its "finalPayloads".
std::optional<std::string> terminal_text(const Json* value);

// Replaces a block's streamed draft by its final text (or sends it anew); failures are logged.
awaitable<void> finalize_block(std::optional<std::string> draft_message_id, const AnyAdapter& adapter,
                               std::string chat_id, std::string text);
// A finished text that was never streamed.
awaitable<Result<void>> push_text_preferring_stream(const AnyAdapter& adapter, std::string chat_id, std::string text);

inline constexpr std::string_view kThinkingPlaceholder = "思考中…";
inline constexpr std::string_view kSecretQuestionNotice =
    "本次提问包含敏感输入，IM 渠道暂不支持安全收集，已自动取消。请在桌面端继续，或改用非敏感文本。";

} // namespace pm::im
