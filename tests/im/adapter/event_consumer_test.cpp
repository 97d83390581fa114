#include "im/adapter/event_consumer.hpp"

#include "pm/base64.hpp"
#include "recording_clients.hpp"
#include "sidecar/support/standin.hpp"
#include "support/blocking.hpp"
#include "support/scoped_runtime.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace pm::im {
namespace {

using namespace std::chrono_literals;
using pm::test::eventually;
using pm::test::run_sync;
using Lines = std::vector<std::string>;

TEST(EventFramingTest, BlocksDataLinesAndCharacters) {
    // The carriage return goes, blanks after the colon are optional, several data lines are joined
    // by a newline, and other fields such as id are ignored. A block without data and one with an
    // empty data line both give an empty string.
    EXPECT_EQ(extract_data("data: a\r\ndata:b\nid: 3"), "a\nb");
    EXPECT_EQ(extract_data("event: x\nretry: 1"), "");
    EXPECT_EQ(extract_data("data:"), "");
    EXPECT_EQ(extract_data("data:\t  {}"), "{}");

    EventFramer framer;
    // One newline does not end a block. The second arrives with the next append, so the framer has
    // to find a boundary split between two reads.
    framer.append("data: 1\n");
    EXPECT_FALSE(framer.next_block());
    framer.append("\n: note\ndata: 2\n\ndata: 3");
    EXPECT_EQ(framer.next_block(), std::optional<std::string>("data: 1"));
    EXPECT_EQ(framer.next_block(), std::optional<std::string>(": note\ndata: 2"));
    EXPECT_FALSE(framer.next_block());
    EXPECT_EQ(framer.pending_size(), 7u);  // only the uncut rest is kept

    // A character cut by the read is decoded whole; broken bytes become U+FFFD.
    Utf8StreamDecoder decoder;
    std::string out;
    const std::string zhong = "中";
    // The first of the character's three bytes yields nothing yet; it is held until the other two
    // come.
    decoder.feed(zhong.substr(0, 1), out);
    EXPECT_EQ(out, "");
    decoder.feed(zhong.substr(1) + "a\xFF" + "b", out);
    EXPECT_EQ(out, "中a\xEF\xBF\xBD" "b");
    out.clear();
    decoder.feed("\xE4\xB8" "x", out);  // a sequence broken by a non-continuation byte
    // Each of the two stranded bytes gives its own U+FFFD, and the "x" that broke the sequence is
    // kept.
    EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD" "x");

    // The request id is sent only when starting from 0. Once a sequence number is known, it alone
    // says where to resume.
    EXPECT_EQ(events_target(0, "r-1"), "/api/im/events?since=0&replayRequestId=r-1");
    EXPECT_EQ(events_target(9, "r-1"), "/api/im/events?since=9");
}

class ConsumerTest : public ::testing::Test {
protected:
    // Declared first, so it is destroyed last, after the client, the token and the task handle
    // that were used with it.
    pm::test::ScopedRuntime runtime_{0.01};  // back-offs of 200..5000 ms pass in 2..50 ms
    void SetUp() override {
        port = pm::test::free_test_port();
        auto c = pm::test::start_standin_directly(port);
        ASSERT_TRUE(c) << c.error();
        child.emplace(std::move(*c));
        // Waits until the port accepts connections, so no test mistakes the process's start-up for
        // a refused connection.
        ASSERT_TRUE(eventually([&] { return run_sync(client.connect_probe(port, 200ms)); }, 10s));
    }
    void TearDown() override {
        // The order matters: cancel, wait for the consumer to end, and only then kill the process.
        // The consumer works with members of this fixture, so it must be done before they are
        // destroyed.
        cancel.cancel();
        if (task.has_value()) test::run_void(task->join());
        if (child) (void)child->terminate_forced();
    }

    Result<net::LoopbackResponse> post(const std::string& path, const Json& body) {
        return run_sync(client.post(port, path, "application/json", body.dump(), 5s));
    }
    void start(const AnyAdapter& adapter, std::string replay) {
        ConsumerArgs args{"session-abcdefgh-1", std::move(replay), cancel, client, router, adapter, on_complete, port};
        task = runtime::spawn(spawn_consumer(std::move(args)), "test-consumer");
    }
    // Returns void because the ASSERT macros leave the function with a plain return.
    void enqueue(const std::string& rid, const std::string& message) {
        auto r = post("/api/im/enqueue", Json{{"message", message}, {"requestId", rid}});
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
    }
    std::vector<std::string> completed() {
        std::lock_guard lock(mutex);
        return done;
    }

