// space/account/envelope.hpp: the service's reply envelope, its two readers, and the authorised
// requests through which every Dazo Zerer operation talks to the service with a bearer token.
#pragma once
#include "net/http_client.hpp"
#include "pm/json.hpp"  // JSON values as members need the whole type
#include "pm/result.hpp"
#include "runtime/runtime.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::space {

class SpaceCloud;
struct SpaceSession;
using runtime::awaitable;

// The cause in the shared client's "HTTP request failed: <cause>", without the prefix.
std::string client_cause(std::string_view text);

struct CloudEnvelope {
    bool success = false;
    std::optional<OrderedJson> data;  // absent or null: none
    std::optional<std::string> error;
    std::optional<std::string> code;
    std::optional<std::string> request_id;
    std::optional<OrderedJson> recovery_hint;
    std::optional<std::string> quota;
    std::optional<OrderedJson> usage;
    std::optional<OrderedJson> limit;
};
// A JSON object with a boolean `success`, text keys of text type, no key twice.
Result<CloudEnvelope> parse_cloud_envelope(std::string_view body);

// The payload, or a readable sentence with every detail the service gave (sign-in commands).
Result<OrderedJson> parse_cloud_data(const net::HttpClientResponse& response);
// The payload, or "<CODE>: <message>" (every data request).
Result<OrderedJson> parse_cloud_cli_data(const net::HttpClientResponse& response);

// The request as sent: method, API path and what it carries.
struct SpaceRequest {
    std::string method = "GET";
    std::string path;
    std::optional<Json> body;                   // JSON requests
    std::vector<net::MultipartPart> form;       // multipart requests
    bool multipart = false;
    std::optional<std::string> space_context;   // X-Brantovo-Space-Context, as given
};

// The whole reply body as JSON, whatever the status.
awaitable<Result<OrderedJson>> authorized_json_request(const SpaceCloud& cloud, std::string base_url, std::string token,
                                                       std::string method, std::string path, std::optional<Json> body);
// The envelope's data (command form).
awaitable<Result<OrderedJson>> authorized_json_data_request_scoped(const SpaceCloud& cloud, std::string method,
                                                                   std::string path, std::optional<Json> body,
                                                                   std::string base_url, std::string token,
                                                                   std::optional<std::string> space_context);
awaitable<Result<OrderedJson>> authorized_json_data_request(const SpaceCloud& cloud, const SpaceSession& session,
                                                            std::string method, std::string path,
                                                            std::optional<Json> body);
awaitable<Result<OrderedJson>> authorized_multipart_method_data_request_scoped(
    const SpaceCloud& cloud, std::string method, std::string path, std::vector<net::MultipartPart> form,
    std::string base_url, std::string token, std::optional<std::string> space_context);
awaitable<Result<OrderedJson>> authorized_multipart_method_data_request(const SpaceCloud& cloud,
                                                                        const SpaceSession& session, std::string method,
                                                                        std::string path,
                                                                        std::vector<net::MultipartPart> form);
awaitable<Result<OrderedJson>> authorized_multipart_data_request(const SpaceCloud& cloud, const SpaceSession& session,
                                                                 std::string path, std::vector<net::MultipartPart> form);
// A GET whose 2xx response is handed on; another status is "Space download failed with ...".
awaitable<Result<net::HttpClientResponse>> authorized_raw_request_scoped(const SpaceCloud& cloud,
                                                                         std::optional<std::string> space_context,
                                                                         std::string base_url, std::string path,
                                                                         std::string token);
awaitable<Result<std::string>> authorized_bytes_request(const SpaceCloud& cloud, const SpaceSession& session,
                                                        std::string path);

} // namespace pm::space
