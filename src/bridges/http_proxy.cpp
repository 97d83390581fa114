/*
 * Runs HTTP requests that arrive as IPC arguments, either against a local sidecar or against an
 * outbound target, and returns status, headers and body as one reply. The JSON argument is first
 * parsed into a request; the sidecar commands then acquire a dispatch, retrying for a while, and
 * use it to turn the path into a URL. Both routes meet in execute_http_request, where a null
 * outbound client selects the sidecar branch and its limits. Each branch fills an Upstream, whose
 * body is then streamed into memory or into a spill that the reply refers to. A dispatch is held
 * until its request has finished.
 */
#include "bridges/http_proxy.hpp"

#include "bridges/proxy_config.hpp"
#include "bridges/sse_proxy.hpp"
#include "core/logger.hpp"
#include "net/http_client.hpp"
#include "net/loopback_client.hpp"
#include "pm/base64.hpp"
#include "pm/json.hpp"
#include "pm/strings.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>

namespace pm::bridges {

using core::LogLevel;
using core::unified_log;
using runtime::awaitable;

namespace {

using nlohmann::json;

// ---- Reading the request argument ----

Result<std::string> required_text(const json& value, const char* key) {
    if (!value.is_string()) return error(std::string("invalid type for `") + key + "`: expected a string");
    return value.get<std::string>();
}

// A missing key (null pointer) and a JSON null both mean "no headers", while an empty object gives
// a list that is present but empty. One value that isn't a string rejects the whole request: {"A":
// 1} fails with an error naming `headers.A`.
Result<std::optional<RequestHeaders>> optional_headers(const json* value) {
    if (!value || value->is_null()) return std::optional<RequestHeaders>{};
    if (!value->is_object()) return error(std::string("invalid type for `headers`: expected an object of strings"));
    RequestHeaders out;
    for (auto it = value->begin(); it != value->end(); ++it) {
        if (!it.value().is_string())
            return error("invalid type for `headers." + it.key() + "`: expected a string");
        out.emplace_back(it.key(), it.value().get<std::string>());
    }
    return std::optional<RequestHeaders>(std::move(out));
}

// A body that is present but empty stays distinct from no body: the executor adds a default
// Content-Type for the first and not for the second.
Result<std::optional<std::string>> optional_body(const json* value) {
    if (!value || value->is_null()) return std::optional<std::string>{};
    if (!value->is_string()) return error(std::string("invalid type for `body`: expected a string"));
    return std::optional<std::string>(value->get<std::string>());
}

// The four fields: first key (path or url), method, headers, body.
struct RawRequest {
    std::string target, method;
    std::optional<RequestHeaders> headers;
    std::optional<std::string> body;
};

// Accepts the request in two shapes: an array in the fixed order target, method, headers, body, or
// an object with named fields. `first_key` is what the two public readers differ in; for an array
// it matters just for the error text. The four pointers point into `value`, so they must not
// outlive this call.
Result<RawRequest> read_raw(const json& value, const char* first_key) {
    const json *first = nullptr, *method = nullptr, *headers = nullptr, *body = nullptr;
    if (value.is_array()) {
        // Target and method are mandatory and the other two optional, hence 2 to 4 elements. This
        // check has to come before the indexing below, which reads elements 0 and 1
        // unconditionally.
        if (value.size() < 2 || value.size() > 4)
            return error("invalid length " + std::to_string(value.size()) + ", expected 2 to 4 elements");
        first = &value[0];
        method = &value[1];
        if (value.size() > 2) headers = &value[2];
        if (value.size() > 3) body = &value[3];
    } else if (value.is_object()) {
        // Gives null for an absent key, which the optional readers take as "not given". Keys other
        // than the four looked up are ignored.
        auto find = [&value](const char* key) -> const json* {
            auto it = value.find(key);
            return it == value.end() ? nullptr : &*it;
        };
        first = find(first_key);
        method = find("method");
        headers = find("headers");
        body = find("body");
        if (!first) return error(std::string("missing field `") + first_key + "`");
        if (!method) return error(std::string("missing field `method`"));
    } else {
        return error(std::string("invalid type: expected a request object"));
    }
    RawRequest out;
    // The fields are checked in this order and the first bad one ends the parse, so a request with
    // several faults reports just one.
    out.target = PM_TRY(required_text(*first, first_key));
    out.method = PM_TRY(required_text(*method, "method"));
    out.headers = PM_TRY(optional_headers(headers));
    out.body = PM_TRY(optional_body(body));
    return out;
}

// ---- Executing ----

std::string path_part(std::string_view url) { return std::string(url.substr(0, url.find('?'))); }

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// above 0x7F can have.
bool is_token_char(unsigned char c) {
    if (std::isalnum(c)) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Names must be HTTP tokens and values free of control characters: a header can never smuggle a
// second header or a second request onto the connection.
Result<void> check_headers(const RequestHeaders& headers) {
    for (const auto& [name, value] : headers) {
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(c); }))
            return error("invalid HTTP header name: " + name);
        // The unsigned loop variable matters: with a signed char, bytes from 0x80 up would compare
        // as less than 0x20 and UTF-8 values would be refused. Tab is the one control character
        // let through, and an empty value passes.
        for (unsigned char c : value)
            if ((c < 0x20 && c != '\t') || c == 0x7f) return error("invalid HTTP header value for " + name);
    }
    return ok();
}

