/*
 * Exercises the freezing of a session's settings into sessions.json under a file lock. The tests
 * write a list, call freeze_via_file_lock_status with a snapshot and read the file back, checking
 * the outcome, the changed entry and everything that must stay as it was. Failures covered are
 * malformed lists, a lock held by someone else, a missing home and a process killed while
 * rewriting. The last test is a table without files: it covers how a missing entry is judged from
 * a chat's two flags.
 */
#include "im/control/file_lock_freeze.hpp"

#include "core/utils/file_io.hpp"
#include "core/utils/file_lock.hpp"
#include "pm/json.hpp"
#include "pm/time_text.hpp"
#include "runtime/runtime.hpp"
#include "control_fixture.hpp"
#include "support/blocking.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pm::im {
namespace {

namespace fs = std::filesystem;
using control_test::run_sync;

// Carries no provider, which lets a test show that a providerRoute already in the entry is left in
// place.
OwnedSessionSnapshot codex_snapshot() {
    OwnedSessionSnapshot s;
    s.runtime = "codex";
    s.runtime_source = "system-cli";
    s.permission_mode = "plan";
    return s;
}

// Carries provider settings with an API key; in the file they end up under providerRoute.
OwnedSessionSnapshot routed_snapshot() {
    return build_snapshot_from_values(std::nullopt, "builtin", std::nullopt, std::string("m"), std::nullopt,
                                      JsonValue(Json{{"providerId", "p"}, {"apiKey", "k"}}), "auto");
}

class FileLockFreezeTest : public ::pm::test::TempHomeTest {
protected:
    fs::path sessions() const { return home.data_dir() / "sessions.json"; }
    // The mode is set after writing because a new file's mode is cut by the umask, and an existing
    // file keeps the mode it had.
    void write_sessions(const std::string& text, mode_t mode = 0600) {
        fs::create_directories(home.data_dir());
        std::ofstream(sessions()) << text;
        ::chmod(sessions().c_str(), mode);
    }
    // An unreadable file gives "<missing>", so a comparison fails with a readable text.
    std::string read_sessions() const { return core::utils::read_whole_file(sessions()).value_or("<missing>"); }
    mode_t mode() const {
        // Zeroed, so if stat fails the mode reads as 0 and matches none of the expected ones.
        struct stat st {};
        ::stat(sessions().c_str(), &st);
        return st.st_mode & 0777;
    }
};

TEST_F(FileLockFreezeTest, MissingOrEmptyListsAreNotFoundAndNeverWritten) {
    auto absent = run_sync(freeze_via_file_lock_status(home.data_dir(), "s1", codex_snapshot()));
    ASSERT_TRUE(absent) << absent.error();
    EXPECT_EQ(*absent, FileLockFreezeOutcome::NotFound);
    EXPECT_TRUE(fs::is_directory(home.data_dir()));
    // The lock must not be left behind, or the next freeze would find the list busy.
    EXPECT_FALSE(fs::exists(home.data_dir() / "sessions.lock"));
    EXPECT_FALSE(fs::exists(sessions()));

    // The second list has an entry with another id and one that is no object; both are passed over
    // without an error.
    for (const std::string text : {"[]", "[ {\"id\": \"other\"}, 3 ]"}) {
        SCOPED_TRACE(text);
        write_sessions(text);
        auto none = run_sync(freeze_via_file_lock_status(home.data_dir(), "s1", codex_snapshot()));
        ASSERT_TRUE(none) << none.error();
        EXPECT_EQ(*none, FileLockFreezeOutcome::NotFound);
        // Compares the raw text: a rewrite would have lost the odd spacing in "[ {", so equality
        // shows that the file was not rewritten.
        EXPECT_EQ(read_sessions(), text);
    }
}

TEST_F(FileLockFreezeTest, WritesTheFirstMatchAndKeepsEverythingElse) {
    // By index: 0 is a bare number, 1 and 2 share the id "s1", and 3 is "s2" with its keys out of
    // order.
    write_sessions(R"([7, {"id":"s1","title":"t","providerRoute":{"old":true},"configSnapshotAt":"then","runtime":"builtin"},
                       {"id":"s1","title":"second"}, {"zeta":1,"id":"s2"}])");
    auto frozen = run_sync(freeze_via_file_lock_status(home.data_dir(), "s1", codex_snapshot()));
    ASSERT_TRUE(frozen) << frozen.error();
    EXPECT_EQ(*frozen, FileLockFreezeOutcome::Frozen);
    const std::string text = read_sessions();
    const Json list = Json::parse(text);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0], 7);
    const Json& first = list[1];
    EXPECT_EQ(first["runtime"], "codex");
    EXPECT_EQ(first["runtimeSource"], "system-cli");
    EXPECT_EQ(first["permissionMode"], "plan");
    EXPECT_EQ(first["title"], "t");
    EXPECT_EQ(first["providerRoute"], (Json{{"old", true}}));  // an earlier freeze's member survives
    // The old "then" must give way to a fresh UTC time, checked by its form since its value is not
    // known beforehand.
    EXPECT_NE(first["configSnapshotAt"], "then");
    EXPECT_TRUE(parse_rfc3339(first["configSnapshotAt"].get<std::string>()));
    EXPECT_EQ(first["configSnapshotAt"].get<std::string>().back(), 'Z');
    // With duplicate ids only the first entry is changed.
    EXPECT_EQ(list[2], (Json{{"id", "s1"}, {"title", "second"}}));
    // The whole file is laid out anew, untouched entries included: {"zeta":1,"id":"s2"} comes back
    // with "id" first.
    EXPECT_EQ(text, list.dump(2));  // generic form: sorted keys, two-space layout
    EXPECT_FALSE(fs::exists(home.data_dir() / "sessions.lock"));

    // A second freeze on the rewritten file, this time for the entry at index 3, shows that its
    // output can be read in again.
    ASSERT_TRUE(run_sync(freeze_via_file_lock_status(home.data_dir(), "s2", routed_snapshot())));
    const Json second = Json::parse(read_sessions())[3];
    EXPECT_EQ(second["providerRoute"]["providerId"], "p");
    EXPECT_FALSE(second.contains("providerEnvJson"));
}

