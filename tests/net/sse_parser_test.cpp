/*
 * Feeds event streams to SseParser and compares the events it delivers with expected ones, each
 * first flattened into a Seen that can be compared and printed. One table of streams serves two
 * tests: one feeds each stream whole, the other cuts it at every position and then feeds it byte
 * by byte, and the events must be the same. The remaining tests cover the retry field, the
 * dropping of a half-read event, and the formatter, whose output goes back through the parser.
 */
#include "net/sse_parser.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using pm::net::SseEvent;
using pm::net::SseParser;

namespace {

struct Seen {
    std::string event, data, id, last_id;
    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "{" << s.event << "|" << s.data << "|" << s.id << "|" << s.last_id << "}";
}

Seen seen(const SseEvent& e) { return Seen{e.event, e.data, e.id.value_or("<none>"), e.last_event_id}; }

// Only events delivered before feed returns are counted, since the result is handed back right
// after it.
std::vector<Seen> parse_whole(std::string_view stream) {
    SseParser parser;
    std::vector<Seen> out;
    parser.feed(stream, [&](const SseEvent& e) { out.push_back(seen(e)); });
    return out;
}

struct Case {
    std::string_view name;
    std::string_view stream;
    std::vector<Seen> expected;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> kCases = {
        {"lf", "data: a\n\n", {{"message", "a", "<none>", ""}}},
        {"crlf", "data: a\r\n\r\n", {{"message", "a", "<none>", ""}}},
        {"cr", "data: a\r\rdata: b\r\r", {{"message", "a", "<none>", ""}, {"message", "b", "<none>", ""}}},
        {"mixed line ends", "event: x\rdata: 1\r\ndata: 2\n\r\n", {{"x", "1\n2", "<none>", ""}}},
        {"multi-line data", "data: one\ndata:two\ndata:  three\n\n", {{"message", "one\ntwo\n three", "<none>", ""}}},
        {"empty data line", "data\ndata\n\n", {{"message", "\n", "<none>", ""}}},
        {"comments ignored", ": hello\ndata: a\n: mid\n\n:only a comment\n\n", {{"message", "a", "<none>", ""}}},
        {"no data is not delivered", "event: x\nid: 7\n\ndata: y\n\n", {{"message", "y", "<none>", "7"}}},
        {"id persists", "id: 1\ndata: a\n\ndata: b\n\nid:\ndata: c\n\n",
         {{"message", "a", "1", "1"}, {"message", "b", "<none>", "1"}, {"message", "c", "", ""}}},
        {"id with NUL ignored", std::string_view("id: a\0b\ndata: x\n\n", 17), {{"message", "x", "<none>", ""}}},
        {"event type resets", "event: t\ndata: 1\n\ndata: 2\n\n", {{"t", "1", "<none>", ""}, {"message", "2", "<none>", ""}}},
        {"unknown field", "foo: bar\ndata: x\n\n", {{"message", "x", "<none>", ""}}},
        {"bom at start", "\xEF\xBB\xBF" "data: a\n\n", {{"message", "a", "<none>", ""}}},
        {"bom later is data", "data: \xEF\xBB\xBF" "a\n\n", {{"message", "\xEF\xBB\xBF" "a", "<none>", ""}}},
        {"unterminated event dropped", "data: a\n\ndata: b\n", {{"message", "a", "<none>", ""}}},
        {"utf-8 kept", "data: \xE4\xBD\xA0\xE5\xA5\xBD\n\n", {{"message", "\xE4\xBD\xA0\xE5\xA5\xBD", "<none>", ""}}},
    };
    return kCases;
}

} // namespace

TEST(SseParser, TableInOneFeed) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(parse_whole(c.stream), c.expected);
    }
}

// Chunk boundaries may fall anywhere, including between CR and LF and inside the BOM.
TEST(SseParser, TableSplitAtEveryByte) {
    for (const auto& c : cases()) {
        // Both ends are included, so an empty first or second chunk is tried too: a 9-byte stream
        // gives 10 cuts.
        for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
            SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(cut));
            SseParser parser;
            std::vector<Seen> out;
            auto on = [&](const SseEvent& e) { out.push_back(seen(e)); };
            parser.feed(c.stream.substr(0, cut), on);
            parser.feed(c.stream.substr(cut), on);
            EXPECT_EQ(out, c.expected);
        }
        SseParser bytewise;
        std::vector<Seen> out;
        // The view points at ch, which changes with each step, so this passes only if the parser
        // keeps its own copy of an unfinished line.
        for (char ch : c.stream) bytewise.feed(std::string_view(&ch, 1), [&](const SseEvent& e) { out.push_back(seen(e)); });
        EXPECT_EQ(out, c.expected) << c.name << " fed byte by byte";
    }
}

// "12x" and "-5" give events without a retry value, and the parser still reports the 3000 accepted
// before them.
TEST(SseParser, RetryOnlyDigits) {
    SseParser parser;
    std::vector<std::optional<int64_t>> retries;
    auto on = [&](const SseEvent& e) { retries.push_back(e.retry); };
    parser.feed("retry: 3000\ndata: a\n\nretry: 12x\ndata: b\n\nretry: -5\ndata: c\n\n", on);
    ASSERT_EQ(retries.size(), 3u);
    EXPECT_EQ(retries[0], 3000);
    EXPECT_EQ(retries[1], std::nullopt);
    EXPECT_EQ(retries[2], std::nullopt);
    EXPECT_EQ(parser.retry_ms(), 3000);
}

// "data: half" has no line end yet when it is dropped, so the blank lines that follow complete no
// event and the count stays at 1.
TEST(SseParser, ResetPartialKeepsLastEventId) {
    SseParser parser;
    int count = 0;
    auto on = [&](const SseEvent&) { ++count; };
    parser.feed("id: 9\ndata: a\n\ndata: half", on);
    parser.reset_partial();
    parser.feed("\n\n", on);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(parser.last_event_id(), "9");
    EXPECT_EQ(parser.pending_bytes(), 0u);
}

// LF and CRLF inside the data both start a new data line, and the parser joins the lines with LF,
// so the CRLF comes back as "\n".
TEST(SseFormat, RoundTripsThroughTheParser) {
    std::string wire = pm::net::format_sse_event("delta", "line 1\nline 2\r\nline 3", "42");
    EXPECT_EQ(wire, "event: delta\nid: 42\ndata: line 1\ndata: line 2\ndata: line 3\n\n");
    EXPECT_EQ(parse_whole(wire), (std::vector<Seen>{{"delta", "line 1\nline 2\nline 3", "42", "42"}}));
    // Names cannot break out of their line.
    EXPECT_EQ(pm::net::format_sse_event("a\nb", "x"), "event: ab\ndata: x\n\n");
    // The default type needs no event line, but empty data still gets its data line, since an
    // event without one is not delivered.
    EXPECT_EQ(pm::net::format_sse_event("message", ""), "data: \n\n");
}
