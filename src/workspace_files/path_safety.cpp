/*
 * Turns workspace paths into checked locations and opens, copies, reads and replaces files there.
 * Checks come in layers: first the path as written, then its real location after links, and for
 * the file operations the opened descriptor, since a name can change between check and use. The
 * workspace reader and writer walk down from an open root folder one component at a time and
 * refuse links on the way. Roots are made canonical first, because the containment tests compare
 * path components. Smaller helpers validate names and make paths relative for results.
 */
#include "workspace_files/path_safety.hpp"

#include "core/app_dirs.hpp"
#include "core/utils/unicode_text.hpp"
#include "workspace_files/protected_paths.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace pm::workspace_files {
namespace fs = std::filesystem;

namespace {

// Drops the empty component that a trailing slash leaves, so "/a/b/" and "/a/b" both give "/",
// "a", "b". "." and ".." are kept, and an absolute path keeps "/" as its first part.
std::vector<std::string> plain_components(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p) {
        if (!c.empty()) out.push_back(c.string());
    }
    return out;
}

bool same_components(const fs::path& a, const fs::path& b) { return plain_components(a) == plain_components(b); }

// Closes every directory handle of one walk on every way out.
struct DirChain {
    // Each folder stays open while the walk goes on, since the next openat starts from the last
    // one. last() needs at least one handle, so the root is pushed first.
    std::vector<UniqueFd> handles;
    int last() const { return handles.back().get(); }
};

// "/" is refused too, because plain_components yields it for an absolute path, and openat with it
// would leave the folder being walked.
bool is_plain_name(const std::string& c) { return !c.empty() && c != "." && c != ".." && c != "/"; }

constexpr std::string_view kEscapesViaSymlink = "Path escapes workspace root via symlink";

// A real (canonical) path that stays in the real root or in one of the allowed link targets.
bool really_inside(const fs::path& canonical, const fs::path& canonical_root, const fs::path& home) {
    if (path_starts_with(canonical, canonical_root)) return true;
    // Without a home there are no allowed link targets, so the workspace root is the sole place
    // accepted.
    if (home.empty()) return false;
    for (const char* allowed : {"skills", "commands", "agents"}) {
        fs::path target = home / core::kDataFolderName / allowed;
        std::error_code ec;
        fs::path real_target = fs::canonical(target, ec);
        // Both spellings count, because the allowed folder may itself be a link. If it cannot be
        // resolved, ec is set and only the written spelling is compared.
        if (path_starts_with(canonical, target) || (!ec && path_starts_with(canonical, real_target))) return true;
    }
    return false;
}

// The folder a change happens in, or (for one still to be made) its nearest existing ancestor,
// must really lie inside: a lexical path through a link to elsewhere would act there.
Result<void> check_real_folder(const fs::path& root, const fs::path& folder, const fs::path& home) {
    std::error_code ec;
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return pm::error("Workspace root canonicalize failed");
    const fs::path real = real_location(folder);
    // An empty real location means that it could not be determined, and it is refused like a place
    // outside.
    if (real.empty() || !really_inside(real, canonical_root, home)) return pm::error(std::string(kEscapesViaSymlink));
    return pm::ok();
}

} // namespace

// The path is validated twice: as given, and again after links are resolved, since an acceptable
// name may lead to a refused place. The canonical form is returned, and the other functions'
// prefix comparisons depend on it.
Result<fs::path> validate_workspace_root(std::string_view workspace, const fs::path& home) {
    fs::path validated = PM_TRY(validate_file_path_with_home(workspace, home));
    std::error_code ec;
    if (!fs::is_directory(validated, ec))
        return pm::error("Workspace path is not a directory or does not exist: " + std::string(workspace));
    fs::path canonical = fs::canonical(validated, ec);
    if (ec) return pm::error("Workspace root canonicalize failed: " + os_error_text(ec));
    if (!core::text::is_valid_utf8(canonical.string())) return pm::error("Workspace path is not valid UTF-8");
    PM_TRY(validate_file_path_with_home(canonical.string(), home));
    return canonical;
}

