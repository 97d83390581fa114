// desktop/i18n.hpp: the UI language setting (`uiLanguage` in config.json), its effective locale
// and the table of native texts (tray labels, desktop notifications). Every query reads the file
// again; changes are stored under the settings lock and mirrored to the tray and the front end.
#pragma once
#include "pm/result.hpp"
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace pm::desktop {

class DesktopState;

enum class UiLanguage { System, ZhCn, EnUs };
enum class Locale { Zh, En };

// "system", "zh-CN", "en-US".
std::string_view wire_name(UiLanguage language);
// "zh-CN", "en-US".
std::string_view wire_name(Locale locale);
// Exact matches only; every other text is System.
UiLanguage ui_language_from_wire(std::string_view value);

// The stored setting: System without a home or a file, ZhCn for an unreadable or unparsable file
// or a missing key.
UiLanguage current_ui_language(const std::optional<std::filesystem::path>& config_path);

// The locale variables as the program was started with (none: unset).
struct LocaleVariables {
    std::optional<std::string> language;  // LANGUAGE, a colon list of preferred languages
    std::optional<std::string> lc_all;
    std::optional<std::string> lc_messages;
    std::optional<std::string> lang;
};
// The first entry of the preferred-language list, else the first of LC_ALL, LC_MESSAGES, LANG that
// is set and not empty; Chinese for "zh" and "zh-…", English otherwise.
Locale system_locale(const LocaleVariables& variables);
// `system` (system_locale) for System, the chosen one otherwise.
Locale effective_locale(UiLanguage language, Locale system);

// The text of `key` in `locale`; an unknown key comes back as it is.
std::string_view t(std::string_view key, Locale locale);

struct UiLanguageChangedPayload {
    std::string ui_language;
    std::string locale;
};
// {"uiLanguage", "locale"} in this order.
void to_json(nlohmann::ordered_json& j, const UiLanguageChangedPayload& payload);

UiLanguageChangedPayload ui_language_payload(UiLanguage language, Locale system);
// Stores the setting, relabels the tray and emits `ui-language-changed`.
Result<UiLanguageChangedPayload> apply_ui_language(DesktopState& state, UiLanguage language);
// Mirrors the stored setting (another program may have changed it).
UiLanguageChangedPayload sync_ui_language_from_config(DesktopState& state);

} // namespace pm::desktop
