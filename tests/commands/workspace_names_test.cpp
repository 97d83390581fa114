#include "commands/workspace_names.hpp"

#include "support/nonregular_files.hpp"
#include "support/temp_home.hpp"
#include "workspace_files/protected_paths.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>

namespace pm::commands {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}
std::string read(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct NameCase {
    const char* input;
    const char* expected;
};
constexpr NameCase kNames[] = {
    {"My Project/beta", "My-Project-beta"},
    {"a.b.c", "abc"},
    {"--x--y--", "x-y"},
    {"back\\slash", "back-slash"},
    {"项目 笔记", "项目-笔记"},
    {"Café 2024", "Café-2024"},
    {"...", ""},
    {"!!!", ""},
    {"😀", "😀"},
    {"a - . - b", "a-b"},
    {"user@host", "user-host"},
    {"©—x_y", "x_y"},
    {"Ⅻ٣", "Ⅻ٣"},  // letter numbers and other digits are numeric
};

TEST(WorkspaceNames, Sanitize) {
    for (auto [input, expected] : kNames) {
        SCOPED_TRACE(input);
        EXPECT_EQ(sanitize_workspace_name(input), expected);
    }
}

TEST(WorkspaceNames, TemplateIds) {
    for (const char* bad : {"", "a/b", "a\\b", "..", "x..y"}) {
        SCOPED_TRACE(bad);
        auto checked = validate_template_id(bad);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), "Invalid template ID");
    }
    for (const char* good : {"starter-2", "my.template", "dorv"}) EXPECT_TRUE(validate_template_id(good)) << good;
}

TEST(WorkspaceNames, FreeNamesUpToTheRandomSuffix) {
    pm::test::TempHome home;
    auto parent = home.path() / "p";
    fs::create_directories(parent);
    EXPECT_EQ(find_available_workspace_path(parent, "notes"), parent / "notes");
    fs::create_directory(parent / "notes");
    EXPECT_EQ(find_available_workspace_path(parent, "notes"), parent / "notes-2");
    for (int i = 2; i <= 100; ++i) fs::create_directory(parent / ("notes-" + std::to_string(i)));
    auto last = find_available_workspace_path(parent, "notes").filename().string();
    EXPECT_TRUE(std::regex_match(last, std::regex("notes-[0-9a-f]{8}"))) << last;
    // A dangling link counts as free: its metadata (links followed) cannot be read.
    fs::create_symlink(parent / "gone", parent / "dangling");
    EXPECT_EQ(find_available_workspace_path(parent, "dangling"), parent / "dangling");
}

TEST(WorkspaceNames, WorkspaceDestination) {
    pm::test::TempHome home;
    write(home.path() / "file.txt", "x");
    auto missing = (home.path() / "nope").string();
    EXPECT_EQ(validate_workspace_dest(missing, home.path()).error(), "Workspace does not exist: " + missing);
    auto file = (home.path() / "file.txt").string();
    EXPECT_EQ(validate_workspace_dest(file, home.path()).error(), "Workspace path is not a directory: " + file);
    EXPECT_EQ(validate_workspace_dest("/etc", home.path()).error(), "Access denied: protected system directory");
    auto dotted = home.path().string() + "/./";
    EXPECT_EQ(validate_workspace_dest(dotted, home.path()).value(), home.path());
}

class DirCopy : public pm::test::TempHomeTest {
protected:
    workspace_files::ProtectedIdentities kept{home.path()};
    fs::path src() const { return home.path() / "src"; }
    fs::path dst() const { return home.path() / "dst"; }
    void fill_source() {
        write(src() / "CLAUDE.md", "claude");
        write(src() / ".env", "hidden");
        write(src() / ".git" / "HEAD", "ref");
        write(src() / "node_modules" / "x.js", "x");
        write(src() / "docs" / "a.md", "a");
        write(src() / "docs" / ".git" / "config", "deep");
        write(src() / "docs" / "node_modules" / "y.js", "y");
        write(src() / "elsewhere.txt", "outside");
        fs::create_symlink(src() / "elsewhere.txt", src() / "docs" / "link.txt");
        fs::create_directory_symlink(src() / "docs", src() / "docs-link");
        ::chmod((src() / "CLAUDE.md").c_str(), 0640);
    }
};

