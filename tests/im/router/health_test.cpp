/*
 * Checks, against files in a temporary home, how a channel's data folder is named, filled from
 * older layouts and handed from a bot to an agent, and how HealthManager keeps its state file. The
 * folder tests write old files by hand, run the migration calls and look at what moved, stayed or
 * went. The manager tests read state.json back from disk, since that file is what a later manager
 * loads. Two of them shrink the runtime's time scale so that delayed writes come soon enough to
 * poll for.
 */
#include "im/router/health.hpp"

#include "core/utils/file_io.hpp"
#include "pm/json.hpp"
#include "sidecar/support/standin.hpp"
#include "support/blocking.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"
#include "support/scoped_runtime.hpp"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pm::im {
namespace {

namespace fs = std::filesystem;
using pm::test::run_sync;

// The stream is a temporary, so it is flushed and closed before the function returns and the code
// under test can read the file at once.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// An id becomes one folder name, so an empty one, one with a separator of either kind or one
// holding ".." is refused. Even "a..b" fails, while the single dot in "a.b" passes.
TEST(ChannelDirsTest, IdsAreOnePathComponent) {
    ::pm::test::TempHome home;
    for (const char* bad : {"", "a/b", "a\\b", "..", "a..b"}) {
        EXPECT_FALSE(bot_data_dir(home.data_dir(), bad)) << bad;
        // The bad id is tried in either position, because the agent id and the channel id are
        // checked separately.
        EXPECT_FALSE(agent_channel_data_dir(home.data_dir(), bad, "c")) << bad;
        EXPECT_FALSE(agent_channel_data_dir(home.data_dir(), "a", bad)) << bad;
    }
    EXPECT_TRUE(bot_data_dir(home.data_dir(), "a"));
    // The error says which of the two ids was refused and quotes it.
    EXPECT_EQ(agent_channel_data_dir(home.data_dir(), "../x", "c").error(), "[im-health] Invalid agent_id for path construction: \"../x\"");
    EXPECT_EQ(agent_channel_data_dir(home.data_dir(), "a", "c/d").error(), "[im-health] Invalid channel_id for path construction: \"c/d\"");
    EXPECT_EQ(*bot_data_dir(home.data_dir(), "a.b"), home.data_dir() / "im_bots" / "a.b");
    EXPECT_EQ(*agent_channel_dedup_path(home.data_dir(), "a", "c"), home.data_dir() / "agents" / "a" / "channels" / "c" / "dedup.json");
}

TEST(ChannelDirsTest, LegacyFilesMoveInAndOrphansGo) {
    ::pm::test::TempHome home;
    const auto data = home.data_dir();
    // The sweep judges orphans by this file: b1 is a bot and c1 an agent's channel, so both have
    // owners, while "gone" and later "late" are in neither list.
    write(data / "config.json", R"({"imBotConfigs":[{"id":"b1"}],"agents":[{"channels":[{"id":"c1"}]}]})");
    write(data / "im_state.json", "single");
    // There is no single-era buffer, so this flat file supplies buffer.json; for the state there
    // are two candidates.
    write(data / "im_b1_buffer.json", "flat-buffer");
    write(data / "im_b1_state.json", "flat-state");  // the single-era file wins: stays
    write(data / "im_c1_dedup.json", "kept");
    write(data / "im_gone_dedup.json", "orphan");
    // The sweep object remembers that the orphans were already dealt with, so starts of one run
    // must share it. A new one sweeps again, as next_run shows below.
    OrphanSweep sweep;
    migrate_legacy_files(home.data_dir(), "b1", sweep);
    const auto dir = data / "im_bots" / "b1";
    EXPECT_EQ(core::utils::read_whole_file(dir / "state.json"), "single");
    EXPECT_EQ(core::utils::read_whole_file(dir / "buffer.json"), "flat-buffer");
    EXPECT_TRUE(fs::exists(data / "im_b1_state.json"));
    EXPECT_FALSE(fs::exists(data / "im_b1_buffer.json"));
    EXPECT_FALSE(fs::exists(data / "im_state.json.migrated"));  // cleaned by the same first pass
    EXPECT_FALSE(fs::exists(data / "im_gone_dedup.json"));
    // c1 is not the bot being started, but it is configured, so its file is left in place.
    EXPECT_TRUE(fs::exists(data / "im_c1_dedup.json"));

    // The sweep is the run's first start's: later starts leave a new orphan for the next run.
    write(data / "im_late_dedup.json", "orphan");
    migrate_legacy_files(home.data_dir(), "b1", sweep);
    EXPECT_TRUE(fs::exists(data / "im_late_dedup.json"));
    OrphanSweep next_run;
    migrate_legacy_files(home.data_dir(), "b1", next_run);
    EXPECT_FALSE(fs::exists(data / "im_late_dedup.json"));
}

TEST(ChannelDirsTest, BotDataMovesToTheAgentWhole) {
    ::pm::test::TempHome home;
    const auto data = home.data_dir();
    // New directory absent: one rename carries everything, plug-in state included.
    write(data / "im_bots" / "c1" / "buffer.json", "b");
    write(data / "im_bots" / "c1" / "openclaw-state" / "creds", "x");
    migrate_bot_data_to_agent(home.data_dir(), "c1", "a1");
    const auto moved = data / "agents" / "a1" / "channels" / "c1";
    EXPECT_EQ(core::utils::read_whole_file(moved / "buffer.json"), "b");
    EXPECT_EQ(core::utils::read_whole_file(moved / "openclaw-state" / "creds"), "x");
    EXPECT_FALSE(fs::exists(data / "im_bots" / "c1"));

    // New directory present without state.json: the files are copied, other entries moved, and
    // the old directory goes only once empty.
    write(data / "im_bots" / "c2" / "state.json", "s");
    write(data / "im_bots" / "c2" / "openclaw-state" / "creds", "y");
    write(data / "im_bots" / "c2" / "notes", "old");
    // Writing notes here also creates the agent's c2 folder, which rules out the plain rename and
    // sets up a clash on that name.
    write(data / "agents" / "a1" / "channels" / "c2" / "notes", "new");
    migrate_bot_data_to_agent(home.data_dir(), "c2", "a1");
    const auto c2 = data / "agents" / "a1" / "channels" / "c2";
    EXPECT_EQ(core::utils::read_whole_file(c2 / "state.json"), "s");
    EXPECT_EQ(core::utils::read_whole_file(c2 / "openclaw-state" / "creds"), "y");
    EXPECT_EQ(core::utils::read_whole_file(c2 / "notes"), "new");
    EXPECT_EQ(core::utils::read_whole_file(data / "im_bots" / "c2" / "notes"), "old");  // nothing lost

    // An existing agent record is never replaced.
    write(data / "im_bots" / "c2" / "state.json", "again");
    // The old folder outlived the first move because notes stayed in it, so this call finds both
    // folders again. The agent's state.json now exists and decides: "again" is not copied over
    // "s".
    migrate_bot_data_to_agent(home.data_dir(), "c2", "a1");
    EXPECT_EQ(core::utils::read_whole_file(c2 / "state.json"), "s");
}

// The legacy pass makes im_bots/<id>/ for every id: an agent channel's start removes it again when
// it holds nothing, without claiming a move; a stand-alone bot keeps it, as its data folder.
TEST(ChannelDirsTest, AnAgentChannelLeavesNoEmptyBotFolderBehind) {
    ::pm::test::TempHome home;
    const auto data = home.data_dir();
    pm::test::LogCapture logs;
    OrphanSweep sweep;
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        migrate_legacy_files(home.data_dir(), "c1", sweep);
        migrate_bot_data_to_agent(home.data_dir(), "c1", "a1");
        // This record makes the second round meet an agent folder that is already filled, the case
        // in which the empty bot folder could wrongly be reported as "already exists".
        write(data / "agents" / "a1" / "channels" / "c1" / "state.json", "s");
        EXPECT_FALSE(fs::exists(data / "im_bots" / "c1"));
        EXPECT_TRUE(fs::is_directory(data / "agents" / "a1" / "channels" / "c1"));
    }
    EXPECT_EQ(logs.count("Migrated"), 0u) << logs.all();
    EXPECT_EQ(logs.count("already exists"), 0u) << logs.all();

