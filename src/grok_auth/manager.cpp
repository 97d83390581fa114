#include "grok_auth/manager.hpp"

#include "core/logger.hpp"
#include "grok_auth/projection.hpp"
#include "pm/ids.hpp"
#include "pm/json.hpp"

#include <chrono>
#include <limits>
#include <vector>

namespace fs = std::filesystem;

namespace pm::grok_auth {
namespace {

constexpr std::int64_t kManagerKeepFinished = 900;

GrokAuthError manager_no_session() {
    return GrokAuthError::make(GrokAuthErrorCode::login_expired, "Grok 登录会话不存在或已过期");
}

GrokAuthError manager_blocking_failed() {
    return GrokAuthError::make(GrokAuthErrorCode::internal, "无法更新 Grok 登录凭据");
}

runtime::awaitable<GrokResult<GrokCredentialStore>> manager_locked(fs::path path, GrokLockedChange change) {
    try {
        co_return co_await with_store_lock(std::move(path), std::move(change));
    } catch (...) {
        co_return tl::unexpected(manager_blocking_failed());
    }
}

} // namespace

bool DeviceLoginSession::active() const {
    return status == "waiting" || status == "validating" || status == "starting";
}

OrderedJson DeviceLoginSession::view() const {
    OrderedJson out = OrderedJson::object();
    out["sessionId"] = session_id;
    out["status"] = status;
    if (user_code) out["userCode"] = *user_code;
    if (verification_uri) out["verificationUri"] = *verification_uri;
    if (verification_uri_complete) out["verificationUriComplete"] = *verification_uri_complete;
    out["expiresAt"] = expires_at;
    out["pollIntervalSeconds"] = poll_interval_secs;
    if (account) out["account"] = grok_account_to_json(*account);
    if (error) out["error"] = grok_error_to_json(*error);
    return out;
}

std::int64_t grok_unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(runtime::wall_now().time_since_epoch()).count();
}

void evict_finished_sessions(std::unordered_map<std::string, DeviceLoginSession>& sessions, std::int64_t now) {
    for (auto it = sessions.begin(); it != sessions.end();) {
        const auto& s = it->second;
        bool keep = s.active() || !s.finished_at || now <= *s.finished_at || now - *s.finished_at < kManagerKeepFinished;
        if (keep) {
            ++it;
            continue;
        }
        it->second.cancel_signal.cancel();  // the poller sees its signal gone
        it = sessions.erase(it);
    }
}

GrokAuthManager::GrokAuthManager(fs::path data_dir, std::shared_ptr<net::HttpClient> http,
                                 core::SharedAppHandle app, GrokSettings settings)
    : data_dir_(std::move(data_dir)), store_path_(auth_store_path(data_dir_)), http_(std::move(http)),
      app_(std::move(app)), settings_(std::move(settings)) {}

runtime::awaitable<GrokResult<GrokOauthClient>> GrokAuthManager::client() const {
    co_return co_await runtime::blocking([this] { return build_async_client(http_, settings_, data_dir_); });
}

GrokResult<std::shared_ptr<GrokAuthManager>> GrokAuthService::manager() {
    std::lock_guard lock(mutex_);
    if (manager_) return manager_;
    if (!data_dir_)
        return tl::unexpected(
            GrokAuthError::make(GrokAuthErrorCode::internal, "Cannot determine pelloMarix data directory"));
    manager_ = std::make_shared<GrokAuthManager>(*data_dir_, http_, app_, settings_);
    return manager_;
}

