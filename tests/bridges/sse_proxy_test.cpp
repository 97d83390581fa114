// The chat event relay: framing and parsing, then real session sidecars (the stand-in agent
// runtime started by the supervisor) relayed to a recording application handle.
#include "bridges/sse_proxy.hpp"

#include "chat_fixture.hpp"
#include "net/websocket_client.hpp"
#include "pm/json.hpp"
#include "pm/json_write.hpp"
#include "shell/headless/headless_shell.hpp"

#include <gtest/gtest.h>

namespace pm::bridges {
namespace {

using namespace std::chrono_literals;
using test::ChatTest;

// ---- Framing and parsing ----

struct TakeCase {
    std::string_view buffer;
    std::size_t budget;
    std::variant<SseNeedMore, std::string, SseOverBudget> expected;
    std::string_view rest;
};

TEST(SseFraming, TakesTheFirstDelimiterOfEitherKind) {
    const TakeCase cases[] = {
        {"a\n\nb", 100, std::string("a"), "b"},
        {"b\r\n\r\nc\n\n", 100, std::string("b"), "c\n\n"},
        {"x\r\n\ny", 100, std::string("x\r"), "y"},          // CRLF then LF: the two LFs delimit
        {"a\rb\r\rc", 100, SseNeedMore{}, "a\rb\r\rc"},        // lone CRs are no delimiter
        {"data: x\n", 100, SseNeedMore{}, "data: x\n"},
        {"12345678\n\n", 8, std::string("12345678"), ""},     // exactly the budget
        {"123456789\n\n", 8, SseOverBudget{9}, "123456789\n\n"},
        {"123456789", 8, SseOverBudget{9}, "123456789"},      // no delimiter, past the budget
        {"12345678\r\n\r", 8, SseNeedMore{}, "12345678\r\n\r"},   // the budget, its delimiter cut off
        {"12345678\n", 8, SseNeedMore{}, "12345678\n"},
        {"123456789\n", 8, SseOverBudget{9}, "123456789\n"},
        {"\xff\xfe\n\n", 100, std::string("\xEF\xBF\xBD\xEF\xBF\xBD"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.buffer));
        std::string buffer(c.buffer);
        auto took = take_next_sse_event(buffer, c.budget);
        ASSERT_EQ(took.index(), c.expected.index());
        if (auto* text = std::get_if<std::string>(&took)) {
            EXPECT_EQ(*text, std::get<std::string>(c.expected));
        }
        if (auto* over = std::get_if<SseOverBudget>(&took)) {
            EXPECT_EQ(over->observed, std::get<SseOverBudget>(c.expected).observed);
        }
        EXPECT_EQ(buffer, c.rest);
    }
}

TEST(SseFraming, ParsesFieldsAsTheRelayNeedsThem) {
    struct Case {
        std::string_view block;
        std::optional<ParsedSseEvent> expected;
    };
    const Case cases[] = {
        {"data: a", ParsedSseEvent{"message", "a"}},
        {"event: update\ndata: x\ndata:\ndata:  y", ParsedSseEvent{"update", "x\n\n y"}},
        {"event: update\r\ndata: x\r\ndata: z\r", ParsedSseEvent{"update", "x\nz\r"}},
        {"id: 7\n: comment\nretry: 10", std::nullopt},
        {"event:\ndata: x", ParsedSseEvent{"", "x"}},
        {"event: a\nevent:  b  \ndata: x", ParsedSseEvent{"b", "x"}},
        {"data\nevent\nDATA: x", std::nullopt},
        {"data:no-space", ParsedSseEvent{"message", "no-space"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.block));
        EXPECT_EQ(parse_sse_event(c.block), c.expected);
    }
}

// The relay cuts events out of the pieces where they lie and keeps only an event cut by a
// piece's end: whatever the cuts, it must give what one take_next_sse_event after another gives
// for the whole stream, with the data escaped as the relay sends it.
std::vector<SseSplit> split_whole(std::string stream, std::size_t budget) {
    std::vector<SseSplit> out;
    for (;;) {
        auto took = take_next_sse_event(stream, budget);
        if (std::holds_alternative<SseNeedMore>(took)) return out;
        if (auto* over = std::get_if<SseOverBudget>(&took)) {
            out.emplace_back(*over);
            return out;
        }
        if (auto parsed = parse_sse_event(std::get<std::string>(took))) {
            SseSplitEvent event{parsed->name, {}};
            append_json_string_body(event.data_json, parsed->data);
            out.emplace_back(std::move(event));
        }
    }
}

std::string describe(const std::vector<SseSplit>& split) {
    std::string out;
    for (const auto& item : split) {
        if (auto* event = std::get_if<SseSplitEvent>(&item)) out += "[" + event->name + "|" + event->data_json + "]";
        else out += "[over budget " + std::to_string(std::get<SseOverBudget>(item).observed) + "]";
    }
    return out;
}

bool same_split(const std::vector<SseSplit>& a, const std::vector<SseSplit>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].index() != b[i].index()) return false;
        if (auto* event = std::get_if<SseSplitEvent>(&a[i]); event && *event != std::get<SseSplitEvent>(b[i])) return false;
        if (auto* over = std::get_if<SseOverBudget>(&a[i]); over && over->observed != std::get<SseOverBudget>(b[i]).observed)
            return false;
    }
    return true;
}

