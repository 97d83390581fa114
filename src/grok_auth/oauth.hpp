// grok_auth/oauth.hpp: the wire side of Grok sign-in: discovery, the device authorization grant,
// the check that every address the service hands out is https inside the provider's domain, the
// grant built from a token reply and the account read from the ID token.
#pragma once
#include "grok_auth/store.hpp"
#include "net/http_client.hpp"
#include "net/proxy_rules.hpp"
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace pm::grok_auth {

inline constexpr std::string_view kGrokScope = "openid profile email offline_access grok-cli:access api:access";
inline constexpr std::string_view kGrokUserAgent = "Pellomarix/0.4.4 Grok OAuth";

struct GrokSettings {
    std::string auth_url;   // sign-in base address, no trailing "/"
    std::string domain;     // the provider's registered domain
    std::string client_id;  // public client id
    std::string api_url;    // API host, no trailing "/"
};
// The build's values, each replaced by the member of `overrides` that is not empty (the program's
// PELLOMARIX_GROK_AUTH_URL, PELLOMARIX_GROK_DOMAIN, PELLOMARIX_GROK_CLIENT_ID and
// PELLOMARIX_GROK_API_URL); every member loses its trailing "/".
GrokSettings grok_settings(const GrokSettings& overrides = {});

// One client per login start, poller or caller: the shared outbound client with the proxy of
// the provider "xai-sub" and the settings of the moment.
struct GrokOauthClient {
    std::shared_ptr<net::HttpClient> http;
    std::optional<net::ProxySettings> proxy;
    GrokSettings settings;
};

struct DeviceCodeResponse {
    std::string device_code;
    std::string user_code;
    std::string verification_uri;
    std::string verification_uri_complete;
    std::uint64_t expires_in = 0;
    std::uint64_t interval = 0;
};

struct TokenResponse {
    std::string access_token;
    std::optional<std::string> refresh_token;  // required in a device-code reply
    std::optional<std::string> id_token;
    std::optional<std::string> token_type;
    std::optional<std::uint64_t> expires_in;
};

struct DevicePollPending {};
struct DevicePollSlowDown {};
struct DevicePollGranted {
    TokenResponse tokens;
};
struct DevicePollFailed {
    GrokAuthError error;
};
struct DevicePollRetry {
    GrokAuthError error;
};
using DevicePollOutcome =
    std::variant<DevicePollPending, DevicePollSlowDown, DevicePollGranted, DevicePollFailed, DevicePollRetry>;

// Requests through `http` with the provider proxy of `data_dir`'s config.json.
GrokResult<GrokOauthClient> build_async_client(std::shared_ptr<net::HttpClient> http, GrokSettings settings,
                                               const std::filesystem::path& data_dir);

// The address itself when it passes.
GrokResult<std::string> validate_xai_https_endpoint(std::string_view address, std::string_view domain);

runtime::awaitable<GrokResult<ValidatedOauthEndpoints>> discover_endpoints(const GrokOauthClient& client);
runtime::awaitable<GrokResult<DeviceCodeResponse>> request_device_authorization(const GrokOauthClient& client);
runtime::awaitable<DevicePollOutcome> poll_device_token(const GrokOauthClient& client, std::string token_endpoint,
                                                        std::string device_code);

// Wire readers: none when the body is not the record (a repeated key included).
std::optional<TokenResponse> parse_token_response(std::string_view body, bool refresh_required);

GrokGrant grant_from_token_response(const TokenResponse& tokens, const ValidatedOauthEndpoints& endpoints,
                                    std::uint64_t credential_version, std::string lineage);
std::optional<GrokAccountSummary> account_summary_from_id_token(const std::optional<std::string>& id_token);

GrokAuthError http_error(std::uint16_t status, std::string message);
GrokAuthError network_error(const net::HttpError& error);

// application/x-www-form-urlencoded, pairs in the order given.
std::string grok_form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

} // namespace pm::grok_auth
