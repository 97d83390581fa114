// grok_auth/manager.hpp: the one Grok sign-in object of the program: the in-memory table of
// device-login sessions, the locks that order sign-in, credential replacement, refresh,
// cancellation and logout, and the path of the credential file. Lock order: login_start_lock,
// credential_state_lock, the store's lock directory, config.json.lock, login_sessions (briefly,
// never across an await that does I/O). refresh_lock comes before the store's lock directory.
#pragma once
#include "core/app_handle.hpp"
#include "grok_auth/oauth.hpp"
#include "grok_auth/store.hpp"
#include "runtime/sync.hpp"
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace pm::grok_auth {

struct DeviceLoginSession {
    std::string session_id;  // also the lineage of the grant this login saves
    std::string status;      // "waiting", "validating", "starting", "succeeded", "error", "expired", "cancelled"
    std::string device_code;
    ValidatedOauthEndpoints endpoints;
    std::optional<std::string> user_code;
    std::optional<std::string> verification_uri;
    std::optional<std::string> verification_uri_complete;
    std::int64_t expires_at = 0;
    std::uint64_t poll_interval_secs = 1;
    std::optional<GrokAuthError> error;
    std::optional<GrokAccountSummary> account;
    std::optional<std::uint64_t> credential_version;
    std::optional<std::int64_t> finished_at;
    runtime::CancellationToken cancel_signal;

    bool active() const;
    // {"sessionId", "status", "userCode"?, "verificationUri"?, "verificationUriComplete"?,
    //  "expiresAt", "pollIntervalSeconds", "account"?, "error"?}; the device code never.
    OrderedJson view() const;
};

std::int64_t grok_unix_now();
// A finished session is kept 900 s after it ended.
void evict_finished_sessions(std::unordered_map<std::string, DeviceLoginSession>& sessions, std::int64_t now);

class GrokAuthManager : public std::enable_shared_from_this<GrokAuthManager> {
public:
    // Keeps its files in the data folder `data_dir`. `app` hears of every change of the settings
    // file's projection; null: nobody. `settings`: the service it signs in with.
    GrokAuthManager(std::filesystem::path data_dir, std::shared_ptr<net::HttpClient> http,
                    core::SharedAppHandle app = nullptr, GrokSettings settings = grok_settings());

    const std::filesystem::path& data_dir() const { return data_dir_; }
    const std::filesystem::path& store_path() const { return store_path_; }

    // The store; a corrupt file is moved aside and replaced by a quarantined empty store (then
    // projected), so store_corrupt never comes out of here.
    runtime::awaitable<GrokResult<GrokCredentialStore>> load_store_safely();
    runtime::awaitable<void> reconcile_projection();

    // Device sign-in.
    runtime::awaitable<GrokResult<OrderedJson>> start_device_login();
    runtime::awaitable<GrokResult<OrderedJson>> login_status(std::string session_id);
    runtime::awaitable<GrokResult<void>> cancel_login(std::string session_id);
    runtime::awaitable<GrokResult<void>> logout();
    runtime::awaitable<GrokResult<void>> clear_grant_if_lineage(std::string lineage);
    runtime::awaitable<void> finish_login_error(std::string session_id, GrokAuthError error);

    const GrokSettings& settings() const { return settings_; }
    std::shared_ptr<net::HttpClient> http() const { return http_; }
    // A client for the sign-in service, built on the blocking pool (it reads the proxy settings
    // from disk).
    runtime::awaitable<GrokResult<GrokOauthClient>> client() const;
    const core::SharedAppHandle& app() const { return app_; }

    // Registers `session` unless a logout ran since `generation` was read.
    runtime::awaitable<GrokResult<OrderedJson>> register_login_session_if_current(DeviceLoginSession session,
                                                                                   std::uint64_t generation);

    runtime::AsyncMutex login_start_lock;
    runtime::AsyncMutex refresh_lock;
    runtime::AsyncMutex credential_state_lock;
    runtime::AsyncMutex login_sessions_lock;
    std::unordered_map<std::string, DeviceLoginSession> login_sessions;  // under login_sessions_lock
    std::atomic<std::uint64_t> login_generation{1};

private:
    runtime::awaitable<void> run_device_poller(std::string session_id);
    runtime::awaitable<void> save_new_grant_for_session(std::string session_id, TokenResponse tokens);

    std::filesystem::path data_dir_;
    std::filesystem::path store_path_;
    std::shared_ptr<net::HttpClient> http_;
    core::SharedAppHandle app_;
    GrokSettings settings_;
    // The unlocked reads of the store (every bearer) parse a file only once.
    std::shared_ptr<StoreReadCache> read_cache_ = std::make_shared<StoreReadCache>();
};

// The once-cell of the shared state: the first successful call makes the manager.
class GrokAuthService {
public:
    // `data_dir` is the data folder, none when no home is known (then there is no manager).
    GrokAuthService(std::optional<std::filesystem::path> data_dir, std::shared_ptr<net::HttpClient> http,
                    core::SharedAppHandle app = nullptr, GrokSettings settings = grok_settings())
        : data_dir_(std::move(data_dir)), http_(std::move(http)), app_(std::move(app)), settings_(std::move(settings)) {}
    GrokResult<std::shared_ptr<GrokAuthManager>> manager();

private:
    std::optional<std::filesystem::path> data_dir_;
    std::shared_ptr<net::HttpClient> http_;
    core::SharedAppHandle app_;
    GrokSettings settings_;
    std::mutex mutex_;
    std::shared_ptr<GrokAuthManager> manager_;
};

// The start-up step: reconciles config.json with the store; failures go to the log only.
runtime::awaitable<void> reconcile_provider_projection(std::shared_ptr<GrokAuthService> service);

} // namespace pm::grok_auth
