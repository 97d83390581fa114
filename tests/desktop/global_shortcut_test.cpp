#include "desktop/global_shortcut.hpp"
#include "desktop_fixture.hpp"
#include "pm/json.hpp"

namespace desktop = pm::desktop;

namespace {

TEST(Accelerators, ParseIntoModifiersAndOneKey) {
    struct Case {
        const char* text;
        const char* parsed;  // Shortcut::text(), or the error
    };
    const Case cases[] = {
        {"CmdOrCtrl+Shift+M", "Command+Shift+KeyM"},
        {" Cmd + Shift + M ", "Command+Shift+KeyM"},
        {"shift+cmd+shift+m", "Command+Shift+KeyM"},
        {"Ctrl+Alt+F12", "Control+Option+F12"},
        {"F5", "F5"},
        {"Option+/", "Option+Slash"},
        {"Super+ArrowUp", "Command+ArrowUp"},
        {"Cmd+=", "Command+Equal"},
        {"Ctrl+[", "Control+BracketLeft"},
        {"", "[global-shortcut] empty accelerator"},
        {"   ", "[global-shortcut] empty accelerator"},
        {"CmdOrCtrl++", "[global-shortcut] malformed accelerator: 'CmdOrCtrl++'"},
        {"Shift+", "[global-shortcut] malformed accelerator: 'Shift+'"},
        {"Cmd+Foo+", "[global-shortcut] malformed accelerator: 'Cmd+Foo+'"},
        {"Cmd+Shift", "[global-shortcut] missing main key in 'Cmd+Shift'"},
        {"Cmd+A+B", "[global-shortcut] multiple main keys in 'Cmd+A+B'"},
        {"Cmd+A+Foo", "[global-shortcut] multiple main keys in 'Cmd+A+Foo'"},
        {"Cmd+Foo", "[global-shortcut] unsupported key 'foo'"},
        {"Cmd+F13", "[global-shortcut] unsupported key 'f13'"},
        {"Cmd+F0", "[global-shortcut] unsupported key 'f0'"},
        {"Cmd+`", "[global-shortcut] unsupported key '`'"},
        {"Cmd+,", "[global-shortcut] unsupported key ','"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = desktop::parse_accelerator(c.text);
        EXPECT_EQ(parsed ? parsed->text() : parsed.error(), c.parsed);
    }
}

using SummonShortcut = pm::test::DesktopFixture;

TEST_F(SummonShortcut, RegistersTheNewBeforeDroppingTheOldAndARefusalKeepsTheOld) {
    ASSERT_TRUE(desktop::register_summon(*state, "CmdOrCtrl+Shift+M"));
    ASSERT_TRUE(desktop::register_summon(*state, "Ctrl+Alt+K"));
    EXPECT_EQ(shortcuts().calls(), (std::vector<std::string>{"register Command+Shift+KeyM", "register Control+Option+KeyK",
                                                              "unregister Command+Shift+KeyM"}));
    shortcuts().refuse_next_register("taken by another program");
    auto refused = desktop::register_summon(*state, "F5");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "注册失败: taken by another program");
    EXPECT_EQ(shortcuts().registered(), (std::set<std::string>{"Control+Option+KeyK"}));
    EXPECT_EQ(state->current_accelerator, "Ctrl+Alt+K");

    // The same text again: dropped and registered once more.
    ASSERT_TRUE(desktop::register_summon(*state, "Ctrl+Alt+K"));
    EXPECT_EQ(shortcuts().registered(), (std::set<std::string>{"Control+Option+KeyK"}));

    // Switching off checks the text first and keeps the registration when it does not parse.
    EXPECT_FALSE(desktop::set_global_summon_shortcut(*state, false, "Cmd+Foo"));
    EXPECT_EQ(shortcuts().registered().size(), 1u);
    ASSERT_TRUE(desktop::set_global_summon_shortcut(*state, false, "Ctrl+Alt+K"));
    EXPECT_TRUE(shortcuts().registered().empty());
    auto stored = desktop::load_summon_config(*state);
    EXPECT_EQ(stored, (desktop::GlobalSummonConfig{false, "Ctrl+Alt+K"}));
    pm::OrderedJson j;
    to_json(j, stored);
    EXPECT_EQ(j.dump(), R"({"enabled":false,"accelerator":"Ctrl+Alt+K"})");
}

TEST_F(SummonShortcut, StartUpReadsTheStoredChoiceAndAPressTogglesTheWindow) {
    // Only `enabled` stored: unusable as a whole, so the default is registered.
    write_config(R"({"globalSummonShortcut":{"enabled":false}})");
    desktop::setup_on_startup(*state);
    EXPECT_EQ(shortcuts().registered(), (std::set<std::string>{"Command+Shift+KeyM"}));

    ASSERT_TRUE(shortcuts().press("CmdOrCtrl+Shift+M"));
    settle();
    settle();
    EXPECT_TRUE(main_window().visible);
    EXPECT_TRUE(main_window().focused);
    ASSERT_TRUE(shortcuts().press("Shift+Cmd+M"));
    settle();
    EXPECT_FALSE(main_window().visible);
    EXPECT_FALSE(shortcuts().press("Ctrl+Q"));
}

TEST_F(SummonShortcut, AStoredDisabledChoiceRegistersNothing) {
    write_config(R"({"globalSummonShortcut":{"enabled":false,"accelerator":"F5"}})");
    desktop::setup_on_startup(*state);
    EXPECT_TRUE(shortcuts().registered().empty());
    EXPECT_EQ(desktop::load_summon_config(*state), (desktop::GlobalSummonConfig{false, "F5"}));
}

} // namespace
