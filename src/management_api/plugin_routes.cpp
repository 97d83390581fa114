// The plugin bridge's doors: a bridge pushes an inbound chat message for its channel, and a
// caller lists, installs or removes channel plugins.
#include "pm/json.hpp"

#include "core/logger.hpp"
#include "im/control/for_management_api.hpp"
#include "management_api/caller_check.hpp"
#include "management_api/envelope.hpp"
#include "management_api/routes.hpp"
#include "pm/base64.hpp"
#include "pm/ids.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "pm/strings.hpp"
#include "runtime/runtime.hpp"

namespace pm::management_api {

using core::LogLevel;
using core::unified_log;
using runtime::awaitable;

namespace {

struct BridgeAttachmentIn {
    std::string file_name;
    std::string mime_type;
    std::string data;
    std::string attachment_type;
};

struct BridgeMessagePayload {
    std::string bot_id;
    std::string plugin_id;
    std::optional<std::string> request_id;
    bool delivery_protocol = false;
    std::string sender_id;
    std::optional<std::string> sender_name;
    std::optional<std::string> account_id;
    std::string text;
    std::string chat_type;
    std::string chat_id;
    std::optional<std::string> message_id;
    std::optional<bool> is_mention;
    std::optional<std::string> group_name;
    std::optional<std::string> reply_to_body;
    std::optional<std::string> group_system_prompt;
    std::vector<BridgeAttachmentIn> attachments;
};

// Moves the attachment data out of the parsed body, so the body's copy is freed as it is read.
Result<BridgeMessagePayload> bridge_message_payload(Json& body) {
    JsonFields r(body, "");
    BridgeMessagePayload p;
    p.bot_id = PM_TRY(r.string("botId"));
    p.plugin_id = PM_TRY(r.string("pluginId"));
    p.request_id = PM_TRY(r.opt_string("requestId"));
    p.delivery_protocol = PM_TRY(r.opt_boolean("deliveryProtocol")).value_or(false);
    p.sender_id = PM_TRY(r.string("senderId"));
    p.sender_name = PM_TRY(r.opt_string("senderName"));
    p.account_id = PM_TRY(r.opt_string("accountId"));
    p.text = PM_TRY(r.string("text"));
    p.chat_type = PM_TRY(r.string("chatType"));
    p.chat_id = PM_TRY(r.string("chatId"));
    p.message_id = PM_TRY(r.opt_string("messageId"));
    (void)PM_TRY(r.opt_string("groupId"));
    p.is_mention = PM_TRY(r.opt_boolean("isMention"));
    p.group_name = PM_TRY(r.opt_string("groupName"));
    (void)PM_TRY(r.opt_string("threadId"));
    p.reply_to_body = PM_TRY(r.opt_string("replyToBody"));
    p.group_system_prompt = PM_TRY(r.opt_string("groupSystemPrompt"));
    const Json* list = PM_TRY(r.opt_array("attachments"));
    if (list) {
        auto& items = body["attachments"];
        for (std::size_t i = 0; i < items.size(); ++i) {
            JsonFields a(items[i], r.path_of("attachments", i));
            PM_TRY_VOID(a.check_object());
            BridgeAttachmentIn in;
            in.file_name = PM_TRY(a.string("fileName"));
            in.mime_type = PM_TRY(a.string("mimeType"));
            (void)PM_TRY(a.string("data"));
            in.data = std::move(items[i]["data"].get_ref<std::string&>());
            in.attachment_type = PM_TRY(a.string("attachmentType"));
            p.attachments.push_back(std::move(in));
        }
    }
    return p;
}

net::HttpResponse bridge_reply(int status, std::optional<std::string> error) {
    Json body{{"ok", !error}};
    if (error) body["error"] = *error;
    return net::HttpResponse::json(status, dump_compact(body));
}

} // namespace

awaitable<net::HttpResponse> handle_bridge_message(RouteContext& ctx, net::HttpRequest& request) {
    auto body = read_json_object(request);
    if (!body) co_return body.error();
    auto payload = bridge_message_payload(*body);
    // The text stays until the record is read: a refusal points into it.
    if (!payload) co_return body_shape_refusal(request, *body, payload.error());
    std::string().swap(request.body);
    *body = Json();
    auto& in = *payload;

    const std::string plugin_id(im::trim_unicode(in.plugin_id));
    if (plugin_id.empty() || plugin_id.find_first_of("/\\:") != std::string::npos)
        co_return bridge_reply(400, "Invalid plugin_id: '" + plugin_id + "'");

    std::optional<im::plugin_bridge::BridgeSenderEntry> entry;
    if (auto& bridge = ctx.services.plugin_bridge) entry = co_await bridge->senders->lookup(in.bot_id);
    if (!entry) co_return bridge_reply(404, "No bridge sender registered for bot_id=" + in.bot_id);
    // Only the channel's own bridge (or a process it started) may speak for the channel.
    const auto server_port = ctx.server_port.load();
    const pid_t bridge_pid = entry->bridge_pid;
    const std::uint16_t peer_port = request.remote_port;
    const bool from_bridge = bridge_pid > 1 && co_await runtime::blocking([=] {
        return peer_held_by_tree(peer_port, server_port, bridge_pid);
    });
    if (!from_bridge) co_return bridge_reply(403, "Caller is not the bridge of bot_id=" + in.bot_id);

    const bool group = in.chat_type == "group";
    std::string request_id;
    if (in.request_id) request_id = std::string(im::trim_unicode(*in.request_id));
    if (request_id.empty() && in.delivery_protocol) co_return bridge_reply(400, "deliveryProtocol requires requestId");

    im::ImMessage message;
    for (auto& a : in.attachments) {
        auto decoded = base64_decode(a.data);
        std::string().swap(a.data);
        if (!decoded) {
            unified_log(LogLevel::Error, "[im-bridge] Failed to decode base64 for " + a.file_name + ": " + decoded.error());
            continue;
        }
        unified_log(LogLevel::Info, "[im-bridge] Decoded " + a.attachment_type + " attachment: " +
                                        a.file_name + " (" + a.mime_type + ", " + std::to_string(decoded->size()) + " bytes)");
        message.attachments.push_back(im::ImAttachment{std::move(*decoded), std::move(a.file_name), std::move(a.mime_type),
                                                       a.attachment_type == "image" ? im::MediaType::Image
                                                                                    : im::MediaType::File});
    }
    message.chat_id = std::move(in.chat_id);
    message.message_id = in.message_id ? std::move(*in.message_id) : uuid_v4();
    message.text = std::move(in.text);
    message.sender_id = std::move(in.sender_id);
    message.sender_name = std::move(in.sender_name);
    message.account_id = std::move(in.account_id);
    message.source_type = group ? im::ImSourceType::Group : im::ImSourceType::Private;
    message.platform = im::ImPlatform::openclaw(plugin_id);
    message.timestamp = runtime::wall_now();
    message.is_mention = in.is_mention.value_or(!group);
    message.reply_to_bot = false;
    message.hint_group_name = std::move(in.group_name);
    message.reply_to_body = std::move(in.reply_to_body);
    message.group_system_prompt = std::move(in.group_system_prompt);
    message.request_id = std::move(request_id);
    message.delivery_protocol = in.delivery_protocol;

    if (!entry->inbox || !co_await entry->inbox->accept(std::move(message)))
        co_return bridge_reply(500, "Failed to send message to processing loop: channel closed");
    co_return bridge_reply(200, std::nullopt);
}

awaitable<net::HttpResponse> uninstall_plugin_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto in = read_body<std::string>(request, [](const Json& body) { return JsonFields(body, "").string("pluginId"); });
    if (!in) co_return in.error();
    auto& bridge = ctx.services.plugin_bridge;
    if (!bridge) co_return json_reply(plain_failure("Plugin bridge is not initialized"));
    auto removed = co_await im::plugin_bridge::uninstall_openclaw_plugin(bridge, *in);
    if (!removed) co_return json_reply(plain_failure(removed.error()));
    co_return json_reply(Json{{"ok", true}});
}