// Resolves by text alone, without asking whether the result exists or where links lead; callers
// that need this add a check of the real location. With root /w, "a/../b" gives /w/b, while
// "a/../../b" fails at its second "..".
Result<fs::path> resolve_inside_workspace(const fs::path& root, std::string_view relative, const fs::path& home) {
    PM_TRY_VOID(refuse_nul(relative));
    fs::path rel{std::string(relative)};
    if (rel.is_absolute() || rel.has_root_directory()) return pm::error("Path must be relative to workspace root");
    fs::path current = root;
    for (const auto& c : rel) {
        const std::string s = c.string();
        if (s.empty() || s == ".") continue;
        if (c.has_root_name() || c.has_root_directory()) return pm::error("Absolute / drive-letter components not allowed");
        if (s == "..") {
            // Tested before each climb and not just at the end: with root /w, "../w/x" would
            // finish inside again, but it is refused as soon as it leaves.
            if (same_components(current, root)) return pm::error("Path escapes workspace root");
            current = current.parent_path();
        } else {
            current /= c;
        }
    }
    if (!path_starts_with(current, root)) return pm::error("Path escapes workspace root");
    PM_TRY(validate_file_path_with_home(current.string(), home));
    return current;
}

// For items that must already exist. The result is the canonical path, not the joined one, so a
// link inside the workspace comes back as its target; any failure to resolve it reads as "File not
// found".
Result<fs::path> resolve_existing_inside_workspace(const fs::path& root, std::string_view relative,
                                                   const fs::path& home) {
    fs::path joined = PM_TRY(resolve_inside_workspace(root, relative, home));
    std::error_code ec;
    fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return pm::error("Workspace root canonicalize failed");
    fs::path canonical = fs::canonical(joined, ec);
    if (ec) return pm::error("File not found");
    if (really_inside(canonical, canonical_root, home)) return canonical;
    return pm::error(std::string(kEscapesViaSymlink));
}

// The folder may still be missing, as its nearest existing ancestor is then judged. The returned
// path keeps its lexical spelling, unlike that of resolve_existing_inside_workspace.
Result<fs::path> resolve_folder_for_change(const fs::path& root, std::string_view relative, const fs::path& home) {
    fs::path folder = PM_TRY(resolve_inside_workspace(root, relative, home));
    PM_TRY_VOID(check_real_folder(root, folder, home));
    return folder;
}

// The parent's real location is what gets checked. The root itself is exempt, since its parent
// lies outside the workspace by nature.
Result<fs::path> resolve_item_for_change(const fs::path& root, std::string_view relative, const fs::path& home) {
    fs::path item = PM_TRY(resolve_inside_workspace(root, relative, home));
    // The item itself is not followed: a link is renamed, moved or removed as a link.
    if (!same_components(item, root)) PM_TRY_VOID(check_real_folder(root, item.parent_path(), home));
    return item;
}

