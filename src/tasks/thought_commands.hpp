// tasks/thought_commands.hpp: the eight cmd_thought_* IPC commands over the thought store.
#pragma once
#include "pm/result.hpp"
#include "tasks/thought_store.hpp"
#include <filesystem>
#include <memory>

namespace pm::ipc {
class Registry;
}

namespace pm::tasks {

// Opens a folder in the desktop's file manager without waiting for it.
class FolderOpener {
public:
    virtual ~FolderOpener() = default;
    // An error is the system's reason the opener could not be started.
    virtual Result<void> open_folder(const std::filesystem::path& folder) = 0;
};
// The Linux form: `xdg-open <folder>` in its own process group, reaped in the background.
std::shared_ptr<FolderOpener> xdg_folder_opener();

// `opener` null means the Linux opener.
void register_thought_commands(ipc::Registry& registry, std::shared_ptr<ThoughtStore> store,
                               std::shared_ptr<FolderOpener> opener = nullptr);

} // namespace pm::tasks
