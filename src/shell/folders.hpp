// shell/folders.hpp: the well-known folders: the XDG base directories named by the application
// identifier and the user's folders. They are worked out once at start-up from what the program
// was started with; the file-system scope and the path facility both take them from here.
#pragma once
#include "pm/result.hpp"
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::shell {

// What the folders are made of: the home ("." when none is known) and the XDG_*_HOME variables the
// program was started with.
struct FolderEnvironment {
    std::filesystem::path home;
    // The raw XDG_* values; empty or relative ones are ignored, as the base-directory rules say.
    std::string config_home;
    std::string data_home;
    std::string cache_home;
    std::string state_home;
};

struct WellKnownFolders {
    std::filesystem::path home;
    // The application's own folders, named by its identifier. On Linux local data and data are
    // one folder.
    std::filesystem::path app_config;
    std::filesystem::path app_data;
    std::filesystem::path app_local_data;
    std::filesystem::path app_cache;
    std::filesystem::path app_log;
    // The user's folders from user-dirs.dirs, else the names xdg-user-dirs would give them.
    std::filesystem::path desktop;
    std::filesystem::path document;
    std::filesystem::path download;
    std::filesystem::path picture;
};

// Reads <config home>/user-dirs.dirs when it is there.
WellKnownFolders well_known_folders(const FolderEnvironment& env, std::string_view identifier);

// The application's own folders, each once (data and local data coincide here).
std::vector<std::filesystem::path> application_folders(const WellKnownFolders& folders);

// A folder by its name ("AppConfig", "AppData", "AppLocalData", "AppCache", "AppLog", "Home",
// "Desktop", "Document", "Download", "Picture"), joined with a relative path when one is given.
Result<std::string> resolve_directory(const WellKnownFolders& folders, std::string_view name,
                                      std::optional<std::string_view> relative);

} // namespace pm::shell
