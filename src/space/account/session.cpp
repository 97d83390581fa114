/*
 * Turns a Space sign-in session into JSON text and back, and keeps it in a private file. A read
 * goes from path to bytes, then through a UTF-8 check, a JSON parse and field checks; a write goes
 * from session to JSON to pretty text to a replaced file. Functions ending in unlocked take no
 * lock themselves, so a caller that reads, decides and then writes must wrap the whole sequence in
 * with_json_file_lock. The normalised base URL decides whether a stored session counts for the
 * configured service, and it also feeds the binding id.
 */
#include "space/account/session.hpp"

#include "core/utils/file_io.hpp"
#include "core/utils/unicode_text.hpp"
#include "pm/crypto.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "pm/time_text.hpp"
#include "runtime/runtime.hpp"
#include "space/account/capability.hpp"
#include "space/account/cloud_client.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pm::space {

namespace fs = std::filesystem;
using core::utils::os_error_text;

// The value moves into one const heap object, so copying a session copies pointers and not JSON
// trees. To change such a field, install a new pointer; the shared tree cannot be edited in place.
SharedJson shared_json(OrderedJson value) { return std::make_shared<const OrderedJson>(std::move(value)); }

namespace {

// A default-built SpaceSession has empty pointers, which read here as JSON null. The fallback is
// static because the function returns a reference that must outlive the call.
const OrderedJson& value_of(const SharedJson& value) {
    static const OrderedJson null_value;
    return value ? *value : null_value;
}

// The result is a view into the caller's text and is valid only as long as that text is.
// Whitespace goes first so that slashes before it are reached: "host// " becomes "host".
std::string_view normalised_base(std::string_view url) {
    auto trimmed = core::text::trim(url);
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    return trimmed;
}

// A key that is present but null fails the type check, not the missing-field check. An empty
// string passes.
Result<std::string> required_text(const OrderedJson& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return error(std::string("missing field `") + key + "`");
    if (!it->is_string()) return error(std::string("invalid type: ") + it->type_name() + ", expected a string for `" + key + "`");
    return it->get<std::string>();
}

// Missing and null both give none, which matches what put_session_state writes for an unset value.
// Any other non-string type is an error, so a damaged field is not taken for an unset one.
Result<std::optional<std::string>> optional_text(const OrderedJson& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return error(std::string("invalid type: ") + it->type_name() + ", expected a string for `" + key + "`");
    return std::optional<std::string>(it->get<std::string>());
}

// Only presence is checked, so JSON null is accepted as a value. The copy lets the session outlive
// the parsed document.
Result<SharedJson> required_any(const OrderedJson& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return error(std::string("missing field `") + key + "`");
    return shared_json(*it);
}

// The last extension is swapped, so session.json with "lock" gives session.lock. Two files in one
// folder that differ only in extension would therefore share a lock.
fs::path sibling_with_extension(const fs::path& path, const char* extension) {
    fs::path out = path;
    out.replace_extension(extension);
    return out;
}

// What the sessions file and the public record both write after the session's own keys.
void put_session_state(OrderedJson& out, const SpaceSession& s) {
    out["expiresAt"] = json_or_null<OrderedJson>(s.expires_at);
    out["user"] = value_of(s.user);
    out["accountPlan"] = value_of(s.account_plan);
    out["space"] = value_of(s.space);
    out["membership"] = value_of(s.membership);
    // Anything but an array is written as an empty array, because session_from_text refuses a
    // `spaces` key of another type and could not read the file back.
    out["spaces"] = s.spaces && s.spaces->is_array() ? *s.spaces : OrderedJson::array();
    out["lastActiveSpaceId"] = json_or_null<OrderedJson>(s.last_active_space_id);
    out["updatedAt"] = s.updated_at;
}

} // namespace

// The result carries the token, so it is meant for the private file. Commands answer with
// session_public_json instead.
OrderedJson session_to_file_json(const SpaceSession& s) {
    OrderedJson out = OrderedJson::object();
    out["baseUrl"] = s.base_url;
    out["sessionToken"] = s.session_token;
    put_session_state(out, s);
    return out;
}

OrderedJson session_public_json(const SpaceSession& s) {
    OrderedJson out = OrderedJson::object();
    // The hash stands in for the token: the front end can hand it back when it changes the active
    // Space, which shows which session it meant without ever holding the token.
    out["sessionBindingId"] = space_session_binding_id(s);
    out["baseUrl"] = s.base_url;
    put_session_state(out, s);
    return out;
}