TEST_F(FileLockFreezeTest, MalformedListsFailAndStayAsTheyWere) {
    struct Bad {
        const char* text;
        const char* error_part;
    };
    // The first text is valid JSON but an object instead of an array; the second breaks off in the
    // middle.
    const Bad cases[] = {
        {R"({"id":"s1"})", "[file-lock] I/O error: sessions.json must contain a SessionMetadata array"},
        {"[{\"id\":", "[file-lock] I/O error: parse sessions.json: invalid JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_sessions(c.text);
        auto failed = run_sync(freeze_via_file_lock_status(home.data_dir(), "s1", codex_snapshot()));
        ASSERT_FALSE(failed);
        // rfind with position 0 tests for a prefix, so the parser's own details may follow the
        // expected part.
        EXPECT_EQ(failed.error().rfind(c.error_part, 0), 0u) << failed.error();
        EXPECT_EQ(read_sessions(), c.text);
    }
}

// The list holds API keys: whatever mode it had, the rewrite leaves it its owner's alone, and a
// left-over temporary file with open bits leaks none of them into it.
TEST_F(FileLockFreezeTest, TheRewriteLeavesTheListToItsOwner) {
    for (mode_t m : {mode_t(0600), mode_t(0644)}) {
        SCOPED_TRACE(m);
        write_sessions(R"([{"id":"s1"}])", m);
        // Opening an existing file does not change its mode. A rewrite that simply reused this one
        // and renamed it would give the list mode 0666.
        std::ofstream(home.data_dir() / "sessions.json.tmp") << "stale";
        ::chmod((home.data_dir() / "sessions.json.tmp").c_str(), 0666);
        ASSERT_TRUE(run_sync(freeze_via_file_lock_status(home.data_dir(), "s1", routed_snapshot())));
        EXPECT_EQ(mode(), mode_t(0600));
    }
}

TEST_F(FileLockFreezeTest, AHeldLockGivesTheBusyText) {
    write_sessions(R"([{"id":"s1"}])");
    const fs::path lock = home.data_dir() / "sessions.lock";
    fs::create_directories(lock);
    // The lock is a directory with an owner file inside. The record names this running process, so
    // the lock has a live owner and is no left-over.
    std::ofstream(lock / "owner") << core::utils::own_lock_owner_record() << "\n";
    auto busy = run_sync(freeze_via_file_lock_status(home.data_dir(), "s1", codex_snapshot()));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "[file-lock] File busy: could not acquire lock " + lock.string() + " within 5000ms; retry");
    EXPECT_EQ(read_sessions(), R"([{"id":"s1"}])");
    // A freeze that never got the lock must not remove it, as it belongs to another holder.
    EXPECT_TRUE(fs::exists(lock));
}

