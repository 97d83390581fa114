#include "workspace_files/watcher.hpp"

#include "command_call.hpp"
#include "platform/trash.hpp"
#include "sidecar/support/standin.hpp"
#include "support/recording_app_handle.hpp"
#include "support/recording_opener.hpp"
#include "workspace_files/commands.hpp"
#include "workspace_fixture.hpp"
#include "support/scoped_runtime.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace pm::workspace_files {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WatcherKeys, SipHashAndTokens) {
    // The reference vector of the SipHash paper (2 and 4 rounds, key 00..0f, message 00..0e).
    std::string message;
    for (int i = 0; i < 15; ++i) message.push_back(static_cast<char>(i));
    EXPECT_EQ(sip_hash(message, 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, 2, 4), 0xa129ca6149be45e5ULL);
    EXPECT_EQ(sip_hash("", 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, 2, 4), 0x726fdb47dd0e0e31ULL);

    auto key = event_key_for_workspace("/home/u/project");
    EXPECT_EQ(key.size(), 16u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(key, event_key_for_workspace("/home/u/project"));
    EXPECT_NE(key, event_key_for_workspace("/home/u/project2"));

    const std::pair<std::string_view, std::optional<std::uint64_t>> tokens[] = {
        {"0000000000000000", 0},      {"+0", 0},         {"1", 1},
        {"00000000000000000000002", 2}, {"00000000000000AB", 0xab}, {"ffffffffffffffff", ~0ULL},
        {"", std::nullopt},           {"+", std::nullopt}, {"xyz", std::nullopt},
        {"-1", std::nullopt},         {" 1", std::nullopt}, {"fffffffffffffffff", std::nullopt},
        {"0x1", std::nullopt},
    };
    for (auto [text, value] : tokens) {
        SCOPED_TRACE(std::string(text));
        EXPECT_EQ(parse_watch_token(text), value);
    }
}

class Watcher : public test::WorkspaceTest {
protected:
    pm::test::ScopedRuntime runtime_{0.04};  // a quiet time of 200 ms
    void SetUp() override {
        WorkspaceTest::SetUp();
        register_workspace_file_commands(registry, services);
    }
    void TearDown() override {
        services.watchers.reset();  // ends every watch of this test
        wait_threads(0);
    }
    static constexpr auto kQuiet = 200ms;

