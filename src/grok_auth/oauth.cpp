#include "grok_auth/oauth.hpp"

#include "bridges/proxy_config.hpp"
#include "core/utils/unicode_text.hpp"
#include "pm/base64.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/strings.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <chrono>
#include <cstdlib>
#include <limits>

#ifndef PM_GROK_AUTH_URL
#define PM_GROK_AUTH_URL ""
#endif
#ifndef PM_GROK_DOMAIN
#define PM_GROK_DOMAIN ""
#endif
#ifndef PM_GROK_CLIENT_ID
#define PM_GROK_CLIENT_ID ""
#endif
#ifndef PM_GROK_API_URL
#define PM_GROK_API_URL ""
#endif

namespace pm::grok_auth {
namespace {

std::string oauth_setting(const std::string& configured, const char* built) {
    std::string out = configured.empty() ? built : configured;
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

GrokAuthError oauth_invalid(std::string message) {
    return GrokAuthError::make(GrokAuthErrorCode::invalid_response, std::move(message));
}

bool oauth_blank(std::string_view text) { return core::text::trim(text).empty(); }


net::HttpClientRequest oauth_request(const GrokOauthClient& client, std::string method, std::string url) {
    net::HttpClientRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers = {{"Accept", "application/json"}, {"User-Agent", std::string(kGrokUserAgent)}};
    request.total_timeout = std::chrono::seconds(30);
    request.follow_redirects = false;
    request.proxy = client.proxy;
    return request;
}

void oauth_form(net::HttpClientRequest& request, std::string body) {
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.body = std::move(body);
}

bool oauth_success(int status) { return status >= 200 && status <= 299; }

std::optional<Json> oauth_object(std::string_view body) {
    auto doc = parse_json_strict(body);
    if (!doc || !doc->is_object()) return std::nullopt;
    return std::move(*doc);
}

std::int64_t oauth_unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(runtime::wall_now().time_since_epoch()).count();
}

std::optional<std::string> oauth_claim(const Json& payload, const char* key) {
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) return std::nullopt;
    auto trimmed = core::text::trim(it->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

} // namespace

GrokSettings grok_settings(const GrokSettings& overrides) {
    return GrokSettings{oauth_setting(overrides.auth_url, PM_GROK_AUTH_URL),
                        oauth_setting(overrides.domain, PM_GROK_DOMAIN),
                        oauth_setting(overrides.client_id, PM_GROK_CLIENT_ID),
                        oauth_setting(overrides.api_url, PM_GROK_API_URL)};
}

GrokResult<GrokOauthClient> build_async_client(std::shared_ptr<net::HttpClient> http, GrokSettings settings,
                                               const std::filesystem::path& data_dir) {
    auto proxy = bridges::provider_client_proxy(data_dir, "xai-sub");
    if (!proxy || !http)
        return tl::unexpected(
            GrokAuthError::make(GrokAuthErrorCode::network, "无法创建 Grok 网络客户端，请检查代理配置"));
    return GrokOauthClient{std::move(http), *proxy, std::move(settings)};
}

GrokResult<std::string> validate_xai_https_endpoint(std::string_view address, std::string_view domain) {
    auto parsed = boost::urls::parse_absolute_uri(address);
    if (!parsed) return tl::unexpected(oauth_invalid("Grok 登录服务返回了无效地址"));
    if (lower_ascii(parsed->scheme()) != "https")
        return tl::unexpected(oauth_invalid("Grok 登录服务返回了不安全地址"));
    auto off_domain = [&] { return tl::unexpected(oauth_invalid("Grok 登录服务返回了非 " + std::string(domain) + " 地址")); };
    if (!parsed->has_authority() || parsed->host_type() != boost::urls::host_type::name) return off_domain();
    std::string host = lower_ascii(parsed->encoded_host());
    std::string want = lower_ascii(domain);
    if (host.empty() || want.empty()) return off_domain();
    bool inside = host == want || (host.size() > want.size() + 1 && host.ends_with("." + want));
    if (!inside) return off_domain();
    return std::string(address);
}

GrokAuthError http_error(std::uint16_t status, std::string message) {
    bool retryable = status == 429 || (status >= 500 && status <= 599);
    auto code = status == 429 ? GrokAuthErrorCode::rate_limited : GrokAuthErrorCode::login_unavailable;
    return GrokAuthError::http(code, status, std::move(message), retryable);
}

GrokAuthError network_error(const net::HttpError& error) {
    const char* what = error.kind == net::HttpErrorKind::TimedOut  ? "请求超时"
                       : error.kind == net::HttpErrorKind::Connect ? "无法连接服务"
                                                                   : "网络错误";
    return GrokAuthError::make(GrokAuthErrorCode::network, std::string("Grok 网络连接失败：") + what);
}

std::string grok_form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    auto encode = [&](std::string_view text) {
        for (unsigned char c : text) {
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '*')
                out += static_cast<char>(c);
            else if (c == ' ')
                out += '+';
            else {
                out += '%';
                out += kHex[c >> 4];
                out += kHex[c & 15];
            }
        }
    };
    for (const auto& [key, value] : pairs) {
        if (!out.empty()) out += '&';
        encode(key);
        out += '=';
        encode(value);
    }
    return out;
}

