/*
 * Checks how slash commands are collected, from reading one Markdown file up to the complete list
 * sent as a command reply. Tables of texts pin the front matter, heading and settings readers. The
 * scan tests then fill the workspace and the user's data directory and call list_slash_commands
 * directly or through the registry. With a usable workspace the listing syncs first, so user
 * entries are met through their workspace links, then duplicates are dropped and the built-ins
 * come last.
 */
#include "workspace_files/slash.hpp"
#include "workspace_files/skills_config.hpp"

#include "command_call.hpp"
#include "platform/trash.hpp"
#include "support/recording_opener.hpp"
#include "workspace_files/commands.hpp"
#include "workspace_fixture.hpp"

#include <gtest/gtest.h>

namespace pm::workspace_files {
namespace {
namespace fs = std::filesystem;

struct FrontMatterCase {
    std::string_view text;
    // An empty optional means the parser must report no value at all, which is different from an
    // empty string.
    std::optional<std::string_view> name;
    std::optional<std::string_view> description;
};
// Only YAML strings count as values. Plain 42, true, ~, 0x1F and lists give nothing, while quotes
// or a !!str tag turn a number into text, and 1.2.3 is text already because it is no valid number.
// Blank space before the opening line, CRLF line ends and a closing line at the very end of the
// text are accepted. An unclosed block or broken YAML gives no fields instead of an error.
const FrontMatterCase kFrontMatter[] = {
    {"---\nname: deploy\ndescription: Ship it\n---\nbody", "deploy", "Ship it"},
    {" \n\t---\r\nname: crlf\r\n---\r\n", "crlf", std::nullopt},
    {"---\nname: closing at the end\n---", "closing at the end", std::nullopt},
    {"---\nname: 42\ndescription: true\n---\n", std::nullopt, std::nullopt},
    {"---\nname: \"42\"\ndescription: !!str 1.5\n---\n", "42", "1.5"},
    {"---\nname: [a, b]\ndescription: ~\n---\n", std::nullopt, std::nullopt},
    {"---\nname: 1.2.3\ndescription: 0x1F\n---\n", "1.2.3", std::nullopt},
    {"---\ndescription: |\n  two\n  lines\n---\n", std::nullopt, "two\nlines\n"},
    {"---\nname: never closed\n", std::nullopt, std::nullopt},
    {"---\n---\nname: after an empty block\n---\n", std::nullopt, std::nullopt},
    {"----\nname: not an opening\n---\n", std::nullopt, std::nullopt},
    {"---\nname: [unclosed\n---\n", std::nullopt, std::nullopt},
    {"---\n- a list\n---\n", std::nullopt, std::nullopt},
    {"no front matter at all", std::nullopt, std::nullopt},
};

TEST(SlashFrontMatter, Cases) {
    for (const auto& c : kFrontMatter) {
        SCOPED_TRACE(std::string(c.text));
        auto fm = parse_yaml_block(c.text);
        EXPECT_EQ(fm.name, c.name ? std::optional<std::string>(*c.name) : std::nullopt);
        EXPECT_EQ(fm.description, c.description ? std::optional<std::string>(*c.description) : std::nullopt);
    }
}

TEST(SlashFrontMatter, Headings) {
    // A closed block is skipped before the search, while text behind an unclosed one is still
    // searched. A heading needs a single # followed by a blank; indentation, extra spaces and the
    // trailing carriage return are trimmed off.
    const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
        {"---\ndescription: d\n---\n# Release Checklist\n", "Release Checklist"},
        {"intro\n   #   Spaced out  \r\nmore", "Spaced out"},
        {"#NoBlank\n## Second level\n", std::nullopt},
        // The line right after the opening never closes the block, so this block has no end.
        {"---\n---\n# Inside\n", "Inside"},
        {"---\nname: x\n---\nno heading\n", std::nullopt},
    };
    for (auto [text, heading] : cases) {
        SCOPED_TRACE(std::string(text));
        EXPECT_EQ(first_heading(text), heading ? std::optional<std::string>(*heading) : std::nullopt);
    }
}

class Slash : public test::WorkspaceTest {
protected:
    fs::path data() const { return home.data_dir(); }
    void skill(const fs::path& dir, std::string_view text) { write(dir / "SKILL.md", text); }
    // Returns the first match as a pointer into r.commands, so it is valid only while that
    // response is neither changed nor reassigned.
    const SlashCommand* find(const SlashCommandsResponse& r, std::string_view name) {
        for (const auto& c : r.commands)
            if (c.name == name) return &c;
        return nullptr;
    }
};

TEST_F(Slash, SettingsReaders) {
    // Nothing has been written yet: a missing settings file means nothing is disabled and the
    // registry is off.
    EXPECT_TRUE(read_disabled_list(data()).empty());
    EXPECT_FALSE(read_cli_tool_registry_enabled(data()));
    // Required system skills are filtered out of the list, but order and duplicates stay: five
    // names go in and a, a, b come out. One wrong element voids the whole list, so ["a", 3] gives
    // nothing rather than just a.
    const std::pair<std::string_view, std::vector<std::string>> disabled[] = {
        {R"({"disabled":["a","brantovo-cli","a","task-implement","b"],"other":1})", {"a", "a", "b"}},
        {R"({"other":true})", {}},
        {"\xEF\xBB\xBF{\"disabled\":[\"a\"]}", {}},  // a byte-order mark is not skipped here
        {R"({"disabled":["a"]} trailing)", {}},
        {R"({"disabled":["a", 3]})", {}},
        {R"(["a"])", {}},
    };
    for (const auto& [text, expected] : disabled) {
        SCOPED_TRACE(std::string(text));
        write(data() / "skills-config.json", text);
        EXPECT_EQ(read_disabled_list(data()), expected);
    }
    // Only the JSON value true switches the registry on; the string "true" and cut-off JSON leave
    // it off. A byte-order mark is accepted here, unlike in the disabled list.
    const std::pair<std::string_view, bool> gates[] = {
        {R"({"cliToolRegistryEnabled":true})", true},
        {"\xEF\xBB\xBF{\"cliToolRegistryEnabled\":true}", true},
        {R"({"cliToolRegistryEnabled":"true"})", false},
        {R"({"cliToolRegistryEnabled":false})", false},
        {R"({"cliToolRegistryEnabled":true)", false},
    };
    for (auto [text, expected] : gates) {
        SCOPED_TRACE(std::string(text));
        write(data() / "config.json", text);
        EXPECT_EQ(read_cli_tool_registry_enabled(data()), expected);
    }
    fs::remove(data() / "config.json");
    // A folder in the file's place makes the read fail in another way than a missing file, and the
    // answer must still be off.
    fs::create_directories(data() / "config.json");
    EXPECT_FALSE(read_cli_tool_registry_enabled(data()));
}

TEST_F(Slash, ScansBothScopesWithLinksAndSwitches) {
    write(ws / ".claude" / "commands" / "deploy.md", "Deploy without front matter");
    // Only the last extension is cut off, so this command is called notes.md.
    write(ws / ".claude" / "commands" / "notes.md.md", "---\ndescription: Notes\n---\n");
    write(ws / ".claude" / "commands" / "review.md", "---\nname: review\ndescription: Ours\n---\n");
    write(ws / ".claude" / "commands" / "skip.txt", "not a command");
    // The last byte makes this invalid UTF-8. Such a file is left out of the list without failing
    // the scan.
    write(ws / ".claude" / "commands" / "bad.md", "caf\xE9");
    // Without front matter the name comes from the heading. The folder shares its name with a user
    // skill that is switched off below, which must not hide this one.
    skill(ws / ".claude" / "skills" / "foo", "# Project Foo\n");
    write(data() / "commands" / "hello.md", "---\nname: hello\ndescription: Hi\n---\n");
    skill(data() / "skills" / "foo", "---\nname: foo\n---\n");
    skill(data() / "skills" / "brantovo-cli", "---\nname: brantovo-cli\ndescription: CLI\n---\n");
    skill(data() / "skills" / "tool-creator", "---\nname: tool-creator\n---\n");
    // Name and description can come from different places: the name from the heading, the
    // description from the front matter.
    skill(data() / "skills" / "checklist", "---\ndescription: Steps\n---\n# Release Checklist\n");
    fs::create_directories(data() / "skills" / "empty");
    write(data() / "skills-config.json", R"({"disabled":["foo","brantovo-cli"]})");

    auto r = list_slash_commands(ws.string(), home.path());
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(fs::is_symlink(ws / ".claude" / "commands" / "hello.md"));
    EXPECT_TRUE(fs::is_symlink(ws / ".claude" / "skills" / "brantovo-cli"));
    EXPECT_FALSE(exists_no_follow(ws / ".claude" / "skills" / "tool-creator"));
    EXPECT_FALSE(fs::is_symlink(ws / ".claude" / "skills" / "foo"));

    const auto* deploy = find(*r, "deploy");
    ASSERT_TRUE(deploy);
    // The body text is not used as a description when there is no front matter.
    EXPECT_EQ(deploy->description, "");
    EXPECT_EQ(deploy->file_name, "deploy");
    EXPECT_EQ(deploy->scope, "project");
    EXPECT_EQ(deploy->path, (ws / ".claude" / "commands" / "deploy.md").string());
    ASSERT_TRUE(find(*r, "notes.md"));
    EXPECT_EQ(find(*r, "notes.md")->file_name, "notes.md");
    EXPECT_EQ(find(*r, "review")->source, "custom");  // the built-in is dropped
    EXPECT_FALSE(find(*r, "bad"));
    EXPECT_FALSE(find(*r, "skip.txt"));
    // A user entry seen through its workspace link is listed once, as the project's.
    EXPECT_EQ(find(*r, "hello")->scope, "project");
    EXPECT_EQ(find(*r, "brantovo-cli")->scope, "project");
    EXPECT_EQ(find(*r, "Release Checklist")->scope, "project");
    EXPECT_EQ(find(*r, "Release Checklist")->description, "Steps");
    // The switched-off user skill is gone; the workspace's own folder of that name stays.
    EXPECT_EQ(find(*r, "Project Foo")->folder_name, "foo");
    EXPECT_FALSE(find(*r, "foo"));
    EXPECT_FALSE(find(*r, "tool-creator"));
    EXPECT_FALSE(find(*r, "empty"));
    // This list holds folder names, not display names, hence "checklist". It leaves out foo
    // (disabled), tool-creator (registry off) and empty (no SKILL.md). The copy is sorted so that
    // the test doesn't depend on scan order.
    auto globals = r->global_skill_folder_names;
    std::sort(globals.begin(), globals.end());
    EXPECT_EQ(globals, (std::vector<std::string>{"brantovo-cli", "checklist"}));
    // Guards the end() - 7 below, which would be undefined on a shorter list.
    ASSERT_GE(r->commands.size(), 7u);
    const std::vector<std::string> builtins = {"compact", "context", "cost", "init", "pr-comments", "release-notes",
                                               "security-review"};
    std::vector<std::string> tail;
    for (auto it = r->commands.end() - 7; it != r->commands.end(); ++it) tail.push_back(it->name);
    EXPECT_EQ(tail, builtins);

    // Turning the registry on brings tool-creator back, linked and listed.
    write(data() / "config.json", R"({"cliToolRegistryEnabled":true})");
    // The new response replaces the old one, so the deploy pointer must not be used from here on
    // and entries are looked up again.
    r = list_slash_commands(ws.string(), home.path());
    ASSERT_TRUE(r);
    EXPECT_TRUE(fs::is_symlink(ws / ".claude" / "skills" / "tool-creator"));
    ASSERT_TRUE(find(*r, "tool-creator"));
}

TEST_F(Slash, CommandRepliesAndFailures) {
    ipc::Registry registry;
    pm::test::RecordingOpener opener;
    platform::FreedesktopTrash trash{home.path() / "Trash"};
    WorkspaceFileServices services{opener, trash, {}, {}, {}, home.path()};
    register_workspace_file_commands(registry, services);
    write(data() / "commands" / "hello.md", "hi");
    skill(data() / "skills" / "s1", "---\nname: Skill One\ndescription: Does one\n---\n");

    // No workspace: user entries and built-ins, nothing synced anywhere.
    auto reply = test::call_command(registry, "cmd_list_slash_commands", {{"workspace", ""}});
    ASSERT_EQ(reply.kind, ipc::Reply::Kind::Ok) << test::error_of(reply);
    // This refers into reply, which is assigned again near the end of the test, so j must not be
    // read after that.
    const auto& j = *reply.value;
    EXPECT_EQ(j["success"], true);
    EXPECT_EQ(j["globalSkillFolderNames"].dump(), R"(["s1"])");
    // Two user entries and eight built-ins. In the scan test above only seven built-ins were left,
    // because the workspace had its own review.
    ASSERT_EQ(j["commands"].size(), 10u);
    // Comparing the dumped text also fixes the key order and shows which keys are left out: a
    // command has fileName, a skill has folderName, and a built-in has no scope or path. An empty
    // description is still written.
    EXPECT_EQ(j["commands"][0].dump(), R"({"name":"hello","description":"","source":"custom","scope":"user","path":")" +
                                           (data() / "commands" / "hello.md").string() + R"(","fileName":"hello"})");
    EXPECT_EQ(j["commands"][1].dump(), R"({"name":"Skill One","description":"Does one","source":"skill","scope":"user","path":")" +
                                           (data() / "skills" / "s1" / "SKILL.md").string() + R"(","folderName":"s1"})");
    EXPECT_EQ(j["commands"][9].dump(), R"({"name":"security-review","description":"进行安全相关的代码审查","source":"builtin"})");
    EXPECT_FALSE(fs::exists(ws / ".claude"));

    EXPECT_EQ(test::error_of(test::call_command(registry, "cmd_list_slash_commands", {{"workspace", "/etc"}})),
              "Access denied: protected system directory");
    EXPECT_EQ(test::error_of(test::call_command(registry, "cmd_list_slash_commands", {{"workspace", "relative"}})),
              "Path must be absolute");
    // A workspace that does not exist is not an error: nothing of it is scanned.
    reply = test::call_command(registry, "cmd_list_slash_commands", {{"workspace", (home.path() / "gone").string()}});
    EXPECT_EQ(reply.kind, ipc::Reply::Kind::Ok);
    // The same ten entries as for an empty workspace string, whereas sync_workspace_skills itself
    // reports a missing workspace as an error.
    EXPECT_EQ((*reply.value)["commands"].size(), 10u);
}

} // namespace
} // namespace pm::workspace_files