// Names are lowercased, which the later lookups of "content-type" and "content-length" rely on.
// When a name repeats, the last printable value replaces the earlier ones; a value that isn't
// printable is dropped with its name.
std::map<std::string, std::string> response_header_map(const net::Headers& headers) {
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : headers) {
        if (net::is_printable_header_value(value)) out[lower_ascii(name)] = value;
    }
    return out;
}

// Expects lowercased names. The whole text must be one decimal number that fits 64 bits: "120"
// gives 120, while "120 ", "12, 12", "-1" or an overflowing number give no length. That isn't an
// error for the caller; it means the size can't be judged before the body is read.
std::optional<std::uint64_t> declared_length(const std::map<std::string, std::string>& headers) {
    auto it = headers.find("content-length");
    if (it == headers.end()) return std::nullopt;
    std::uint64_t n = 0;
    const auto& text = it->second;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return n;
}

// What the logger needs to know about a failed send. `text` is also what the caller of the command
// receives; the flags and `source` go into the log line alone.
struct SendFailure {
    std::string text;
    bool connect = false, timeout = false, request = false, body = false;
    std::string source;
};

void log_send_failure(const SendFailure& f, const std::string& url) {
    std::string message = "[proxy] Request failed: " + f.text;
    if (f.connect) message += " (Connection error - cannot establish connection)";
    if (f.timeout) message += " (Timeout error - request took too long)";
    if (f.request) message += " (Request error - invalid request)";
    if (f.body) message += " (Body error - failed to read response body)";
    if (!f.source.empty()) message += " | Source: " + f.source;
    const bool local = url.starts_with("http://127.0.0.1:") || url.starts_with("http://localhost:");
    unified_log((f.connect || f.request) && local && !f.timeout ? LogLevel::Warn : LogLevel::Error, message);
}

// The loopback client reports plain text, so the class is derived from its wording, and a changed
// message there would shift the class here. Whatever is neither a timeout nor a connection failure
// counts as a request failure. `text` is moved last because the searches need it.
SendFailure classify_loopback(std::string text) {
    SendFailure f;
    f.timeout = text.find("timed out") != std::string::npos;
    f.connect = text.starts_with("connection refused") || text.starts_with("connection to ");
    f.request = !f.timeout && !f.connect;
    f.text = std::move(text);
    return f;
}

// Here the class comes from the error kind, so timeout and connect exclude each other. A trailing
// parenthesis in the message is copied out as the source: for "failed (reset)" the opening is
// found at 6, the size is 14, and 14 - 6 - 3 = 5 characters from position 8 give "reset". The full
// message stays in `text`.
SendFailure classify_curl(net::HttpError failure) {
    SendFailure f;
    f.timeout = failure.kind == net::HttpErrorKind::TimedOut;
    f.connect = failure.kind == net::HttpErrorKind::Connect;
    f.request = !f.timeout && !f.connect;
    auto& text = failure.message;
    if (auto open = text.find(" ("); open != std::string::npos && text.ends_with(")"))
        f.source = text.substr(open + 2, text.size() - open - 3);
    f.text = std::move(text);
    return f;
}

