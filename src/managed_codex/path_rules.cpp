/*
 * Decides which path names from a manifest or archive are acceptable, and whether a file on disk
 * really lies in the runtime folder. The name checks work on text alone and build on
 * validate_relative_archive_path, which returns a cleaned relative path or an error; the
 * executable and allowlist checks add their own rules to its result. The disk check resolves links
 * through the file system instead. Windows naming rules are applied on every platform.
 */
#include "managed_codex/path_rules.hpp"

#include "core/utils/unicode_text.hpp"
#include "managed_codex/records.hpp"

#include <array>
#include <sys/stat.h>

namespace pm::managed_codex {

namespace fs = std::filesystem;

namespace {

// Both limits are inclusive: 64 segments pass and a 65th is refused, and a segment may have 255
// bytes, not characters.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxSegmentBytes = 255;

// Windows treats these device names as reserved even with an extension, so only the part before
// the first dot is compared, in upper case. "nul.tar.gz" gives NUL and is refused; "console" and
// "com10" pass.
bool path_rules_reserved_stem(std::string_view segment) {
    auto stem = segment.substr(0, segment.find('.'));
    std::string upper;
    for (char c : stem) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static constexpr std::array<std::string_view, 4> kNames{"CON", "PRN", "AUX", "NUL"};
    for (auto name : kNames)
        if (upper == name) return true;
    if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' && upper[3] <= '9')
        return true;
    return false;
}

// Compares whole components, so /data/rt does not contain /data/rt2, which a plain text prefix
// would allow. The root itself does not count as inside.
bool path_rules_inside(const fs::path& root, const fs::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
        if (p == path.end() || *r != *p) return false;
    }
    return p != path.end();
}

} // namespace

Result<std::string> validate_relative_archive_path(std::string_view path) {
    std::string quoted(path);
    if (path.empty()) return error("Archive entry path is empty");
    if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos ||
        path.find("//") != std::string_view::npos)
        return error("Archive entry contains an unsafe separator: " + quoted);
    std::vector<std::string_view> segments;
    std::string_view rest = path;
    while (true) {
        auto slash = rest.find('/');
        segments.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    bool bad = path.front() == '/' || segments.front() == ".";
    for (auto s : segments)
        if (s == "..") bad = true;
    if (bad) return error("Archive entry must be a relative normalized path: " + quoted);
    std::vector<std::string_view> kept;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        auto s = segments[i];
        // Inner "." segments and the empty one after a trailing slash are dropped, so "a/./b/"
        // becomes "a/b". Doubled and leading slashes were refused above, so no kept segment is
        // empty, which s.back() below relies on.
        if (s == "." || (s.empty() && i + 1 == segments.size())) continue;
        kept.push_back(s);
    }
    std::string out;
    std::size_t accepted = 0;
    for (auto s : kept) {
        // A colon can mark a drive or a stream on Windows, and a trailing dot or blank is dropped
        // there, so "codex." could name the same file as "codex".
        if (s.find(':') != std::string_view::npos || s.back() == '.' || s.back() == ' ' || path_rules_reserved_stem(s))
            return error("Archive entry contains unsafe segment: " + quoted);
        if (accepted >= kMaxSegments || s.size() > kMaxSegmentBytes)
            return error("Archive entry path is too deep or too long: " + quoted);
        ++accepted;
        if (!out.empty()) out += '/';
        out += s;
    }
    if (out.empty()) return error("Archive entry must be a relative normalized path: " + quoted);
    return out;
}

Result<std::string> validate_executable_relative_path(std::string_view path) {
    // Tested on the raw text, because the normalizing step would silently drop the slash and turn
    // "bin/codex/" into a file path.
    if (!path.empty() && path.back() == '/') return error("Managed Codex executable path must point to a file");
    auto normalized = PM_TRY(validate_relative_archive_path(path));
    auto name = std::string_view(normalized).substr(normalized.rfind('/') == std::string::npos ? 0 : normalized.rfind('/') + 1);
    if (name != "codex" && name != "codex.exe" && name != "codex.cmd")
        return error("Managed Codex executable must be codex/codex.exe/codex.cmd, got " + std::string(path));
    return normalized;
}

// Returns the keys of the permitted files as a set, so entries with equal keys collapse into one.
// The executable goes through the same normalizing and key step, which lets "bin/./codex" match a
// listed "bin/codex".
Result<std::set<std::string>> validate_artifact_file_allowlist(const std::vector<std::string>& file_allowlist,
                                                               std::string_view executable_relative_path) {
    if (file_allowlist.empty()) return error("Managed Codex artifact fileAllowlist is required");
    std::set<std::string> keys;
    for (const auto& entry : file_allowlist) {
        if (!entry.empty() && entry.back() == '/')
            return error("Managed Codex fileAllowlist entries must be files, got " + entry);
        keys.insert(archive_key_from_path(PM_TRY(validate_relative_archive_path(entry))));
    }
    auto executable = PM_TRY(validate_executable_relative_path(executable_relative_path));
    if (!keys.contains(archive_key_from_path(executable)))
        return error("Managed Codex fileAllowlist does not contain executable " + std::string(executable_relative_path));
    return keys;
}

bool is_regular_file_within_runtime_root(const std::optional<fs::path>& data_dir, const fs::path& path) {
    // lstat does not follow a link in the last component, so a symlink to a regular file is
    // refused here. Links in parent folders are resolved by canonical below.
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    auto root = runtime_root(data_dir);
    if (!root) return false;
    std::error_code ec;
    // Both sides are made canonical, so a link within the root's own path does not cause a
    // mismatch. A missing root gives false.
    auto canonical_root = fs::canonical(*root, ec);
    if (ec) return false;
    auto canonical_path = fs::canonical(path, ec);
    if (ec) return false;
    return path_rules_inside(canonical_root, canonical_path);
}

// Accepts surrounding blanks and either letter case, and returns 64 lower-case digits so that
// digests can be compared as text. The error quotes at most the first 16 characters.
Result<std::string> normalize_sha256_hex(std::string_view text) {
    auto trimmed = core::text::trim(text);
    bool good = trimmed.size() == 64;
    std::string out;
    for (char c : trimmed) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) good = false;
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (!good)
        return error("Invalid SHA-256 value in Managed Codex manifest: " + std::string(core::text::first_chars(trimmed, 16)));
    return out;
}

} // namespace pm::managed_codex
