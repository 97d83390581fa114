/*
 * Drives the session watcher against real files in a temporary home and follows it through what
 * the index finds and what each batch logs. A test creates the index, spawns the watcher, waits
 * for it to start, changes files and then polls, as a batch runs only after a debounce window.
 * read_snapshot, which reduces the session list to titles and activity times, is checked alone
 * first.
 */
#include "search/watcher.hpp"

#include "pm/json.hpp"
#include "runtime/runtime.hpp"
#include "search/schema.hpp"
#include "search/searcher.hpp"
#include "search_fixture.hpp"
#include "support/scoped_runtime.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace pm::search {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::append_file;
using test::write_file;

// Polls every 20 ms in real time. The extra call after the deadline keeps a condition that came
// true during the last sleep from being reported as a failure.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 15s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return pred();
}

std::string line(std::string_view text) {
    return Json{{"role", "user"}, {"id", "m"}, {"content", text}}.dump() + "\n";
}

TEST(SessionSnapshot, Reading) {
    pm::test::TempHome home;
    fs::path file = home.path() / "sessions.json";
    // Of the five entries the numeric id and the bare string are skipped, and the leading byte
    // order mark is tolerated.
    write_file(file, "\xEF\xBB\xBF" R"([{"id":"a","title":"T","lastActiveAt":"1"},{"id":5},"x",{"id":"b"},{"id":"a","title":"U"}])");
    auto snap = read_snapshot(file);
    // Checked before the lookups below: operator[] would add an empty pair for a missing b, which
    // looks just like the expected one.
    EXPECT_EQ(snap.size(), 2u);
    // The later entry replaces the whole pair: its missing lastActiveAt gives an empty string and
    // does not keep the earlier "1".
    EXPECT_EQ(snap["a"], (std::pair<std::string, std::string>{"U", ""}));  // a repeated id overwrites
    EXPECT_EQ(snap["b"], (std::pair<std::string, std::string>{"", ""}));
    write_file(file, R"({"id":"a"})");
    EXPECT_TRUE(read_snapshot(file).empty());
    EXPECT_TRUE(read_snapshot(home.path() / "missing.json").empty());
}

class SessionWatcherTest : public ::testing::Test {
protected:
    // Scales the 5 s debounce by 0.02. Declared first, so it is destroyed after the watcher and
    // the index.
    pm::test::ScopedRuntime runtime_{0.02};  // a 100 ms window
    // Stops the watcher while the index, the home directory and the runtime still exist. It is
    // null when a test ended before spawning one.
    void TearDown() override {
        if (watcher) watcher->stop();
    }
    pm::test::TempHome home;
    fs::path data = home.data_dir();
    Json sessions = Json::array();
    std::shared_ptr<SessionIndex> index;
    std::shared_ptr<SessionWatcher> watcher;
    test::LogCapture logs;

    // As the agent runtime writes it: a new file renamed over the old one.
    void save() {
        write_file(data / "sessions.json.tmp", sessions.dump());
        fs::rename(data / "sessions.json.tmp", data / "sessions.json");
    }
    std::size_t hits(const std::string& q) {
        auto r = index->search(q, 10);
        // A failed search gives 99, which no test expects, so an error cannot pass for zero hits.
        return r ? r->hits.size() : 99;
    }
    std::vector<std::string> batches() { return logs.matching("phase=search_watcher_batch"); }
    // Looks through every batch since the last logs.clear(); without that clear a line from an
    // earlier step could satisfy a later one.
    bool saw(std::string_view needle) {
        for (const auto& b : batches())
            if (b.find(needle) != std::string::npos) return true;
        return false;
    }
};

TEST_F(SessionWatcherTest, FollowsTranscriptsAndTheSessionList) {
    sessions.push_back({{"id", "abc"}, {"title", "Watched"}, {"lastActiveAt", "1"}, {"stats", {{"messageCount", 1}}}});
    sessions.push_back({{"id", "other"}, {"title", "Other"}, {"lastActiveAt", "1"}, {"stats", {{"messageCount", 1}}}});
    save();
    write_file(data / "sessions" / "abc.jsonl", line("first words"));
    index = SessionIndex::create(data / "search_index" / "sessions", data, test::shared_segmenter()).value();
    ASSERT_EQ(index->index_all_sessions(data).value_or(0), 2u);
    watcher = spawn_session_watcher(data, index).value();
    ASSERT_TRUE(watcher->wait_started(10s));
    EXPECT_EQ(logs.matching("[search] session watcher started (debounce=5s, dir=\"" + (data / "sessions").string() + "\")").size(), 1u);

    // Each step waits for its own batch before the next one starts.
    append_file(data / "sessions" / "abc.jsonl", line("appended marmalade"));
    EXPECT_TRUE(eventually([&] { return hits("marmalade") == 1 && saw("status=ok count=1 detail.changed=1 detail.deleted=0 detail.errors=0"); }));

    // Files that name no session are ignored: the batch touches nothing.
    logs.clear();
    // An empty name, a file outside the sessions directory and a wrong extension, in that order.
    write_file(data / "sessions" / ".jsonl", "x");
    write_file(data / "notes.jsonl", "x");
    write_file(data / "sessions" / "abc.json", "x");
    EXPECT_TRUE(eventually([&] { return saw("count=0 detail.changed=0 detail.deleted=0"); }));

    // Another field of the list: nothing; a new title: reindexed; a removed entry: deleted.
    logs.clear();
    sessions[0]["stats"]["messageCount"] = 7;
    save();
    EXPECT_TRUE(eventually([&] { return saw("count=0 detail.changed=0 detail.deleted=0"); }));
    logs.clear();
    sessions[0]["title"] = "Renamed quince";
    save();
    EXPECT_TRUE(eventually([&] { return hits("quince") == 1 && saw("detail.changed=1 detail.deleted=0"); }));
    logs.clear();
    sessions.erase(1);
    save();
    EXPECT_TRUE(eventually([&] { return hits("other") == 0 && saw("detail.changed=0 detail.deleted=1"); }));

    // Deleting the transcript deletes the session (and its entry going too is one delete).
    logs.clear();
    // Both removals are meant to land in one 100 ms window, where they count once for the session
    // rather than once for each file touched.
    fs::remove(data / "sessions" / "abc.jsonl");
    sessions = Json::array();
    save();
    EXPECT_TRUE(eventually([&] { return hits("marmalade") == 0 && saw("detail.changed=0 detail.deleted=1 detail.errors=0"); }));
    EXPECT_EQ(index->doc_count().value_or(99), 0u);
    EXPECT_TRUE(logs.matching("detail.deleted=2").empty());
}

TEST_F(SessionWatcherTest, CreatedAndDeletedInOneWindowIsOnlyDeleted) {
    save();
    index = SessionIndex::create(data / "search_index" / "sessions", data, test::shared_segmenter()).value();
    watcher = spawn_session_watcher(data, index).value();
    ASSERT_TRUE(watcher->wait_started(10s));
    // The file is gone again before the window closes, so the deletion wins. It is counted even
    // though brief was never in the index.
    write_file(data / "sessions" / "brief.jsonl", line("gone soon"));
    fs::remove(data / "sessions" / "brief.jsonl");
    EXPECT_TRUE(eventually([&] { return saw("detail.changed=0 detail.deleted=1"); }));
    EXPECT_TRUE(logs.matching("detail.changed=1").empty());
}

} // namespace
} // namespace pm::search
