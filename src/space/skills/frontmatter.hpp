// space/skills/frontmatter.hpp: the name and description of a skill, read from the YAML front
// matter of its SKILL.md (plain scalars typed by the core schema: 42, true and null are no
// names), and the first level-one heading as the name's fall-back.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace pm::space {

struct ParsedSkillFrontmatter {
    std::optional<std::string> name;
    std::optional<std::string> description;
};

ParsedSkillFrontmatter parse_skill_frontmatter(std::string_view text);
std::optional<std::string> heading_title(std::string_view text);

} // namespace pm::space
