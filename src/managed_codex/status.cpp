#include "managed_codex/status.hpp"

#include "core/config_io.hpp"
#include "core/logger.hpp"
#include "core/utils/unicode_text.hpp"
#include "managed_codex/installed.hpp"
#include "managed_codex/runner.hpp"
#include "pm/json.hpp"
#include "pm/time_text.hpp"
#include "runtime/runtime.hpp"

#include <sys/stat.h>

namespace pm::managed_codex {

namespace fs = std::filesystem;
using core::LogLevel;
using core::unified_log;
using OJson = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// The ChatGPT web application's host: its name in the status output is a sign of a ChatGPT login.
constexpr std::string_view kChatGptHost = "chatgpt.com";

bool status_contains(const std::string& text, std::string_view needle) { return text.find(needle) != std::string::npos; }

AuthState status_auth(std::string status, std::optional<std::string> method, std::optional<std::string> error) {
    AuthState s;
    s.status = std::move(status);
    s.auth_method = std::move(method);
    s.verified_at = now_iso();
    s.error = std::move(error);
    return s;
}

// Stores `install` (reconciled) and, when given, the sign-in state and the provider entry.
Result<void> status_write(const std::optional<fs::path>& data_dir, const InstallState& install, const std::optional<AuthState>& auth) {
    auto path = PM_TRY(config_path(data_dir));
    Json auth_value;
    if (auth) {
        try {
            auth_value = to_sorted_json(OJson(*auth));
        } catch (const std::exception& e) {
            return error(std::string("[managed-codex] Cannot serialize auth state: ") + e.what());
        }
    }
    auto written = core::with_config_lock(path, false, [&](Json& doc) -> Result<void> {
        auto stored = reconcile_install_state_before_persist(data_dir, install);
        Json install_value;
        try {
            install_value = to_sorted_json(OJson(stored));
        } catch (const std::exception& e) {
            return error(std::string("[managed-codex] Cannot serialize install state: ") + e.what());
        }
        doc["managedCodexRuntimeInstall"] = std::move(install_value);
        if (!auth) return ok();
        doc["managedCodexAuth"] = auth_value;
        auto& verify = doc["providerVerifyStatus"];
        if (!verify.is_object()) verify = Json::object();
        auto verified_at = auth->verified_at.value_or(now_iso());
        const std::string& status = auth->status;
        if (status == "valid") {
            Json entry = {{"status", "valid"}, {"verifiedAt", verified_at}};
            entry["accountEmail"] = auth->account_email ? Json(*auth->account_email) : Json(nullptr);
            verify[std::string(kProviderId)] = std::move(entry);
        } else if (status == "invalid" || status == "error" || status == "logged-out") {
            verify[std::string(kProviderId)] = Json{{"status", "invalid"}, {"verifiedAt", verified_at}};
        }
        return ok();
    });
    if (!written) return error(written.error());
    return ok();
}

// A stored "downloading" record fresh enough to be believed over the derived state.
std::optional<InstallState> status_fresh_download(const std::optional<fs::path>& data_dir) {
    auto path = config_path(data_dir);
    if (!path) return std::nullopt;
    std::optional<InstallState> found;
    auto read = core::with_config_lock(*path, false, [&](Json& doc) -> Result<void> {
        if (!doc.is_object()) return ok();
        auto it = doc.find("managedCodexRuntimeInstall");
        if (it == doc.end()) return ok();
        found = install_state_from_json(*it);
        return ok();
    });
    if (!read || !found) return std::nullopt;
    const auto& s = *found;
    if (s.status != "downloading" || s.required_version != kRequiredVersion || s.platform != kPlatform ||
        !s.last_checked_at)
        return std::nullopt;
    auto at = parse_rfc3339(*s.last_checked_at);
    if (!at) return std::nullopt;
    auto age = std::chrono::duration_cast<std::chrono::seconds>(runtime::wall_now() - *at).count();
    if (age > kDownloadFreshnessSeconds) return std::nullopt;
    return found;
}

std::string status_or(const std::optional<std::string>& text, std::string_view fallback) {
    return text ? *text : std::string(fallback);
}

} // namespace

InstallState runtime_install_state(const std::optional<fs::path>& data_dir) {
    InstallState s;
    s.required_version = std::string(kRequiredVersion);
    s.platform = std::string(kPlatform);
    s.last_checked_at = now_iso();
    auto meta = read_installed_json(data_dir);
    if (!meta) {
        s.status = "not-installed";
        return s;
    }
    auto binary = binary_path_for_installed_meta(data_dir, *meta, kPlatform);
    bool secure = meta->platform == kPlatform && binary && installed_meta_has_required_security(*meta, kPlatform);
    s.installed_version = meta->version;
    s.installed_at = meta->installed_at;
    if (meta->version != kRequiredVersion || meta->platform != kPlatform) {
        s.status = "update-required";
        s.usable = secure;
    } else if (!binary) {
        s.status = "error";
        s.error = "Installed metadata exists, but the managed Codex binary is missing";
    } else if (installed_meta_has_required_security(*meta, kPlatform)) {
        s.status = "installed";
        s.usable = true;
    } else {
        s.status = "update-required";
        s.error = "Managed Codex runtime requires refreshed signed install metadata";
    }
    return s;
}