std::optional<TokenResponse> parse_token_response(std::string_view body, bool refresh_required) {
    auto doc = oauth_object(body);
    if (!doc) return std::nullopt;
    TokenResponse out;
    auto access = get_string(*doc, "access_token", "");
    auto refresh = refresh_required ? get_string(*doc, "refresh_token", "").map([](std::string s) {
        return std::optional<std::string>(std::move(s));
    })
                                    : get_opt_string(*doc, "refresh_token", "");
    auto id = get_opt_string(*doc, "id_token", "");
    auto type = get_opt_string(*doc, "token_type", "");
    auto expires = get_opt_uint64(*doc, "expires_in", "");
    if (!access || !refresh || !id || !type || !expires) return std::nullopt;
    return TokenResponse{*access, *refresh, *id, *type, *expires};
}

runtime::awaitable<GrokResult<ValidatedOauthEndpoints>> discover_endpoints(const GrokOauthClient& client) {
    auto request = oauth_request(client, "GET", client.settings.auth_url + "/.well-known/openid-configuration");
    auto reply = co_await client.http->send_classified(std::move(request));
    if (!reply) co_return tl::unexpected(network_error(reply.error()));
    if (!oauth_success(reply->status))
        co_return tl::unexpected(http_error(static_cast<std::uint16_t>(reply->status), "Grok 登录服务暂时不可用"));
    auto doc = oauth_object(reply->body);
    std::optional<std::string> issuer;
    ValidatedOauthEndpoints endpoints;
    bool valid = false;
    if (doc) {
        auto i = get_opt_string(*doc, "issuer", "");
        auto a = get_string(*doc, "authorization_endpoint", "");
        auto t = get_string(*doc, "token_endpoint", "");
        if (i && a && t) {
            valid = true;
            issuer = *i;
            endpoints = {*a, *t};
        }
    }
    if (!valid) co_return tl::unexpected(oauth_invalid("Grok 登录服务返回了无效配置"));
    const auto& domain = client.settings.domain;
    if (issuer) PM_CO_TRY_VOID(validate_xai_https_endpoint(*issuer, domain));
    PM_CO_TRY_VOID(validate_xai_https_endpoint(endpoints.authorization_endpoint, domain));
    PM_CO_TRY_VOID(validate_xai_https_endpoint(endpoints.token_endpoint, domain));
    co_return endpoints;
}

runtime::awaitable<GrokResult<DeviceCodeResponse>> request_device_authorization(const GrokOauthClient& client) {
    auto request = oauth_request(client, "POST", client.settings.auth_url + "/oauth2/device/code");
    oauth_form(request, grok_form_body({{"client_id", client.settings.client_id}, {"scope", kGrokScope}}));
    auto reply = co_await client.http->send_classified(std::move(request));
    if (!reply) co_return tl::unexpected(network_error(reply.error()));
    if (!oauth_success(reply->status))
        co_return tl::unexpected(http_error(static_cast<std::uint16_t>(reply->status),
                                            "Grok 登录服务当前不接受此客户端，请更新Pellomarix或稍后再试"));
    auto doc = oauth_object(reply->body);
    std::optional<DeviceCodeResponse> out;
    if (doc) {
        auto dc = get_string(*doc, "device_code", "");
        auto uc = get_string(*doc, "user_code", "");
        auto vu = get_string(*doc, "verification_uri", "");
        auto vc = get_string(*doc, "verification_uri_complete", "");
        auto ex = get_uint64(*doc, "expires_in", "");
        auto iv = get_uint64(*doc, "interval", "");
        if (dc && uc && vu && vc && ex && iv) out = DeviceCodeResponse{*dc, *uc, *vu, *vc, *ex, *iv};
    }
    if (!out) co_return tl::unexpected(oauth_invalid("Grok 登录服务返回了无效登录信息"));
    if (oauth_blank(out->device_code) || oauth_blank(out->user_code) || oauth_blank(out->verification_uri) ||
        oauth_blank(out->verification_uri_complete) || out->expires_in == 0)
        co_return tl::unexpected(oauth_invalid("Grok 登录服务返回了不完整登录信息"));
    PM_CO_TRY_VOID(validate_xai_https_endpoint(out->verification_uri, client.settings.domain));
    PM_CO_TRY_VOID(validate_xai_https_endpoint(out->verification_uri_complete, client.settings.domain));
    co_return std::move(*out);
}

