// im/feishu/content.cpp: what inbound messages carry: the text and image keys of posts, the bytes
// of resources, user and group names.
#include "core/logger.hpp"
#include "im/feishu/adapter.hpp"
#include "im/feishu/adapter_state.hpp"
#include "net/http_types.hpp"
#include "pm/json.hpp"
#include "pm/json_write.hpp"
#include "pm/strings.hpp"

#include <atomic>

namespace pm::im::feishu {

using core::LogLevel;
using core::unified_log;

namespace {

// Reached only by names that were fetched successfully, because get_user_name stores nothing for a
// failed lookup.
constexpr std::size_t kUserNameCacheCap = 1000;
constexpr auto kUserNameLifetime = std::chrono::seconds(86400);

// Finds the object that holds the title and paragraphs, whether the post arrives bare or wrapped
// by language. A bare post is known by its own "content" array; otherwise zh_cn wins over en_us,
// and failing both the first key is taken, so {"ja_jp": {...}} yields the ja_jp body. The result
// refers into the argument, which must outlive it, and it need not be an object, so both callers
// test that before reading members.
const Json& post_body(const Json& content) {
    if (!content.is_object()) return content;
    if (auto it = content.find("content"); it != content.end() && it->is_array()) return content;
    if (auto it = content.find("zh_cn"); it != content.end()) return *it;
    if (auto it = content.find("en_us"); it != content.end()) return *it;
    if (!content.empty()) return content.begin().value();  // keys are kept sorted
    return content;
}

std::string text_member(const Json& element, const char* key) {
    auto it = element.find(key);
    return it != element.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Turns one post element into plain text. Anything that is not an object gives an empty string, so
// a malformed element drops out without spoiling the rest of its paragraph.
std::string element_text(const Json& element) {
    if (!element.is_object()) return {};
    const std::string tag = text_member(element, "tag");
    if (tag == "text") return text_member(element, "text");
    if (tag == "a") {
        std::string text = text_member(element, "text");
        auto href = element.find("href");
        // The address is added only when it tells the reader more than the text does: text "Docs"
        // with href "x/y" becomes "Docs (x/y)", while a link whose text equals its href is written
        // once.
        if (href != element.end() && href->is_string() && !href->get_ref<const std::string&>().empty() &&
            href->get_ref<const std::string&>() != text) {
            return text + " (" + href->get<std::string>() + ")";
        }
        return text;
    }
    if (tag == "at") {
        auto name = element.find("user_name");
        return "@" + (name != element.end() && name->is_string() ? name->get<std::string>() : std::string("someone"));
    }
    if (tag == "img") return "[图片]";
    if (tag == "media") return "[附件]";
    if (tag == "emotion") {
        auto emoji = element.find("emoji_type");
        return "[" + (emoji != element.end() && emoji->is_string() ? emoji->get<std::string>() : std::string("emoji")) + "]";
    }
    if (tag == "code_block") {
        auto text = element.find("text");
        auto code = element.find("code");
        // An optional keeps a block that is present but empty apart from one with neither member:
        // the first still yields a fenced block, the second is logged and yields nothing. "text"
        // wins when both are strings.
        std::optional<std::string> body;
        if (text != element.end() && text->is_string()) {
            body = text->get<std::string>();
        } else if (code != element.end() && code->is_string()) {
            body = code->get<std::string>();
        }
        if (!body) {
            unified_log(LogLevel::Debug, "[feishu] code_block element has no text/code: " + dump_compact(element));
            return {};
        }
        return "```\n" + *body + "\n```";
    }
    // An unknown tag still contributes its "text" member, if it has one, so new element kinds lose
    // their formatting but not their words.
    unified_log(LogLevel::Debug, "[feishu] Unknown post element tag: '" + tag + "', elem: " + dump_compact(element));
    return text_member(element, "text");
}

} // namespace

// The title, if not empty, comes first, then one line for each paragraph with its elements run
// together without a separator. A paragraph with no elements still adds an empty line, so blank
// lines in the post survive: title "T" with paragraphs [a, b] and [] gives the lines "T", "ab" and
// "".
std::string feishu_post_to_text(const Json& content) {
    const Json& body = post_body(content);
    std::vector<std::string> lines;
    if (!body.is_object()) return {};
    if (auto title = text_member(body, "title"); !title.empty()) lines.push_back(title);
    if (auto paragraphs = body.find("content"); paragraphs != body.end() && paragraphs->is_array()) {
        for (const auto& paragraph : *paragraphs) {
            if (!paragraph.is_array()) continue;
            std::string line;
            for (const auto& element : paragraph) line += element_text(element);
            lines.push_back(std::move(line));
        }
    }
    return join(lines, "\n");
}

// Walks the same paragraphs as feishu_post_to_text and returns the keys in reading order. Repeated
// keys are kept, so an image used twice in a post is also downloaded twice by parse_im_event.
std::vector<std::string> extract_post_image_keys(const Json& content) {
    const Json& body = post_body(content);
    std::vector<std::string> keys;
    if (!body.is_object()) return keys;
    auto paragraphs = body.find("content");
    if (paragraphs == body.end() || !paragraphs->is_array()) return keys;
    for (const auto& paragraph : *paragraphs) {
        if (!paragraph.is_array()) continue;
        for (const auto& element : paragraph) {
            if (!element.is_object() || text_member(element, "tag") != "img") continue;
            if (auto key = text_member(element, "image_key"); !key.empty()) keys.push_back(std::move(key));
        }
    }
    return keys;
}

// Makes at most two requests: only a 401 on the first leads to another pass, and a second 401 ends
// as an ordinary HTTP error. The parameters are taken by value, so they live in the coroutine for
// as long as it is suspended.
awaitable<Result<FeishuAdapter::Resource>> FeishuAdapter::download_resource(std::string message_id, std::string key,
                                                                             std::string type) {
    auto& s = *impl_;
    const std::string url = api_base_ + "/im/v1/messages/" + path_segment(message_id) + "/resources/" +
                            path_segment(key) + "?type=" + path_segment(type);
    for (int attempt = 0;; ++attempt) {
        // Asked for inside the loop, so that the pass after invalidate_token does not reuse the
        // token that was just refused.
        PM_CO_TRY(auto token, co_await get_token());
        // Read as it arrives, and stopped one byte past the limit: a huge resource never sits
        // whole in memory. The callbacks run inside the request on its loop; the result is read after
        // the request has ended.
        struct Reading {
            int status = 0;
            std::optional<std::uint64_t> announced;
            std::string data;
            std::atomic<bool> too_large{false};
            net::Headers headers;
        };
        // Made anew for each attempt, so headers or flags of a refused request cannot leak into
        // the retry. Both callbacks share ownership of it, since they are moved into the request
        // while this coroutine reads the result afterwards.
        auto reading = std::make_shared<Reading>();
        auto request = s.request("GET", url);
        request.headers.emplace_back("Authorization", "Bearer " + token);
        request.on_head = [reading](int status, const net::Headers& headers) {
            reading->status = status;
            reading->headers = headers;
            // The limit applies to successful replies only. A large error page must not be
            // reported as a large resource, and a 401 has to get through to the token refresh
            // below.
            if (status >= 200 && status <= 299) {
                if (auto length = net::find_header(headers, "content-length")) {
                    // std::stoull throws on text that is no number or does not fit. The length is
                    // then treated as not announced, and the count in on_body_chunk enforces the
                    // limit alone.
                    try {
                        reading->announced = std::stoull(*length);
                    } catch (...) {
                    }
                    if (reading->announced && *reading->announced > kMaxResourceBytes) {
                        reading->too_large = true;
                        return false;
                    }
                }
            }
            return true;
        };
        request.on_body_chunk = [reading](std::string_view chunk) {
            if (reading->status < 200 || reading->status > 299) return true;
            // The stored size never passes the limit plus one, so this subtraction cannot wrap.
            // With 10 bytes left below the limit, room is 11: a chunk of 50 adds 11 bytes, which
            // puts the size one over and stops the read, while a chunk of 10 lands exactly on the
            // limit and is accepted.
            const std::size_t room = kMaxResourceBytes + 1 - reading->data.size();
            reading->data.append(chunk.substr(0, room));
            if (reading->data.size() > kMaxResourceBytes) {
                reading->too_large = true;
                return false;
            }
            return true;
        };
        auto response = co_await s.client->send(std::move(request));
        // Tested before the response itself, so that a request stopped by our own callbacks is
        // reported as too large and not as a transport or read error.
        if (reading->too_large) {
            // Without an announced length this is the limit plus one, the point where reading
            // stopped, not the true size of the resource.
            const auto size = reading->announced.value_or(reading->data.size());
            co_return error("Resource too large: " + std::to_string(size) + " bytes (max " +
                            std::to_string(kMaxResourceBytes) + ")");
        }
        if (!response) {
            // A failure once the body had begun is a read failure, before it a transport one.
            if (reading->status >= 200 && reading->status <= 299) co_return error("Resource read error: " + response.error());
            co_return error("Resource download error: " + response.error());
        }
        if (response->status == 401 && attempt == 0) {
            unified_log(LogLevel::Warn, "[feishu] Resource download got 401, refreshing token");
            co_await invalidate_token();
            continue;
        }
        if (response->status < 200 || response->status > 299) {
            co_return error("Resource download HTTP " + net::status_with_reason(response->status) + " for " + key);
        }
        // Parameters after the first semicolon are cut off: "image/png; q=1" becomes "image/png".
        // Without a semicolon find returns npos and the whole value stays. A missing or
        // unprintable header leaves the generic type.
        std::string mime = "application/octet-stream";
        if (auto type_header = net::find_header(reading->headers, "content-type");
            type_header && net::is_printable_header_value(*type_header)) {
            mime = std::string(trim_ascii(std::string_view(*type_header).substr(0, type_header->find(';'))));
        }
        Resource resource{std::move(reading->data), std::move(mime)};
        unified_log(LogLevel::Info, "[feishu] Downloaded resource: " + key + " (" + std::to_string(resource.data.size()) +
                                        " bytes, " + resource.mime_type + ")");
        co_return resource;
    }
}

// Serves from the cache or asks the API, and gives no value when the request fails or the reply
// holds no name. Neither outcome is cached, so the next call asks again. The lock is not held
// during the request: other lookups go on meanwhile, and two callers may fetch the same user, with
// the later one overwriting the entry.
awaitable<std::optional<std::string>> FeishuAdapter::get_user_name(std::string open_id) {
    auto& s = *impl_;
    {
        auto guard = co_await s.user_name_lock.lock();
        if (auto it = s.user_name_cache.find(open_id); it != s.user_name_cache.end()) {
            // An entry aged 86399 seconds is still used, one aged 86400 is fetched again. The
            // stale entry stays in the map until a successful fetch replaces it or it is evicted.
            if (s.now() - it->second.second < kUserNameLifetime) co_return it->second.first;
        }
    }
    auto reply = co_await api_call("GET", "/contact/v3/users/" + path_segment(open_id) + "?user_id_type=open_id", std::nullopt);
    if (!reply) {
        unified_log(LogLevel::Warn, "[feishu] Failed to fetch user name for " + open_id + ": " + reply.error());
        co_return std::nullopt;
    }
    std::optional<std::string> name;
    if (auto data = reply->find("data"); data != reply->end() && data->is_object()) {
        if (auto user = data->find("user"); user != data->end() && user->is_object()) {
            // The order is the preference: the first of these members that is a string becomes the
            // name.
            for (const char* key : {"nickname", "en_name", "name"}) {
                if (auto it = user->find(key); it != user->end() && it->is_string()) {
                    name = it->get<std::string>();
                    break;
                }
            }
        }
    }
    if (!name) co_return std::nullopt;
    auto guard = co_await s.user_name_lock.lock();
    // Refreshing a user who is already cached does not grow the map, so nobody is evicted for it.
    // For a new user in a full cache, a linear scan drops the entry with the oldest fetch time,
    // which keeps the map at the cap.
    if (s.user_name_cache.size() >= kUserNameCacheCap && !s.user_name_cache.contains(open_id)) {
        auto oldest = s.user_name_cache.begin();
        for (auto it = s.user_name_cache.begin(); it != s.user_name_cache.end(); ++it) {
            if (it->second.second < oldest->second.second) oldest = it;
        }
        s.user_name_cache.erase(oldest);
    }
    s.user_name_cache[open_id] = {*name, s.now()};
    co_return name;
}

// Fails only when the API call does. A successful reply without a text name yields the
// placeholder, and callers that get an error substitute the same wording themselves.
awaitable<Result<std::string>> FeishuAdapter::get_chat_info(std::string chat_id) {
    PM_CO_TRY(auto reply, co_await api_call("GET", "/im/v1/chats/" + path_segment(chat_id), std::nullopt));
    if (auto data = reply.find("data"); data != reply.end() && data->is_object()) {
        if (auto name = data->find("name"); name != data->end() && name->is_string()) co_return name->get<std::string>();
    }
    co_return std::string("Unknown Group");
}

} // namespace pm::im::feishu
