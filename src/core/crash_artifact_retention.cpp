#include "core/crash_artifact_retention.hpp"

#include "core/logger.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono;

namespace pm::core {

namespace {

constexpr auto kSweepPeriod = std::chrono::seconds(3600);

struct CrashArtifact {
    fs::path path;
    std::string file_name;
    system_clock::time_point modified;
    std::uint64_t size = 0;
};

bool remove_file(const fs::path& path) {
    std::error_code ec;
    return fs::remove(path, ec) && !ec;
}

runtime::awaitable<void> retention_task(fs::path dir) {
    const CrashRetentionPolicy policy;
    for (;;) {
        try {
            auto result = co_await runtime::blocking(
                [&] { return sweep_crash_artifacts(dir, policy, runtime::wall_now()); });
            if (result.age_deleted + result.oversized_deleted + result.budget_deleted != 0) {
                unified_log(LogLevel::Info,
                            "[crash-retention] age_deleted=" + std::to_string(result.age_deleted) +
                                " oversized_deleted=" + std::to_string(result.oversized_deleted) +
                                " budget_deleted=" + std::to_string(result.budget_deleted) +
                                " remaining=" + std::to_string(result.remaining) +
                                " bytes=" + std::to_string(result.bytes));
            }
        } catch (const std::exception& e) {
            unified_log(LogLevel::Warn, std::string("[crash-retention] sweep task failed: ") + e.what());
        }
        co_await runtime::sleep_for(kSweepPeriod);
    }
}

} // namespace

CrashRetentionResult sweep_crash_artifacts(const fs::path& dir, const CrashRetentionPolicy& policy,
                                           system_clock::time_point now) {
    CrashRetentionResult result;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return result;

    std::vector<CrashArtifact> candidates;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& path = it->path();
        if (path.extension() != ".log") continue;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        ++result.scanned;

        CrashArtifact artifact;
        artifact.path = path;
        artifact.file_name = path.filename().string();
        artifact.size = static_cast<std::uint64_t>(st.st_size);
        artifact.modified = system_clock::time_point(duration_cast<system_clock::duration>(
            seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
        bool too_old = artifact.modified <= now && now - artifact.modified > policy.max_age;
        bool too_large = artifact.size > policy.max_file_bytes;
        if ((too_old || too_large) && remove_file(path)) {
            ++(too_large ? result.oversized_deleted : result.age_deleted);
            continue;
        }
        candidates.push_back(std::move(artifact));
    }

    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        if (a.modified != b.modified) return a.modified < b.modified;
        return a.file_name < b.file_name;
    });

    std::uint64_t total = 0;
    for (const auto& c : candidates) total += c.size;
    auto over_budget = [&] {
        return candidates.size() > policy.max_files || total > policy.max_total_bytes;
    };
    for (std::size_t i = 0; i < candidates.size() && over_budget();) {
        if (remove_file(candidates[i].path)) {
            total -= std::min(total, candidates[i].size);
            candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(i));
            ++result.budget_deleted;
        } else {
            ++i;
        }
    }
    result.remaining = candidates.size();
    result.bytes = total;
    return result;
}

runtime::TaskHandle start_crash_artifact_retention_owner(const AppDirs& dirs) {
    auto data = dirs.home_data();
    if (!data) {
        unified_log(LogLevel::Warn, "[crash-retention] Home directory unavailable; retention disabled");
        return {};
    }
    fs::path dir = *data / "logs" / "crash";
    return runtime::spawn(retention_task(std::move(dir)), "crash-artifact-retention");
}

} // namespace pm::core
