/*
 * Exercises the session file and the functions that read, match and rewrite it. The file tests run
 * in a temporary home and share data_dir/space/session.json, with a lock directory, session.lock,
 * beside it. A session is tied to a service by its base URL and to one login by a binding id that
 * depends on URL and token. Updates compare that id with the file's current content before they
 * write, so the tests change the file between the steps and expect a refusal that leaves it as it
 * was.
 */
#include "space/account/account.hpp"
#include "core/utils/file_io.hpp"
#include "space/account/capability.hpp"
#include "space/account/session.hpp"

#include "pm/json.hpp"
#include "support/temp_home.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace pm::space;
using pm::OrderedJson;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as empty text, so a failure shows up as a mismatch in the
// caller's comparison.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates the parent folders first, because a fresh temporary home may have no "space" folder yet.
void write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Returns 0 when stat fails, which no expected mode here equals; the mask drops the file type
// bits.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// The user id carries blanks that session_user_id has to trim, and the default token is a
// distinctive text that can be searched for in output that must not hold it.
SpaceSession sample_session(std::string base = "https://cloud.example", std::string token = "tok-secret-1") {
    SpaceSession s;
    s.base_url = std::move(base);
    s.session_token = std::move(token);
    s.user = shared_json(OrderedJson::parse(R"({"id":" user-1 ","name":"Ada"})"));
    s.account_plan = shared_json(nullptr);
    s.space = shared_json(OrderedJson::parse(R"({"id":"space-1","slug":"ada space"})"));
    s.membership = shared_json(OrderedJson::parse(R"({"role":"owner"})"));
    s.spaces = shared_json(OrderedJson::array());
    s.updated_at = "2026-12-17T08:00:00.000+00:00";
    return s;
}

SpaceBuildCapability available(std::string base = "https://cloud.example") {
    SpaceBuildCapability c;
    c.available = true;
    c.base_url = std::move(base);
    c.reason.reset();
    return c;
}

// path() must name the same file that require_session and read_current_session derive from
// home.dirs(), since tests write through the one and read through the other.
class SpaceSessionFile : public pm::test::TempHomeTest {
protected:
    fs::path path() const { return home.data_dir() / "space" / "session.json"; }
};

} // namespace

TEST_F(SpaceSessionFile, ReadingRules) {
    // No file at all is an error for require_session, but for read_session_from_path it is a
    // success that holds an empty optional. The two layers have to be checked separately.
    EXPECT_EQ(require_session(available(), home.dirs()).error(), "Not logged in to Brantovo Space");
    auto none = read_session_from_path(path());
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    struct Case {
        const char* what;
        const char* text;
        const char* error_part;  // nullptr: valid
    };
    // In the first row user is null and still accepted, and expiresAt, accountPlan, spaces and
    // lastActiveSpaceId may be left out. An optional key that is present must still have the right
    // type: spaces as null is refused.
    constexpr Case kCases[] = {
        {"minimal", R"({"baseUrl":"b","sessionToken":"t","user":null,"space":{},"membership":{},"updatedAt":"u"})", nullptr},
        {"no membership", R"({"baseUrl":"b","sessionToken":"t","user":{},"space":{},"updatedAt":"u"})", "membership"},
        {"null spaces", R"({"baseUrl":"b","sessionToken":"t","user":{},"space":{},"membership":{},"spaces":null,"updatedAt":"u"})", "spaces"},
        {"numeric token", R"({"baseUrl":"b","sessionToken":5,"user":{},"space":{},"membership":{},"updatedAt":"u"})", "sessionToken"},
        {"trailing bytes", R"({"baseUrl":"b","sessionToken":"t","user":{},"space":{},"membership":{},"updatedAt":"u"} x)", "invalid JSON"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        write_text(path(), c.text);
        auto read = read_session_from_path(path());
        if (!c.error_part) {
            ASSERT_TRUE(read) << read.error();
            ASSERT_TRUE(*read);
            // Absent keys get fixed defaults: a JSON null for the plan, an empty array for the
            // spaces and empty optionals for the rest.
            EXPECT_TRUE((*read)->account_plan->is_null());
            EXPECT_EQ((*read)->spaces->dump(), "[]");
            EXPECT_FALSE((*read)->expires_at);
            EXPECT_FALSE((*read)->last_active_space_id);
        } else {
            ASSERT_FALSE(read);
            EXPECT_TRUE(read.error().starts_with("Invalid Space session file: ")) << read.error();
            // The message has to name the offending key, or say that the JSON itself is invalid.
            EXPECT_NE(read.error().find(c.error_part), std::string::npos) << read.error();
        }
    }

    // Extra keys are read and dropped by the next write; the absent ones come back.
    write_text(path(), R"({"baseUrl":"b","sessionToken":"t","user":{},"space":{},"membership":{},"updatedAt":"u","extra":1})");
    auto read = read_session_from_path(path());
    ASSERT_TRUE(read && *read);
    // The first star opens the result, the second the optional inside it.
    ASSERT_TRUE(write_private_json(path(), **read));
    // The text is compared whole: two-space indent, fixed key order and no newline at the end.
    EXPECT_EQ(read_text(path()), R"({
  "baseUrl": "b",
  "sessionToken": "t",
  "expiresAt": null,
  "user": {},
  "accountPlan": null,
  "space": {},
  "membership": {},
  "spaces": [],
  "lastActiveSpaceId": null,
  "updatedAt": "u"
})");

    // A directory in place of the file is a read error, not "no session".
    fs::remove(path());
    fs::create_directories(path());
    auto dir = read_session_from_path(path());
    ASSERT_FALSE(dir);
    EXPECT_TRUE(dir.error().starts_with("Failed to read Space session file: ")) << dir.error();
}