runtime::awaitable<GrokResult<GrokCredentialStore>> GrokAuthManager::load_store_safely() {
    auto store = co_await runtime::blocking([path = store_path_, cache = read_cache_] { return cache->read(path); });
    if (store || store.error().code != GrokAuthErrorCode::store_corrupt) co_return store;
    auto rebuilt = co_await manager_locked(store_path_, [path = store_path_]() -> Result<GrokCredentialStore> {
        auto again = read_store(path);
        if (again) return *again;
        if (again.error().code != GrokAuthErrorCode::store_corrupt) return Unexpected(lock_io_error(again.error()));
        if (!quarantine_corrupt_store(path)) return Unexpected(lock_io_error(again.error()));
        GrokCredentialStore fresh;
        fresh.verification_state = "auth_required";
        fresh.last_auth_error = again.error();
        fresh.quarantined = true;
        if (auto written = write_store_atomic(path, fresh); !written) return Unexpected(lock_io_error(written.error()));
        return fresh;
    });
    if (!rebuilt) co_return rebuilt;
    PM_CO_TRY_VOID(co_await persist_provider_projection(data_dir_, app_));
    co_return rebuilt;
}

runtime::awaitable<void> GrokAuthManager::reconcile_projection() {
    auto store = co_await load_store_safely();
    if (!store) {
        core::unified_log(core::LogLevel::Warn,
                          "[grok-auth] failed to reconcile credential state error=" + store.error().text());
        co_return;
    }
    if (auto projected = co_await persist_provider_projection(data_dir_, app_); !projected)
        core::unified_log(core::LogLevel::Warn,
                          "[grok-auth] failed to reconcile provider projection error=" + projected.error().text());
}

runtime::awaitable<void> reconcile_provider_projection(std::shared_ptr<GrokAuthService> service) {
    auto manager = service->manager();
    if (!manager) {
        core::unified_log(core::LogLevel::Warn, "[grok-auth] manager initialization failed during reconciliation error=" +
                                                    manager.error().text());
        co_return;
    }
    co_await (*manager)->reconcile_projection();
}

runtime::awaitable<GrokResult<OrderedJson>> GrokAuthManager::register_login_session_if_current(
    DeviceLoginSession session, std::uint64_t generation) {
    auto state = co_await credential_state_lock.lock();
    if (login_generation.load(std::memory_order_acquire) != generation) {
        session.cancel_signal.cancel();
        co_return tl::unexpected(
            GrokAuthError::make(GrokAuthErrorCode::login_cancelled, "Grok 登录已被退出操作取消"));
    }
    auto sessions = co_await login_sessions_lock.lock();
    auto view = session.view();
    if (auto old = login_sessions.find(session.session_id); old != login_sessions.end()) old->second.cancel_signal.cancel();
    login_sessions.insert_or_assign(session.session_id, std::move(session));
    co_return view;
}

runtime::awaitable<GrokResult<OrderedJson>> GrokAuthManager::start_device_login() {
    auto start = co_await login_start_lock.lock();
    const auto generation = login_generation.load(std::memory_order_acquire);
    {
        auto sessions = co_await login_sessions_lock.lock();
        evict_finished_sessions(login_sessions, grok_unix_now());
        for (const auto& [id, s] : login_sessions)
            if (s.active()) co_return s.view();
    }
    PM_CO_TRY(auto client, co_await this->client());
    PM_CO_TRY(auto endpoints, co_await discover_endpoints(client));
    PM_CO_TRY(auto device, co_await request_device_authorization(client));

    DeviceLoginSession session;
    session.session_id = uuid_v4();
    session.status = "waiting";
    session.device_code = device.device_code;
    session.user_code = device.user_code;
    session.verification_uri = device.verification_uri;
    session.verification_uri_complete = device.verification_uri_complete;
    session.endpoints = endpoints;
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    const auto now = grok_unix_now();
    const auto lifetime = device.expires_in > static_cast<std::uint64_t>(kMax) ? kMax
                                                                                : static_cast<std::int64_t>(device.expires_in);
    session.expires_at = now > kMax - lifetime ? kMax : now + lifetime;
    session.poll_interval_secs = device.interval == 0 ? 1 : std::min<std::uint64_t>(device.interval, 30);
    const auto id = session.session_id;
    auto view = co_await register_login_session_if_current(std::move(session), generation);
    if (!view) co_return view;
    runtime::spawn(
        [](std::shared_ptr<GrokAuthManager> self, std::string session_id) -> runtime::awaitable<void> {
            co_await self->run_device_poller(std::move(session_id));
        }(shared_from_this(), id),
        "grok-device-poller");
    co_return view;
}