    migrate_legacy_files(home.data_dir(), "b1", sweep);
    EXPECT_TRUE(fs::is_directory(data / "im_bots" / "b1"));
}

TEST(HealthManagerTest, LoadsPersistsAndSummarises) {
    ::pm::test::TempHome home;
    const auto path = home.data_dir() / "im_bots" / "b" / "state.json";
    {
        // The inner scope ends this manager before another opens the same path, so what the second
        // one knows comes from the file.
        HealthManager fresh(path);  // missing: fresh, stopped
        auto state = run_sync(fresh.get_state());
        EXPECT_EQ(state.status, ImStatus::Stopped);
        runtime::block_on(fresh.set_status(ImStatus::Online));
        ImActiveSession s;
        s.session_key = "k";
        // Three sessions give two ids: this one comes back trimmed to "id-1", the empty id of t is
        // dropped, and u's "id-1" is kept although it repeats the first.
        s.session_id = "  id-1 ";
        s.last_active = "2025-01-01T00:00:00+00:00";
        s.workspace_path = "/w";
        auto t = s;
        t.session_id = "";
        auto u = s;
        u.session_id = "id-1";
        ASSERT_TRUE(run_sync(fresh.persist_active_sessions({s, t, u})));
    }
    HealthManager loaded(path);
    EXPECT_EQ(run_sync(loaded.get_state()).status, ImStatus::Online);  // kept from the last run
    EXPECT_EQ(persisted_active_session_ids(path), (std::vector<std::string>{"id-1", "id-1"}));
    for (const auto& e : fs::directory_iterator(path.parent_path()))
        EXPECT_EQ(e.path().filename(), "state.json");  // no temporary file left behind

    std::vector<ImActiveSession> many(6);
    for (std::size_t i = 0; i < many.size(); ++i) {
        many[i].session_key = "k" + std::to_string(i);
        many[i].session_id = i == 1 ? "" : "0123456789abcdef";
    }
    // Of the six sessions the first four are listed, so k4 and k5 do not show. "0123456789abcdef"
    // is cut to its first eight characters, and the empty id of k1 is marked as such.
    EXPECT_EQ(summarize_active_sessions(many), "k0:01234567,k1:<empty>,k2:01234567,k3:01234567");

    // A torn file is refused whole: the record starts fresh.
    write(path, "{\"status\": \"online\", \"uptime");
    // The cut text does begin with an online status, so Stopped shows that nothing was salvaged
    // from the readable part.
    HealthManager torn(path);
    EXPECT_EQ(run_sync(torn.get_state()).status, ImStatus::Stopped);
}