TEST(SseFraming, EventsCutFromPiecesMatchTheWholeStream) {
    std::string lengths;
    for (int n = 0; n < 40; n += 3) lengths += "data: " + std::string(static_cast<std::size_t>(n), 'a' + n % 26) + "\n\n";
    std::string many_lines = "event: many\n";
    for (int i = 0; i < 11; ++i) many_lines += "data: " + std::to_string(i) + "\n";
    const std::string long_plain = "event: message\ndata: " + std::string(40, 'x') + "\n\n";
    // Events longer than a step of the widest scan, with their line ends, delimiters and the
    // bytes that need escaping on either side of where its steps begin.
    std::string wide;
    for (std::size_t n : {50, 57, 58, 63, 64, 120, 121, 126, 127, 128})
        wide += "data: " + std::string(n - 6, 'w') + "\n\n";
    std::string wide_marks;
    for (std::size_t at : {15, 16, 62, 63, 64, 65, 127, 128}) {
        std::string line(140, 'm');
        line[at] = '"';
        wide_marks += "data: " + line + "\n\n";
    }
    const std::string wide_lines =
        "event: " + std::string(60, 'e') + "\ndata: " + std::string(50, 'd') + "\ndata: " + std::string(70, 'd') + "\n\n";
    const std::string wide_crlf = "data: " + std::string(57, 'c') + "\r\n\r\ndata: " + std::string(125, 'c') + "\r\n\r\n";
    struct Case {
        std::string stream;
        std::size_t budget;
    };
    const Case cases[] = {
        {"event: a\ndata: x\n\ndata: y\n\n", 1024},
        {long_plain + long_plain + "data: tail", 1024},
        {lengths, 1024},
        {"event: b\r\ndata: 1\r\n\r\ndata: 2\r\n\r\n", 1024},
        {"data: x\r\n\ndata: z\n\ndata: w\r\n\r\n", 1024},                  // CRLF then LF: the two LFs delimit
        {"data: q\"b\\s\tc\x01 and more than sixteen\n\ndata: \"\n\n", 1024},   // escaped on the way
        {"data: \xff\xfe ok\n\ndata: \xc3\xa9\xe2\x82\xac\n\ndata: \xe2\x82\n\n", 1024},   // repaired
        {"data: caf\xc3\xa9 is more than sixteen bytes long\n\n", 1024},
        {"data: only \"quotes\" on a long line\n\n", 1024},                 // each alone needs escaping
        {"data: only \\backslashes\\ on a long line\n\n", 1024},
        {"data: only a\ttab on a long line\n\n", 1024},
        {"\n\n: comment\n\ndata\n\nevent: e\n\nid: 1\n\n", 1024},              // no data: nothing
        {many_lines + "\n" + long_plain, 1024},
        {"data: a\rb\r\rc\n\ndata:no-space\ndata:\n\n", 1024},             // lone CRs end no line
        {"event:  spaced  \ndata:  two\n\n", 1024},
        {"data: 0123456789\n\ndata: 0123456789a\n\ndata: after\n\n", 16},   // exactly the budget, then one more
        {"data: before\n\ndata: 0123456789abcdefghij", 16},                 // no delimiter, past the budget
        {wide, 1024},
        {wide_marks, 1024},
        {wide_lines + wide_crlf, 1024},
        {"data: caf\xc3\xa9" + std::string(70, 'u') + "\n\n" + long_plain, 1024},
        // The lines before an event's data repeated, with data that differs in how it ends.
        {"data:x\n\ndata: y\n\ndata:  z\n\ndata:\n\n", 1024},
        {"event: a\ndata: 1\n\nevent: a\ndata: 2\ndata: 3\n\nevent: a\ndata: \"q\"\n\nevent: a\ndata: 4\r\n\r\n"
         "event: a\ndata: 5\n\nevent: ab\ndata: 6\n\nevent: a\ndata: 0123456789abcdefghij\n\n", 1024},
    };
    const auto widths = sse_scan_widths();
    std::vector<SseSplit> got;   // one for every split, which keeps its room
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stream);
        const auto expected = split_whole(c.stream, c.budget);
        const bool open_ended = !expected.empty() && std::holds_alternative<SseOverBudget>(expected.back()) &&
                                c.stream.find("\n\n", c.stream.size() - 2) == std::string::npos;
        // Every scan this CPU runs (how many bytes it looks at a step) cuts the same. The cuts are
        // named, and the splits written out, only for a failure: this runs tens of thousands of times.
        auto check = [&](const std::vector<std::string_view>& pieces, auto cuts) {
            for (std::size_t width : widths) {
                split_sse_pieces_into(got, pieces, c.budget, width);
                // Past the budget without a delimiter, how much was seen depends on the cuts.
                if (open_ended && got.size() == expected.size() && std::holds_alternative<SseOverBudget>(got.back())) {
                    EXPECT_GT(std::get<SseOverBudget>(got.back()).observed, c.budget) << cuts();
                    got.back() = expected.back();
                }
                if (!same_split(got, expected))
                    ADD_FAILURE() << cuts() << ", scan width " << width << "\n  got: " << describe(got)
                                  << "\n want: " << describe(expected);
            }
        };
        const std::string_view s = c.stream;
        check({s}, [] { return std::string("whole"); });
        std::vector<std::string_view> bytes;
        for (std::size_t i = 0; i < s.size(); ++i) bytes.push_back(s.substr(i, 1));
        check(bytes, [] { return std::string("byte by byte"); });
        for (std::size_t i = 1; i < s.size(); ++i) {
            check({s.substr(0, i), s.substr(i)}, [i] { return "cut at " + std::to_string(i); });
            // A second cut close after the first: an event cut twice, a delimiter cut in three.
            for (std::size_t j = i + 1; j < std::min(s.size(), i + 24); ++j)
                check({s.substr(0, i), s.substr(i, j - i), s.substr(j)},
                      [i, j] { return "cuts at " + std::to_string(i) + ", " + std::to_string(j); });
        }
    }
}

