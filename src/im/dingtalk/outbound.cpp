// The send side: robot messages to a user or a group, and AI cards created, streamed and
// finalised.
#include "im/dingtalk/adapter.hpp"

#include "core/logger.hpp"
#include "pm/ids.hpp"
#include "pm/json.hpp"
#include "pm/json_write.hpp"
#include "pm/take_entry.hpp"

namespace pm::im::dingtalk {

using core::LogLevel;
using core::unified_log;

namespace {

bool is_group_chat(std::string_view chat_id) { return chat_id.size() > 5 && chat_id.starts_with("group:"); }

std::string markdown_param(const std::string& text) {
    return dump_compact(Json{{"text", text}, {"title", "AI 助手"}});  // keys sorted
}

std::optional<std::string> process_query_key(const Json& reply) {
    if (!reply.is_object()) return std::nullopt;
    auto it = reply.find("processQueryKey");
    if (it == reply.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

} // namespace

awaitable<Result<std::optional<std::string>>> DingtalkAdapter::send_text_message(std::string chat_id, std::string text) {
    if (is_group_chat(chat_id)) co_return co_await send_group_message(chat_id.substr(6), std::move(text));
    Json body{{"robotCode", robot_code_},
              {"userIds", Json::array({chat_id})},
              {"msgKey", "sampleMarkdown"},
              {"msgParam", markdown_param(text)}};
    PM_CO_TRY(auto reply, co_await api_call("POST", "/v1.0/robot/oToMessages/batchSend", std::move(body)));
    co_return process_query_key(reply);
}

awaitable<Result<std::optional<std::string>>> DingtalkAdapter::send_group_message(std::string conversation_id, std::string text) {
    Json body{{"robotCode", robot_code_},
              {"openConversationId", conversation_id},
              {"msgKey", "sampleMarkdown"},
              {"msgParam", markdown_param(text)}};
    PM_CO_TRY(auto reply, co_await api_call("POST", "/v1.0/robot/groupMessages/send", std::move(body)));
    co_return process_query_key(reply);
}

awaitable<Result<void>> DingtalkAdapter::create_ai_card(std::string chat_id, std::string out_track_id, std::string content) {
    if (!card_template_id_) co_return error("AI Card template ID not configured");
    const bool group = is_group_chat(chat_id);
    const std::string conversation = group ? chat_id.substr(6) : std::string();
    Json robot{{"robotCode", robot_code_}};
    Json body{{"cardTemplateId", *card_template_id_},
              {"outTrackId", out_track_id},
              {"cardData", {{"cardParamMap", {{"content", content}}}}},
              {"openSpaceId", group ? "dtv1.card//IM_GROUP." + conversation : "dtv1.card//IM_ROBOT." + chat_id},
              {"imGroupOpenDeliverModel", group ? robot : Json::object()},
              {"imRobotOpenDeliverModel", group ? Json::object() : robot},
              {"callbackType", "STREAM"}};
    PM_CO_TRY(co_await api_call("POST", "/v1.0/card/instances/createAndDeliver", std::move(body)));
    {
        std::lock_guard lock(cards_mutex_);
        active_cards_[chat_id] = ActiveCardState{out_track_id, content, runtime::now()};
    }
    unified_log(LogLevel::Info, "[dingtalk] Created AI Card for chat " + chat_id + ": outTrackId=" + out_track_id);
    co_return ok();
}

awaitable<std::optional<std::string>> DingtalkAdapter::send_message_returning_id(std::string chat_id, std::string text) {
    if (!use_ai_card_ || !card_template_id_) co_return std::nullopt;
    std::string out_track_id = uuid_v4();
    auto created = co_await create_ai_card(std::move(chat_id), out_track_id, std::move(text));
    if (!created) {
        unified_log(LogLevel::Warn, "[dingtalk] AI Card creation failed, falling back to Markdown: " + created.error());
        co_return std::nullopt;
    }
    co_return out_track_id;
}

awaitable<Result<void>> DingtalkAdapter::edit_message(std::string chat_id, std::string message_id, std::string text) {
    (void)message_id;  // the card is found by its chat
    if (!use_ai_card_) co_return error("DingTalk regular messages cannot be edited");
    std::string out_track_id;
    {
        std::lock_guard lock(cards_mutex_);
        auto it = active_cards_.find(chat_id);
        if (it == active_cards_.end()) co_return error("No active AI Card for this chat");
        if (it->second.content == text) co_return ok();
        out_track_id = it->second.out_track_id;
    }
    Json body{{"outTrackId", out_track_id}, {"key", "content"}, {"content", text},
              {"isFull", true}, {"isFinalize", false}, {"guid", uuid_v4()}};
    PM_CO_TRY(co_await api_call("PUT", "/v1.0/card/streaming", std::move(body)));
    std::lock_guard lock(cards_mutex_);
    if (auto it = active_cards_.find(chat_id); it != active_cards_.end()) it->second.content = std::move(text);
    co_return ok();
}

awaitable<void> DingtalkAdapter::post_stream_cleanup(std::string chat_id) {
    auto card = take_entry(cards_mutex_, active_cards_, chat_id);
    if (!card) co_return;
    Json body{{"outTrackId", card->out_track_id}, {"key", "content"}, {"content", card->content},
              {"isFull", true}, {"isFinalize", true}, {"guid", uuid_v4()}};
    auto finalised = co_await api_call("PUT", "/v1.0/card/streaming", std::move(body));
    if (finalised) unified_log(LogLevel::Info, "[dingtalk] Finalized AI Card for chat " + chat_id);
    else unified_log(LogLevel::Warn, "[dingtalk] Failed to finalize AI Card for chat " + chat_id + ": " + finalised.error());
}

awaitable<Result<void>> DingtalkAdapter::delete_message(std::string chat_id, std::string message_id) {
    (void)chat_id;
    (void)message_id;
    unified_log(LogLevel::Debug, "[dingtalk] delete_text_message: not supported by DingTalk Robot API");
    co_return ok();
}

} // namespace pm::im::dingtalk
