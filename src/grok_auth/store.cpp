/*
 * Keeps the sign-in credentials as one JSON file and guards each change with a lock file beside
 * it. Reading goes from bytes through UTF-8 and JSON checks to a validated store; writing replaces
 * the whole file. The functions ending in _locked take no lock themselves: they are meant to run
 * as the change given to with_store_lock or its blocking form, which holds the lock across their
 * read and write. They compare the version or lineage first, so a late result cannot alter a newer
 * grant. StoreReadCache avoids parsing again while the file's stamp stays the same.
 */
#include "grok_auth/store.hpp"

#include "core/logger.hpp"
#include "core/utils/file_io.hpp"
#include "core/utils/unicode_text.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "pm/time_text.hpp"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace pm::grok_auth {
namespace {

constexpr const char* kStoreCorruptText = "Grok 登录凭据已损坏，请重新登录";
// Copies of a damaged store one second may keep aside (-2, -3, …): past that the store is left
// where it is.
constexpr int kMaxCorruptCopiesASecond = 1000;

GrokAuthError store_internal(std::string message) {
    return GrokAuthError::make(GrokAuthErrorCode::internal, std::move(message));
}

GrokAuthError store_corrupt(std::string message) {
    return GrokAuthError::make(GrokAuthErrorCode::store_corrupt, std::move(message));
}

// The keys must match those read by store_grant_from_json. Optional members are left out when
// empty, which the reader accepts.
OrderedJson store_grant_to_json(const GrokGrant& g) {
    OrderedJson out = OrderedJson::object();
    out["lineage"] = g.lineage;
    out["accessToken"] = g.access_token;
    out["refreshToken"] = g.refresh_token;
    if (g.id_token) out["idToken"] = *g.id_token;
    out["tokenType"] = g.token_type;
    out["issuedAt"] = g.issued_at;
    if (g.expires_at) out["expiresAt"] = *g.expires_at;
    if (g.expires_in) out["expiresIn"] = *g.expires_in;
    out["credentialVersion"] = g.credential_version;
    if (g.last_refresh_at) out["lastRefreshAt"] = *g.last_refresh_at;
    OrderedJson endpoints = OrderedJson::object();
    endpoints["authorizationEndpoint"] = g.endpoints.authorization_endpoint;
    endpoints["tokenEndpoint"] = g.endpoints.token_endpoint;
    out["endpoints"] = std::move(endpoints);
    return out;
}

// The first missing or mistyped required key ends the read with an error, and parse_grok_store
// then rejects the whole store. Only lineage has a fallback: without the key it reads as an empty
// string.
Result<GrokGrant> store_grant_from_json(const Json& v, std::string_view path) {
    GrokGrant g;
    g.lineage = PM_TRY(get_opt_string(v, "lineage", path)).value_or("");
    g.access_token = PM_TRY(get_string(v, "accessToken", path));
    g.refresh_token = PM_TRY(get_string(v, "refreshToken", path));
    g.id_token = PM_TRY(get_opt_string(v, "idToken", path));
    g.token_type = PM_TRY(get_string(v, "tokenType", path));
    g.issued_at = PM_TRY(get_int64(v, "issuedAt", path));
    g.expires_at = PM_TRY(get_opt_int64(v, "expiresAt", path));
    g.expires_in = PM_TRY(get_opt_uint64(v, "expiresIn", path));
    g.credential_version = PM_TRY(get_uint64(v, "credentialVersion", path));
    g.last_refresh_at = PM_TRY(get_opt_string(v, "lastRefreshAt", path));
    const Json* endpoints = PM_TRY(get_object(v, "endpoints", path));
    auto endpoints_path = json_path(path, "endpoints");
    g.endpoints.authorization_endpoint = PM_TRY(get_string(*endpoints, "authorizationEndpoint", endpoints_path));
    g.endpoints.token_endpoint = PM_TRY(get_string(*endpoints, "tokenEndpoint", endpoints_path));
    return g;
}

Result<GrokCredentialStore> store_from_json(const Json& v) {
    if (auto object = json_expect_object(v, ""); !object) return Unexpected(object.error());
    GrokCredentialStore s;
    auto schema = PM_TRY(get_uint64(v, "schemaVersion", ""));
    // The range is checked before narrowing. Without it 4294967297 would wrap to 1 and pass for
    // the supported schema version.
    if (schema > std::numeric_limits<std::uint32_t>::max()) return Unexpected(std::string("schemaVersion: out of range"));
    s.schema_version = static_cast<std::uint32_t>(schema);
    s.next_credential_version = PM_TRY(get_uint64(v, "nextCredentialVersion", ""));
    // An absent object comes back as a null pointer, which leaves the member empty; one that is
    // present but malformed fails the whole read.
    if (const Json* grant = PM_TRY(get_opt_object(v, "grant", ""))) s.grant = PM_TRY(store_grant_from_json(*grant, "grant"));
    if (const Json* account = PM_TRY(get_opt_object(v, "account", "")))
        s.account = PM_TRY(grok_account_from_json(*account, "account"));
    s.verified_at = PM_TRY(get_opt_string(v, "verifiedAt", ""));
    s.verification_state = PM_TRY(get_opt_string(v, "verificationState", ""));
    if (const Json* error = PM_TRY(get_opt_object(v, "lastAuthError", "")))
        s.last_auth_error = PM_TRY(grok_error_from_json(*error, "lastAuthError"));
    s.quarantined = PM_TRY(get_opt_bool(v, "quarantined", "")).value_or(false);
    return s;
}

} // namespace

