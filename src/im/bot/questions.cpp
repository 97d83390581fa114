/*
 * Reads a chat's text reply against a pending question and forwards finished answers to the
 * sidecar that asked. The parsing half is pure: a whole reply is split per question, and each part
 * is checked against that question's options and reduced to label text. The task half takes
 * callbacks from a channel one at a time, looks up the request in the shared pending map, and
 * posts the answers. An entry leaves the map only after the sidecar accepts them, so a failed
 * forward can be retried. The map's mutex is not held while a request is in flight.
 */
#include "im/bot/questions.hpp"

#include "core/logger.hpp"
#include "im/bot/tasks.hpp"
#include "im/adapter/message_text.hpp"
#include "net/http_types.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"

#include <charconv>
#include <chrono>

namespace pm::im::bot {
namespace {

using core::LogLevel;
using core::unified_log;

// The question task's own client allows a whole request this long.
constexpr std::chrono::seconds kQuestionForwardTimeout{30};
constexpr std::string_view kFullWidthComma = "\xEF\xBC\x8C";  // U+FF0C

// Shortens an id for log lines; lookups and the forwarded body keep the full one. Ids under 16
// bytes pass through whole.
std::string question_id16(std::string_view id) { return std::string(id.substr(0, 16)); }

bool is_cancel_word(std::string_view trimmed) {
    if (trimmed == "取消" || trimmed == "退出") return true;
    constexpr std::string_view cancel = "cancel";
    if (trimmed.size() != cancel.size()) return false;
    for (std::size_t i = 0; i < cancel.size(); ++i) {
        char c = trimmed[i];
        // Folds ASCII letters only, so "Cancel" and "CANCEL" both match without depending on a
        // locale.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != cancel[i]) return false;
    }
    return true;
}

// Digits with at most one leading "+", fitting in 64 bits.
std::optional<std::uint64_t> option_number(std::string_view piece) {
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    for (char c : piece)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    // Out-of-range digits set `ec`, so an oversized number becomes "not a number" and can still
    // match a label.
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    return n;
}

// Empty pieces are kept: "1,,3" gives "1", "" and "3", and "1," gives "1" and "". The views point
// into `text`, which must outlive them.
std::vector<std::string_view> split_at_commas(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    std::size_t i = 0;
    // Walking byte by byte is sound in UTF-8: neither the ASCII comma nor the lead byte of U+FF0C
    // can occur inside another character.
    while (i < text.size()) {
        if (text[i] == ',') {
            pieces.push_back(text.substr(start, i - start));
            start = ++i;
        } else if (text.substr(i).starts_with(kFullWidthComma)) {
            pieces.push_back(text.substr(start, i - start));
            i += kFullWidthComma.size();
            start = i;
        } else {
            ++i;
        }
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

// The index fallback gives a question without an id a key, such as "0" for the first.
std::string question_key(const AskUserQuestionItem& question, std::size_t index) {
    return question.id ? *question.id : std::to_string(index);
}

} // namespace

std::optional<std::string> resolve_option_label(const std::vector<AskUserQuestionOption>& options, std::string_view piece) {
    piece = trim_unicode(piece);
    if (piece.empty()) return std::nullopt;
    // A number in range wins over a label with the same text. With three options "2" or "+2" picks
    // the second, while "0" and "4" fall through to the label comparison.
    if (auto n = option_number(piece); n && *n >= 1 && *n <= options.size()) return options[*n - 1].label;
    for (const auto& option : options)
        if (option.label == piece) return option.label;
    return std::nullopt;
}

Result<std::optional<std::string>> normalize_question_answer(const AskUserQuestionItem& question, std::string_view answer) {
    const std::string_view trimmed = trim_unicode(answer);
    if (trimmed.empty()) {
        // Blank input is settled before the options are looked at; an optional question yields an
        // empty optional, which the caller leaves out of its map.
        if (question.required) return Unexpected("必填问题不能为空");
        return std::optional<std::string>();
    }
    // Free text goes back as typed, with its surrounding whitespace; trimming only served the
    // blank check.
    if (question.options.empty()) return std::optional<std::string>(std::string(answer));
    if (question.multi_select) {
        std::string joined;
        // One unresolved piece rejects the whole answer, including the empty piece after a
        // trailing comma. With options A, B and C, "1，C" becomes "A,C".
        for (std::string_view piece : split_at_commas(trimmed)) {
            auto label = resolve_option_label(question.options, piece);
            if (!label) return Unexpected("多选答案请使用选项编号或完整选项名，并用逗号分隔");
            if (!joined.empty()) joined += ',';
            joined += *label;
        }
        return std::optional<std::string>(std::move(joined));
    }
    auto label = resolve_option_label(question.options, trimmed);
    if (!label) return Unexpected("答案请使用选项编号或完整选项名");
    return std::optional<std::string>(std::move(*label));
}

Result<std::optional<QuestionAnswers>> parse_question_text_answers(const std::vector<AskUserQuestionItem>& questions,
                                                                   std::string_view text) {
    // Checked before any option, so a cancel word cancels even where an option carries that label.
    // The outer empty optional means cancelled, unlike an empty map, which means nothing was
    // answered.
    if (is_cancel_word(trim_unicode(text))) return std::optional<QuestionAnswers>();
    for (const auto& q : questions)
        if (q.is_secret) return std::optional<QuestionAnswers>();
    QuestionAnswers answers;
    // A lone question takes the whole text, so a free-text answer may span several lines.
    if (questions.size() == 1) {
        auto answer = PM_TRY(normalize_question_answer(questions.front(), text));
        if (answer) answers.emplace(question_key(questions.front(), 0), std::move(*answer));
        return std::optional<QuestionAnswers>(std::move(answers));
    }
    std::vector<std::string_view> lines;
    for (std::size_t start = 0;;) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // Line i answers question i, so a blank line skips an optional question without shifting later
    // ones. Missing lines count as blank and fail a required question; surplus lines are ignored.
    for (std::size_t i = 0; i < questions.size(); ++i) {
        const std::string_view line = i < lines.size() ? lines[i] : std::string_view();
        auto answer = PM_TRY(normalize_question_answer(questions[i], line));
        if (answer) answers.emplace(question_key(questions[i], i), std::move(*answer));
    }
    return std::optional<QuestionAnswers>(std::move(answers));
}

std::string question_parse_error_reply(std::string_view error) {
    return "答案格式不正确：" + std::string(error) + "\n请重新回复，或回复「取消」结束本次提问。";
}

awaitable<std::optional<OpenQuestion>> open_question_for_text(SharedMap<PendingQuestion>& pending,
                                                              const std::string& chat_id,
                                                              const std::string& sender_id) {
    auto guard = co_await pending.mutex.lock();
    const std::pair<const std::string, PendingQuestion>* newest = nullptr;
    std::size_t found = 0;
    for (const auto& entry : pending.map) {
        const PendingQuestion& q = entry.second;
        if (q.chat_id != chat_id) continue;
        // The sender is compared only when the entry is requester-only and has a recorded sender;
        // otherwise anybody in the chat may answer.
        if (q.requester_only && q.sender_id && *q.sender_id != sender_id) continue;
        ++found;
        // Newest first; equal instants fall back to the id so the choice never depends on hashing.
        if (!newest || q.created_at > newest->second.created_at ||
            (q.created_at == newest->second.created_at && entry.first > newest->first))
            newest = &entry;
    }
    if (!newest) co_return std::nullopt;
    if (found > 1)
        unified_log(LogLevel::Warn, "[im] Multiple pending AskUserQuestion prompts in chat " + chat_id +
                                        "; routing text fallback to newest");
    // Copies the entry while the lock is still held, since `newest` points into the map and
    // another task may erase it afterwards.
    co_return OpenQuestion{newest->first, newest->second};
}

awaitable<void> run_question_task(QuestionTaskArgs args) {
    while (true) {
        // A closed or cancelled shutdown signal both mean stop; a cancellation never turns back.
        auto next = co_await runtime::with_cancellation(args.callbacks->recv(), args.shutdown);
        if (!next || !*next) break;
        QuestionCallback callback = std::move(**next);
        const std::string rid = question_id16(callback.request_id);

        std::string chat_id, card_id;
        std::uint16_t port = 0;
        {
            // The lock covers only this lookup. The needed fields are copied out because the
            // request below can take up to 30 seconds and the entry may vanish meanwhile.
            auto guard = co_await args.pending->mutex.lock();
            auto it = args.pending->map.find(callback.request_id);
            if (it == args.pending->map.end()) {
                unified_log(LogLevel::Warn, "[im] AskUserQuestion callback for unknown request_id: " + rid);
                continue;
            }
            const PendingQuestion& q = it->second;
            if (q.requester_only && q.sender_id && callback.sender_id != *q.sender_id) {
                unified_log(LogLevel::Warn, "[im] Ignoring AskUserQuestion callback from non-requester rid=" + rid);
                continue;
            }
            chat_id = q.chat_id;
            card_id = q.card_message_id;
            port = q.sidecar_port;
        }

        // A cancellation is sent as a null "answers", whereas an answer set with nothing filled in
        // is sent as an empty object.
        Json answers = Json(nullptr);
        if (callback.answers) {
            answers = Json::object();
            for (const auto& [key, value] : *callback.answers) answers[key] = value;
        }
        const Json body{{"requestId", callback.request_id}, {"answers", answers}};
        auto reply = co_await args.client.request(port, "POST", "/api/ask-user-question/respond",
                                                  {{"Content-Type", "application/json"}},
                                                  dump_compact(body),
                                                  kQuestionForwardTimeout);
        bool forwarded = false;
        if (!reply) {
            unified_log(LogLevel::Error, "[im] AskUserQuestion response forward error: " + reply.error());
        } else {
            // The body is parsed before the status is judged, so an error status with a non-JSON
            // body is logged as invalid JSON. Success takes a 2xx status and an object whose
            // "success" is exactly true.
            const auto parsed = parse_json(reply->body);
            if (!parsed) {
                unified_log(LogLevel::Error, "[im] AskUserQuestion response forward returned invalid JSON: " + reply->body);
            } else if (reply->status < 200 || reply->status > 299 || !parsed->is_object() ||
                       parsed->value("success", Json()) != Json(true)) {
                const std::string status = reply->reason.empty() ? net::status_with_reason(reply->status)
                                                                 : std::to_string(reply->status) + " " + reply->reason;
                unified_log(LogLevel::Error, "[im] AskUserQuestion response forward failed: HTTP " + status +
                                                 " body=" + dump_compact(*parsed));
            } else {
                forwarded = true;
            }
        }
        if (!forwarded) {
            (void)co_await args.adapter.send_message(chat_id, std::string(kQuestionForwardFailedText));
            continue;  // the entry stays for another attempt
        }
        unified_log(LogLevel::Info, "[im] AskUserQuestion response forwarded: rid=" + rid);
        {
            // Erases by key, not with the earlier iterator, which may have been invalidated while
            // the lock was released. Erasing an id that is already gone does nothing.
            auto guard = co_await args.pending->mutex.lock();
            args.pending->map.erase(callback.request_id);
        }
        // An empty id means there is no card to update. The result is dropped because the sidecar
        // already has the answer.
        if (!card_id.empty())
            (void)co_await args.adapter.update_question_status(chat_id, card_id,
                                                               callback.answers ? "submitted" : "cancelled");
    }
    unified_log(LogLevel::Info, "[im] AskUserQuestion handler exited");
}

// A plain function, not a coroutine: `ctx` is released on return, and the inner coroutine's frame
// holds just the copied arguments.
awaitable<void> run_question_task(BotContextPtr ctx) {
    // Only the parts the task needs: the context itself is not kept alive by the task.
    return run_question_task(
        QuestionTaskArgs{ctx->shutdown, ctx->queues.questions, ctx->pending_questions, ctx->question_client, *ctx->adapter});
}

} // namespace pm::im::bot
