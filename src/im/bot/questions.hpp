// im/bot/questions.hpp: answers to an agent's structured questions: a chat's text reply read
// against the open question's choices, and the task that forwards every answer (or the user's
// cancellation) to the sidecar that asked and marks the question card done.
#pragma once
#include "im/adapter/adapter.hpp"
#include "im/adapter/reply_router.hpp"
#include "im/model/inbound_events.hpp"
#include "im/model/util.hpp"
#include "net/loopback_client.hpp"
#include "pm/result.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::im::bot {

using runtime::awaitable;
// Question key (its id, else its position from 0) to answer text.
using QuestionAnswers = std::map<std::string, std::string>;

inline constexpr std::string_view kQuestionForwardFailedText = "提交失败，请稍后重试，或再次点击卡片/重新回复答案。";
inline constexpr std::string_view kSecretQuestionCancelledText =
    "本次提问包含敏感输入，IM 渠道暂不支持安全收集，已取消。请在桌面端继续。";

// The label of the option a piece names: its number from 1, or its exact label.
std::optional<std::string> resolve_option_label(const std::vector<AskUserQuestionOption>& options, std::string_view piece);
// One answer against one question: an error text, nothing (left unanswered) or the answer.
Result<std::optional<std::string>> normalize_question_answer(const AskUserQuestionItem& question, std::string_view answer);
// A chat's text reply to a whole request: an error text, nothing (the user cancelled) or the
// answers. A request with a secret question is always cancelled.
Result<std::optional<QuestionAnswers>> parse_question_text_answers(const std::vector<AskUserQuestionItem>& questions,
                                                                   std::string_view text);
// The text the main loop sends back for a parse error.
std::string question_parse_error_reply(std::string_view error);

// The open question a chat's text answers: entries of the chat that the sender may answer, the
// newest when several (a Warn line then). The request id and a copy of the entry.
struct OpenQuestion {
    std::string request_id;
    PendingQuestion entry;
};
awaitable<std::optional<OpenQuestion>> open_question_for_text(SharedMap<PendingQuestion>& pending,
                                                              const std::string& chat_id,
                                                              const std::string& sender_id);

struct QuestionTaskArgs {
    ShutdownReceiver shutdown;
    std::shared_ptr<runtime::Channel<QuestionCallback>> callbacks;
    PendingQuestions pending;
    net::LoopbackClient client;
    AnyAdapter adapter;
};
// Runs until the shutdown signal or until the callback channel is closed.
awaitable<void> run_question_task(QuestionTaskArgs args);

} // namespace pm::im::bot