// Opens the parent folder and returns a path that goes through that handle, so renaming or
// exchanging the parent afterwards does not redirect the removal. An empty optional means the
// folder is gone; other failures are errors.
Result<std::optional<HeldItem>> hold_item_for_removal(const fs::path& item, const fs::path& home, const fs::path& root) {
    fs::path name = item.filename();
    if (name.empty() || name == "." || name == "..") return pm::error("Invalid path");
    const int fd = ::open(item.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return std::optional<HeldItem>();
    if (fd < 0) return pm::error(os_error_text(errno));
    UniqueFd folder(fd);
    // The location is taken from the open handle and not from item, so the following checks judge
    // the very folder that is held.
    auto location = descriptor_location(fd);
    if (!location) return std::optional<HeldItem>();
    const fs::path real = *location / name;
    PM_TRY(validate_file_path_with_home(real.string(), home));
    PM_TRY_VOID(reject_folder_holding_protected(real, home));
    // An empty root skips the workspace test; the checks against home have been made either way.
    if (!root.empty()) PM_TRY_VOID(check_real_folder(root, *location, home));
    // With descriptor 7 and the name a.txt this is /proc/self/fd/7/a.txt. It works just while the
    // descriptor is open, which is why HeldItem takes ownership of the folder along with the path.
    fs::path through = fs::path("/proc/self/fd/" + std::to_string(fd)) / name;
    return std::optional<HeldItem>(HeldItem{std::move(folder), std::move(name), std::move(through)});
}

Result<fs::path> resolve_write_target_inside(const fs::path& root, const fs::path& item, const fs::path& home) {
    fs::path destination = PM_TRY(validate_write_target_with_home(item, home));
    // When validation returns another place than item, as for a link, that place must pass the
    // real-folder check as well. An unchanged path gets no such check here.
    if (destination != item) PM_TRY_VOID(check_real_folder(root, destination, home));
    return destination;
}

// Both files are opened and judged before the target loses any content. The flag in CopyFailure is
// set to true when the protected-file check refuses one of them, which lets a caller tell that
// from an I/O error.
Result<void, CopyFailure> copy_file_no_follow(const fs::path& from, const fs::path& to, bool replace,
                                              ProtectedIdentities& kept) {
    auto failed = [](std::string text) { return tl::make_unexpected(CopyFailure{std::move(text)}); };
    auto in = open_regular_file(from, O_RDONLY | O_NOFOLLOW);
    if (!in) return failed(in.error().text());
    if (auto admitted = kept.check_descriptor(in->get()); !admitted)
        return tl::make_unexpected(CopyFailure{std::move(admitted).error(), true});
    struct stat st {};
    if (::fstat(in->get(), &st) != 0) return failed(os_error_text(errno));
    // Without replace, O_EXCL makes an existing target fail. With it, the target is opened but
    // deliberately not given O_TRUNC, because the checks below must come before it is emptied.
    auto out = open_regular_file(to, O_WRONLY | O_CREAT | (replace ? 0 : O_EXCL) | O_NOFOLLOW, st.st_mode & 07777);
    if (!out) return failed(out.error().text());
    // Replaced only once known to be no other name of a protected file.
    if (auto admitted = kept.check_descriptor(out->get()); !admitted)
        return tl::make_unexpected(CopyFailure{std::move(admitted).error(), true});
    struct stat existing {};
    if (::fstat(out->get(), &existing) != 0) return failed(os_error_text(errno));
    // Truncated only once known to be another file: a copy onto itself would empty the source.
    if (existing.st_dev == st.st_dev && existing.st_ino == st.st_ino) return failed(os_error_text(EEXIST));
    if (::ftruncate(out->get(), 0) != 0) return failed(os_error_text(errno));
    // A replaced file takes the source's bits too; the creation mask does not narrow them.
    if (::fchmod(out->get(), st.st_mode & 07777) != 0) return failed(os_error_text(errno));
    char buffer[64 * 1024];
    while (true) {
        const ssize_t n = ::read(in->get(), buffer, sizeof buffer);
        // A signal may interrupt the read before any byte arrives; that is repeated, not reported.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(os_error_text(errno));
        if (n == 0) break;
        if (auto written = write_all(out->get(), std::string_view(buffer, static_cast<std::size_t>(n))); !written)
            return failed(written.error());
    }
    // Closed by hand because close can report a late write error, which the handle's destructor
    // could not return. release() gives up ownership first, so the descriptor is not closed twice.
    if (::close(out->release()) != 0) return failed(os_error_text(errno));
    return {};
}

// Compares the part before the first dot, ignoring case: "con.tar.gz" gives "CON" and matches.
// Spaces at the end of that part are dropped, so "nul .txt" matches too.
bool is_windows_reserved_name(std::string_view name) {
    std::string_view stem = name.substr(0, name.find('.'));
    while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.remove_suffix(1);
    if (stem.empty()) return false;
    std::string upper(stem);
    for (char& ch : upper) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
    for (auto r : kPlain) {
        if (upper == r) return true;
    }
    // The digit must be 1 to 9 and the length exactly 4, so COM1 and lpt9 match but COM0 and COM10
    // do not.
    if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' && upper[3] <= '9')
        return true;
    return false;
}

// Refuses a bad name and leaves it unchanged, where sanitize_filename would repair it. The first
// failing test chooses the message. ".." is refused anywhere, so "a..b" fails as well.
Result<void> validate_item_name(std::string_view name) {
    std::string_view trimmed = core::text::trim(name);
    if (trimmed.empty()) return pm::error("Name cannot be empty");
    if (trimmed.size() != name.size()) return pm::error("Name cannot start or end with whitespace");
    if (name.find_first_of("/\\") != std::string_view::npos || name.find("..") != std::string_view::npos)
        return pm::error("Name cannot contain path separators or '..'");
    if (name.find_first_of("\"*:<>?|") != std::string_view::npos) return pm::error("Name contains invalid characters");
    // The bytes are taken as unsigned: where char is signed, bytes of non-ASCII UTF-8 text would
    // be negative and count as below 0x20.
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) return pm::error("Name contains control characters");
    }
    // Longer runs of dots were already caught by the ".." test, so what this still stops is a
    // single ".".
    if (name.find_first_not_of('.') == std::string_view::npos) return pm::error("Name cannot be only dots");
    if (is_windows_reserved_name(name)) return pm::error("'" + std::string(name) + "' is a reserved Windows filename");
    return pm::ok();
}

