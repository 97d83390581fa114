// shell/path_scope.hpp: the scopes that say which files pages may reach: glob patterns fixed at
// start-up plus paths the person hands over at run time (picked in a dialog, dropped on a
// window). The file-system facility and the asset scheme each have one. A path is checked with
// its links resolved, so no link inside a scope leads out of it.
#pragma once
#include "pm/result.hpp"
#include "shell/plugins.hpp"
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pm::shell {

// "path holds a NUL character" for a text with one, so nothing cut short at it ever reaches the
// system.
Result<void> refuse_nul(std::string_view path);

// Glob over absolute paths: "*" and "?" stay within one component, "**" spans any number of them.
bool glob_match(std::string_view pattern, std::string_view path);

class PathScope final : public FileSystemScope {
public:
    PathScope() = default;
    PathScope(const std::vector<std::string>& allow, const std::vector<std::string>& deny);
    void allow_pattern(std::string pattern) override;
    void deny_pattern(std::string pattern) override;
    void allow(const std::filesystem::path& path, ScopeReach reach) override;
    bool is_allowed(const std::filesystem::path& resolved) const override;
    void guard_opened_files(std::shared_ptr<OpenedFileGuard> guard) override;
    Result<void> admit_opened(int fd) const override;

private:
    struct Entry {
        std::filesystem::path path;
        ScopeReach reach;
    };
    mutable std::mutex mutex_;
    std::vector<std::string> allow_patterns_;
    std::vector<std::string> deny_patterns_;
    std::vector<Entry> entries_;
    std::shared_ptr<OpenedFileGuard> guard_;
};

// A path a page named, once checked against a scope.
struct ScopedPath {
    std::filesystem::path resolved;  // every link followed: what reading and writing touch
    std::filesystem::path entry;     // the final component itself (a link stays a link): what
                                     // lstat, remove and rename touch
};

// The one check every file-system path and asset request passes: a NUL, a relative path, or a
// path whose entry or link target lies outside gives an error ("forbidden path: <path>").
Result<ScopedPath> check_scoped_path(const FileSystemScope& scope, std::string_view path);

// How a person handed a path over; it then joins the file-system scope and the asset scope.
enum class HandedPath {
    PickedFile,             // open or save picker
    PickedFolder,           // open picker: the folder and its direct entries (everything beneath it for assets)
    PickedFolderRecursive,  // open picker asked for a recursive pick
    Dropped,                // onto a window: a file, or a folder with everything beneath it
};
void allow_handed_over(FileSystemScope& files, FileSystemScope& assets, const std::filesystem::path& path,
                       HandedPath how);

} // namespace pm::shell
