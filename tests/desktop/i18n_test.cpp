#include "desktop/i18n.hpp"
#include "desktop/tray.hpp"
#include "desktop_fixture.hpp"
#include "pm/json.hpp"

#include <map>

namespace desktop = pm::desktop;
using desktop::Locale;
using desktop::UiLanguage;

namespace {

TEST(UiLanguageSetting, ReadsTheStoredValueWithItsFallBacks) {
    pm::test::TempHome home;
    auto path = home.data_dir() / "config.json";
    EXPECT_EQ(desktop::current_ui_language(std::nullopt), UiLanguage::System);
    EXPECT_EQ(desktop::current_ui_language(path), UiLanguage::System);  // no file
    struct Case {
        const char* text;
        UiLanguage expected;
    };
    const Case cases[] = {
        {"{}", UiLanguage::ZhCn},
        {"{not json", UiLanguage::ZhCn},
        {R"({"uiLanguage":"en-US"})", UiLanguage::EnUs},
        {"\xEF\xBB\xBF{\"uiLanguage\":\"zh-CN\"}", UiLanguage::ZhCn},
        {R"({"uiLanguage":"fr"})", UiLanguage::System},
        {R"({"uiLanguage":"zh-cn"})", UiLanguage::System},
        {R"({"uiLanguage":"system"})", UiLanguage::System},
        {R"({"uiLanguage":7})", UiLanguage::ZhCn},
    };
    std::filesystem::create_directories(home.data_dir());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::ofstream(path, std::ios::trunc) << c.text;
        EXPECT_EQ(desktop::current_ui_language(path), c.expected);
    }
}

TEST(UiLanguageSetting, EffectiveLocaleFollowsThePreferredLanguagesThenTheLocaleVariables) {
    struct Case {
        desktop::LocaleVariables variables;  // LANGUAGE, LC_ALL, LC_MESSAGES, LANG
        Locale expected;
    };
    const Case cases[] = {
        {{}, Locale::En},
        {{"zh_CN:en", {}, {}, {}}, Locale::Zh},
        {{"zh-Hant-TW", {}, {}, {}}, Locale::Zh},
        {{"en_US:zh_CN", {}, {}, "zh_CN.UTF-8"}, Locale::En},
        {{"", "", {}, "zh_CN.UTF-8"}, Locale::Zh},
        {{{}, "C", {}, "zh_CN.UTF-8"}, Locale::En},
        {{{}, {}, "zh_TW.UTF-8", {}}, Locale::Zh},
        {{{}, {}, {}, "zh.UTF-8"}, Locale::En},
        {{{}, {}, {}, " zh "}, Locale::Zh},
        {{":zh", {}, {}, {}}, Locale::En},  // an empty first entry is no Chinese
    };
    for (const auto& c : cases) {
        const auto system = desktop::system_locale(c.variables);
        EXPECT_EQ(system, c.expected);
        EXPECT_EQ(desktop::effective_locale(UiLanguage::System, system), c.expected);
    }
    for (auto system : {Locale::Zh, Locale::En}) {
        EXPECT_EQ(desktop::effective_locale(UiLanguage::ZhCn, system), Locale::Zh);
        EXPECT_EQ(desktop::effective_locale(UiLanguage::EnUs, system), Locale::En);
    }
}

TEST(UiTexts, KnownKeysInBothLocalesAndUnknownKeysAsThemselves) {
    EXPECT_EQ(desktop::t("tray.exit", Locale::Zh), "退出");
    EXPECT_EQ(desktop::t("tray.exit", Locale::En), "Quit");
    EXPECT_EQ(desktop::t("notification.sessionErrorTitle", Locale::En), "Pellomarix - Task failed");
    EXPECT_EQ(desktop::t("tray.unknown", Locale::Zh), "tray.unknown");
    EXPECT_EQ(desktop::t("tray.unknown", Locale::En), "tray.unknown");
}

using UiLanguageChange = pm::test::DesktopFixture;

TEST_F(UiLanguageChange, StoresRelabelsTheTrayAndTellsTheFrontEnd) {
    write_config(R"({"uiLanguage":"zh-CN"})");
    on_main([&] { ASSERT_TRUE(desktop::setup_tray(*state)); });
    EXPECT_EQ(tray().icon("main")->options.menu[0].label, "打开Pellomarix");

    auto payload = desktop::apply_ui_language(*state, UiLanguage::EnUs);
    ASSERT_TRUE(payload) << payload.error();
    EXPECT_EQ(payload->ui_language, "en-US");
    EXPECT_EQ(payload->locale, "en-US");
    auto menu = tray().icon("main")->options.menu;
    EXPECT_EQ(menu[0].label, "Open Pellomarix");
    EXPECT_EQ(menu[1].label, "Settings");
    EXPECT_EQ(menu[3].label, "Prevent computer sleep");
    EXPECT_EQ(menu[5].label, "Quit");
    EXPECT_EQ(tray().icon("main")->options.tooltip, "Pellomarix");
    auto changed = events->events_named("ui-language-changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].ordered_payload.dump(), R"({"uiLanguage":"en-US","locale":"en-US"})");
    EXPECT_EQ(desktop::current_ui_language(state->config_path()), UiLanguage::EnUs);

    // The same value again writes nothing, but still mirrors.
    auto before = std::filesystem::last_write_time(*state->config_path());
    ASSERT_TRUE(desktop::apply_ui_language(*state, UiLanguage::EnUs));
    EXPECT_EQ(std::filesystem::last_write_time(*state->config_path()), before);
    EXPECT_EQ(events->events_named("ui-language-changed").size(), 2u);

    // Another program changes the file; a sync mirrors it.
    write_config(R"({"uiLanguage":"zh-CN"})");
    auto synced = desktop::sync_ui_language_from_config(*state);
    EXPECT_EQ(synced.ui_language, "zh-CN");
    EXPECT_EQ(tray().icon("main")->options.menu[5].label, "退出");
}

TEST_F(UiLanguageChange, WithoutAHomeTheChangeFailsAndNothingIsMirrored) {
    desktop::DesktopState homeless(std::nullopt);
    auto changed = desktop::apply_ui_language(homeless, UiLanguage::EnUs);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), "[i18n] cannot resolve data dir");
}

} // namespace
