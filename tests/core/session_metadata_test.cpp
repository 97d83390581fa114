#include "core/session_metadata.hpp"
#include "pm/json.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_home.hpp"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace pm::core::session_metadata;
using pm::Json;
using namespace std::chrono_literals;

namespace {

// The n-th `session:metadata-changed` payload, waiting up to `timeout` for it.
std::optional<Json> wait_for(const pm::test::RecordingAppHandle& recorder, std::size_t index,
                             std::chrono::milliseconds timeout = 5s) {
    auto events = recorder.wait_for_events(kMetadataChangedEvent, index + 1, timeout);
    if (events.size() <= index) return std::nullopt;
    return events[index].payload;
}

class SessionMetadata : public pm::test::TempHomeTest {
protected:
    std::filesystem::path file() { return home.data_dir() / "sessions.json"; }
    void write_sessions(const std::string& text) {
        std::filesystem::create_directories(home.data_dir());
        // Through a rename, as the sidecars write it.
        auto tmp = home.data_dir() / "sessions.json.tmp";
        std::ofstream(tmp, std::ios::binary) << text;
        std::filesystem::rename(tmp, file());
    }
    void write_sessions(const Json& value) { write_sessions(value.dump()); }
    // Versions written out first and renamed into place back to back, so the burst stays inside
    // the debounce window however slow the disk is.
    void write_sessions_burst(const std::vector<Json>& versions) {
        std::filesystem::create_directories(home.data_dir());
        std::vector<std::filesystem::path> staged;
        for (std::size_t i = 0; i < versions.size(); ++i) {
            staged.push_back(home.data_dir() / ("sessions.json.tmp" + std::to_string(i)));
            std::ofstream(staged.back(), std::ios::binary) << versions[i].dump();
        }
        for (const auto& path : staged) std::filesystem::rename(path, file());
    }
};

Json session(const std::string& id, const std::string& dir, Json extra = Json::object()) {
    Json s = {{"id", id}, {"agentDir", dir}, {"title", "T " + id}};
    s.merge_patch(extra);
    return s;
}

TEST_F(SessionMetadata, MissingFileIsEmptyList) {
    auto list = read_session_metadata(home.dirs(), std::nullopt);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(*list, Json::array());
}

TEST_F(SessionMetadata, ProjectionRules) {
    Json entries = Json::array({
        session("a", "/Users/a/Project", {{"providerEnvJson", "{\"KEY\":\"secret\"}"},
                                          {"stats", {{"messageCount", 3}, {"turnCount", 1}}}}),
        session("b", "/Users/a/Other", {{"materializationState", "prepared"}}),
        Json("not an object"),
        session("c", "/Users/a/Project/", {{"stats", {{"turnCount", 4}}}, {"extra", {1, 2}}}),
        Json{{"id", "d"}, {"agentDir", 7}},
    });
    write_sessions("\xEF\xBB\xBF" + entries.dump());
    auto all = read_session_metadata(home.dirs(), std::nullopt);
    ASSERT_TRUE(all) << all.error();
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[0]["providerEnvJson"], "[redacted]");
    EXPECT_EQ((*all)[0]["stats"], (Json{{"turnCount", 3}}));
    EXPECT_FALSE((*all)[1].contains("providerEnvJson"));
    EXPECT_EQ((*all)[1]["stats"], (Json{{"turnCount", 4}}));
    EXPECT_EQ((*all)[1]["extra"], (Json{1, 2}));

    auto filtered = read_session_metadata(home.dirs(), std::string("/Users/a/Project/"));
    ASSERT_TRUE(filtered);
    ASSERT_EQ(filtered->size(), 2u);
    EXPECT_EQ((*filtered)[0]["id"], "a");
    EXPECT_EQ((*filtered)[1]["id"], "c");
    // An empty identity is no filter.
    EXPECT_EQ(read_session_metadata(home.dirs(), std::string(""))->size(), 3u);
    EXPECT_EQ(read_session_metadata(home.dirs(), std::string("/Users/a/Nowhere"))->size(), 0u);
}