// Changes the store in memory only; the caller has to write it.
void sign_out(GrokCredentialStore& store) {
    store.grant.reset();
    store.account.reset();
    store.verified_at.reset();
    store.verification_state.reset();
    store.last_auth_error.reset();
    store.quarantined = false;
    // The counter survives sign-out and moves on, from 7 to 8 for example. At the largest value it
    // stays put, since wrapping to 0 would start the numbers over.
    if (store.next_credential_version != std::numeric_limits<std::uint64_t>::max()) ++store.next_credential_version;
}

OrderedJson grok_store_to_json(const GrokCredentialStore& s) {
    OrderedJson out = OrderedJson::object();
    out["schemaVersion"] = s.schema_version;
    out["nextCredentialVersion"] = s.next_credential_version;
    if (s.grant) out["grant"] = store_grant_to_json(*s.grant);
    if (s.account) out["account"] = grok_account_to_json(*s.account);
    if (s.verified_at) out["verifiedAt"] = *s.verified_at;
    if (s.verification_state) out["verificationState"] = *s.verification_state;
    if (s.last_auth_error) out["lastAuthError"] = grok_error_to_json(*s.last_auth_error);
    out["quarantined"] = s.quarantined;
    return out;
}

std::string grok_store_text(const GrokCredentialStore& store) { return to_pretty(grok_store_to_json(store)); }

// Each failure here has the code store_corrupt, whichever message it carries.
// read_store_for_replacement relies on that code to tell a damaged store from one that could not
// be read.
GrokResult<GrokCredentialStore> parse_grok_store(std::string_view text) {
    auto doc = parse_json_strict(text);
    if (!doc) return tl::unexpected(store_corrupt(kStoreCorruptText));
    auto parsed = store_from_json(*doc);
    if (!parsed) return tl::unexpected(store_corrupt(kStoreCorruptText));
    GrokCredentialStore* store = &*parsed;
    if (store->schema_version != 1) return tl::unexpected(store_corrupt("Grok 登录凭据版本不受支持，请重新登录"));
    // A store without a grant is valid, as after sign-out. A grant needs both tokens, and one made
    // only of whitespace counts as missing.
    if (store->grant && (core::text::trim(store->grant->access_token).empty() ||
                         core::text::trim(store->grant->refresh_token).empty()))
        return tl::unexpected(store_corrupt("Grok 登录凭据不完整，请重新登录"));
    return std::move(*store);
}

core::utils::FileLockOptions grok_store_lock_options() {
    return core::utils::FileLockOptions{std::chrono::milliseconds(45000), std::chrono::milliseconds(90000),
                                        std::chrono::milliseconds(50)};
}

fs::path auth_store_path(const fs::path& data_dir) { return data_dir / "credentials" / "grok-oauth.json"; }

// Appends to the full name, giving "grok-oauth.json.lock". The lock needs a file of its own
// because each write replaces the store file, and a lock held on the replaced file would not stop
// someone opening the new one.
fs::path auth_lock_path(const fs::path& store_path) {
    fs::path out = store_path;
    out += ".lock";
    return out;
}

