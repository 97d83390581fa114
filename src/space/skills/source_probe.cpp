/*
 * Checks a skill package and reports its metadata as JSON without installing it. A source path is
 * first built into an upload package, then the package bytes are validated, the skill's root is
 * located, and the entries under that root are counted and searched for the skill document. The
 * first step that fails ends the probe with its error.
 */
#include "core/utils/unicode_text.hpp"
#include "pm/crypto.hpp"
#include "pm/json.hpp"
#include "space/skills/frontmatter.hpp"
#include "space/skills/skill_zip.hpp"
#include "space/skills/skills.hpp"

namespace pm::space {

namespace {

// Compares ASCII letters without regard to case, so `skill.md` and `Skill.MD` match while
// `docs/SKILL.md` fails on length alone.
bool inspect_is_skill_md(std::string_view name) {
    constexpr std::string_view kName = "SKILL.md";
    if (name.size() != kName.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char a = name[i], b = kName[i];
        if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
        if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
        if (a != b) return false;
    }
    return true;
}

} // namespace

Result<OrderedJson> inspect_skill_package(std::string_view bytes, std::string_view source_path) {
    PM_TRY_VOID(validate_skill_zip_bytes(bytes));
    auto root = PM_TRY(find_skill_root_prefix(bytes));
    auto reader = PM_TRY(SkillZipReader::open(bytes));
    std::uint64_t files = 0;
    std::string skill_md;
    for (std::uint64_t i = 0; i < reader.entry_count(); ++i) {
        auto entry = PM_TRY(reader.entry(i));
        auto relative = skill_relative_name(entry, root);
        // Entries outside the skill root have no relative name; skipping them here keeps them out
        // of `fileCount` too.
        if (!relative) continue;
        ++files;
        if (!inspect_is_skill_md(*relative)) continue;
        auto text = reader.read(entry);
        if (!text) return error("Failed to read SKILL.md from package: " + text.error());
        if (!core::text::is_valid_utf8(*text)) return error("Failed to read SKILL.md from package: invalid UTF-8");
        skill_md += *text;
    }
    auto front = parse_skill_frontmatter(skill_md);
    // The front matter name wins; a heading in the text is the fallback, and a package with
    // neither is refused.
    auto name = front.name ? front.name : heading_title(skill_md);
    if (!name) return error("不是有效 Skill");
    OrderedJson out = OrderedJson::object();
    out["name"] = *name;
    // A missing description becomes an explicit null, so the key is present in every report.
    out["description"] = front.description ? OrderedJson(*front.description) : OrderedJson(nullptr);
    out["fileCount"] = files;
    out["packageSizeBytes"] = bytes.size();
    out["packageHash"] = sha256_hex(bytes);
    out["sourcePath"] = std::string(source_path);
    return out;
}

Result<OrderedJson> inspect_skill_source(std::string_view file_path) {
    auto trimmed = std::string(core::text::trim(file_path));
    auto package = PM_TRY(build_skill_upload_package(trimmed));
    return inspect_skill_package(package.bytes, trimmed);
}

} // namespace pm::space
