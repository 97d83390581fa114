// commands/resource_sync.hpp: installing the system skills, the admin agent and the command-line
// tool from the program's resources into the data folder, each under a version marker that is
// written only as the last step of a run that succeeded.
#pragma once
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

#include <array>
#include <filesystem>
#include <mutex>
#include <memory>
#include <string_view>

namespace pm::workspace_files {
class ProtectedIdentities;
}

namespace pm::commands {

inline constexpr std::string_view kSystemSkillsVersion = "41";
inline constexpr std::string_view kAdminAgentVersion = "24";
inline constexpr std::string_view kCliVersion = "49";

inline constexpr std::array<std::string_view, 11> kSystemSkills = {
    "task-alignment",         "task-implement",           "download-anything",   "agent-browser",
    "brantovo-cli",           "brantovo-docs",            "tool-creator",        "brantovo-memory-update",
    "brantovo-memory-gardener", "brantovo-memory-molt",   "prompt-writer",
};

// One per process, shared by every caller of the syncs (the IPC commands and the scheduled-task
// start-up): runs of the same sync never overlap.
struct ResourceSyncLocks {
    runtime::AsyncMutex system_skills;
    std::mutex admin_agent;
    std::mutex cli;  // overlapping runs would share one temporary file name
};

enum class SkillSyncOutcome { Ok, Missing, Incomplete };

// Serialised by locks.system_skills; the file work runs on the blocking pool. True when this run
// installed every skill; the readiness check ends a run that left no complete, current set with
// "system skills are not ready: ...".
// Each copies from `resources`, the Resources folder of the run, into the data folder of `home`
// (empty when no home is known: "Home dir not found"); a copy takes the home of `kept`, the
// process's one check of the files it copies, shared with every other door.
runtime::awaitable<Result<bool>> sync_system_skills_for_startup(ResourceSyncLocks& locks,
                                                                Result<std::filesystem::path> resources,
                                                                std::shared_ptr<workspace_files::ProtectedIdentities> kept);
Result<bool> sync_system_skills_blocking(const Result<std::filesystem::path>& resources,
                                         workspace_files::ProtectedIdentities& kept);
Result<SkillSyncOutcome> sync_one_system_skill(const std::filesystem::path& source, const std::filesystem::path& installed,
                                               workspace_files::ProtectedIdentities& kept);
bool skill_dir_is_complete(const std::filesystem::path& folder);
bool all_installed_system_skills_complete(const std::filesystem::path& skills_dir);
Result<void> ensure_system_skills_installation_current(const std::filesystem::path& home);

// True when synced, false when the marker was already current. Blocking.
Result<bool> sync_admin_agent_blocking(ResourceSyncLocks& locks, const Result<std::filesystem::path>& resources,
                                       workspace_files::ProtectedIdentities& kept);
Result<bool> sync_cli(ResourceSyncLocks& locks, const Result<std::filesystem::path>& resources, const std::filesystem::path& home);

} // namespace pm::commands
