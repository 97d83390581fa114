#include "fakes/plugin_bridge_standin.hpp"
#include "im/adapter/adapter.hpp"
#include "im/plugin_bridge/bridge_adapter.hpp"
#include "pm/base64.hpp"
#include "pm/ids.hpp"
#include "pm/json.hpp"
#include "runtime/runtime.hpp"
#include "support/blocking.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"
#include "support/scoped_runtime.hpp"

#include <gtest/gtest.h>
#include <memory>

namespace pm::im::plugin_bridge {
namespace {

namespace fs = std::filesystem;
using pm::test::run_sync;

// The log file and the captured log lines last for a whole test. Counts taken after several
// connect calls therefore add up unless the test removes the file in between.
class BridgeAdapterTest : public pm::test::TempHomeTest {
protected:
    // A stand-in bridge with these modes, and an adapter on it.
    std::shared_ptr<HttpBridgeAdapter> connect(Json modes = Json::object(), BridgeWatchdogTiming timing = {}) {
        pm::fakes::StandinBridgeOptions options;
        options.bot_id = "bot-a";
        options.plugin_config = Json{{"standin", modes}};
        options.log_file = log;
        // Assigning here destroys the bridge of an earlier connect, after the new one has been
        // built. An adapter is bound to the port it was given, so one from an earlier call must
        // not be used any more.
        bridge = std::make_unique<pm::fakes::StandinPluginBridge>(options);
        return std::make_shared<HttpBridgeAdapter>("bot-a", bridge->port(), timing);
    }
    // Reads the log file again on each call, so the result is a snapshot and a waiting test has to
    // call it repeatedly.
    std::vector<Json> sent(std::string_view path) { return pm::fakes::plugin_bridge_requests(log, path); }

