#include "workspace_files/protected_paths.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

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

    // A home given through a link of its own: the real location names the home's real form.
    const fs::path via = h.parent_path() / (h.filename().string() + "-via");
    fs::create_directory_symlink(h, via);
    EXPECT_EQ(validate_file_path_with_home((via / "Desktop/keys/id_rsa").string(), via).error(), kCredential);
    EXPECT_EQ(validate_file_path_with_home((via / "Desktop/fine/x.txt").string(), via).value(), via / "Desktop/fine/x.txt");
    fs::remove(via);
}

// One protected file for each home entry, at some depth below a protected folder.
struct ProtectedFile {
    std::string_view relative;
    std::string_view path_text;  // what the check by path answers for it
};
constexpr ProtectedFile kProtectedFiles[] = {
    {".ssh/id_rsa", kCredential},
    {".gnupg/private-keys-v1.d/key.key", kCredential},
    {".aws/credentials", kCredential},
    {".kube/cache/discovery/token", kCredential},
    {".docker/config.json", kCredential},
    {".config/op/config", kCredential},
    {".pelloMarix/codex/auth.json", kCredential},
    {".pelloMarix/credentials/grok-oauth.json", kCredential},
    {".pelloMarix/management-api.json", kCredential},
    {".pelloMarix/headless-shell.json", kCredential},
    {"Library/Keychains/login.keychain-db", kSystem},
    {"Library/Cookies/Cookies.binarycookies", kSystem},
    {"Library/Mail/V10/mail.emlx", kSystem},
    {"Library/Messages/chat.db", kSystem},
    {"Library/Safari/History.db", kSystem},
};

struct stat stat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st;
}

