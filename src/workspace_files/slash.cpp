/*
 * Builds the slash command menu from command files, skill folders and a fixed table of built-ins.
 * list_slash_commands first brings the workspace links up to date, then gathers entries in order
 * of precedence and keeps the first of each name. Front matter supplies name and description; a
 * missing name falls back to the file name for commands, and to the first heading or the folder
 * name for skills. An unreadable file is skipped, while front matter that does not parse counts as
 * empty.
 */
#include "workspace_files/slash.hpp"

#include "core/app_dirs.hpp"
#include "core/logger.hpp"
#include "core/utils/unicode_text.hpp"
#include "workspace_files/path_safety.hpp"
#include "workspace_files/protected_paths.hpp"
#include "workspace_files/skill_sync.hpp"
#include "workspace_files/skills_config.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <yaml-cpp/yaml.h>

namespace pm::workspace_files {
namespace fs = std::filesystem;
using core::LogLevel;
using core::unified_log;

namespace {

struct Builtin {
    std::string_view name;
    std::string_view description;
};
constexpr std::array<Builtin, 8> kBuiltins = {{
    {"compact", "压缩对话历史，释放上下文空间"},
    {"context", "显示或管理当前上下文"},
    {"cost", "查看 token 使用量和费用"},
    {"init", "初始化项目配置 (.CLAUDE.md)"},
    {"pr-comments", "生成 Pull Request 评论"},
    {"release-notes", "根据最近提交生成发布说明"},
    {"review", "对代码进行审查"},
    {"security-review", "进行安全相关的代码审查"},
}};

std::string slash_text_of(const fs::path& p) { return core::text::to_valid_utf8(p.string()); }

// Empty input gives false, so a bare "+" or "0x" is not taken for a number.
bool all_of(std::string_view s, bool (*pred)(char)) {
    return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view drop_sign(std::string_view s) {
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
    return s;
}

// At least one digit is needed, on either side of the point: "1.", ".5" and "-1.5e3" are floats,
// while "." and "1e" are not.
bool is_yaml_float(std::string_view s) {
    s = drop_sign(s);
    if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (i == s.size()) return false;
        while (i < s.size() && is_digit(s[i])) ++i;
    }
    return i == s.size();
}

// A plain scalar is a string unless the core schema reads it as null, a boolean or a number.
bool plain_scalar_is_string(std::string_view s) {
    static constexpr std::array<std::string_view, 11> kOther = {
        "", "~", "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE"};
    if (std::find(kOther.begin(), kOther.end(), s) != kOther.end()) return false;
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return false;
    if (all_of(drop_sign(s), is_digit)) return false;
    if (s.starts_with("0o") && all_of(s.substr(2), is_octal)) return false;
    if (s.starts_with("0x") && all_of(s.substr(2), is_hex)) return false;
    return !is_yaml_float(s);
}

std::optional<std::string> yaml_string(const YAML::Node& node) {
    if (!node.IsScalar()) return std::nullopt;
    const std::string& tag = node.Tag();
    // yaml-cpp gives quoted and block scalars the tag "!", so a quoted "123" stays a string while
    // a plain 123 gives nothing.
    if (tag == "!" || tag == "tag:yaml.org,2002:str") return node.Scalar();  // quoted or block scalars
    // An explicit standard tag other than str, such as !!int, rules out a string whatever the text
    // looks like.
    if (tag.starts_with("tag:yaml.org,2002:")) return std::nullopt;
    // A plain scalar, or one under a tag of its own, which is looked through.
    if (plain_scalar_is_string(node.Scalar())) return node.Scalar();
    return std::nullopt;
}

std::string_view trim_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return line;
}

// After the opening "---" line: the text that follows it, or nothing without an opening line.
std::optional<std::string_view> after_opening(std::string_view text) {
    // The opening must be exactly three dashes and a line break; "----" or dashes followed by a
    // space do not count.
    text = core::text::trim_start(text);
    if (text.starts_with("---\n")) return text.substr(4);
    if (text.starts_with("---\r\n")) return text.substr(5);
    return std::nullopt;
}

// Both views point into the text given to split_block and are valid only as long as that text
// lives.
struct Block {
    std::string_view yaml;
    std::string_view body;
};
// The block up to the first closing "---" line at or after line `first`.
std::optional<Block> split_block(std::string_view rest, std::size_t first) {
    std::size_t start = 0;
    // Lines count from 0 after the opening. If the rest is a "---" line followed by "body", first
    // = 0 gives an empty block with "body" after it, while first = 1 finds no closing line and
    // gives nothing.
    for (std::size_t index = 0; start < rest.size(); ++index) {
        std::size_t end = rest.find('\n', start);
        // A last line without a line break ends at the end of the text, so it can still close the
        // block.
        std::size_t next = end == std::string_view::npos ? rest.size() : end + 1;
        if (index >= first && trim_line_end(rest.substr(start, next - start)) == "---")
            return Block{rest.substr(0, start), rest.substr(next)};
        start = next;
    }
    return std::nullopt;
}

SlashCommand custom_entry(const fs::path& file, std::string_view scope, const FrontMatter& fm, std::string stem) {
    SlashCommand c;
    c.name = fm.name.value_or(stem);
    c.description = fm.description.value_or("");
    c.source = "custom";
    c.scope = std::string(scope);
    c.path = slash_text_of(file);
    // Moved only now, because the name above may have needed a copy of stem.
    c.file_name = std::move(stem);
    return c;
}

} // namespace

