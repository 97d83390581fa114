// grok_auth/store.hpp: the Grok credential file <data>/credentials/grok-oauth.json. Reads
// take no lock (every write is a fresh 0600 temporary file renamed over the store, so a reader
// never sees half a file); every change runs inside the lock directory grok-oauth.json.lock on
// the blocking pool and reads the file again there before deciding.
#pragma once
#include "grok_auth/types.hpp"
#include "runtime/runtime.hpp"
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace pm::grok_auth {

struct ValidatedOauthEndpoints {
    std::string authorization_endpoint;
    std::string token_endpoint;
    bool operator==(const ValidatedOauthEndpoints&) const = default;
};

struct GrokGrant {
    std::string lineage;
    std::string access_token;
    std::string refresh_token;
    std::optional<std::string> id_token;
    std::string token_type;
    std::int64_t issued_at = 0;
    std::optional<std::int64_t> expires_at;
    std::optional<std::uint64_t> expires_in;
    std::uint64_t credential_version = 0;
    std::optional<std::string> last_refresh_at;
    ValidatedOauthEndpoints endpoints;
    bool operator==(const GrokGrant&) const = default;
};

struct GrokCredentialStore {
    std::uint32_t schema_version = 1;
    std::uint64_t next_credential_version = 1;
    std::optional<GrokGrant> grant;
    std::optional<GrokAccountSummary> account;
    std::optional<std::string> verified_at;
    std::optional<std::string> verification_state;
    std::optional<GrokAuthError> last_auth_error;
    bool quarantined = false;
    bool operator==(const GrokCredentialStore&) const = default;
};

// Signs out: the grant, the account and its verification go, and the next credential version
// moves on (unless at its end), so no later grant takes a version the cleared one had.
void sign_out(GrokCredentialStore& store);

// Keys in the file's order; optional ones only when present.
OrderedJson grok_store_to_json(const GrokCredentialStore& store);
// The text of a store file (two-space indentation, no trailing line break), or the store a text
// holds; the error is the store_corrupt record the file would read as.
std::string grok_store_text(const GrokCredentialStore& store);
GrokResult<GrokCredentialStore> parse_grok_store(std::string_view text);

// Lock directory timings: waits 45 s of program time, breaks locks older than 90 s.
core::utils::FileLockOptions grok_store_lock_options();

// <data>/credentials/grok-oauth.json.
std::filesystem::path auth_store_path(const std::filesystem::path& data_dir);
std::filesystem::path auth_lock_path(const std::filesystem::path& store_path);

GrokResult<GrokCredentialStore> read_store(const std::filesystem::path& path);

// read_store without parsing a file already read: a write never changes the store in place (it
// renames a fresh file over it), so an open file whose device, inode, size and times match the
// last one read holds the same bytes. Blocking; safe from several threads.
class StoreReadCache {
public:
    GrokResult<GrokCredentialStore> read(const std::filesystem::path& path);

private:
    struct Stamp {
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
        bool operator==(const Stamp&) const = default;
    };
    std::mutex mutex_;
    std::optional<Stamp> stamp_;
    GrokCredentialStore store_;
};
// Only under the lock.
GrokResult<void> write_store_atomic(const std::filesystem::path& path, const GrokCredentialStore& store);
// Moves a corrupt file aside, beside it, to grok-oauth.corrupt-<UTC %Y%m%d%H%M%S>.json, or
// grok-oauth.corrupt-<…>-2.json (-3, …) when an earlier copy of that second holds the name: a
// kept copy is never replaced. True when the file is gone from the path (or was not there); false
// (with a Warn) when it could not be moved, and then nothing may be written over it.
bool quarantine_corrupt_store(const std::filesystem::path& path);

// Inside the lock: errors are lock-service I/O texts made by lock_io_error.
Result<GrokCredentialStore> read_store_for_replacement(const std::filesystem::path& path);
Result<GrokCredentialStore> quarantine_if_version_locked(const std::filesystem::path& path,
                                                         const GrokAuthError& error, std::uint64_t version);
Result<GrokCredentialStore> record_verification_error_locked(const std::filesystem::path& path,
                                                             const std::string& state, const GrokAuthError& error,
                                                             std::uint64_t version);
Result<GrokCredentialStore> clear_grant_if_lineage_locked(const std::filesystem::path& path,
                                                          const std::string& lineage);

// Runs `change` inside the store's lock directory. Blocks: call it on the blocking pool.
using GrokLockedChange = std::function<Result<GrokCredentialStore>()>;
GrokResult<GrokCredentialStore> with_store_lock_blocking(const std::filesystem::path& store_path,
                                                         const GrokLockedChange& change);
// The same on the blocking pool.
runtime::awaitable<GrokResult<GrokCredentialStore>> with_store_lock(std::filesystem::path store_path,
                                                                    GrokLockedChange change);

} // namespace pm::grok_auth
