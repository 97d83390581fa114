/*
 * Turns a W3C key code and its modifier flags into the text GTK reads as an accelerator.
 * accelerator_text asks key_name for the key first and answers an error when there is none, so no
 * text with modifiers alone gets out. key_name recognises letters, digits and function keys by
 * their shape, then looks the rest up by exact name.
 */
#include "shell/gtk/keys.hpp"

#include <array>
#include <utility>

namespace pm::shell::gtk {

std::optional<std::string> key_name(std::string_view code) {
    if (code.size() == 4 && code.substr(0, 3) == "Key" && code[3] >= 'A' && code[3] <= 'Z')
        return std::string(1, static_cast<char>(code[3] - 'A' + 'a'));
    if (code.size() == 6 && code.substr(0, 5) == "Digit" && code[5] >= '0' && code[5] <= '9')
        return std::string(1, code[5]);
    // Accepts F1 to F24. The leading zero test refuses "F0" and "F05", and the digit loop comes
    // before std::stoi, which would throw on "Fn". "F25" is numeric but over 24, so it matches
    // none of the names below either and ends as nullopt.
    if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F') {
        auto digits = code.substr(1);
        bool numeric = digits[0] != '0';
        for (char c : digits) numeric = numeric && c >= '0' && c <= '9';
        if (numeric && std::stoi(std::string(digits)) <= 24) return std::string(code);
    }
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 23> kNames{{
        {"Space", "space"},          {"Enter", "Return"},           {"Tab", "Tab"},
        {"Escape", "Escape"},        {"Backspace", "BackSpace"},    {"Delete", "Delete"},
        {"Insert", "Insert"},        {"Home", "Home"},              {"End", "End"},
        {"PageUp", "Page_Up"},       {"PageDown", "Page_Down"},     {"ArrowUp", "Up"},
        {"ArrowDown", "Down"},       {"ArrowLeft", "Left"},         {"ArrowRight", "Right"},
        {"Comma", "comma"},          {"Period", "period"},          {"Slash", "slash"},
        {"Backslash", "backslash"},  {"Semicolon", "semicolon"},    {"Quote", "apostrophe"},
        {"Minus", "minus"},          {"Equal", "equal"},
    }};
    for (const auto& [w3c, name] : kNames)
        if (code == w3c) return std::string(name);
    if (code == "BracketLeft") return std::string("bracketleft");
    if (code == "BracketRight") return std::string("bracketright");
    if (code == "Backquote") return std::string("grave");
    return std::nullopt;
}

Result<std::string> accelerator_text(const Shortcut& shortcut) {
    auto key = key_name(shortcut.code);
    if (!key) return error("[global-shortcut] no key name for the code '" + shortcut.code + "'");
    std::string out;
    // One <Control> even when both flags are set: command, control and shift with "KeyW" give
    // "<Control><Shift>w".
    if (shortcut.command || shortcut.control) out += "<Control>";
    if (shortcut.option) out += "<Alt>";
    if (shortcut.shift) out += "<Shift>";
    return out + *key;
}

} // namespace pm::shell::gtk
