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

// The list holds frozen provider environments (API keys among them): the rewrite keeps the mode
// of the file it replaces, and reaches the disk before the rename makes it the list.
Result<void> write_replacement(const fs::path& tmp, const fs::path& target, std::string_view bytes) {
    mode_t mode = 0600;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return Unexpected(os_error_text(errno));
    // A left-over temporary file keeps its own bits through O_CREAT: set them.
    if (::fchmod(fd, mode) != 0) {
        const int e = errno;
        ::close(fd);
        return Unexpected(os_error_text(e));
    }
    if (auto written = core::utils::write_all(fd, bytes); !written) {
        ::close(fd);
        return written;
    }
    if (::fsync(fd) != 0) {
        const int e = errno;
        ::close(fd);
        return Unexpected(os_error_text(e));
    }
    if (::close(fd) != 0) return Unexpected(os_error_text(errno));
    if (::rename(tmp.c_str(), target.c_str()) != 0) return Unexpected(os_error_text(errno));
    return {};
}

Result<FileLockFreezeOutcome> edit_sessions_file(const fs::path& file, const fs::path& tmp, const std::string& session_id,
                                                 const Json& snapshot, const std::string& snapshot_at) {
    auto text = PM_TRY(core::utils::read_file_if_present(file));
    if (!text) return FileLockFreezeOutcome::NotFound;
    auto parsed = parse_json(*text);
    if (!parsed) return Unexpected("parse sessions.json: " + parsed.error());
    Json& list = *parsed;
    if (!list.is_array()) return Unexpected(std::string("sessions.json must contain a SessionMetadata array"));
    Json* entry = nullptr;
    for (auto& element : list) {
        if (!element.is_object()) continue;
        auto id = element.find("id");
        if (id != element.end() && id->is_string() && id->get_ref<const std::string&>() == session_id) {
            entry = &element;
            break;
        }
    }
    if (!entry) return FileLockFreezeOutcome::NotFound;
    for (const auto& [key, value] : snapshot.items()) (*entry)[key] = value;
    (*entry)["configSnapshotAt"] = snapshot_at;
    PM_TRY_VOID(write_replacement(tmp, file, to_pretty_sorted(list)));
    return FileLockFreezeOutcome::Frozen;
}

} // namespace

Result<FileLockFreezeOutcome> freeze_sessions_file_blocking(const fs::path& data_dir, const std::string& session_id,
                                                            const Json& snapshot, const std::string& snapshot_at) {
    const fs::path file = data_dir / "sessions.json";
    const fs::path tmp = data_dir / "sessions.json.tmp";
    const fs::path lock = data_dir / "sessions.lock";
    FileLockFreezeOutcome outcome = FileLockFreezeOutcome::NotFound;
    auto locked = core::utils::with_file_lock_blocking(lock, kSessionsLockOptions, [&]() -> Result<void> {
        auto edited = PM_TRY(edit_sessions_file(file, tmp, session_id, snapshot, snapshot_at));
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
    Json members = snapshot.to_json();
    try {
        co_return co_await runtime::blocking([data_dir = std::move(*data_dir), session_id = std::move(session_id), members = std::move(members)] {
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
    if (metadata_birth_pending) return PeerFileLockFreezeOutcome::SkippedBirthPending;
    if (metadata_indexed) return Unexpected("session " + session_id + " not found in sessions.json");
    return PeerFileLockFreezeOutcome::SkippedUnindexed;
}

SessionFreeze file_lock_session_freeze(std::optional<fs::path> data_dir, OwnedSessionSnapshot snapshot) {
    auto shared = std::make_shared<const OwnedSessionSnapshot>(std::move(snapshot));
    return [data_dir = std::move(data_dir), shared](std::string session_id) -> runtime::awaitable<Result<bool>> {
        PM_CO_TRY(auto frozen, co_await freeze_via_file_lock_status(data_dir, std::move(session_id), *shared));
        co_return frozen == FileLockFreezeOutcome::Frozen;
    };
}

} // namespace pm::im