// Replaces bytes one for one, so "a/b:c" becomes "a_b_c" and the length after trimming is kept.
// Dots and reserved names pass through unchanged; a name that is empty or all whitespace becomes
// "untitled".
std::string sanitize_filename(std::string_view name) {
    std::string_view trimmed = core::text::trim(name);
    if (trimmed.empty()) return "untitled";
    std::string out;
    out.reserve(trimmed.size());
    for (char ch : trimmed) {
        auto c = static_cast<unsigned char>(ch);
        bool bad = c < 0x20 || c == 0x7f || std::string_view("\"*/:<>?\\|").find(ch) != std::string_view::npos;
        out += bad ? '_' : ch;
    }
    return out;
}

// System calls take C strings, which end at the first NUL: a longer name would be cut short and
// could mean another file than the one checked.
Result<std::string> component_cstring(std::string_view component) {
    if (component.find('\0') != std::string_view::npos) return pm::error("Path contains a NUL byte");
    return std::string(component);
}

Result<fs::path> validate_external_read_path(std::string_view path, const fs::path& home) {
    fs::path validated = PM_TRY(validate_file_path_with_home(path, home));
    std::error_code ec;
    fs::path canonical = fs::canonical(validated, ec);
    // A path that cannot be resolved, such as one that does not exist yet, has been judged by its
    // name and is returned for the later open to report.
    if (ec) return validated;
    if (core::text::is_valid_utf8(canonical.string())) PM_TRY(validate_file_path_with_home(canonical.string(), home));
    return validated;
}

Result<UniqueFd> open_regular_file_no_follow(const fs::path& path, std::string_view label) {
    auto fd = open_regular_file(path, O_RDONLY | O_NOFOLLOW);
    if (!fd && fd.error().not_regular()) return pm::error(std::string(label) + " path must be a regular file");
    if (!fd) return pm::error("Failed to open " + std::string(label) + ": " + fd.error().text());
    return std::move(*fd);
}