    pm::test::TempHome home;
    pm::test::StandinEnv standin{home.path()};
    std::uint16_t port = 0;
    std::optional<core::ChildTree> child;
    net::LoopbackClient client;
    runtime::CancellationToken cancel;
    std::optional<runtime::TaskHandle> task;
    ReplyRouterHandle router = shared_router(std::make_shared<SharedMap<PendingApproval>>(),
                                             std::make_shared<SharedMap<PendingQuestion>>());
    std::mutex mutex;
    std::vector<std::string> done;
    // Captures this and is called from the consumer's task, hence the lock here and in
    // completed().
    CompletionCallback on_complete = std::make_shared<std::function<void(std::string, ReplyOutcome)>>(
        [this](std::string rid, ReplyOutcome) {
            std::lock_guard lock(mutex);
            done.push_back(rid);
        });
};

TEST_F(ConsumerTest, EchoTurnReachesTheChatAndEndsTheSlot) {
    auto tg = std::make_shared<test::RecordingTelegram>();
    AnyAdapter adapter{AnyAdapter::Telegram(tg)};
    test::run_void([&]() -> runtime::awaitable<void> {
        auto guard = co_await router->mutex.lock();
        router->router.register_slot("r1", "7", "42", false, std::nullopt, std::nullopt, false);
    }());
    start(adapter, "r1");
    // Bad enqueue bodies are refused before anything happens.
    auto bad = post("/api/im/enqueue", Json{{"message", 5}, {"requestId", "r"}});
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    ASSERT_TRUE(eventually([&] { return !standin.entries_of("request").empty(); }));
    enqueue("r1", "a message longer than twenty characters");
    ASSERT_TRUE(eventually([&] { return completed().size() == 1; }, 10s));
    EXPECT_EQ(completed()[0], "r1");
    // The slot goes right after the completion callback, under the router's lock.
    EXPECT_TRUE(eventually([&] {
        return run_sync([&]() -> runtime::awaitable<std::size_t> {
                   auto guard = co_await router->mutex.lock();
                   co_return router->router.slot_count();
               }()) == 0u;
    }));
    const auto lines = tg->log.lines();
    // Guards the index lines.size() - 2 below.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "draft 7 <id> 思考中…");
    EXPECT_EQ(lines[lines.size() - 2], "send 7 echo: a message longer than twenty characters");
    // The turn ends by clearing the reaction on message 42, after the reply is sent.
    EXPECT_EQ(lines.back(), "react 7 42 []");
}

TEST_F(ConsumerTest, ResumesAfterADropAndReplaysFromTheRequest) {
    auto br = std::make_shared<test::RecordingBridge>();
    // Without editing, text cannot grow in the chat, so the deltas are gathered and go out as one
    // send.
    br->edit = false;
    AnyAdapter adapter{AnyAdapter::Bridge(br)};
    pm::test::LogCapture logs;
    // Events of an earlier request already sit in the ring; the replay starts at r2's first.
    ASSERT_TRUE(post("/__test/im/events", Json{{"events", {{{"type", "delta"}, {"requestId", "r1"}, {"data", "old"}}}}}));
    // The second event in the ring, so it has sequence number 2; the resumed request below asks
    // for since=2 because of it.
    ASSERT_TRUE(post("/__test/im/events", Json{{"events", {{{"type", "delta"}, {"requestId", "r2"}, {"data", "x"}}}}}));
    test::run_void([&]() -> runtime::awaitable<void> {
        auto guard = co_await router->mutex.lock();
        router->router.register_slot("r2", "c", "m", false, std::nullopt, std::nullopt, false);
        router->router.register_slot("r3", "c", "m", false, std::nullopt, std::nullopt, false);
    }());
    start(adapter, "r2");
    // The consumer must be connected before the drop, or there would be no stream to cut.
    ASSERT_TRUE(eventually([&] {
        auto s = run_sync(client.get(port, "/__test/im/state", 5s));
        return s && Json::parse(s->body).value("streams", 0) == 1;
    }));
    // r1 has no slot, so replaying its event would have logged this text.
    EXPECT_FALSE(logs.has("unregistered requestId=r1"));
    ASSERT_TRUE(post("/__test/im/drop", Json::object()));
    // Once this line is logged the first stream is gone, so the events posted next can arrive only
    // over the resumed one.
    ASSERT_TRUE(logs.wait_for("stream ended — reconnecting"));
    // While it reconnects: "y" joins r2's text; the resumed stream asks since=2 and sees it once.
    ASSERT_TRUE(post("/__test/im/events", Json{{"events", {{{"type", "delta"}, {"requestId", "r2"}, {"data", "y"}},
                                                            {{"type", "complete"}, {"requestId", "r2"}}}}}));
    ASSERT_TRUE(eventually([&] { return completed().size() == 1; }, 10s));
    // "x" came over the first stream and "y" over the second. A lost event would give "x" or "y"
    // alone, a repeated one "xxy".
    EXPECT_EQ(br->log.lines(), (Lines{"send c xy"}));
    bool resumed = false;
    for (auto& e : standin.entries_of("request"))
        if (e.value("path", "") == "/api/im/events?since=2") resumed = true;
    EXPECT_TRUE(resumed);

    // Raw bytes: a comment block, a character split across two writes, a block without data.
    const std::string event = R"(data: {"seq":99,"type":"delta","requestId":"r3","data":"中文。"})";
    // Sent as base64 because half a character is not valid UTF-8 and could not stand in a JSON
    // string.
    auto raw = [&](const std::string& bytes) { return post("/__test/im/raw", Json{{"base64", base64_encode(bytes)}}); };
    // The text starts at byte 56: 中 takes bytes 56 to 58 and 文 59 to 61, so the cut at 60 leaves a
    // single byte of 文 in the first write.
    ASSERT_TRUE(raw(": hi\ndata: {}\n\nevent: x\n\n" + event.substr(0, 60)));
    // A pause between the writes, so that they tend to reach the consumer as separate reads.
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(raw(event.substr(60) + "\n\n"));
    // The end of the block is enough to send the gathered text; r3 never gets a complete event.
    ASSERT_TRUE(post("/__test/im/events", Json{{"events", {{{"type", "block-end"}, {"requestId", "r3"}}}}}));
    ASSERT_TRUE(eventually([&] { return br->log.lines().size() == 2; }));
    EXPECT_EQ(br->log.lines()[1], "send c 中文。");
}

TEST_F(ConsumerTest, BacksOffWhileRefusedAndStopsOnCancel) {
    auto br = std::make_shared<test::RecordingBridge>();
    AnyAdapter adapter{AnyAdapter::Bridge(br)};
    (void)child->terminate_forced();
    // Emptied so that TearDown does not terminate the process again.
    child.reset();
    ASSERT_TRUE(eventually([&] { return !run_sync(client.connect_probe(port, 100ms)); }));
    pm::test::LogCapture logs;
    start(adapter, "r1");
    ASSERT_TRUE(logs.wait_for("retry in 5000ms", 20s));
    std::vector<std::string> delays;
    for (auto& [level, line] : logs.containing("[event-consumer] connect failed: ")) {
        EXPECT_EQ(level, core::LogLevel::Warn);
        // The delay is the last word of the line, as in "retry in 200ms".
        delays.push_back(line.substr(line.rfind(' ') + 1));
    }
    ASSERT_GE(delays.size(), 6u);
    // Each delay doubles the one before; 3200 would become 6400 and is held at 5000.
    EXPECT_EQ(std::vector<std::string>(delays.begin(), delays.begin() + 6),
              (Lines{"200ms", "400ms", "800ms", "1600ms", "3200ms", "5000ms"}));
    // Nothing listens on the port any more, so the cancel is what has to end the retries.
    cancel.cancel();
    test::run_void(task->join());
    // The log shows only the first eight characters of the session id, so "session-abcdefgh-1"
    // appears as "session-".
    EXPECT_TRUE(logs.has("[event-consumer] Cancelled (session=session-)"));
}

} // namespace
} // namespace pm::im
