// A desktop turn copied into the IM chat its session is bound to: the user's text with a marker
// that it was typed on the desktop, the agent's text as the bot's reply, then the pictures. The
// reply is a plain object of what was delivered; no lock is held while sending.
#include "core/logger.hpp"
#include "core/utils/unicode_text.hpp"
#include "im/control/for_management_api.hpp"
#include "management_api/envelope.hpp"
#include "management_api/routes.hpp"
#include "pm/base64.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"

namespace pm::management_api {

using core::LogLevel;
using core::unified_log;
using runtime::awaitable;

namespace {

constexpr std::string_view kDesktopPrefix = "[From: 桌面端用户消息]";
// Base64 of 5 MiB is 6,990,508 characters; longer texts are not even decoded.
constexpr std::size_t kMirrorBase64Limit = 6'990'572;
constexpr std::size_t kMirrorImageLimit = 5'242'880;

struct MirrorImage {
    std::string mime_type;
    std::string data_base64;
};

struct MirrorRequest {
    std::string session_id;
    std::string role;
    std::optional<std::string> text;
    std::vector<MirrorImage> images;
};

// Moves each picture's text out of the parsed body, so a large turn is held once.
Result<MirrorRequest> mirror_request(Json& body) {
    JsonFields r(body, "");
    MirrorRequest out;
    out.session_id = PM_TRY(r.string("sessionId"));
    out.role = PM_TRY(r.string("role"));
    out.text = PM_TRY(r.opt_string("text"));
    const Json* list = PM_TRY(r.opt_array("images"));
    if (!list) return out;
    auto& items = body["images"];
    for (std::size_t i = 0; i < items.size(); ++i) {
        JsonFields image(items[i], r.path_of("images", i));
        PM_TRY_VOID(image.check_object());
        MirrorImage in;
        in.mime_type = PM_TRY(image.string("mimeType"));
        (void)PM_TRY(image.string("dataBase64"));
        in.data_base64 = std::move(items[i]["dataBase64"].get_ref<std::string&>());
        out.images.push_back(std::move(in));
    }
    return out;
}

std::string_view mirror_extension(std::string_view mime_type) {
    if (mime_type == "image/jpeg" || mime_type == "image/jpg") return "jpg";
    if (mime_type == "image/png") return "png";
    return "bin";
}

bool is_silent_marker(std::string_view text) {
    auto trimmed = core::text::trim(text);
    return trimmed == "NO_REPLY" || trimmed == "<NO_REPLY>";
}

} // namespace

awaitable<net::HttpResponse> mirror_to_channel_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto body = read_json_object(request);
    if (!body) co_return body.error();
    auto parsed = mirror_request(*body);
    // The text stays until the record is read: a refusal points into it.
    if (!parsed) co_return body_shape_refusal(request, *body, parsed.error());
    std::string().swap(request.body);
    *body = Json();
    auto& in = *parsed;

    auto target = co_await im::find_channel_for_session(in.session_id, ctx.state.agent_state(), ctx.state.im_bots_state());
    if (!target) co_return json_reply(Json{{"mirrored", false}});

    bool text_sent = false;
    bool text_failed = false;
    if (in.text && !in.text->empty()) {
        Result<void> sent;
        if (in.role == "user") {
            sent = co_await target->adapter.send_message(target->chat_id, std::string(kDesktopPrefix) + "\n" + *in.text);
        } else if (target->source_type == im::ImSourceType::Group && is_silent_marker(*in.text)) {
            sent = Result<void>{};  // the agent chose to stay silent in the group
        } else {
            sent = co_await im::push_text_preferring_stream(target->adapter, target->chat_id, *in.text);
            if (!sent)
                sent = Unexpected("failed to push assistant response to channel " + target->channel_id + ": " + sent.error());
        }
        text_sent = sent.has_value();
        text_failed = !text_sent;
        if (!sent)
            unified_log(LogLevel::Warn, "[mirror] send_message failed channel=" + target->channel_id + " session=" +
                                            std::string(core::text::first_chars(in.session_id, 8)) + ": " + sent.error());
    }

    std::size_t images_sent = 0;
    std::size_t images_skipped = 0;
    for (std::size_t index = 0; index < in.images.size(); ++index) {
        auto& image = in.images[index];
        const auto extension = mirror_extension(image.mime_type);
        if (image.data_base64.size() > kMirrorBase64Limit) {
            unified_log(LogLevel::Debug, "[mirror] skip oversize image[" + std::to_string(index) +
                                             "] base64Len=" + std::to_string(image.data_base64.size()));
            ++images_skipped;
            continue;
        }
        auto bytes = base64_decode(core::text::trim(image.data_base64));
        std::string().swap(image.data_base64);
        if (!bytes || bytes->size() > kMirrorImageLimit) {
            ++images_skipped;
            continue;
        }
        std::optional<std::string> caption;
        if (in.role == "user" && !text_sent && index == 0) caption = std::string(kDesktopPrefix);
        auto file_name = "desktop-mirror-" + std::to_string(index) + "." + std::string(extension);
        auto sent = co_await target->adapter.send_photo(target->chat_id, std::move(*bytes), std::move(file_name),
                                                        std::move(caption));
        if (sent) {
            ++images_sent;
            continue;
        }
        const std::size_t remaining = in.images.size() - index - 1;
        unified_log(LogLevel::Warn, "[mirror] send_photo[" + std::to_string(index) + "] failed channel=" +
                                        target->channel_id + ": " + sent.error() + " — aborting, attributing " +
                                        std::to_string(remaining) + " remaining as skipped");
        images_skipped += remaining + 1;
        break;
    }

    OrderedJson reply;
    reply["mirrored"] = text_sent || images_sent > 0;
    reply["textSent"] = text_sent;
    reply["textFailed"] = text_failed;
    reply["imagesSent"] = images_sent;
    reply["imagesSkipped"] = images_skipped;
    co_return ordered_reply(reply);
}

} // namespace pm::management_api