runtime::awaitable<DevicePollOutcome> poll_device_token(const GrokOauthClient& client, std::string token_endpoint,
                                                        std::string device_code) {
    if (auto ok = validate_xai_https_endpoint(token_endpoint, client.settings.domain); !ok)
        co_return DevicePollFailed{ok.error()};
    auto request = oauth_request(client, "POST", token_endpoint);
    oauth_form(request, grok_form_body({{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                        {"client_id", client.settings.client_id},
                                        {"device_code", device_code}}));
    auto reply = co_await client.http->send_classified(std::move(request));
    if (!reply) co_return DevicePollRetry{network_error(reply.error())};
    if (oauth_success(reply->status)) {
        auto tokens = parse_token_response(reply->body, true);
        if (!tokens || oauth_blank(tokens->access_token) || oauth_blank(tokens->refresh_token.value_or("")))
            co_return DevicePollFailed{oauth_invalid("Grok 登录成功响应缺少可续期凭据")};
        co_return DevicePollGranted{std::move(*tokens)};
    }
    std::optional<std::string> oauth_code;
    if (auto doc = oauth_object(reply->body)) {
        if (auto e = get_opt_string(*doc, "error", "")) oauth_code = *e;
    }
    if (oauth_code == "authorization_pending") co_return DevicePollPending{};
    if (oauth_code == "slow_down") co_return DevicePollSlowDown{};
    if (oauth_code == "access_denied")
        co_return DevicePollFailed{GrokAuthError::make(GrokAuthErrorCode::login_denied, "你已拒绝 Grok 登录授权")};
    if (oauth_code == "expired_token")
        co_return DevicePollFailed{
            GrokAuthError::make(GrokAuthErrorCode::login_expired, "Grok 登录验证码已过期，请重新登录")};
    auto status = static_cast<std::uint16_t>(reply->status);
    if (status >= 500 && status <= 599) co_return DevicePollRetry{http_error(status, "Grok 登录服务暂时不可用")};
    co_return DevicePollFailed{GrokAuthError::http(GrokAuthErrorCode::login_unavailable, status,
                                                   "Grok 登录服务当前不接受此客户端，请更新Pellomarix或稍后再试",
                                                   false)};
}

GrokGrant grant_from_token_response(const TokenResponse& tokens, const ValidatedOauthEndpoints& endpoints,
                                    std::uint64_t credential_version, std::string lineage) {
    GrokGrant g;
    g.lineage = std::move(lineage);
    g.access_token = tokens.access_token;
    g.refresh_token = tokens.refresh_token.value_or("");
    g.id_token = tokens.id_token;
    g.token_type = tokens.token_type.value_or("Bearer");
    g.issued_at = oauth_unix_now();
    g.expires_in = tokens.expires_in;
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    if (tokens.expires_in && *tokens.expires_in <= static_cast<std::uint64_t>(kMax)) {
        auto in = static_cast<std::int64_t>(*tokens.expires_in);
        g.expires_at = g.issued_at > kMax - in ? kMax : g.issued_at + in;
    }
    g.credential_version = credential_version;
    g.endpoints = endpoints;
    return g;
}

std::optional<GrokAccountSummary> account_summary_from_id_token(const std::optional<std::string>& id_token) {
    if (!id_token) return std::nullopt;
    auto first = id_token->find('.');
    if (first == std::string::npos) return std::nullopt;
    auto second = id_token->find('.', first + 1);
    std::string_view piece = std::string_view(*id_token).substr(
        first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    auto decoded = base64url_decode_unpadded(piece);
    if (!decoded) return std::nullopt;
    auto payload = parse_json(*decoded);
    if (!payload || !payload->is_object()) return std::nullopt;
    GrokAccountSummary out;
    out.email = oauth_claim(*payload, "email");
    out.display_name = oauth_claim(*payload, "name");
    if (!out.display_name) out.display_name = oauth_claim(*payload, "preferred_username");
    if (!out.email && !out.display_name) return std::nullopt;
    return out;
}

} // namespace pm::grok_auth
