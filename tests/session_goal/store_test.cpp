// Goal records and session_goals.json: the exact file, the load table and the start-up recovery.
#include "pm/json.hpp"
#include "pm/time_text.hpp"
#include "runtime/runtime.hpp"
#include "session_goal/store.hpp"
#include "support/nonregular_files.hpp"
#include "support/temp_home.hpp"

#include <chrono>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

namespace pm::session_goal {
namespace {

namespace fs = std::filesystem;

// The parse result is dereferenced unchecked, so pass only well-formed instants like the literals
// in store_goal.
Instant store_at(std::string_view text) { return *parse_instant(text); }

// Builds an active goal with no turn in progress and no end-condition limits; a test then sets
// only the fields it is about.
SessionGoal store_goal(std::string id, std::string session) {
    SessionGoal g;
    g.id = std::move(id);
    g.session_id = std::move(session);
    g.workspace_path = "/w";
    g.objective = "ship it";
    g.status = GoalStatus::active;
    g.created_at = store_at("2026-01-02T03:04:05Z");
    // Half a second after created_at, so the written text shows what becomes of the fraction: .5
    // is stored as .500.
    g.updated_at = store_at("2026-01-02T03:04:05.5Z");
    return g;
}

// Reads the raw bytes, so a stray newline or byte-order mark shows up in comparisons. A file that
// can't be opened reads as an empty string.
std::string store_read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Makes the parent folders first, because ofstream doesn't. The temporary stream closes at the end
// of the statement, so the bytes are written before the caller loads the file.
void store_write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Compares the two JSON forms of a goal: the stored record, which leaves out unset optional keys,
// and the view, which reports a turn only as isExecuting and executionNumber.
TEST(GoalRecords, ViewAndOptionalKeys) {
    auto g = store_goal("goal_a", "s1");
    auto j = goal_to_json(g);
    for (auto key : {"currentTurn", "lastExecutedAt", "terminalReason", "deliveryOutbox"}) EXPECT_FALSE(j.contains(key)) << key;
    EXPECT_EQ(j["endConditions"].dump(), R"({"aiCanExit":true})");
    EXPECT_EQ(j["updatedAt"], "2026-01-02T03:04:05.500Z");
    // Goes through text instead of reusing j, so the round trip covers what a reader of the file
    // would get.
    auto back = goal_from_json(Json::parse(j.dump()), "");
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, g);
    EXPECT_FALSE(goal_view(g)["isExecuting"].get<bool>());
    EXPECT_FALSE(goal_view(g).contains("executionNumber"));
    // The 7 is what the view must report as executionNumber; having a turn at all is what makes
    // isExecuting true.
    g.current_turn = GoalTurnAuthority{"q", GoalTurnKind::continuation, 7, 3, g.created_at};
    auto view = goal_view(g);
    EXPECT_TRUE(view["isExecuting"].get<bool>());
    EXPECT_EQ(view["executionNumber"], 7);
    // Checked while a turn is set, so currentTurn is missing because the view withholds it, not
    // because there is nothing to show.
    for (auto key : {"currentTurn", "deliveryOutbox", "consecutiveFailures"}) EXPECT_FALSE(view.contains(key)) << key;
}

// Each case edits a fresh copy of a valid record, so a refusal can only come from that one edit.
TEST(GoalRecords, ReadingRules) {
    Json base = Json::parse(goal_to_json(store_goal("goal_a", "s1")).dump());
    struct Case {
        const char* what;
        std::function<void(Json&)> edit;
        bool ok;
    };
    // The totals may be absent, but revision and consecutiveFailures may not. Status must match
    // exactly, with one l in canceled. 4294967296 is one more than an unsigned 32-bit number can
    // hold and must be refused, not wrapped to 0.
    std::vector<Case> cases = {
        {"no totals read as 0", [](Json& j) { j.erase("totalDurationMs"); j.erase("totalTokens"); }, true},
        {"no consecutiveFailures", [](Json& j) { j.erase("consecutiveFailures"); }, false},
        {"no revision", [](Json& j) { j.erase("revision"); }, false},
        {"status Active", [](Json& j) { j["status"] = "Active"; }, false},
        {"status cancelled", [](Json& j) { j["status"] = "cancelled"; }, false},
        {"status canceled", [](Json& j) { j["status"] = "canceled"; }, true},
        {"null lastExecutedAt", [](Json& j) { j["lastExecutedAt"] = nullptr; }, true},
        {"maxExecutions too large", [](Json& j) { j["endConditions"]["maxExecutions"] = 4294967296ull; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json j = base;
        c.edit(j);
        EXPECT_EQ(goal_from_json(j, "").has_value(), c.ok);
    }
    // 10:00 at +02:00 is written back as 08:00 in UTC with its last nanosecond kept. A null
    // maxExecutions counts as not given, and the absent aiCanExit comes out as true.
    auto offset = end_conditions_from_json(Json::parse(R"({"deadline":"2026-05-01T10:00:00.000000001+02:00","maxExecutions":null})"), "e");
    ASSERT_TRUE(offset) << offset.error();
    EXPECT_EQ(end_conditions_to_json(*offset).dump(), R"({"deadline":"2026-05-01T08:00:00.000000001Z","aiCanExit":true})");
}

TEST(GoalRecords, ConfigAndErrors) {
    auto plain = goal_config_from_json(Json::parse(R"({"workspacePath":"/w","sessionId":"s","objective":"o"})"));
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->notify_enabled);
    EXPECT_TRUE(plain->end_conditions.ai_can_exit);
    // Leaving notifyEnabled out means true, as checked above, but an explicit null is refused.
    EXPECT_FALSE(goal_config_from_json(Json::parse(R"({"workspacePath":"/w","sessionId":"s","objective":"o","notifyEnabled":null})")));
    // The same config given as an array: the fourth entry holds the end conditions and the fifth
    // the notify flag.
    auto positional = goal_config_from_json(Json::parse(R"(["/w","s","o",{"maxExecutions":2},false])"));
    ASSERT_TRUE(positional);
    EXPECT_EQ(positional->end_conditions.max_executions, 2u);
    EXPECT_FALSE(positional->notify_enabled);
    // An array of seven entries is refused as a whole.
    EXPECT_FALSE(goal_config_from_json(Json::parse(R"(["/w","s","o",{},true,"",1])")));
    // An "other" error shows its message bare, while a terminal one puts its kind in front.
    EXPECT_EQ(GoalMutationError::other("disk full").display(), "disk full");
    EXPECT_EQ(GoalMutationError::terminal("Goal is terminal").display(), "terminal: Goal is terminal");
}

// Goal ids run against the session ids here: s1 holds goal_c and s3 holds goal_a. Ordering by
// session would put goal_c first, so the checks below prove that the file is ordered by goal id.
TEST(GoalStore, ExactFile) {
    pm::test::TempHome home;
    auto path = store_path_in(home.data_dir());
    GoalMap goals;
    goals.emplace("s2", store_goal("goal_b", "s2"));
    goals.emplace("s1", store_goal("goal_c", "s1"));
    goals.emplace("s3", store_goal("goal_a", "s3"));
    ASSERT_TRUE(persist_blocking(path, goals));
    auto text = store_read(path);
    EXPECT_NE(text.back(), '\n');
    // Pins the two-space indent, the key order and schemaVersion coming before the goals.
    EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": 1,\n  \"goals\": [\n    {\n      \"id\": \"goal_a\""));
    EXPECT_LT(text.find("goal_a"), text.find("goal_b"));
    EXPECT_LT(text.find("goal_b"), text.find("goal_c"));
    EXPECT_EQ(text.find("currentTurn"), std::string::npos);
    // The lock exists only while a write runs; a finished write must take it away.
    EXPECT_FALSE(fs::exists(home.data_dir() / "session_goals.json.lock"));
    // An empty map replaces the whole earlier file and still writes the goals key, which then
    // loads as an empty map.
    ASSERT_TRUE(persist_blocking(path, {}));
    EXPECT_EQ(store_read(path), "{\n  \"schemaVersion\": 1,\n  \"goals\": []\n}");
    auto loaded = load(path);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_TRUE(loaded->empty());
}

