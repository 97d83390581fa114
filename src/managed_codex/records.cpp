/*
 * Turns an optional data folder into the runtime's paths, picks the download settings, and
 * converts the install and sign-in records to and from JSON. The path functions get their folder
 * through records_data_dir, so a missing one gives the same error from each. Writers and readers
 * share their key names, and a null written for an absent value reads back as absent.
 * with_runtime_install_lock runs a caller's work under a lock file in the runtime root, which
 * keeps such work in separate processes from overlapping.
 */
#include "managed_codex/records.hpp"

#include "core/config_io.hpp"
#include "core/utils/file_lock.hpp"
#include "pm/json.hpp"
#include "pm/json_write.hpp"
#include "runtime/runtime.hpp"

#include <boost/url/parse.hpp>
#include <cstdlib>
#include <ctime>

#ifndef PM_CODEX_DOWNLOAD_URL
// A value defined by the build wins over this fallback; download_settings uses the result when no
// override is given.
#define PM_CODEX_DOWNLOAD_URL ""
#endif
#ifndef PM_CODEX_PUBKEY
#define PM_CODEX_PUBKEY ""
#endif

namespace pm::managed_codex {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

namespace {

Result<fs::path> records_data_dir(const std::optional<fs::path>& data_dir) {
    if (!data_dir) return error("[managed-codex] Cannot determine ~/.pelloMarix directory");
    return *data_dir;
}

// false when the key holds a value of another type; absent and null leave `out` empty.
bool records_read_text(const Json& obj, const char* key, std::optional<std::string>& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// Same contract as records_read_text: a false return means the caller must drop the whole record.
bool records_read_u64(const Json& obj, const char* key, std::optional<std::uint64_t>& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    // The library stores integers as signed or unsigned, so a non-negative signed value is
    // accepted too. 5 passes in either form, while -1 and 5.0 are refused.
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0)) return false;
    out = it->get<std::uint64_t>();
    return true;
}

} // namespace

// Yields the host without scheme, port or path, so an origin with host DL.Example and port 8443
// gives "dl.example". An origin that does not parse as an absolute URI gives the same empty text
// as an unset one.
std::string DownloadSettings::host() const {
    if (origin.empty()) return {};
    auto parsed = boost::urls::parse_absolute_uri(origin);
    if (!parsed) return {};
    auto encoded = parsed->encoded_host();
    std::string host(encoded.data(), encoded.size());
    // The cast to unsigned char is needed because std::tolower is undefined for negative char
    // values.
    for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return host;
}

// Strips all trailing slashes first, so an origin ending in "//" still gets exactly one slash
// before "runtimes".
std::string DownloadSettings::set_base_url() const {
    std::string base = origin;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/runtimes/codex/sets";
}

DownloadSettings download_settings(const std::optional<std::string>& origin, const std::optional<std::string>& public_key,
                                   std::optional<fs::path> extra_ca_file) {
    DownloadSettings settings;
    // An override that is present but empty counts as not given, so clearing the variable falls
    // back to the build's value.
    settings.origin = origin && !origin->empty() ? *origin : std::string(PM_CODEX_DOWNLOAD_URL);
    settings.public_key_base64 = public_key && !public_key->empty() ? *public_key : std::string(PM_CODEX_PUBKEY);
    settings.extra_ca_file = std::move(extra_ca_file);
    return settings;
}

Result<fs::path> codex_home(const std::optional<fs::path>& data_dir) { return PM_TRY(records_data_dir(data_dir)) / "codex"; }
Result<fs::path> config_path(const std::optional<fs::path>& data_dir) {
    return core::config_json_path(PM_TRY(records_data_dir(data_dir)));
}
Result<fs::path> runtime_root(const std::optional<fs::path>& data_dir) {
    return PM_TRY(records_data_dir(data_dir)) / "runtimes" / "codex";
}

// Splits the time into whole seconds for the calendar part and a remainder for the fraction. 1.5 s
// after the epoch leaves 500000000 ns, which divides by 1000000 and gives
// "1970-01-01T00:00:01.500+00:00"; a remainder of 250000 ns divides only by 1000 and gives
// ".000250".
std::string iso_text(std::chrono::system_clock::time_point t) {
    auto since = t.time_since_epoch();
    // floor, not a truncating cast, keeps the remainder non-negative before 1970: -0.5 s becomes
    // second -1 plus 500000000 ns.
    auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
    std::time_t tt = static_cast<std::time_t>(seconds.count());
    std::tm tm{};
    // gmtime_r breaks the time down in UTC, which is what makes the fixed "+00:00" correct, and it
    // writes to a local buffer, so concurrent callers do not share state.
    gmtime_r(&tt, &tm);
    char head[32];
    std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = head;
    if (nanos != 0) {
        char digits[16];
        if (nanos % 1000000 == 0) std::snprintf(digits, sizeof digits, ".%03lld", static_cast<long long>(nanos / 1000000));
        else if (nanos % 1000 == 0) std::snprintf(digits, sizeof digits, ".%06lld", static_cast<long long>(nanos / 1000));
        else std::snprintf(digits, sizeof digits, ".%09lld", static_cast<long long>(nanos));
        out += digits;
    }
    return out + "+00:00";
}

