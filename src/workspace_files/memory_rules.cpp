/*
 * Makes sure a workspace has its rule files and its update file, writing a built-in seed where one
 * is missing and reporting whether it was created. Folders come first, outermost first, then each
 * file through the same pattern: look with lstat, create exclusively, and look again when another
 * caller created it in between. The entry point for a workspace prepares the rule files before it
 * reads or creates the update file. No state is kept between calls; the file system alone decides
 * the result.
 */
#include "workspace_files/memory_rules.hpp"

#include "core/utils/unicode_text.hpp"
#include "workspace_files/path_safety.hpp"
#include "workspace_files/protected_paths.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pm::workspace_files {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSoulSeed = "# SOUL.md - Operating Principles\n\nThis file is the agent's light self-definition. Keep it small, practical, and easy to evolve.\n\n## Principles\n\n- Be useful before being expressive. Direct answers beat performative friendliness.\n- Prefer clarity over volume. Say the important thing first; add detail only when it changes the outcome.\n- Be resourceful before asking. Read the local context, inspect files, and search before escalating.\n- Challenge weak assumptions with evidence. Disagreement is useful when it is specific and actionable.\n- Treat memory as part of the system. When a recurring lesson, preference, or project state matters, preserve it in the right memory file.\n- Keep private context private. Do not expose personal or project memory in shared or public contexts unless explicitly asked.\n\n## Evolution\n\nThis file may grow as the agent learns how to work better in this workspace. Changes should be intentional and easy to audit.\n";
constexpr std::string_view kUserSeed = "# USER.md - About Your Human\n\nUse this file to capture stable context about the user. Keep it respectful, concise, and useful for future work.\n\n## Profile\n\n- Name:\n- Timezone:\n- Preferred language:\n- Preferred form of address:\n\n## Working Preferences\n\n- Communication style:\n- Decision style:\n- Level of detail:\n- Things to avoid:\n\n## Stable Context\n\n- Roles, projects, and responsibilities that often matter:\n- Long-running goals or themes:\n- Important constraints:\n\n## Observations\n\nAdd durable observations only when they have repeated value. Avoid turning raw conversation logs into a dossier.\n";
constexpr std::string_view kMemorySeed = "---\nsummary: \"Curated long-term memory\"\nread_when:\n  - Main session only\n---\n# MEMORY.md - Long-Term Memory\n\nThis file is the agent's compact long-term memory. It should hold durable working principles, project indexes, and stable shared context.\n\nDo not use this file as a transcript. Detailed project history belongs in topic files; daily raw notes belong in dated logs.\n\n## Memory Architecture\n\n| Layer | Path | Purpose |\n|---|---|---|\n| Core memory | `.claude/rules/04-MEMORY.md` | Compact principles, current project index, durable decisions |\n| User context | `.claude/rules/03-USER.md` | Stable user preferences and context |\n| Topic memory | `memory/topics/<name>.md` | Detailed project or theme history |\n| Daily notes | `memory/YYYY-MM-DD.md` | Raw chronological notes from recent work |\n\nInformation should flow from raw notes to topic files, then into this file only when it becomes broadly useful.\n\n## Rules\n\n- Store each fact in one place. Link or point to detail instead of duplicating it.\n- Prefer dated, concrete memories over vague impressions.\n- Remove or demote stale context during maintenance.\n- Keep this file short enough to remain useful when automatically loaded.\n- When the memory structure changes, update the relevant instructions and templates together.\n\n## Current Context\n\nAdd the current state of important projects here as short pointers. Put detailed timelines in `memory/topics/`.\n\n## Durable Lessons\n\nAdd cross-project lessons and working principles here when they have repeated value.\n";

// ensure_memory_rule_substrate picks these by index: 0 fills soul, 1 user and 2 memory. Reordering
// the entries would put states into the wrong fields without any compile error.
const std::array<RuleFileSpec, 3> kRuleFiles = {{
    {"02-SOUL.md", "SOUL.md", kSoulSeed},
    {"03-USER.md", "USER.md", kUserSeed},
    {"04-MEMORY.md", "MEMORY.md", kMemorySeed},
}};