void write_file(const fs::path& p, std::string_view text = "secret") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// A time well before now, so that a set gathered from these folders may be kept.
void age(const fs::path& p) {
    const timespec then[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), then, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST(ProtectedIdentities, AHardLinkToEveryProtectedFileIsRefused) {
    pm::test::TempHome home;
    const fs::path h = home.path();
    fs::create_directories(h / "ws");
    write_file(h / "ws/plain.txt", "plain");
    fs::create_hard_link(h / "ws/plain.txt", h / "ws/plain-too.txt");
    int n = 0;
    for (const auto& file : kProtectedFiles) {
        write_file(h / file.relative);
        fs::create_hard_link(h / file.relative, h / "ws" / ("link" + std::to_string(n++)));
    }
    ProtectedIdentities linked(h);
    n = 0;
    for (const auto& file : kProtectedFiles) {
        SCOPED_TRACE(file.relative);
        const fs::path link = h / "ws" / ("link" + std::to_string(n++));
        EXPECT_EQ(validate_file_path_with_home(link.string(), h).value(), link);  // its name passes
        EXPECT_EQ(linked.check(stat_of(link)).error(), kCredential);
        // The protected name itself has two links now and is the same file.
        EXPECT_EQ(linked.check(stat_of(h / file.relative)).error(), kCredential);
    }
    // Two names of an ordinary file, and a file with one name, pass; without a home nothing is protected.
    EXPECT_TRUE(linked.check(stat_of(h / "ws/plain-too.txt")));
    write_file(h / "ws/single.txt");
    EXPECT_TRUE(linked.check(stat_of(h / "ws/single.txt")));
    EXPECT_TRUE(ProtectedIdentities(fs::path()).check(stat_of(h / "ws/link0")));
}

// A set kept between operations is gathered again as soon as anything it came from changed: a
// file made in a protected folder, or in a folder below one, and a protected file replaced.
TEST(ProtectedIdentities, AKeptSetSeesEveryChangeOfWhatItCameFrom) {
    pm::test::TempHome home;
    const fs::path h = home.path();
    const fs::path data = h / ".pelloMarix";
    write_file(h / ".ssh/sub/known");
    write_file(data / "management-api.json", "old");
    fs::create_directories(h / "ws");
    write_file(h / "ws/plain.txt");
    fs::create_hard_link(h / "ws/plain.txt", h / "ws/plain-too.txt");
    for (const auto& folder : {h / ".ssh", h / ".ssh/sub", data}) age(folder);

    ProtectedIdentities kept(h, ProtectedIdentities::Reuse::WhileUnchanged);
    ASSERT_TRUE(kept.check(stat_of(h / "ws/plain-too.txt")));  // gathered here

    write_file(h / ".ssh/id_new");
    fs::create_hard_link(h / ".ssh/id_new", h / "ws/new-key");
    EXPECT_EQ(kept.check(stat_of(h / "ws/new-key")).error(), kCredential);

    for (const auto& folder : {h / ".ssh", h / ".ssh/sub", data}) age(folder);
    ASSERT_TRUE(kept.check(stat_of(h / "ws/plain-too.txt")));
    write_file(h / ".ssh/sub/deeper");
    fs::create_hard_link(h / ".ssh/sub/deeper", h / "ws/deeper");
    EXPECT_EQ(kept.check(stat_of(h / "ws/deeper")).error(), kCredential);

    // The token file written anew (a new file renamed over the old one) under an aged folder.
    for (const auto& folder : {h / ".ssh", h / ".ssh/sub", data}) age(folder);
    ASSERT_TRUE(kept.check(stat_of(h / "ws/plain-too.txt")));
    write_file(h / "ws/token.tmp", "new");
    fs::create_hard_link(h / "ws/token.tmp", h / "ws/token-link");
    fs::rename(h / "ws/token.tmp", data / "management-api.json");
    age(data);
    EXPECT_EQ(kept.check(stat_of(h / "ws/token-link")).error(), kCredential);
    EXPECT_TRUE(kept.check(stat_of(h / "ws/plain-too.txt")));
}

TEST(ProtectedPaths, AFolderHoldingAProtectedEntry) {
    pm::test::TempHome home;
    const fs::path h = home.path();
    fs::create_directories(h / "elsewhere");
    fs::create_directory_symlink(h, h / "elsewhere/home-link");
    constexpr std::string_view kPasses = "";
    struct Case {
        fs::path path;
        std::string_view expected;
    };
    const Case cases[] = {
        {h, kCredential},                          // .ssh comes first, present or not
        {h.parent_path(), kCredential},
        {"/", kCredential},
        {h / ".pelloMarix", kCredential},          // codex/auth.json, credentials
        {h / ".pelloMarix/codex", kCredential},
        {h / ".config", kCredential},              // .config/op
        {h / "Library", kSystem},                  // Library/Keychains
        {h / "ws/../.pelloMarix", kCredential},     // judged normalised
        {h / "elsewhere/home-link/.pelloMarix", kCredential},  // and in its real form
        {h / "elsewhere/home-link", kPasses},      // a link goes alone
        {h / ".ssh", kPasses},                     // the entry itself is the path check's
        {h / ".config/other", kPasses},
        {h / ".sshx", kPasses},
        {h / "Documents", kPasses},
        {h / ".pelloMarix/projects", kPasses},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto result = reject_folder_holding_protected(c.path, h);
        if (c.expected.empty()) {
            EXPECT_TRUE(result) << result.error();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.expected);
        }
    }
    EXPECT_TRUE(reject_folder_holding_protected(h, fs::path()));
}

TEST(ProtectedPaths, HomeEntriesAloneSkipTheSystemOnes) {
    pm::test::TempHome home;
    const fs::path h = home.path();
    fs::create_directories(h / ".ssh");
    fs::create_directories(h / "Desktop");
    fs::create_symlink(h / ".ssh", h / "Desktop/keys");
    EXPECT_EQ(reject_home_entries(h / ".ssh/id_rsa", h).error(), kCredential);
    EXPECT_EQ(reject_home_entries(h / "x/../.pelloMarix/management-api.json", h).error(), kCredential);
    EXPECT_EQ(reject_home_entries(h / "Library/Mail/x", h).error(), kSystem);
    EXPECT_EQ(reject_home_entries(h / "Desktop/keys/id_rsa", h).error(), kCredential);
    EXPECT_TRUE(reject_home_entries("/var/folders/x/T/f", h));
    EXPECT_TRUE(reject_home_entries(h / ".ssh/id_rsa", fs::path()));
}

} // namespace
} // namespace pm::workspace_files
