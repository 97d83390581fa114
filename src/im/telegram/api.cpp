// The Bot API primitives: the client, api_call with its 429 waits and transient retries, the
// multipart upload and the file download.
#include "im/telegram/adapter.hpp"

#include "bridges/proxy_config.hpp"
#include "core/logger.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "pm/strings.hpp"

#include <chrono>
#include <cstdlib>

namespace pm::im::telegram {

using core::LogLevel;
using core::unified_log;

namespace {

// Bounds connecting and the whole request alike. It has to stay above the 30 seconds get_updates
// asks Telegram to hold a poll open, or a quiet poll would end as a timeout instead of an empty
// list.
constexpr auto kRequestTimeout = std::chrono::seconds(40);
constexpr std::int64_t kDefaultRetryAfter = 5;

// Keeps the unreserved URI characters and escapes every other byte, so a colon in the token
// changes form. The constructor stores the result so that redact can also find the token where a
// URL is quoted in escaped form.
std::string percent_escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) out.push_back(c);
        else net::append_percent_escaped(out, c);
    }
    return out;
}

// "parameters"."retry_after" when it is a non-negative integer, else 5 (also for a body that is
// not JSON).
std::int64_t retry_after_of(std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed || !parsed->is_object()) return kDefaultRetryAfter;
    auto params = parsed->find("parameters");
    if (params == parsed->end() || !params->is_object()) return kDefaultRetryAfter;
    auto value = params->find("retry_after");
    if (value == params->end() || !json_is_integer(*value)) return kDefaultRetryAfter;
    // An unsigned value above INT64_MAX is capped there before the cast, which would otherwise
    // turn it negative. A signed value takes the next lines, where -3 gives 5.
    if (value->is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(value->get<std::uint64_t>(), INT64_MAX));
    auto n = value->get<std::int64_t>();
    return n >= 0 ? n : kDefaultRetryAfter;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The failure of a reply whose "ok" is not true; nullopt when it is transient.
std::optional<TelegramError> classify(std::int64_t code, const std::string& description, const std::string& method) {
    using Kind = TelegramError::Kind;
    // The texts are matched case-sensitively as parts of the description, and the first match
    // wins. Each hit is a final failure with its own kind; a 400 matching none gives nullopt,
    // which makes api_call send the request again.
    if (code == 400) {
        if (contains(description, "can't parse entities")) return TelegramError{Kind::MarkdownParse, 0, {}};
        if (contains(description, "message is not modified")) return TelegramError{Kind::MessageNotModified, 0, {}};
        if (contains(description, "MESSAGE_TOO_LONG")) return TelegramError{Kind::MessageTooLong, 0, {}};
        if (contains(description, "thread not found")) return TelegramError{Kind::ThreadNotFound, 0, {}};
        if (contains(description, "TEXTDRAFT_PEER_INVALID")) return TelegramError{Kind::DraftPeerInvalid, 0, {}};
        // Kind::Other here carries the description, and returning a value at all is what keeps
        // api_call from repeating a reaction that will not be accepted.
        if (contains(description, "REACTION_INVALID") || contains(description, "REACTION_EMPTY")) {
            unified_log(LogLevel::Debug,
                        "[telegram] Reaction not available on " + method + " (non-retryable): " + description);
            return TelegramError{Kind::Other, 0, description};
        }
        return std::nullopt;
    }
    if (code == 403) {
        if (contains(description, "was kicked") || contains(description, "was blocked")) return TelegramError{Kind::BotKicked, 0, {}};
        return std::nullopt;
    }
    if (code == 401) return TelegramError{Kind::TokenUnauthorized, 0, {}};
    return std::nullopt;
}

TelegramError other(std::string text) { return TelegramError{TelegramError::Kind::Other, 0, std::move(text)}; }

} // namespace

// Trailing slashes are cut from the base because method_url and download_file add their own.
// redact reads bot_token_ and token_escaped_, both set by the initialisers before the proxy lookup
// in the body is handed the callback.
TelegramAdapter::TelegramAdapter(const ImConfig& config, PlatformQueues queues, std::shared_ptr<net::HttpClient> http,
                                 const std::optional<std::filesystem::path>& data_dir, std::string api_base)
    : bot_token_(config.bot_token),
      token_escaped_(percent_escaped(config.bot_token)),
      api_base_(std::move(api_base)),
      client_(std::move(http)),
      queues_(std::move(queues)),
      use_draft_(config.telegram_use_draft.value_or(true)) {
    while (!api_base_.empty() && api_base_.back() == '/') api_base_.pop_back();
    // is_allowed dereferences this pointer without a test, so it must be set from here on.
    if (!queues_.allowed_users) queues_.allowed_users = make_cell<std::vector<std::string>>();
    proxy_ = bridges::general_client_proxy_or_direct(data_dir, "[telegram]",
                                                     [this](std::string_view why) { return redact(why); });
}

