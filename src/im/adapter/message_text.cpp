#include "im/adapter/message_text.hpp"

#include "pm/json.hpp"

#include <system_error>

namespace pm::im {
namespace {

// Length in bytes of the White_Space character starting at `p`, 0 when it is none.
std::size_t white_space_at(std::string_view s, std::size_t p) {
    const auto b = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
    const unsigned c = b(p);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c == 0xC2 && (b(p + 1) == 0x85 || b(p + 1) == 0xA0)) return 2;
    if (c == 0xE1 && b(p + 1) == 0x9A && b(p + 2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && b(p + 1) == 0x80) {
        const unsigned d = b(p + 2);
        if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000..200A, 2028, 2029, 202F
    }
    if (c == 0xE2 && b(p + 1) == 0x81 && b(p + 2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && b(p + 1) == 0x80 && b(p + 2) == 0x80) return 3;  // U+3000
    return 0;
}

bool is_continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += is_continuation(c) ? 0 : 1;
    return n;
}

bool path_taken(const std::filesystem::path& path) {
    std::error_code ec;
    // symlink_status: a dangling link is an entry too, and writing through it would land elsewhere.
    const auto status = std::filesystem::symlink_status(path, ec);
    if (ec) return ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory;
    return status.type() != std::filesystem::file_type::not_found;
}

} // namespace

std::size_t floor_char_boundary(std::string_view text, std::size_t position) {
    if (position >= text.size()) return text.size();
    while (position > 0 && is_continuation(static_cast<unsigned char>(text[position]))) --position;
    return position;
}

std::string_view trim_unicode_start(std::string_view text) {
    std::size_t p = 0;
    while (p < text.size()) {
        const auto n = white_space_at(text, p);
        if (n == 0) break;
        p += n;
    }
    return text.substr(p);
}

std::string_view trim_unicode_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
        if (white_space_at(text, start) != end - start) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim_unicode(std::string_view text) { return trim_unicode_end(trim_unicode_start(text)); }

std::vector<std::string> split_message(std::string_view text, std::size_t limit) {
    if (limit < 4) limit = 4;
    if (text.size() <= limit) return {std::string(text)};
    std::vector<std::string> pieces;
    std::string_view rest = text;
    while (!rest.empty()) {
        if (rest.size() <= limit) {
            pieces.emplace_back(rest);
            break;
        }
        const std::size_t window_end = floor_char_boundary(rest, limit);
        const std::string_view window = rest.substr(0, window_end);
        std::size_t cut = std::string_view::npos;
        if (auto p = window.rfind("\n\n"); p != std::string_view::npos) cut = p;
        else if (p = window.rfind('\n'); p != std::string_view::npos) cut = p;
        else if (p = window.rfind(". "); p != std::string_view::npos) cut = p + 1;
        else if (p = window.rfind(' '); p != std::string_view::npos) cut = p;
        if (cut == std::string_view::npos || cut == 0) cut = window_end;
        if (cut == 0) cut = std::min(rest.size(), limit);  // a window of one broken character
        pieces.emplace_back(rest.substr(0, cut));
        rest = trim_unicode_start(rest.substr(cut));
    }
    return pieces;
}

std::string format_draft_text(std::string_view text, std::size_t limit) {
    const std::size_t room = limit > 10 ? limit - 10 : 0;
    if (text.size() <= room) return std::string(text);
    std::string out(text.substr(0, floor_char_boundary(text, room)));
    out += "...";
    return out;
}

bool has_sentence_boundary(std::string_view text) {
    if (char_count(text) >= 20) return true;
    const auto trimmed = trim_unicode_end(text);
    if (trimmed.empty()) return false;
    static constexpr std::string_view kAscii = "!,.;?:";
    if (kAscii.find(trimmed.back()) != std::string_view::npos) return true;
    for (std::string_view mark : {"。", "，", "！", "？", "；", "："})
        if (trimmed.ends_with(mark)) return true;
    return false;
}

std::optional<std::filesystem::path> auto_rename_path(const std::filesystem::path& wanted) {
    if (!path_taken(wanted)) return wanted;
    const std::string stem = wanted.stem().string();
    const std::string suffix = wanted.extension().string();
    // A bare name stays beside itself rather than below itself.
    const std::filesystem::path folder = wanted.parent_path();
    for (int n = 1; n <= 99; ++n) {
        auto candidate = folder / (stem + "_" + std::to_string(n) + suffix);
        if (!path_taken(candidate)) return candidate;
    }
    return std::nullopt;
}

std::string translate_plugin_command_desc(std::string_view name, std::string_view description) {
    if (name == "feishu") return "飞书插件命令（子命令：auth, doctor, start）";
    if (name == "feishu_auth" || name == "feishu auth") return "批量授权飞书用户权限";
    if (name == "feishu_doctor") return "运行飞书插件诊断";
    if (name == "feishu_diagnose") return "运行飞书插件诊断，检查配置、连接和权限";
    return description.empty() ? std::string("无描述") : std::string(description);
}

bool has_no_reply_payload(const Json* payloads) {
    if (payloads == nullptr || !payloads->is_array()) return false;
    for (const auto& item : *payloads) {
        if (!item.is_object()) continue;
        const auto it = item.find("text");
        if (it == item.end() || !it->is_string()) continue;
        const auto text = trim_unicode(it->get_ref<const std::string&>());
        if (text == "NO_REPLY" || text == "<NO_REPLY>") return true;
    }
    return false;
}

} // namespace pm::im