TEST_F(SessionMetadata, MalformedFileFailsWithParseText) {
    write_sessions(std::string("[{"));
    auto list = read_session_metadata(home.dirs(), std::nullopt);
    ASSERT_FALSE(list);
    EXPECT_TRUE(list.error().starts_with("解析 sessions.json 失败：" + file().string() + " (")) << list.error();
    write_sessions(std::string("{}"));
    EXPECT_FALSE(read_session_metadata(home.dirs(), std::nullopt));
}

TEST_F(SessionMetadata, SnapshotKeepsLaterDuplicateAndSkipsIdless) {
    write_sessions(Json::array({session("a", "/x"), Json{{"agentDir", "/y"}}, session("a", "/z")}));
    auto snap = read_projection_snapshot(home.dirs());
    ASSERT_TRUE(snap);
    ASSERT_EQ(snap->size(), 1u);
    EXPECT_EQ(snap->at("a")["agentDir"], "/z");
}

TEST(SessionMetadataPaths, ProjectionPathTable) {
    struct Case {
        const char* path;
        bool expected;
    };
    const Case cases[] = {
        {"/h/.pelloMarix/sessions.json", true},   {"/h/.pelloMarix/sessions/abc.jsonl", true},
        {"/h/.pelloMarix/config.json", false},    {"/h/.pelloMarix/sessions/abc.json", false},
        {"/h/.pelloMarix/other/abc.jsonl", false}, {"/h/.pelloMarix/sessions.json.tmp", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_session_projection_path(c.path), c.expected);
    }
}

TEST(SessionMetadataDiff, AddedChangedRemoved) {
    ProjectionSnapshot before = {{"a", session("a", "/one")}, {"b", session("b", "/two")}, {"c", Json{{"id", "c"}}}};
    EXPECT_FALSE(diff_snapshots(before, before));
    ProjectionSnapshot after = before;
    after["a"] = session("a", "/moved");
    after.erase("b");
    after["d"] = session("d", "/one");
    auto payload = diff_snapshots(before, after);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->to_json(), (Json{{"agentDirs", {"/moved", "/one", "/two"}}}));
    // An entry without a text folder still counts as a change, with an empty list.
    ProjectionSnapshot only_c = {{"c", Json{{"id", "c"}, {"x", 1}}}};
    auto p2 = diff_snapshots({{"c", Json{{"id", "c"}}}}, only_c);
    ASSERT_TRUE(p2);
    EXPECT_TRUE(p2->agent_dirs.empty());
}

TEST_F(SessionMetadata, WatcherReportsChangedFolders) {
    write_sessions(Json::array({session("a", "/w1"), session("b", "/w2")}));
    auto recorder = std::make_shared<pm::test::RecordingAppHandle>();
    std::jthread watcher([recorder, dirs = home.dirs()](std::stop_token stop) {
        auto r = run_session_metadata_watcher(dirs, recorder, stop);
        EXPECT_TRUE(r) << r.error();
    });
    auto ready = wait_for(*recorder, 0);
    ASSERT_TRUE(ready);
    EXPECT_EQ(*ready, (Json{{"agentDirs", Json::array()}}));
    // The folder of the sessions' messages, made by the watcher, is the user's alone.
    EXPECT_EQ(std::filesystem::status(home.data_dir() / "sessions").permissions(), std::filesystem::perms(0700));

    // A burst of writes folds into one re-read and one event.
    write_sessions_burst({Json::array({session("a", "/w1", {{"title", "x"}}), session("b", "/w2")}),
                          Json::array({session("a", "/w1", {{"title", "renamed"}}), session("b", "/w2")})});
    auto changed = wait_for(*recorder, 1);
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, (Json{{"agentDirs", {"/w1"}}}));

    // Other files in the data folder cause no re-read; the same content emits nothing.
    std::ofstream(home.data_dir() / "config.json") << "{}";
    write_sessions(Json::array({session("a", "/w1", {{"title", "renamed"}}), session("b", "/w2")}));
    EXPECT_FALSE(wait_for(*recorder, 2, 700ms));

    // Removing a session reports its folder.
    write_sessions(Json::array({session("a", "/w1", {{"title", "renamed"}})}));
    auto removed = wait_for(*recorder, 2);
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, (Json{{"agentDirs", {"/w2"}}}));

    // A hidden managed-Codex draft becomes visible when a user message is appended to its file.
    Json draft = {{"id", "d1"}, {"agentDir", "/w3"}, {"runtime", "codex"}, {"runtimeSource", "managed-provider"},
                  {"providerId", "codex-sub"}, {"title", "New Chat"}};
    write_sessions(Json::array({session("a", "/w1", {{"title", "renamed"}}), draft}));
    EXPECT_FALSE(wait_for(*recorder, 3, 700ms));
    std::ofstream(home.data_dir() / "sessions" / "d1.jsonl", std::ios::app) << "{\"role\":\"user\",\"text\":\"hi\"}\n";
    auto visible = wait_for(*recorder, 3);
    ASSERT_TRUE(visible);
    EXPECT_EQ(*visible, (Json{{"agentDirs", {"/w3"}}}));

    // A malformed file keeps the last snapshot; the repair is compared against it.
    write_sessions(std::string("[{"));
    EXPECT_FALSE(wait_for(*recorder, 4, 700ms));
    write_sessions(Json::array({session("a", "/w1", {{"title", "renamed"}}), draft, session("e", "/w4")}));
    auto repaired = wait_for(*recorder, 4);
    ASSERT_TRUE(repaired);
    EXPECT_EQ(*repaired, (Json{{"agentDirs", {"/w4"}}}));
    watcher.request_stop();
}