TEST_F(DirCopy, SkipsGitNodeModulesAndLinksAtAnyDepth) {
    fill_source();
    ASSERT_TRUE(copy_dir_recursive(src(), dst(), kept));
    EXPECT_EQ(read(dst() / "CLAUDE.md"), "claude");
    EXPECT_EQ(read(dst() / ".env"), "hidden");
    EXPECT_EQ(read(dst() / "docs" / "a.md"), "a");
    for (const char* gone : {".git", "node_modules", "docs/.git", "docs/node_modules", "docs/link.txt", "docs-link"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(dst() / gone))) << gone;
    EXPECT_EQ(fs::status(dst() / "CLAUDE.md").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    auto files = list_template_files_rel(src()).value();
    std::vector<std::string> names;
    for (auto& f : files) names.push_back(f.generic_string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".env", "CLAUDE.md", "docs/a.md", "elsewhere.txt"}));
}

TEST_F(DirCopy, MergeReplacesAndKeeps) {
    fill_source();
    write(dst() / "CLAUDE.md", "old");
    write(dst() / "mine.txt", "mine");
    ASSERT_TRUE(merge_dir_recursive(src(), dst(), kept));
    EXPECT_EQ(read(dst() / "CLAUDE.md"), "claude");
    EXPECT_EQ(read(dst() / "mine.txt"), "mine");
}

// The copy and the checked merge name the entry that is no file to copy.
TEST_F(DirCopy, AFifoOrASocketFailsTheCopyNamingIt) {
    write(src() / "a.txt", "a");
    for (std::string_view kind : {"fifo", "socket"}) {
        SCOPED_TRACE(kind);
        const fs::path special = src() / "deep" / std::string(kind);
        pm::test::make_special_file(kind, special);
        const std::string expected =
            special.string() + ": the source path is neither a regular file nor a symlink to a regular file";
        auto copied = copy_dir_recursive(src(), dst(), kept);
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error(), expected);
        auto merged = merge_dir_recursive_validated_with_home(src(), dst(), kept);
        ASSERT_FALSE(merged);
        EXPECT_EQ(merged.error(), "Failed to copy template file: " + expected);
        fs::remove(special);
    }
}

TEST_F(DirCopy, IntoItselfIsRefusedBeforeAnythingIsCreated) {
    write(src() / "a.txt", "a");
    fs::create_directory_symlink(src(), home.path() / "alias");
    for (auto destination : {src(), src() / "sub" / "deeper", home.path() / "alias" / "copy"}) {
        SCOPED_TRACE(destination.string());
        auto copied = copy_dir_recursive(src(), destination, kept);
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error(), "Cannot copy folder into itself");
        auto merged = merge_dir_recursive_validated_with_home(src(), destination, kept);
        ASSERT_FALSE(merged);
        EXPECT_EQ(merged.error(), "Cannot copy folder into itself");
    }
    EXPECT_FALSE(fs::exists(src() / "sub"));
    EXPECT_FALSE(fs::exists(src() / "copy"));
    // A sibling whose name merely starts like the source is fine.
    EXPECT_TRUE(copy_dir_recursive(src(), home.path() / "src-copy", kept));
}

TEST_F(DirCopy, ValidatedMergeStopsAtALinkIntoAProtectedFolder) {
    write(src() / "conf" / "hosts", "evil");
    write(src() / "a.txt", "a");
    fs::create_directories(dst());
    fs::create_directory_symlink("/etc", dst() / "conf");
    auto merged = merge_dir_recursive_validated_with_home(src(), dst(), kept);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error(), "Template target rejected: Access denied: protected system directory");
    EXPECT_NE(read("/etc/hosts"), "evil");

    // Credential folders under home are refused by their own text.
    fs::remove(dst() / "conf");
    fs::create_directories(home.path() / ".ssh");
    fs::create_directory_symlink(home.path() / ".ssh", dst() / "conf");
    merged = merge_dir_recursive_validated_with_home(src(), dst(), kept);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error(), "Template target rejected: Access denied: protected credential path");
    EXPECT_FALSE(fs::exists(home.path() / ".ssh" / "hosts"));
}

TEST_F(DirCopy, ValidatedMergeWordsItsErrors) {
    auto merged = merge_dir_recursive_validated_with_home(home.path() / "missing", dst(), kept);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().rfind("Failed to read template: No such file or directory (os error 2)", 0), 0u)
        << merged.error();
    write(src() / "a.txt", "a");
    write(home.path() / "blocker", "file");
    merged = merge_dir_recursive_validated_with_home(src(), home.path() / "blocker" / "x", kept);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().rfind("Failed to create template directory: ", 0), 0u) << merged.error();
}

} // namespace
} // namespace pm::commands
