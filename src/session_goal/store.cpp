/*
 * Keeps the whole set of goals in one JSON file. load takes the file through checks of file type,
 * UTF-8, strict JSON, schema and identity, then clears turns left in it and writes it back if
 * there were any. The writers validate and serialise first and touch the disk only with finished
 * bytes, under a lock beside the file. Nothing is remembered here between calls: the map belongs
 * to the caller.
 */
#include "session_goal/store.hpp"

#include "core/utils/file_io.hpp"
#include "core/utils/file_lock.hpp"
#include "core/utils/unicode_text.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>

namespace pm::session_goal {

namespace fs = std::filesystem;

namespace {

constexpr const char* kInvalidIdentity = "Session Goal store contains an invalid Goal identity";

bool store_has_visible_char(std::string_view text) { return !core::text::trim(text).empty(); }

std::string store_errno_text(int err) { return std::strerror(err); }

fs::path store_lock_path(const fs::path& store_path) {
    return store_path.parent_path() / (store_path.filename().string() + ".lock");
}

Result<void> store_write_locked(const fs::path& store_path, const std::string& bytes) {
    // The folder has to exist before the lock is taken, because the lock lives in it too. A bare
    // file name has no parent, and the step is skipped.
    if (store_path.has_parent_path()) {
        if (auto made = core::utils::create_private_folders(store_path.parent_path()); !made)
            return error("create Session Goal store directory: " + made.error().text());
    }
    core::utils::FileLockOptions options;  // 5 s, stale after 30 s, 50 ms between tries
    auto locked = core::utils::with_file_lock_blocking(store_lock_path(store_path), options,
                                                       [&]() { return write_atomic(store_path, bytes); });
    if (!locked) return error(locked.error().text());
    return ok();
}

} // namespace

fs::path store_path_in(const fs::path& data_dir) { return data_dir / kStoreFileName; }

namespace {

// The goal filed under `key`, or `changed` when it is filed there.
const SessionGoal& store_entry(const std::string& key, const SessionGoal& goal, const GoalMap::value_type* changed_at,
                               const SessionGoal* changed) {
    // Compares the address of the key, not its text, so `key` must be a reference into the same
    // map that `changed_at` points into. The test of `changed` comes first and keeps a null
    // `changed_at` from being followed.
    return changed && &changed_at->first == &key ? *changed : goal;
}

// One bad goal refuses the whole map. The key must equal the goal's own session id, the four texts
// must hold more than blanks, and both revisions start at 1. A session id such as "pending-7" is
// refused.
Result<void> store_validate(const GoalMap& goals, const GoalMap::value_type* changed_at, const SessionGoal* changed) {
    for (const auto& entry : goals) {
        // With a substitute given, the new goal is checked in place of the stored one, so a commit
        // is judged by what will be written.
        const SessionGoal& goal = store_entry(entry.first, entry.second, changed_at, changed);
        bool valid = entry.first == goal.session_id && store_has_visible_char(goal.id) &&
                     store_has_visible_char(goal.session_id) && store_has_visible_char(goal.workspace_path) &&
                     store_has_visible_char(goal.objective) && !goal.session_id.starts_with("pending-") &&
                     goal.revision >= 1 && goal.control_revision >= 1;
        if (!valid) return error(kInvalidIdentity);
    }
    return ok();
}

Result<std::string> store_serialize(const GoalMap& goals, const GoalMap::value_type* changed_at, const SessionGoal* changed) {
    PM_TRY_VOID(store_validate(goals, changed_at, changed));
    // Pointers instead of copies: they refer to the map and to `changed`, which both outlive this
    // call.
    std::vector<const SessionGoal*> sorted;
    sorted.reserve(goals.size());
    for (const auto& entry : goals) sorted.push_back(&store_entry(entry.first, entry.second, changed_at, changed));
    // The map is ordered by session id, the file by goal id, so the order has to be made here.
    std::sort(sorted.begin(), sorted.end(), [](const SessionGoal* a, const SessionGoal* b) { return a->id < b->id; });
    OrderedJson file = OrderedJson::object();
    file["schemaVersion"] = kStoreSchemaVersion;
    OrderedJson list = OrderedJson::array();
    for (const auto* goal : sorted) list.push_back(goal_to_json(*goal));
    file["goals"] = std::move(list);
    try {
        return to_pretty(file, 2);
    } catch (const std::exception& e) {
        return error(std::string("serialize Session Goal store: ") + e.what());
    }
}

// Takes both arguments by value, so they live in the coroutine frame across the wait. A failed
// serialisation is passed on before anything on disk is touched.
runtime::awaitable<Result<void>> store_persist(fs::path store_path, Result<std::string> bytes) {
    if (!bytes) co_return error(bytes.error());
    try {
        // The path and the text move into the closure, so the blocking thread shares nothing with
        // the map, which may change meanwhile.
        co_return co_await runtime::blocking(
            [path = std::move(store_path), text = std::move(*bytes)]() { return store_write_locked(path, text); });
    } catch (const std::exception& e) {
        co_return error(core::utils::FileLockError::io(std::string("file-lock join error: ") + e.what()).text());
    }
}

} // namespace

Result<void> validate_candidate(const GoalMap& goals) { return store_validate(goals, nullptr, nullptr); }

// Clears only the turn: status and control_revision stay, so an active goal is still active
// afterwards. The addition saturates because a wrap to 0 would break the rule that a revision is
// at least 1.
bool recover_previous_process_authority(GoalMap& goals, Instant now) {
    bool changed = false;
    for (auto& [key, goal] : goals) {
        if (!goal.current_turn) continue;
        goal.current_turn.reset();
        goal.updated_at = now;
        goal.revision = saturating_add(goal.revision, 1);
        changed = true;
    }
    return changed;
}

Result<GoalMap> load(const fs::path& store_path) {
    const std::string where = store_path.string();
    struct stat st {};
    // lstat sees a link itself, so a dangling link does not pass for a missing file and yield an
    // empty store.
    if (::lstat(store_path.c_str(), &st) != 0) {
        // Only a missing file means "no goals yet". Any other failure is reported, since an empty
        // map returned here could later be saved over goals that merely could not be read.
        if (errno == ENOENT) return GoalMap{};
        return error("Session Goal store cannot be inspected at " + where + ": " + store_errno_text(errno));
    }
    auto file = core::utils::open_regular_file(store_path, O_RDONLY);
    if (!file)
        return error("Session Goal store cannot be read at " + where + ": " +
                     (file.error().not_regular() ? file.error().text() : store_errno_text(file.error().code)));
    auto read = core::utils::read_up_to(file->get());
    if (!read) return error("Session Goal store cannot be read at " + where + ": read failed");
    const std::string& bytes = *read;
    if (!core::text::is_valid_utf8(bytes))
        return error("Session Goal store is not valid UTF-8 at " + where + ": invalid UTF-8 sequence");
    std::string_view text = bytes;
    // Drops a UTF-8 byte order mark. Only the view moves; the bytes stay as read.
    if (text.size() > 2 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    auto parsed = [&]() -> Result<std::pair<std::uint64_t, std::vector<SessionGoal>>> {
        // A repeated key would silently pick one of two values: refused, as a damaged file.
        auto json = PM_TRY(parse_json_strict(text));
        PM_TRY_VOID(json_expect_object(json, ""));
        JsonFields r(json, "");
        auto version = PM_TRY(r.uint64("schemaVersion"));
        std::vector<SessionGoal> goals;
        if (auto list = PM_TRY(r.opt_array("goals")))
            for (std::size_t i = 0; i < list->size(); ++i)
                goals.push_back(PM_TRY(goal_from_json((*list)[i], r.path_of("goals", i))));
        return std::make_pair(version, std::move(goals));
    }();
    // The lambda lets each PM_TRY leave early with a bare message, and the file's location is
    // added here once.
    if (!parsed) return error("Session Goal store is invalid JSON at " + where + ": " + parsed.error());
    if (parsed->first != kStoreSchemaVersion)
        return error("Unsupported Session Goal schema " + std::to_string(parsed->first) + " at " + where +
                     " (expected " + std::to_string(kStoreSchemaVersion) + ")");
    GoalMap goals;
    for (auto& goal : parsed->second) {
        // The key is copied out first, because the goal that holds it is moved in the same emplace
        // call.
        std::string key = goal.session_id;
        // emplace keeps the first entry and reports false, so a second goal for one session fails
        // the load instead of being dropped silently.
        if (!goals.emplace(std::move(key), std::move(goal)).second)
            return error("Session Goal store contains duplicate Session ids at " + where);
    }
    if (auto valid = validate_candidate(goals); !valid) return error(valid.error() + " at " + where);
    // Runs after validation, so a refused file is not rewritten. The cleared turns must reach the
    // disk before the map is handed out: a goal stored at revision 7 with a turn is written back
    // at 8 without it.
    if (recover_previous_process_authority(goals, runtime::wall_now())) {
        if (auto written = persist_blocking(store_path, goals); !written)
            return error("Session Goal startup recovery could not be persisted at " + where + ": " + written.error());
    }
    return goals;
}

Result<std::string> serialize(const GoalMap& goals) { return store_serialize(goals, nullptr, nullptr); }

Result<void> persist_blocking(const fs::path& store_path, const GoalMap& goals) {
    // Serialising comes before the lock, so an invalid map neither creates the folder nor waits
    // for another writer.
    auto bytes = PM_TRY(serialize(goals));
    return store_write_locked(store_path, bytes);
}

// Serialised here, so the blocking task only writes.
runtime::awaitable<Result<void>> persist(fs::path store_path, const GoalMap& goals) {
    // This is a plain function, not a coroutine: serialize runs before it returns, so `goals` need
    // not outlive the call.
    return store_persist(std::move(store_path), serialize(goals));
}

runtime::awaitable<Result<void>> persist_changed(fs::path store_path, const GoalMap& goals,
                                                 GoalMap::const_iterator at, const SessionGoal& changed) {
    // `at` must point at an entry of `goals`, not at its end, since its address marks the goal to
    // replace. The map itself is left as it was.
    return store_persist(std::move(store_path), store_serialize(goals, &*at, &changed));
}

Result<void> write_atomic(const fs::path& store_path, const std::string& bytes) {
    auto written = core::utils::replace_file(store_path, bytes, {.mode = 0600});
    // A folder that could not be flushed after the rename fails nothing: the file is in place.
    if (!written && written.error().step != core::utils::WriteFailure::Step::flush_folder)
        return error("write " + store_path.string() + ": " + written.error().what());
    return ok();
}

} // namespace pm::session_goal
