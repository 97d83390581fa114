/*
 * Runs the adapter's WebSocket listen loop against the loopback fake and judges it by the frames
 * the fake receives, the queued messages, the log lines and the times of requests. The loop runs
 * as a spawned task while the test thread scripts the fake and polls, so expectations wait with a
 * timeout before they count anything. A test sets its time scale, buffer file and queue first,
 * then calls start(), and ends the loop with stop(). Timing tests shrink program time, and their
 * upper bounds add slack in real time.
 */
#include "feishu_fixture.hpp"

#include "support/blocking.hpp"
#include "support/scoped_runtime.hpp"

#include <gmock/gmock.h>
#include <thread>

namespace pm::feishu_test {
namespace {

using ::testing::HasSubstr;
using Reply = fakes::FakeFeishu::Reply;
using namespace std::chrono_literals;


// Polls every 5 ms on real time, whatever the program's time scale. The condition is tested before
// the deadline, so it is tried at least once.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Holds the loop's task, its cancellation token and the adapter. Set everything make_adapter
// reads, and the time scale if one is wanted, before start().
class LoopTest : public FeishuTest {
protected:
    // First, so it goes last: the loop has ended by then.
    std::optional<pm::test::ScopedRuntime> scaled_;
    // Program time passes `factor` times as fast as real time for the rest of the test: what
    // it starts from now on runs on a runtime of its own.
    void time_scale(double factor) { scaled_.emplace(factor); }

    rt::CancellationToken shutdown;
    rt::TaskHandle loop;
    std::shared_ptr<feishu::FeishuAdapter> adapter;

    void start() {
        adapter = make_adapter();
        // Filled before the loop is spawned, so the first event already finds its sender, ou_user,
        // in the list.
        allowed->value() = std::vector<std::string>{"ou_user"};
        loop = rt::spawn(adapter->ws_listen_loop(shutdown), "feishu-loop-test");
    }
    // Ends the loop and waits for it.
    void stop() {
        shutdown.cancel();
        EXPECT_TRUE(eventually([&] { return loop.is_finished(); }));
    }
    // Covers tests that an ASSERT ended before stop(). It runs before any member is destroyed,
    // including the fake and the queues of the base class, which the loop still uses until it
    // finishes. After stop() the second cancel finds the loop already ended.
    ~LoopTest() override {
        shutdown.cancel();
        eventually([&] { return loop.is_finished(); });
    }

