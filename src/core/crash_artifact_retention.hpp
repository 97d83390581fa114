// core/crash_artifact_retention.hpp: keeps <data>/logs/crash from growing for ever. A task
// sweeps it at start and every hour: too old or too large ".log" files go first, then the oldest
// until the count and total size fit the budget. Nothing else is ever deleted.
#pragma once
#include "core/app_dirs.hpp"
#include "runtime/runtime.hpp"
#include <chrono>
#include <cstdint>
#include <filesystem>

namespace pm::core {

struct CrashRetentionPolicy {
    std::uint64_t max_files = 20;
    std::uint64_t max_file_bytes = 50ull * 1024 * 1024;
    std::uint64_t max_total_bytes = 200ull * 1024 * 1024;
    std::chrono::seconds max_age{30 * 24 * 3600};
};

struct CrashRetentionResult {
    std::uint64_t scanned = 0;
    std::uint64_t age_deleted = 0;
    std::uint64_t oversized_deleted = 0;
    std::uint64_t budget_deleted = 0;
    std::uint64_t remaining = 0;
    std::uint64_t bytes = 0;
    bool operator==(const CrashRetentionResult&) const = default;
};

// One sweep of `dir`. Blocking file-system work; never fails (a missing directory gives zeros).
CrashRetentionResult sweep_crash_artifacts(const std::filesystem::path& dir,
                                           const CrashRetentionPolicy& policy,
                                           std::chrono::system_clock::time_point now);

// Starts the hourly sweep of <data>/logs/crash (HOME read now). Without a home
// directory it logs a warning and starts nothing (the handle is then empty).
runtime::TaskHandle start_crash_artifact_retention_owner(const AppDirs& dirs);

} // namespace pm::core
