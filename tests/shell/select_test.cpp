/*
 * Checks how the shell is picked and what happens when the picked one cannot start.
 * choose_shell_kind decides from three plain inputs and is tested as a table, while select_shell
 * takes the settings and returns a shell or an error. The desktop start is a function in the
 * settings, so the last test can count its calls and make it fail without opening a display.
 */
#include "shell/select.hpp"

#include "support/temp_home.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace shell = pm::shell;

namespace {

TEST(ShellSelection, ChoosesByBuildDisplayAndOverride) {
    using K = shell::ShellKind;
    struct Case {
        std::optional<std::string> forced;
        bool display;
        bool gtk_built;
        std::optional<K> expected;  // none: an error
    };
    // A forced name comes first, then whether gtk is built, then the display. An empty name counts
    // as unset. Names must match exactly, so "GTK" is an error, as is "qt" even where headless
    // would have been chosen. Forcing gtk needs the build but no display.
    const Case cases[] = {
        {std::nullopt, false, false, K::Headless},
        {std::nullopt, true, false, K::Headless},  // not built: always headless
        {std::nullopt, true, true, K::Gtk},
        {std::nullopt, false, true, K::Headless},
        {std::string(""), true, true, K::Gtk},
        {std::string("headless"), true, true, K::Headless},
        {std::string("gtk"), false, true, K::Gtk},
        {std::string("gtk"), true, false, std::nullopt},
        {std::string("GTK"), true, true, std::nullopt},
        {std::string("qt"), false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.forced.value_or("<unset>") + (c.display ? " display" : "") + (c.gtk_built ? " gtk" : ""));
        auto kind = shell::choose_shell_kind(c.forced, c.display, c.gtk_built);
        if (c.expected) {
            ASSERT_TRUE(kind) << kind.error();
            EXPECT_EQ(*kind, *c.expected);
        } else {
            EXPECT_FALSE(kind);
        }
    }
}

TEST(ShellSelection, PellomarixShellForcesTheShell) {
    pm::test::TempHome home;
    shell::ShellSettings settings;
    settings.data_dir = home.data_dir();
    settings.print_address = false;
    settings.handle_signals = false;

    // No desktop start is set in these settings, so a forced gtk has nothing to start it. The
    // result must be an error and not a silent change to headless.
    settings.forced = "gtk";
    auto refused = shell::select_shell(settings);
    EXPECT_FALSE(refused);
    settings.forced = "headless";
    auto chosen = shell::select_shell(settings);
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ((*chosen)->kind(), "headless");
}

} // namespace

namespace {

// The program hands the desktop shell's start in; forcing it, or a display, reaches it.
TEST(ShellSelection, TheDesktopShellIsStartedThroughTheGivenStart) {
    pm::test::TempHome home;
    shell::ShellSettings settings;
    settings.data_dir = home.data_dir();
    settings.print_address = false;
    settings.handle_signals = false;
    int started = 0;
    // The start fails every time, which separates the two routes: a forced shell passes this error
    // on, while one chosen for a display falls back.
    settings.start_desktop = [&](const shell::ShellSettings& s) -> pm::Result<std::unique_ptr<shell::Shell>> {
        ++started;
        EXPECT_EQ(s.data_dir, home.data_dir());
        return pm::error("no display here");
    };
    settings.forced = "gtk";
    auto forced = shell::select_shell(settings);
    // Clears the override so that the second half is decided by the display alone.
    settings.forced.reset();
    ASSERT_FALSE(forced);
    EXPECT_EQ(forced.error(), "no display here");
    EXPECT_EQ(started, 1);

    // Chosen for a display it cannot open, the desktop shell gives way to the headless one.
    settings.display = true;
    settings.display_name = ":9999";
    auto chosen = shell::select_shell(settings);
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ((*chosen)->kind(), "headless");
    // The second start shows that the desktop shell was tried first; a headless shell picked
    // straight away would leave the count at 1.
    EXPECT_EQ(started, 2);
}

} // namespace