// Stops at the first bad field and ignores keys it does not know. Strings are checked for type
// only; an empty token or a timestamp in an odd format gets through.
Result<SpaceSession> session_from_text(std::string_view text) {
    auto parsed = PM_TRY(parse_ordered_json(text));
    if (!parsed.is_object()) return error(std::string("invalid type: ") + parsed.type_name() + ", expected a session object");
    SpaceSession s;
    s.base_url = PM_TRY(required_text(parsed, "baseUrl"));
    s.session_token = PM_TRY(required_text(parsed, "sessionToken"));
    s.expires_at = PM_TRY(optional_text(parsed, "expiresAt"));
    s.user = PM_TRY(required_any(parsed, "user"));
    // The plan alone among the account objects may be missing. It then reads as null, and the next
    // write puts the key into the file.
    auto plan = parsed.find("accountPlan");
    s.account_plan = shared_json(plan == parsed.end() ? OrderedJson(nullptr) : *plan);
    s.space = PM_TRY(required_any(parsed, "space"));
    s.membership = PM_TRY(required_any(parsed, "membership"));
    auto spaces = parsed.find("spaces");
    // A missing list becomes an empty one, but an explicit null is refused because it is not an
    // array.
    if (spaces == parsed.end()) {
        s.spaces = shared_json(OrderedJson::array());
    } else if (!spaces->is_array()) {
        return error(std::string("invalid type: ") + spaces->type_name() + ", expected a sequence for `spaces`");
    } else {
        s.spaces = shared_json(*spaces);
    }
    s.last_active_space_id = PM_TRY(optional_text(parsed, "lastActiveSpaceId"));
    s.updated_at = PM_TRY(required_text(parsed, "updatedAt"));
    return s;
}

Result<fs::path> session_path(const SpaceBuildCapability& capability, const core::AppDirs& dirs) {
    auto dir = PM_TRY(space_data_dir_for_environment(dirs, capability.active_environment));
    return dir / "session.json";
}

Result<std::optional<SpaceSession>> read_session_from_path(const fs::path& path) {
    std::string text;
    {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            // Only a missing file means "not signed in". Other failures, such as denied access,
            // are reported so that callers do not mistake them for a logout.
            if (errno == ENOENT) return std::optional<SpaceSession>{};
            return error("Failed to read Space session file: " + os_error_text(errno));
        }
        // The descriptor is closed before the result is examined, so a failed read does not leak
        // it.
        auto bytes = core::utils::read_up_to(fd);
        ::close(fd);
        if (!bytes) return error("Failed to read Space session file: " + bytes.error());
        text = std::move(*bytes);
    }
    if (!core::text::is_valid_utf8(text)) return error("Failed to read Space session file: stream did not contain valid UTF-8");
    auto session = session_from_text(text);
    if (!session) return error("Invalid Space session file: " + session.error());
    return std::optional<SpaceSession>(std::move(*session));
}

// A session stored for another service counts as none here, without an error. require_session
// turns the same mismatch into a message for the user.
Result<std::optional<SpaceSession>> read_current_session_for_base_url(std::string_view base_url,
                                                                      const fs::path& space_dir) {
    auto stored = PM_TRY(read_session_from_path(space_dir / "session.json"));
    if (!stored || !space_base_urls_equal(stored->base_url, base_url)) return std::optional<SpaceSession>{};
    return stored;
}

Result<std::optional<SpaceSession>> read_current_session(const SpaceBuildCapability& capability,
                                                         const core::AppDirs& dirs) {
    auto available = PM_TRY(ensure_space_available(capability));
    auto base = PM_TRY(capability_base_url(available));
    auto dir = PM_TRY(space_data_dir_for_environment(dirs, available.active_environment));
    return read_current_session_for_base_url(base, dir);
}

Result<SpaceSession> require_session(const SpaceBuildCapability& capability, const core::AppDirs& dirs) {
    auto available = PM_TRY(ensure_space_available(capability));
    auto base = PM_TRY(capability_base_url(available));
    auto path = PM_TRY(session_path(available, dirs));
    auto stored = PM_TRY(read_session_from_path(path));
    if (!stored) return error("Not logged in to Brantovo Space");
    if (!space_base_urls_equal(stored->base_url, base))
        return error("Space session belongs to a different Space service. Please log in again.");
    return std::move(*stored);
}

std::string space_now_text() {
    auto text = rfc3339_utc(runtime::wall_now());
    // Swaps the short UTC mark for a numeric offset: 12:00:00Z becomes 12:00:00+00:00. Text
    // without a final Z is left as it is.
    if (text.ends_with('Z')) text.replace(text.size() - 1, 1, "+00:00");
    return text;
}

bool space_base_urls_equal(std::string_view a, std::string_view b) { return normalised_base(a) == normalised_base(b); }

std::string space_session_binding_id(const SpaceSession& session) {
    std::string material(normalised_base(session.base_url));
    // The zero byte marks where the URL ends. Without it "ab" plus "c" and "a" plus "bc" would
    // hash alike.
    material.push_back('\0');
    material += session.session_token;
    return sha256_hex(material);
}

