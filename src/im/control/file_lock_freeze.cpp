/*
 * Writes a settings snapshot into one session's entry of sessions.json while holding
 * sessions.lock. The blocking edit reads, changes and replaces the whole file inside the lock; a
 * coroutine moves that work to the blocking pool, and a callback form serves the router's session
 * reset. A missing file or entry is the value NotFound, while a file that cannot be read, parsed
 * or written is an error, and callers rely on that difference.
 */
#include "im/control/file_lock_freeze.hpp"

#include "core/utils/file_io.hpp"
#include "core/utils/file_lock.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "pm/time_text.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pm::im {
namespace {

namespace fs = std::filesystem;
using core::utils::os_error_text;

constexpr core::utils::FileLockOptions kSessionsLockOptions{std::chrono::milliseconds(5000),
                                                             std::chrono::milliseconds(30000),
                                                             std::chrono::milliseconds(50)};

// The list holds frozen provider environments (API keys among them): the owner's alone, and on
// the disk before the rename makes it the list.
Result<void> write_replacement(const fs::path& target, std::string_view bytes) {
    if (auto written = core::utils::replace_file(target, bytes, {.mode = 0600}); !written)
        return Unexpected(written.error().text());
    return {};
}

// Call it with the lock held: the whole list is read and written back, so a change made by another
// process in between would be lost.
Result<FileLockFreezeOutcome> edit_sessions_file(const fs::path& file, const std::string& session_id,
                                                 const Json& snapshot, const std::string& snapshot_at) {
    auto text = PM_TRY(core::utils::read_file_if_present(file));
    // A missing file counts as a missing entry, and none is created.
    if (!text) return FileLockFreezeOutcome::NotFound;
    auto parsed = parse_json(*text);
    if (!parsed) return Unexpected("parse sessions.json: " + parsed.error());
    Json& list = *parsed;
    if (!list.is_array()) return Unexpected(std::string("sessions.json must contain a SessionMetadata array"));
    Json* entry = nullptr;
    for (auto& element : list) {
        // Elements that are not objects, or have no string "id", are passed over and stay in the
        // list.
        if (!element.is_object()) continue;
        auto id = element.find("id");
        if (id != element.end() && id->is_string() && id->get_ref<const std::string&>() == session_id) {
            entry = &element;
            break;
        }
    }
    if (!entry) return FileLockFreezeOutcome::NotFound;
    // Merged member by member: {"id":"a","model":"x"} with the snapshot {"model":"y"} keeps its
    // id, takes model "y" and gains "configSnapshotAt". Members the snapshot lacks stay as they
    // were.
    for (const auto& [key, value] : snapshot.items()) (*entry)[key] = value;
    (*entry)["configSnapshotAt"] = snapshot_at;
    PM_TRY_VOID(write_replacement(file, to_pretty_sorted(list)));
    return FileLockFreezeOutcome::Frozen;
}

} // namespace

Result<FileLockFreezeOutcome> freeze_sessions_file_blocking(const fs::path& data_dir, const std::string& session_id,
                                                            const Json& snapshot, const std::string& snapshot_at) {
    const fs::path file = data_dir / "sessions.json";
    const fs::path lock = data_dir / "sessions.lock";
    // Set from inside the locked callback, which itself reports just success or an error.
    FileLockFreezeOutcome outcome = FileLockFreezeOutcome::NotFound;
    auto locked = core::utils::with_file_lock_blocking(lock, kSessionsLockOptions, [&]() -> Result<void> {
        auto edited = PM_TRY(edit_sessions_file(file, session_id, snapshot, snapshot_at));
        outcome = edited;
        return {};
    });
    if (!locked) return Unexpected(locked.error().text());
    return outcome;
}

runtime::awaitable<Result<FileLockFreezeOutcome>> freeze_via_file_lock_status(std::optional<fs::path> data_dir,
                                                                              std::string session_id,
                                                                              const OwnedSessionSnapshot& snapshot) {
    if (!data_dir) co_return Unexpected(std::string("home_dir unavailable"));
    // Turned into JSON before the switch to the pool, so the job owns its data and does not refer
    // to `snapshot`.
    Json members = snapshot.to_json();
    try {
        co_return co_await runtime::blocking([data_dir = std::move(*data_dir), session_id = std::move(session_id), members = std::move(members)] {
            // The time is read as the job starts, before the wait for the lock.
            return freeze_sessions_file_blocking(data_dir, session_id, members, rfc3339_utc(runtime::wall_now()));
        });
    } catch (const std::exception& e) {
        co_return Unexpected(core::utils::FileLockError::io(std::string("file-lock join error: ") + e.what()).text());
    }
}

Result<PeerFileLockFreezeOutcome> resolve_peer_file_lock_freeze_outcome(FileLockFreezeOutcome outcome,
                                                                        bool metadata_birth_pending,
                                                                        bool metadata_indexed,
                                                                        const std::string& session_id) {
    if (outcome == FileLockFreezeOutcome::Frozen) return PeerFileLockFreezeOutcome::Frozen;
    // The order of these tests matters: with NotFound, a session that is both birth-pending and
    // indexed is skipped and does not fail. With both flags false the result is SkippedUnindexed.
    if (metadata_birth_pending) return PeerFileLockFreezeOutcome::SkippedBirthPending;
    if (metadata_indexed) return Unexpected("session " + session_id + " not found in sessions.json");
    return PeerFileLockFreezeOutcome::SkippedUnindexed;
}

SessionFreeze file_lock_session_freeze(std::optional<fs::path> data_dir, OwnedSessionSnapshot snapshot) {
    // Shared, so copies of the callback use one snapshot. The captures live in the callback object
    // and not in the coroutine it starts, so that object must outlive the call.
    auto shared = std::make_shared<const OwnedSessionSnapshot>(std::move(snapshot));
    return [data_dir = std::move(data_dir), shared](std::string session_id) -> runtime::awaitable<Result<bool>> {
        PM_CO_TRY(auto frozen, co_await freeze_via_file_lock_status(data_dir, std::move(session_id), *shared));
        co_return frozen == FileLockFreezeOutcome::Frozen;
    };
}

} // namespace pm::im
