/*
 * Decides whether a path lies in a scope built from deny patterns, allow patterns and paths added
 * at run time. Patterns and added paths have their links resolved when they are stored, and
 * check_scoped_path resolves a page's path the same way before is_allowed compares the two as
 * plain text and components. The lists and the guard share one mutex, and disk work is done before
 * or after it is held. allow_handed_over turns the way a path was given into a reach for the file
 * scope and one for the asset scope.
 */
#include "shell/path_scope.hpp"


#include <algorithm>

namespace pm::shell {

namespace fs = std::filesystem;

namespace {

// Matches one path component against a pattern component with "*" and "?".
bool glob_component(std::string_view pattern, std::string_view text) {
    // star and mark remember the latest "*" and the text position it was met at. On a mismatch the
    // "*" swallows one character more and matching restarts just behind it, so no recursion is
    // needed. With "*.tx?" and "a.b.txt", the "." at 1 matches, "b" fails against "t", the star
    // grows to "a.b", and ".txt" then matches to the end.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The text is used up here, so whatever is left of the pattern must have been stars, which may
    // stand for nothing.
    return p == pattern.size();
}

// Empty pieces are dropped, so "/a//b/" gives "a" and "b". The views point into `path`, which must
// outlive the result.
std::vector<std::string_view> glob_components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        auto end = slash == std::string_view::npos ? path.size() : slash;
        if (end > start) out.push_back(path.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

bool glob_from(const std::vector<std::string_view>& pat, std::size_t i, const std::vector<std::string_view>& txt,
               std::size_t j) {
    if (i == pat.size()) return j == txt.size();
    if (pat[i] == "**") {
        for (std::size_t k = j; k <= txt.size(); ++k)
            if (glob_from(pat, i + 1, txt, k)) return true;
        return false;
    }
    // Text has run out while a component other than "**" is still wanted; this must be tested
    // before txt[j] is read.
    if (j == txt.size()) return false;
    return glob_component(pat[i], txt[j]) && glob_from(pat, i + 1, txt, j + 1);
}

bool matches_any_pattern(const std::vector<std::string>& patterns, std::string_view text) {
    for (const auto& pattern : patterns)
        if (glob_match(pattern, text)) return true;
    return false;
}

// "/a/b/" and "/a/b" are the same folder.
fs::path comparable_path(const fs::path& path) {
    // lexically_normal keeps a trailing slash, which shows as a missing filename, and parent_path
    // then drops it. The root also has no filename, but nothing relative either, so "/" stays as
    // it is.
    auto normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

// Every link of an existing leading part followed; the rest appended as it is.
fs::path with_links_resolved(const fs::path& path) {
    // The error_code overload reports a failed lookup instead of throwing; the path is then only
    // normalised as text.
    std::error_code ec;
    auto resolved = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : comparable_path(resolved);
}

// A pattern whose literal leading folders are resolved as the paths it is matched with are: a
// home reached through a link still matches.
std::string pattern_with_resolved_root(std::string pattern) {
    // Only an absolute pattern has a root that can be looked up on disk.
    if (pattern.empty() || pattern.front() != '/') return pattern;
    auto wild = pattern.find_first_of("*?");
    auto literal_end = wild == std::string::npos ? pattern.size() : pattern.rfind('/', wild);
    if (literal_end == 0 || literal_end == std::string::npos) return pattern;
    auto root = with_links_resolved(fs::path(pattern.substr(0, literal_end))).string();
    return root + pattern.substr(literal_end);
}

// Compares whole components, so "/a/bc" is not beneath "/a/b". The folder itself does not count as
// beneath itself; is_allowed tests equality separately.
bool lies_beneath(const fs::path& folder, const fs::path& path) {
    auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return f == folder.end() && p != path.end();
}

} // namespace

Result<void> refuse_nul(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return error("path holds a NUL character");
    return ok();
}

bool glob_match(std::string_view pattern, std::string_view path) {
    bool pattern_absolute = !pattern.empty() && pattern.front() == '/';
    bool path_absolute = !path.empty() && path.front() == '/';
    // glob_components loses the leading slash, so without this test "a/b" would match "/a/b".
    if (pattern_absolute != path_absolute) return false;
    return glob_from(glob_components(pattern), 0, glob_components(path), 0);
}

PathScope::PathScope(const std::vector<std::string>& allow, const std::vector<std::string>& deny) {
    for (const auto& pattern : allow) allow_pattern(pattern);
    for (const auto& pattern : deny) deny_pattern(pattern);
}

void PathScope::allow_pattern(std::string pattern) {
    // Resolving touches the disk, so it happens before the lock is taken. It happens once: a link
    // changed later does not alter the stored pattern.
    auto resolved = pattern_with_resolved_root(std::move(pattern));
    std::lock_guard lock(mutex_);
    allow_patterns_.push_back(std::move(resolved));
}

void PathScope::deny_pattern(std::string pattern) {
    auto resolved = pattern_with_resolved_root(std::move(pattern));
    std::lock_guard lock(mutex_);
    deny_patterns_.push_back(std::move(resolved));
}

void PathScope::allow(const fs::path& path, ScopeReach reach) {
    // Stored in the form is_allowed compares with: links followed, no trailing slash. Adding the
    // same path twice only adds a second entry; a wider reach simply wins, because is_allowed
    // accepts on the first entry that fits.
    auto key = with_links_resolved(path);
    std::lock_guard lock(mutex_);
    entries_.push_back({std::move(key), reach});
}

// The caller must have resolved the links already; here the path is only normalised as text. A
// scope with no patterns and no entries refuses everything.
bool PathScope::is_allowed(const fs::path& resolved) const {
    auto path = comparable_path(resolved);
    if (path.is_relative() || path.empty()) return false;
    const auto text = path.string();
    std::lock_guard lock(mutex_);
    // Deny patterns come first, so they also outrank paths a person handed over.
    if (matches_any_pattern(deny_patterns_, text)) return false;
    if (matches_any_pattern(allow_patterns_, text)) return true;
    for (const auto& e : entries_) {
        // The path itself is allowed at each reach. For an entry "/a", Entries adds "/a/b" but not
        // "/a/b/c", while Subtree adds both.
        if (path == e.path) return true;
        if (e.reach == ScopeReach::Entries && path.parent_path() == e.path) return true;
        if (e.reach == ScopeReach::Subtree && lies_beneath(e.path, path)) return true;
    }
    return false;
}

void PathScope::guard_opened_files(std::shared_ptr<OpenedFileGuard> guard) {
    std::lock_guard lock(mutex_);
    guard_ = std::move(guard);
}

Result<void> PathScope::admit_opened(int fd) const {
    // The copied pointer keeps the guard alive during admit, even if guard_opened_files replaces
    // it meanwhile. With no guard set, the file is admitted.
    std::shared_ptr<OpenedFileGuard> guard;
    {
        std::lock_guard lock(mutex_);
        guard = guard_;
    }
    // Outside the lock: the guard may walk folders, and path checks must not wait on it.
    return guard ? guard->admit(fd) : ok();
}

Result<ScopedPath> check_scoped_path(const FileSystemScope& scope, std::string_view text) {
    PM_TRY_VOID(refuse_nul(text));
    auto forbidden = [&] { return error("forbidden path: " + std::string(text)); };
    if (text.empty() || text.front() != '/') return forbidden();
    // Normalised before links are followed, so ".." is removed as text: "/s/l/../x" becomes "/s/x"
    // whatever "l" links to. A trailing slash goes too, so that filename() finds the last
    // component.
    auto path = comparable_path(fs::path(text));
    ScopedPath out;
    out.resolved = with_links_resolved(path);
    auto name = path.filename();
    // The entry is the final component as named, beneath its resolved folder; "/" and paths
    // ending in ".." have no component of their own.
    out.entry = name.empty() || name == "." || name == ".." ? out.resolved : with_links_resolved(path.parent_path()) / name;
    if (!scope.is_allowed(out.resolved) || !scope.is_allowed(out.entry)) return forbidden();
    return out;
}

void allow_handed_over(FileSystemScope& files, FileSystemScope& assets, const fs::path& path, HandedPath how) {
    bool folder = how == HandedPath::PickedFolder || how == HandedPath::PickedFolderRecursive;
    // A drop does not say what it is, so the disk is asked. If that fails, folder stays false and
    // the path is added with Exact reach.
    if (how == HandedPath::Dropped) {
        std::error_code ec;
        folder = fs::is_directory(path, ec);
    }
    auto file_reach = !folder ? ScopeReach::Exact
                      : how == HandedPath::PickedFolder ? ScopeReach::Entries
                                                      : ScopeReach::Subtree;
    files.allow(path, file_reach);
    assets.allow(path, folder ? ScopeReach::Subtree : ScopeReach::Exact);
}

} // namespace pm::shell