// O_NOFOLLOW covers just the last component of a path, so opening the whole path at once would
// follow links in the middle. For "a/b/c.txt" this opens a, then b from a, then c.txt from b, each
// refusing links.
Result<UniqueFd> open_relative_file_no_follow(const fs::path& root, const fs::path& relative) {
    DirChain chain;
    UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root_fd) return pm::error("Failed to open workspace root: " + os_error_text(errno));
    chain.handles.push_back(std::move(root_fd));
    auto parts = plain_components(relative);
    if (parts.empty()) return pm::error("Destination filename is invalid");
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        auto name = PM_TRY(component_cstring(parts[i]));
        if (!is_plain_name(name)) return pm::error("Unsafe workspace path component");
        UniqueFd next(::openat(chain.last(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next)
            return pm::error("Workspace path contains an inaccessible or symlinked directory: " + os_error_text(errno));
        chain.handles.push_back(std::move(next));
    }
    auto file_name = PM_TRY(component_cstring(parts.back()));
    if (!is_plain_name(file_name)) return pm::error("Destination filename is invalid");
    auto file = open_regular_file_at(chain.last(), file_name.c_str(), O_RDONLY | O_NOFOLLOW);
    if (!file && file.error().not_regular()) return pm::error("Attachment path must be a regular file");
    if (!file) return pm::error("Failed to open attachment: " + file.error().text());
    return std::move(*file);
}

// Accepts an absolute or a relative path, but the file's real location must lie in the workspace
// either way. The name is examined first, and then the file is opened by a walk from the root and
// examined again, because the earlier answers may no longer hold.
Result<WorkspaceFileBytes> read_workspace_file_no_follow(const fs::path& root, std::string_view attachment_path,
                                                         std::size_t max_bytes, ProtectedIdentities& kept) {
    const fs::path& home = kept.home();
    std::error_code ec;
    fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return pm::error("Failed to resolve workspace path: " + os_error_text(ec));
    PM_TRY_VOID(refuse_nul(attachment_path));
    fs::path candidate{std::string(attachment_path)};
    // An absolute path is judged as a relative one is: by its name and its real location.
    if (candidate.is_absolute()) PM_TRY(validate_file_path_with_home(attachment_path, home));
    else candidate = PM_TRY(resolve_inside_workspace(canonical_root, attachment_path, home));
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0) return pm::error("Attachment not found: " + os_error_text(errno));
    // This must come before canonical, which would resolve the link and hide that there was one.
    if (S_ISLNK(st.st_mode)) return pm::error("Attachment path must not be a symlink");
    if (!S_ISREG(st.st_mode)) return pm::error("Attachment path must be a regular file");
    fs::path canonical = fs::canonical(candidate, ec);
    if (ec) return pm::error("Attachment not found: " + os_error_text(ec));
    // No value means outside the root; an empty string means the root itself, which is no file.
    auto remainder = strip_root(canonical_root, canonical);
    if (!remainder) return pm::error("Attachment path escapes the current workspace");
    if (remainder->empty()) return pm::error("Attachment path must be a regular file");
    // The canonical remainder had no links when it was resolved, so a link met during this walk
    // was put there since and makes the open fail.
    UniqueFd fd = PM_TRY(open_relative_file_no_follow(canonical_root, fs::path(*remainder)));
    // st is overwritten here, so the type and size used below belong to the opened file and not to
    // what lstat saw.
    if (::fstat(fd.get(), &st) != 0) return pm::error("Failed to inspect opened attachment: " + os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return pm::error("Attachment path must be a regular file");
    PM_TRY_VOID(kept.check_descriptor(fd.get()));
    const std::string too_large = "Attachment exceeds " + std::to_string(max_bytes) + " bytes";
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return pm::error(too_large);
    auto read = read_up_to(fd.get(), max_bytes, static_cast<std::size_t>(st.st_size));
    if (!read) return pm::error("Failed to read attachment: " + read.error());
    std::string bytes = std::move(*read);
    // The file may have grown after fstat, so the limit is applied again to what was really read.
    if (bytes.size() > max_bytes) return pm::error(too_large);
    return WorkspaceFileBytes{canonical, std::move(bytes)};
}