// The child rewrites the file without pause until SIGKILL, which it cannot catch, so the kill can
// land in the middle of replace_file. The parent must then find either the old 1 MiB of 'a' or the
// new 64 MiB of 'b', not a short file and not a mix.
TEST(HealthManagerTest, AChildKilledMidWriteLeavesAWholeFile) {
    ::pm::test::TempHome home;
    const auto path = home.path() / "state.json";
    const std::string before(1 << 20, 'a');
    ASSERT_TRUE(core::utils::replace_file(path, before));
    const pid_t child = ::fork();
    // The loop below has no exit, so the child does not return into gtest and run the remaining
    // tests a second time.
    if (child == 0) {
        const std::string big(64 << 20, 'b');
        for (;;) (void)core::utils::replace_file(path, big);
    }
    ::usleep(150 * 1000);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child has been reaped by now, so no write of its own is still under way while the file
    // is read.
    const auto after = core::utils::read_whole_file(path);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->size() == before.size() || after->size() == (64u << 20)) << after->size();
    // The size check rules out a short file; this one rules out mixed content, as a new file must
    // hold no 'a'.
    EXPECT_TRUE(*after == before || after->find('a') == std::string::npos);
}

TEST(HealthManagerTest, PersistLoopWritesUntilShutdown) {
    ::pm::test::TempHome home;
    ::pm::test::ScopedRuntime scaled(0.001);
    // The test does not create "ch", so the file's appearance also shows that its folder is made
    // along the way.
    auto health = std::make_shared<HealthManager>(home.path() / "ch" / "state.json");
    runtime::CancellationToken stop;
    pm::test::LogCapture logs;
    auto task = health->start_persist_loop(health, stop);
    ASSERT_TRUE(pm::test::eventually([&] { return fs::exists(home.path() / "ch" / "state.json"); }));
    stop.cancel();
    // The join waits for the loop to end, so its last log line is there before it is looked for.
    runtime::block_on(task.join());
    EXPECT_TRUE(logs.has("[im-health] Persist loop shutting down"));
}