    static std::string text_event(std::string id, std::string text) {
        // The content field is JSON kept as a string inside the JSON message, so it is dumped here
        // and escaped again by the outer dump: hello becomes {"text":"hello"} as a string value.
        Json message{{"chat_id", "oc_1"}, {"message_id", std::move(id)}, {"message_type", "text"},
                     {"content", Json{{"text", std::move(text)}}.dump()}, {"chat_type", "p2p"}};
        Json sender{{"sender_id", {{"open_id", "ou_user"}}}};
        Json event{{"message", message}, {"sender", sender}};
        return Json{{"header", {{"event_type", "im.message.receive_v1"}}}, {"event", event}}.dump();
    }
    // A copy of what has arrived so far; wait with wait_received before indexing into it.
    std::vector<fakes::FakeWsFrame> frames() const {
        std::vector<fakes::FakeWsFrame> out;
        for (auto& r : fake.received()) out.push_back(r.frame);
        return out;
    }
};

// An event is acknowledged once handled: its message is queued and held in buffer.json by then,
// so a crash can no longer lose what the platform has forgotten.
TEST_F(LoopTest, AnswersPingsAndAcknowledgesAnEventOnceItsMessageIsOnDisk) {
    buffer_file = home.data_dir() / "buffer.json";
    // Replaced before start(), because the adapter's inbox takes the pointer there. With one slot,
    // a single message is enough to block the handler.
    messages = std::make_shared<rt::Channel<im::ImMessage>>(1);
    ASSERT_EQ(messages->try_send(im::ImMessage{}), rt::TrySend::Sent);  // full: handling will wait
    start();
    ASSERT_TRUE(fake.wait_connections(1, 10s));
    // The endpoint is asked before the socket is opened, so once a connection exists this request
    // is there to read.
    auto endpoint = fake.requests_to("POST /callback/ws/endpoint").at(0);
    EXPECT_EQ(parse(endpoint.body), (Json{{"AppID", "cli_app"}, {"AppSecret", "app-secret"}}));
    // Replacing the first four characters turns the http origin into a ws one. The expected line
    // ends right after the path, so a query would make the match fail.
    EXPECT_EQ(log.count("[feishu] Connecting to WebSocket: " + fake.origin().replace(0, 4, "ws") + "/ws..."), 1u)
        << log.all();
    EXPECT_EQ(log.count("secret-ticket"), 0u);

    ASSERT_TRUE(fake.send_ping_frame(41));
    ASSERT_TRUE(fake.wait_received(1, 10s));
    auto pong = frames().at(0);
    EXPECT_EQ(pong.method, 0);
    EXPECT_EQ(pong.seq_id, 41u);
    EXPECT_EQ(pong.header("type"), std::optional<std::string>("pong"));

    ASSERT_TRUE(fake.send_event(42, text_event("om_1", "hello"), {{"sum", "1"}, {"trace_id", "tr"}}));
    // Not while the handler waits for room in the queue.
    EXPECT_FALSE(fake.wait_received(2, 300ms));
    // Takes out the filler message, which frees the only slot and lets the waiting handler go on.
    EXPECT_TRUE(run([&] { return messages->recv(); }));
    ASSERT_TRUE(fake.wait_received(2, 10s));
    // Read from the file, not through the adapter, and only after the acknowledgement has arrived.
    // That ties the answer to the write.
    const auto held = im::MessageBuffer::read_from_disk(*buffer_file).snapshot().messages;
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].text, "hello");
    auto ack = frames().at(1);
    EXPECT_EQ(ack.method, 1);
    EXPECT_EQ(ack.seq_id, 42u);
    EXPECT_EQ(ack.headers, (std::vector<std::pair<std::string, std::string>>{
                               {"type", "event"}, {"sum", "1"}, {"trace_id", "tr"}, {"biz_rt", "0"}}));
    EXPECT_EQ(ack.payload, std::optional<std::string>(R"({"StatusCode":200,"Headers":{},"Data":null})"));
    auto delivered = run([&] { return messages->recv(); });
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->text, "hello");
    stop();
}

TEST_F(LoopTest, FramesThatAreDropped) {
    start();
    ASSERT_TRUE(fake.wait_connections(1, 10s));
    fake.send_event(1, text_event("f1", "fragment"), {{"sum", "3"}});
    // 0x0a is field 1 with a length, while seq_id is a varint, so the codec refuses the frame.
    fake.send_raw("\x0a\x01x");  // undecodable
    fakes::FakeWsFrame bad_utf8;
    bad_utf8.method = 1;
    bad_utf8.headers = {{"type", "event"}};
    // The codec lets raw bytes through in a payload; this frame decodes and is turned down later,
    // when its payload is read as text.
    bad_utf8.payload = "\xff\xfe";
    fake.send_frame(bad_utf8);
    fakes::FakeWsFrame other;
    other.method = 1;
    other.headers = {{"type", "card"}};
    fake.send_frame(other);
    fakes::FakeWsFrame control_pong;
    control_pong.headers = {{"type", "pong"}};
    fake.send_frame(control_pong);
    // A sum of +1 and one that is no number both count as a whole message, unlike the sum of 3
    // above.
    fake.send_event(2, text_event("f2", "plus one"), {{"sum", "+1"}});
    fake.send_event(3, text_event("f3", "not a number"), {{"sum", "many"}});
    // These two events were sent last on the same connection, so once both are queued the loop has
    // gone past the earlier frames.
    ASSERT_TRUE(eventually([&] { return messages->size() == 2; })) << log.all();
    // Acknowledged: the fragment, the bad payload and the two handled events; nothing else answered.
    ASSERT_TRUE(fake.wait_received(4, 10s));
    // wait_received returns as soon as four frames are in; the pause gives an unwanted fifth time
    // to show up.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(fake.received().size(), 4u);
    EXPECT_EQ(log.count("[feishu] Fragmented message (sum=3), skipping"), 1u);
    EXPECT_EQ(log.count("[feishu] Failed to decode protobuf frame: "), 1u);
    EXPECT_EQ(log.count("[feishu] Invalid UTF-8 in payload: "), 1u);
    EXPECT_EQ(log.count("[feishu] Ignoring data frame type: card"), 1u);
    EXPECT_TRUE(fake.connected());
    stop();
}

