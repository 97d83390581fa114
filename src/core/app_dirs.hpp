// core/app_dirs.hpp: the user's home and the program's data folder in it, read from HOME once at
// start-up (app/environment.hpp) and handed to whatever keeps or looks for files there.
#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

namespace pm::core {

// The data folder's name inside the home.
inline constexpr std::string_view kDataFolderName = ".pelloMarix";

// The files in the data folder that say how to reach this run's management API and headless
// shell, each with the token that admits its caller (mode 0600); no door hands them out
// (workspace_files' protected entries).
inline constexpr std::string_view kManagementApiFileName = "management-api.json";
inline constexpr std::string_view kHeadlessShellFileName = "headless-shell.json";

// A default value knows no home.
struct AppDirs {
    // None when HOME is unset or empty.
    std::optional<std::filesystem::path> home;
    // <home>/.pelloMarix; the current directory "." when no home is known.
    std::filesystem::path data{"."};

    // The folders of `home` (none or empty: no home is known).
    static AppDirs of_home(std::optional<std::filesystem::path> home);

    // <home>/.pelloMarix, or none when no home is known.
    std::optional<std::filesystem::path> home_data() const;
    // <home>/.pelloMarix, or the folder of that name in the current directory when no home is known.
    std::filesystem::path data_or_local() const;
    // The home, or an empty path when none is known (the form the path checks take).
    std::filesystem::path home_or_empty() const { return home.value_or(std::filesystem::path()); }

    // The home whose data folder `data` is (<home>/.pelloMarix); empty for any other folder, the
    // local "." of no home included.
    static std::filesystem::path home_of_data(const std::optional<std::filesystem::path>& data);
};

} // namespace pm::core