TEST(SseFraming, BackoffDoublesToFiveSeconds) {
    const std::pair<std::uint32_t, long> cases[] = {{1, 250}, {2, 500}, {3, 1000}, {4, 2000},
                                                    {5, 4000}, {6, 5000}, {10, 5000}, {4000000000u, 5000}};
    for (auto [attempt, ms] : cases) EXPECT_EQ(sse_backoff_delay(attempt).count(), ms) << attempt;
}

TEST(SseFraming, OwnerMapping) {
    EXPECT_EQ(frontend_sidecar_owner("tab", "t1").value(), sidecar::SidecarOwner::tab("t1"));
    EXPECT_EQ(frontend_sidecar_owner("companion", "c").value(), sidecar::SidecarOwner::companion("c"));
    EXPECT_EQ(frontend_sidecar_owner("Tab", "t1").error(), "Unsupported SSE sidecar owner type: Tab");
    EXPECT_EQ(frontend_sidecar_owner("nope", "").error(), "SSE sidecar owner id must not be empty");
}

// ---- Against real sidecars ----

class SseRelayTest : public ChatTest {
protected:
    // Relayed events only (the log reaches the handle too).
    std::size_t relayed_count() const {
        std::size_t n = 0;
        for (auto& e : events_->events()) n += e.event.starts_with("sse:");
        return n;
    }
    // Generous: an 8 MB event through the sanitized relay takes over 10 s under a loaded full run,
    // and only a failing wait uses the bound up.
    std::vector<pm::test::RecordedEvent> wait_events(const std::string& name, std::size_t n) {
        return events_->wait_for_events(name, n, 45s);
    }
    // Starts the sidecar of session s1 for tab t1, subscribes every key to it and waits until
    // each stream is open. Call through ASSERT_NO_FATAL_FAILURE.
    void subscribe_connected(std::initializer_list<std::string> keys) {
        ensure("s1", "t1");
        for (const auto& key : keys) ASSERT_TRUE(start(key, "s1", "t1")) << key;
        for (const auto& key : keys) ASSERT_EQ(wait_events("sse:" + key + ":chat:status", 1).size(), 1u) << key;
    }
    void send_turn(const std::string& sid, const std::string& tab, const std::string& body) {
        auto sent = session_request(sid, tab, req("POST", "/chat/send", body));
        ASSERT_TRUE(sent) << sent.error();
        ASSERT_EQ(sent->status, 200);
    }
};

