#include "workspace_files/protected_paths.hpp"

#include "core/utils/file_io.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fcntl.h>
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
    bool settings = false;       // the program's own settings: the pages' file system reads them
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
    {".pelloMarix/space/session.json", kCredential},
    {".pelloMarix/space/dev/session.json", kCredential},
    {".pelloMarix/space/registered_agents.json", kCredential},
    {".pelloMarix/space/dev/registered_agents.json", kCredential},
    {".pelloMarix/config.json", kCredential, true},
    {".pelloMarix/config.json.bak", kCredential, true},
    {".pelloMarix/config.json.tmp", kCredential, true},
    {".pelloMarix/config.json.tmp.core", kCredential, true},
    {".pelloMarix/config.json.bak.tmp.1.x", kCredential, true},
    {".pelloMarix/sessions.json.tmp.1.x", kCredential, true},
    {".pelloMarix/sessions.json", kCredential, true},
    {"Library/Keychains/login.keychain-db", kSystem},
    {"Library/Cookies/Cookies.binarycookies", kSystem},
    {"Library/Mail/V10/mail.emlx", kSystem},
    {"Library/Messages/chat.db", kSystem},
    {"Library/Safari/History.db", kSystem},
};

void write_file(const fs::path& p, std::string_view text = "secret") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// A modification time well before now: a folder whose time changes, changed.
void age(const fs::path& p) {
    const timespec then[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), then, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// What the one check answers for the file at `path`, opened for reading.
std::string judged(ProtectedIdentities& kept, const fs::path& path, Door door = Door::Any) {
    pm::core::utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd) << path;
    auto admitted = kept.check_descriptor(fd.get(), door);
    return admitted ? "" : admitted.error();
}

// Program time the test moves itself: the kept set looks at its folders again only when a
// second of it has passed. The time of day runs an hour ahead, so that the folders the test made
// count as changed long ago (a change time cannot be set back), until the test sets it to now.
struct ManualClock {
    std::shared_ptr<std::chrono::steady_clock::time_point> now =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} + std::chrono::hours(1));
    std::shared_ptr<std::chrono::hours> ahead = std::make_shared<std::chrono::hours>(1);
    void advance() { *now += std::chrono::seconds(1); }
    void day_time_now() { *ahead = std::chrono::hours(0); }
    ProtectedLimits limits(std::size_t identities = 1'000'000) const {
        return {identities, 100'000, [now = now] { return *now; },
                [ahead = ahead] { return std::chrono::system_clock::now() + *ahead; }};
    }
};

TEST(ProtectedIdentities, EveryProtectedFileIsRefusedByItsNameAndUnderAnotherName) {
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
    ProtectedIdentities kept(h);
    n = 0;
    for (const auto& file : kProtectedFiles) {
        SCOPED_TRACE(file.relative);
        const fs::path link = h / "ws" / ("link" + std::to_string(n++));
        EXPECT_EQ(validate_file_path_with_home(link.string(), h).value(), link);  // its name passes
        EXPECT_EQ(validate_file_path_with_home((h / file.relative).string(), h).error(), file.path_text);
        EXPECT_EQ(judged(kept, link), kCredential);
        // Opened by its own name: judged by where it is.
        EXPECT_EQ(judged(kept, h / file.relative), file.path_text);
        // The pages' file system reads the settings, and only those.
        EXPECT_EQ(judged(kept, link, Door::PageFileSystem), file.settings ? "" : kCredential);
    }
    // Two names of an ordinary file, and a file with one name, pass; without a home nothing is protected.
    EXPECT_EQ(judged(kept, h / "ws/plain-too.txt"), "");
    write_file(h / "ws/single.txt");
    EXPECT_EQ(judged(kept, h / "ws/single.txt"), "");
    ProtectedIdentities no_home{fs::path()};
    EXPECT_EQ(judged(no_home, h / "ws/link0"), "");
    EXPECT_EQ(judged(no_home, h / ".ssh/id_rsa"), "");
}