AuthState auth_state_from_status_output(int exit_ok, std::string_view stdout_text, std::string_view stderr_text) {
    auto text = core::text::to_lower_full(std::string(stdout_text) + "\n" + std::string(stderr_text));
    if (exit_ok) {
        if (status_contains(text, "api key") || status_contains(text, "apikey"))
            return status_auth("invalid", "api-key", "Managed Codex Provider requires ChatGPT subscription login, not API key auth");
        if (status_contains(text, "chatgpt") || status_contains(text, "chat gpt") || status_contains(text, "subscription") ||
            status_contains(text, kChatGptHost))
            return status_auth("valid", "chatgpt", std::nullopt);
        return status_auth("invalid", std::nullopt,
                           "Managed Codex could not verify ChatGPT subscription login from Codex status output");
    }
    auto message = combine_sanitized_output(stdout_text, stderr_text);
    if (status_contains(text, "not logged in") || status_contains(text, "not authenticated") ||
        status_contains(text, "logged out"))
        return status_auth("logged-out", std::nullopt, message);
    return status_auth("invalid", std::nullopt, message);
}

AuthState auth_state_from_login_status(const std::optional<fs::path>& data_dir, const CodexChildren& children) {
    if (!runtime_install_state(data_dir).usable) {
        AuthState s;
        s.status = "unknown";
        return s;
    }
    if (auto home = codex_home(data_dir)) {
        auto auth_file = *home / "auth.json";
        struct stat st{};
        if (::lstat(auth_file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::chmod(auth_file.c_str(), 0600) != 0)
            unified_log(LogLevel::Warn, "[managed-codex] failed to harden auth file permissions path=" +
                                            normalize_out_path(auth_file) + " error=" + std::strerror(errno));
    }
    auto run = run_codex_capture(data_dir, kLoginStatusArgs, 15s, children);
    if (!run) return status_auth("error", std::nullopt, run.error());
    return auth_state_from_status_output(run->success, run->stdout_text, run->stderr_text);
}

InstallState reconcile_install_state_before_persist(const std::optional<fs::path>& data_dir, const InstallState& candidate) {
    auto fresh = runtime_install_state(data_dir);
    if (fresh.status == "installed") return fresh;
    if (fresh.installed_version == candidate.installed_version && fresh.platform == candidate.platform &&
        fresh.usable == candidate.usable)
        return candidate;
    return fresh;
}

Result<void> persist_status(const std::optional<fs::path>& data_dir, const InstallState& install, const AuthState& auth) { return status_write(data_dir, install, auth); }

Result<void> persist_runtime_install_state(const std::optional<fs::path>& data_dir, const InstallState& install) { return status_write(data_dir, install, std::nullopt); }

Result<ManagedCodexStatus> current_status_blocking(const std::optional<fs::path>& data_dir, const CodexChildren& children) {
    auto chosen = runtime_install_state(data_dir);
    if (chosen.status != "installed")
        if (auto download = status_fresh_download(data_dir)) chosen = std::move(*download);
    auto auth = auth_state_from_login_status(data_dir, children);
    PM_TRY_VOID(persist_status(data_dir, chosen, auth));
    ManagedCodexStatus status;
    if (auto meta = read_installed_json(data_dir); meta && installed_meta_has_required_security(*meta, kPlatform))
        if (auto binary = binary_path_for_installed_meta(data_dir, *meta, kPlatform)) status.runtime_path = normalize_out_path(*binary);
    bool warn = chosen.status == "error" || auth.status == "invalid" || auth.status == "error";
    unified_log(warn ? LogLevel::Warn : LogLevel::Info,
                "[managed-codex] status runtime=codex runtimeSource=managed-provider installStatus=" + chosen.status +
                    " installedVersion=" + status_or(chosen.installed_version, "<none>") +
                    " platform=" + status_or(chosen.platform, "<unsupported>") + " authStatus=" + auth.status +
                    " authMethod=" + status_or(auth.auth_method, "<none>"));
    if (auto home = codex_home(data_dir)) status.codex_home = normalize_out_path(*home);
    status.runtime_install = std::move(chosen);
    status.auth = std::move(auth);
    return status;
}

} // namespace pm::managed_codex