TEST_F(SseRelayTest, RelaysATurnAndHandsTheCompletionOnOnce) {
    ASSERT_NO_FATAL_FAILURE(subscribe_connected({"k1"}));
    send_turn("s1", "t1", R"({"message":"hello world","turnId":"turn-1"})");
    auto done = wait_events("sse:k1:chat:message-complete", 1);
    ASSERT_EQ(done.size(), 1u);
    // The envelope keeps its declared key order.
    EXPECT_EQ(done[0].ordered_payload.begin().key(), "transportGeneration");
    auto data = nlohmann::json::parse(done[0].payload["data"].get<std::string>());
    EXPECT_EQ(data["completionTerminal"]["turnId"], "turn-1");
    std::vector<std::string> words;
    for (auto& e : events_->events_named("sse:k1:chat:message-chunk"))
        words.push_back(nlohmann::json::parse(e.payload["data"].get<std::string>())["text"]);
    EXPECT_EQ(words, (std::vector<std::string>{"echo:", "hello", "world"}));
    ASSERT_TRUE(wait_for_completions(1));
    auto got = completions();
    EXPECT_EQ(got[0].session_id, "s1");
    EXPECT_EQ(got[0].turn_id, "turn-1");
    EXPECT_EQ(got[0].status, SessionCompletionStatus::Complete);
    EXPECT_TRUE(log_.has("[sse-proxy] Subscription k1 emitting critical event: chat:message-complete"));
}

TEST_F(SseRelayTest, TwoSubscriptionsOfOneSessionGiveOneNotification) {
    ASSERT_NO_FATAL_FAILURE(subscribe_connected({"k1", "k2"}));
    send_turn("s1", "t1", R"({"message":"once","turnId":"turn-9","end":"stopped"})");
    ASSERT_EQ(wait_events("sse:k1:chat:message-stopped", 1).size(), 1u);
    ASSERT_EQ(wait_events("sse:k2:chat:message-stopped", 1).size(), 1u);
    ASSERT_TRUE(wait_for_completions(1));
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(completions().size(), 1u);
    EXPECT_EQ(completions()[0].status, SessionCompletionStatus::Stopped);   // read from inside "payload"
    EXPECT_TRUE(log_.has("Completion ignored after generation fence or duplicate claim: session=s1 turn=turn-9"));
}

