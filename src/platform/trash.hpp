// platform/trash.hpp: moving files and folders to the desktop trash (freedesktop.org layout:
// <data home>/Trash/files/<name> with <data home>/Trash/info/<name>.trashinfo).
#pragma once
#include "pm/result.hpp"
#include <filesystem>
#include <optional>

namespace pm::platform {

class Trash {
public:
    virtual ~Trash() = default;
    // The error is a description of the failure.
    virtual Result<void> move_to_trash(const std::filesystem::path& path) = 0;
};

// The home trash: $XDG_DATA_HOME/Trash, or ~/.local/share/Trash. Items on another file system
// than the trash are refused rather than copied.
class FreedesktopTrash : public Trash {
public:
    // The trash of `home`: <data_home>/Trash when `data_home` (XDG_DATA_HOME as the program was
    // started with) is absolute, else <home>/.local/share/Trash. Without a home every move fails.
    static FreedesktopTrash of_home(const std::optional<std::filesystem::path>& home,
                                    const std::optional<std::string>& data_home = std::nullopt);
    // A trash kept in `trash_dir` (tests pass one in their HOME).
    explicit FreedesktopTrash(std::filesystem::path trash_dir) : trash_dir_(std::move(trash_dir)) {}
    Result<void> move_to_trash(const std::filesystem::path& path) override;
    // The trash folder in use.
    const std::filesystem::path& trash_dir() const { return trash_dir_; }

private:
    std::filesystem::path trash_dir_;
};

} // namespace pm::platform