// http://127.0.0.1:<port><target>, the only shape of a sidecar URL.
std::optional<std::pair<std::uint16_t, std::string>> loopback_target(std::string_view url) {
    constexpr std::string_view prefix = "http://127.0.0.1:";
    if (!url.starts_with(prefix)) return std::nullopt;
    auto rest = url.substr(prefix.size());
    // The port ends at the first of `/`, `?` or `#`, and everything before that must be digits. So
    // "8080/a?b#c" gives port 8080 and target "/a?b", while an empty port, 0, 70000 or "80x" is
    // refused.
    auto end = rest.find_first_of("/?#");
    auto digits = rest.substr(0, end);
    unsigned port = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty() || port == 0 || port > 65535)
        return std::nullopt;
    std::string target = end == std::string_view::npos ? std::string("/") : std::string(rest.substr(end));
    // A URL may go from the port straight to its query; "?x" becomes "/?x", since a request target
    // has to start with a slash. The fragment is cut off next because it is not part of an HTTP
    // request.
    if (target.front() != '/') target.insert(0, "/");
    if (auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
    return std::pair{static_cast<std::uint16_t>(port), std::move(target)};
}

// Borrows the reader, which must outlive this object; the executor keeps it in its Upstream while
// the body is streamed.
class LoopbackBody : public BodySource {
public:
    explicit LoopbackBody(net::LoopbackBodyReader& reader) : reader_(reader) {}
    awaitable<Result<std::string_view>> next() override { co_return co_await reader_.next(); }

private:
    net::LoopbackBodyReader& reader_;
};

// A body already read whole, handed out once.
class BufferedBody : public BodySource {
public:
    explicit BufferedBody(std::string bytes) : bytes_(std::move(bytes)) {}
    // The first call returns a view into `bytes_`, valid as long as this object lives; later calls
    // return an empty view.
    awaitable<Result<std::string_view>> next() override {
        if (done_) co_return std::string_view{};
        done_ = true;
        co_return std::string_view(bytes_);
    }

private:
    std::string bytes_;
    bool done_ = false;
};

// What a response head and body look like to the rest of the executor.
struct Upstream {
    // Common result of the two branches. An engaged `reader` means the body is still to be pulled
    // from the sidecar; otherwise it lies complete in `buffered`.
    int status = 0;
    std::map<std::string, std::string> headers;
    std::optional<net::LoopbackBodyReader> reader;   // sidecar target
    std::string buffered;                            // analytics target
};

// Shared between the callbacks of an outbound transfer and the coroutine that waits for it, hence
// the mutex. The two "over" marks record why a callback refused to go on, so that a size limit can
// be told from a transport failure afterwards.
struct LimitedCollector {
    std::mutex mutex;
    std::string bytes;
    std::uint64_t max_bytes = 0;
    std::optional<std::uint64_t> declared_over;   // Content-Length above the limit
    bool body_over = false;
};

std::string content_length_error(std::uint64_t length, std::uint64_t max_bytes) {
    return "[proxy] response Content-Length " + std::to_string(length) + " exceeds " + std::to_string(max_bytes) +
           " byte limit";
}

} // namespace

// Keys are written in insertion order. The `ref_` keys appear just for a spilled body and are left
// out, not written as null, for one held in memory.
void to_json(nlohmann::ordered_json& j, const HttpResponse& r) {
    j = nlohmann::ordered_json::object();
    j["status"] = r.status;
    j["body"] = r.body;
    nlohmann::ordered_json headers = nlohmann::ordered_json::object();
    for (const auto& [name, value] : r.headers) headers[name] = value;
    j["headers"] = std::move(headers);
    j["is_base64"] = r.is_base64;
    if (r.ref_url) j["ref_url"] = *r.ref_url;
    if (r.ref_mimetype) j["ref_mimetype"] = *r.ref_mimetype;
    if (r.ref_size_bytes) j["ref_size_bytes"] = *r.ref_size_bytes;
}