std::optional<std::string> TelegramAdapter::bot_username() const {
    std::lock_guard lock(identity_mutex_);
    return bot_username_;
}

std::optional<std::int64_t> TelegramAdapter::bot_id() const {
    std::lock_guard lock(identity_mutex_);
    return bot_id_;
}

// Covers the token as configured and as percent-escaped. An empty token returns early, since there
// is nothing to search for, and the second pass is skipped when escaping changed nothing. Reply
// descriptions and transport errors come through here before they are logged or returned.
std::string TelegramAdapter::redact(std::string_view text) const {
    std::string out(text);
    if (bot_token_.empty()) return out;
    out = replace_all(out, bot_token_, "***");
    if (token_escaped_ != bot_token_) out = replace_all(out, token_escaped_, "***");
    return out;
}

// The token is part of the path, so this URL must not reach a log without redact.
std::string TelegramAdapter::method_url(std::string_view method) const {
    return api_base_ + "/bot" + bot_token_ + "/" + std::string(method);
}

net::HttpClientRequest TelegramAdapter::method_request(std::string_view method) const {
    net::HttpClientRequest request;
    request.method = "POST";
    request.url = method_url(method);
    request.connect_timeout = kRequestTimeout;
    request.total_timeout = kRequestTimeout;
    request.proxy = proxy_;
    return request;
}

TelegramError TelegramAdapter::transport_error(const net::HttpError& error) const {
    if (error.kind == net::HttpErrorKind::TimedOut) return TelegramError{TelegramError::Kind::NetworkTimeout, 0, {}};
    return other("HTTP error: " + redact(error.message));
}

namespace {
// The envelope's result when it says ok (JSON null when it has none).
std::optional<Json> ok_result(const Json& envelope) {
    if (!envelope.is_object()) return std::nullopt;
    auto ok_it = envelope.find("ok");
    if (ok_it == envelope.end() || !ok_it->is_boolean() || !ok_it->get<bool>()) return std::nullopt;
    auto result = envelope.find("result");
    // A reply that is ok but has no result becomes JSON null, which keeps success apart from the
    // nullopt of failure; callers must check the type before using it.
    return result == envelope.end() ? Json() : *result;
}
} // namespace

// Sends until it has a result or a final failure. Transport errors and bodies that are not JSON
// end it at once, a 429 waits and repeats, and a failure that classify leaves open is retried
// twice. Apart from 429 the HTTP status is not read: the envelope's ok and error_code decide.
awaitable<TgResult<Json>> TelegramAdapter::api_call(std::string method, Json body) {
    const std::string payload = dump_compact(body);
    int attempt = 0;
    for (;;) {
        auto request = method_request(method);
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = payload;
        auto reply = co_await client_->send_classified(std::move(request));
        if (!reply) co_return tl::unexpected(transport_error(reply.error()));
        if (reply->status == 429) {
            auto seconds = retry_after_of(reply->body);
            unified_log(LogLevel::Warn, "[telegram] Rate limited on " + method + ", retry after " +
                                            std::to_string(seconds) + "s");
            co_await runtime::sleep_for(std::chrono::seconds(seconds));
            // Does not touch attempt, so rate-limit waits leave the transient retries unspent.
            continue;
        }
        auto parsed = parse_json(reply->body);
        if (!parsed) co_return tl::unexpected(other("JSON parse error: " + redact(parsed.error())));
        const Json& envelope = *parsed;
        if (auto result = ok_result(envelope)) co_return std::move(*result);
        std::string description;
        std::int64_t code = 0;
        if (envelope.is_object()) {
            // Redacted here, once, because the text goes on into classify's log line, the warning
            // below and the returned error.
            if (auto d = envelope.find("description"); d != envelope.end() && d->is_string()) description = redact(d->get<std::string>());
            // A signed code is read as it is, an unsigned one only if it fits int64; anything else
            // leaves code at 0.
            if (auto c = envelope.find("error_code"); c != envelope.end() && json_is_integer(*c) && !c->is_number_unsigned()) {
                code = c->get<std::int64_t>();
            } else if (c != envelope.end() && c->is_number_unsigned() && c->get<std::uint64_t>() <= INT64_MAX) {
                code = static_cast<std::int64_t>(c->get<std::uint64_t>());
            }
        }
        if (auto failure = classify(code, description, method)) co_return tl::unexpected(*failure);
        ++attempt;
        // The first and second failures each wait one second and repeat; the third makes attempt 3
        // and falls through to the error.
        if (attempt <= 2) {
            unified_log(LogLevel::Warn, "[telegram] Transient error on " + method + " (attempt " + std::to_string(attempt) +
                                            "): " + description);
            co_await runtime::sleep_for(std::chrono::seconds(1));
            continue;
        }
        co_return tl::unexpected(other("API error " + std::to_string(code) + ": " + description));
    }
}