GrokResult<GrokCredentialStore> read_store(const fs::path& path) {
    auto bytes = core::utils::read_file_if_present(path);
    if (!bytes) return tl::unexpected(store_internal("无法读取 Grok 登录凭据"));
    // No file means nobody has signed in yet, so the result is a default store and not an error.
    if (!*bytes) return GrokCredentialStore{};
    // Bytes that are not UTF-8 count as a read failure with the code internal, so
    // read_store_for_replacement reports them and leaves the file where it is.
    if (!core::text::is_valid_utf8(**bytes)) return tl::unexpected(store_internal("无法读取 Grok 登录凭据"));
    return parse_grok_store(**bytes);
}

// Opens the file once and takes both stamp and bytes from that descriptor, so they belong to the
// same file even if the path is replaced meanwhile. The mutex covers only the cached members, not
// the file read, so two callers that miss together may both parse.
GrokResult<GrokCredentialStore> StoreReadCache::read(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return read_store(path);  // missing or unreadable: the plain read says which
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return read_store(path);
    }
    // Taken before the bytes are read: if the file is changed in between, the older stamp no
    // longer matches at the next call and the file is read again. Device and inode catch a
    // replaced file, size and times one edited in place.
    const Stamp stamp{std::uint64_t(st.st_dev),  std::uint64_t(st.st_ino),  std::uint64_t(st.st_size),
                      st.st_mtim.tv_sec,         st.st_mtim.tv_nsec,        st.st_ctim.tv_sec,
                      st.st_ctim.tv_nsec};
    {
        std::lock_guard lock(mutex_);
        if (stamp_ == stamp) {
            ::close(fd);
            // The copy is made while the mutex is still held, so another thread cannot overwrite
            // store_ halfway through.
            return store_;
        }
    }
    auto bytes = core::utils::read_up_to(fd);
    ::close(fd);
    if (!bytes || !core::text::is_valid_utf8(*bytes)) return tl::unexpected(store_internal("无法读取 Grok 登录凭据"));
    auto parsed = parse_grok_store(*bytes);
    std::lock_guard lock(mutex_);
    if (parsed) {
        stamp_ = stamp;
        store_ = *parsed;
    } else {
        // With the stamp cleared nothing can match, so the next call parses again and the old
        // store_ is not handed out for a damaged file.
        stamp_.reset();
    }
    return parsed;
}

GrokResult<void> write_store_atomic(const fs::path& path, const GrokCredentialStore& store) {
    fs::path dir = path.parent_path();
    // A bare file name has no parent folder to create, and a path ending in a separator names no
    // file; both are refused before the disk is touched.
    if (dir.empty() || path.filename().empty()) return tl::unexpected(store_internal("Invalid Grok credential path"));
    if (!core::utils::create_private_folders(dir)) return tl::unexpected(store_internal("无法创建 Grok 凭据目录"));
    const std::string text = grok_store_text(store);
    // Mode 0600 limits the file to its owner, since it holds the tokens as plain text.
    auto written = core::utils::replace_file(path, text, {.mode = 0600});
    if (written) return {};
    using Step = core::utils::WriteFailure::Step;
    // The step that failed only selects the message. The code is internal in each case, so callers
    // cannot tell the steps apart by code.
    switch (written.error().step) {
    case Step::create:
    case Step::write: return tl::unexpected(store_internal("无法写入 Grok 登录凭据"));
    case Step::flush: return tl::unexpected(store_internal("无法同步 Grok 登录凭据"));
    case Step::refused:  // no check is asked for
    case Step::rename: return tl::unexpected(store_internal("无法替换 Grok 登录凭据"));
    case Step::flush_folder: break;
    }
    return tl::unexpected(store_internal("无法同步 Grok 凭据目录"));
}

// True means the path is free for a new store: the file was moved, or there was none. False tells
// the caller not to write there.
bool quarantine_corrupt_store(const fs::path& path) {
    struct stat seen {};
    // lstat does not follow links, so a dangling link still counts as present and is itself moved.
    if (::lstat(path.c_str(), &seen) != 0) return errno == ENOENT || errno == ENOTDIR;
    const std::string stem = "grok-oauth.corrupt-" + utc_strftime(runtime::wall_now(), "%Y%m%d%H%M%S");
    // A copy kept aside earlier in the same second keeps its name; this one takes the next.
    for (int n = 1; n <= kMaxCorruptCopiesASecond; ++n) {
        // The first try has no number, then come "-2", "-3" and so on up to "-1000".
        const std::string name = n == 1 ? stem + ".json" : stem + "-" + std::to_string(n) + ".json";
        // The move itself reports a name already in use, which leaves no gap between a check and
        // the rename in which an earlier copy could be overwritten.
        const std::error_code moved = core::utils::move_without_replacing(path, path.parent_path() / name);
        if (!moved) return true;
        // Another name helps only when this one is taken; other errors would come back for each
        // number.
        if (moved != std::errc::file_exists) break;
    }
    core::unified_log(core::LogLevel::Warn,
                      "[grok-auth] could not move the damaged credential file aside path=" + path.string());
    return false;
}

