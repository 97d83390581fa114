/*
 * Works out where the program's folders lie and turns a folder name with an optional relative path
 * into path text. well_known_folders settles the base directories first, since the user's own list
 * of folders is read from beneath the config one, and its result is what application_folders and
 * resolve_directory work on. No folder is created here, and none is checked to exist.
 */
#include "shell/folders.hpp"

#include "shell/facility/path.hpp"
#include "shell/path_scope.hpp"

#include <cstdlib>
#include <fstream>
#include <map>

namespace pm::shell {

namespace fs = std::filesystem;

namespace {

// A base directory from its variable, or the default beneath home when it is unset, empty or
// relative.
fs::path base_directory_or(const std::string& value, const fs::path& fallback) {
    if (!value.empty() && value.front() == '/') return fs::path(value);
    return fallback;
}

// The entries of user-dirs.dirs: XDG_<NAME>_DIR="$HOME/..." or an absolute path.
std::map<std::string, fs::path> read_user_dirs(const fs::path& file, const fs::path& home) {
    std::map<std::string, fs::path> out;
    // A missing file just yields no lines, leaving the map empty and the defaults in force.
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        auto eq = line.find('=', start);
        if (eq == std::string::npos) continue;
        std::string key = line.substr(start, eq - start);
        std::string_view rest(line);
        rest.remove_prefix(eq + 1);
        if (rest.size() < 2 || rest.front() != '"') continue;
        rest.remove_prefix(1);
        std::string value;
        bool closed = false;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            // A backslash takes the next character as it is, so an escaped quote does not end the
            // value; a line with no closing quote is skipped whole.
            if (rest[i] == '\\' && i + 1 < rest.size()) {
                value += rest[++i];
            } else if (rest[i] == '"') {
                closed = true;
                break;
            } else {
                value += rest[i];
            }
        }
        if (!closed) continue;
        constexpr std::string_view kHome = "$HOME";
        fs::path path;
        // $HOME counts only as a whole path part: with the home /home/u, $HOME/Docs gives
        // /home/u/Docs, while $HOMEWORK/x is neither that nor absolute and is skipped.
        if (value.rfind(kHome, 0) == 0 && (value.size() == kHome.size() || value[kHome.size()] == '/')) {
            // Leading slashes must go, because joining a path that starts with one would replace
            // the home rather than extend it.
            auto tail = value.substr(kHome.size());
            while (!tail.empty() && tail.front() == '/') tail.erase(0, 1);
            path = tail.empty() ? home : home / tail;
        } else if (!value.empty() && value.front() == '/') {
            path = fs::path(value);
        } else {
            continue;
        }
        // A later line for the same key wins.
        out[key] = path.lexically_normal();
    }
    return out;
}

} // namespace

WellKnownFolders well_known_folders(const FolderEnvironment& env, std::string_view identifier) {
    const fs::path& home = env.home;
    auto config = base_directory_or(env.config_home, home / ".config");
    auto data = base_directory_or(env.data_home, home / ".local" / "share");
    auto cache = base_directory_or(env.cache_home, home / ".cache");
    auto state = base_directory_or(env.state_home, home / ".local" / "state");
    const std::string id(identifier);
    WellKnownFolders f;
    f.home = home;
    f.app_config = config / id;
    f.app_data = data / id;
    f.app_local_data = data / id;
    f.app_cache = cache / id;
    // Logs go beneath the state directory: with the defaults, the home /home/u and the identifier
    // app, /home/u/.local/state/app/logs.
    f.app_log = state / id / "logs";
    auto user = read_user_dirs(config / "user-dirs.dirs", home);
    auto pick = [&](const char* key, const char* fallback) {
        auto it = user.find(key);
        return it != user.end() ? it->second : home / fallback;
    };
    f.desktop = pick("XDG_DESKTOP_DIR", "Desktop");
    f.document = pick("XDG_DOCUMENTS_DIR", "Documents");
    f.download = pick("XDG_DOWNLOAD_DIR", "Downloads");
    f.picture = pick("XDG_PICTURES_DIR", "Pictures");
    return f;
}

std::vector<fs::path> application_folders(const WellKnownFolders& f) {
    std::vector<fs::path> out;
    // Compared one by one to keep the order of the list; with data and local data equal, at most
    // four folders come out.
    for (const auto* dir : {&f.app_config, &f.app_data, &f.app_local_data, &f.app_cache, &f.app_log}) {
        bool seen = false;
        for (const auto& have : out) seen = seen || have == *dir;
        if (!seen) out.push_back(*dir);
    }
    return out;
}

Result<std::string> resolve_directory(const WellKnownFolders& f, std::string_view name,
                                      std::optional<std::string_view> relative) {
    const std::pair<std::string_view, const fs::path*> kFolders[] = {
        {"AppConfig", &f.app_config}, {"AppData", &f.app_data},   {"AppLocalData", &f.app_local_data},
        {"AppCache", &f.app_cache},   {"AppLog", &f.app_log},     {"Home", &f.home},
        {"Desktop", &f.desktop},      {"Document", &f.document}, {"Download", &f.download},
        {"Picture", &f.picture},
    };
    const fs::path* folder = nullptr;
    for (auto [key, dir] : kFolders)
        if (key == name) folder = dir;
    if (!folder) return error("unknown directory: " + std::string(name));
    // An empty relative path counts as none, which also keeps front() below from reading an empty
    // view.
    if (!relative || relative->empty()) return folder->string();
    PM_TRY_VOID(refuse_nul(*relative));
    if (relative->front() == '/') return error("the path to join must be relative: " + std::string(*relative));
    return facility::normalize_path_text(folder->string() + "/" + std::string(*relative));
}

} // namespace pm::shell
