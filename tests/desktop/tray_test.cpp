#include "support/blocking.hpp"
#include "desktop/tray.hpp"
#include "desktop/wake_lock.hpp"
#include "desktop_fixture.hpp"
#include "pm/json.hpp"
#include "support/log_capture.hpp"

#include <filesystem>
#include <fstream>

namespace desktop = pm::desktop;
using namespace std::chrono_literals;

namespace {
using pm::test::eventually;

using Tray = pm::test::DesktopFixture;

TEST_F(Tray, BuildsTheMenuInTheUiLocaleWithTheStoredWakeLockTick) {
    write_config(R"({"uiLanguage":"en-US","forceWakeLock":true})");
    on_main([&] { ASSERT_TRUE(desktop::setup_tray(*state)); });
    auto icon = tray().icon("main");
    ASSERT_TRUE(icon);
    const auto& o = icon->options;
    EXPECT_EQ(o.tooltip, "Pellomarix");
    EXPECT_EQ(o.title, "");
    EXPECT_TRUE(o.icon_is_template);
    EXPECT_FALSE(o.menu_on_left_click);
    EXPECT_TRUE(desktop::check_tray_icon(o.icon_png));
    ASSERT_EQ(o.menu.size(), 6u);
    const char* ids[] = {"open", "settings", "", "force_wake_lock", "", "exit"};
    const char* labels[] = {"Open Pellomarix", "Settings", "", "Prevent computer sleep", "", "Quit"};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(o.menu[i].id, ids[i]);
        EXPECT_EQ(o.menu[i].label, labels[i]);
        EXPECT_EQ(o.menu[i].separator, i == 2 || i == 4);
    }
    EXPECT_TRUE(o.menu[3].check);
    EXPECT_TRUE(o.menu[3].checked);
    EXPECT_FALSE(desktop::check_tray_icon("not a png"));
}

TEST_F(Tray, ClicksAndItemsReachTheWindowTheFrontEndAndTheWakeLock) {
    on_main([&] { ASSERT_TRUE(desktop::setup_tray(*state)); });
    // A right click opens the menu only.
    ASSERT_TRUE(tray().click("main", pm::shell::TrayClick::Right));
    settle();
    EXPECT_EQ(tray().menu_openings("main"), 1u);
    EXPECT_FALSE(main_window().visible);
    // A left click shows and focuses the window without the menu.
    ASSERT_TRUE(tray().click("main", pm::shell::TrayClick::Left));
    settle();
    settle();
    EXPECT_EQ(tray().menu_openings("main"), 1u);
    EXPECT_TRUE(main_window().visible);
    EXPECT_TRUE(main_window().focused);

    on_main([&] { ASSERT_TRUE(shell_->windows().hide_window("main")); });
    ASSERT_TRUE(tray().activate("main", "settings"));
    ASSERT_TRUE(events->wait_for_event("tray:open-settings"));
    EXPECT_TRUE(events->events_named("tray:open-settings")[0].payload.is_null());
    EXPECT_TRUE(main_window().visible);

    // The check item flips itself; the change is applied on the blocking pool.
    ASSERT_TRUE(tray().activate("main", "force_wake_lock"));
    ASSERT_TRUE(events->wait_for_event("force-wake-lock-changed"));
    EXPECT_TRUE(events->events_named("force-wake-lock-changed")[0].payload.get<bool>());
    EXPECT_TRUE(eventually([&] { return wake_locks->held_count() == 1; }));
    EXPECT_TRUE(desktop::should_force_wake_lock(*state));
    EXPECT_TRUE(*tray().item_checked("main", "force_wake_lock"));

    ASSERT_TRUE(tray().activate("main", "force_wake_lock"));
    ASSERT_EQ(events->wait_for_events("force-wake-lock-changed", 2).size(), 2u);
    EXPECT_TRUE(eventually([&] { return wake_locks->held_count() == 0; }));
    EXPECT_FALSE(desktop::should_force_wake_lock(*state));
}

// A switch that cannot be stored changes nothing: the command answers the error, and the tray,
// whose item turned itself at the click, logs it and turns the item back.
TEST_F(Tray, AWakeLockSwitchThatCannotBeStoredChangesNothing) {
    on_main([&] { ASSERT_TRUE(desktop::setup_tray(*state)); });
    ASSERT_TRUE(tray().set_item_checked("main", "force_wake_lock", false));
    // Where the data folder would be there is a file: config.json cannot be written.
    std::filesystem::remove_all(home.data_dir());
    std::ofstream(home.data_dir()) << "not a folder";
    pm::test::LogCapture log;

    auto applied = desktop::apply_force_wake_lock(*state, true);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().rfind("[force-wake-lock] persist failed: ", 0), 0u) << applied.error();

    ASSERT_TRUE(tray().activate("main", "force_wake_lock"));
    ASSERT_TRUE(log.wait_for("[force-wake-lock] persist failed: ")) << log.all();
    EXPECT_TRUE(eventually([&] {
        auto checked = tray().item_checked("main", "force_wake_lock");
        return checked && !*checked;
    }));
    EXPECT_EQ(wake_locks->acquisitions, 0u);
    EXPECT_TRUE(events->events_named("force-wake-lock-changed").empty());
    EXPECT_FALSE(log.has("[force-wake-lock] acquired (user opted in)"));
}

