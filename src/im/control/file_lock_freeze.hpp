// im/control/file_lock_freeze.hpp: freezing a session without its sidecar: the snapshot's members
// are written into the session's entry of <data>/sessions.json under the sessions.lock
// directory that the sidecars and the command-line tool honour too.
#pragma once
#include "im/control/snapshot.hpp"
#include "im/router/session_identity.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace pm::im {

enum class FileLockFreezeOutcome { Frozen, NotFound };
enum class PeerFileLockFreezeOutcome { Frozen, SkippedBirthPending, SkippedUnindexed };

// The edit itself, holding the lock on `data_dir`/sessions.lock; blocking. `snapshot_at` is the
// "configSnapshotAt" text. Errors come as the lock's texts ("[file-lock] ...").
Result<FileLockFreezeOutcome> freeze_sessions_file_blocking(const std::filesystem::path& data_dir,
                                                            const std::string& session_id, const Json& snapshot,
                                                            const std::string& snapshot_at);

// The edit on the data folder `data_dir` on the blocking pool. "home_dir unavailable" without a
// home (none).
runtime::awaitable<Result<FileLockFreezeOutcome>> freeze_via_file_lock_status(std::optional<std::filesystem::path> data_dir,
                                                                              std::string session_id,
                                                                              const OwnedSessionSnapshot& snapshot);

// How a chat binding judges the edit: a missing entry is skipped unless the session was known to
// the session list ("session <id> not found in sessions.json").
Result<PeerFileLockFreezeOutcome> resolve_peer_file_lock_freeze_outcome(FileLockFreezeOutcome outcome,
                                                                        bool metadata_birth_pending,
                                                                        bool metadata_indexed,
                                                                        const std::string& session_id);

// The freeze a chat's /new hands to the router's session reset: true when frozen, false when the
// session has no entry. The session list is that of the data folder `data_dir` (none: no home).
SessionFreeze file_lock_session_freeze(std::optional<std::filesystem::path> data_dir, OwnedSessionSnapshot snapshot);

} // namespace pm::im