// A recorder whose events leave through connections held on one loop: it notes any relayed event
// that reaches it from another thread.
class LoopBoundHandle final : public pm::test::RecordingAppHandle {
public:
    explicit LoopBoundHandle(runtime::Loop loop) : loop_(loop) {}
    runtime::Loop event_loop() const override { return loop_; }
    Result<void> emit_all(const std::string& event, const nlohmann::ordered_json& payload) override {
        if (event.starts_with("sse:") && !loop_.runs_this_thread()) off_loop = true;
        return RecordingAppHandle::emit_all(event, payload);
    }
    std::atomic<bool> off_loop{false};

private:
    runtime::Loop loop_;
};

// The relay reads its stream, cuts it and emits on the loop of the connections its events go to,
// whichever loop the command ran on.
TEST_F(SseRelayTest, ARelayWorksOnTheLoopOfItsEvents) {
    ensure("s1", "t1");
    auto handle = std::make_shared<LoopBoundHandle>(runtime::next_loop());
    ASSERT_TRUE(start("k1", "s1", "t1", "tab", handle));
    ASSERT_EQ(handle->wait_for_events("sse:k1:chat:status", 1, 45s).size(), 1u);
    send_turn("s1", "t1", R"({"message":"on one loop","turnId":"turn-1"})");
    ASSERT_EQ(handle->wait_for_events("sse:k1:chat:message-complete", 1, 45s).size(), 1u);
    EXPECT_EQ(handle->events_named("sse:k1:chat:message-chunk").size(), 4u);
    EXPECT_FALSE(handle->off_loop);
}

TEST_F(SseRelayTest, WaitsForASidecarThatIsNotRunningYet) {
    ASSERT_TRUE(start("k1", "s2", "t2"));
    EXPECT_TRUE(log_.wait_for("[sse-proxy] Subscription k1 waiting for Sidecar (attempt=1, retry_delay_ms=250)"));
    ensure("s2", "t2");
    EXPECT_EQ(wait_events("sse:k1:chat:status", 1).size(), 1u);
}

TEST_F(SseRelayTest, SameStartKeepsTheSubscriptionAnotherReplacesIt) {
    ASSERT_NO_FATAL_FAILURE(subscribe_connected({"k1"}));
    // The numbers are the state's own: a fresh state starts both at 1, whatever ran before it.
    EXPECT_TRUE(log_.has("[sse-proxy] Installed subscription k1 (gen=1, hint=s1"));
    EXPECT_TRUE(log_.has("[sse-proxy] Subscription k1 transport connected (transport_generation=1)"));
    const auto generation = sse_->next_subscription_generation.load();
    ASSERT_TRUE(start("k1", "s1", "t1"));
    EXPECT_EQ(sse_->next_subscription_generation.load(), generation);
    EXPECT_TRUE(log_.has("[sse-proxy] Subscription k1 already active for hint s1 and owner Tab(\"t1\")"));
    EXPECT_EQ(log_.containing("Subscription k1 opening transport").size(), 1u);

    // Another owner replaces it; the new one waits for a sidecar that it does not own.
    ASSERT_TRUE(start("k1", "s1", "t-other"));
    EXPECT_TRUE(log_.has("[sse-proxy] Replacing subscription k1 (old_gen="));
    const auto relayed = relayed_count();
    send_turn("s1", "t1", R"({"message":"late"})");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(relayed_count(), relayed);
    EXPECT_TRUE(log_.has("waiting for Sidecar (attempt=1, retry_delay_ms=250): session hint s1 is not owned by Tab(\"t-other\")"));

    // Errors of the command itself.
    EXPECT_EQ(start("", "s1", "t1").error(), "SSE connection key must not be empty");
    EXPECT_EQ(start("k", "", "t1").error(), "SSE session id hint must not be empty");
    EXPECT_EQ(start("k", "s1", "").error(), "SSE sidecar owner id must not be empty");
    EXPECT_EQ(start("k", "s1", "t1", "window").error(), "Unsupported SSE sidecar owner type: window");
}