TEST_F(Tray, ShowMainWindowWithoutAWindowOnlyLogs) {
    pm::test::LogCapture log;
    on_main([&] { ASSERT_TRUE(shell_->windows().close_window("main")); });
    desktop::show_main_window(*state);
    settle();
    on_main([&] { EXPECT_FALSE(shell_->windows().has_window("main")); });
    EXPECT_EQ(log.count("[Tray] show_main_window requested but main window is missing"), 1u) << log.all();
    EXPECT_FALSE(desktop::show_main_window_now(*state));
    // Relabelling before a tray exists is skipped quietly.
    desktop::apply_tray_locale(*state, desktop::Locale::En);
}

// A closed main window is opened again by the application's opener, then shown and focused; the
// caller on the main thread learns that it is in front. An opener that fails leaves no window.
TEST_F(Tray, ShowMainWindowOpensAClosedWindowAgain) {
    pm::test::LogCapture log;
    std::atomic<int> opened{0};
    std::atomic<bool> refuse{false};
    state->set_main_window_opener([&](pm::shell::Shell& shell) -> pm::Result<void> {
        ++opened;
        if (refuse) return pm::error("the display is gone");
        pm::shell::WindowOptions main;
        main.label = "main";
        main.title = "again";
        main.visible = false;
        return shell.windows().create_window(main);
    });
    // A window that is there is only shown.
    desktop::show_main_window(*state);
    settle();
    EXPECT_EQ(opened, 0);

    on_main([&] { ASSERT_TRUE(shell_->windows().close_window("main")); });
    desktop::show_main_window(*state);  // from this thread: done on the main thread
    settle();
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(main_window().title, "again");
    EXPECT_TRUE(main_window().visible);
    EXPECT_TRUE(main_window().focused);
    EXPECT_TRUE(log.has("[Tray] show_main_window: main window is missing, opening it again")) << log.all();
    EXPECT_TRUE(log.has("[Tray] show_main_window end show_ok=true unminimize_ok=true focus_ok=true visible=true focused=true"))
        << log.all();

    bool shown = false;
    on_main([&] {
        ASSERT_TRUE(shell_->windows().close_window("main"));
        shown = desktop::show_main_window_now(*state);
    });
    EXPECT_TRUE(shown);
    EXPECT_EQ(opened, 2);

    refuse = true;
    on_main([&] {
        ASSERT_TRUE(shell_->windows().close_window("main"));
        shown = desktop::show_main_window_now(*state);
    });
    EXPECT_FALSE(shown);
    on_main([&] { EXPECT_FALSE(shell_->windows().has_window("main")); });
    EXPECT_TRUE(log.has("[Tray] show_main_window requested but main window is missing; opening it again failed: the display is gone"))
        << log.all();
}

using ForcedWakeLock = pm::test::DesktopFixture;

TEST_F(ForcedWakeLock, OneAssertionWhileOnAndTheStoredValueComesBack) {
    write_config(R"({"forceWakeLock":"yes"})");
    EXPECT_FALSE(desktop::should_force_wake_lock(*state));
    write_config(R"({"forceWakeLock":null})");
    EXPECT_FALSE(desktop::should_force_wake_lock(*state));

    ASSERT_TRUE(desktop::apply_force_wake_lock(*state, true));
    ASSERT_TRUE(desktop::apply_force_wake_lock(*state, true));
    EXPECT_EQ(wake_locks->acquisitions, 1u);
    EXPECT_EQ(wake_locks->held_count(), 1u);
    EXPECT_EQ(wake_locks->held.begin()->second, "pelloMarix force wake-lock");
    EXPECT_EQ(events->events_named("force-wake-lock-changed").size(), 2u);

    ASSERT_TRUE(desktop::apply_force_wake_lock(*state, false));
    EXPECT_EQ(wake_locks->held_count(), 0u);

    // A refused assertion still stores and announces "on".
    wake_locks->refuse = true;
    ASSERT_TRUE(desktop::apply_force_wake_lock(*state, true));
    EXPECT_EQ(wake_locks->held_count(), 0u);
    EXPECT_TRUE(desktop::should_force_wake_lock(*state));
    EXPECT_TRUE(events->events_named("force-wake-lock-changed").back().payload.get<bool>());
    ASSERT_TRUE(desktop::apply_force_wake_lock(*state, false));  // nothing held, nothing released

    // Start-up takes it again from the file.
    wake_locks->refuse = false;
    write_config(R"({"forceWakeLock":true})");
    desktop::init_from_disk(*state);
    EXPECT_EQ(wake_locks->held_count(), 1u);
}

} // namespace
