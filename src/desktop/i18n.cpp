/*
 * Turns the stored language setting into one of two locales and looks up native texts for it. The
 * setting names a language or follows the system, in which case effective_locale falls back on the
 * locale that system_locale derives from environment values. Changes made here go through
 * apply_ui_language, outside changes through sync_ui_language_from_config, and both end in mirror,
 * which relabels the tray and sends the event. Both hold state.ui_language_mirror throughout, so
 * announcements follow the order of the changes.
 */
#include "desktop/i18n.hpp"

#include "core/config_io.hpp"
#include "core/logger.hpp"
#include "desktop/desktop_state.hpp"
#include "desktop/tray.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>

namespace pm::desktop {

using core::LogLevel;
using core::unified_log;

namespace {

struct Text {
    std::string_view key;
    std::string_view zh;
    std::string_view en;
};

// The count must match the rows: spare slots would have empty keys, and t("") would match one.
constexpr std::array<Text, 10> kTexts{{
    {"tray.open", "打开Pellomarix", "Open Pellomarix"},
    {"tray.settings", "设置", "Settings"},
    {"tray.forceWakeLock", "阻止电脑睡眠", "Prevent computer sleep"},
    {"tray.exit", "退出", "Quit"},
    {"notification.sessionCompleteTitle", "Pellomarix - 任务完成", "Pellomarix - Task complete"},
    {"notification.sessionCompleteBody", "请您查看结果", "Please review the result"},
    {"notification.sessionStoppedTitle", "Pellomarix - 任务已停止", "Pellomarix - Task stopped"},
    {"notification.sessionStoppedBody", "请您查看当前结果", "Please review the current result"},
    {"notification.sessionErrorTitle", "Pellomarix - 任务失败", "Pellomarix - Task failed"},
    {"notification.sessionErrorBody", "请您查看错误详情", "Please review the error details"},
}};

UiLanguage read_setting(const std::filesystem::path& path) {
    auto read = core::read_config_file(path);
    // Only a file that is not there follows the system; one that cannot be read is Chinese.
    if (!read && read.error().code == ENOENT) return UiLanguage::System;
    // A failed read becomes a null value, which the object test below turns into Chinese.
    const Json parsed = read ? std::move(*read) : Json();
    if (!parsed.is_object()) return UiLanguage::ZhCn;
    auto it = parsed.find("uiLanguage");
    if (it == parsed.end()) return UiLanguage::ZhCn;
    // null reads as a missing key, another type as a parse error: Chinese either way.
    if (!it->is_string()) return UiLanguage::ZhCn;
    return ui_language_from_wire(it->get_ref<const std::string&>());
}

// Brings a locale name to the form system_locale compares: " zh_CN.UTF-8" becomes "zh-cn.utf-8".
// The casts to unsigned char matter because isspace and tolower are undefined for negative char
// values.
std::string normalise_candidate(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    std::string out(text);
    for (auto& c : out) {
        if (c == '_') c = '-';
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

} // namespace

std::string_view wire_name(UiLanguage language) {
    switch (language) {
    case UiLanguage::ZhCn: return "zh-CN";
    case UiLanguage::EnUs: return "en-US";
    case UiLanguage::System: break;
    }
    return "system";
}

std::string_view wire_name(Locale locale) { return locale == Locale::Zh ? "zh-CN" : "en-US"; }

UiLanguage ui_language_from_wire(std::string_view value) {
    if (value == "zh-CN") return UiLanguage::ZhCn;
    if (value == "en-US") return UiLanguage::EnUs;
    return UiLanguage::System;
}

UiLanguage current_ui_language(const std::optional<std::filesystem::path>& config_path) {
    if (!config_path) return UiLanguage::System;
    auto language = read_setting(*config_path);
    unified_log(LogLevel::Debug, "[i18n] disk: uiLanguage=" + std::string(wire_name(language)));
    return language;
}

Locale system_locale(const LocaleVariables& variables) {
    // An empty first entry still counts as a candidate: "en:zh_CN" gives "en" and ":zh" gives "",
    // both English without a look at the other variables.
    std::optional<std::string> candidate;
    // The preferred-language list: its first entry, empty when the list is.
    if (const auto& list = variables.language; list && !list->empty()) candidate = list->substr(0, list->find(':'));
    if (!candidate) {
        for (const auto* value : {&variables.lc_all, &variables.lc_messages, &variables.lang}) {
            if (*value && !(*value)->empty()) {
                candidate = **value;
                break;
            }
        }
    }
    if (!candidate) return Locale::En;
    auto normal = normalise_candidate(*candidate);
    // The dash is part of the test, so "zh-tw" is Chinese while a longer code such as "zho" is
    // English.
    return normal == "zh" || normal.rfind("zh-", 0) == 0 ? Locale::Zh : Locale::En;
}

Locale effective_locale(UiLanguage language, Locale system) {
    if (language == UiLanguage::ZhCn) return Locale::Zh;
    if (language == UiLanguage::EnUs) return Locale::En;
    return system;
}

// A hit points into the constant table; a miss returns the caller's own view, valid only as long
// as the caller's text.
std::string_view t(std::string_view key, Locale locale) {
    for (const auto& text : kTexts)
        if (text.key == key) return locale == Locale::Zh ? text.zh : text.en;
    return key;
}

void to_json(nlohmann::ordered_json& j, const UiLanguageChangedPayload& payload) {
    j = nlohmann::ordered_json::object();
    j["uiLanguage"] = payload.ui_language;
    j["locale"] = payload.locale;
}

UiLanguageChangedPayload ui_language_payload(UiLanguage language, Locale system) {
    return {std::string(wire_name(language)), std::string(wire_name(effective_locale(language, system)))};
}

namespace {

// The caller must hold state.ui_language_mirror. The tray is relabelled before the event goes out,
// and a failed emit is only logged, so the payload comes back in either case.
UiLanguageChangedPayload mirror(DesktopState& state, UiLanguage language) {
    auto locale = effective_locale(language, state.system_locale);
    UiLanguageChangedPayload payload{std::string(wire_name(language)), std::string(wire_name(locale))};
    apply_tray_locale(state, locale);
    OrderedJson event;
    to_json(event, payload);
    if (auto sent = state.events()->emit_all("ui-language-changed", event); !sent)
        unified_log(LogLevel::Warn, "[i18n] emit failed: " + sent.error());
    return payload;
}

} // namespace

Result<UiLanguageChangedPayload> apply_ui_language(DesktopState& state, UiLanguage language) {
    std::lock_guard lock(state.ui_language_mirror);
    auto path = state.config_path();
    if (!path) return error("[i18n] cannot resolve data dir");
    std::string wire(wire_name(language));
    auto stored = core::with_config_lock(*path, false, [&wire](Json& root) -> Result<void> {
        root["uiLanguage"] = wire;
        return ok();
    });
    // A failed write returns before mirror, so no language is announced that was not stored.
    if (!stored) return error(stored.error());
    return mirror(state, language);
}

UiLanguageChangedPayload sync_ui_language_from_config(DesktopState& state) {
    std::lock_guard lock(state.ui_language_mirror);
    // Read under the lock, so a change by apply_ui_language cannot fall between the read and the
    // announcement and be followed by the older value.
    return mirror(state, current_ui_language(state.config_path()));
}

} // namespace pm::desktop
