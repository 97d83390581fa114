/*
 * Drives the search commands by name through a registry, with JSON arguments, and checks the
 * replies, often as exact text. The commands are registered against an engine slot that starts
 * empty, so each test decides whether they meet no engine, a ready one or one still being made.
 * start_engine builds an engine over a temporary data directory, waits for its background indexing
 * and only then fills the slot. Session files therefore have to be on disk before it is called if
 * the start-up pass is to find them.
 */
#include "search/commands.hpp"

#include "ipc/registry.hpp"
#include "pm/json.hpp"
#include "search/file_indexer.hpp"
#include "search/search_engine.hpp"
#include "search/watcher.hpp"
#include "search_fixture.hpp"
#include "support/command_call.hpp"

#include <future>
#include <gtest/gtest.h>

namespace pm::search {
namespace {

namespace fs = std::filesystem;
using pm::test::call_command;
using pm::test::error_of;
using pm::test::ok_dump;
using namespace std::chrono_literals;

class SearchCommandsTest : public ::testing::Test {
protected:
    // Declared first because data is initialised from it, and because members are destroyed in
    // reverse order, which lets it outlive the registry and the slot.
    pm::test::TempHome home;
    fs::path data = home.data_dir();
    std::shared_ptr<SearchEngineSlot> slot = std::make_shared<SearchEngineSlot>();
    ipc::Registry registry;
    void SetUp() override { register_search_commands(registry, slot, nullptr, nullptr, home.path()); }
    // Stops the watcher while the temporary home still exists. Tests that never filled the slot
    // have nothing to stop.
    void TearDown() override {
        if (auto engine = slot->get())
            if (auto w = engine->watcher()) w->stop();
    }
    // Uses EXPECT and an early return because the ASSERT macros work only in functions returning
    // void. On failure it returns null and leaves the slot as it was.
    std::shared_ptr<SearchEngine> start_engine() {
        auto engine = SearchEngine::create(data, test::segmenter_data(), home.path());
        EXPECT_TRUE(engine) << (engine ? "" : engine.error());
        if (!engine) return nullptr;
        (*engine)->start_background_indexing();
        EXPECT_TRUE((*engine)->wait_indexing_done(20s));
        // Published only after indexing has finished, so commands that find this engine see the
        // complete start-up index.
        slot->set(*engine);
        return *engine;
    }
};

TEST_F(SearchCommandsTest, WithoutAnEngine) {
    EXPECT_EQ(error_of(call_command(registry, "cmd_search_index_status", nlohmann::json::object())), "Search engine is not available");
    EXPECT_EQ(error_of(call_command(registry, "cmd_search_sessions", {{"query", "x"}})), "Search engine is not available");
    EXPECT_EQ(error_of(call_command(registry, "cmd_refresh_workspace_index", {{"workspace", home.path().string()}})),
              "Search engine is not available");
    // Unlike the commands above, invalidation succeeds with no engine and even for a path that
    // does not exist.
    EXPECT_EQ(ok_dump(call_command(registry, "cmd_invalidate_workspace_index", {{"workspace", "/nowhere"}})), "null");
    // Blank queries answer at once, engine or not.
    EXPECT_EQ(ok_dump(call_command(registry, "cmd_search_sessions", {{"query", "   "}})),
              R"({"hits":[],"totalCount":0,"queryTimeMs":0.0})");
    EXPECT_EQ(ok_dump(call_command(registry, "cmd_search_workspace_files", {{"query", " "}, {"workspace", "/does/not/exist"}})),
              R"({"hits":[],"totalFiles":0,"totalMatches":0,"queryTimeMs":0.0})");
    // Task and thought search need only their stores: none yet gives an empty answer.
    EXPECT_EQ(ok_dump(call_command(registry, "cmd_search_tasks", {{"query", "x"}})), R"({"hits":[],"total":0})");
    EXPECT_EQ(ok_dump(call_command(registry, "cmd_search_thoughts", {{"query", "x"}, {"limit", 3}})), R"({"hits":[],"total":0})");
    // Arguments are checked before the engine is looked up: a query of the wrong type is reported
    // as such, although there is no engine here either.
    EXPECT_NE(error_of(call_command(registry, "cmd_search_sessions", {{"query", 5}})).find("invalid args `query`"), std::string::npos);
}

TEST_F(SearchCommandsTest, StartUpIndexingAndStatus) {
    // Must exist before start_engine, whose log line it is to catch.
    test::LogCapture logs;
    start_engine();
    EXPECT_EQ(logs.matching("[search] No sessions.json found, skipping initial indexing").size(), 1u);
    EXPECT_EQ(ok_dump(call_command(registry, "cmd_search_index_status", nlohmann::json::object())),
              R"({"session_doc_count":0,"index_dir":")" + (data / "search_index").string() + R"("})");
}

TEST_F(SearchCommandsTest, SessionsAndFilesThroughTheCommands) {
    // Two sessions with three messages each: the list goes to sessions.json, the messages to one
    // .jsonl file per session, one JSON object per line.
    nlohmann::json sessions = nlohmann::json::array();
    for (std::string id : {"a", "b"}) {
        sessions.push_back({{"id", id}, {"title", "Session " + id}, {"lastActiveAt", "x"}, {"stats", {{"messageCount", 3}}}});
        std::string lines;
        for (int i = 0; i < 3; ++i)
            lines += nlohmann::json{{"role", "user"}, {"id", id + std::to_string(i)}, {"content", "text " + std::to_string(i)}}.dump() + "\n";
        test::write_file(data / "sessions" / (id + ".jsonl"), lines);
    }
    test::write_file(data / "sessions.json", sessions.dump());
    {
        test::LogCapture logs;
        start_engine();
        EXPECT_EQ(logs.matching("[search] Background indexing complete: 2 sessions indexed in ").size(), 1u);
    }
    // The count covers more than messages: 2 sessions × (1 for the session itself + 3 messages) =
    // 8.
    EXPECT_NE(ok_dump(call_command(registry, "cmd_search_index_status", nlohmann::json::object())).find(R"("session_doc_count":8)"),
              std::string::npos);
    // Both titles contain the word. The limit cuts the hits to 1, but totalCount still reports 2.
    auto reply = call_command(registry, "cmd_search_sessions", {{"query", "session"}, {"limit", 1}});
    ASSERT_EQ(reply.kind, ipc::Reply::Kind::Ok) << error_of(reply);
    EXPECT_EQ((*reply.value)["hits"].size(), 1u);
    EXPECT_EQ((*reply.value)["totalCount"], 2);
    auto first_hit = (*reply.value)["hits"][0];
    std::vector<std::string> keys;
    // Collected in iteration order, so the comparison fixes the order of the keys in the reply as
    // well as their names.
    for (auto& [k, v] : first_hit.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"sessionId", "title", "agentDir", "score", "matchType", "snippet", "snippetHighlights",
                                              "titleHighlights", "matchedRole", "lastActiveAt", "source", "turnCount"}));
    EXPECT_EQ(first_hit["turnCount"], 3);
    EXPECT_EQ(first_hit["source"], "desktop");

