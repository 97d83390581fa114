// space/account/session.hpp: the Dazo Zerer sign-in session and its private file
// `<space data dir>/session.json`. The file is the only place the token is kept; every command
// reads it afresh. Writers take the lock directory `session.lock` for the whole read-check-write.
#pragma once
#include "core/utils/file_lock.hpp"
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pm::core {
struct AppDirs;
}

namespace pm::space {

class SpaceCloud;
struct SpaceBuildCapability;

// A JSON value as the service sent it, shared between copies of a session (never null: JSON null
// is a value).
using SharedJson = std::shared_ptr<const OrderedJson>;
SharedJson shared_json(OrderedJson value);

struct SpaceSession {
    std::string base_url;
    std::string session_token;  // never logged, never sent to the front end
    std::optional<std::string> expires_at;
    SharedJson user;
    SharedJson account_plan;
    SharedJson space;
    SharedJson membership;
    SharedJson spaces;  // always an array
    std::optional<std::string> last_active_space_id;
    std::string updated_at;
};

// The ten keys in file order, all present.
OrderedJson session_to_file_json(const SpaceSession& session);
// The front end's view: `sessionBindingId` first, no token.
OrderedJson session_public_json(const SpaceSession& session);
// Parses the file's text: required keys, types, nothing after the object.
Result<SpaceSession> session_from_text(std::string_view text);

inline constexpr core::utils::FileLockOptions kSpaceJsonLock{std::chrono::milliseconds(5000),
                                                              std::chrono::milliseconds(30000),
                                                              std::chrono::milliseconds(50)};

// session.json of the capability's active environment.
Result<std::filesystem::path> session_path(const SpaceBuildCapability& capability, const core::AppDirs& dirs);
// None when the file does not exist.
Result<std::optional<SpaceSession>> read_session_from_path(const std::filesystem::path& path);
Result<std::optional<SpaceSession>> read_current_session_for_base_url(std::string_view base_url,
                                                                      const std::filesystem::path& space_dir);
Result<std::optional<SpaceSession>> read_current_session(const SpaceBuildCapability& capability,
                                                         const core::AppDirs& dirs);
// The signed-in user's session for the configured service, or why there is none.
Result<SpaceSession> require_session(const SpaceBuildCapability& capability, const core::AppDirs& dirs);

// The current UTC time, RFC 3339 with fractional seconds and a numeric offset.
std::string space_now_text();

// Trimmed, trailing "/" removed, then byte for byte.
bool space_base_urls_equal(std::string_view a, std::string_view b);
// SHA-256 hex of the normalised base URL, a 0 byte and the token.
std::string space_session_binding_id(const SpaceSession& session);
std::optional<std::string> session_user_id(const SpaceSession& session);
std::string session_space_segment(const SpaceSession& session);

// `<name>.tmp` is created 0600 (an existing one is narrowed before the first byte), written,
// flushed and renamed over the path; a failed step removes it. The caller holds the lock.
Result<void> write_private_bytes_unlocked(const std::filesystem::path& path, std::string_view bytes);
Result<void> write_private_json_unlocked(const std::filesystem::path& path, const OrderedJson& value);
// The `{"items": [...]}` files (registered agents, the delivery log), `what` naming the file in
// every failure. Reading: none when the file does not exist; a read that fails, or bytes that are
// no UTF-8, say "Failed to read <what>: …". The caller holds the lock.
Result<std::optional<std::string>> read_items_file_unlocked(const std::filesystem::path& path, std::string_view what);
// Hands each item and its path ("items[i]") to `item`, in order; a text that is no such object,
// or an item refused, says "Invalid <what>: …". `strict` refuses duplicate keys as well.
Result<void> read_items_text(std::string_view text, std::string_view what, bool strict,
                             const std::function<Result<void>(const Json& item, const std::string& path)>& item);
// The file's text: `{"items": …}`, pretty-printed.
std::string items_file_text(OrderedJson items);
// Runs `work` holding `<name>.lock`; its failure comes back as "[file-lock] I/O error: <text>".
// Blocking.
Result<void> with_json_file_lock(const std::filesystem::path& path, const std::function<Result<void>()>& work);
// Sign-in's write: replaces whatever the file held, under the lock. Blocking.
Result<void> write_private_json(const std::filesystem::path& path, const SpaceSession& session);
// Logout's removal under the lock: the session that was stored, or none. Blocking.
Result<std::optional<SpaceSession>> take_session_for_logout(const std::filesystem::path& path);

} // namespace pm::space