Result<SidecarHttpRequest> read_sidecar_http_request(const json& value) {
    auto raw = PM_TRY(read_raw(value, "path"));
    return SidecarHttpRequest{std::move(raw.target), std::move(raw.method), std::move(raw.headers), std::move(raw.body)};
}

Result<HttpRequest> read_http_request(const json& value) {
    auto raw = PM_TRY(read_raw(value, "url"));
    return HttpRequest{std::move(raw.target), std::move(raw.method), std::move(raw.headers), std::move(raw.body)};
}

// Compares lowercased prefixes, so parameters don't matter: "Image/PNG; q=1" is binary. A missing
// type arrives as an empty text and counts as not binary, which leaves the decision to the UTF-8
// check in the executor.
bool is_binary_content_type(std::string_view content_type) {
    auto lower = lower_ascii(content_type);
    for (std::string_view prefix : {"image/", "audio/", "video/", "application/octet-stream", "application/pdf"})
        if (lower.starts_with(prefix)) return true;
    return false;
}

// Copies the request's fields and swaps the path for the URL the dispatch builds; if the dispatch
// can't build one, its error is returned.
Result<HttpRequest> resolve(const SidecarHttpRequest& request, const sidecar::SidecarHttpDispatch& dispatch) {
    auto url = PM_TRY(dispatch.url_for_path(request.path));
    return HttpRequest{std::move(url), request.method, request.headers, request.body};
}

// The query is cut off before the comparison, so "/api/skill/install-from-url?x=1" still gets 360
// seconds. With a trailing slash it would get the ordinary 120.
std::chrono::seconds request_timeout_for(std::string_view url) {
    return path_part(url).ends_with("/api/skill/install-from-url") ? std::chrono::seconds(360)
                                                                   : std::chrono::seconds(120);
}

// Quiet paths skip the log line for a completed reply, whatever its status; failures on them are
// still logged.
bool is_quiet_path(std::string_view url) {
    auto path = path_part(url);
    return path.ends_with("/api/unified-log") || path.ends_with("/agent/dir") || path.ends_with("/sessions");
}

