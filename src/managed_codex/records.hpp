// managed_codex/records.hpp: where the managed Codex runtime lives, the constants of this build,
// the records it keeps in config.json (install state, sign-in state, the `codex-sub` provider
// entry), the status report, its time text and the cross-process install lock.
#pragma once
#include "net/proxy_rules.hpp"
#include "pm/result.hpp"
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace pm::sidecar {
class SpawnGate;
}

namespace pm::managed_codex {

inline constexpr std::string_view kRequiredVersion = "0.146.0";
inline constexpr std::string_view kRuntimeSet = "codex-0.146.0";
// The build's own platform key, as cmd_get_platform and the updater name it.
inline constexpr std::string_view kPlatform = "linux-x86_64";
inline constexpr std::string_view kProviderId = "codex-sub";
inline constexpr std::string_view kRuntimeSource = "managed-provider";
inline constexpr std::int64_t kDownloadFreshnessSeconds = 1800;

// Where the runtime comes from and which key signs it: build settings, which the environment may
// override (download_settings). Empty values make every download fail its checks.
struct DownloadSettings {
    std::string origin;
    std::string public_key_base64;
    // A PEM file trusted beside the system's CAs (PELLOMARIX_EXTRA_CA_FILE).
    std::optional<std::filesystem::path> extra_ca_file;

    // The host every URL must name: the origin's host, lower case; empty when the origin is unset.
    std::string host() const;
    // origin + "/runtimes/codex/sets".
    std::string set_base_url() const;
};
// The build's settings with what the environment gives in their place: PELLOMARIX_CODEX_DOWNLOAD_URL
// (an origin "https://<host>[:<port>]"), PELLOMARIX_CODEX_PUBKEY (Base64 of a minisign public-key
// file), each when set and not empty, and the extra CA file.
DownloadSettings download_settings(const std::optional<std::string>& origin, const std::optional<std::string>& public_key,
                                   std::optional<std::filesystem::path> extra_ca_file);

// How the service's codex children start: under a permit of `gate` (none: no gate), and with the
// proxy variables the program was started with, which they inherit.
struct CodexChildren {
    sidecar::SpawnGate* gate = nullptr;
    net::ProxyVariables proxy_variables;
};

// <data>/codex, <data>/config.json, <data>/runtimes/codex of the data folder `data_dir`; none is
// created. Without a home directory (none): "[managed-codex] Cannot determine ~/.pelloMarix directory".
// Everything below that reaches these files takes the same `data_dir`.
Result<std::filesystem::path> codex_home(const std::optional<std::filesystem::path>& data_dir);
Result<std::filesystem::path> config_path(const std::optional<std::filesystem::path>& data_dir);
Result<std::filesystem::path> runtime_root(const std::optional<std::filesystem::path>& data_dir);

// RFC 3339 in UTC with "+00:00"; the fraction in 3, 6 or 9 digits as needed, none when zero.
std::string now_iso();
std::string iso_text(std::chrono::system_clock::time_point t);

struct InstallState {
    std::string status;  // not-installed, installed, update-required, error, downloading
    bool usable = false;
    std::optional<std::string> required_version;
    std::optional<std::string> installed_version;
    std::optional<std::string> platform;
    std::optional<std::string> installed_at;
    std::optional<std::string> last_checked_at;
    std::optional<std::uint64_t> downloaded_bytes;
    std::optional<std::uint64_t> total_bytes;
    std::optional<std::int64_t> progress_percent;
    std::optional<std::string> error;
    bool operator==(const InstallState&) const = default;
};

struct AuthState {
    std::string status;  // valid, invalid, logged-out, logging-in, error, unknown
    std::optional<std::string> auth_method;
    std::optional<std::string> account_email;
    std::optional<std::string> verified_at;
    std::optional<std::string> error;
    bool operator==(const AuthState&) const = default;
};

struct ManagedCodexStatus {
    InstallState runtime_install;
    AuthState auth;
    std::optional<std::string> codex_home;
    std::optional<std::string> runtime_path;
};

// Every key is written, absent values as null, in the declared order.
void to_json(nlohmann::ordered_json& out, const InstallState& state);
void to_json(nlohmann::ordered_json& out, const AuthState& state);
void to_json(nlohmann::ordered_json& out, const ManagedCodexStatus& status);
// A stored install state: `status` required, wrong types make the whole record unusable.
std::optional<InstallState> install_state_from_json(const nlohmann::json& value);
std::optional<AuthState> auth_state_from_json(const nlohmann::json& value);

// Runs `work` holding <runtime root>/install.lock (wait 30 s, stale after 5 s, poll 100 ms).
Result<ManagedCodexStatus> with_runtime_install_lock(const std::optional<std::filesystem::path>& data_dir, const std::function<Result<ManagedCodexStatus>()>& work);

} // namespace pm::managed_codex
