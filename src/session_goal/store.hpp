// session_goal/store.hpp: session_goals.json, the one file of every goal: loading with the
// repair of turns left by an earlier process, the identity rules, the exact file form, and the
// whole-file write under session_goals.json.lock (temporary sibling, flush, rename, directory flush).
#pragma once
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "session_goal/types.hpp"
#include <filesystem>
#include <map>
#include <string>

namespace pm::session_goal {

inline constexpr std::string_view kStoreFileName = "session_goals.json";
inline constexpr std::uint32_t kStoreSchemaVersion = 1;

// Goals by session id.
using GoalMap = std::map<std::string, SessionGoal, std::less<>>;

std::filesystem::path store_path_in(const std::filesystem::path& data_dir);

// The map, or the load error that makes the store unavailable. Blocking: it may write the
// start-up recovery.
Result<GoalMap> load(const std::filesystem::path& store_path);
// "Session Goal store contains an invalid Goal identity" for the first goal that breaks a rule.
Result<void> validate_candidate(const GoalMap& goals);
// Clears every turn authority (none survives a restart); true when a goal changed.
bool recover_previous_process_authority(GoalMap& goals, Instant now);
// The file's bytes: goals sorted by id, two-space indent, no final newline.
Result<std::string> serialize(const GoalMap& goals);
// Serialise, then write under the lock directory. The asynchronous form runs on the blocking pool.
runtime::awaitable<Result<void>> persist(std::filesystem::path store_path, const GoalMap& goals);
Result<void> persist_blocking(const std::filesystem::path& store_path, const GoalMap& goals);
// persist of the map as it would be with `changed` in place of the goal at `at`, without copying
// the map: a commit changes one goal.
runtime::awaitable<Result<void>> persist_changed(std::filesystem::path store_path, const GoalMap& goals,
                                                 GoalMap::const_iterator at, const SessionGoal& changed);
// Inside the lock: replace_file (an exclusive temporary sibling, flush, rename, folder flush), 0600.
Result<void> write_atomic(const std::filesystem::path& store_path, const std::string& bytes);

} // namespace pm::session_goal
