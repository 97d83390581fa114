// core/system_binary.hpp: finds executables (node, npm, agent tools) on the PATH the program was
// started with, augmented with our own Node.js folders, the usual system and package-manager
// folders, the user's tool folders and the login shell's PATH (asked once by the program's search
// value).
#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::core::system_binary {

// The program's search for executables. Copies share the login shell's PATH: the application
// makes one at start-up and hands it to whoever starts tools.
class ProgramSearch {
public:
    // Knows no home, no PATH and no login shell of the user's.
    ProgramSearch();
    // `home`: the user's home, whose tool folders are searched; none when no home is known.
    // `path` and `shell`: the PATH and SHELL the program was started with (none: unset; a value
    // that is not UTF-8 text counts as unset); without a shell the login shell is /bin/zsh.
    explicit ProgramSearch(std::optional<std::filesystem::path> home, std::optional<std::string> path = std::nullopt,
                           std::optional<std::string> shell = std::nullopt);

    // The first executable file `name` on the augmented path. Empty and relative elements are
    // skipped, so a `node` planted in the current folder is never picked. Blocking on first use.
    std::optional<std::filesystem::path> find(std::string_view name) const;

    // The augmented search path, elements joined with ':'. Rebuilt on every call.
    std::string augmented_path() const;

    // The login shell's PATH, probed on first use (3 s limit) and kept, failure included.
    std::optional<std::string> login_shell_path() const;

private:
    struct ShellPath;
    std::optional<std::filesystem::path> home_;
    std::optional<std::string> path_;
    std::optional<std::string> shell_;
    std::shared_ptr<ShellPath> shell_path_;
};

// Appends unless empty or already present byte for byte.
void push_path_part(std::vector<std::string>& parts, const std::filesystem::path& path);
void push_path_string(std::vector<std::string>& parts, std::string_view text);

// One uncached probe: `shell` -i -l -c 'echo "<marker>${PATH}<marker>"', killed after `timeout`.
std::optional<std::string> probe_login_shell_path(const std::string& shell, std::chrono::milliseconds timeout);

} // namespace pm::core::system_binary
