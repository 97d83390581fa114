/*
 * Checks that registering the workspace file commands binds the table rows owned by
 * "workspace_files" and leaves services.watchers set.
 */
#include "workspace_files/commands.hpp"

#include "ipc/registry.hpp"
#include "platform/trash.hpp"
#include "support/recording_opener.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace pm::workspace_files {
namespace {

TEST(WorkspaceFileCommands, EveryCommandOfTheServiceIsBound) {
    pm::test::TempHome home;
    ipc::Registry registry;
    pm::test::RecordingOpener opener;
    platform::FreedesktopTrash trash{home.path() / "Trash"};
    WorkspaceFileServices services{opener, trash, {}, {}, {}, home.path()};
    register_workspace_file_commands(registry, services);
    std::size_t owned = 0;
    for (const auto& row : ipc::command_table()) {
        if (row.owner != "workspace_files") continue;
        ++owned;
        EXPECT_TRUE(registry.is_bound(row.name)) << row.name;
    }
    // Without this count the loop would also pass if no row matched; adding or removing a command
    // means changing the number.
    EXPECT_EQ(owned, 37u);
    EXPECT_TRUE(services.watchers);
}

} // namespace
} // namespace pm::workspace_files