// Asks whether the path still names the folder that is held open. The name is resolved afresh,
// must stay under the root, and must then match the handle's file.
Result<void> verify_opened_workspace_parent(const fs::path& canonical_root, const fs::path& relative_parent, int dir_fd) {
    std::error_code ec;
    fs::path parent = fs::canonical(canonical_root / relative_parent, ec);
    if (ec) return pm::error("Destination parent changed while writing: " + os_error_text(ec));
    if (!path_starts_with(parent, canonical_root)) return pm::error("Destination parent escaped the workspace while writing");
    struct stat named {};
    if (::stat(parent.c_str(), &named) != 0)
        return pm::error("Failed to inspect destination parent: " + os_error_text(errno));
    struct stat opened {};
    if (::fstat(dir_fd, &opened) != 0)
        return pm::error("Failed to inspect opened destination parent: " + os_error_text(errno));
    // An inode number is unique only within its device, so both values must agree.
    if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino)
        return pm::error("Destination parent changed while writing");
    return pm::ok();
}

// Writes a whole file below the root, creating missing folders on the way. The parent is opened
// step by step, compared with its path, and used as the base for the replacement; the same
// comparison runs again just before the rename.
Result<fs::path> write_workspace_file_no_follow(const fs::path& root, std::string_view relative, std::string_view bytes,
                                                const fs::path& home) {
    std::error_code ec;
    fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return pm::error("Failed to resolve workspace path: " + os_error_text(ec));
    fs::path target = PM_TRY(resolve_inside_workspace(canonical_root, relative, home));
    auto remainder = strip_root(canonical_root, target);
    if (!remainder) return pm::error("Path escapes workspace root");
    auto parts = plain_components(fs::path(*remainder));
    if (parts.empty()) return pm::error("Destination filename is invalid");
    fs::path parent_path;
    // For a file directly in the root this stays empty, and the later check then compares the root
    // with itself.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent_path /= parts[i];
    const std::string& file_part = parts.back();

    DirChain chain;
    UniqueFd root_fd(::open(canonical_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root_fd) return pm::error("Failed to open workspace root: " + os_error_text(errno));
    chain.handles.push_back(std::move(root_fd));
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        auto name = PM_TRY(component_cstring(parts[i]));
        if (!is_plain_name(name)) return pm::error("Unsafe destination path component");
        constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        UniqueFd next(::openat(chain.last(), name.c_str(), kDirFlags));
        if (!next && errno == ENOENT) {
            // EEXIST is accepted because another caller may have made the folder meanwhile. The
            // second openat has the same flags, so a link or a file put there is still refused.
            if (::mkdirat(chain.last(), name.c_str(), 0755) != 0 && errno != EEXIST)
                return pm::error("Failed to create destination directory: " + os_error_text(errno));
            next = UniqueFd(::openat(chain.last(), name.c_str(), kDirFlags));
        }
        if (!next) return pm::error("Destination path contains a symlink or non-directory: " + os_error_text(errno));
        chain.handles.push_back(std::move(next));
    }
    // Checked before anything is written. The hook below repeats it, since the folder could be
    // moved while the bytes are being written.
    PM_TRY_VOID(verify_opened_workspace_parent(canonical_root, parent_path, chain.last()));
    auto file_name = PM_TRY(component_cstring(file_part));
    struct stat st {};
    // Looks at the entry itself within the held folder. A regular file may be replaced and a
    // missing one created; everything else is refused.
    if (::fstatat(chain.last(), file_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(st.st_mode)) return pm::error("Destination must not be a symlink or directory");
    } else if (errno != ENOENT) {
        return pm::error("Failed to inspect destination: " + os_error_text(errno));
    }
    // The folder reached without following links is where the new file is made and renamed; what
    // arrives this way (a download) is the owner's alone.
    core::utils::ReplaceOptions options{.mode = 0600};
    options.before_rename = [&] { return verify_opened_workspace_parent(canonical_root, parent_path, chain.last()); };
    const std::string_view pieces[] = {bytes};
    if (auto replaced = core::utils::replace_file_at(chain.last(), file_name, pieces, options); !replaced)
        return pm::error(replaced.error().told("Failed to create attachment temp file: ", "Failed to write attachment: ",
                                               "Failed to finalize attachment: "));
    return target;
}

