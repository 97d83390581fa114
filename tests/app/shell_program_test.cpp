/*
 * Runs desktop_program_for over a table of override, display and installation states, each in a
 * fresh temporary home holding a headless executable and, depending on the row, a desktop one
 * beside it. The result has three outcomes: an error, an empty optional for staying headless, or
 * the path of the desktop program. Files and permissions must be in place before the call, because
 * the choice depends on what is on disk.
 */
#include "app/shell_program.hpp"
#include "support/temp_home.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace pm;

namespace {

enum class Desktop { Installed, NotExecutable, Absent };

// The headless program stays, or names the desktop program beside it, by the override, the
// display and what is installed there.
TEST(ShellProgram, TheDesktopProgramBesideIsChosenByOverrideDisplayAndInstallation) {
    struct Case {
        std::optional<std::string> forced;
        bool display;
        Desktop desktop;
        std::optional<bool> becomes_desktop;  // none: an error
    };
    // An empty override acts like an unset one. Unset with a missing or non-executable desktop
    // program quietly stays headless, while "gtk" turns the same state into an error; "gtk" also
    // wins without a display.
    const Case cases[] = {
        {std::nullopt, true, Desktop::Installed, true},
        {std::nullopt, false, Desktop::Installed, false},
        {std::string(""), true, Desktop::Installed, true},
        {std::string("headless"), true, Desktop::Installed, false},
        {std::string("gtk"), false, Desktop::Installed, true},
        {std::nullopt, true, Desktop::Absent, false},
        {std::nullopt, true, Desktop::NotExecutable, false},
        {std::string("gtk"), true, Desktop::Absent, std::nullopt},
        {std::string("gtk"), true, Desktop::NotExecutable, std::nullopt},
        {std::string("qt"), true, Desktop::Installed, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.forced.value_or("<unset>") + (c.display ? " display " : " ") + std::to_string(int(c.desktop)));
        test::TempHome home;
        auto bin = home.path() / "bin";
        fs::create_directories(bin);
        auto executable = bin / "pellomarix";
        std::ofstream(executable) << "#!/bin/sh\n";
        // A file made through ofstream gets no execute bits, so they are set explicitly.
        fs::permissions(executable, fs::perms(0755));
        auto desktop = bin / "pellomarix-gtk";
        if (c.desktop != Desktop::Absent) {
            std::ofstream(desktop) << "#!/bin/sh\n";
            fs::permissions(desktop, fs::perms(c.desktop == Desktop::Installed ? 0755 : 0644));
        }
        auto program = app::desktop_program_for(c.forced, c.display, executable);
        if (!c.becomes_desktop) {
            ASSERT_FALSE(program);
            // A forced desktop program that is not there says what is wrong with it, and where.
            if (c.desktop == Desktop::Absent)
                EXPECT_EQ(program.error(), "PELLOMARIX_SHELL=gtk, but the desktop program pellomarix-gtk is missing: it was "
                                           "looked for at " + desktop.string());
            else if (c.desktop == Desktop::NotExecutable)
                EXPECT_EQ(program.error(), "PELLOMARIX_SHELL=gtk, but the desktop program " + desktop.string() + " is not executable");
            // An unknown override such as "qt" reaches this point with only the failure checked,
            // not its message.
            continue;
        }
        ASSERT_TRUE(program) << program.error();
        // Success alone doesn't mean a switch: the inner optional holds the desktop path, or
        // nothing when the headless program stays.
        if (*c.becomes_desktop) EXPECT_EQ(*program, std::optional<fs::path>(desktop));
        else EXPECT_EQ(*program, std::nullopt);
    }
}

} // namespace