TEST_F(LoopTest, EndpointFailuresBackOffAndAConnectionResetsIt) {
    time_scale(0.02);  // 1 s of program time = 20 ms
    // Four failures of different kinds, then a usable URL. The replies are used in this order, one
    // per request, so five requests lead to the first connection.
    fake.script("POST /callback/ws/endpoint",
                {Reply{500, "down"}, Reply{200, R"({"code":1,"msg":"no"})"}, Reply{200, R"({"code":0,"data":{}})"},
                 Reply{200, "{"},
                 Reply{200, Json{{"code", 0}, {"data", {{"url", fake.ws_url()}}}}.dump()}});
    start();
    ASSERT_TRUE(fake.wait_connections(1, 10s));
    auto times = fake.requests_to("POST /callback/ws/endpoint");
    ASSERT_EQ(times.size(), 5u);
    for (std::size_t i = 1; i < times.size(); ++i) {
        const auto gap = times[i].at - times[i - 1].at;
        // The wait doubles with each failure: 1, 2, 4 and 8 s of program time, which at this scale
        // is 20, 40, 80 and 160 ms.
        const auto expected = rt::scaled(std::chrono::seconds(1 << (i - 1)));
        EXPECT_GE(gap, expected) << i;
        EXPECT_LT(gap, expected + 1500ms) << i;  // a busy machine adds latency, never removes it
    }
    EXPECT_EQ(log.count("[feishu] Failed to get WS endpoint: WS endpoint HTTP 500 Internal Server Error: down"), 1u);
    EXPECT_EQ(log.count("[feishu] Failed to get WS endpoint: WS endpoint error code 1: no"), 1u);
    EXPECT_EQ(log.count(R"([feishu] Failed to get WS endpoint: No WebSocket URL in response: {"code":0,"data":{}})"), 1u);
    // Matched only up to the colon, which leaves the parser's own wording open.
    EXPECT_EQ(log.count("[feishu] Failed to get WS endpoint: WS endpoint response parse error: "), 1u);

    // The platform closes (after the first ping, which goes at once): a new cycle after 1 s.
    std::this_thread::sleep_for(100ms);
    fake.close_connection();
    ASSERT_TRUE(fake.wait_connections(2, 10s));
    EXPECT_EQ(log.count("[feishu] WebSocket closed by server"), 1u) << log.all();
    // The last failure had been followed by a wait of 8 s; 1 s here shows that the connection
    // reset the delay.
    EXPECT_EQ(log.count("[feishu] Reconnecting in 1s..."), 1u);
    auto after = fake.requests_to("POST /callback/ws/endpoint");
    ASSERT_EQ(after.size(), 6u);
    // Measured from the connection, which came before the close, so the true wait is shorter than
    // this gap. The lower bound still holds if the loop waits its full second.
    EXPECT_GE(after[5].at - fake.connections().at(0), rt::scaled(1s));
    stop();
    EXPECT_EQ(log.count("[feishu] Shutdown signal, closing WebSocket"), 1u);
    // Shutdown on an open connection ends through the closing path with its own log line; the exit
    // line belongs to a shutdown during a wait, as tested further down.
    EXPECT_EQ(log.count("[feishu] WS listen loop exited"), 0u);
    // Polled, because the fake sees the close on its own side and perhaps later than the loop's
    // end.
    EXPECT_TRUE(eventually([&] { return fake.client_closes() == 1; }));
}

TEST_F(LoopTest, ACutConnectionIsTheEndOfTheStream) {
    time_scale(0.02);
    start();
    ASSERT_TRUE(fake.wait_connections(1, 10s));
    std::this_thread::sleep_for(100ms);  // after the first ping
    fake.drop_connection();
    ASSERT_TRUE(fake.wait_connections(2, 10s));
    // The cut is seen by whichever of the read and the next ping touches the socket first.
    EXPECT_EQ(log.count("[feishu] WebSocket stream ended") + log.count("[feishu] WS ping send failed: "), 1u)
        << log.all();
    EXPECT_EQ(log.count("[feishu] Reconnecting in 1s..."), 1u);
    stop();
}