// `spill` and `outbound` are borrowed across the suspensions, so the caller must keep both alive
// until this finishes; the three commands do so by holding shared pointers in their own frames.
// `request` is taken by value and lives in this coroutine's frame.
awaitable<Result<HttpResponse>> execute_http_request(HttpRequest request, ProxySpillManager& spill,
                                                     net::HttpClient* outbound,
                                                     std::optional<std::filesystem::path> data_dir) {
    const bool sidecar_target = outbound == nullptr;
    // Refers into `request`, and the log lines at the very end still use it, so the URL must be
    // copied, not moved, into an outgoing request.
    const std::string& url = request.url;
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
        std::string text = "[proxy] Blocked relative URL: '" + url.substr(0, std::min<std::size_t>(url.size(), 200)) +
                           "'. Expected absolute URL (http://...). This usually means the sidecar port was not "
                           "resolved before making this request.";
        unified_log(LogLevel::Warn, text);
        co_return error(std::move(text));
    }
    const bool quiet = is_quiet_path(url);
    const auto started = runtime::Clock::now();
    const auto timeout = request_timeout_for(url);
    const std::uint64_t max_bytes = sidecar_target ? kSidecarMaxBodyBytes : kAnalyticsMaxBodyBytes;
    // For the outbound target the memory limit equals the maximum, so a body that is within its
    // limit fits in memory and needs no spill.
    const std::uint64_t memory_limit = sidecar_target ? kSidecarMemoryLimit : kAnalyticsMaxBodyBytes;
    const bool spill_enabled = sidecar_target;

    std::optional<std::pair<std::uint16_t, std::string>> loopback;
    std::optional<net::ProxySettings> proxy;
    if (sidecar_target) {
        loopback = loopback_target(url);
        if (!loopback) {
            std::string text = "[proxy] Failed to create client: a sidecar URL must be http://127.0.0.1:<port>/...";
            unified_log(LogLevel::Error, text);
            co_return error(std::move(text));
        }
    } else {
        // The proxy settings are read from disk.
        auto chosen = co_await runtime::blocking([&] { return general_client_proxy(data_dir); });
        // If no proxy choice can be made, the request ends here; it doesn't fall back to a
        // connection without one.
        if (!chosen) {
            unified_log(LogLevel::Error, chosen.error());
            co_return error(std::move(chosen).error());
        }
        proxy = *chosen;
    }

    const std::string method = [&] {
        std::string m = request.method;
        std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        return m;
    }();
    // The comparison uses the uppercased copy, so "post" is accepted and sent as "POST". Methods
    // outside these five, such as HEAD, are refused, and the message quotes the caller's own
    // spelling.
    if (method != "GET" && method != "PUT" && method != "POST" && method != "PATCH" && method != "DELETE") {
        std::string text = "[proxy] Unsupported method: " + request.method;
        unified_log(LogLevel::Error, text);
        co_return error(std::move(text));
    }

    net::Headers headers;
    bool has_content_type = false;
    if (request.headers) {
        for (const auto& [name, value] : *request.headers) {
            if (net::iequals(name, "Content-Type")) has_content_type = true;
            headers.emplace_back(name, value);
        }
    }
    // The caller's own Content-Type wins; two of them would leave the peer guessing.
    if (request.body && !has_content_type) headers.emplace_back("Content-Type", "application/json");
    std::string body = request.body.value_or(std::string());

    Upstream upstream;
    // Runs ahead of both branches because each of them moves `headers` away. The refusal is marked
    // as a request failure, so on a sidecar URL it is logged as a warning.
    if (auto checked = check_headers(headers); !checked) {
        SendFailure failure;
        failure.text = std::move(checked).error();
        failure.request = true;
        log_send_failure(failure, url);
        co_return error(std::move(failure.text));
    }
    if (sidecar_target) {
        net::LoopbackOpenOptions options;
        options.total_timeout = timeout;
        net::LoopbackClient client;
        std::string method_copy = method, target = loopback->second;
        auto opened = co_await client.open(loopback->first, std::move(method_copy), std::move(target),
                                           std::move(headers), std::move(body), options);
        if (!opened) {
            auto failure = classify_loopback(std::move(opened).error());
            log_send_failure(failure, url);
            co_return error(std::move(failure.text));
        }
        // Status and headers must be taken before the reader is moved into `upstream`. The body
        // hasn't been pulled yet; that happens in the streaming step further down.
        upstream.status = opened->status();
        upstream.headers = response_header_map(opened->headers());
        upstream.reader.emplace(std::move(*opened));
    } else {
        auto collector = std::make_shared<LimitedCollector>();
        collector->max_bytes = max_bytes;
        net::HttpClientRequest out;
        out.method = method;
        out.url = url;
        out.headers = std::move(headers);
        out.body = std::move(body);
        out.connect_timeout = timeout;
        out.total_timeout = timeout;
        out.proxy = proxy;
        // Refuses a reply by its declared length before its body is collected. A head without a
        // usable Content-Length passes, and the chunk callback then enforces the limit. A length
        // equal to the limit is accepted.
        out.on_head = [collector](int, const net::Headers& head) {
            auto length = declared_length(response_header_map(head));
            std::lock_guard lock(collector->mutex);
            if (length && *length > collector->max_bytes) {
                collector->declared_over = *length;
                return false;
            }
            return true;
        };
        out.on_body_chunk = [collector](std::string_view chunk) {
            std::lock_guard lock(collector->mutex);
            // Tested before appending, so `bytes` never grows past the limit. With a limit of 10
            // and 8 bytes held, a chunk of 2 is taken and a chunk of 3 is refused whole.
            if (collector->bytes.size() + chunk.size() > collector->max_bytes) {
                collector->body_over = true;
                return false;
            }
            collector->bytes.append(chunk);
            return true;
        };
        auto sent = co_await outbound->send_classified(std::move(out));
        // Held to the end of this block, which therefore must not gain a co_await: the coroutine
        // could suspend with the mutex locked.
        std::lock_guard lock(collector->mutex);
        // Both marks are looked at before `sent`, because a transfer that a callback stopped may
        // also come back as failed, and the caller would then see that text instead of the limit.
        if (collector->declared_over) {
            std::string text = content_length_error(*collector->declared_over, max_bytes);
            unified_log(LogLevel::Warn, text);
            co_return error(std::move(text));
        }
        if (collector->body_over) {
            std::string text = "[proxy] response body exceeds " + std::to_string(max_bytes) + " byte limit";
            unified_log(LogLevel::Warn, text);
            co_return error(std::move(text));
        }
        if (!sent) {
            auto failure = classify_curl(std::move(sent).error());
            log_send_failure(failure, url);
            co_return error(std::move(failure.text));
        }
        upstream.status = sent->status;
        upstream.headers = response_header_map(sent->headers);
        upstream.buffered = std::move(collector->bytes);
    }

    auto type_it = upstream.headers.find("content-type");
    // A copy, not a reference: the header map is moved into the reply later.
    const std::string content_type = type_it == upstream.headers.end() ? std::string() : type_it->second;
    const bool binary = is_binary_content_type(content_type);
    const auto length = declared_length(upstream.headers);
    // For a sidecar this is the first look at the declared length; the outbound branch has already
    // tested it in its head callback.
    if (length && *length > max_bytes) {
        std::string text = content_length_error(*length, max_bytes);
        unified_log(LogLevel::Warn, text);
        co_return error(std::move(text));
    }
    // The values are positional. The last one says that the body is already known to outgrow
    // memory: with a memory limit of 100, a declared 500 sets it, while 100 or an undeclared
    // length doesn't.
    SpillLimits limits{max_bytes, memory_limit, spill_enabled, spill_enabled && length && *length > memory_limit};
    StreamedBody streamed;
    if (upstream.reader) {
        LoopbackBody source(*upstream.reader);
        streamed = co_await stream_response_body(source, limits, content_type, url, spill);
    } else {
        BufferedBody source(std::move(upstream.buffered));
        streamed = co_await stream_response_body(source, limits, content_type, url, spill);
    }
    // The body has been streamed, so the reader is dropped here and not kept until the coroutine
    // ends. The elapsed time below thus covers the body as well as the head.
    upstream.reader.reset();
    const auto elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(runtime::Clock::now() - started).count();

    HttpResponse reply;
    reply.status = static_cast<std::uint16_t>(upstream.status);
    reply.headers = std::move(upstream.headers);
    switch (streamed.kind) {
    case StreamedBody::Kind::Failed:
        unified_log(LogLevel::Warn, streamed.error);
        co_return error(std::move(streamed.error));
    case StreamedBody::Kind::Memory:
        // A body sent as text ends up in a JSON string, which must be valid UTF-8. So "text/plain"
        // holding a 0xFF byte is encoded as base64, and a binary type is encoded even when its
        // bytes would pass as text.
        if (binary || !is_valid_utf8(streamed.bytes)) {
            reply.body = base64_encode(streamed.bytes);
            reply.is_base64 = true;
        } else {
            reply.body = std::move(streamed.bytes);
        }
        // An HTTP error status is still a successful reply for the caller and merely raises the
        // log level. The size logged is that of the reply text: 300 raw bytes show as 400B once
        // encoded.
        if (!quiet)
            unified_log(upstream.status >= 200 && upstream.status <= 299 ? LogLevel::Debug : LogLevel::Warn,
                        "[proxy] " + request.method + " " + url + " -> " + std::to_string(upstream.status) + " (" +
                            std::to_string(reply.body.size()) + "B, " + std::to_string(elapsed_ms) + "ms)");
        co_return reply;
    case StreamedBody::Kind::Spilled:
        if (!quiet)
            unified_log(LogLevel::Debug, "[proxy] " + request.method + " " + url + " -> " +
                                             std::to_string(upstream.status) + " (spilled " +
                                             std::to_string(streamed.spilled.size_bytes) + "B, " +
                                             std::to_string(elapsed_ms) + "ms, ref=" + streamed.spilled.url + ")");
        // `body` stays empty for a spilled reply; the reference fields tell the caller where to
        // fetch it.
        reply.ref_url = streamed.spilled.url;
        reply.ref_mimetype = streamed.spilled.mimetype;
        reply.ref_size_bytes = streamed.spilled.size_bytes;
        co_return reply;
    }
    // Reached if `kind` matches none of the cases; without it the coroutine could run off its end,
    // which is undefined when a value has to be returned.
    co_return error(std::string("[proxy] unreachable"));
}

