/*
 * Turns results into HTTP replies and raw requests into JSON objects for the route handlers. A
 * body goes through the strict parser and a query string is split into an object of texts; the
 * templates in the header then pass either one to a record reader. Input that cannot be read comes
 * back as a finished plain-text refusal, while failures of the operation itself are JSON with
 * status 200. The functions share no state.
 */
#include "management_api/envelope.hpp"

#include "management_api/body_report.hpp"
#include "net/http_types.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "pm/strings.hpp"

#include <cctype>

namespace pm::management_api {

namespace {

constexpr std::string_view kBodyShapePrefix = "Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view kQueryPrefix = "Failed to deserialize query string: ";

std::string envelope_lower(std::string_view text) {
    std::string out(text);
    // The cast matters: `tolower` is undefined for negative values, which a plain char can hold
    // for non-ASCII bytes.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

} // namespace

// The status is 200 even for failure objects, so clients must look at `ok`.
net::HttpResponse json_reply(const Json& value) { return net::HttpResponse::json(200, dump_compact(value)); }

net::HttpResponse ordered_reply(const OrderedJson& value) { return net::HttpResponse::json(200, dump_compact(value)); }

net::HttpResponse no_store_json(const Json& value) {
    return json_reply(value).with_header("Cache-Control", "no-store");
}

Json coded_failure(std::string_view code, std::string_view error) {
    return Json{{"code", std::string(code)}, {"error", std::string(error)}, {"ok", false}};
}

Json plain_failure(std::string_view error) { return Json{{"error", std::string(error)}, {"ok", false}}; }

Json managed_json_response() {
    return plain_failure("Managed scheduled jobs are internal and cannot be managed from ordinary CronTask surfaces");
}

net::HttpResponse unavailable_reply(std::string_view path) {
    return json_reply(coded_failure("management_unavailable", std::string(path) + " is not available in this build"));
}

net::HttpResponse unsupported_media_type() {
    return net::HttpResponse::text(415, "Expected request with `Content-Type: application/json`");
}

net::HttpResponse body_too_large() {
    return net::HttpResponse::text(413, "Failed to buffer the request body: length limit exceeded");
}

// The message comes from a reader, but the report also needs the raw text, so the request body
// must not have been moved away.
net::HttpResponse body_shape_refusal(const net::HttpRequest& request, const Json& body, std::string_view reader_message,
                                     RecordNames names) {
    return net::HttpResponse::text(422, std::string(kBodyShapePrefix) +
                                            record_report(request.body, &body, reader_message, names));
}

net::HttpResponse query_refusal(std::string_view reader_message) {
    return net::HttpResponse::text(400, std::string(kQueryPrefix) + field_report(reader_message));
}

bool is_json_content_type(std::string_view value) {
    auto semicolon = value.find(';');
    // Parameters are cut off and case is ignored: `Application/JSON; charset=utf-8` is compared as
    // `application/json`. Without a semicolon the whole value is used.
    auto mime = envelope_lower(trim_ascii(value.substr(0, semicolon)));
    auto slash = mime.find('/');
    if (slash == std::string::npos) return false;
    std::string_view type(mime.data(), slash);
    std::string_view subtype(mime.data() + slash + 1, mime.size() - slash - 1);
    // The length test asks for at least one character before the suffix, so `application/+json` is
    // refused while `application/problem+json` passes.
    return type == "application" && (subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json")));
}

Read<Json> read_json_object(const net::HttpRequest& request, RecordNames names) {
    auto parsed = parse_json_strict(request.body);
    if (!parsed) {
        // The parser reports a repeated key as an error like any other, so its text prefix decides
        // between 422 and 400. No parsed value exists in this case, hence the null pointer.
        if (parsed.error().starts_with("duplicate key "))
            return tl::unexpected(net::HttpResponse::text(
                422, std::string(kBodyShapePrefix) + record_report(request.body, nullptr, parsed.error(), names)));
        return tl::unexpected(net::HttpResponse::text(
            400, "Failed to parse the request body as JSON: " + syntax_report(request.body, parsed.error())));
    }
    if (!parsed->is_object())
        return tl::unexpected(body_shape_refusal(request, *parsed, json_type_error("", JsonType::object, *parsed), names));
    return std::move(*parsed);
}

Read<Json> read_query_object(const net::HttpRequest& request) {
    Json out = Json::object();
    // Consumes the query pair by pair: `a=1&&b` gives `a` as `"1"` and `b` as an empty text, with
    // the empty pair skipped.
    std::string_view rest = request.query;
    while (!rest.empty()) {
        auto amp = rest.find('&');
        auto pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        auto key = net::percent_decode(pair.substr(0, eq), true);
        auto value = eq == std::string_view::npos ? std::string() : net::percent_decode(pair.substr(eq + 1), true);
        // Checked after decoding, so `a=1&%61=2` counts as a repeated key.
        if (out.contains(key)) return tl::unexpected(query_refusal("duplicate field `" + key + "`"));
        out[key] = std::move(value);
    }
    return out;
}

Result<std::optional<bool>> query_opt_bool(const Json& query, std::string_view key) {
    auto it = query.find(std::string(key));
    if (it == query.end()) return std::optional<bool>{};
    // Relies on every value being a text, as `read_query_object` builds them; a number or boolean
    // in the object would make `get_ref` throw.
    const auto& text = it->get_ref<const std::string&>();
    if (text == "true") return std::optional<bool>(true);
    if (text == "false") return std::optional<bool>(false);
    return error(std::string(key) + ": invalid value: \"" + text + "\", expected `true` or `false`");
}

// A missing key is an empty optional, not an error, so the caller can keep its default.
Result<std::optional<std::uint64_t>> query_opt_uint(const Json& query, std::string_view key) {
    auto it = query.find(std::string(key));
    if (it == query.end()) return std::optional<std::uint64_t>{};
    const auto& text = it->get_ref<const std::string&>();
    auto value = parse_decimal(text);
    if (!value) return error(std::string(key) + ": invalid digit found in string \"" + text + "\"");
    return value;
}

} // namespace pm::management_api