TEST_F(LoopTest, ConnectFailuresRetryEverySecond) {
    time_scale(0.02);
    // Nothing listens on this port, so the endpoint request succeeds and the WebSocket connect
    // fails.
    const auto closed = "ws://127.0.0.1:" + std::to_string(test::closed_port()) + "/ws";
    // Each call adds one reply, and after four the fake answers by itself with a URL that works.
    // The key is URL here and url in the endpoint test; the adapter takes both.
    for (int i = 0; i < 4; ++i) fake.script("POST /callback/ws/endpoint", {Reply{200, Json{{"code", 0}, {"data", {{"URL", closed}}}}.dump()}});
    start();
    ASSERT_TRUE(fake.wait_connections(1, 10s));
    auto times = fake.requests_to("POST /callback/ws/endpoint");
    ASSERT_EQ(times.size(), 5u);
    for (std::size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i].at - times[i - 1].at, rt::scaled(1s));
        // The scaled 2 s are only 40 ms; the 1500 ms are real time for a slow machine.
        EXPECT_LT(times[i].at - times[i - 1].at, rt::scaled(2s) + 1500ms);
    }
    EXPECT_EQ(log.count("[feishu] WebSocket connection failed: "), 4u);
    stop();
}

TEST_F(LoopTest, SilenceIsADeadConnection) {
    time_scale(0.005);  // 120 s = 600 ms
    // Set before start(), so the first connection hears nothing from its beginning.
    fake.set_silent(true);
    start();
    ASSERT_TRUE(fake.wait_connections(1, 10s));
    ASSERT_TRUE(fake.wait_connections(2, 15s)) << log.all();
    const auto gap = fake.connections()[1] - fake.connections()[0];
    // 120 s of silence plus the 1 s wait before reconnecting, 605 ms at this scale.
    EXPECT_GE(gap, rt::scaled(121s));
    // The close waits at most 3 s for the silent peer; the rest is slack for a loaded machine,
    // far below the unscaled two minutes a missing scale would take.
    EXPECT_LT(gap, rt::scaled(121s) + 3s + 6s);
    EXPECT_EQ(log.count("[feishu] No data received for 120s (dead connection detected), reconnecting..."), 1u);
    EXPECT_EQ(log.count("[feishu] Reconnecting in 1s..."), 1u);
    // Lets the fake answer again, so the close in stop() need not wait for a silent peer.
    fake.set_silent(false);
    stop();
}

TEST_F(LoopTest, PongsKeepAQuietConnectionAlive) {
    time_scale(0.005);
    start();
    ASSERT_TRUE(fake.wait_connections(1, 10s));
    // 400 s of program time is 2 s of real sleep here. A reconnect in that time would show as a
    // second connection.
    std::this_thread::sleep_for(rt::scaled(400s));  // more than three dead-connection limits
    EXPECT_EQ(fake.connections().size(), 1u);
    EXPECT_EQ(log.count("dead connection"), 0u);
    stop();
}

TEST_F(LoopTest, ShutdownWhileWaitingEndsTheLoop) {
    // One failure puts the loop into its first wait, a real second since no scale is set; that
    // leaves time to cancel while it is still waiting.
    fake.script("POST /callback/ws/endpoint", {Reply{500, "down"}});
    start();
    ASSERT_TRUE(eventually([&] { return log.count("[feishu] Failed to get WS endpoint") == 1; }));
    stop();
    EXPECT_EQ(log.count("[feishu] WS listen loop exited"), 1u);
    // A retry after the wait would have reached the fake's normal answer and connected, so zero
    // shows that the shutdown cut the wait short.
    EXPECT_EQ(fake.connections().size(), 0u);
}

TEST(FeishuLoggedUrl, ShowsNoQueryOrCredentials) {
    EXPECT_EQ(feishu::loggable_ws_url("wss://msg-frontier.feishu.cn/ws/v2?fpid=493&aid=552564&device_id=7&access_key=k&ticket=t"),
              "wss://msg-frontier.feishu.cn/ws/v2");
    // User name, password and fragment go, while the port stays, as it is needed to tell hosts
    // apart.
    EXPECT_EQ(feishu::loggable_ws_url("wss://user:pw@host:8443/p#frag"), "wss://host:8443/p");
    EXPECT_EQ(feishu::loggable_ws_url("wss://h/" + std::string(100, 'a')), "wss://h/" + std::string(72, 'a'));
}

} // namespace
} // namespace pm::feishu_test
