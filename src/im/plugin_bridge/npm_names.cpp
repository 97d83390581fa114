/*
 * Pure text rules that reduce a pasted install command to one registry spec and split that spec
 * into its parts. The order matters: sanitize_npm_spec picks the word, is_registry_package_spec
 * has to accept it, and the plugin id, install spec and package name are then derived from that
 * word. For "npm i @s/p@1" these are "p", "@s/p@1" and "@s/p". Input without a usable word becomes
 * an empty string, which the registry check refuses.
 */
#include "im/plugin_bridge/npm_names.hpp"

#include "core/utils/unicode_text.hpp"
#include "pm/strings.hpp"

#include <array>
#include <vector>

namespace pm::im::plugin_bridge {

namespace {

constexpr std::array<std::string_view, 13> kPackageManagerWords = {
    "i", "x", "npx", "npm", "bun", "add", "run", "dlx", "bunx", "pnpm", "yarn", "exec", "install"};
constexpr std::array<std::string_view, 6> kRefusedMarkers = {"file:", "git:", "git+", "github:", "http:", "https:"};

std::vector<std::string_view> spec_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    std::size_t word_start = std::string_view::npos;
    while (pos < text.size()) {
        std::size_t at = pos;
        // decode_at moves pos past the character, so its starting offset is kept in at. The words
        // are views into text and stay valid only as long as it does.
        char32_t c = core::text::decode_at(text, pos);
        if (core::text::is_white_space(c)) {
            if (word_start != std::string_view::npos) words.push_back(text.substr(word_start, at - word_start));
            word_start = std::string_view::npos;
        } else if (word_start == std::string_view::npos) {
            word_start = at;
        }
    }
    if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
    return words;
}

bool is_package_manager_word(std::string_view word) {
    auto lower = lower_ascii(word);
    for (auto w : kPackageManagerWords)
        if (lower == w) return true;
    return false;
}

} // namespace

std::string sanitize_npm_spec(std::string_view text) {
    for (auto word : spec_words(core::text::trim(text))) {
        if (word.starts_with('-') || is_package_manager_word(word)) continue;
        return std::string(word);
    }
    return {};
}

bool is_registry_package_spec(std::string_view spec) {
    if (spec.empty()) return false;
    if (spec.find("..") != std::string_view::npos) return false;
    if (spec.starts_with('/') || spec.starts_with('.')) return false;
    for (auto marker : kRefusedMarkers)
        if (spec.find(marker) != std::string_view::npos) return false;
    // npm reads a bare "user/repo" as a GitHub repository, so a slash is accepted only in a spec
    // that begins with a scope, such as "@s/p".
    if (spec.find('/') != std::string_view::npos && !spec.starts_with('@')) return false;
    // The version part (after the name) may be a version, tag or range, never a git host, an
    // alias or a path: "@s/x@gitlab:u/r", "x@gist:a", "@s/x@npm:y", "@s/x@/abs".
    auto name = resolve_npm_pkg_name(spec);
    if (name.size() < spec.size()) {
        // For "@s/p@^1.2" the name takes 4 characters and "@^1.2" is left to test.
        auto version = spec.substr(name.size());
        if (version.find_first_of(":/\\") != std::string_view::npos) return false;
    }
    return true;
}

std::string plugin_id_of_spec(std::string_view spec) {
    auto slash = spec.rfind('/');
    auto last = slash == std::string_view::npos ? spec : spec.substr(slash + 1);
    return std::string(last.substr(0, last.find('@')));
}

bool is_unusable_plugin_id(std::string_view id) {
    return id.empty() || id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos ||
           id.find("..") != std::string_view::npos || id.starts_with('.');
}

std::string install_spec_of(std::string_view spec) {
    // The search starts at 1 to pass over a scope's "@": "@s/p" becomes "@s/p@latest", while
    // "@s/p@2" is kept.
    if (spec.size() > 1 && spec.find('@', 1) != std::string_view::npos) return std::string(spec);
    return std::string(spec) + "@latest";
}

std::string resolve_npm_pkg_name(std::string_view spec) {
    auto at = spec.find('@');
    auto before = spec.substr(0, at);
    if (!before.empty()) return std::string(before);
    // A leading "@" opens a scope, so the version begins at the second "@", if there is one.
    if (spec.starts_with('@')) {
        auto second = spec.find('@', 1);
        if (second == std::string_view::npos) return std::string(spec);
        return "@" + std::string(spec.substr(1, second - 1));
    }
    return {};
}

} // namespace pm::im::plugin_bridge