// The name is judged, then a folder on the way is swapped for a link: what the open reaches is
// the key, and the check of the descriptor refuses it by its real location. Once the key's last
// name is gone the descriptor names no place, and the kept identities refuse it still.
TEST(ProtectedIdentities, ADescriptorOpenedThroughASwappedFolderIsJudgedByWhatItIs) {
    pm::test::TempHome home;
    const fs::path h = home.path();
    write_file(h / ".ssh/id_rsa", "key");
    write_file(h / "ws/d/id_rsa", "harmless");
    ManualClock clock;
    ProtectedIdentities kept(h, clock.limits());
    const fs::path named = h / "ws/d/id_rsa";
    ASSERT_TRUE(validate_file_path_with_home(named.string(), h));
    ASSERT_EQ(judged(kept, named), "");
    fs::rename(h / "ws/d", h / "ws/d.away");
    fs::create_directory_symlink(h / ".ssh", h / "ws/d");
    pm::core::utils::UniqueFd fd(::open(named.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    EXPECT_EQ(kept.check_descriptor(fd.get()).error(), kCredential);

    // The identities were gathered for the other name of a key: a key deleted since still is one.
    fs::create_hard_link(h / ".ssh/id_rsa", h / "ws/d.away/other");
    ASSERT_EQ(judged(kept, h / "ws/d.away/other"), kCredential);
    fs::remove(h / "ws/d.away/other");
    fs::remove(h / ".ssh/id_rsa");
    EXPECT_EQ(kept.check_descriptor(fd.get()).error(), kCredential);
}

// One set for every door: gathered at the first file that needs it, looked at again at most once
// a second, and gathered again for an entry when anything it came from changed: a file made in a
// protected folder or a folder below one, a protected file replaced, a folder changed so lately
// that its time cannot show the next change.
TEST(ProtectedIdentities, TheKeptSetIsGatheredOnceAndAgainWhenWhatItCameFromChanged) {
    pm::test::TempHome home;
    const fs::path h = home.path();
    const fs::path data = h / ".pelloMarix";
    write_file(h / ".ssh/sub/known");
    write_file(data / "management-api.json", "old");
    write_file(h / "ws/plain.txt");
    fs::create_hard_link(h / "ws/plain.txt", h / "ws/plain-too.txt");
    for (const auto& folder : {h / ".ssh", h / ".ssh/sub", data}) age(folder);

    ManualClock clock;
    ProtectedIdentities kept(h, clock.limits());
    ASSERT_EQ(judged(kept, h / "ws/plain-too.txt"), "");  // gathered here
    const auto gathered = kept.gatherings();
    EXPECT_GT(gathered, 0u);
    // A file with one name that is where it was opened needs no identities at all.
    write_file(h / "ws/alone.txt");
    for (int i = 0; i < 9; ++i) {
        clock.advance();
        ASSERT_EQ(judged(kept, h / "ws/plain-too.txt"), "");
        ASSERT_EQ(judged(kept, h / "ws/alone.txt"), "");
    }
    EXPECT_EQ(kept.gatherings(), gathered);  // nothing changed: looked at, not walked again

    write_file(h / ".ssh/id_new");
    fs::create_hard_link(h / ".ssh/id_new", h / "ws/new-key");
    clock.advance();
    EXPECT_EQ(judged(kept, h / "ws/new-key"), kCredential);

    for (const auto& folder : {h / ".ssh", h / ".ssh/sub", data}) age(folder);
    clock.advance();
    ASSERT_EQ(judged(kept, h / "ws/plain-too.txt"), "");
    write_file(h / ".ssh/sub/deeper");
    fs::create_hard_link(h / ".ssh/sub/deeper", h / "ws/deeper");
    clock.advance();
    EXPECT_EQ(judged(kept, h / "ws/deeper"), kCredential);

    // The token file written anew (a new file renamed over the old one) under an aged folder.
    for (const auto& folder : {h / ".ssh", h / ".ssh/sub", data}) age(folder);
    clock.advance();
    ASSERT_EQ(judged(kept, h / "ws/plain-too.txt"), "");
    const auto before = kept.gatherings();
    write_file(h / "ws/token.tmp", "new");
    fs::create_hard_link(h / "ws/token.tmp", h / "ws/token-link");
    fs::rename(h / "ws/token.tmp", data / "management-api.json");
    age(data);
    clock.advance();
    EXPECT_EQ(judged(kept, h / "ws/token-link"), kCredential);
    // Only what changed is walked again: the token file's own entry and the data folder's names.
    EXPECT_LE(kept.gatherings() - before, 2u);
    EXPECT_EQ(judged(kept, h / "ws/plain-too.txt"), "");

    // A folder changed a moment ago is not trusted: a change within the same tick of its clock,
    // which its time does not show, is seen at the next look all the same.
    clock.day_time_now();
    const timespec tick[2] = {{0, UTIME_OMIT}, {std::time(nullptr), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (h / ".ssh").c_str(), tick, 0), 0);
    clock.advance();
    ASSERT_EQ(judged(kept, h / "ws/plain-too.txt"), "");
    write_file(h / ".ssh/same-tick");
    ASSERT_EQ(::utimensat(AT_FDCWD, (h / ".ssh").c_str(), tick, 0), 0);
    fs::create_hard_link(h / ".ssh/same-tick", h / "ws/same-tick");
    clock.advance();
    EXPECT_EQ(judged(kept, h / "ws/same-tick"), kCredential);
}

// Past its limit the set fails closed, but only for the files that need it: a linked file is
// refused, a file with one name that is where it was opened is not.
TEST(ProtectedIdentities, PastItsLimitOnlyFilesThatNeedTheSetAreRefused) {
    pm::test::TempHome home;
    const fs::path h = home.path();
    for (int i = 0; i < 20; ++i) write_file(h / ".kube/cache" / std::to_string(i));
    write_file(h / "ws/plain.txt");
    fs::create_hard_link(h / "ws/plain.txt", h / "ws/plain-too.txt");
    write_file(h / "ws/alone.txt");
    ManualClock clock;
    ProtectedIdentities small(h, clock.limits(10));
    EXPECT_EQ(judged(small, h / "ws/plain-too.txt"), kCredential);
    EXPECT_EQ(judged(small, h / "ws/alone.txt"), "");
    ProtectedIdentities enough(h, clock.limits(20));
    EXPECT_EQ(judged(enough, h / "ws/plain-too.txt"), "");
}

// The one table gives the pages' scopes their patterns: every entry as itself and with
// everything beneath it, the settings left to the pages' file system.
TEST(ProtectedPaths, ThePatternsOfEveryEntry) {
    const fs::path h = "/home/u";
    const auto any = protected_path_patterns(h, Door::Any);
    const auto pages = protected_path_patterns(h, Door::PageFileSystem);
    for (const char* pattern : {"/home/u/.ssh", "/home/u/.ssh/**", "/home/u/.pelloMarix/codex/auth.json",
                                "/home/u/.pelloMarix/codex/auth.json/**", "/home/u/.pelloMarix/space/session.json/**",
                                "/home/u/.pelloMarix/space/dev/registered_agents.json", "/home/u/Library/Mail/**"}) {
        EXPECT_NE(std::find(any.begin(), any.end(), pattern), any.end()) << pattern;
        EXPECT_NE(std::find(pages.begin(), pages.end(), pattern), pages.end()) << pattern;
    }
    for (const char* pattern : {"/home/u/.pelloMarix/config.json", "/home/u/.pelloMarix/config.json.tmp.*",
                                "/home/u/.pelloMarix/sessions.json/**"}) {
        EXPECT_NE(std::find(any.begin(), any.end(), pattern), any.end()) << pattern;
        EXPECT_EQ(std::find(pages.begin(), pages.end(), pattern), pages.end()) << pattern;
    }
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