// Sends once only: the form is moved into the request, so no copy is left to repeat it with. After
// a 429 it waits out retry_after before it reports the failure, so a caller that tries again does
// so after the pause. Replies are not passed to classify, so API errors come back as Kind::Other.
awaitable<TgResult<Json>> TelegramAdapter::api_call_multipart(std::string method, std::vector<net::MultipartPart> form) {
    auto request = method_request(method);
    request.multipart = std::move(form);
    auto reply = co_await client_->send_classified(std::move(request));
    if (!reply) co_return tl::unexpected(transport_error(reply.error()));
    if (reply->status == 429) {
        auto seconds = retry_after_of(reply->body);
        unified_log(LogLevel::Warn, "[telegram] Rate limited on " + method + ", retry after " + std::to_string(seconds) + "s");
        co_await runtime::sleep_for(std::chrono::seconds(seconds));
        co_return tl::unexpected(other("Rate limited on " + method));
    }
    auto parsed = parse_json(reply->body);
    if (!parsed) co_return tl::unexpected(other("JSON parse error: " + redact(parsed.error())));
    const Json& envelope = *parsed;
    if (auto result = ok_result(envelope)) co_return std::move(*result);
    std::string description = "Unknown error";
    if (envelope.is_object()) {
        if (auto d = envelope.find("description"); d != envelope.end() && d->is_string()) description = redact(d->get<std::string>());
    }
    co_return tl::unexpected(other("API error on " + method + ": " + description));
}

// Asks getFile for the path, then fetches the bytes. The size limit is applied twice: to file_size
// when it is given, and to the bytes as they arrive, since the field may be absent or differ.
awaitable<TgResult<DownloadedFile>> TelegramAdapter::download_file(std::string file_id) {
    PM_CO_TRY(auto info, co_await api_call("getFile", Json{{"file_id", file_id}}));
    const Json* path = nullptr;
    if (info.is_object()) {
        if (auto it = info.find("file_path"); it != info.end() && it->is_string()) path = &*it;
    }
    if (!path) co_return tl::unexpected(other("No file_path in getFile response"));
    const std::string file_path = path->get<std::string>();
    if (auto size = info.find("file_size"); size != info.end() && json_is_integer(*size)) {
        // Checked first because reading a negative number as uint64 would give a huge value and a
        // false size error.
        bool negative = size->is_number_integer() && !size->is_number_unsigned() && size->get<std::int64_t>() < 0;
        if (!negative && size->get<std::uint64_t>() > kMaxDownloadBytes) {
            co_return tl::unexpected(other("File too large: " + std::to_string(size->get<std::uint64_t>()) +
                                           " bytes (max " + std::to_string(kMaxDownloadBytes) + " bytes)"));
        }
    }

    // The body is gathered here, inside the request, so that reading stops one byte past the cap.
    struct Gathered {
        // Grows to kMaxDownloadBytes + 1 at most.
        std::string data;
        bool head_seen = false;
        bool too_large = false;
    };
    // Shared between this coroutine and both callbacks, which move away with the request into the
    // client.
    auto gathered = std::make_shared<Gathered>();
    net::HttpClientRequest request;
    request.method = "GET";
    request.url = api_base_ + "/file/bot" + bot_token_ + "/" + file_path;
    request.connect_timeout = kRequestTimeout;
    request.total_timeout = kRequestTimeout;
    request.proxy = proxy_;
    request.on_head = [gathered](int, const net::Headers&) {
        gathered->head_seen = true;
        return true;
    };
    request.on_body_chunk = [gathered](std::string_view chunk) {
        // At least 1 as long as no chunk follows a false return, because until then no more than
        // kMaxDownloadBytes are held. With a cap of 10, 8 bytes held and a chunk of 5, room is 3,
        // the data grows to 11 and the download stops.
        std::size_t room = kMaxDownloadBytes + 1 - gathered->data.size();
        gathered->data.append(chunk.substr(0, room));
        if (gathered->data.size() > kMaxDownloadBytes) {
            gathered->too_large = true;
            return false;
        }
        return true;
    };
    auto reply = co_await client_->send_classified(std::move(request));
    // Tested before the reply, because stopping the body early may itself be reported as a
    // transport error and would hide the real cause.
    if (gathered->too_large) {
        co_return tl::unexpected(other("Downloaded file too large: " + std::to_string(gathered->data.size()) +
                                       " bytes (max " + std::to_string(kMaxDownloadBytes) + " bytes)"));
    }
    if (!reply) {
        if (gathered->head_seen) co_return tl::unexpected(other("File read error: " + redact(reply.error().message)));
        co_return tl::unexpected(other("File download error: " + redact(reply.error().message)));
    }
    if (reply->status < 200 || reply->status > 299) {
        co_return tl::unexpected(other("File download HTTP " + net::status_with_reason(reply->status)));
    }
    auto slash = file_path.rfind('/');
    std::string name = slash == std::string::npos ? file_path : file_path.substr(slash + 1);
    co_return DownloadedFile{std::move(gathered->data), sanitize_filename(name)};
}

} // namespace pm::im::telegram