TEST_F(SpaceSessionFile, BaseUrlBinding) {
    ASSERT_TRUE(write_private_json(path(), sample_session("  https://cloud.example//  ")));
    auto matched = require_session(available("https://cloud.example"), home.dirs());
    ASSERT_TRUE(matched) << matched.error();
    EXPECT_EQ(require_session(available("https://Cloud.example"), home.dirs()).error(),
              "Space session belongs to a different Space service. Please log in again.");
    // The same mismatch is no error here: read_current_session reports it as having no session.
    auto other = read_current_session(available("https://other.example"), home.dirs());
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other);

    // The id uses the same URL normalisation as the match above, so the padded spelling gives the
    // same id, while another token gives another one.
    auto a = space_session_binding_id(sample_session("https://cloud.example"));
    EXPECT_EQ(a, space_session_binding_id(sample_session(" https://cloud.example/// ")));
    EXPECT_NE(a, space_session_binding_id(sample_session("https://cloud.example", "tok-secret-2")));
    // 64 lower-case hex digits; the active Space test relies on the case being significant.
    ASSERT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The public view never carries the token.
    auto view = session_public_json(sample_session()).dump();
    EXPECT_EQ(view.find("tok-secret-1"), std::string::npos);
    // The default sample session has the URL and token behind a, so the view must start with
    // exactly that id.
    EXPECT_TRUE(view.starts_with(R"({"sessionBindingId":")" + a + "\""));
}

TEST(SpaceSessionAccessors, SegmentAndUserId) {
    struct Case {
        const char* what;
        std::optional<std::string> last_active;
        const char* space;
        const char* expected;
    };
    // An absent active id lets the space's slug decide, and a slug that is not text lets the id
    // decide. A value that is present but blank does not fall through: an empty slug next to
    // "id-1" still gives "official". The chosen text is percent-encoded for use as one path
    // segment.
    const Case kCases[] = {
        {"blank active id", std::string("  "), R"({"slug":"s"})", "official"},
        {"active id encoded", std::string("a b"), R"({"slug":"s"})", "a%20b"},
        {"slug with a blank", std::nullopt, R"({"slug":"my space","id":"i"})", "my%20space"},
        {"numeric slug", std::nullopt, R"({"slug":5,"id":"id-1"})", "id-1"},
        {"empty slug", std::nullopt, R"({"slug":"","id":"id-1"})", "official"},
        {"null space", std::nullopt, "null", "official"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        auto s = sample_session();
        s.last_active_space_id = c.last_active;
        s.space = shared_json(OrderedJson::parse(c.space));
        EXPECT_EQ(session_space_segment(s), c.expected);
    }
    // The user id counts only as text with something left after trimming, so " user-1 " gives
    // "user-1", while 7 and a blank string give none.
    auto s = sample_session();
    EXPECT_EQ(session_user_id(s), "user-1");
    s.user = shared_json(OrderedJson::parse(R"({"id":7})"));
    EXPECT_FALSE(session_user_id(s));
    s.user = shared_json(OrderedJson::parse(R"({"id":"   "})"));
    EXPECT_FALSE(session_user_id(s));
}

TEST_F(SpaceSessionFile, PrivateWrites) {
    // Starts from a file readable by everyone, so the 0600 expected below must come from the write
    // and not from the mode already there.
    write_text(path(), "{}");
    ::chmod(path().c_str(), 0644);
    // Recognises leftovers by the prefix that the file helper itself supplies, so the check
    // follows any change of naming.
    auto temporaries = [&] {
        int n = 0;
        for (const auto& e : fs::directory_iterator(home.data_dir() / "space"))
            if (e.path().filename().string().starts_with(pm::core::utils::temporary_name_prefix(path()))) ++n;
        return n;
    };
    ASSERT_TRUE(write_private_json(path(), sample_session()));
    EXPECT_EQ(mode_of(path()), 0600u);
    EXPECT_EQ(temporaries(), 0);

    // A commit that fails (a non-empty directory in the way) leaves no temporary file behind.
    fs::remove(path());
    fs::create_directories(path() / "inside");
    // The obstacle does not depend on permissions, so the write fails for root as well.
    auto failed = write_private_json(path(), sample_session());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("[file-lock] I/O error: Failed to commit file: ")) << failed.error();
    EXPECT_EQ(temporaries(), 0);
    // The lock has to be gone after a failed write too, or the next writer would find it held.
    EXPECT_FALSE(fs::exists(home.data_dir() / "space" / "session.lock"));
}

