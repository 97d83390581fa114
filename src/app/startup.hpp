// app/startup.hpp: the set-up hook, run once on the main thread when the run loop is ready, and
// the boot line it writes.
#pragma once
#include "app/app_context.hpp"
#include "app/lifecycle.hpp"
#include "app/shared_state.hpp"
#include "pm/result.hpp"
#include "shell/shell.hpp"
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace pm::space {
class SpaceConnector;
}
namespace pm::commands {
struct ResourceSyncLocks;
}

namespace pm::app {

// "[boot] v=... build=... os=... provider=... mcp=... agents=... channels=... scheduled_tasks=...
// proxy=... dir=..."; `data_dir` none when HOME is unknown.
std::string boot_line(const std::optional<std::filesystem::path>& data_dir);

struct SetupContext {
    shell::Shell* shell = nullptr;
    const AppContext* context = nullptr;
    SharedState& state;
    Lifecycle* lifecycle = nullptr;
    std::shared_ptr<space::SpaceConnector> space_connector;
    // The system skills' sync lock, shared with the command that syncs them.
    commands::ResourceSyncLocks* sync_locks = nullptr;
};

// The set-up steps in order. An error (main window, showing it, the menu) aborts start-up.
Result<void> setup(SetupContext& ctx);

} // namespace pm::app