TEST_F(SessionMetadata, WatcherSurvivesEmitFailures) {
    auto recorder = std::make_shared<pm::test::RecordingAppHandle>();
    recorder->fail_with(std::string("window gone"));
    {
        std::jthread watcher([recorder, dirs = home.dirs()](std::stop_token stop) {
            EXPECT_TRUE(run_session_metadata_watcher(dirs, recorder, stop));
        });
        // The ready event fails and is only logged.
        ASSERT_TRUE(recorder->wait_for_failed_emits(kMetadataChangedEvent, 1));
        recorder->fail_with(std::nullopt);
        write_sessions(Json::array({session("a", "/w1")}));
        auto changed = wait_for(*recorder, 0);
        ASSERT_TRUE(changed);
        EXPECT_EQ(*changed, (Json{{"agentDirs", {"/w1"}}}));
    }
}

// The watcher's thread restarts a body that failed to set up, and its stop ends it in the pause
// or in a running body alike, joined, logging no unexpected stop; a stopped watcher never starts again.
TEST_F(SessionMetadata, TheWatcherThreadRunsUntilItsOwnerStopsIt) {
    std::filesystem::create_directories(home.data_dir());
    std::ofstream(home.data_dir() / "sessions") << "not a folder";
    auto recorder = std::make_shared<pm::test::RecordingAppHandle>();
    {
        pm::test::LogCapture log;
        SessionMetadataWatcher watcher;
        spawn_session_metadata_watcher(watcher, home.dirs(), recorder);
        EXPECT_TRUE(watcher.running());
        ASSERT_TRUE(log.wait_for("[session-metadata] projection watcher terminated: 创建 Session 目录失败："));
        watcher.stop();
        EXPECT_FALSE(watcher.running());
        spawn_session_metadata_watcher(watcher, home.dirs(), recorder);
        EXPECT_FALSE(watcher.running());
    }
    std::filesystem::remove(home.data_dir() / "sessions");
    pm::test::LogCapture log;
    SessionMetadataWatcher watcher;
    watcher.start(home.dirs(), recorder);
    ASSERT_TRUE(wait_for(*recorder, 0));
    watcher.stop();
    EXPECT_FALSE(watcher.running());
    EXPECT_FALSE(log.has("[session-metadata] projection watcher stopped unexpectedly")) << log.all();
}

TEST_F(SessionMetadata, CommandRunsOnBlockingPool) {
    write_sessions(Json::array({session("a", "/w1"), session("b", "/w2")}));
    pm::Result<Json> reply = pm::error("not run");
    pm::runtime::block_on([&]() -> pm::runtime::awaitable<void> {
        reply = co_await cmd_list_session_metadata(home.dirs(), std::string("/w2"));
    }());
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_EQ(reply->size(), 1u);
    EXPECT_EQ((*reply)[0]["id"], "b");
}

TEST(SessionMetadataHome, NoHomeIsAnError) {
    auto r = read_session_metadata(pm::core::AppDirs{}, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "无法定位Pellomarix数据目录");
}

} // namespace