    nlohmann::ordered_json start(const std::string& workspace) {
        auto reply = test::call_command(registry, "cmd_workspace_watch_start", {{"workspace", workspace}});
        if (reply.kind != ipc::Reply::Kind::Ok) return test::error_of(reply);
        return *reply.value;
    }
    void stop(const std::string& token) {
        EXPECT_EQ(test::ok_dump(test::call_command(registry, "cmd_workspace_watch_stop", {{"token", token}})), "null");
    }
    static std::size_t watcher_threads() {
        std::size_t n = 0;
        for (const auto& task : fs::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name.starts_with("ws-watcher:")) ++n;
        }
        return n;
    }
    static bool wait_threads(std::size_t expected) {
        for (int i = 0; i < 400; ++i) {
            if (watcher_threads() == expected) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    std::size_t events_for(const std::string& key) {
        return app->events_named(std::string(kFilesChangedEventPrefix) + key).size();
    }
    struct Change {
        fs::path file;
        std::string text;
    };
    // Makes the changes in order, `pause` apart. False when the writer was held up (a loaded
    // machine) so that a change may have come a quiet time or more after the one before it, as
    // bounded from before the one to after the other, or the run outlasted the longest batch: how
    // many events such a run gives is not foretold. `last` is when the last change began.
    static bool write_within_quiet_time(const std::vector<Change>& changes, std::chrono::milliseconds pause,
                                        Clock::time_point& last) {
        const auto first = Clock::now();
        bool within = true;
        last = first;
        for (std::size_t i = 0; i < changes.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(pause);
            const auto began = Clock::now();
            write(changes[i].file, changes[i].text);
            within = within && Clock::now() - last < kQuiet;
            last = began;
        }
        return within && Clock::now() - first < kQuiet * 10;
    }
    // Makes `changes` on the watch `token` of ws until a run came within the quiet time; a held-up
    // run is undone (its watch ended, the `made` folders removed) and redone on a new watch. Checks
    // that the run's first event comes only once it settled; gives how many came by three quiet
    // times later.
    std::size_t events_of_settled_run(std::string& token, const std::string& key, const std::vector<Change>& changes,
                                      std::chrono::milliseconds pause, const std::vector<fs::path>& made) {
        // A loaded machine holds writes up for a while at a time (other tests flushing files).
        for (const auto give_up = Clock::now() + 60s; Clock::now() < give_up;) {
            Clock::time_point last;
            if (write_within_quiet_time(changes, pause, last)) {
                auto first = app->wait_for_event(std::string(kFilesChangedEventPrefix) + key, 5s);
                if (!first) {
                    ADD_FAILURE() << "no event for " << changes.size() << " changes";
                    return 0;
                }
                EXPECT_GE(Clock::now() - last, kQuiet * 9 / 10);  // only once the run has settled
                EXPECT_EQ(first->window, "*");
                EXPECT_EQ(first->payload, ws.string());
                std::this_thread::sleep_for(kQuiet * 3);
                return events_for(key);
            }
            stop(token);
            EXPECT_TRUE(wait_threads(0));
            app->clear();
            for (const auto& dir : made) fs::remove_all(dir);
            auto handle = start(ws.string());
            if (!handle.is_object()) {
                ADD_FAILURE() << handle;
                return 0;
            }
            token = handle["token"];
            EXPECT_TRUE(wait_threads(1));
        }
        ADD_FAILURE() << "the writer was held up past the quiet time in every run";
        return 0;
    }
    // A change, then one quiet time and some: the events that it produced have come.
    void touch_and_settle(const fs::path& file) {
        write(file, "changed");
        std::this_thread::sleep_for(kQuiet * 3);
    }

    std::shared_ptr<pm::test::RecordingAppHandle> app = std::make_shared<pm::test::RecordingAppHandle>();
    ipc::Registry registry;
    pm::test::RecordingOpener opener;
    platform::FreedesktopTrash trash{home.path() / "Trash"};
    WorkspaceFileServices services{opener, trash, nullptr, nullptr, app, home.path()};
};

TEST_F(Watcher, BurstInNestedFoldersSettlesIntoOneEvent) {
    pm::test::LogCapture logs;
    auto handle = start(ws.string());
    ASSERT_TRUE(handle.is_object()) << handle;
    EXPECT_EQ(handle.dump(), R"({"token":"0000000000000000","eventKey":")" + event_key_for_workspace(ws.string()) + R"("})");
    const std::string key = handle["eventKey"];
    EXPECT_TRUE(logs.has("[workspace_files::watcher] started for " + ws.string() + " (event_key=" + key +
                         ", token=0000000000000000)"));
    ASSERT_TRUE(wait_threads(1));

    // Sixty changes in folders that did not exist when the watch began, hidden ones included.
    std::string token = handle["token"];
    std::vector<Change> burst;
    for (const char* dir : {"src/a/b/c", ".git/objects/ab", "docs"}) {
        for (int i = 0; i < 10; ++i) {
            burst.push_back({ws / dir / ("f" + std::to_string(i) + ".txt"), "one"});
            burst.push_back({ws / dir / ("f" + std::to_string(i) + ".txt"), "two"});
        }
    }
    EXPECT_EQ(events_of_settled_run(token, key, burst, 0ms, {ws / "src", ws / ".git", ws / "docs"}), 1u);

    // One file changed again and again, each time within the quiet time: one more event.
    app->clear();
    std::vector<Change> again;
    for (int i = 0; i < 4; ++i) again.push_back({ws / "src" / "a" / "b" / "c" / "f0.txt", std::to_string(i)});
    EXPECT_EQ(events_of_settled_run(token, key, again, kQuiet / 4, {}), 1u);
}

TEST_F(Watcher, CallersShareOneWatchPerRoot) {
    pm::test::LogCapture logs;
    fs::create_symlink(ws, home.path() / "ws-link");
    auto a = start(ws.string() + "/");
    auto b = start((home.path() / "ws-link").string());
    ASSERT_TRUE(a.is_object() && b.is_object()) << a << b;
    EXPECT_EQ(a["token"], "0000000000000000");
    EXPECT_EQ(b["token"], "0000000000000001");
    EXPECT_EQ(a["eventKey"], b["eventKey"]);
    const std::string key = a["eventKey"];
    EXPECT_TRUE(wait_threads(1));

    auto other = start(outside.string());
    ASSERT_TRUE(other.is_object()) << other;
    EXPECT_NE(other["eventKey"], key);
    EXPECT_TRUE(wait_threads(2));
    stop(other["token"]);
    EXPECT_TRUE(wait_threads(1));

    stop(a["token"]);
    EXPECT_FALSE(logs.has("[workspace_files::watcher] stopped (event_key=" + key));
    touch_and_settle(ws / "one.txt");
    EXPECT_EQ(events_for(key), 1u);

    stop(b["token"]);
    EXPECT_TRUE(logs.has("[workspace_files::watcher] stopped (event_key=" + key + ", token=0000000000000001)"));
    EXPECT_TRUE(wait_threads(0));
    touch_and_settle(ws / "two.txt");
    EXPECT_EQ(events_for(key), 1u);
}

// The exit ends every watch, whatever tokens are out, with its thread; a token given back
// afterwards finds nothing.
TEST_F(Watcher, StoppingAllEndsEveryWatchAndJoinsItsThread) {
    auto a = start(ws.string());
    auto b = start(outside.string());
    ASSERT_TRUE(a.is_object() && b.is_object()) << a << b;
    ASSERT_TRUE(wait_threads(2));
    workspace_watch_stop_all(*services.watchers);
    EXPECT_TRUE(wait_threads(0));
    stop(a["token"]);
    auto again = start(ws.string());
    ASSERT_TRUE(again.is_object()) << again;
    EXPECT_EQ(again["token"], "0000000000000002");
    EXPECT_TRUE(wait_threads(1));
}

TEST_F(Watcher, TokensAsTextAndBadTokens) {
    pm::test::LogCapture logs;
    EXPECT_EQ(start((home.path() / "missing").string()),
              "Workspace path is not a directory or does not exist: " + (home.path() / "missing").string());
    std::vector<std::string> tokens;
    for (int i = 0; i < 12; ++i) tokens.push_back(start(ws.string())["token"]);
    EXPECT_EQ(tokens.front(), "0000000000000000");  // a failed validation takes no number
    EXPECT_EQ(tokens.back(), "000000000000000b");
    const std::string key = event_key_for_workspace(ws.string());

    for (const char* bad : {"", "xyz", "-1", "fffffffffffffffff", "00000000000000ff"}) stop(bad);
    stop("+0");
    stop("+0");  // already given back
    stop("1");
    stop("0000000000000000000002");
    stop("A");
    for (int i = 3; i < 10; ++i) stop(tokens[i]);
    EXPECT_TRUE(wait_threads(1));
    EXPECT_FALSE(logs.has("[workspace_files::watcher] stopped"));
    stop("B");
    EXPECT_TRUE(logs.has("[workspace_files::watcher] stopped (event_key=" + key + ", token=B)"));
    EXPECT_TRUE(wait_threads(0));
}

TEST_F(Watcher, FailedEmitsAreLogged) {
    pm::test::LogCapture logs;
    auto handle = start(ws.string());
    ASSERT_TRUE(handle.is_object()) << handle;
    app->fail_with("window gone");
    write(ws / "f.txt", "x");
    EXPECT_TRUE(logs.wait_for("[workspace_files::watcher] emit failed for workspace:files-changed:" +
                              handle["eventKey"].get<std::string>() + ": window gone"));
}

} // namespace
} // namespace pm::workspace_files
