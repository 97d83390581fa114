// shell/shortcut.cpp: the accelerator grammar of global shortcuts.
#include "shell/plugins.hpp"
#include "pm/strings.hpp"

#include <array>
#include <cctype>
#include <utility>
#include <vector>

namespace pm::shell {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}


// Sets the modifier and answers true when `part` names one.
bool apply_modifier(const std::string& part, Shortcut& shortcut) {
    if (part == "cmd" || part == "command" || part == "meta" || part == "super" || part == "win" ||
        part == "cmdorctrl" || part == "commandorcontrol") {
        shortcut.command = true;
        return true;
    }
    if (part == "ctrl" || part == "control") return shortcut.control = true;
    if (part == "alt" || part == "opt" || part == "option") return shortcut.option = true;
    if (part == "shift") return shortcut.shift = true;
    return false;
}

std::optional<std::string> key_code(const std::string& part) {
    if (part.size() == 1 && part[0] >= 'a' && part[0] <= 'z')
        return std::string("Key") + static_cast<char>(part[0] - 'a' + 'A');
    if (part.size() == 1 && part[0] >= '0' && part[0] <= '9') return std::string("Digit") + part[0];
    if (part.size() >= 2 && part.size() <= 3 && part[0] == 'f') {
        auto digits = part.substr(1);
        bool numeric = !digits.empty() && digits[0] != '0';
        for (char c : digits) numeric = numeric && c >= '0' && c <= '9';
        if (numeric) {
            int n = std::stoi(digits);
            if (n >= 1 && n <= 12) return "F" + std::to_string(n);
        }
    }
    static const std::array<std::pair<std::string_view, std::string_view>, 31> kKeys{{
        {"space", "Space"},          {"enter", "Enter"},         {"return", "Enter"},
        {"tab", "Tab"},              {"esc", "Escape"},          {"escape", "Escape"},
        {"backspace", "Backspace"},  {"del", "Delete"},          {"delete", "Delete"},
        {"up", "ArrowUp"},           {"arrowup", "ArrowUp"},     {"down", "ArrowDown"},
        {"arrowdown", "ArrowDown"},  {"left", "ArrowLeft"},      {"arrowleft", "ArrowLeft"},
        {"right", "ArrowRight"},     {"arrowright", "ArrowRight"}, {"comma", "Comma"},
        {"period", "Period"},        {".", "Period"},            {"slash", "Slash"},
        {"/", "Slash"},              {"backslash", "Backslash"}, {"\\", "Backslash"},
        {"semicolon", "Semicolon"},  {";", "Semicolon"},         {"quote", "Quote"},
        {"'", "Quote"},              {"minus", "Minus"},         {"-", "Minus"},
        {"equal", "Equal"},
    }};
    for (const auto& [name, code] : kKeys)
        if (part == name) return std::string(code);
    if (part == "=") return std::string("Equal");
    if (part == "bracketleft" || part == "[") return std::string("BracketLeft");
    if (part == "bracketright" || part == "]") return std::string("BracketRight");
    return std::nullopt;
}

} // namespace

std::string Shortcut::text() const {
    std::string out;
    if (command) out += "Command+";
    if (control) out += "Control+";
    if (option) out += "Option+";
    if (shift) out += "Shift+";
    return out + code;
}

Result<Shortcut> parse_shortcut(std::string_view accelerator) {
    auto text = trim(accelerator);
    if (text.empty()) return error("[global-shortcut] empty accelerator");
    std::string trimmed(text);
    std::vector<std::string_view> parts;
    for (std::string_view rest = text;;) {
        auto plus = rest.find('+');
        auto part = trim(rest.substr(0, plus));
        if (part.empty()) return error("[global-shortcut] malformed accelerator: '" + trimmed + "'");
        parts.push_back(part);
        if (plus == std::string_view::npos) break;
        rest = rest.substr(plus + 1);
    }
    Shortcut shortcut;
    bool have_key = false;
    for (auto part : parts) {
        auto lower = lower_ascii(part);
        if (apply_modifier(lower, shortcut)) continue;
        if (have_key) return error("[global-shortcut] multiple main keys in '" + trimmed + "'");
        auto code = key_code(lower);
        if (!code) return error("[global-shortcut] unsupported key '" + lower + "'");
        shortcut.code = std::move(*code);
        have_key = true;
    }
    if (!have_key) return error("[global-shortcut] missing main key in '" + trimmed + "'");
    return shortcut;
}

} // namespace pm::shell
