// The program's bindings over its own shared state and a headless shell: every command of the
// table reaches a handler (an unbound row would answer NOT_IMPLEMENTED to the front end).
#include "app/command_bindings.hpp"

#include "app/shared_state.hpp"
#include "core/process_cmd.hpp"
#include "im/bot/lifecycle.hpp"
#include "runtime/runtime.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace pm::app {
namespace {

TEST(CommandBindings, EveryRowOfTheTableHasAHandler) {
    test::TempHome home;
    shell::HeadlessSettings settings;
    settings.print_address = false;
    auto shell = shell::HeadlessShell::start(settings);
    ASSERT_TRUE(shell) << shell.error();
    {
        auto state = create_shared_state(Environment{.dirs = home.dirs()}, runtime::this_runtime());
        CommandBindings bound(state, **shell);
        EXPECT_EQ(bound.registry.unbound(), std::vector<std::string_view>{});
        EXPECT_EQ(ipc::command_table().size(), 277u);
        // The chat commands' seams reach back into the state that holds them; the program never
        // tears that state down, a test does.
        if (state.im_bot_env) state.im_bot_env->control = im::bot::ChannelControlSeams::unavailable();
    }
    core::settle_pending_tree_terminations();
}

} // namespace
} // namespace pm::app