runtime::awaitable<void> GrokAuthManager::run_device_poller(std::string session_id) {
    runtime::CancellationToken cancel;
    std::string device_code;
    ValidatedOauthEndpoints endpoints;
    std::int64_t expires_at = 0;
    std::uint64_t interval = 1;
    {
        auto sessions = co_await login_sessions_lock.lock();
        auto it = login_sessions.find(session_id);
        if (it == login_sessions.end()) co_return;
        cancel = it->second.cancel_signal;
        device_code = it->second.device_code;
        endpoints = it->second.endpoints;
        expires_at = it->second.expires_at;
        interval = it->second.poll_interval_secs;
    }
    auto client = co_await this->client();
    if (!client) {
        co_await finish_login_error(session_id, client.error());
        co_return;
    }
    std::optional<GrokAuthError> last_retry_error;
    for (;;) {
        if (cancel.is_cancelled()) co_return;
        if (grok_unix_now() >= expires_at) {
            co_await finish_login_error(session_id, last_retry_error.value_or(GrokAuthError::make(
                                                        GrokAuthErrorCode::login_expired,
                                                        "Grok 登录验证码已过期，请重新登录")));
            co_return;
        }
        bool slept = co_await runtime::with_cancellation(
            runtime::sleep_for(std::chrono::seconds(interval)), cancel);
        if (!slept || cancel.is_cancelled()) co_return;
        auto outcome = co_await runtime::with_cancellation(
            poll_device_token(*client, endpoints.token_endpoint, device_code), cancel);
        if (!outcome || cancel.is_cancelled()) co_return;
        if (std::holds_alternative<DevicePollPending>(*outcome)) continue;
        if (std::holds_alternative<DevicePollSlowDown>(*outcome)) {
            interval = std::min<std::uint64_t>(interval == std::numeric_limits<std::uint64_t>::max() ? interval : interval + 1, 30);
            continue;
        }
        if (auto* retry = std::get_if<DevicePollRetry>(&*outcome)) {
            last_retry_error = retry->error;
            continue;
        }
        if (auto* failed = std::get_if<DevicePollFailed>(&*outcome)) {
            co_await finish_login_error(session_id, failed->error);
            co_return;
        }
        co_await save_new_grant_for_session(session_id, std::get<DevicePollGranted>(*outcome).tokens);
        co_return;
    }
}

runtime::awaitable<void> GrokAuthManager::save_new_grant_for_session(std::string session_id, TokenResponse tokens) {
    auto state = co_await credential_state_lock.lock();
    ValidatedOauthEndpoints endpoints;
    {
        auto sessions = co_await login_sessions_lock.lock();
        auto it = login_sessions.find(session_id);
        if (it == login_sessions.end() || !it->second.active()) co_return;
        endpoints = it->second.endpoints;
    }
    auto saved = co_await manager_locked(
        store_path_, [path = store_path_, tokens, endpoints, session_id]() -> Result<GrokCredentialStore> {
            auto store = PM_TRY(read_store_for_replacement(path));
            std::uint64_t version = store.next_credential_version == 0 ? 1 : store.next_credential_version;
            store.next_credential_version =
                version == std::numeric_limits<std::uint64_t>::max() ? version : version + 1;
            store.grant = grant_from_token_response(tokens, endpoints, version, session_id);
            store.account = account_summary_from_id_token(store.grant->id_token);
            store.verified_at.reset();
            store.verification_state = "validating";
            store.last_auth_error.reset();
            store.quarantined = false;
            if (auto written = write_store_atomic(path, store); !written)
                return Unexpected(lock_io_error(written.error()));
            return store;
        });
    if (!saved) {
        state.unlock();
        co_await finish_login_error(session_id, saved.error());
        co_return;
    }
    bool still_active = false;
    {
        auto sessions = co_await login_sessions_lock.lock();
        auto it = login_sessions.find(session_id);
        if (it != login_sessions.end() && it->second.active()) {
            still_active = true;
            it->second.status = "validating";
            it->second.user_code.reset();
            it->second.credential_version = saved->grant->credential_version;
        }
    }
    if (still_active) {
        auto projected = co_await persist_provider_projection(data_dir_, app_);
        state.unlock();
        if (!projected) co_await finish_login_error(session_id, projected.error());
        co_return;
    }
    auto cleared = co_await clear_grant_if_lineage(session_id);
    state.unlock();
    if (!cleared) co_await finish_login_error(session_id, cleared.error());
}