TEST_F(FileLockFreezeTest, NoHomeIsAnError) {
    // Without a data directory there is no list to look in, which is an error and not NotFound.
    auto failed = run_sync(freeze_via_file_lock_status(std::nullopt, "s1", codex_snapshot()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "home_dir unavailable");
}

TEST_F(FileLockFreezeTest, AChildKilledDuringRewritesLeavesTheOldOrTheNewList) {
    Json list = Json::array();
    // Titles alone make up 600,000 bytes, so each rewrite takes long enough for the kill to have a
    // fair chance of landing inside one.
    for (int i = 0; i < 3000; ++i) list.push_back({{"id", "s" + std::to_string(i)}, {"title", std::string(200, 'x')}});
    write_sessions(list.dump());
    const Json members = routed_snapshot().to_json();
    (void)core::utils::own_lock_owner_record();  // worked out before the fork, not in the child
    // Only the forking thread exists in the child, so the child calls the blocking function
    // directly instead of going through the runtime and its threads.
    const pid_t child = ::fork();
    if (child == 0) {
        // Never ends, so the child cannot run on into the rest of the test. The ids wrap round: i
        // = 3001 freezes "s1" again.
        for (int i = 0;; ++i) (void)freeze_sessions_file_blocking(home.data_dir(), "s" + std::to_string(i % 3000), members, "now");
    }
    ::usleep(300 * 1000);
    ::kill(child, SIGKILL);
    // Waiting for the child makes sure it is gone before the file is read.
    int status = 0;
    ::waitpid(child, &status, 0);
    const auto text = core::utils::read_whole_file(sessions());
    ASSERT_TRUE(text);
    // With exceptions off, a torn text gives a discarded value, which the next line reports along
    // with its size.
    const Json after = Json::parse(*text, nullptr, false);
    ASSERT_FALSE(after.is_discarded()) << "torn list of " << text->size() << " bytes";
    // Holds for the old and the new list alike, since a freeze changes an entry and adds none.
    EXPECT_EQ(after.size(), 3000u);
}

TEST(PeerFreezeOutcomeTest, JudgesAMissingEntryByTheBindingsFlags) {
    struct Case {
        FileLockFreezeOutcome outcome;
        bool birth_pending;
        bool indexed;
        std::optional<PeerFileLockFreezeOutcome> expected;  // none: the error
    };
    // Frozen stands whatever the flags say. For NotFound, birth_pending is looked at first, so
    // true/true is SkippedBirthPending; then an indexed session is an error, as its entry should
    // have been there, and an unindexed one is skipped.
    const Case cases[] = {
        {FileLockFreezeOutcome::Frozen, true, true, PeerFileLockFreezeOutcome::Frozen},
        {FileLockFreezeOutcome::Frozen, false, false, PeerFileLockFreezeOutcome::Frozen},
        {FileLockFreezeOutcome::NotFound, true, true, PeerFileLockFreezeOutcome::SkippedBirthPending},
        {FileLockFreezeOutcome::NotFound, true, false, PeerFileLockFreezeOutcome::SkippedBirthPending},
        {FileLockFreezeOutcome::NotFound, false, true, std::nullopt},
        {FileLockFreezeOutcome::NotFound, false, false, PeerFileLockFreezeOutcome::SkippedUnindexed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.outcome) << c.birth_pending << c.indexed);
        auto judged = resolve_peer_file_lock_freeze_outcome(c.outcome, c.birth_pending, c.indexed, "sid-1");
        if (c.expected) {
            ASSERT_TRUE(judged);
            EXPECT_EQ(*judged, *c.expected);
        } else {
            ASSERT_FALSE(judged);
            EXPECT_EQ(judged.error(), "session sid-1 not found in sessions.json");
        }
    }
}

} // namespace
} // namespace pm::im
