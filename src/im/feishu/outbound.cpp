// im/feishu/outbound.cpp: replies as posts and cards, edits and deletes, the card choice, and the
// question card.
#include "core/logger.hpp"
#include "im/adapter/message_text.hpp"
#include "im/feishu/adapter.hpp"
#include "im/feishu/adapter_state.hpp"
#include "im/feishu/markdown_post.hpp"
#include "pm/json.hpp"
#include "pm/json_write.hpp"
#include "pm/strings.hpp"

namespace pm::im::feishu {

using core::LogLevel;
using core::unified_log;

namespace {

// The query declares that receive_id is a chat id, so a body posted to this path must carry the
// chat id there. Edits and deletes address a message id in the path instead.
constexpr std::string_view kMessagesPath = "/im/v1/messages?receive_id_type=chat_id";

// Lines split at line feeds, the carriage return of a CRLF belonging to the break; a final line
// feed gives no extra line.
std::vector<std::string_view> text_lines(std::string_view text) {
    // The result holds views into `text` and must not outlive it. "a\r\n\nb\n" gives "a", "" and
    // "b"; empty text gives no lines at all.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // A carriage return at the very end of the text, with no line feed after it, is not part
        // of a break and stays in the line.
        if (end < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// The length check keeps a lone "|" from counting as both the opening and the closing bar. Callers
// trim the line first, since a leading or trailing space would hide the bars.
bool is_table_row(std::string_view line) { return line.size() >= 2 && line.front() == '|' && line.back() == '|'; }

// Accepts the row under a table head, such as "|---|" or "| :-- | --: |". At least one dash is
// required, so a row of only bars, colons and spaces is refused, as is anything shorter than five
// characters.
bool is_separator_row(std::string_view line) {
    if (line.size() <= 4 || line.front() != '|' || line.back() != '|') return false;
    bool dash = false;
    for (char c : line.substr(1, line.size() - 2)) {
        if (c == '-') {
            dash = true;
        } else if (c != ':' && c != ' ' && c != '|') {
            return false;
        }
    }
    return dash;
}

// JSON written out as the one text a message's `content` holds.
std::string content_text(const Json& value) {
    // An exception while dumping ends here and becomes an empty string, so it does not travel up
    // through the coroutine that is building the message body.
    try {
        return dump_compact(value);
    } catch (...) {
        return {};
    }
}

} // namespace

// Chooses a card for text with a code fence anywhere, or with a table: a separator row directly
// below another table row. "| a | b |" followed by "|---|---|" qualifies; a separator on the first
// line does not, because the loop starts at the second line to have one above it.
bool should_use_card(std::string_view text) {
    if (text.find("```") != std::string_view::npos) return true;
    auto lines = text_lines(text);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (is_separator_row(trim_ascii(lines[i])) && is_table_row(trim_ascii(lines[i - 1]))) return true;
    }
    return false;
}

// Puts the whole text in one markdown element. Bold marks are taken out of table rows only, so "|
// **a** | b |" becomes "| a | b |" while other lines keep theirs. Splitting and joining also turns
// CRLF into line feeds and drops one final line feed.
Json build_markdown_card(std::string_view text) {
    std::vector<std::string> lines;
    for (auto line : text_lines(text)) {
        auto trimmed = trim_ascii(line);
        if (trimmed.size() > 2 && is_table_row(trimmed) && line.find("**") != std::string_view::npos) {
            lines.push_back(replace_all(line, "**", ""));
        } else {
            lines.emplace_back(line);
        }
    }
    return Json{{"schema", "2.0"},
                {"config", {{"wide_screen_mode", true}}},
                {"body", {{"elements", Json::array({Json{{"tag", "markdown"}, {"content", join(lines, "\n")}}})}}}};
}

// Maps an extension, given without its dot and in either case, to a file type for the upload.
// Related formats share one type, so "docx" gives "doc" and "mkv" gives "mp4"; an unknown or empty
// extension gives "stream".
std::string ext_to_feishu_file_type(std::string_view extension) {
    const std::string ext = lower_ascii(extension);
    if (ext == "pdf") return "pdf";
    if (ext == "doc" || ext == "docx") return "doc";
    if (ext == "xls" || ext == "xlsx") return "xls";
    if (ext == "ppt" || ext == "pptx") return "ppt";
    if (ext == "mp4" || ext == "avi" || ext == "mov" || ext == "mkv") return "mp4";
    if (ext == "mp3" || ext == "ogg" || ext == "wav") return "mp3";
    return "stream";
}

// The limit counts bytes, not characters, and text of exactly kMaxMessageBytes still goes out
// whole. Longer text is sent as several messages in order, and the id returned is that of the last
// one.
awaitable<Result<std::optional<std::string>>> FeishuAdapter::send_text_message(std::string chat_id, std::string text) {
    if (text.size() <= kMaxMessageBytes) {
        if (should_use_card(text)) co_return co_await send_card(std::move(chat_id), std::move(text));
        co_return co_await send_post_message(std::move(chat_id), std::move(text));
    }
    auto pieces = split_message(text, kMaxMessageBytes);
    std::optional<std::string> last;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::string piece = std::move(pieces[i]);
        // With three pieces, the first and second end with the "continued" note and only the third
        // opens with the "continues from above" note.
        if (pieces.size() > 1) {
            if (i + 1 < pieces.size()) {
                piece += "\n\n_(续…)_";
            } else {
                piece = "_(接上条)_\n\n" + piece;
            }
        }
        // Card or post is chosen for each piece by itself, so a table in one piece does not turn
        // the others into cards. The chat id is copied because the next turn needs it.
        Result<std::optional<std::string>> sent = should_use_card(piece) ? co_await send_card(chat_id, piece)
                                                                         : co_await send_post_message(chat_id, piece);
        // The first failure stops the sending. Pieces already delivered stay in the chat, and the
        // caller sees only the error.
        if (!sent) co_return sent;
        last = std::move(*sent);
    }
    co_return last;
}

awaitable<Result<std::optional<std::string>>> FeishuAdapter::send_post_message(std::string chat_id, std::string text) {
    Json body{{"receive_id", std::move(chat_id)},
              {"msg_type", "post"},
              {"content", content_text(markdown_to_feishu_post(text))}};
    PM_CO_TRY(auto reply, co_await api_call("POST", std::string(kMessagesPath), std::move(body)));
    co_return reply_message_id(reply);
}

// The namespace qualifier is needed: inside this member the bare name finds the member itself, and
// the call would recurse without end.
bool FeishuAdapter::should_use_card(std::string_view text) const { return feishu::should_use_card(text); }

awaitable<Result<void>> FeishuAdapter::send_card_message(std::string chat_id, std::string text) {
    PM_CO_TRY(co_await send_card(std::move(chat_id), std::move(text)));
    co_return ok();
}

awaitable<Result<std::optional<std::string>>> FeishuAdapter::send_card(std::string chat_id, std::string text) {
    Json body{{"receive_id", std::move(chat_id)},
              {"msg_type", "interactive"},
              {"content", content_text(build_markdown_card(text))}};
    PM_CO_TRY(auto reply, co_await api_call("POST", std::string(kMessagesPath), std::move(body)));
    co_return reply_message_id(reply);
}

// The new content is written as a post whatever the text holds; should_use_card is not consulted
// here.
awaitable<Result<void>> FeishuAdapter::edit_text_message(std::string message_id, std::string text) {
    Json body{{"msg_type", "post"}, {"content", content_text(markdown_to_feishu_post(text))}};
    PM_CO_TRY(co_await api_call("PUT", "/im/v1/messages/" + path_segment(message_id), std::move(body)));
    co_return ok();
}

awaitable<Result<void>> FeishuAdapter::delete_text_message(std::string message_id) {
    PM_CO_TRY(co_await api_call("DELETE", "/im/v1/messages/" + path_segment(message_id), std::nullopt));
    co_return ok();
}

// ---- Question card ----

std::string format_question_content(const AskUserQuestionPayload& request) {
    // This text serves twice: as the body of the question card, and as the plain message sent when
    // the card fails. It must therefore explain by itself how to answer. Questions and options are
    // numbered from 1, which are the numbers the user is asked to reply with.
    std::vector<std::string> lines{"请回答下面的问题。"};
    for (std::size_t n = 0; n < request.questions.size(); ++n) {
        const auto& q = request.questions[n];
        // The leading line feed, together with the one that join() adds, leaves an empty line
        // before each question.
        std::string head = "\n**" + std::to_string(n + 1) + ". " + q.header + "**\n" + q.question;
        if (!q.required) head += "\n（可跳过）";
        lines.push_back(std::move(head));
        if (!q.options.empty()) {
            for (std::size_t i = 0; i < q.options.size(); ++i) {
                std::string line = std::to_string(i + 1) + ". " + q.options[i].label;
                if (!q.options[i].description.empty()) line += " — " + q.options[i].description;
                lines.push_back(std::move(line));
            }
            lines.emplace_back(q.multi_select ? "多选请回复编号或选项名，用逗号分隔。" : "请回复编号或选项名。");
        } else {
            lines.emplace_back("请直接回复文本。");
        }
    }
    // The rule of one answer per line, in question order, is stated only when there is more than
    // one question.
    if (request.questions.size() > 1) lines.emplace_back("\n多题请按顺序逐行回复；可选题留空表示跳过。");
    lines.emplace_back("回复「取消」可取消本次提问。");
    return join(lines, "\n");
}

namespace {

Json lark_md_block(std::string content) {
    return Json{{"tag", "div"}, {"text", {{"tag", "lark_md"}, {"content", std::move(content)}}}};
}

Json plain_text(std::string content) { return Json{{"tag", "plain_text"}, {"content", std::move(content)}}; }

} // namespace

// The card shows the full question text in every case. Buttons are added only for a single
// question that has options and allows one choice, because one click carries one complete answer;
// other requests are answered by a text reply.
Json build_question_card(const AskUserQuestionPayload& request) {
    Json elements = Json::array({lark_md_block(format_question_content(request))});
    if (request.questions.size() == 1 && !request.questions[0].multi_select && !request.questions[0].options.empty()) {
        const auto& q = request.questions[0];
        // The answer is filed under the question's id, or under "0" when the question has none.
        const std::string key = q.id.value_or("0");
        Json actions = Json::array();
        // At most eight options become buttons. With ten options the text above still lists 1 to
        // 10, so the last two can be chosen by replying with their number or name.
        for (std::size_t i = 0; i < q.options.size() && i < 8; ++i) {
            // The button's value carries the request id and the option's label, so the click event
            // itself says which request it answers and how.
            actions.push_back(Json{{"tag", "button"},
                                   {"text", plain_text(q.options[i].label)},
                                   {"type", "primary"},
                                   {"value",
                                    {{"kind", "ask_user_question"},
                                     {"rid", request.request_id},
                                     {"action", "answer"},
                                     {"answers", {{key, q.options[i].label}}}}}});
        }
        // Cancel shares the kind and request id with the answer buttons but has its own action and
        // no "answers" entry.
        actions.push_back(Json{{"tag", "button"},
                               {"text", plain_text("取消")},
                               {"type", "default"},
                               {"value", {{"kind", "ask_user_question"}, {"rid", request.request_id}, {"action", "cancel"}}}});
        elements.push_back(Json{{"tag", "action"}, {"actions", std::move(actions)}});
    }
    return Json{{"config", {{"wide_screen_mode", true}}},
                {"header", {{"title", plain_text("请选择或填写")}, {"template", "blue"}}},
                {"elements", std::move(elements)}};
}

// Builds the card that replaces a question once it is closed. "cancelled" and "expired" change the
// label but keep the grey header, and a status not listed here gets the general "handled" label in
// grey instead of failing.
Json build_question_status_card(std::string_view status) {
    std::string label = "已处理";
    std::string colour = "grey";
    if (status == "submitted") {
        label = "已提交";
        colour = "green";
    } else if (status == "cancelled") {
        label = "已取消";
    } else if (status == "expired") {
        label = "已失效";
    }
    return Json{{"config", {{"wide_screen_mode", true}}},
                {"header", {{"title", plain_text("提问" + label)}, {"template", colour}}},
                {"elements", Json::array({lark_md_block("本次提问" + label)})}};
}

// Tries the card first. If the API call fails, the same questions go out through
// send_text_message, so the user can still answer by text, and the id returned is then that
// message's.
awaitable<Result<std::optional<std::string>>> FeishuAdapter::send_question_card(std::string chat_id,
                                                                                AskUserQuestionPayload request) {
    // The chat id is copied, not moved, because the fallback at the end still needs it.
    Json body{{"receive_id", chat_id}, {"msg_type", "interactive"}, {"content", content_text(build_question_card(request))}};
    auto reply = co_await api_call("POST", std::string(kMessagesPath), std::move(body));
    if (reply) {
        auto id = reply_message_id(*reply);
        unified_log(LogLevel::Info, "[feishu] AskUserQuestion card sent: msg_id=" + (id ? "Some(" + debug_quoted(*id) + ")" : std::string("None")));
        co_return id;
    }
    unified_log(LogLevel::Warn, "[feishu] AskUserQuestion card failed: " + reply.error());
    co_return co_await send_text_message(std::move(chat_id), "请选择或填写\n\n" + format_question_content(request));
}

// The status card has no action element, so once the message is patched the answer and cancel
// buttons are gone from it.
awaitable<Result<void>> FeishuAdapter::update_question_status(std::string, std::string message_id, std::string status) {
    Json body{{"content", content_text(build_question_status_card(status))}};
    PM_CO_TRY(co_await api_call("PATCH", "/im/v1/messages/" + path_segment(message_id), std::move(body)));
    co_return ok();
}

} // namespace pm::im::feishu