runtime::awaitable<void> GrokAuthManager::finish_login_error(std::string session_id, GrokAuthError error) {
    auto sessions = co_await login_sessions_lock.lock();
    auto it = login_sessions.find(session_id);
    if (it == login_sessions.end() || it->second.status == "cancelled") co_return;
    it->second.status = error.code == GrokAuthErrorCode::login_expired ? "expired" : "error";
    it->second.error = std::move(error);
    it->second.finished_at = grok_unix_now();
}

runtime::awaitable<GrokResult<OrderedJson>> GrokAuthManager::login_status(std::string session_id) {
    auto sessions = co_await login_sessions_lock.lock();
    auto it = login_sessions.find(session_id);
    if (it == login_sessions.end()) co_return tl::unexpected(manager_no_session());
    co_return it->second.view();
}

runtime::awaitable<GrokResult<void>> GrokAuthManager::cancel_login(std::string session_id) {
    auto state = co_await credential_state_lock.lock();
    std::optional<std::string> lineage;
    runtime::CancellationToken signal;
    {
        auto sessions = co_await login_sessions_lock.lock();
        auto it = login_sessions.find(session_id);
        if (it == login_sessions.end()) co_return tl::unexpected(manager_no_session());
        auto& s = it->second;
        if (s.active()) {
            s.status = "cancelled";
            s.error = GrokAuthError::make(GrokAuthErrorCode::login_cancelled, "已取消 Grok 登录");
            s.finished_at = grok_unix_now();
            if (s.credential_version) lineage = s.session_id;
        }
        signal = s.cancel_signal;
    }
    signal.cancel();
    if (lineage) {
        auto cleared = co_await clear_grant_if_lineage(*lineage);
        if (!cleared) co_return cleared;
    }
    co_return GrokResult<void>{};
}

runtime::awaitable<GrokResult<void>> GrokAuthManager::clear_grant_if_lineage(std::string lineage) {
    auto cleared = co_await manager_locked(store_path_, [path = store_path_, lineage] {
        return clear_grant_if_lineage_locked(path, lineage);
    });
    PM_CO_TRY_VOID(cleared);
    co_return co_await persist_provider_projection(data_dir_, app_);
}

runtime::awaitable<GrokResult<void>> GrokAuthManager::logout() {
    auto state = co_await credential_state_lock.lock();
    login_generation.fetch_add(1, std::memory_order_acq_rel);
    std::vector<runtime::CancellationToken> signals;
    {
        auto sessions = co_await login_sessions_lock.lock();
        const auto now = grok_unix_now();
        for (auto& [id, s] : login_sessions) {
            if (!s.active()) continue;
            s.status = "cancelled";
            s.finished_at = now;
            signals.push_back(s.cancel_signal);
        }
    }
    for (auto& signal : signals) signal.cancel();
    auto cleared = co_await manager_locked(store_path_, [path = store_path_]() -> Result<GrokCredentialStore> {
        auto store = PM_TRY(read_store_for_replacement(path));
        store.schema_version = 1;
        sign_out(store);
        if (auto written = write_store_atomic(path, store); !written) return Unexpected(lock_io_error(written.error()));
        return store;
    });
    PM_CO_TRY_VOID(cleared);
    co_return co_await persist_provider_projection(data_dir_, app_);
}

} // namespace pm::grok_auth
