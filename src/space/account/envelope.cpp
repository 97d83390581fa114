#include "space/account/envelope.hpp"

#include "net/http_types.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "pm/strings.hpp"
#include "space/account/cloud_client.hpp"
#include "space/account/session.hpp"

namespace pm::space {

namespace {

bool blank(const std::optional<std::string>& text) { return !text || trim_ascii(*text).empty(); }

Result<std::optional<std::string>> text_key(const OrderedJson& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return error(std::string("`") + key + "` must be a string, found " + it->type_name());
    return std::optional<std::string>(it->get<std::string>());
}

std::optional<OrderedJson> any_key(const OrderedJson& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    return *it;
}

bool is_success_status(int status) { return status >= 200 && status <= 299; }

} // namespace

// The cause in "HTTP request failed: <cause>" of the client, without its own prefix.
std::string client_cause(std::string_view text) {
    constexpr std::string_view kPrefix = "HTTP request failed: ";
    if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
    return std::string(text);
}

Result<CloudEnvelope> parse_cloud_envelope(std::string_view body) {
    auto parsed = PM_TRY(parse_ordered_json_strict(body));
    if (!parsed.is_object()) return error(std::string("expected a JSON object, found ") + parsed.type_name());
    CloudEnvelope envelope;
    auto success = parsed.find("success");
    if (success == parsed.end()) return error("missing field `success`");
    if (!success->is_boolean()) return error("`success` must be a boolean");
    envelope.success = success->get<bool>();
    envelope.data = any_key(parsed, "data");
    envelope.error = PM_TRY(text_key(parsed, "error"));
    envelope.code = PM_TRY(text_key(parsed, "code"));
    envelope.request_id = PM_TRY(text_key(parsed, "requestId"));
    envelope.recovery_hint = any_key(parsed, "recoveryHint");
    envelope.quota = PM_TRY(text_key(parsed, "quota"));
    envelope.usage = any_key(parsed, "usage");
    envelope.limit = any_key(parsed, "limit");
    return envelope;
}

Result<OrderedJson> parse_cloud_data(const net::HttpClientResponse& response) {
    auto envelope = parse_cloud_envelope(response.body);
    if (!envelope) return error("Invalid Space API response: " + envelope.error());
    if (is_success_status(response.status) && envelope->success) {
        if (!envelope->data) return error("Space API response missing data");
        return std::move(*envelope->data);
    }
    std::string text = envelope->error ? *envelope->error
                                       : "Space API request failed with " + net::status_with_reason(response.status);
    if (!blank(envelope->code)) text += " (" + *envelope->code + ")";
    if (!blank(envelope->request_id)) text += " [" + *envelope->request_id + "]";
    if (envelope->recovery_hint && envelope->recovery_hint->is_object()) {
        auto message = envelope->recovery_hint->find("message");
        if (message != envelope->recovery_hint->end() && message->is_string())
            text += " \u00b7 " + message->get<std::string>();
    }
    if (!blank(envelope->quota)) {
        auto show = [](const std::optional<OrderedJson>& v) { return v ? dump_compact(*v) : std::string("?"); };
        text += " \u00b7 quota=" + *envelope->quota + " usage=" + show(envelope->usage) + " limit=" + show(envelope->limit);
    }
    return error(std::move(text));
}

Result<OrderedJson> parse_cloud_cli_data(const net::HttpClientResponse& response) {
    auto envelope = parse_cloud_envelope(response.body);
    if (!envelope) return error("SPACE_RESPONSE_INVALID: Invalid Space response: " + envelope.error());
    if (is_success_status(response.status) && envelope->success) {
        if (!envelope->data) return error("SPACE_RESPONSE_INVALID: Space response did not include data.");
        return std::move(*envelope->data);
    }
    std::string code = blank(envelope->code) ? std::string("SPACE_REQUEST_FAILED")
                                             : std::string(trim_ascii(*envelope->code));
    std::string message = envelope->error ? *envelope->error
                                          : "Space request failed with HTTP " + std::to_string(response.status) + ".";
    return error(code + ": " + message);
}

namespace {

awaitable<Result<net::HttpClientResponse>> send_authorized(const SpaceCloud& cloud, std::string base_url,
                                                           std::string token, SpaceRequest spec) {
    PM_CO_TRY(auto capability, ensure_space_available(cloud.capability()));
    auto make = [&cloud] { return http_client(cloud.dirs()); };
    PM_CO_TRY(auto request, co_await runtime::blocking(make));
    PM_CO_TRY(request.url, api_url(base_url, spec.path));
    request.method = spec.method;
    request.headers.emplace_back("Authorization", "Bearer " + token);
    const auto* facts = co_await client_facts(cloud);
    // The interface language is read from disk.
    auto add_headers = [&] { with_space_client_context_headers(request, capability, *facts, cloud.dirs(), cloud.system_locale()); };
    if (spec.multipart) {
        request.multipart = std::move(spec.form);
        co_await runtime::blocking(add_headers);
        if (spec.space_context) request.headers.emplace_back(kSpaceContextHeader, *spec.space_context);
    } else {
        co_await runtime::blocking(add_headers);
        if (spec.space_context) request.headers.emplace_back(kSpaceContextHeader, *spec.space_context);
        if (spec.body) {
            request.headers.emplace_back("Content-Type", "application/json");
            request.body = dump_compact(*spec.body);
        }
    }
    auto sent = co_await cloud.http().send(std::move(request));
    if (!sent) {
        const char* prefix = spec.multipart ? "Space upload failed: " : "Space API request failed: ";
        co_return error(prefix + client_cause(sent.error()));
    }
    co_return std::move(*sent);
}

awaitable<Result<OrderedJson>> data_request(const SpaceCloud& cloud, std::string base_url, std::string token,
                                            SpaceRequest spec) {
    PM_CO_TRY(auto response, co_await send_authorized(cloud, std::move(base_url), std::move(token), std::move(spec)));
    co_return parse_cloud_cli_data(response);
}

} // namespace

awaitable<Result<OrderedJson>> authorized_json_request(const SpaceCloud& cloud, std::string base_url, std::string token,
                                                       std::string method, std::string path, std::optional<Json> body) {
    SpaceRequest spec{std::move(method), std::move(path), std::move(body), {}, false, std::nullopt};
    PM_CO_TRY(auto response, co_await send_authorized(cloud, std::move(base_url), std::move(token), std::move(spec)));
    auto parsed = parse_ordered_json(response.body);
    if (!parsed) co_return error("Invalid Space API response: " + parsed.error());
    co_return std::move(*parsed);
}

awaitable<Result<OrderedJson>> authorized_json_data_request_scoped(const SpaceCloud& cloud, std::string method,
                                                                   std::string path, std::optional<Json> body,
                                                                   std::string base_url, std::string token,
                                                                   std::optional<std::string> space_context) {
    SpaceRequest spec{std::move(method), std::move(path), std::move(body), {}, false, std::move(space_context)};
    co_return co_await data_request(cloud, std::move(base_url), std::move(token), std::move(spec));
}

awaitable<Result<OrderedJson>> authorized_json_data_request(const SpaceCloud& cloud, const SpaceSession& session,
                                                            std::string method, std::string path,
                                                            std::optional<Json> body) {
    SpaceRequest spec{std::move(method), std::move(path), std::move(body), {}, false, std::nullopt};
    co_return co_await data_request(cloud, session.base_url, session.session_token, std::move(spec));
}

awaitable<Result<OrderedJson>> authorized_multipart_method_data_request_scoped(
    const SpaceCloud& cloud, std::string method, std::string path, std::vector<net::MultipartPart> form,
    std::string base_url, std::string token, std::optional<std::string> space_context) {
    SpaceRequest spec{std::move(method), std::move(path), std::nullopt, std::move(form), true, std::move(space_context)};
    co_return co_await data_request(cloud, std::move(base_url), std::move(token), std::move(spec));
}

awaitable<Result<OrderedJson>> authorized_multipart_method_data_request(const SpaceCloud& cloud,
                                                                        const SpaceSession& session, std::string method,
                                                                        std::string path,
                                                                        std::vector<net::MultipartPart> form) {
    SpaceRequest spec{std::move(method), std::move(path), std::nullopt, std::move(form), true, std::nullopt};
    co_return co_await data_request(cloud, session.base_url, session.session_token, std::move(spec));
}

awaitable<Result<OrderedJson>> authorized_multipart_data_request(const SpaceCloud& cloud, const SpaceSession& session,
                                                                 std::string path, std::vector<net::MultipartPart> form) {
    co_return co_await authorized_multipart_method_data_request(cloud, session, "POST", std::move(path),
                                                                std::move(form));
}

awaitable<Result<net::HttpClientResponse>> authorized_raw_request_scoped(const SpaceCloud& cloud,
                                                                         std::optional<std::string> space_context,
                                                                         std::string base_url, std::string path,
                                                                         std::string token) {
    SpaceRequest spec{"GET", std::move(path), std::nullopt, {}, false, std::move(space_context)};
    PM_CO_TRY(auto response, co_await send_authorized(cloud, std::move(base_url), std::move(token), std::move(spec)));
    if (!is_success_status(response.status))
        co_return error("Space download failed with " + net::status_with_reason(response.status) + ": " + response.body);
    co_return std::move(response);
}

awaitable<Result<std::string>> authorized_bytes_request(const SpaceCloud& cloud, const SpaceSession& session,
                                                        std::string path) {
    PM_CO_TRY(auto response, co_await authorized_raw_request_scoped(cloud, std::nullopt, session.base_url,
                                                                    std::move(path), session.session_token));
    co_return std::move(response.body);
}

} // namespace pm::space