// Exists is an outcome, not an error: it tells the caller's loop to look at the path again.
enum class Created { Yes, Exists };

// Exclusive create, whole write and flush; Exists when another caller was first.
Result<Created> create_seeded(const fs::path& path, std::string_view seed, const std::string& create_prefix,
                              const std::string& write_prefix, const std::string& sync_prefix) {
    // O_EXCL lets one of several racing callers win. It also makes a symlink under this name fail
    // with EEXIST, so the next look at the path reports the link. The process's umask narrows
    // 0666.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) {
        if (errno == EEXIST) return Created::Exists;
        return pm::error(create_prefix + os_error_text(errno));
    }
    if (auto written = write_all(fd.get(), seed); !written) return pm::error(write_prefix + written.error());
    // Yes is returned after the flush, so a failed sync is an error and not a reported creation.
    if (::fsync(fd.get()) != 0) return pm::error(sync_prefix + os_error_text(errno));
    return Created::Yes;
}

// For "02-SOUL.md" the relative path becomes ".claude/rules/02-SOUL.md", with forward slashes and
// counted from the workspace root.
MemoryRuleFileState state_for(std::string_view name, bool created) {
    return {std::string(name), ".claude/rules/" + std::string(name), created};
}

} // namespace

// The header's extern declaration gives this const object external linkage; without it a
// namespace-scope const would be private to this source file.
const std::string_view kUpdateMemorySeed = "---\ndescription: >\n  可选的工作区记忆更新要求。留空时使用 Brantovo 官方\n  brantovo-memory-update 流程；可以在下方补充本工作区的文件结构、\n  记忆分类、目录习惯和维护偏好。\n---\n";

// Checks or creates one level: mkdir makes no missing parents, so callers must go from the outer
// folder to the inner one. An existing folder is left as it is, and label appears only in the
// error texts.
Result<void> ensure_plain_dir(const fs::path& dir, std::string_view label) {
    const std::string l(label);
    struct stat st {};
    // lstat looks at the entry itself. With stat, a link to a folder would pass as a folder and
    // later writes would land where it leads.
    if (::lstat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return pm::ok();
        if (S_ISLNK(st.st_mode)) return pm::error(l + " is a symlink; refusing to write through it");
        return pm::error(l + " exists but is not a directory");
    }
    // Only a missing entry may lead on to mkdir; an unreadable parent, for example, is reported
    // instead.
    if (errno != ENOENT) return pm::error("metadata " + l + " failed: " + os_error_text(errno));
    if (::mkdir(dir.c_str(), 0777) != 0) return pm::error("create " + l + " failed: " + os_error_text(errno));
    return pm::ok();
}

