/*
 * Answers, for a batch of path strings, which ones exist and whether each is a folder, either
 * inside one workspace root or by the rules for opening outside paths. Both batch functions cap
 * the count, then trim, resolve and stat one path after another. A blank, refused or absent path
 * gets the same default answer, so it does not fail the batch.
 */
#include "workspace_files/check_paths.hpp"

#include "core/utils/unicode_text.hpp"
#include "workspace_files/path_safety.hpp"
#include "workspace_files/system_open.hpp"

namespace pm::workspace_files {
namespace fs = std::filesystem;

namespace {

PathInfo info_of(const fs::path& resolved) {
    std::error_code ec;
    // Follows links: one that leads to a folder counts as "dir", a dangling one as absent.
    auto status = fs::status(resolved, ec);
    if (ec || !fs::exists(status)) return {};
    return PathInfo{true, fs::is_directory(status) ? "dir" : "file"};
}

} // namespace

PathInfo check_one(const fs::path& root, const std::string& path, const fs::path& home) {
    std::string_view trimmed = core::text::trim(path);
    if (trimmed.empty()) return {};
    auto resolved = resolve_existing_inside_workspace(root, trimmed, home);
    if (!resolved) return {};
    return info_of(*resolved);
}

PathInfo check_one_local(const std::string& path, const std::optional<std::string>& workspace, const fs::path& home,
                         const fs::path& temp_dir) {
    std::string_view trimmed = core::text::trim(path);
    if (trimmed.empty()) return {};
    auto resolved = validate_external_open_path(trimmed, workspace, home, temp_dir);
    if (!resolved) return {};
    return info_of(*resolved);
}

Result<PathCheckResponse> workspace_check_paths(const std::string& workspace, const std::vector<std::string>& paths, const fs::path& home) {
    if (paths.size() > kMaxCheckedPaths) return pm::error("Too many paths (max 200).");
    // A bad root, unlike a bad path, fails the whole call.
    fs::path root = PM_TRY(validate_workspace_root(workspace, home));
    PathCheckResponse response;
    // Keyed by the untrimmed text: " a.txt" and "a.txt" give two entries, a repeated path only
    // one.
    for (const auto& p : paths) response.results[p] = check_one(root, p, home);
    return response;
}

Result<PathCheckResponse> check_local_paths(const std::vector<std::string>& paths,
                                            const std::optional<std::string>& workspace,
                                            const fs::path& home, const fs::path& temp_dir) {
    if (paths.size() > kMaxCheckedPaths) return pm::error("Too many paths (max 200).");
    PathCheckResponse response;
    for (const auto& p : paths) response.results[p] = check_one_local(p, workspace, home, temp_dir);
    return response;
}

} // namespace pm::workspace_files
