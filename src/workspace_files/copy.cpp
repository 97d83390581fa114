/*
 * Copies files and folder trees into a workspace folder, either from outside paths or from within
 * the workspace. Both batch calls settle the root and target once, then take each source alone:
 * validate it, pick a free name, copy it and report the new path relative to the root. A
 * FolderCopy passed by reference through the recursion collects what was copied and refused, and
 * add_outcome turns it into entries of the answer. A failing source becomes an error text and the
 * batch goes on with the next one.
 */
#include "workspace_files/copy.hpp"

#include "core/logger.hpp"
#include "core/utils/unicode_text.hpp"
#include "workspace_files/path_safety.hpp"
#include "workspace_files/protected_paths.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace pm::workspace_files {
namespace fs = std::filesystem;

namespace {

// The name becomes valid UTF-8, so a copied item whose name holds other bytes lands under a
// changed name. Entries deeper in a copied folder keep their raw names, as copy_dir_recursive
// joins entry.filename() directly.
std::string last_name(const fs::path& p) { return core::text::to_valid_utf8(p.filename().string()); }

// A file of a copied tree replaces a file there, but a link or folder in its place is refused:
// nothing is ever written through a link in the new tree.
Result<void, CopyFailure> copy_tree_file(const fs::path& from, const fs::path& to, ProtectedIdentities& kept) {
    struct stat st {};
    // lstat judges the link itself; stat would report a link to a regular file as regular and let
    // it pass. When lstat fails, as when nothing is there yet, the copy goes ahead.
    if (::lstat(to.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return tl::make_unexpected(CopyFailure{"Destination must not be a symlink or directory"});
    return copy_file_no_follow(from, to, true, kept);
}

void leave_out(FolderCopy& done, const fs::path& entry, const std::string& why) {
    core::unified_log(core::LogLevel::Warn,
                      "[workspace_files::transfer] skipped protected " + entry.string() + " (" + why + ")");
    done.refused.push_back(core::text::to_valid_utf8(entry.string()) + ": " + why);
}

// Falls back to the path as written when it cannot be resolved, for instance because it does not
// exist, so the containment test in copy_one_path still has something to compare.
fs::path real_or_written(const fs::path& p) {
    std::error_code ec;
    fs::path real = fs::canonical(p, ec);
    return ec ? p : real;
}

} // namespace

Result<TargetName> unique_target_name(const fs::path& folder, const std::string& name, bool auto_rename) {
    if (!exists_no_follow(folder / name)) return TargetName{name, false};
    if (!auto_rename) return pm::error("File " + name + " already exists");
    const auto [stem, ext] = split_extension(name);
    // With stem "notes" and extension ".txt", and both "notes.txt" and "notes_1.txt" taken, n = 2
    // gives "notes_2.txt" with renamed set to true.
    for (int n = 1; n <= 9999; ++n) {
        std::string candidate = stem + "_" + std::to_string(n) + ext;
        if (!exists_no_follow(folder / candidate)) return TargetName{candidate, true};
    }
    return pm::error("Too many filename collisions for " + name);
}

// Calls itself for each subfolder with the same `done`, so counts and refusals of all depths add
// up in one place. The destination is created before the source is read, and files copied before a
// failure stay where they are.
Result<void> copy_dir_recursive(const fs::path& source, const fs::path& destination, const fs::path& home,
                                ProtectedIdentities& kept, FolderCopy& done) {
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return pm::error("mkdir failed: " + os_error_text(ec));
    fs::directory_iterator it(source, ec);
    if (ec) return pm::error("read_dir(" + source.string() + "): " + os_error_text(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return pm::error("read_dir entry: " + os_error_text(ec));
        const fs::path entry = it->path();
        struct stat st {};
        if (::lstat(entry.c_str(), &st) != 0) return pm::error("stat: " + os_error_text(errno));
        const fs::path target = destination / entry.filename();
        // Links are sorted out first, so they are logged but never added to `done`. A folder that
        // holds nothing but links therefore ends with copied = 0 and an empty refused list, which
        // add_outcome still counts as a copied folder.
        if (S_ISLNK(st.st_mode)) {
            core::unified_log(core::LogLevel::Warn, "[workspace_files::transfer] skipped symlink " + entry.string() +
                                                        " (copy_dir_recursive does not follow links)");
        } else if (auto allowed = validate_file_path_with_home(entry.native(), home); !allowed) {
            // A refused folder is not entered: its whole subtree is one entry in `refused`, and no
            // folder is created for it in the destination.
            leave_out(done, entry, allowed.error());
        } else if (S_ISDIR(st.st_mode)) {
            PM_TRY_VOID(copy_dir_recursive(entry, target, home, kept, done));
        } else if (auto copied = copy_tree_file(entry, target, kept); !copied) {
            // A protected file under another name, or one a swapped folder led to, is left out as
            // one named by its protected path is.
            if (copied.error().refused) leave_out(done, entry, copied.error().text);
            else return pm::error("copy: " + entry.string() + ": " + copied.error().text);
        } else {
            ++done.copied;
        }
    }
    // A failed increment turns the iterator into the end iterator, which leaves the loop before
    // its body can look at ec. Without this test a listing that broke off halfway would pass for a
    // complete copy.
    if (ec) return pm::error("read_dir entry: " + os_error_text(ec));
    return pm::ok();
}

namespace {

// A folder is copied whole, a regular file alone; anything else is refused with `unsupported`.
Result<void> copy_entry(const fs::path& source, const struct stat& st, const fs::path& destination,
                        const fs::path& home, const std::string& unsupported, ProtectedIdentities& kept,
                        FolderCopy& done) {
    if (S_ISDIR(st.st_mode)) return copy_dir_recursive(source, destination, home, kept, done);
    if (!S_ISREG(st.st_mode)) return pm::error(unsupported);
    // A single file has no folder to be left out of, so a refusal is the error of the whole source
    // here, given without the "copy failed" prefix.
    if (auto copied = copy_file_no_follow(source, destination, false, kept); !copied) {
        if (copied.error().refused) return pm::error(copied.error().text);
        return pm::error("copy failed: " + copied.error().text);
    }
    ++done.copied;
    return ok();
}

// The source's entry of the answer, and of its errors: every file its folder left out.
void add_outcome(CopyResult& result, const std::string& source, Result<CopiedFile> copied, const FolderCopy& done) {
    for (const auto& refused : done.refused) result.errors.push_back(source + ": " + refused);
    if (!copied) {
        result.errors.push_back(source + ": " + copied.error());
        return;
    }
    // A folder with two refused files and none copied yields two errors and no copied entry. An
    // empty folder has neither count, so it is still listed as copied.
    if (done.copied > 0 || done.refused.empty()) result.copied_files.push_back(std::move(*copied));
}

} // namespace

// Takes a path from outside the workspace. The validated path is what gets read, while the new
// name comes from the path as sent, and the answer repeats that path unchanged so the caller can
// match it.
Result<CopiedFile> copy_one_path(const std::string& source, const fs::path& target_dir, const fs::path& root,
                                 bool auto_rename, ProtectedIdentities& kept, FolderCopy& done) {
    const fs::path& home = kept.home();
    fs::path validated = PM_TRY(validate_external_read_path(source, home));
    struct stat st {};
    if (::lstat(validated.c_str(), &st) != 0) return pm::error("stat failed: " + os_error_text(errno));
    fs::path as_sent{source};
    // "/data/docs/" ends in an empty filename, so its parent "/data/docs" supplies the name
    // "docs". For "/" the parent is "/" again, and the next test refuses it.
    if (!as_sent.has_filename()) as_sent = as_sent.parent_path();
    if (!as_sent.has_filename() || as_sent.filename() == "." || as_sent.filename() == "..")
        return pm::error("source has no filename");
    // A folder that holds the target would copy into itself without end.
    if (S_ISDIR(st.st_mode) && path_starts_with(real_or_written(target_dir), real_or_written(validated)))
        return pm::error("Cannot copy folder into itself");
    auto chosen = PM_TRY(unique_target_name(target_dir, last_name(as_sent), auto_rename));
    const fs::path destination = target_dir / chosen.name;
    PM_TRY_VOID(copy_entry(validated, st, destination, home, "Unsupported file type for " + source, kept, done));
    auto relative = PM_TRY(relativize_inside(root, destination));
    return CopiedFile{source, relative, chosen.renamed};
}

// Takes a path within the workspace. Unlike copy_one_path it names the copy after the resolved
// source and renames on every collision, so copying an item into its own folder gives a numbered
// duplicate.
Result<CopiedFile> copy_internal_one(const std::string& source, const fs::path& root, const fs::path& target_dir,
                                     ProtectedIdentities& kept, FolderCopy& done) {
    const fs::path& home = kept.home();
    fs::path real_source = PM_TRY(resolve_existing_inside_workspace(root, source, home));
    struct stat st {};
    if (::lstat(real_source.c_str(), &st) != 0) return pm::error("stat failed: " + os_error_text(errno));
    std::error_code ec;
    // Target and root are both resolved before they are compared. If "/w/out" is a link to
    // "/data/out", the written path looks inside "/w" but the real one is not, and the source is
    // refused.
    fs::path real_target = fs::canonical(target_dir, ec);
    if (ec) return pm::error("Target directory canonicalize failed");
    fs::path real_root = fs::canonical(root, ec);
    if (ec) return pm::error("Workspace root canonicalize failed");
    if (!path_starts_with(real_target, real_root)) return pm::error("Target escapes workspace root via symlink");
    // With source "/w/a" and target "/w/a/b", the new folder would appear inside the tree being
    // read, and the recursion would keep finding its own output.
    if (S_ISDIR(st.st_mode) && path_starts_with(real_target, real_source)) return pm::error("Cannot copy folder into itself");
    if (!real_source.has_filename()) return pm::error("source has no filename");
    auto chosen = PM_TRY(unique_target_name(real_target, last_name(real_source), true));
    const fs::path destination = real_target / chosen.name;
    PM_TRY_VOID(copy_entry(real_source, st, destination, home, "Unsupported file type", kept, done));
    // The destination was built from the resolved target, so it is measured against the resolved
    // root; a root reached through a link would not be a prefix of it.
    auto relative = PM_TRY(relativize_inside(real_root, destination));
    return CopiedFile{source, relative, chosen.renamed};
}

// Problems with the workspace or the target end the call, whereas problems with one source only
// add to `errors`. `success` stays true even then, so callers have to read `errors`. The target
// folder is created before any source is looked at.
Result<CopyResult> workspace_copy_paths(const std::string& workspace, const std::vector<std::string>& source_paths,
                                        const std::string& target_dir, std::optional<bool> auto_rename,
                                        ProtectedIdentities& kept) {
    const fs::path& home = kept.home();
    if (source_paths.empty()) return pm::error("sourcePaths is required");
    fs::path root = PM_TRY(validate_workspace_root(workspace, home));
    fs::path target = PM_TRY(resolve_folder_for_change(root, target_dir, home));
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return pm::error("Failed to create target directory: " + os_error_text(ec));
    CopyResult result;
    for (const auto& source : source_paths) {
        // A fresh record for each source; a shared one would repeat the refusals of earlier
        // sources under later ones and make their counts wrong.
        FolderCopy done;
        auto copied = copy_one_path(source, target, root, auto_rename.value_or(true), kept, done);
        if (!copied)
            core::unified_log(core::LogLevel::Warn, "[workspace_files::copy] skipping " + source + ": " + copied.error());
        add_outcome(result, source, std::move(copied), done);
    }
    return result;
}

Result<CopyResult> workspace_copy_internal(const std::string& workspace, const std::vector<std::string>& source_paths,
                                           const std::string& target_dir, ProtectedIdentities& kept) {
    // Each source checks the real target itself ("Target escapes workspace root via symlink").
    auto [root, target] =
        PM_TRY(resolve_batch_target(workspace, source_paths, target_dir, resolve_inside_workspace, kept.home()));
    CopyResult result;
    for (const auto& entry : source_paths) {
        // Sources are trimmed here, and the trimmed text is what the answer and its errors carry.
        const std::string source(core::text::trim(entry));
        FolderCopy done;
        // `done` is bound by reference and the copy runs before the body of add_outcome, so its
        // contents are complete when they are read, in whatever order the arguments are evaluated.
        add_outcome(result, source, copy_internal_one(source, root, target, kept, done), done);
    }
    return result;
}

} // namespace pm::workspace_files