TEST_F(SseRelayTest, StoppedSubscriptionsEmitNothing) {
    ASSERT_NO_FATAL_FAILURE(subscribe_connected({"k1", "k2"}));
    stop("k1");
    stop("not-there");
    stop("");
    EXPECT_TRUE(log_.has("[sse-proxy] Stopped subscription k1"));
    send_turn("s1", "t1", R"({"message":"after"})");
    ASSERT_EQ(wait_events("sse:k2:chat:message-complete", 1).size(), 1u);
    EXPECT_TRUE(events_->events_named("sse:k1:chat:message-complete").empty());
    runtime::block_on(stop_all_sse_proxies(sse_));
    EXPECT_TRUE(log_.has("[sse-proxy] Stopped subscription k2"));
}

TEST_F(SseRelayTest, ReconnectsWithANewTransportGeneration) {
    ASSERT_NO_FATAL_FAILURE(subscribe_connected({"k1"}));
    auto dropped = session_request("s1", "t1", req("POST", "/__test/stream/drop"));
    ASSERT_TRUE(dropped) << dropped.error();
    auto both = wait_events("sse:k1:chat:status", 2);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_NE(both[0].payload["transportGeneration"], both[1].payload["transportGeneration"]);
    // Data had arrived, so the retry is the short one.
    EXPECT_TRUE(log_.has("transport disconnected (transport_generation=Some("));
    EXPECT_TRUE(log_.has("attempt=1, retry_delay_ms=250): stream ended after"));
}

TEST_F(SseRelayTest, FramesRawBytesAndDropsAStreamOverTheBudget) {
    ASSERT_NO_FATAL_FAILURE(subscribe_connected({"k1"}));
    auto raw = [&](std::string body) {
        auto sent = session_request("s1", "t1", req("POST", "/__test/stream/raw", std::move(body)));
        ASSERT_TRUE(sent) << sent.error();
    };
    // Only the three end events are handed off, whatever the data of another event holds.
    raw("event: chat:message-chunk\ndata: {\"completionTerminal\":{\"sessionId\":\"s1\",\"workspacePath\":\"\","
        "\"turnId\":\"x\",\"origin\":{\"kind\":\"user\",\"surface\":\"chat\"},\"status\":\"complete\"}}\n\n");
    ASSERT_EQ(wait_events("sse:k1:chat:message-chunk", 1).size(), 1u);
    EXPECT_FALSE(log_.has("emitting critical event"));
    raw("data: a\n\ndata: b\r\n\r\n: only a comment\n\nevent:\ndata: x\n\n");
    auto messages = wait_events("sse:k1:message", 2);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].payload["data"], "a");
    EXPECT_EQ(messages[1].payload["data"], "b");
    EXPECT_EQ(wait_events("sse:k1:", 1).size(), 1u);   // the empty event name
    // Runs of one name: a name of the same length as the one before is still another name.
    raw("event: alpha\ndata: 1\n\nevent: alpha\ndata: 2\n\nevent: bravo\ndata: 3\n\nevent: alpha\ndata: 4\n\n");
    auto alpha = wait_events("sse:k1:alpha", 3);
    ASSERT_EQ(alpha.size(), 3u);
    EXPECT_EQ(alpha[2].payload["data"], "4");
    auto bravo = events_->events_named("sse:k1:bravo");
    ASSERT_EQ(bravo.size(), 1u);
    EXPECT_EQ(bravo[0].payload["data"], "3");

    // An event of exactly the budget is relayed; one byte more drops the stream.
    std::string exact = "data: " + std::string(kSseEventBudget - 6, 'x');
    raw(exact + "\n\n");
    auto big = wait_events("sse:k1:message", 3);
    ASSERT_EQ(big.size(), 3u);
    EXPECT_EQ(big[2].payload["data"].get<std::string>().size(), kSseEventBudget - 6);
    // The event before it in the same write still goes out.
    raw("data: before\n\n" + exact + "y\n\n");
    EXPECT_TRUE(log_.wait_for("protocol event budget exceeded"));
    EXPECT_TRUE(log_.has("limit_bytes=8388608, attempt=1, retry_delay_ms=250)"));
    EXPECT_EQ(wait_events("sse:k1:chat:status", 2).size(), 2u);   // reopened
    auto relayed = events_->events_named("sse:k1:message");
    ASSERT_EQ(relayed.size(), 4u);
    EXPECT_EQ(relayed[3].payload["data"], "before");
    EXPECT_TRUE(completions().empty());
}