    // A second start over the same index indexes nothing new.
    {
        // The old watcher is stopped here because TearDown reaches only the engine that is in the
        // slot at the end. Emptying the slot drops its hold on the old engine before another one
        // opens the same data directory.
        if (auto w = slot->get()->watcher()) w->stop();
        slot->set(nullptr);
        test::LogCapture logs;
        start_engine();
        EXPECT_EQ(logs.matching("[search] Background indexing complete: 0 sessions indexed in ").size(), 1u);
    }

    fs::path ws = home.path() / "project";
    test::write_file(ws / "readme.md", "Hello Search\n");
    EXPECT_EQ(error_of(call_command(registry, "cmd_refresh_workspace_index", {{"workspace", (home.path() / "missing").string()}})).rfind(
                  "Workspace path is not a directory or does not exist: ", 0),
              0u);
    // The build is followed by a refresh pass that finds nothing to do.
    EXPECT_EQ(ok_dump(call_command(registry, "cmd_refresh_workspace_index", {{"workspace", ws.string()}})), "[1,0]");
    test::write_file(ws / "notes.txt", "more");
    // One file was added since the last call: 2 files in the index, 1 of them brought in by this
    // pass.
    EXPECT_EQ(ok_dump(call_command(registry, "cmd_refresh_workspace_index", {{"workspace", ws.string()}})), "[2,1]");
    // The trailing slash still leads to the index built above; searching, unlike invalidation,
    // accepts another spelling of the path.
    auto files = call_command(registry, "cmd_search_workspace_files", {{"query", "search"}, {"workspace", ws.string() + "/"}});
    ASSERT_EQ(files.kind, ipc::Reply::Kind::Ok) << error_of(files);
    EXPECT_EQ((*files.value)["hits"].size(), 1u);
    EXPECT_EQ((*files.value)["hits"][0]["matches"][0]["lineContent"], "Hello Search");
    // The directory is derived from the text of the canonical path, which is why the same form is
    // needed to remove it below.
    auto index_dir = index_dir_for_workspace(data / "search_index" / "workspaces", fs::canonical(ws).string());
    EXPECT_TRUE(fs::exists(index_dir));
    // Invalidation takes the text as given: a spelling other than the canonical one removes nothing.
    EXPECT_EQ(ok_dump(call_command(registry, "cmd_invalidate_workspace_index", {{"workspace", ws.string() + "/"}})), "null");
    EXPECT_TRUE(fs::exists(index_dir));
    EXPECT_EQ(ok_dump(call_command(registry, "cmd_invalidate_workspace_index", {{"workspace", fs::canonical(ws).string()}})), "null");
    EXPECT_FALSE(fs::exists(index_dir));
}

