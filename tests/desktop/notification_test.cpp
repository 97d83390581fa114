#include "desktop/notification.hpp"
#include "desktop/notification_badge.hpp"
#include "desktop/tray.hpp"
#include "desktop_fixture.hpp"
#include "pm/json.hpp"

namespace desktop = pm::desktop;
using namespace std::chrono_literals;

namespace {

TEST(NotificationNavigation, KeepsATabOrASessionWithItsWorkspace) {
    using O = std::optional<std::string>;
    struct Case {
        O tab, session, workspace;
        bool kept;
    };
    const Case cases[] = {
        {"t1", {}, {}, true},
        {{}, "s1", "/w", true},
        {{}, "s1", {}, false},
        {{}, {}, "/w", false},
        {"  ", "s1", {}, false},
        {" t1 ", {}, "  ", true},
        {{}, {}, {}, false},
    };
    for (const auto& c : cases) {
        auto nav = desktop::make_navigation(c.tab, c.session, c.workspace);
        EXPECT_EQ(nav.has_value(), c.kept);
    }
    auto nav = desktop::make_navigation(" t1 ", std::nullopt, "  ");
    ASSERT_TRUE(nav);
    EXPECT_EQ(*nav->tab_id, "t1");
    EXPECT_FALSE(nav->workspace_path);
    pm::OrderedJson payload;
    to_json(payload, *nav);
    EXPECT_EQ(payload.dump(), R"({"tabId":"t1"})");
    EXPECT_EQ(desktop::navigation_text(*nav), R"(tab_id=Some("t1") session_id=None workspace_path=None)");
}

TEST(NotificationPreferences, FirstPresentKeyDecidesAndBadFilesGiveTheDefaults) {
    pm::test::TempHome home;
    auto path = home.data_dir() / "config.json";
    std::filesystem::create_directories(home.data_dir());
    using P = desktop::NotificationPrefs;
    struct Case {
        const char* text;
        P expected;
    };
    const Case cases[] = {
        {"{}", {true, true, false}},
        {R"({"osNotifications":false,"cronNotifications":true})", {false, true, false}},
        {R"({"cronNotifications":false})", {false, true, false}},
        {R"({"notificationSound":false,"notificationBadge":true})", {true, false, true}},
        {"\xEF\xBB\xBF{\"notificationBadge\":true}", {true, true, true}},
        {"not json", {true, true, false}},
        {R"({"osNotifications":"no","notificationBadge":true})", {true, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::ofstream(path, std::ios::trunc) << c.text;
        EXPECT_EQ(desktop::read_notification_prefs(path), c.expected);
    }
    EXPECT_EQ(desktop::read_notification_prefs(std::nullopt), (P{true, true, false}));
}

TEST(NotificationBadge, LabelsAndIncrementWireForm) {
    EXPECT_EQ(desktop::badge_label(0), std::nullopt);
    EXPECT_EQ(desktop::badge_label(1), "1");
    EXPECT_EQ(desktop::badge_label(99), "99");
    EXPECT_EQ(desktop::badge_label(100), "99+");
    EXPECT_EQ(desktop::badge_label(4294967295u), "99+");
    desktop::NotificationBadgeIncrement session{"session-completion:s:t", "session-completion", 1700000000000,
                                                desktop::NotificationBadgeTarget::session("s", "/w")};
    pm::OrderedJson j;
    to_json(j, session);
    EXPECT_EQ(j.dump(), R"({"id":"session-completion:s:t","source":"session-completion","createdAt":1700000000000,)"
                        R"("target":{"type":"session","session_id":"s","workspace_path":"/w"}})");
    desktop::NotificationBadgeIncrement task{"task:1", "task-center", 5, desktop::NotificationBadgeTarget::task_center({})};
    to_json(j, task);
    EXPECT_EQ(j["target"].dump(), R"({"type":"task-center"})");
}

class Toasts : public pm::test::DesktopFixture {
protected:
    void SetUp() override {
        DesktopFixture::SetUp();
        state->set_clock([this] { return clock_now; });
    }
    pm::bridges::SessionCompletionTerminal completion(std::string turn) {
        pm::bridges::SessionCompletionTerminal record;
        record.session_id = "s1";
        record.workspace_path = "/w";
        record.turn_id = std::move(turn);
        record.origin = {"user", "chat"};
        return record;
    }
    std::chrono::steady_clock::time_point clock_now = std::chrono::steady_clock::time_point{} + 1000s;
};

TEST_F(Toasts, PendingClickIsFreshForThirtySecondsAndAmbiguousWhenTwoClash) {
    auto to = [](const char* tab) { return *desktop::make_navigation(tab, std::nullopt, std::nullopt); };
    struct Step {
        std::chrono::milliseconds after;
        const char* queue;  // null: take
        std::optional<std::string> taken;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"fresh at exactly 30 s", {{0ms, "a", {}}, {30000ms, nullptr, "a"}}},
        {"expired after 30 s", {{0ms, "a", {}}, {30001ms, nullptr, std::nullopt}}},
        {"two within 30 s clash", {{0ms, "a", {}}, {10000ms, "b", {}}, {0ms, nullptr, std::nullopt}}},
        {"a later one replaces an expired one", {{0ms, "a", {}}, {31000ms, "b", {}}, {0ms, nullptr, "b"}}},
        {"ambiguity ends after 30 s", {{0ms, "a", {}}, {1000ms, "b", {}}, {31000ms, "c", {}}, {0ms, nullptr, "c"}}},
        {"ambiguity holds within 30 s", {{0ms, "a", {}}, {1000ms, "b", {}}, {20000ms, "c", {}}, {0ms, nullptr, std::nullopt}}},
        {"taking empties", {{0ms, "a", {}}, {0ms, nullptr, "a"}, {0ms, nullptr, std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state->pending_click = desktop::PendingEmpty{};
        for (const auto& step : c.steps) {
            clock_now += step.after;
            if (step.queue) {
                desktop::queue_pending_click(*state, to(step.queue));
                continue;
            }
            auto taken = desktop::take_pending_click(*state);
            EXPECT_EQ(taken ? taken->tab_id : std::nullopt, step.taken);
        }
    }
}

TEST_F(Toasts, CompletionWithTheWindowHiddenShowsOneToastCountsAndLeadsBackOnActivation) {
    write_config(R"({"notificationBadge":true,"uiLanguage":"en-US"})");
    desktop::submit_session_completion(*state, completion("turn-1"));
    auto shown = toasts().shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Pellomarix - Task complete");
    EXPECT_EQ(shown[0].body, "Please review the result");
    EXPECT_EQ(shown[0].sound, "NSUserNotificationDefaultSoundName");
    auto increments = events->events_named("notification:badge-increment");
    ASSERT_EQ(increments.size(), 1u);
    EXPECT_EQ(increments[0].payload["id"], "session-completion:s1:turn-1");
    EXPECT_EQ(increments[0].payload["target"]["type"], "session");

    EXPECT_TRUE(desktop::on_window_activated_externally(*state));
    auto clicks = events->events_named("notification:click");
    ASSERT_EQ(clicks.size(), 1u);
    EXPECT_EQ(clicks[0].ordered_payload.dump(), R"({"sessionId":"s1","workspacePath":"/w"})");
    EXPECT_FALSE(desktop::on_window_activated_externally(*state));
}

TEST_F(Toasts, CompletionWhileTheWindowIsFocusedOrByAnOwnerShowsNothing) {
    write_config(R"({"notificationBadge":true})");
    on_main([&] {
        ASSERT_TRUE(shell_->windows().show_window("main"));
        ASSERT_TRUE(shell_->windows().focus_window("main"));
    });
    desktop::submit_session_completion(*state, completion("turn-1"));
    EXPECT_TRUE(toasts().shown().empty());
    EXPECT_TRUE(events->events_named("notification:badge-increment").empty());
    EXPECT_FALSE(desktop::take_pending_click(*state));

    // Visible but not focused: shown.
    on_main([&] { ASSERT_TRUE(shell_->windows().hide_window("main")); });
    on_main([&] { ASSERT_TRUE(shell_->windows().show_window("main")); });
    desktop::submit_session_completion(*state, completion("turn-2"));
    EXPECT_EQ(toasts().shown().size(), 1u);

    struct Case {
        std::optional<pm::bridges::SessionCompletionTurnOwner> owner;
        pm::bridges::SessionCompletionOrigin origin;
        bool eligible;
    };
    const Case cases[] = {
        {pm::bridges::SessionCompletionTurnOwner{"task", "t"}, {"user", "chat"}, false},
        {pm::bridges::SessionCompletionTurnOwner{"goal", "g"}, {"user", "chat"}, false},
        {pm::bridges::SessionCompletionTurnOwner{"Task", "t"}, {"user", "chat"}, true},
        {std::nullopt, {"automation", "chat"}, false},
        {std::nullopt, {"agent-channel", "chat"}, false},
        {std::nullopt, {"user", "cron"}, false},
        {std::nullopt, {"user", "channel_heartbeat"}, false},
        {std::nullopt, {"user", "Cron"}, true},
    };
    for (const auto& c : cases) {
        auto record = completion("x");
        record.turn_owner = c.owner;
        record.origin = c.origin;
        EXPECT_EQ(desktop::is_generic_session_completion_eligible(record), c.eligible) << c.origin.surface;
    }
}

TEST_F(Toasts, PreferencesSilenceOrSuppressAndTheBadgeFollowsTheFrontEnd) {
    write_config(R"({"notificationSound":false})");
    desktop::show_with_navigation_target_inner(*state, "T", "B", desktop::make_navigation("tab", {}, {}),
                                               desktop::NotificationBadgeIncrement{});
    ASSERT_EQ(toasts().shown().size(), 1u);
    EXPECT_FALSE(toasts().shown()[0].sound);
    EXPECT_TRUE(events->events_named("notification:badge-increment").empty());  // badge off by default

    write_config(R"({"osNotifications":false,"notificationBadge":true})");
    desktop::show_with_navigation_target_inner(*state, "T2", "B", std::nullopt, desktop::NotificationBadgeIncrement{});
    EXPECT_EQ(toasts().shown().size(), 1u);
    EXPECT_TRUE(events->events_named("notification:badge-increment").empty());

    // Before the tray exists only the icon badge is set; then the tray title too.
    desktop::set_notification_badge(*state, 7, true);
    EXPECT_EQ(toasts().badge(), "7");
    on_main([&] { ASSERT_TRUE(desktop::setup_tray(*state)); });
    desktop::set_notification_badge(*state, 120, true);
    EXPECT_EQ(toasts().badge(), "99+");
    EXPECT_EQ(tray().icon("main")->options.title, "99+");
    EXPECT_TRUE(tray().icon("main")->options.icon_is_template);
    desktop::set_notification_badge(*state, 7, false);
    EXPECT_EQ(toasts().badge(), std::nullopt);
    EXPECT_EQ(tray().icon("main")->options.title, "");
}

} // namespace
