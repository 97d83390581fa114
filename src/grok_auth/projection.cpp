/*
 * Derives the settings file's verification entry for one provider from the credential store and
 * saves it. The blocking form takes the store's file lock, reads the store, then takes the config
 * lock inside it and edits the settings JSON in place; other code that needs both locks must take
 * them in the same order to avoid a deadlock. The awaitable form runs the same work through
 * runtime::blocking.
 */
#include "grok_auth/projection.hpp"

#include "core/app_handle.hpp"
#include "core/config_io.hpp"
#include "core/logger.hpp"
#include "pm/json.hpp"
#include "pm/json_write.hpp"
#include "pm/time_text.hpp"


namespace fs = std::filesystem;

namespace pm::grok_auth {

Result<void> apply_provider_projection(Json& settings, const GrokCredentialStore& store) {
    // A missing or non-object value becomes an empty object, so the erase and the assignment below
    // have an object to act on.
    auto& status = settings["providerVerifyStatus"];
    if (!status.is_object()) status = Json::object();
    if (!store.grant || store.quarantined) {
        status.erase(kGrokProviderId);
        return {};
    }
    const auto& state = store.verification_state;
    // A network error or a rate limit does not undo an earlier verification. With verified_at set
    // and state "rate_limited" the record is "valid" with reason "rate_limited"; without
    // verified_at the same state gives "invalid" with that same reason.
    bool valid = store.verified_at && state && (*state == "valid" || *state == "network_error" || *state == "rate_limited");
    Json record = Json::object();
    std::optional<std::string> email = store.account ? store.account->email : std::nullopt;
    record["accountEmail"] = json_or_null(email);
    record["error"] =
        store.last_auth_error ? Json(store.last_auth_error->message) : Json(nullptr);
    Json reason = nullptr;
    if (state == "network_error") reason = "network";
    else if (state == "rate_limited") reason = "rate_limited";
    if (valid) {
        record["status"] = "valid";
        record["verifiedAt"] = *store.verified_at;
    } else {
        // A reason set above is kept. State "valid" without verified_at has none, so it ends as
        // "unknown".
        if (state == "entitlement_required") reason = "entitlement_required";
        else if (reason.is_null()) reason = "unknown";
        record["status"] = "invalid";
        // For an invalid record this is the time of the projection, not a time from the store, so
        // it changes on each run.
        record["verifiedAt"] = rfc3339_utc_exact(runtime::wall_now(), UtcSuffix::PlusZero);
    }
    record["invalidReason"] = std::move(reason);
    status[kGrokProviderId] = std::move(record);
    return {};
}

GrokResult<void> persist_provider_projection_blocking(const fs::path& data_dir, const core::SharedAppHandle& app) {
    const fs::path store_path = auth_store_path(data_dir);
    const fs::path config = core::config_json_path(data_dir);
    auto locked = core::utils::with_file_lock_blocking(
        auth_lock_path(store_path), grok_store_lock_options(), [&]() -> Result<void> {
            auto store = read_store(store_path);
            if (!store) return Unexpected(lock_io_error(store.error()));
            auto written = core::with_config_lock(config, false, [&](Json& value) -> Result<void> {
                // Without a record to keep there is nothing to save: a settings file made only to
                // hold an empty map would stop the UI language from following the system.
                std::error_code ec;
                if ((!store->grant || store->quarantined) && !fs::exists(config, ec)) return {};
                return apply_provider_projection(value, *store);
            });
            if (!written) {
                // The reply only says the update failed; the log says why (a settings file that
                // cannot be read, or one whose top level is no object, is left as it is).
                core::unified_log(core::LogLevel::Warn,
                                  "[grok-auth] provider projection not saved: " + written.error());
                return Unexpected(written.error());
            }
            return {};
        });
    if (!locked) return tl::unexpected(from_file_lock_error(locked.error()));
    // Emitted after the lock call has returned, and also when the callback left an absent settings
    // file alone.
    if (app) app->emit_all("agent:config-changed", OrderedJson::object());
    return {};
}

runtime::awaitable<GrokResult<void>> persist_provider_projection(fs::path data_dir, core::SharedAppHandle app) {
    try {
        co_return co_await runtime::blocking(
            [data_dir = std::move(data_dir), app] { return persist_provider_projection_blocking(data_dir, app); });
    } catch (...) {
        // An exception from the blocking work becomes an ordinary error result here, so awaiting
        // callers handle one kind of failure.
        co_return tl::unexpected(GrokAuthError::make(GrokAuthErrorCode::internal, "同步 Grok 供应商状态失败"));
    }
}

} // namespace pm::grok_auth