// A chat's binding is on disk as soon as it is persisted (readers protect bound sessions from
// deletion by it); its activity alone follows shortly after, and an orderly persist takes along
// what is still waiting. The file is whole at every step.
TEST(HealthManagerTest, BindingsAreWrittenAtOnceAndActivityShortlyAfter) {
    ::pm::test::TempHome home;
    ::pm::test::ScopedRuntime scaled(0.02);   // the gathering lasts 10 ms
    const fs::path path = home.path() / "ch" / "state.json";
    auto health = std::make_shared<HealthManager>(path);
    // Parse exceptions are off, so a missing or torn file gives a discarded value, which then
    // fails is_object().
    const auto saved = [&] { return Json::parse(core::utils::read_whole_file(path).value_or(""), nullptr, false); };
    const auto session = [](std::string id, std::uint32_t count, std::string at) {
        ImActiveSession s;
        // With the key fixed, two calls with different ids describe one chat being bound anew,
        // while a changed count or time is mere activity.
        s.session_key = "im:telegram:private:7";
        s.session_id = std::move(id);
        s.workspace_path = "/w";
        s.message_count = count;
        s.last_active = std::move(at);
        return s;
    };
    const auto persist = [&](std::vector<ImActiveSession> list) {
        return run_sync(health->persist_active_sessions(std::move(list)));
    };

    ASSERT_TRUE(persist({session("s1", 1, "2026-12-01T00:00:01+00:00")}));
    ASSERT_TRUE(saved().is_object());
    // Read back without polling: persist has returned, so a new binding must already be on disk.
    EXPECT_EQ(saved()["activeSessions"][0]["sessionId"], "s1");

    ASSERT_TRUE(persist({session("s1", 2, "2026-12-01T00:00:02+00:00")}));
    // Polled, because a changed count may reach the disk only after the gathering time.
    EXPECT_TRUE(pm::test::eventually([&] { return saved()["activeSessions"][0]["messageCount"] == 2; })) << saved().dump();
    EXPECT_EQ(saved()["activeSessions"][0]["lastActive"], "2026-12-01T00:00:02+00:00");

    // A rebinding right behind an activity change is not held back with it.
    ASSERT_TRUE(persist({session("s1", 3, "2026-12-01T00:00:03+00:00")}));
    // The count of 3 for s1 may still be waiting here. The new binding goes out at once, and the
    // file must show s2 with its own count of 0.
    ASSERT_TRUE(persist({session("s2", 0, "2026-12-01T00:00:04+00:00")}));
    EXPECT_EQ(saved()["activeSessions"][0]["sessionId"], "s2");
    EXPECT_EQ(saved()["activeSessions"][0]["messageCount"], 0);

    ASSERT_TRUE(persist({session("s2", 1, "2026-12-01T00:00:05+00:00")}));
    // This call does not wait for the gathering to end: the count of 1 handed over just before
    // must be in the file when it returns.
    ASSERT_TRUE(run_sync(health->persist()));
    EXPECT_EQ(saved()["activeSessions"][0]["messageCount"], 1);
    EXPECT_EQ(saved()["activeSessions"].size(), 1u);

    // Two chats, the second new: written at once; their order alone changing is activity.
    auto other = session("s3", 1, "2026-12-01T00:00:06+00:00");
    // A key of its own makes s3 a second chat and not a rebinding of the first.
    other.session_key = "im:telegram:private:8";
    ASSERT_TRUE(persist({other, session("s2", 1, "2026-12-01T00:00:05+00:00")}));
    EXPECT_EQ(saved()["activeSessions"].size(), 2u);
    // The chats and their bindings are the same as before; the order is swapped and one count
    // raised, so the write may come late and the check polls.
    ASSERT_TRUE(persist({session("s2", 2, "2026-12-01T00:00:07+00:00"), other}));
    EXPECT_TRUE(pm::test::eventually([&] { return saved()["activeSessions"][0]["sessionId"] == "s2"; })) << saved().dump();
}

} // namespace
} // namespace pm::im