// For callers about to write a new store over whatever is there. A damaged file is moved aside
// first and a default store stands in for it. If the move fails, or the file could not be read at
// all, the error is returned so that the old contents are not overwritten.
Result<GrokCredentialStore> read_store_for_replacement(const fs::path& path) {
    auto store = read_store(path);
    if (store) return *store;
    if (store.error().code == GrokAuthErrorCode::store_corrupt) {
        if (!quarantine_corrupt_store(path)) return Unexpected(lock_io_error(store.error()));
        return GrokCredentialStore{};
    }
    return Unexpected(lock_io_error(store.error()));
}

namespace {

Result<GrokCredentialStore> store_read_locked(const fs::path& path) {
    auto store = read_store(path);
    if (!store) return Unexpected(lock_io_error(store.error()));
    return *store;
}

// Returns the store just written, so the caller has the new state without a second read.
Result<GrokCredentialStore> store_write_locked(const fs::path& path, GrokCredentialStore store) {
    if (auto written = write_store_atomic(path, store); !written) return Unexpected(lock_io_error(written.error()));
    return store;
}

} // namespace

Result<GrokCredentialStore> quarantine_if_version_locked(const fs::path& path, const GrokAuthError& error,
                                                         std::uint64_t version) {
    auto store = PM_TRY(store_read_locked(path));
    // A mismatch is a success that changes nothing: a failure seen with version 4 arrives after a
    // refresh stored version 5, and the store comes back as read.
    if (!store.grant || store.grant->credential_version != version) return store;
    // Removing the tokens ends use of this credential, while account and verified_at stay. The
    // quarantined flag is what makes the status "auth_required" and not "logged_out".
    store.grant.reset();
    store.verification_state = "auth_required";
    store.last_auth_error = error;
    store.quarantined = true;
    return store_write_locked(path, std::move(store));
}

// Keeps the grant and verified_at. A grant verified earlier therefore still shows as verified when
// state is "network_error" or "rate_limited", and no longer does when it is
// "entitlement_required".
Result<GrokCredentialStore> record_verification_error_locked(const fs::path& path, const std::string& state,
                                                             const GrokAuthError& error, std::uint64_t version) {
    auto store = PM_TRY(store_read_locked(path));
    if (!store.grant || store.grant->credential_version != version) return store;
    store.verification_state = state;
    store.last_auth_error = error;
    return store_write_locked(path, std::move(store));
}

Result<GrokCredentialStore> clear_grant_if_lineage_locked(const fs::path& path, const std::string& lineage) {
    auto store = PM_TRY(store_read_locked(path));
    // Matches on lineage and not on version, so a grant whose version has moved on under the same
    // lineage is still cleared, while one with another lineage is left alone.
    if (!store.grant || store.grant->lineage != lineage) return store;
    sign_out(store);
    return store_write_locked(path, std::move(store));
}

// The change must do its own read and write; this function only holds the lock around it. It must
// not take the store lock again, as it already runs under it.
GrokResult<GrokCredentialStore> with_store_lock_blocking(const fs::path& store_path, const GrokLockedChange& change) {
    std::optional<GrokCredentialStore> out;
    auto locked = core::utils::with_file_lock_blocking(auth_lock_path(store_path), grok_store_lock_options(),
                                                       [&]() -> Result<void> {
                                                           auto store = PM_TRY(change());
                                                           // The lock callback can return only success or an
                                                           // error, so the store leaves through this captured
                                                           // variable.
                                                           out = std::move(store);
                                                           return {};
                                                       });
    if (!locked) return tl::unexpected(from_file_lock_error(locked.error()));
    if (!out) return tl::unexpected(from_file_lock_error(core::utils::FileLockError::io("no result")));
    return std::move(*out);
}

runtime::awaitable<GrokResult<GrokCredentialStore>> with_store_lock(fs::path store_path, GrokLockedChange change) {
    // The closure owns the path and the change, so the blocking work does not depend on this
    // coroutine's parameters.
    co_return co_await runtime::blocking(
        [path = std::move(store_path), change = std::move(change)] { return with_store_lock_blocking(path, change); });
}

} // namespace pm::grok_auth