// ---- The three commands ----

awaitable<Result<HttpResponse>> global_sidecar_http_request(sidecar::SharedSidecarState sidecars,
                                                            std::shared_ptr<ProxySpillManager> spill,
                                                            SidecarHttpRequest request) {
    // The deadline is looked at after a failed attempt, so there is at least one attempt, and a
    // sleep that runs past the deadline is still followed by a final one.
    const auto deadline = runtime::now() + kGlobalDispatchWait;
    std::size_t n = 0;
    std::optional<sidecar::SidecarHttpDispatch> dispatch;
    for (;;) {
        auto acquired = sidecars->acquire_global_dispatch();
        if (acquired) {
            dispatch.emplace(std::move(*acquired));
            break;
        }
        if (runtime::now() >= deadline) co_return error("Global Sidecar was not ready: " + acquired.error());
        // The index stops at the last delay, which then repeats until the deadline: with three
        // delays the indices run 0, 1, 2, 2.
        co_await runtime::sleep_for(kDispatchRetryDelays[std::min<std::size_t>(n, kDispatchRetryDelays.size() - 1)]);
        ++n;
    }
    PM_CO_TRY(auto resolved, resolve(request, *dispatch));
    auto result = co_await execute_http_request(std::move(resolved), *spill, nullptr, std::nullopt);
    // The dispatch is kept through the whole exchange, body included, and released before the
    // result is handed back. If the path can't be resolved, leaving the coroutine releases it.
    dispatch.reset();
    co_return result;
}