// Every event of a read is written into one batch before the map's lock is taken. Events cut
// anywhere across the sidecar's writes (inside a delimiter of either kind, inside a character of
// several bytes) still arrive whole and in order, escaped and repaired as one by one, plain ones
// (written as runs) between the others, and a completion inside a batch is handed off once.
TEST_F(SseRelayTest, EventsCutAnywhereAcrossWritesArriveWhole) {
    ASSERT_NO_FATAL_FAILURE(subscribe_connected({"k1"}));
    auto turn = [](int n) {
        char id[8];
        std::snprintf(id, sizeof id, "t%03d", n);
        return std::string(id);
    };
    auto body = [&](int n) {
        return std::string("data: plain\n\ndata: q\"b\\s\tc\x01\r\n\r\n") +
               "event: chat:message-complete\ndata: {\"completionTerminal\":{\"sessionId\":\"s1\",\"workspacePath\":\"\","
               "\"turnId\":\"" + turn(n) + "\",\"origin\":{\"kind\":\"user\",\"surface\":\"chat\"},\"status\":\"complete\"}}\n\n" +
               "data: \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 \xff end\ndata: second line\n\ndata: " + turn(n) + "\n\n";
    };
    const std::size_t length = body(0).size();
    int splits = 0;
    for (std::size_t cut = 1; cut < length; cut += (cut < 24 || cut > length - 48) ? 1 : 7, ++splits) {
        const std::string text = body(splits);
        for (auto part : {text.substr(0, cut), text.substr(cut)}) {
            auto sent = session_request("s1", "t1", req("POST", "/__test/stream/raw", std::move(part)));
            ASSERT_TRUE(sent) << sent.error();
        }
    }
    auto last = wait_events("sse:k1:message", 4 * static_cast<std::size_t>(splits));
    ASSERT_EQ(last.size(), 4u * splits);
    std::vector<std::string> names;
    for (const auto& e : events_->events())
        if (e.event.starts_with("sse:k1:") && e.event != "sse:k1:chat:status") names.push_back(e.event);
    ASSERT_EQ(names.size(), 5u * splits);
    auto completes = events_->events_named("sse:k1:chat:message-complete");
    for (int i = 0; i < splits; ++i) {
        SCOPED_TRACE(i);
        for (int k : {0, 1, 3, 4}) EXPECT_EQ(names[5 * i + k], "sse:k1:message");
        EXPECT_EQ(names[5 * i + 2], "sse:k1:chat:message-complete");
        EXPECT_EQ(last[4 * i].payload["data"], "plain");
        EXPECT_EQ(last[4 * i + 1].payload["data"], "q\"b\\s\tc\x01");
        EXPECT_EQ(last[4 * i + 2].payload["data"], "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 \xef\xbf\xbd end\nsecond line");
        EXPECT_EQ(last[4 * i + 3].payload["data"], turn(i));
        for (int k = 0; k < 4; ++k) EXPECT_EQ(last[4 * i + k].ordered_payload.begin().key(), "transportGeneration");
        auto data = Json::parse(completes[i].payload["data"].get<std::string>());
        EXPECT_EQ(data["completionTerminal"]["turnId"], turn(i));
    }
    ASSERT_TRUE(wait_for_completions(static_cast<std::size_t>(splits)));
    EXPECT_EQ(completions().size(), static_cast<std::size_t>(splits));
}