    // Initialised from the base class's home directory, which exists by then because bases are
    // constructed before members.
    fs::path log = home.path() / "bridge.log";
    std::unique_ptr<pm::fakes::StandinPluginBridge> bridge;
    pm::test::LogCapture logs;
};

// A bad value costs only itself. In the "full" row the command named 3 and the tool group 7 are
// skipped while their neighbours are kept, and "st" without a description gets an empty one. A
// limit of -1 or 1.5 leaves 4096, and an edit flag of "no" leaves editing on.
TEST_F(BridgeAdapterTest, CapabilitiesFillTheAdapterAndBadValuesKeepDefaults) {
    struct Case {
        const char* name;
        Json modes;
        std::size_t limit;
        bool edit;
        std::vector<BridgeCommand> commands;
        std::vector<std::string> groups;
    };
    const Case cases[] = {
        {"no route", {{"noCapabilities", true}}, 4096, true, {}, {}},
        {"full",
         {{"capabilities",
           {{"textChunkLimit", 2000},
            {"capabilities", {{"edit", false}}},
            {"commands", Json::array({{{"name", "help"}, {"description", "Show help"}}, {{"name", 3}}, {{"name", "st"}}})},
            {"toolGroups", Json::array({"files", 7, "web"})}}}},
         2000, false, {{"help", "Show help"}, {"st", ""}}, {"files", "web"}},
        {"negative limit", {{"capabilities", {{"textChunkLimit", -1}, {"capabilities", {{"edit", "no"}}}}}}, 4096, true, {}, {}},
        {"fractional limit", {{"capabilities", {{"textChunkLimit", 1.5}}}}, 4096, true, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto adapter = connect(c.modes);
        runtime::block_on(adapter->sync_capabilities());
        EXPECT_EQ(adapter->text_chunk_limit(), c.limit);
        EXPECT_EQ(adapter->can_edit(), c.edit);
        EXPECT_EQ(adapter->commands(), c.commands);
        EXPECT_EQ(adapter->tool_groups(), c.groups);
    }
    // The captured lines come from all rows together: the fallback line belongs to the bridge
    // without the route, the other two to the "full" row.
    EXPECT_TRUE(logs.has("[bridge:bot-a] Could not fetch capabilities, using defaults"));
    EXPECT_TRUE(logs.has("[bridge:bot-a] commands: [\"help\", \"st\"]"));
    EXPECT_TRUE(logs.has("[bridge:bot-a] edit not supported — streaming will accumulate and send once"));
}

// The expected value is a whole Result, so successes compare by name and failures by their
// complete text. A null display name is still a success, with an empty string and a log line.
TEST_F(BridgeAdapterTest, VerificationRoads) {
    struct Case {
        const char* name;
        Json modes;
        Result<std::string> expected;
    };
    const Case cases[] = {
        {"ready at the third poll", {{"readyAfterPolls", 3}, {"displayName", "Chat Bot"}}, std::string("Chat Bot")},
        {"plugin error wins over ready", {{"statusError", "bad token"}}, Unexpected(std::string("Bridge plugin error: bad token"))},
        {"no display name", {{"displayName", nullptr}}, std::string()},
    };
    pm::test::ScopedRuntime scaled(0.01);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto adapter = connect(c.modes);
        EXPECT_EQ(run_sync(adapter->verify_connection()), c.expected);
    }
    // The log is not cleared between rows, so the polls add up: three until the first bridge is
    // ready, then one each for the plugin error and the nameless bot, five in all.
    EXPECT_EQ(sent("/status").size(), 3u + 1u + 1u);
    EXPECT_TRUE(logs.has("/identity returned null displayName"));

    bridge->kill();
    // A fresh adapter on the port of the killed bridge shows that an unreachable bridge ends in an
    // error result and not in an exception.
    HttpBridgeAdapter gone("bot-a", bridge->port());
    auto failed = run_sync(gone.verify_connection());
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().starts_with("Bridge status check failed: ")) << failed.error();
}

// The log is kept for the whole test, so the front and back of a request list are the first and
// last send of the test.
TEST_F(BridgeAdapterTest, MessagesCarryTheirBodiesAndFailuresNameTheRoute) {
    auto adapter = connect({{"editStatus", 501}});
    // AnyAdapter is built from the BridgeAdapter base pointer, so these calls also check that the
    // wrapper passes its arguments through to the bridge adapter unchanged.
    AnyAdapter any(std::static_pointer_cast<BridgeAdapter>(adapter));
    EXPECT_TRUE(run_sync(any.send_message("c1", "hello")).has_value());
    EXPECT_EQ(run_sync(any.send_message_returning_id("c1", "again")), std::optional<std::string>("m2"));
    auto edited = run_sync(adapter->edit_message("c1", "m2", "x"));
    ASSERT_FALSE(edited.has_value());
    // The status code stands in front in a fixed form, status:501:, ahead of the readable text
    // with the route, the status line and the reply.
    EXPECT_TRUE(edited.error().starts_with("status:501:Bridge edit-message returned 501 Not Implemented: ")) << edited.error();
    // The bytes travel as Base64.
    const std::string bytes("\0\x01\x02", 3);
    EXPECT_TRUE(run_sync(any.send_photo("c1", bytes, "a.png", std::nullopt)).has_value());
    EXPECT_TRUE(run_sync(any.send_file("c1", bytes, "a.pdf", "application/pdf", std::string("cap"))).has_value());

    // A reply cut inside a character must not throw out of the send.
    EXPECT_TRUE(run_sync(any.send_message("c1", "cut \xe4\xb8")).has_value());

    EXPECT_EQ(sent("/send-text").front()["body"], Json({{"chatId", "c1"}, {"text", "hello"}}));
    // The text ended with the first two bytes of a three-byte character. They arrive as one
    // replacement character, U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(sent("/send-text").back()["body"]["text"], "cut \xef\xbf\xbd");
    const auto media = sent("/send-media");
    ASSERT_EQ(media.size(), 2u);
    // The bytes 00 01 02 regroup into the 6-bit values 0, 0, 4 and 2, which Base64 writes as AAEC.
    // A missing caption is sent as null and not left out.
    EXPECT_EQ(media[0]["body"], Json({{"chatId", "c1"}, {"type", "image"}, {"filename", "a.png"}, {"data", "AAEC"}, {"caption", nullptr}}));
    EXPECT_EQ(media[1]["body"]["type"], "file");
    EXPECT_EQ(media[1]["body"]["mimeType"], "application/pdf");
    EXPECT_EQ(media[1]["body"]["caption"], "cap");
    EXPECT_TRUE(logs.has("[bridge:bot-a] send_message_returning_id ok: messageId=Some(\"m2\")"));

    bridge->kill();
    // With the bridge dead, each call's error names its own route, so a reader of the log can tell
    // a failed send from a failed dispatch.
    auto refused = run_sync(adapter->send_message("c1", "late"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("Bridge send-text failed: connection refused")) << refused.error();
    auto op = run_sync(adapter->post_reply_operation("/start-dispatch", "start-dispatch", Json{{"requestId", "r"}}));
    ASSERT_FALSE(op.has_value());
    EXPECT_TRUE(op.error().starts_with("Bridge start-dispatch failed: ")) << op.error();
}

// Checks that a body written in several parts still parses as one JSON document with the same
// content. 700,001 bytes leave a remainder of 2 when divided by 3, so the Base64 ends in a padded
// group; a seam in the wrong place or an early pad would break the decoded comparison.
TEST_F(BridgeAdapterTest, MediaBodiesArriveWholeAcrossWrittenPieces) {
    auto adapter = connect({{"uncut", true}});
    AnyAdapter any(std::static_pointer_cast<BridgeAdapter>(adapter));
    struct Case {
        const char* name;
        std::size_t bytes;
        std::string caption;
        // Rows that give no name use this one; its quotes have to be escaped in the body.
        std::string file_name = "big \"one\".zip";
        // Kept apart from file_name because the bridge may see a repaired name: the byte FF
        // arrives as U+FFFD.
        std::string file_name_seen = "big \"one\".zip";
    };
    const Case cases[] = {
        // Several pieces of Base64 ending in a padded group, fields that need escaping.
        {"large file", 700'001, "a \"quoted\"\nline \u00e9"},
        // The fields alone take more than a piece, before an empty file.
        {"long caption", 0, std::string(300'000, 'c') + "\""},
        {"both", 300'002, std::string(262'140, 'd')},
        // A name that is no UTF-8 is sent with the replacement character, not thrown on.
        {"name not UTF-8", 5, "", "a\xff.zip", "a\uFFFD.zip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the requests of the previous row, so that exactly one upload is found below.
        fs::remove(log);
        const std::string bytes = random_bytes(c.bytes);
        EXPECT_TRUE(run_sync(any.send_file("c1", bytes, c.file_name, "application/zip", c.caption)).has_value());
        const auto media = sent("/send-media");
        ASSERT_EQ(media.size(), 1u);
        const Json& body = media[0]["body"];
        EXPECT_EQ(body["filename"], c.file_name_seen);
        // A plain comparison inside EXPECT_TRUE keeps captions of hundreds of kilobytes out of the
        // failure output, which EXPECT_EQ would print.
        EXPECT_TRUE(body["caption"] == c.caption);
        EXPECT_EQ(body["mimeType"], "application/zip");
        ASSERT_TRUE(body["data"].is_string());
        // If decoding fails, "?" is compared instead; no row can equal it, as the files hold 0, 5
        // or far more bytes.
        EXPECT_TRUE(base64_decode(body["data"].get<std::string>()).value_or("?") == bytes);
    }
}

// A refused edit means that the draft is deleted and the full text sent as a new message. This
// happens for 405, for 501 and when the bridge has declared that it cannot edit. A 500 is returned
// as an error with no delete and no send, so the draft stays in the chat.
TEST_F(BridgeAdapterTest, FinalizeReplacesTheDraftWhenTheEditIsRefused) {
    struct Case {
        const char* name;
        Json modes;
        bool ok;
        std::size_t deletes, sends;
    };
    const Case cases[] = {
        {"edit works", Json::object(), true, 0, 0},
        {"501", {{"editStatus", 501}}, true, 1, 1},
        {"405", {{"editStatus", 405}}, true, 1, 1},
        {"500 is an error", {{"editStatus", 500}}, false, 0, 0},
        {"no edit capability", {{"capabilities", {{"capabilities", {{"edit", false}}}}}}, true, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(log);
        auto adapter = connect(c.modes);
        // Needed for the last row: editing counts as supported until the capabilities have been
        // read.
        runtime::block_on(adapter->sync_capabilities());
        AnyAdapter any(std::static_pointer_cast<BridgeAdapter>(adapter));
        EXPECT_EQ(run_sync(any.finalize_message("c9", "m1", "full text")).has_value(), c.ok);
        EXPECT_EQ(sent("/delete-message").size(), c.deletes);
        EXPECT_EQ(sent("/send-text").size(), c.sends);
        if (c.sends) EXPECT_EQ(sent("/send-text").front()["body"]["text"], "full text");
    }
}

// Walks one reply from start to completion. The stream ID returned by the start call, s1, is what
// the later updates refer to.
TEST_F(BridgeAdapterTest, ReplyDispatchRoutesInOrder) {
    auto adapter = connect();
    AnyAdapter any(std::static_pointer_cast<BridgeAdapter>(adapter));
    ASSERT_TRUE(run_sync(any.start_reply_dispatch("r1")).has_value());
    auto stream = run_sync(any.start_reply_stream("r1", "c1", "Hi"));
    ASSERT_EQ(stream, std::string("s1"));
    ASSERT_TRUE(run_sync(any.update_reply_stream("s1", "Hi there", 2, false)).has_value());
    ASSERT_TRUE(run_sync(any.finish_reply_stream_block("s1")).has_value());
    ASSERT_TRUE(run_sync(any.complete_reply_dispatch("r1", Json::array({{{"text", "Hi there"}}}))).has_value());
    std::vector<std::string> paths;
    for (const auto& r : pm::fakes::read_plugin_bridge_log(log, "request"))
        if (r["path"] != "/health") paths.push_back(r["path"]);  // the launcher's start-up probes
    // The full list is compared, so an extra, missing or reordered request fails the test. The
    // start-up probes are filtered out because they do not come from the calls above.
    EXPECT_EQ(paths, (std::vector<std::string>{"/start-dispatch", "/start-stream", "/stream-chunk", "/finish-stream-block",
                                               "/complete-dispatch"}));
    EXPECT_EQ(sent("/stream-chunk").front()["body"],
              Json({{"streamId", "s1"}, {"content", "Hi there"}, {"sequence", 2}, {"isThinking", false}}));
    EXPECT_EQ(sent("/start-stream").front()["body"], Json({{"requestId", "r1"}, {"chatId", "c1"}, {"initialContent", "Hi"}}));
}

// The whole word after the slash has to equal a command name, case included, so "/statusnow" and
// "/helpme" match nothing. Outer spaces are dropped and inner ones kept: "/help   a  b " gives
// "help" with the arguments "a  b".
TEST_F(BridgeAdapterTest, CommandsMatchExactlyAndRunOnTheBridge) {
    auto adapter = connect({{"capabilities", {{"commands", Json::array({{{"name", "help"}}, {{"name", "status"}}, {{"name", "ping"}}})}}}});
    // Without this the adapter knows no commands, and the matching cases below would fail.
    runtime::block_on(adapter->sync_capabilities());
    struct Case {
        const char* text;
        std::optional<std::pair<std::string, std::string>> expected;
    };
    const Case cases[] = {
        {"  /status now  ", std::pair<std::string, std::string>{"status", "now"}},
        {"/status", std::pair<std::string, std::string>{"status", ""}},
        {"/help   a  b ", std::pair<std::string, std::string>{"help", "a  b"}},
        {"/statusnow", std::nullopt},
        {"/STATUS", std::nullopt},
        {"/helpme", std::nullopt},
        {"status", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(adapter->match_command(c.text), c.expected);
    }
    EXPECT_EQ(run_sync(adapter->execute_command("ping", "", "u1", "c1")), std::string("pong"));
    // The bridge's own refusal comes back as an error result, prefixed with "Command error: ".
    EXPECT_EQ(run_sync(adapter->execute_command("nope", "x", "u1", "c1")),
              Result<std::string>(Unexpected(std::string("Command error: unknown command: nope"))));
    EXPECT_EQ(sent("/execute-command").front()["body"], Json({{"command", "ping"}, {"args", ""}, {"userId", "u1"}, {"chatId", "c1"}}));
    adapter->set_enabled_tool_groups({"files"});
    EXPECT_EQ(adapter->enabled_tool_groups(), std::vector<std::string>{"files"});
    EXPECT_TRUE(logs.has("[bridge:bot-a] user-configured tool groups: [\"files\"]"));
}

// First the live route answers 404 and the watchdog has to accept the plain /health route in its
// place, without counting a failure. Then the bridge is killed, and three failures in a row have
// to end the loop.
TEST_F(BridgeAdapterTest, WatchdogFallsBackOnLive404AndEndsAfterThreeDeadCycles) {
    auto adapter = connect({{"healthLive404", true}}, BridgeWatchdogTiming{std::chrono::milliseconds(20),
                                                                           std::chrono::milliseconds(3000),
                                                                           std::chrono::milliseconds(500)});
    // Never cancelled in this test: the loop has to end by itself, through the failures alone.
    runtime::CancellationToken shutdown;
    std::atomic<bool> ended{false};
    // The thread works on locals of this test by reference, so it has to be joined before they go
    // out of scope.
    std::thread loop(pm::runtime::entering_this_runtime([&] {
        runtime::block_on(adapter->listen_loop(shutdown));
        ended = true;
    }));
    ASSERT_TRUE(pm::test::eventually([&] { return sent("/health").size() >= 2; })) << logs.all();
    EXPECT_FALSE(logs.has("liveness failure"));
    bridge->kill();
    // Waits on the flag first, because join has no time limit and would hang the test if the loop
    // never ended.
    ASSERT_TRUE(pm::test::eventually([&] { return ended.load(); }, std::chrono::seconds(20))) << logs.all();
    loop.join();
    EXPECT_TRUE(logs.has("[bridge:bot-a] Liveness check failed: "));
    EXPECT_TRUE(logs.has("failure 3/3"));
    EXPECT_TRUE(logs.has("[bridge:bot-a] Bridge process appears dead (3 consecutive liveness failures), exiting listen loop"));
    // The stop request is attempted even when the bridge is taken for dead; the log line is the
    // only trace, since nothing is left to receive it.
    EXPECT_TRUE(logs.has("[bridge:bot-a] Sending stop to bridge"));
}

TEST_F(BridgeAdapterTest, WatchdogStopsOnShutdownAndSendsStop) {
    auto adapter = connect({}, BridgeWatchdogTiming{std::chrono::milliseconds(20), std::chrono::milliseconds(3000),
                                                    std::chrono::milliseconds(2000)});
    runtime::CancellationToken shutdown;
    // Taken before the loop starts, so that requests made while the bridge was launching are not
    // blamed on the watchdog.
    const auto launcher_probes = sent("/health").size();
    std::thread loop(pm::runtime::entering_this_runtime([&] { runtime::block_on(adapter->listen_loop(shutdown)); }));
    // Waiting for a functional probe makes sure the loop is really running when it is cancelled.
    ASSERT_TRUE(pm::test::eventually([&] { return sent("/health/functional").size() >= 1; })) << logs.all();
    shutdown.cancel();
    // The join has to come before the counts: the stop request is sent by the loop on its way out.
    loop.join();
    EXPECT_EQ(sent("/stop").size(), 1u);
    EXPECT_EQ(sent("/health").size(), launcher_probes) << "a live probe that answers needs no fall-back";
}

// Only a boolean true in "ok" counts as success, so the string "true" fails. A success without a
// string result becomes "OK". On status 200 a body that is no JSON gives an unknown command error,
// while a status such as 404 or 500 is reported with its status line and the raw body.
TEST(ExecuteCommandReply, ResultOrTheFailureText) {
    struct Case {
        int status;
        std::string status_text;
        std::string body;
        std::string expected;  // "ok: <result>" or "error: <text>"
    };
    const Case cases[] = {
        {200, "200 OK", R"({"ok":true,"result":"done"})", "ok: done"},
        {200, "200 OK", R"({"ok":true})", "ok: OK"},
        {200, "200 OK", R"({"ok":true,"result":5})", "ok: OK"},
        {200, "200 OK", R"({"ok":false,"error":"E"})", "error: Command error: E"},
        {200, "200 OK", R"({"ok":"true"})", "error: Command error: unknown"},
        {200, "200 OK", "not json", "error: Command error: unknown"},
        {500, "500 Oops", "B", "error: Bridge execute-command returned 500 Oops: B"},
        {404, "404 Not Found", "", "error: Bridge execute-command returned 404 Not Found: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = read_execute_command_reply(c.status, c.status_text, c.body);
        // Folds both outcomes into one string, so a row fails if the text is right but the outcome
        // is the wrong one.
        EXPECT_EQ(r ? "ok: " + *r : "error: " + r.error(), c.expected);
    }
}

} // namespace
} // namespace pm::im::plugin_bridge
