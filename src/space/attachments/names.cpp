#include "space/attachments/names.hpp"

#include "core/utils/unicode_text.hpp"

namespace pm::space {

namespace {

bool is_unsafe_in_filename(char32_t c) {
    switch (c) {
    case U'\0': case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
        return true;
    default:
        return false;
    }
}

// The white space of the folder-name rule: TAB to CR, space and the Unicode spaces.
bool is_name_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view cut_ends(std::string_view s, std::string_view chars) {
    auto first = s.find_first_not_of(chars);
    if (first == std::string_view::npos) return {};
    auto last = s.find_last_not_of(chars);
    return s.substr(first, last - first + 1);
}

} // namespace

std::string safe_local_filename(std::string_view text) {
    std::string replaced;
    replaced.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t start = pos;
        char32_t c = core::text::decode_at(text, pos);
        if (is_unsafe_in_filename(c)) replaced.push_back('_');
        else replaced.append(text.substr(start, pos - start));  // invalid bytes stay as they are
    }
    return std::string(cut_ends(core::text::trim(replaced), "."));
}

std::string safe_local_name(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = core::text::decode_at(text, pos);
        if (c < 0x80 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')) {
            out.push_back(static_cast<char>(c));
        } else if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (is_name_space(c)) {
            out.push_back('-');
        }
    }
    std::string cut(cut_ends(out, "-._"));
    return cut.empty() ? std::string("item") : cut;
}

std::string fit_name_length(std::string_view name, std::size_t limit) {
    if (name.size() <= limit) return std::string(name);
    // An extension longer than this is more likely part of the name than a type.
    constexpr std::size_t kLongestExtension = 16;
    std::string_view extension;
    if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0 && name.size() - dot <= kLongestExtension)
        extension = name.substr(dot);
    const std::string_view stem = name.substr(0, name.size() - extension.size());
    const std::size_t room = limit > extension.size() ? limit - extension.size() : 0;
    std::size_t cut = 0;
    for (std::size_t pos = 0; pos < stem.size();) {
        (void)core::text::decode_at(stem, pos);
        if (pos > room) break;
        cut = pos;
    }
    return std::string(stem.substr(0, cut)) + std::string(extension);
}

} // namespace pm::space
