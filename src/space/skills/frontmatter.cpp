/*
 * Extracts a skill's name and description from the YAML block at the top of a markdown text, and
 * finds a level-one heading as a separate lookup. Both entry points split the text with the same
 * line splitter. Text without a usable block gives empty fields, not an error.
 */
#include "space/skills/frontmatter.hpp"

#include "core/utils/unicode_text.hpp"

#include <regex>
#include <vector>
#include <yaml-cpp/yaml.h>

namespace pm::space {

namespace {

// The views point into `text`, which must outlive them. A carriage return is dropped only before a
// line feed, so "a\r\nb\r" gives "a" and "b\r". A final line feed adds no empty line.
std::vector<std::string_view> frontmatter_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto lf = text.find('\n', start);
        auto line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    return lines;
}

// A plain scalar that the core schema reads as null, a boolean or a number.
bool frontmatter_core_non_string(const std::string& s) {
    // Static, so the pattern is compiled once. It must match the whole value: "1.5" and "1e3" are
    // numbers, "1.2.3" stays a string.
    static const std::regex kTyped(
        R"(^(|~|null|Null|NULL|true|True|TRUE|false|False|FALSE|[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+|)"
        R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\.(inf|Inf|INF)|\.nan|\.NaN|\.NAN)$)");
    return std::regex_match(s, kTyped);
}

std::optional<std::string> frontmatter_string(const YAML::Node& map, const char* key) {
    YAML::Node node;
    try {
        node = map[key];
    } catch (const YAML::Exception&) {
        return std::nullopt;
    }
    if (!node || !node.IsScalar()) return std::nullopt;
    const std::string& tag = node.Tag();
    const std::string value = node.Scalar();
    bool is_string = false;
    // The tag tells quoted from plain scalars: name: "42" arrives with "!" and is kept, while a
    // plain 42 arrives with "?" and is dropped by the pattern.
    if (tag == "!" || tag == "tag:yaml.org,2002:str" || tag == "!!str") is_string = true;  // quoted or tagged str
    else if (tag == "?" || tag.empty()) is_string = !frontmatter_core_non_string(value);
    else if (tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" || tag == "tag:yaml.org,2002:bool" ||
             tag == "tag:yaml.org,2002:null")
        is_string = false;
    else is_string = !frontmatter_core_non_string(value);  // a local tag: the value it tags
    if (!is_string) return std::nullopt;
    auto trimmed = std::string(core::text::trim(value));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

} // namespace

ParsedSkillFrontmatter parse_skill_frontmatter(std::string_view text) {
    // With a byte order mark left in place, the first line would not equal "---".
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    auto lines = frontmatter_lines(text);
    if (lines.empty() || lines[0] != "---") return {};
    std::string block;
    bool closed = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        // The closing line may have spaces around it; the opening one must match exactly.
        if (core::text::trim(lines[i]) == "---") {
            closed = true;
            break;
        }
        block.append(lines[i]);
        block.push_back('\n');
    }
    if (!closed) return {};
    try {
        YAML::Node root = YAML::Load(block);
        if (!root.IsMap()) return {};
        // Each key is judged alone, so an unusable description does not cost the name.
        return {frontmatter_string(root, "name"), frontmatter_string(root, "description")};
    } catch (const std::exception&) {
        return {};
    }
}

std::optional<std::string> heading_title(std::string_view text) {
    for (auto line : frontmatter_lines(text)) {
        // Indentation is allowed and "## " does not match: "  #  My Skill" gives "My Skill".
        auto trimmed = core::text::trim(line);
        if (!trimmed.starts_with("# ")) continue;
        auto rest = core::text::trim(trimmed.substr(2));
        if (!rest.empty()) return std::string(rest);
    }
    return std::nullopt;
}

} // namespace pm::space
