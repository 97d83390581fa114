/*
 * Checks the rule for which targets may be opened, and two recorders that take panel and tray
 * requests without a desktop. The panel recorder keeps each accepted request as a line of text,
 * which the test compares in full. The tray recorder hands its deliveries to the function it was
 * built with, so a pick reaches the handler only once that posted function is run.
 */
#include "shell/facility/facility.hpp"
#include "shell/recording_plugins.hpp"

#include <gtest/gtest.h>

namespace shell = pm::shell;

namespace {

TEST(OpenRule, OnlyMailTelephoneAndWebAddresses) {
    struct Case {
        const char* target;
        bool allowed;
    };
    const Case cases[] = {
        {"https://example.org", true}, {"http://a.b", true},     {"mailto:me@x.org", true},
        {"tel:123456", true},          {"https://", false},      {"https://x", false},
        {"file:///etc/passwd", false}, {"/usr/bin/xterm", false}, {"javascript:alert(1)", false},
        {"ftp://host/file", false},    {"mailto:", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(shell::facility::open_target_allowed(c.target), c.allowed);
    }
}

TEST(RecordingPanels, RecordsOperationsOnConvertedWindowsOnly) {
    shell::RecordingPanels panels;
    // Every label but "missing" counts as an existing window, so the two refusals below have
    // different causes: no such window, and a window not yet made a panel.
    panels.set_window_lookup([](const std::string& label) { return label != "missing"; });
    EXPECT_FALSE(panels.to_panel("missing", {"FbBallPanel", false, false}));
    EXPECT_FALSE(panels.set_level("fb-ball", 4));
    ASSERT_TRUE(panels.to_panel("fb-ball", {"FbBallPanel", false, false}));
    ASSERT_TRUE(panels.set_level("fb-ball", 4));
    ASSERT_TRUE(panels.set_style_mask("fb-ball", 128));
    ASSERT_TRUE(panels.set_hides_on_deactivate("fb-ball", false));
    // The list is compared whole, so it also proves that the two refused calls left no line.
    EXPECT_EQ(panels.operations(), (std::vector<std::string>{"fb-ball to_panel FbBallPanel", "fb-ball set_level 4",
                                                             "fb-ball set_style_mask 128",
                                                             "fb-ball set_hides_on_deactivate false"}));
}

TEST(RecordingTray, DeliversOnlyExistingEnabledItems) {
    std::vector<std::function<void()>> posted;
    // Posted functions are only collected here, which lets the test run them at a moment of its
    // choosing.
    shell::RecordingTray tray([&](std::function<void()> fn) { posted.push_back(std::move(fn)); });
    std::vector<std::string> picked;
    tray.on_menu_item([&](const std::string& tray_id, const std::string& item) { picked.push_back(tray_id + "/" + item); });
    shell::TrayOptions options;
    options.menu = {{"show", "Show", true, false}, {"", "", true, true}, {"exit", "Exit", true, false}, {"off", "Off", false, false}};
    ASSERT_TRUE(tray.create(options));
    // The options name no id, so both calls ask for the same tray, known below as "main"; the
    // second is refused while the first exists.
    EXPECT_FALSE(tray.create(options));
    EXPECT_TRUE(tray.activate("main", "exit"));
    EXPECT_FALSE(tray.activate("main", "off"));
    EXPECT_FALSE(tray.activate("main", ""));
    EXPECT_FALSE(tray.activate("other", "exit"));
    // Only the activation of exit was accepted. Had a refused one been posted too, running it here
    // would add a second entry to picked.
    for (auto& fn : posted) fn();
    EXPECT_EQ(picked, std::vector<std::string>{"main/exit"});
}

} // namespace