// Replaces a file through a temporary one. With expected set, the current content is compared just
// before the rename, and a difference stops the commit with the target left as it was. Without it,
// the file is replaced unconditionally.
Result<void> atomic_write_file_inner(const fs::path& target, std::string_view bytes,
                                     const std::optional<std::string>& expected) {
    fs::path parent = target.parent_path();
    if (parent.empty()) return pm::error("Cannot determine parent directory");
    if (!target.has_filename()) return pm::error("Cannot determine filename");
    core::utils::ReplaceOptions options{.keep_existing_mode = true};
    if (expected) {
        options.before_rename = [&]() -> Result<void> {
            // Links are followed here, as O_NOFOLLOW is not given, so the comparison uses the
            // content a reader of target would see.
            auto current = open_regular_file(target, O_RDONLY);
            if (!current) return pm::error("File not found");
            // One byte past the expected content is enough to tell it changed.
            auto found = read_up_to(current->get(), expected->size(), std::min<std::size_t>(expected->size() + 1, 64 * 1024));
            if (!found) return pm::error("Failed to read file: " + found.error());
            if (*found != *expected) return pm::error("File changed externally");
            return pm::ok();
        };
    }
    if (auto replaced = core::utils::replace_file(target, bytes, options); !replaced)
        return pm::error(
            replaced.error().told("Failed to create tmp file: ", "Failed to write tmp file: ", "Failed to commit write: "));
    return pm::ok();
}

// Compares whole components, so /work/app is no prefix of /work/app2. /work/app and
// /work/app/src/a.c give "src/a.c"; equal paths give an empty string, and a path outside gives no
// value.
std::optional<std::string> strip_root(const fs::path& root, const fs::path& path) {
    auto r = plain_components(root);
    auto p = plain_components(path);
    if (r.size() > p.size()) return std::nullopt;
    for (std::size_t i = 0; i < r.size(); ++i) {
        if (r[i] != p[i]) return std::nullopt;
    }
    std::string out;
    for (std::size_t i = r.size(); i < p.size(); ++i) {
        if (!out.empty()) out += '/';
        out += p[i];
    }
    return out;
}

// Made for display and results: invalid UTF-8 is replaced and backslashes become slashes, so for
// such names the text can differ from the name on disk.
Result<std::string> relativize_inside(const fs::path& root, const fs::path& path) {
    auto stripped = strip_root(root, path);
    if (!stripped) return pm::error("Resolved path escaped workspace");
    std::string out = core::text::to_valid_utf8(*stripped);
    for (char& ch : out) {
        if (ch == '\\') ch = '/';
    }
    return out;
}

// A path outside the root is returned whole instead of as an error.
std::string relativize(const fs::path& root, const fs::path& path) {
    auto inside = relativize_inside(root, path);
    return inside ? std::move(*inside) : path.string();
}

// A link whose target is missing still counts as existing, since its name is taken. Any lstat
// failure gives false, not just a missing entry.
bool exists_no_follow(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The extension keeps its dot, so joining both parts gives the name back: "a.tar.gz" splits into
// "a.tar" and ".gz". A dot at the start opens no extension, so ".gitignore" stays whole.
std::pair<std::string, std::string> split_extension(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {name, std::string()};
    return {name.substr(0, dot), name.substr(dot)};
}

// Shared start of operations on several sources: it validates the root, then lets the caller's
// resolver turn the trimmed target into a path below it. The source paths are tested just for
// being present; resolving each one is left to the caller.
Result<BatchTarget> resolve_batch_target(std::string_view workspace, const std::vector<std::string>& source_paths,
                                         std::string_view target_dir, TargetResolver resolve_target,
                                         const fs::path& home) {
    if (source_paths.empty()) return pm::error("sourcePaths is required");
    BatchTarget batch;
    batch.root = PM_TRY(validate_workspace_root(workspace, home));
    batch.target = PM_TRY(resolve_target(batch.root, core::text::trim(target_dir), home));
    std::error_code ec;
    if (!fs::is_directory(batch.target, ec)) return pm::error("Target must be an existing directory");
    return batch;
}

} // namespace pm::workspace_files