awaitable<Result<HttpResponse>> session_sidecar_http_request(sidecar::SharedSidecarState sidecars,
                                                             std::shared_ptr<ProxySpillManager> spill,
                                                             std::string session_hint, std::string owner_type,
                                                             std::string owner_id, SidecarHttpRequest request) {
    // The owner is checked before the first attempt, so a bad one fails at once without going
    // through the retries.
    PM_CO_TRY(auto owner, frontend_sidecar_owner(owner_type, std::move(owner_id)));
    std::optional<sidecar::SidecarHttpDispatch> dispatch;
    std::string last_error;
    // Bounded by attempts, not by a deadline as in the global command. There is one attempt more
    // than there are delays: three delays mean four attempts, with a sleep before the second,
    // third and fourth.
    for (std::size_t k = 0; k <= kDispatchRetryDelays.size(); ++k) {
        if (k > 0) co_await runtime::sleep_for(kDispatchRetryDelays[k - 1]);
        auto acquired = sidecars->acquire_frontend_session_dispatch(session_hint, owner);
        if (acquired) {
            dispatch.emplace(std::move(*acquired));
            break;
        }
        // Each failure overwrites the one before, so the final message carries the reason of the
        // last attempt.
        last_error = acquired.error();
    }
    if (!dispatch) co_return error("Session Sidecar was not ready for owner " + owner.text() + ": " + last_error);
    PM_CO_TRY(auto resolved, resolve(request, *dispatch));
    auto result = co_await execute_http_request(std::move(resolved), *spill, nullptr, std::nullopt);
    dispatch.reset();
    co_return result;
}

awaitable<Result<HttpResponse>> proxy_analytics_http_request(std::shared_ptr<net::HttpClient> client,
                                                             std::shared_ptr<ProxySpillManager> spill,
                                                             std::optional<std::filesystem::path> data_dir,
                                                             HttpRequest request) {
    // Compared without regard to case, and ahead of the client check, so a GET is refused for its
    // method even when there is no client.
    if (lower_ascii(request.method) != "post") co_return error(std::string("Analytics proxy only accepts POST requests"));
    // Without a client the request would be taken for a sidecar one.
    if (!client) co_return error(std::string("[proxy] Failed to create client: no outbound HTTP client"));
    // Awaited here so that `client` and `spill` stay alive in this frame while the executor uses
    // them through a raw pointer and a reference.
    co_return co_await execute_http_request(std::move(request), *spill, client.get(), std::move(data_dir));
}

} // namespace pm::bridges
