/*
 * Turns a requested path into a checked one and hands it to the desktop opener. Requests come in
 * two forms: an item named inside a workspace, or an absolute path with an optional workspace.
 * Either form goes through a resolving helper first, and the opener receives the path that helper
 * returned, not the caller's text. A failed step returns its error at once, so nothing is launched
 * for a refused path. No state is kept between calls.
 */
#include "workspace_files/system_open.hpp"

#include "core/utils/unicode_text.hpp"
#include "platform/opener.hpp"
#include "workspace_files/path_safety.hpp"
#include "workspace_files/protected_paths.hpp"

#include <array>

namespace pm::workspace_files {
namespace fs = std::filesystem;

namespace {

// Falls back to the path as written when it cannot be resolved, so a location that is missing on
// this platform still takes part in comparisons. An empty path stays empty.
fs::path canonical_or_given(const fs::path& p) {
    std::error_code ec;
    fs::path real = fs::canonical(p, ec);
    return ec ? p : real;
}

} // namespace

// Expects a path that is already resolved. The listed locations are resolved too, because some are
// links themselves: on macOS /etc leads to /private/etc, and a resolved path would not start with
// the plain spelling.
bool canonical_starts_with_canonical_blacklist(const fs::path& real_path) {
    static constexpr std::array<std::string_view, 13> kSystemLocations = {
        "/etc", "/var", "/usr", "/bin", "/sbin", "/boot", "/root", "/sys", "/proc", "/dev", "/System",
        "/Library/Keychains", "/Library/Cookies",
    };
    for (auto location : kSystemLocations) {
        if (path_starts_with(real_path, canonical_or_given(fs::path(location)))) return true;
    }
    return false;
}

Result<fs::path> validate_external_open_path(std::string_view path, const std::optional<std::string>& workspace,
                                             const fs::path& home, const fs::path& temp_dir) {
    fs::path input{std::string(path)};
    if (path.empty() || !input.is_absolute()) return pm::error("Path must be absolute");
    // The system would look up the text only up to a NUL.
    if (!refuse_nul(path)) return pm::error("File or folder not found");
    std::error_code ec;
    // Resolving comes before the location tests, so a link inside the home folder is judged by
    // where it leads. A path that does not exist fails here.
    fs::path real = fs::canonical(input, ec);
    if (ec) return pm::error("File or folder not found");
    if (home.empty()) return pm::error("Cannot resolve home directory");
    const fs::path real_home = canonical_or_given(home);
    const fs::path tmp = canonical_or_given(temp_dir);
    std::optional<fs::path> root;
    // A blank workspace counts as none, which leaves the home and temporary folders as the allowed
    // places.
    if (workspace) {
        std::string_view trimmed = core::text::trim(*workspace);
        if (!trimmed.empty()) {
            fs::path validated = PM_TRY(validate_workspace_root(trimmed, home));
            root = canonical_or_given(validated);
            // With "/" as the root, the prefix test below would accept any absolute path.
            if (!root->has_relative_path()) return pm::error("Workspace root must not be a filesystem root");
        }
    }
    const bool in_home = path_starts_with(real, real_home);
    // An empty prefix would take in every path.
    const bool in_tmp = !tmp.empty() && path_starts_with(real, tmp);
    const bool in_root = root && path_starts_with(real, *root);
    if (!in_home && !in_tmp && !in_root) return pm::error("Path not allowed");
    // The temporary folder may itself lie under a system entry (/var on macOS); a home inside
    // it keeps its protected entries all the same.
    if (in_tmp) PM_TRY_VOID(reject_home_entries(real, home));
    else PM_TRY(validate_file_path_with_home(real.string(), home));
    // Concerns paths admitted by the workspace alone. With workspace /var/www, /var/www/a.txt is
    // refused here; if /var/www were the home folder, this step would let it pass.
    if (in_root && !in_home && !in_tmp && canonical_starts_with_canonical_blacklist(real))
        return pm::error("Path not allowed");
    return real;
}

Result<void> spawn_reveal(platform::Opener& opener, const fs::path& path) {
    if (auto started = opener.reveal(path); !started) return pm::error("open -R failed: " + started.error());
    return pm::ok();
}

Result<void> spawn_default_open(platform::Opener& opener, const fs::path& path) {
    if (auto started = opener.open_path(path); !started) return pm::error("open failed: " + started.error());
    return pm::ok();
}

namespace {

// The item is looked up under the validated root, not under the raw workspace text.
Result<fs::path> resolve_workspace_item(const std::string& workspace, const std::string& path, const fs::path& home) {
    fs::path root = PM_TRY(validate_workspace_root(workspace, home));
    return resolve_existing_inside_workspace(root, core::text::trim(path), home);
}

Result<fs::path> resolve_full_path(const std::string& full_path, const std::optional<std::string>& workspace,
                                   const fs::path& home, const fs::path& temp_dir) {
    std::string_view trimmed = core::text::trim(full_path);
    // Blank text gets its own message here; further on it would be reported as a path that is not
    // absolute.
    if (trimmed.empty()) return pm::error("fullPath is required");
    return validate_external_open_path(trimmed, workspace, home, temp_dir);
}

} // namespace

Result<OpenResult> workspace_open_in_finder(platform::Opener& opener, const std::string& workspace, const std::string& path, const fs::path& home) {
    fs::path item = PM_TRY(resolve_workspace_item(workspace, path, home));
    PM_TRY_VOID(spawn_reveal(opener, item));
    return OpenResult{};
}

Result<OpenResult> workspace_open_with_default(platform::Opener& opener, const std::string& workspace,
                                               const std::string& path, const fs::path& home) {
    fs::path item = PM_TRY(resolve_workspace_item(workspace, path, home));
    PM_TRY_VOID(spawn_default_open(opener, item));
    return OpenResult{};
}

// The workspace is an extra allowed place, not a requirement: without it the path must lie in the
// home or temporary folder.
Result<OpenResult> open_path_external(platform::Opener& opener, const std::string& full_path,
                                      const std::optional<std::string>& workspace,
                                      const fs::path& home, const fs::path& temp_dir) {
    fs::path item = PM_TRY(resolve_full_path(full_path, workspace, home, temp_dir));
    PM_TRY_VOID(spawn_reveal(opener, item));
    return OpenResult{};
}

// Accepts the same paths as open_path_external, since both resolve through resolve_full_path; they
// differ in the opener call.
Result<OpenResult> open_path_with_default(platform::Opener& opener, const std::string& full_path,
                                          const std::optional<std::string>& workspace,
                                          const fs::path& home, const fs::path& temp_dir) {
    fs::path item = PM_TRY(resolve_full_path(full_path, workspace, home, temp_dir));
    PM_TRY_VOID(spawn_default_open(opener, item));
    return OpenResult{};
}

} // namespace pm::workspace_files
