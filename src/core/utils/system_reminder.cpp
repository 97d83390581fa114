/*
 * Both functions work on views: they skip leading white space, then require the exact opening tag.
 * One peeks at the first element inside the first block, the other cuts whole blocks off the
 * front.
 */
#include "core/utils/system_reminder.hpp"

#include "core/utils/unicode_text.hpp"

namespace pm::core::utils {
namespace {
constexpr std::string_view kOpen = "<system-reminder>";
constexpr std::string_view kClose = "</system-reminder>";
constexpr int kMaxBlocks = 8;

bool is_tag_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}
} // namespace

std::optional<std::string_view> leading_system_reminder_kind(std::string_view text) {
    std::string_view rest = text::trim_start(text);
    if (rest.size() <= kOpen.size() - 1 || !rest.starts_with(kOpen)) return std::nullopt;
    rest = text::trim_start(rest.substr(kOpen.size()));
    if (!rest.starts_with('<')) return std::nullopt;
    rest.remove_prefix(1);
    // For "<system-reminder><note>" n stops at '>' and the result is "note"; an empty block gives
    // none, because '/' follows its '<'.
    std::size_t n = 0;
    while (n < rest.size() && is_tag_char(rest[n])) ++n;
    // A name running to the end of the text is not a closed element.
    if (n == 0 || n == rest.size()) return std::nullopt;
    return rest.substr(0, n);
}

std::string strip_leading_system_reminder(std::string_view text) {
    std::string_view rest = text::trim_start(text);
    if (rest.size() <= kOpen.size() - 1 || !rest.starts_with(kOpen)) return std::string(text);
    // A ninth block in a row stays in the result.
    for (int i = 0; i < kMaxBlocks && rest.starts_with(kOpen); ++i) {
        auto close = rest.find(kClose);
        // A block that never closes swallows everything after it, so nothing is left to return.
        if (close == std::string_view::npos) return {};
        rest = text::trim_start(rest.substr(close + kClose.size()));
    }
    return std::string(text::trim(rest));
}

} // namespace pm::core::utils