// Gives none for a user that is not an object, and for an id that is missing, numeric or blank, so
// callers need no further checks on the text.
std::optional<std::string> session_user_id(const SpaceSession& session) {
    const auto& user = value_of(session.user);
    if (!user.is_object()) return std::nullopt;
    auto id = user.find("id");
    if (id == user.end() || !id->is_string()) return std::nullopt;
    auto trimmed = core::text::trim(id->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::string session_space_segment(const SpaceSession& session) {
    // A saved choice settles the segment alone: when it is blank the answer is "official", and the
    // session's own space is not consulted.
    if (session.last_active_space_id) {
        if (core::text::trim(*session.last_active_space_id).empty()) return "official";
        return url_component(*session.last_active_space_id);
    }
    const auto& space = value_of(session.space);
    std::optional<std::string> candidate;
    if (space.is_object()) {
        auto slug = space.find("slug");
        auto id = space.find("id");
        // A string slug is preferred, and the id is tried only when there is no such slug. A blank
        // candidate ends up as "official" below.
        if (slug != space.end() && slug->is_string()) candidate = slug->get<std::string>();
        else if (id != space.end() && id->is_string()) candidate = id->get<std::string>();
    }
    if (candidate && !core::text::trim(*candidate).empty()) return url_component(*candidate);
    return "official";
}

Result<void> write_private_bytes_unlocked(const fs::path& path, std::string_view bytes) {
    // A bare file name has no parent, and then there is no folder to create.
    if (path.has_parent_path())
        if (auto made = core::utils::create_private_folders(path.parent_path()); !made)
            return error("Failed to create parent dir: " + made.error().text());
    // Mode 0600 limits the file to its owner, which matters because the session text contains the
    // token.
    if (auto written = core::utils::replace_file(path, bytes, {.mode = 0600}); !written)
        return error(written.error().told("Failed to write temp file: ", "Failed to commit file: "));
    return ok();
}

Result<void> write_private_json_unlocked(const fs::path& path, const OrderedJson& value) {
    return write_private_bytes_unlocked(path, to_pretty(value));
}

Result<std::optional<std::string>> read_items_file_unlocked(const fs::path& path, std::string_view what) {
    auto failed = [&](const std::string& why) { return error("Failed to read " + std::string(what) + ": " + why); };
    auto bytes = core::utils::read_file_if_present(path);
    if (!bytes) return failed(bytes.error());
    // The outer result says whether the read worked, the inner optional whether the file exists; a
    // missing file skips the UTF-8 check.
    if (*bytes && !core::text::is_valid_utf8(**bytes)) return failed("stream did not contain valid UTF-8");
    return std::move(*bytes);
}

Result<void> read_items_text(std::string_view text, std::string_view what, bool strict,
                             const std::function<Result<void>(const Json& item, const std::string& path)>& item) {
    auto invalid = [&](const std::string& why) { return error("Invalid " + std::string(what) + ": " + why); };
    auto parsed = strict ? parse_json_strict(text) : parse_json(text);
    if (!parsed) return invalid(parsed.error());
    JsonFields r(*parsed, "");
    if (auto object = r.check_object(); !object) return invalid(object.error());
    auto items = r.array("items");
    if (!items) return invalid(items.error());
    // Items are handed over one at a time and the first refusal stops the loop. The callback has
    // by then seen the earlier items, so a caller collecting them should drop its partial list on
    // failure.
    for (std::size_t i = 0; i < (*items)->size(); ++i)
        if (auto read = item((**items)[i], json_path("items", i)); !read) return invalid(read.error());
    return ok();
}

std::string items_file_text(OrderedJson items) {
    OrderedJson file = OrderedJson::object();
    file["items"] = std::move(items);
    return to_pretty(file);
}

Result<void> with_json_file_lock(const fs::path& path, const std::function<Result<void>()>& work) {
    auto locked = core::utils::with_file_lock_blocking(sibling_with_extension(path, "lock"), kSpaceJsonLock, work);
    if (!locked) return error(locked.error().text());
    return ok();
}

Result<void> write_private_json(const fs::path& path, const SpaceSession& session) {
    // The text is built before the lock is taken, which keeps the locked section down to the file
    // write.
    const std::string text = to_pretty(session_to_file_json(session));
    return with_json_file_lock(path, [&] { return write_private_bytes_unlocked(path, text); });
}

Result<std::optional<SpaceSession>> take_session_for_logout(const fs::path& path) {
    std::optional<SpaceSession> taken;
    PM_TRY_VOID(with_json_file_lock(path, [&]() -> Result<void> {
        // Reading and removing under one lock ensures that the session returned is the one
        // removed, and that a sign-in using the same lock cannot land between the two steps.
        taken = PM_TRY(read_session_from_path(path));
        if (!taken) return ok();
        std::error_code ec;
        fs::remove(path, ec);
        // A file that is already gone counts as removed; other removal errors fail the logout.
        if (ec && ec != std::errc::no_such_file_or_directory)
            return error("Failed to remove Space session: " + os_error_text(ec));
        return ok();
    }));
    return taken;
}

} // namespace pm::space