TEST(GoalStore, LoadTable) {
    pm::test::TempHome home;
    auto path = store_path_in(home.data_dir());
    // One valid record as text, to be spliced into the cases. For the repeated key, substr(1)
    // drops its opening brace, so a completed status lands in the same object ahead of the
    // record's own active one.
    const std::string good = goal_to_json(store_goal("goal_a", "s1")).dump();
    struct Case {
        const char* what;
        std::optional<std::string> text;  // none: no file
        // Only the start is given, because the messages go on to name the path, which differs from
        // run to run.
        std::string error_start;          // empty: loads
    };
    // A missing file or a missing goals key means no goals, but an empty or blank file is an
    // error, so a file cut down to nothing is not mistaken for an empty store. Two goals with one
    // session are refused because the map is keyed by session and could keep just one of them.
    const std::vector<Case> cases = {
        {"missing", std::nullopt, ""},
        {"only the version", R"({"schemaVersion":1})", ""},
        {"with a byte-order mark", "\xEF\xBB\xBF{\"schemaVersion\":1,\"goals\":[" + good + "]}", ""},
        {"empty", "", "Session Goal store is invalid JSON at "},
        {"blank", "  \n", "Session Goal store is invalid JSON at "},
        {"schema 2", R"({"schemaVersion":2,"goals":[]})", "Unsupported Session Goal schema 2 at "},
        {"duplicate session", "{\"schemaVersion\":1,\"goals\":[" + good + "," +
                                  goal_to_json(store_goal("goal_b", "s1")).dump() + "]}",
         "Session Goal store contains duplicate Session ids at "},
        {"pending session", "{\"schemaVersion\":1,\"goals\":[" + goal_to_json(store_goal("goal_a", "pending-1")).dump() + "]}",
         "Session Goal store contains an invalid Goal identity at "},
        {"blank objective", [] {
             // Spaces only, so a test for an empty string alone would let this objective through.
             auto g = store_goal("goal_a", "s1");
             g.objective = "   ";
             return "{\"schemaVersion\":1,\"goals\":[" + goal_to_json(g).dump() + "]}";
         }(),
         "Session Goal store contains an invalid Goal identity at "},
        // A repeated key is refused rather than read as one of its values.
        {"repeated key in a goal", "{\"schemaVersion\":1,\"goals\":[{\"status\":\"completed\"," + good.substr(1) + "]}",
         "Session Goal store is invalid JSON at "},
        {"not UTF-8", std::string("{\"schemaVersion\":1,\"x\":\"\xFF\"}"), "Session Goal store is not valid UTF-8 at "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the case before left; without it a case with no text would load the previous
        // file.
        fs::remove(path);
        if (c.text) store_write(path, *c.text);
        auto loaded = load(path);
        if (c.error_start.empty()) {
            EXPECT_TRUE(loaded) << loaded.error();
        } else {
            ASSERT_FALSE(loaded);
            // Searching backwards from position 0 can match only there, which makes this a prefix
            // test.
            EXPECT_EQ(loaded.error().rfind(c.error_start, 0), 0u) << loaded.error();
            EXPECT_NE(loaded.error().find(path.string()), std::string::npos);
            // The text is present here, since the one case without a file is expected to load.
            EXPECT_EQ(store_read(path), *c.text);  // untouched
        }
        // Loading a missing store must not create the file.
        EXPECT_EQ(fs::exists(path), c.text.has_value());
    }
}

// Both goals are saved with a turn still set, as a process that stopped during a turn would leave
// them. Load has to clear the turn, count that as a change of the goal and write the result back.
TEST(GoalStore, RecoveryIsWrittenAtLoad) {
    pm::test::TempHome home;
    auto path = store_path_in(home.data_dir());
    auto held = store_goal("goal_a", "s1");
    held.current_turn = GoalTurnAuthority{"q1", GoalTurnKind::continuation, 1, 4, held.created_at};
    held.revision = 5;
    held.control_revision = 3;
    auto maxed = store_goal("goal_b", "s2");
    maxed.current_turn = held.current_turn;
    // Already the largest 64-bit value: adding one would wrap to 0, so recovery must leave it as
    // it is. The other goal goes from 5 to 6.
    maxed.revision = UINT64_MAX;
    GoalMap goals{{"s1", held}, {"s2", maxed}};
    ASSERT_TRUE(persist_blocking(path, goals));
    auto loaded = load(path);
    ASSERT_TRUE(loaded) << loaded.error();
    const auto& a = loaded->at("s1");
    EXPECT_FALSE(a.current_turn);
    EXPECT_EQ(a.revision, 6u);
    // Recovery counts as a new revision but leaves the control revision alone.
    EXPECT_EQ(a.control_revision, 3u);
    EXPECT_GT(a.updated_at, held.updated_at);
    EXPECT_EQ(loaded->at("s2").revision, UINT64_MAX);
    // One search of the whole text covers both goals, including the one whose revision could not
    // grow.
    EXPECT_EQ(store_read(path).find("currentTurn"), std::string::npos);  // rewritten before use
}

// Kills a process that is writing without pause and checks that the file is wholly one of two
// known texts, never a mixture or a part.
TEST(GoalStore, AWriterKilledMidWriteLeavesAWholeFile) {
    pm::test::TempHome home;
    auto path = store_path_in(home.data_dir());
    GoalMap small{{"s1", store_goal("goal_a", "s1")}};
    ASSERT_TRUE(persist_blocking(path, small));
    const std::string old_text = store_read(path);
    GoalMap big;
    // Two thousand goals make the write long enough for a kill to land inside it.
    for (int i = 0; i < 2000; ++i) {
        auto s = "s" + std::to_string(i);
        big.emplace(s, store_goal("goal_" + std::to_string(i), s));
    }
    const std::string new_text = *serialize(big);
    // The wait before the kill grows by 3 ms a round, from 2 ms to 14 ms, so the kills fall at
    // different moments.
    for (int round = 0; round < 5; ++round) {
        pid_t child = ::fork();
        if (child == 0) {
            // The child stays in this loop until it is killed, so it never reaches the checks
            // below or the rest of the test run. Even rounds write the big map and odd rounds the
            // small one.
            for (;;) (void)persist_blocking(path, round % 2 ? small : big);
        }
        ::usleep(2000 + round * 3000);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        auto text = store_read(path);
        EXPECT_TRUE(text == old_text || text == new_text) << text.size();
        // A killed writer leaves its lock behind; the next write breaks it once it is stale.
        fs::remove_all(home.data_dir() / "session_goals.json.lock");
    }
}

// A FIFO nobody reads, a link to a file of the user's or a folder where session_goals.json goes:
// the load refuses it at once (the store stays unavailable and the file untouched), and a write
// replaces it, never writing through it or waiting on it, or fails at once on a folder. The file
// written is the user's alone (0600), and so is a folder the write makes (0700).
TEST(GoalStore, WhatLiesAtTheStoreFileIsNeverWrittenThroughNorWaitedOn) {
    for (std::string_view kind : pm::test::kPlantedKinds) {
        SCOPED_TRACE(std::string(kind));
        pm::test::TempHome home;
        auto path = store_path_in(home.data_dir());
        // Stands for a file of the user's that a planted link can point to; its text must survive
        // both calls.
        const fs::path victim = home.path() / "victim.txt";
        store_write(victim, "the user's own words\n");
        pm::test::plant(kind, path, victim);
        const GoalMap goals{{"s1", store_goal("goal_a", "s1")}};

        const auto start = std::chrono::steady_clock::now();
        // Load runs first, while the planted item is still there, because the write may replace
        // it. Both calls share the 500 ms, which a blocking open of a FIFO would overrun.
        auto loaded = load(path);
        auto written = persist_blocking(path, goals);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
        ASSERT_FALSE(loaded);
        EXPECT_EQ(store_read(victim), "the user's own words\n");
        if (kind == "folder") {
            ASSERT_FALSE(written);
            EXPECT_TRUE(written.error().find("write " + path.string() + ": ") != std::string::npos) << written.error();
            // A failed write must leave the folder and what it holds in place.
            EXPECT_TRUE(fs::is_directory(path / "inside"));
            continue;
        }
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(load(path).value().size(), 1u);
        struct stat st {};
        // lstat looks at the entry itself; stat would follow a link left in place and report its
        // target as a regular file.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The mask keeps the set-id and sticky bits as well, so the mode must be exactly 0600.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    // A data folder the write has to make.
    pm::test::TempHome fresh;
    ASSERT_TRUE(persist_blocking(store_path_in(fresh.data_dir() / "deeper"), {}));
    struct stat st {};
    ASSERT_EQ(::stat((fresh.data_dir() / "deeper").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(GoalStore, StaleTemporaryFileOfAnotherProcessDoesNotDisturb) {
    pm::test::TempHome home;
    auto path = store_path_in(home.data_dir());
    // Named like a temporary file of the store but with another process's number. The write must
    // neither trip over it nor tidy it away.
    store_write(home.data_dir() / ("session_goals.json.tmp.999999.1"), "stale");
    EXPECT_TRUE(persist_blocking(path, {}));
    EXPECT_TRUE(fs::exists(home.data_dir() / "session_goals.json.tmp.999999.1"));
}

} // namespace
} // namespace pm::session_goal
