/*
 * Turns a credential store into the summary shown to the user and fetches the provider's model
 * list with a resolved bearer. The summary needs nothing but the store passed in. The list goes
 * from fetch_models_command through fetch_models_with_version, which resolves a bearer and calls
 * fetch_models, retrying once when the bearer is refused. A failure carries the version of the
 * bearer it concerns, so the command can mark that credential and not a newer one.
 */
#include "grok_auth/status.hpp"

#include "grok_auth/bearer.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"

namespace pm::grok_auth {

GrokAuthStatus grok_status_of(const GrokCredentialStore& store) {
    GrokAuthStatus out;
    out.has_grant = store.grant && !store.quarantined;
    // Quarantine outranks everything else: a quarantined store reports "auth_required" even if a
    // grant is present, and verification_state is consulted only for a usable grant.
    if (!out.has_grant) out.state = store.quarantined ? "auth_required" : "logged_out";
    else out.state = store.verification_state.value_or("logged_in");
    const auto& s = store.verification_state;
    // The same rule as the settings projection uses, so the two agree: a grant verified earlier
    // stays verified through a rate limit or network error, but not through
    // "entitlement_required".
    out.verified = out.has_grant && store.verified_at && s && (*s == "valid" || *s == "rate_limited" || *s == "network_error");
    out.account = store.account;
    out.verified_at = store.verified_at;
    out.last_error = store.last_auth_error;
    return out;
}

OrderedJson grok_status_to_json(const GrokAuthStatus& status) {
    OrderedJson out = OrderedJson::object();
    out["state"] = status.state;
    out["hasGrant"] = status.has_grant;
    out["verified"] = status.verified;
    // Absent values leave their key out instead of writing null.
    if (status.account) out["account"] = grok_account_to_json(*status.account);
    if (status.verified_at) out["verifiedAt"] = *status.verified_at;
    if (status.last_error) out["lastError"] = grok_error_to_json(*status.last_error);
    return out;
}

// Meant for statuses outside 200 to 299. The three named codes must be tested before the range
// check, which would otherwise take them: 404 gives invalid_response, 503 gives network.
GrokAuthError classify_inference_status(std::uint16_t status) {
    using C = GrokAuthErrorCode;
    if (status == 401) return GrokAuthError::http(C::auth_required, status, "Grok 登录已失效，请重新登录", false);
    if (status == 403)
        return GrokAuthError::http(C::entitlement_required, status, "账号已登录，但当前订阅、地区或模型不可用", false);
    if (status == 429)
        return GrokAuthError::http(C::rate_limited, status, "Grok 请求过多或当前额度不可用，请稍后再试", true);
    if (status < 500) return GrokAuthError::http(C::invalid_response, status, "Grok 服务拒绝了验证请求", false);
    return GrokAuthError::http(C::network, status, "Grok 服务暂时不可用", true);
}

runtime::awaitable<GrokResult<Json>> fetch_models(const GrokOauthClient& client, std::string access_token) {
    net::HttpClientRequest request;
    request.url = client.settings.api_url + "/v1/models";
    request.headers = {{"Authorization", "Bearer " + access_token},
                       {"Accept", "application/json"},
                       {"User-Agent", std::string(kGrokUserAgent)}};
    request.total_timeout = std::chrono::seconds(30);
    // A redirect comes back as its own status and the bearer is not carried to another address; a
    // 302 then ends as invalid_response.
    request.follow_redirects = false;
    request.proxy = client.proxy;
    auto reply = co_await client.http->send_classified(std::move(request));
    if (!reply) co_return tl::unexpected(network_error(reply.error()));
    if (reply->status < 200 || reply->status > 299)
        co_return tl::unexpected(classify_inference_status(static_cast<std::uint16_t>(reply->status)));
    auto doc = parse_json(reply->body);
    if (!doc)
        co_return tl::unexpected(
            GrokAuthError::make(GrokAuthErrorCode::invalid_response, "Grok 模型列表返回了无效数据"));
    co_return std::move(*doc);
}

runtime::awaitable<Result<Json, GrokModelsFailure>> fetch_models_with_version(GrokAuthManager& manager,
                                                                               std::optional<std::string> lineage) {
    using Failure = GrokModelsFailure;
    auto first = co_await resolve_bearer(manager, lineage, false, std::nullopt);
    // No bearer was obtained, so there is no version to blame.
    if (!first) co_return tl::unexpected(Failure{first.error(), std::nullopt});
    auto client = co_await manager.client();
    if (!client) co_return tl::unexpected(Failure{client.error(), first->credential_version});
    auto list = co_await fetch_models(*client, first->access_token);
    if (list) co_return std::move(*list);
    if (list.error().code != GrokAuthErrorCode::auth_required)
        co_return tl::unexpected(Failure{list.error(), first->credential_version});
    // Passing the refused version tells the resolver which credential failed, while force asks it
    // not to settle for the stored token.
    auto second = co_await resolve_bearer(manager, lineage, true, first->credential_version);
    // The refresh gave no new bearer, so the failure still belongs to the first version.
    if (!second) co_return tl::unexpected(Failure{second.error(), first->credential_version});
    auto again = co_await fetch_models(*client, second->access_token);
    if (again) co_return std::move(*again);
    if (again.error().code != GrokAuthErrorCode::auth_required)
        co_return tl::unexpected(Failure{again.error(), second->credential_version});
    // A freshly resolved bearer was refused as well, so this credential is given up. If the first
    // was version 4 and the second 5, the quarantine names 5.
    auto quarantined = co_await quarantine_if_version(
        manager, second->credential_version,
        GrokAuthError::make(GrokAuthErrorCode::auth_required, "Grok 登录已失效，请重新登录"));
    if (!quarantined) co_return tl::unexpected(Failure{quarantined.error(), second->credential_version});
    co_return tl::unexpected(Failure{again.error(), second->credential_version});
}

runtime::awaitable<GrokResult<Json>> fetch_models_command(GrokAuthManager& manager) {
    auto list = co_await fetch_models_with_version(manager, std::nullopt);
    if (list) co_return std::move(*list);
    const auto& failure = list.error();
    // Without a version the failure cannot be tied to a credential, and nothing is recorded. The
    // results of both recording calls are dropped so that the caller gets the original failure.
    if (failure.version) {
        const auto code = failure.error.code;
        if (code == GrokAuthErrorCode::auth_required)
            (void)co_await quarantine_if_version(manager, *failure.version, failure.error);
        else if (code != GrokAuthErrorCode::login_expired && code != GrokAuthErrorCode::login_cancelled)
            (void)co_await record_verification_error(manager, failure.error, failure.version);
    }
    co_return tl::unexpected(failure.error);
}

} // namespace pm::grok_auth
