#include "grok_auth/bearer.hpp"

#include "core/utils/unicode_text.hpp"
#include "grok_auth/projection.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/time_text.hpp"

#include <future>
#include <limits>

namespace fs = std::filesystem;

namespace pm::grok_auth {
namespace {

constexpr auto kBearerMaxI64 = std::numeric_limits<std::int64_t>::max();
constexpr auto kBearerMaxU64 = std::numeric_limits<std::uint64_t>::max();

GrokAuthError bearer_auth(std::string message) {
    return GrokAuthError::make(GrokAuthErrorCode::auth_required, std::move(message));
}

std::int64_t bearer_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    if (__builtin_sub_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<std::int64_t>::min() : kBearerMaxI64;
    return out;
}

std::uint64_t bearer_inc(std::uint64_t v) { return v == kBearerMaxU64 ? v : v + 1; }

struct BearerLocked {
    GrokCredentialStore store;
    GrokGrant grant;
};

runtime::awaitable<GrokResult<GrokCredentialStore>> bearer_locked(fs::path path, GrokLockedChange change) {
    try {
        co_return co_await with_store_lock(std::move(path), std::move(change));
    } catch (...) {
        co_return tl::unexpected(GrokAuthError::make(GrokAuthErrorCode::internal, "无法更新 Grok 登录凭据"));
    }
}

} // namespace

std::string_view verification_state_word(GrokAuthErrorCode code) {
    switch (code) {
    case GrokAuthErrorCode::auth_required:
    case GrokAuthErrorCode::store_corrupt: return "auth_required";
    case GrokAuthErrorCode::entitlement_required: return "entitlement_required";
    case GrokAuthErrorCode::rate_limited: return "rate_limited";
    case GrokAuthErrorCode::network: return "network_error";
    default: return "verification_error";
    }
}

GrokResult<GrokGrant> usable_grant(const GrokCredentialStore& store) {
    if (store.quarantined)
        return tl::unexpected(store.last_auth_error.value_or(bearer_auth("Grok 登录已失效，请重新登录")));
    if (!store.grant) return tl::unexpected(bearer_auth("请先登录 Grok 订阅账户"));
    if (core::text::trim(store.grant->access_token).empty() || core::text::trim(store.grant->refresh_token).empty())
        return tl::unexpected(bearer_auth("Grok 登录凭据不完整，请重新登录"));
    return *store.grant;
}

GrokResult<GrokGrant> grant_for_purpose(const GrokCredentialStore& store, const std::optional<std::string>& lineage) {
    auto grant = usable_grant(store);
    if (!grant) return grant;
    if (!lineage) {
        const auto& state = store.verification_state;
        bool allowed = store.verified_at && state &&
                       (*state == "valid" || *state == "rate_limited" || *state == "network_error");
        if (!allowed)
            return tl::unexpected(
                GrokAuthError::make(GrokAuthErrorCode::login_unavailable, "Grok 订阅账户尚未通过模型验证"));
        return grant;
    }
    if (grant->lineage != *lineage)
        return tl::unexpected(GrokAuthError::make(GrokAuthErrorCode::login_unavailable, "Grok 登录账户已变化，请重新验证"));
    return grant;
}

std::int64_t refresh_margin(std::int64_t lifetime) {
    const std::int64_t cap = lifetime <= 2700 ? 120 : 3600;
    return std::min(cap, std::max<std::int64_t>(std::max<std::int64_t>(lifetime, 1) / 10, 30));
}

bool refresh_due(const GrokGrant& grant, std::int64_t now) {
    if (!grant.expires_at) return false;
    std::int64_t lifetime = grant.expires_in && *grant.expires_in <= static_cast<std::uint64_t>(kBearerMaxI64)
                                ? static_cast<std::int64_t>(*grant.expires_in)
                                : bearer_sub(*grant.expires_at, grant.issued_at);
    return bearer_sub(*grant.expires_at, now) <= refresh_margin(lifetime);
}

GrokResult<GrokGrant> refresh_grant_blocking(const GrokAuthManager& manager, const GrokGrant& grant) {
    const auto settings = manager.settings();
    PM_TRY_VOID(validate_xai_https_endpoint(grant.endpoints.token_endpoint, settings.domain));
    const auto client = PM_TRY(build_async_client(manager.http(), settings, manager.data_dir()));
    net::HttpClientRequest request;
    request.method = "POST";
    request.url = grant.endpoints.token_endpoint;
    request.headers = {{"Accept", "application/json"},
                       {"User-Agent", std::string(kGrokUserAgent)},
                       {"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = grok_form_body(
        {{"grant_type", "refresh_token"}, {"client_id", settings.client_id}, {"refresh_token", grant.refresh_token}});
    request.total_timeout = std::chrono::seconds(30);
    request.follow_redirects = false;
    request.proxy = client.proxy;
    std::promise<net::HttpOutcome> promise;
    auto future = promise.get_future();
    runtime::spawn(
        [](std::shared_ptr<net::HttpClient> http, net::HttpClientRequest r,
           std::promise<net::HttpOutcome>& p) -> runtime::awaitable<void> {
            try {
                p.set_value(co_await http->send_classified(std::move(r)));
            } catch (...) {
                p.set_value(tl::unexpected(net::HttpError{net::HttpErrorKind::Other, "aborted"}));
            }
        }(client.http, std::move(request), promise),
        "grok-refresh");
    auto reply = future.get();
    if (!reply) {
        const char* what = reply.error().kind == net::HttpErrorKind::TimedOut  ? "请求超时"
                           : reply.error().kind == net::HttpErrorKind::Connect ? "无法连接服务"
                                                                              : "网络错误";
        return tl::unexpected(GrokAuthError::make(GrokAuthErrorCode::network, std::string("Grok 登录刷新网络失败：") + what));
    }
    const auto status = static_cast<std::uint16_t>(reply->status);
    if (status >= 200 && status <= 299) {
        auto tokens = parse_token_response(reply->body, false);
        if (!tokens) return tl::unexpected(bearer_auth("Grok 登录刷新响应无效，请重新登录"));
        if (core::text::trim(tokens->access_token).empty())
            return tl::unexpected(bearer_auth("Grok 登录刷新缺少 access token，请重新登录"));
        GrokGrant next = grant;
        next.access_token = tokens->access_token;
        if (tokens->refresh_token && !core::text::trim(*tokens->refresh_token).empty())
            next.refresh_token = *tokens->refresh_token;
        if (tokens->id_token) next.id_token = tokens->id_token;
        if (tokens->token_type) next.token_type = *tokens->token_type;
        const auto now = runtime::wall_now();
        next.issued_at = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
        next.expires_in = tokens->expires_in;
        next.expires_at.reset();
        if (tokens->expires_in && *tokens->expires_in <= static_cast<std::uint64_t>(kBearerMaxI64)) {
            auto in = static_cast<std::int64_t>(*tokens->expires_in);
            next.expires_at = next.issued_at > kBearerMaxI64 - in ? kBearerMaxI64 : next.issued_at + in;
        }
        next.credential_version = bearer_inc(grant.credential_version);
        next.last_refresh_at = rfc3339_utc_exact(now, UtcSuffix::PlusZero);
        return next;
    }
    std::optional<std::string> oauth_code;
    if (auto doc = parse_json_strict(reply->body); doc && doc->is_object()) {
        if (auto it = doc->find("error"); it != doc->end() && it->is_string()) oauth_code = it->get<std::string>();
    }
    if (oauth_code == "invalid_grant" || status == 401 || oauth_code == "invalid_token")
        return tl::unexpected(GrokAuthError::http(GrokAuthErrorCode::auth_required, status, "Grok 登录已失效，请重新登录", false));
    if (status == 403)
        return tl::unexpected(GrokAuthError::http(GrokAuthErrorCode::entitlement_required, status,
                                                  "账号已登录，但当前订阅、地区或 OAuth 权限不可用", false));
    if (status == 429)
        return tl::unexpected(
            GrokAuthError::http(GrokAuthErrorCode::rate_limited, status, "Grok 登录刷新请求过多，请稍后再试", true));
    return tl::unexpected(GrokAuthError::http(GrokAuthErrorCode::network, status, "Grok 登录服务暂时不可用", true));
}

runtime::awaitable<GrokResult<GrokBearerToken>> resolve_bearer(GrokAuthManager& manager,
                                                               std::optional<std::string> lineage, bool force,
                                                               std::optional<std::uint64_t> rejected) {
    PM_CO_TRY(auto store, co_await manager.load_store_safely());
    const auto grant = PM_CO_TRY(grant_for_purpose(store, lineage));
    if (force && rejected) {
        if (*rejected != grant.credential_version)
            co_return GrokBearerToken{grant.access_token, grant.credential_version};
    } else if (!refresh_due(grant, grok_unix_now())) {
        co_return GrokBearerToken{grant.access_token, grant.credential_version};
    }

    auto refresh = co_await manager.refresh_lock.lock();
    auto handed = std::make_shared<std::optional<GrokGrant>>();
    const auto path = manager.store_path();
    auto locked = co_await bearer_locked(path, [&manager, path, lineage, force, rejected,
                                                handed]() -> Result<GrokCredentialStore> {
        auto read = read_store(path);
        if (!read) return Unexpected(lock_io_error(read.error()));
        auto store = std::move(*read);
        auto current = grant_for_purpose(store, lineage);
        if (!current) return Unexpected(lock_io_error(current.error()));
        bool now_refresh = force && (!rejected || *rejected == current->credential_version);
        if (!now_refresh && !refresh_due(*current, grok_unix_now())) {
            *handed = *current;
            return store;
        }
        auto next = refresh_grant_blocking(manager, *current);
        if (next) {
            next->credential_version = std::max(bearer_inc(current->credential_version), store.next_credential_version);
            store.next_credential_version = bearer_inc(next->credential_version);
            store.grant = *next;
            store.quarantined = false;
            store.last_auth_error.reset();
            if (auto w = write_store_atomic(path, store); !w) return Unexpected(lock_io_error(w.error()));
            *handed = *next;
            return store;
        }
        const auto& error = next.error();
        if (error.code == GrokAuthErrorCode::auth_required) {
            store.grant.reset();
            store.quarantined = true;
            store.verification_state = "auth_required";
            store.last_auth_error = error;
        } else if (error.code == GrokAuthErrorCode::entitlement_required) {
            store.grant->expires_at.reset();
            store.grant->expires_in.reset();
            store.verification_state = "entitlement_required";
            store.last_auth_error = error;
        } else {
            return Unexpected(lock_io_error(error));
        }
        if (auto w = write_store_atomic(path, store); !w) return Unexpected(lock_io_error(w.error()));
        return Unexpected(lock_io_error(error));
    });
    if (!locked) {
        if (auto again = co_await manager.load_store_safely()) (void)co_await persist_provider_projection(manager.data_dir(), manager.app());
        co_return tl::unexpected(locked.error());
    }
    PM_CO_TRY_VOID(co_await persist_provider_projection(manager.data_dir(), manager.app()));
    co_return GrokBearerToken{(*handed)->access_token, (*handed)->credential_version};
}

runtime::awaitable<GrokResult<void>> quarantine_if_version(GrokAuthManager& manager, std::uint64_t version,
                                                           GrokAuthError error) {
    const auto path = manager.store_path();
    auto locked = co_await bearer_locked(path, [path, version, error] {
        return quarantine_if_version_locked(path, error, version);
    });
    PM_CO_TRY_VOID(locked);
    co_return co_await persist_provider_projection(manager.data_dir(), manager.app());
}

runtime::awaitable<GrokResult<void>> record_verification_error(GrokAuthManager& manager, GrokAuthError error,
                                                               std::optional<std::uint64_t> version) {
    if (error.code == GrokAuthErrorCode::auth_required) {
        if (!version) co_return GrokResult<void>{};
        co_return co_await quarantine_if_version(manager, *version, std::move(error));
    }
    if (!version || error.code == GrokAuthErrorCode::login_expired || error.code == GrokAuthErrorCode::login_cancelled)
        co_return GrokResult<void>{};
    const auto path = manager.store_path();
    std::string word(verification_state_word(error.code));
    auto locked = co_await bearer_locked(path, [path, word, error, v = *version] {
        return record_verification_error_locked(path, word, error, v);
    });
    PM_CO_TRY_VOID(locked);
    co_return co_await persist_provider_projection(manager.data_dir(), manager.app());
}

runtime::awaitable<GrokResult<bool>> record_verification_success_for_lineage(GrokAuthManager& manager,
                                                                             std::string lineage) {
    const auto path = manager.store_path();
    auto matched = std::make_shared<bool>(false);
    auto locked = co_await bearer_locked(path, [path, lineage, matched]() -> Result<GrokCredentialStore> {
        auto read = read_store(path);
        if (!read) return Unexpected(lock_io_error(read.error()));
        auto grant = usable_grant(*read);
        if (!grant) return Unexpected(lock_io_error(grant.error()));
        if (grant->lineage != lineage) return *read;
        *matched = true;
        if (read->verification_state == "valid") return *read;
        read->verified_at = rfc3339_utc_exact(runtime::wall_now(), UtcSuffix::PlusZero);
        read->verification_state = "valid";
        read->last_auth_error.reset();
        read->quarantined = false;
        if (auto w = write_store_atomic(path, *read); !w) return Unexpected(lock_io_error(w.error()));
        return *read;
    });
    PM_CO_TRY_VOID(locked);
    co_return *matched;
}

runtime::awaitable<GrokResult<void>> reject_credential(GrokAuthManager& manager, std::uint64_t version) {
    co_return co_await quarantine_if_version(manager, version, bearer_auth("Grok 登录已失效，请重新登录"));
}

runtime::awaitable<GrokResult<void>> record_upstream_outcome(GrokAuthManager& manager, std::uint64_t version,
                                                             std::uint16_t status) {
    std::optional<GrokAuthError> error;
    if (status == 403)
        error = GrokAuthError::http(GrokAuthErrorCode::entitlement_required, status,
                                    "账号已登录，但当前订阅、地区或模型不可用", false);
    else if (status == 429)
        error = GrokAuthError::http(GrokAuthErrorCode::rate_limited, status, "Grok 请求过多或当前额度不可用，请稍后再试",
                                    true);
    else if (status >= 500 && status <= 599)
        error = GrokAuthError::http(GrokAuthErrorCode::network, status, "Grok 服务暂时不可用", true);
    if (!error) co_return GrokResult<void>{};
    co_return co_await record_verification_error(manager, std::move(*error), version);
}

} // namespace pm::grok_auth