template <class T>
T run_sync(runtime::awaitable<T> task) {
    std::optional<T> out;
    runtime::block_on([](runtime::awaitable<T> t, std::optional<T>& o) -> runtime::awaitable<void> {
        o.emplace(co_await std::move(t));
    }(std::move(task), out));
    return std::move(*out);
}

// Through the headless shell: two subscriptions of one session relay a turn to the pages of two
// windows. Every page sees each stream's events in order, and all relayed events in one and the
// same order, the order of the emission lock.
TEST_F(SseRelayTest, PagesSeeRelayedEventsInOneOrder) {
    shell::HeadlessSettings settings;
    settings.data_dir = home_.data_dir();
    settings.print_address = false;
    auto started = shell::HeadlessShell::start(settings);
    ASSERT_TRUE(started) << started.error();
    auto& headless = **started;
    std::vector<std::unique_ptr<net::WebSocketClient>> pages;
    for (std::string label : {"main", "fb-ball"}) {
        shell::WindowOptions window;
        window.label = label;
        ASSERT_TRUE(headless.windows().create_window(window));
        net::WebSocketConnectOptions options;
        options.url = "ws://127.0.0.1:" + std::to_string(headless.port()) + "/__pm/ipc?window=" + label +
                      "&token=" + headless.token();
        options.headers = {{"Origin", headless.frontend().frontend_origin()}};
        auto page = run_sync(net::WebSocketClient::connect(std::move(options)));
        ASSERT_TRUE(page) << page.error();
        pages.push_back(std::move(*page));
        for (int i = 0; i < 500 && headless.connected_pages(label) == 0; ++i) std::this_thread::sleep_for(10ms);
    }
    // The relayed events a page reads until `last` has come for both keys.
    auto read_relayed = [](net::WebSocketClient& page, const std::string& last) {
        std::vector<std::pair<std::string, std::string>> got;
        int ends = 0;
        while (ends < 2) {
            auto message = run_sync(page.read(5s));
            if (!message) break;
            auto value = Json::parse(message->data);
            auto name = value.value("event", "");
            if (!name.starts_with("sse:")) continue;
            got.emplace_back(name, value["payload"]["data"].get<std::string>());
            ends += name.ends_with(last);
        }
        return got;
    };

    ensure("s1", "t1");
    for (std::string key : {"k1", "k2"}) ASSERT_TRUE(start(key, "s1", "t1", "tab", headless.app_handle()));
    for (auto& page : pages) ASSERT_EQ(read_relayed(*page, ":chat:status").size(), 2u);
    std::string words;
    for (int i = 0; i < 40; ++i) words += " w" + std::to_string(i);
    send_turn("s1", "t1", R"({"message":")" + words.substr(1) + R"(","turnId":"turn-1"})");

    std::vector<std::vector<std::pair<std::string, std::string>>> seen;
    for (auto& page : pages) seen.push_back(read_relayed(*page, ":chat:message-complete"));
    EXPECT_EQ(seen[0], seen[1]);
    for (std::string key : {"k1", "k2"}) {
        std::string text;
        for (const auto& [name, data] : seen[0])
            if (name == "sse:" + key + ":chat:message-chunk") text += " " + Json::parse(data)["text"].get<std::string>();
        EXPECT_EQ(text, " echo:" + words) << key;
    }
    ASSERT_TRUE(wait_for_completions(1));
    runtime::block_on(stop_all_sse_proxies(sse_));
    headless.stop();
}

} // namespace
} // namespace pm::bridges