FrontMatter parse_yaml_block(std::string_view text) {
    auto rest = after_opening(text);
    if (!rest) return {};
    auto block = split_block(*rest, 0);
    if (!block) return {};
    FrontMatter out;
    try {
        // Malformed YAML makes Load throw; the catch below then returns empty front matter, so the
        // file still gets an entry under its fallback name.
        YAML::Node root = YAML::Load(std::string(block->yaml));
        // An empty block loads as null and a list as a sequence; neither has named fields to read.
        if (!root.IsMap()) return {};
        for (const auto& kv : root) {
            if (!kv.first.IsScalar()) continue;
            const std::string& key = kv.first.Scalar();
            // A value that is not a string leaves the field unset, so "name: 123" falls back just
            // as a missing name does.
            if (key == "name") out.name = yaml_string(kv.second);
            else if (key == "description") out.description = yaml_string(kv.second);
        }
    } catch (const std::exception&) {
        return {};
    }
    return out;
}

std::optional<std::string> first_heading(std::string_view text) {
    // Without a complete front-matter block the whole text is searched, dashes included.
    std::string_view body = text;
    if (auto rest = after_opening(text)) {
        // Unlike the front-matter reader, the line right after the opening is never the closing one.
        if (auto block = split_block(*rest, 1)) body = block->body;
    }
    std::size_t start = 0;
    // When the text ends in a line break, start reaches body.size(); substr accepts that and
    // yields one empty last line.
    while (start <= body.size()) {
        std::size_t end = body.find('\n', start);
        std::string_view line = body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string_view stripped = core::text::trim_start(line);
        // Only a top-level heading counts: "## Usage" and "#Usage" both fail this test.
        if (stripped.starts_with("# ")) return std::string(core::text::trim(stripped.substr(2)));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

void scan_commands_dir(const fs::path& dir, std::string_view scope, std::vector<SlashCommand>& out) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = slash_text_of(it->path().filename());
        if (!name.ends_with(".md")) continue;
        auto text = read_utf8_file(it->path());
        if (!text) continue;
        // The file name loses its last three characters, so "deploy.md" is offered as "deploy"
        // unless the front matter names it otherwise.
        out.push_back(custom_entry(it->path(), scope, parse_yaml_block(*text), name.substr(0, name.size() - 3)));
    }
}

void scan_skills_dir(const fs::path& dir, std::string_view scope, const std::vector<std::string>& disabled,
                     std::vector<SlashCommand>& out) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string folder = slash_text_of(it->path().filename());
        std::error_code entry_ec;
        // This test follows links, which matters because the sync places user skills in the
        // workspace as links.
        if (!fs::is_directory(it->path(), entry_ec)) continue;
        // Only the user scope is filtered. A project folder of the same name stays listed; links
        // to switched-off user skills are the business of the sync that runs before the scan.
        if (scope == "user" && std::find(disabled.begin(), disabled.end(), folder) != disabled.end()) continue;
        const fs::path skill_md = it->path() / "SKILL.md";
        auto text = read_utf8_file(skill_md);
        if (!text) continue;
        FrontMatter fm = parse_yaml_block(*text);
        SlashCommand c;
        c.name = fm.name ? *fm.name : first_heading(*text).value_or(folder);
        c.description = fm.description.value_or("");
        c.source = "skill";
        c.scope = std::string(scope);
        c.path = slash_text_of(skill_md);
        // The shown name may differ from the folder, so the folder name is kept for the list of
        // global skills.
        c.folder_name = folder;
        out.push_back(std::move(c));
    }
}

Result<SlashCommandsResponse> list_slash_commands(const std::string& workspace, const fs::path& home) {
    std::optional<fs::path> ws;
    // An empty workspace string is allowed and leaves just the user's entries and the built-ins.
    if (!workspace.empty()) ws = PM_TRY(validate_external_read_path(workspace, home));
    std::error_code ec;
    const bool ws_is_dir = ws && fs::is_directory(*ws, ec);
    if (ws_is_dir) {
        // The sync runs before the scans so that they see the links it has made or dropped. Its
        // failure is logged and the listing goes on.
        if (auto synced = sync_workspace_skills(*ws, home); !synced)
            unified_log(LogLevel::Warn, "[slash] skill sync failed for " + slash_text_of(*ws) + ": " + synced.error());
    }
    if (home.empty()) return pm::error("home dir unavailable");
    const fs::path data = home / core::kDataFolderName;
    const auto disabled = switched_off_user_skills(data);

    std::vector<SlashCommand> all;
    // The order of these scans sets precedence: project commands, user commands, project skills,
    // user skills, then built-ins. A user command named "review" thus hides the built-in one.
    if (ws_is_dir) scan_commands_dir(*ws / ".claude" / "commands", "project", all);
    scan_commands_dir(data / "commands", "user", all);
    if (ws_is_dir) scan_skills_dir(*ws / ".claude" / "skills", "project", disabled, all);
    scan_skills_dir(data / "skills", "user", disabled, all);
    for (const auto& b : kBuiltins) all.push_back({std::string(b.name), std::string(b.description), "builtin", {}, {}, {}, {}});

    SlashCommandsResponse response;
    // This must run on the full list, before duplicates go and entries are moved out. A linked
    // user skill shows up first as a project skill, so its user entry is dropped below, yet its
    // folder still belongs in this list. The dereference holds because scan_skills_dir sets
    // folder_name on each skill.
    for (const auto& c : all)
        if (c.source == "skill" && c.scope == "user") response.global_skill_folder_names.push_back(*c.folder_name);
    std::set<std::string> seen;
    // insert reports whether the name is new, so the first holder wins. Names compare exactly:
    // "Review" and "review" both stay.
    for (auto& c : all)
        if (seen.insert(c.name).second) response.commands.push_back(std::move(c));
    return response;
}

} // namespace pm::workspace_files
