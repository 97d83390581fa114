// management_api/envelope.hpp: the JSON replies of the management routes and the reading of
// their inputs: a POST body into its record, a GET query string into its record, and the
// plain-text refusals the server sends when an input does not fit (400, 413, 415, 422).
#pragma once
#include "management_api/body_report.hpp"
#include "net/http_server.hpp"
#include "pm/json.hpp"  // read_body and read_query handle the parsed JSON
#include "pm/result.hpp"
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pm::management_api {

inline constexpr std::size_t kManagementBodyLimit = 52'428'800;

// ---- Replies ----
// A free object: keys in ascending byte order (Json sorts them).
net::HttpResponse json_reply(const Json& value);
// A record: its own key order.
net::HttpResponse ordered_reply(const OrderedJson& value);
// As json_reply, with "Cache-Control: no-store" (tokens and admission decisions).
net::HttpResponse no_store_json(const Json& value);
// {"code", "error", "ok": false}
Json coded_failure(std::string_view code, std::string_view error);
// {"error", "ok": false}: the task error reply and every other failure without a code.
Json plain_failure(std::string_view error);
Json managed_json_response();
// What a route of a subsystem this build does not hold answers.
net::HttpResponse unavailable_reply(std::string_view path);

// ---- Refusals of unreadable input ----
net::HttpResponse unsupported_media_type();
net::HttpResponse body_too_large();
// 422 "Failed to deserialize the JSON body into the target type: " + record_report of the
// request's body (still held) and its parsed value `body`.
net::HttpResponse body_shape_refusal(const net::HttpRequest& request, const Json& body, std::string_view reader_message,
                                     RecordNames names = {});
// "Failed to deserialize query string: " + the field-path report.
net::HttpResponse query_refusal(std::string_view reader_message);

// Type application, subtype json or ending in "+json".
bool is_json_content_type(std::string_view value);

template <class T>
using Read = Result<T, net::HttpResponse>;

// The body as one JSON object: bad JSON is 400, a repeated key or a non-object 422. `names`
// names the record (and its nested ones) in the refusals.
Read<Json> read_json_object(const net::HttpRequest& request, RecordNames names = {});

// The query string as an object of texts (percent-decoded); a repeated key is refused.
Read<Json> read_query_object(const net::HttpRequest& request);
// Readers of query values (texts) into other types; errors name the key.
Result<std::optional<bool>> query_opt_bool(const Json& query, std::string_view key);
Result<std::optional<std::uint64_t>> query_opt_uint(const Json& query, std::string_view key);

// Reads the body into a record with `reader`; its errors become 422.
template <class T, class Reader>
Read<T> read_body(const net::HttpRequest& request, Reader&& reader, RecordNames names = {}) {
    auto json = PM_TRY(read_json_object(request, names));
    auto record = reader(json);
    if (!record) return tl::unexpected(body_shape_refusal(request, json, record.error(), names));
    return std::move(*record);
}

// Reads the query into a record with `reader`; its errors become 400.
template <class T, class Reader>
Read<T> read_query(const net::HttpRequest& request, Reader&& reader) {
    auto json = PM_TRY(read_query_object(request));
    auto record = reader(json);
    if (!record) return tl::unexpected(query_refusal(record.error()));
    return std::move(*record);
}

} // namespace pm::management_api
