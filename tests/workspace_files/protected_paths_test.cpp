#include "workspace_files/protected_paths.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace pm::workspace_files {
namespace {
namespace fs = std::filesystem;

constexpr std::string_view kSystem = "Access denied: protected system directory";
constexpr std::string_view kCredential = "Access denied: protected credential path";

struct PathCase {
    std::string_view path;
    std::string_view expected;  // empty: passes
};

TEST(ProtectedPaths, LexicalTable) {
    constexpr PathCase kCases[] = {
        {"relative/file.txt", "Path must be absolute"},
        {"", "Path must be absolute"},
        {"/etc/hosts", kSystem},
        {"/etc", kSystem},
        {"/private/var/db", kSystem},
        {"/dev/null", kSystem},
        {"/var/folders/x/T/f", kSystem},
        {"/etcetera/x", ""},
        {"/Users/u/../../etc/passwd", kSystem},
        {"/Users/u/.ssh", kCredential},
        {"/Users/u/.ssh/config", kCredential},
        {"/Users/u/.pelloMarix/credentials/x", kCredential},
        {"/Users/u/.pelloMarix/codex/auth.json", kCredential},
        {"/Users/u/.pelloMarix/management-api.json", kCredential},
        {"/Users/u/.pelloMarix/headless-shell.json", kCredential},
        {"/Users/u/.config/op/a", kCredential},
        {"/Users/u/.config/other", ""},
        {"/Users/u/.sshx", ""},
        {"/Users/u/.SSH/id_rsa", ""},  // byte-for-byte: another folder on a case-sensitive volume
        {"/Users/u/Library/Mail/V10", kSystem},
        {"/Users/u/./Desktop/../.aws/credentials", kCredential},
        {"/Users/u", ""},
        {"/", ""},
        {"/tmp/new/dir/file.txt", ""},
    };
    for (auto [path, expected] : kCases) {
        SCOPED_TRACE(path);
        auto result = validate_file_path_with_home(path, "/Users/u");
        if (expected.empty()) {
            EXPECT_TRUE(result) << result.error();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), expected);
        }
    }
}

TEST(ProtectedPaths, NormalisesByNameAndSkipsHomeEntriesWithoutHome) {
    EXPECT_EQ(validate_file_path_with_home("/a/./b//c/", "/Users/u").value(), fs::path("/a/b/c"));
    EXPECT_EQ(validate_file_path_with_home("/../..", "").value(), fs::path("/"));
    EXPECT_TRUE(validate_file_path_with_home("/Users/u/.ssh/id_rsa", ""));
    EXPECT_EQ(validate_file_path_with_home("/usr/bin", "").error(), kSystem);
}

TEST(ProtectedPaths, LinksAreJudgedByTheirRealLocation) {
    pm::test::TempHome home;
    const fs::path h = home.path();
    fs::create_directories(h / ".ssh");
    fs::create_directories(h / "Desktop");
    fs::create_directories(h / "allowed");
    fs::create_symlink(h / ".ssh", h / "Desktop" / "keys");
    fs::create_symlink(h / "allowed", h / "Desktop" / "fine");
    fs::create_symlink("/etc", h / "Desktop" / "sys");

    EXPECT_EQ(validate_file_path_with_home((h / "Desktop/keys/id_rsa").string(), h).error(), kCredential);
    EXPECT_EQ(validate_file_path_with_home((h / "Desktop/sys/passwd").string(), h).error(), kSystem);
    // A missing tail below a link still resolves through the link.
    EXPECT_EQ(validate_file_path_with_home((h / "Desktop/keys/new/dir/x").string(), h).error(), kCredential);
    // Allowed: the link stays unresolved in the answer.
    EXPECT_EQ(validate_file_path_with_home((h / "Desktop/fine/x.txt").string(), h).value(), h / "Desktop/fine/x.txt");
}

} // namespace
} // namespace pm::workspace_files