// Start-up makes the engine while the commands already run: one that comes meanwhile waits for it,
// and one after a failed creation finds none.
TEST_F(SearchCommandsTest, ACommandDuringTheEngineCreationWaitsForIt) {
    // Holds the slot's creation right for as long as this object stays locked; commands that come
    // meanwhile wait for it.
    auto creating = slot->creating();
    ASSERT_TRUE(creating);
    EXPECT_FALSE(slot->creating()) << "one creation at a time";
    // Runs on a thread of its own because the call blocks until creation ends, and this thread has
    // to do the creating. The async policy also rules out a deferred call, for which wait_for
    // would not report a timeout.
    auto status = std::async(std::launch::async, pm::runtime::entering_this_runtime([&] {
        return ok_dump(call_command(registry, "cmd_search_index_status", nlohmann::json::object()));
    }));
    EXPECT_EQ(status.wait_for(100ms), std::future_status::timeout) << "answered before the engine was made";
    // Fills the slot before the unlock. The other way round, the waiting command could wake, find
    // no engine and answer with the error.
    start_engine();
    creating->unlock();
    EXPECT_EQ(status.get(), R"({"session_doc_count":0,"index_dir":")" + (data / "search_index").string() + R"("})");

    auto failed = std::make_shared<SearchEngineSlot>();
    ipc::Registry other;
    register_search_commands(other, failed, nullptr, nullptr, home.path());
    // Takes the creation right and drops it at once without setting an engine, which is what a
    // failed creation looks like to the commands. They must then answer with the error and not
    // keep waiting.
    failed->creating().reset();
    EXPECT_EQ(error_of(call_command(other, "cmd_search_sessions", {{"query", "x"}})), "Search engine is not available");
}

TEST_F(SearchCommandsTest, MissingSegmenterDataFailsCreation) {
    auto engine = SearchEngine::create(data, home.path() / "absent.dat", home.path());
    ASSERT_FALSE(engine);
    // The message has to name the file that could not be used.
    EXPECT_NE(engine.error().find((home.path() / "absent.dat").string()), std::string::npos) << engine.error();
}

} // namespace
} // namespace pm::search