TEST_F(SpaceSessionFile, LockHeldByAnotherLiveProcessIsBusy) {
    ASSERT_TRUE(write_private_json(path(), sample_session()));
    auto before = read_text(path());
    // A live process (a child that sleeps) holds the lock with a fresh owner record.
    pid_t child = ::fork();
    // The child must not return into the test program: exec replaces it, and _exit ends it without
    // running the parent's cleanup if exec fails.
    if (child == 0) {
        ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    auto lock = home.data_dir() / "space" / "session.lock";
    fs::create_directories(lock);
    // The record pairs the pid with the process start time, since a pid alone may later belong to
    // another process. 0 is written when the start time is unknown.
    auto start = pm::core::utils::get_pid_start_time_ms(child);
    std::ofstream(lock / "owner") << "node:" << child << ":" << (start ? *start : 0) << "\n";
    auto began = std::chrono::steady_clock::now();
    auto result = take_session_for_logout(path());
    auto waited = std::chrono::steady_clock::now() - began;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Asserted after the child has been killed and reaped, because a failing assertion returns at
    // once and would leave it running.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "[file-lock] File busy: could not acquire lock " + lock.string() + " within 5000ms; retry");
    // A loose lower bound: it shows that the call waited for the lock instead of giving up at
    // once, without tying the test to the full 5000 ms.
    EXPECT_GE(waited, std::chrono::milliseconds(100));
    // A logout that cannot get the lock must leave the session in place.
    EXPECT_EQ(read_text(path()), before);
}

TEST_F(SpaceSessionFile, ActiveSpaceIsGuardedByTheBindingId) {
    auto session = sample_session();
    ASSERT_TRUE(write_private_json(path(), session));
    auto binding = space_session_binding_id(session);
    auto upper = binding;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Two ids that must fail: one made from an older token, and the right one in upper case, which
    // shows that ids are compared byte for byte.
    for (const auto& wrong : {space_session_binding_id(sample_session("https://cloud.example", "older")), upper}) {
        auto refused = set_active_space_in_session_file(path(), "https://cloud.example", wrong, "space-2");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "[file-lock] I/O error: Space session changed before active Space was saved");
    }
    auto saved = set_active_space_in_session_file(path(), "https://cloud.example", binding, "space-2");
    ASSERT_TRUE(saved && *saved) << (saved ? "" : saved.error());
    EXPECT_EQ((*saved)->last_active_space_id, "space-2");
    // An empty id clears the choice; it is stored as none and not as an empty text.
    auto cleared = set_active_space_in_session_file(path(), "https://cloud.example", binding, "");
    ASSERT_TRUE(cleared && *cleared);
    EXPECT_FALSE((*cleared)->last_active_space_id);

    // A refresh that started before an active Space was saved keeps the saved choice.
    ASSERT_TRUE(set_active_space_in_session_file(path(), "https://cloud.example", binding, "space-9"));
    // Only the user is in the new data, so space and plan must be carried over from the old
    // session. That session was built before any active Space was saved and holds none.
    auto refreshed = session_from_me_data(session, OrderedJson::parse(R"({"user":{"id":"u2"}})"));
    auto committed = commit_refreshed_session_blocking(path(), refreshed);
    ASSERT_TRUE(committed) << committed.error();
    // The value comes from the file as read during the commit, not from the refreshed session
    // passed in.
    EXPECT_EQ(committed->last_active_space_id, "space-9");
    EXPECT_EQ(committed->user->dump(), R"({"id":"u2"})");
    EXPECT_EQ(committed->space->dump(), session.space->dump());
    EXPECT_TRUE(committed->account_plan->is_null());

    // Another login in the file: the commit is refused and the file keeps the other login.
    auto other = sample_session("https://cloud.example", "new-login");
    // Same service but another token, so the binding id differs although the base URL matches.
    ASSERT_TRUE(write_private_json(path(), other));
    auto raced = commit_refreshed_session_blocking(path(), refreshed);
    ASSERT_FALSE(raced);
    EXPECT_EQ(raced.error(), "[file-lock] I/O error: Space session changed while refresh was in flight");
    EXPECT_NE(read_text(path()).find("new-login"), std::string::npos);
}
