#include "support/blocking.hpp"
#include "desktop/tray.hpp"
#include "desktop/wake_lock.hpp"
#include "desktop_fixture.hpp"
#include "pm/json.hpp"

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

TEST_F(Tray, ShowMainWindowWithoutAWindowOnlyLogs) {
    on_main([&] { ASSERT_TRUE(shell_->windows().close_window("main")); });
    desktop::show_main_window(*state);
    settle();
    on_main([&] { EXPECT_FALSE(shell_->windows().has_window("main")); });
    // Relabelling before a tray exists is skipped quietly.
    desktop::apply_tray_locale(*state, desktop::Locale::En);
}

using ForcedWakeLock = pm::test::DesktopFixture;

TEST_F(ForcedWakeLock, OneAssertionWhileOnAndTheStoredValueComesBack) {
    write_config(R"({"forceWakeLock":"yes"})");
    EXPECT_FALSE(desktop::should_force_wake_lock(*state));
    write_config(R"({"forceWakeLock":null})");
    EXPECT_FALSE(desktop::should_force_wake_lock(*state));

    desktop::apply_force_wake_lock(*state, true);
    desktop::apply_force_wake_lock(*state, true);
    EXPECT_EQ(wake_locks->acquisitions, 1u);
    EXPECT_EQ(wake_locks->held_count(), 1u);
    EXPECT_EQ(wake_locks->held.begin()->second, "pelloMarix force wake-lock");
    EXPECT_EQ(events->events_named("force-wake-lock-changed").size(), 2u);

    desktop::apply_force_wake_lock(*state, false);
    EXPECT_EQ(wake_locks->held_count(), 0u);

    // A refused assertion still stores and announces "on".
    wake_locks->refuse = true;
    desktop::apply_force_wake_lock(*state, true);
    EXPECT_EQ(wake_locks->held_count(), 0u);
    EXPECT_TRUE(desktop::should_force_wake_lock(*state));
    EXPECT_TRUE(events->events_named("force-wake-lock-changed").back().payload.get<bool>());
    desktop::apply_force_wake_lock(*state, false);  // nothing held, nothing released

    // Start-up takes it again from the file.
    wake_locks->refuse = false;
    write_config(R"({"forceWakeLock":true})");
    desktop::init_from_disk(*state);
    EXPECT_EQ(wake_locks->held_count(), 1u);
}

} // namespace