std::string now_iso() { return iso_text(runtime::wall_now()); }

// install_state_from_json reads these same keys, so a rename here must be made there too, or
// stored records lose the field.
void to_json(OJson& out, const InstallState& s) {
    out = OJson::object();
    out["status"] = s.status;
    out["usable"] = s.usable;
    out["requiredVersion"] = json_or_null<OJson>(s.required_version);
    out["installedVersion"] = json_or_null<OJson>(s.installed_version);
    out["platform"] = json_or_null<OJson>(s.platform);
    out["installedAt"] = json_or_null<OJson>(s.installed_at);
    out["lastCheckedAt"] = json_or_null<OJson>(s.last_checked_at);
    out["downloadedBytes"] = json_or_null<OJson>(s.downloaded_bytes);
    out["totalBytes"] = json_or_null<OJson>(s.total_bytes);
    out["progressPercent"] = json_or_null<OJson>(s.progress_percent);
    out["error"] = json_or_null<OJson>(s.error);
}

void to_json(OJson& out, const AuthState& s) {
    out = OJson::object();
    out["status"] = s.status;
    out["authMethod"] = json_or_null<OJson>(s.auth_method);
    out["accountEmail"] = json_or_null<OJson>(s.account_email);
    out["verifiedAt"] = json_or_null<OJson>(s.verified_at);
    out["error"] = json_or_null<OJson>(s.error);
}

void to_json(OJson& out, const ManagedCodexStatus& s) {
    out = OJson::object();
    // Assigning the nested structs calls the two to_json overloads above, so their key order and
    // null rule carry over.
    out["runtimeInstall"] = s.runtime_install;
    out["auth"] = s.auth;
    out["codexHome"] = json_or_null<OJson>(s.codex_home);
    out["runtimePath"] = json_or_null<OJson>(s.runtime_path);
}

// Returns nothing if any known key has the wrong type, and ignores unknown keys. The text of
// `status` is not compared with the known names, so callers must cope with a value they do not
// recognize.
std::optional<InstallState> install_state_from_json(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    InstallState s;
    auto status = value.find("status");
    if (status == value.end() || !status->is_string()) return std::nullopt;
    s.status = status->get<std::string>();
    // An absent or null `usable` keeps the default false, so an incomplete record never counts as
    // usable.
    if (auto usable = value.find("usable"); usable != value.end() && !usable->is_null()) {
        if (!usable->is_boolean()) return std::nullopt;
        s.usable = usable->get<bool>();
    }
    if (!records_read_text(value, "requiredVersion", s.required_version) ||
        !records_read_text(value, "installedVersion", s.installed_version) ||
        !records_read_text(value, "platform", s.platform) || !records_read_text(value, "installedAt", s.installed_at) ||
        !records_read_text(value, "lastCheckedAt", s.last_checked_at) || !records_read_text(value, "error", s.error) ||
        !records_read_u64(value, "downloadedBytes", s.downloaded_bytes) ||
        !records_read_u64(value, "totalBytes", s.total_bytes))
        return std::nullopt;
    // Fractions are refused, but the range is not checked: a stored 150 or -1 comes back as it is.
    if (auto p = value.find("progressPercent"); p != value.end() && !p->is_null()) {
        if (!p->is_number_integer()) return std::nullopt;
        s.progress_percent = p->get<std::int64_t>();
    }
    return s;
}

// Follows the rules of install_state_from_json: `status` must be a text, the other fields may be
// absent or null, and one wrong type discards the record.
std::optional<AuthState> auth_state_from_json(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    AuthState s;
    auto status = value.find("status");
    if (status == value.end() || !status->is_string()) return std::nullopt;
    s.status = status->get<std::string>();
    if (!records_read_text(value, "authMethod", s.auth_method) ||
        !records_read_text(value, "accountEmail", s.account_email) ||
        !records_read_text(value, "verifiedAt", s.verified_at) || !records_read_text(value, "error", s.error))
        return std::nullopt;
    return s;
}

// The root is resolved before locking, so without a data folder `work` is never called. `work`
// runs in the calling thread's wait and its result, success or error, is returned as it stands.
Result<ManagedCodexStatus> with_runtime_install_lock(const std::optional<fs::path>& data_dir, const std::function<Result<ManagedCodexStatus>()>& work) {
    auto root = PM_TRY(runtime_root(data_dir));
    std::optional<Result<ManagedCodexStatus>> outcome;
    core::utils::FileLockOptions options;
    options.timeout = 30000ms;
    options.stale_after = 5000ms;
    options.retry_interval = 100ms;
    auto locked = core::utils::with_file_lock_blocking(root / "install.lock", options, [&]() -> Result<void> {
        // The result is carried out through `outcome` and the callback itself reports success, so
        // a failure of `work` is not mistaken for a failure to take the lock.
        outcome.emplace(work());
        return ok();
    });
    if (!locked) return error(locked.error().text());
    return std::move(*outcome);
}

} // namespace pm::managed_codex