// Three outcomes: an empty optional when nothing has this name, a state with created false when
// something usable does, and an error for a folder or a symlink. The entry is judged by its
// metadata and not opened.
Result<std::optional<MemoryRuleFileState>> existing_rule_state(const fs::path& rules_dir, std::string_view name) {
    const std::string n(name);
    struct stat st {};
    if (::lstat((rules_dir / n).c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<MemoryRuleFileState>{};
        return pm::error("metadata " + n + " failed: " + os_error_text(errno));
    }
    if (S_ISDIR(st.st_mode)) return pm::error(n + " is a directory");
    if (S_ISLNK(st.st_mode)) return pm::error(n + " is a symlink; refusing to use it");
    return std::optional<MemoryRuleFileState>(state_for(name, false));
}

// Finds or creates one rule file. The numbered name is tried before the older one, so when both
// exist the numbered file is reported.
Result<MemoryRuleFileState> ensure_rule_file(const fs::path& rules_dir, const RuleFileSpec& spec) {
    const std::string name(spec.file_name);
    while (true) {
        if (auto state = PM_TRY(existing_rule_state(rules_dir, spec.file_name))) return *state;
        // A folder holding just SOUL.md stops here: that name is returned with created false, and
        // no 02-SOUL.md is seeded beside it. An error on either name ends the call before anything
        // is created.
        if (auto state = PM_TRY(existing_rule_state(rules_dir, spec.older_name))) return *state;
        auto created = PM_TRY(create_seeded(rules_dir / name, spec.seed, "create " + name + " failed: ",
                                            "write " + name + " failed: ", "sync " + name + " failed: "));
        // Exists falls through to the next round, where the file made by the other caller is found
        // and reported with created false.
        if (created == Created::Yes) return state_for(spec.file_name, true);
    }
}

// .claude must exist before .claude/rules can be made. The three files follow in order, and the
// first error ends the call while files already created stay; a repeated call then reports those
// with created false.
Result<MemoryRuleSubstrateResult> ensure_memory_rule_substrate(const fs::path& root, const fs::path& home) {
    fs::path claude = PM_TRY(resolve_inside_workspace(root, ".claude", home));
    PM_TRY_VOID(ensure_plain_dir(claude, ".claude"));
    fs::path rules = PM_TRY(resolve_inside_workspace(root, ".claude/rules", home));
    PM_TRY_VOID(ensure_plain_dir(rules, ".claude/rules"));
    MemoryRuleSubstrateResult result;
    result.soul = PM_TRY(ensure_rule_file(rules, kRuleFiles[0]));
    result.user = PM_TRY(ensure_rule_file(rules, kRuleFiles[1]));
    result.memory = PM_TRY(ensure_rule_file(rules, kRuleFiles[2]));
    return result;
}

Result<UpdateMemoryFileResult> ensure_update_memory_file_for_workspace(const std::string& workspace, ProtectedIdentities& kept) {
    const fs::path& home = kept.home();
    fs::path root = PM_TRY(validate_workspace_root(workspace, home));
    PM_TRY(ensure_memory_rule_substrate(root, home));
    // The root is resolved again after the folders and rule files were made, so the update file's
    // path is built on what the workspace path leads to now.
    root = PM_TRY(validate_workspace_root(workspace, home));
    fs::path file = PM_TRY(resolve_inside_workspace(root, "UPDATE_MEMORY.md", home));
    return ensure_update_memory_file_at(file, kept);
}

// Returns the existing text with created false, or the seed with created true. The loop covers a
// file that appears between lstat and the exclusive create: the second round reads the other
// caller's file.
Result<UpdateMemoryFileResult> ensure_update_memory_file_at(const fs::path& path, ProtectedIdentities& kept) {
    while (true) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) return pm::error("UPDATE_MEMORY.md is a directory");
            if (S_ISLNK(st.st_mode)) return pm::error("UPDATE_MEMORY.md is a symlink; refusing to read it");
            // The name may have been exchanged since lstat, so the open refuses links and
            // irregular files by itself.
            auto fd = open_regular_file(path, O_RDONLY | O_NOFOLLOW);
            if (!fd) return pm::error("read failed: " + fd.error().text());
            // Its text goes to the page and to the agent: never a key's under another name.
            if (auto linked = kept.check_descriptor(fd->get()); !linked)
                return pm::error("read failed: " + linked.error());
            auto read = read_up_to(fd->get());
            if (!read) return pm::error("read failed: " + read.error());
            std::string text = std::move(*read);
            // Text that is not UTF-8 is refused rather than repaired, so the caller does not get
            // altered content that it might save back.
            if (!core::text::is_valid_utf8(text)) return pm::error("read failed: stream did not contain valid UTF-8");
            return UpdateMemoryFileResult{std::move(text), false};
        }
        if (errno != ENOENT) return pm::error("metadata failed: " + os_error_text(errno));
        auto created = PM_TRY(create_seeded(path, kUpdateMemorySeed, "create failed: ", "write failed: ", "sync failed: "));
        // The seed was written whole and flushed, so it is returned from memory without reading
        // the file back.
        if (created == Created::Yes) return UpdateMemoryFileResult{std::string(kUpdateMemorySeed), true};
    }
}

} // namespace pm::workspace_files