awaitable<net::HttpResponse> list_plugins_handler(RouteContext& ctx, net::HttpRequest&) {
    auto listed =
        co_await im::plugin_bridge::list_openclaw_plugins(im::plugin_bridge::plugins_root(ctx.services.dirs.data_or_local()));
    if (!listed) co_return json_reply(plain_failure(listed.error()));
    co_return json_reply(Json{{"ok", true}, {"plugins", std::move(*listed)}});
}

awaitable<net::HttpResponse> install_plugin_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto spec = read_body<std::string>(request, [](const Json& body) { return JsonFields(body, "").string("npmSpec"); });
    if (!spec) co_return spec.error();
    if (!ctx.services.app_handle || !ctx.services.app_handle()) co_return json_reply(plain_failure("App not initialized"));
    auto& bridge = ctx.services.plugin_bridge;
    if (!bridge) co_return json_reply(plain_failure("Plugin bridge is not initialized"));
    // No time-out of our own: npm takes what it takes, and installs of one plugin queue there.
    auto installed = co_await im::plugin_bridge::install_openclaw_plugin(bridge, std::move(*spec));
    if (!installed) co_return json_reply(plain_failure(installed.error()));
    co_return json_reply(Json{{"ok", true}, {"plugin", std::move(*installed)}});
}

} // namespace pm::management_api
