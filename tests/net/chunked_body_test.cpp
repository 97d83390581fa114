/*
 * Feeds HTTP/1.1 chunked bodies to the decoder and checks the decoded bytes, the end flag and the
 * kind of fault. One table of wire texts serves two tests: the first decodes each text in one
 * read, the second cuts it at every position and then into single bytes. Both go through
 * decode_in_reads(), which keeps one decoder across the reads, so its state must carry over the
 * cuts. A last test checks that a fault and the end are both final.
 */
#include "net/chunked_body.hpp"

#include <string>
#include <string_view>
#include <vector>
#include <gtest/gtest.h>

using pm::net::ChunkedBody;
using Fault = ChunkedBody::Fault;

namespace {

// What is left after a whole wire text. `done` false with no fault means that the input merely
// stopped early.
struct Decoded {
    std::string body;
    bool done = false;
    Fault fault = Fault::None;
};

// Decodes `wire` as the reads `cuts` make of it (positions where one read ends and the next begins).
Decoded decode_in_reads(std::string_view wire, const std::vector<std::size_t>& cuts) {
    ChunkedBody chunked;
    Decoded out;
    std::size_t from = 0;
    // Each read gets its own copy of its bytes, so the decoder cannot look back at earlier input
    // and must remember everything it needs.
    auto read = [&](std::size_t to) {
        std::string room(wire.substr(from, to - from));
        // Decoding happens in place: the first n bytes of `room` are body afterwards, and the rest
        // is to be ignored.
        const std::size_t n = chunked.decode(room.data(), room.size());
        out.body.append(room.data(), n);
        from = to;
    };
    for (std::size_t cut : cuts) read(cut);
    // The last read runs from the final cut to the end; with no cuts it is the whole text.
    read(wire.size());
    out.done = chunked.done();
    out.fault = chunked.fault();
    return out;
}

struct ChunkedCase {
    const char* what;
    std::string wire;
    std::string body;
    bool done;
    Fault fault;
};

const std::vector<ChunkedCase>& chunked_cases() {
    // Body bytes decoded before a fault are kept: "2\r\nabc" yields "ab" and then BadChunk. The
    // overflowing size has 17 hex digits and equals 2^64, one more than 64 bits hold. An overlong
    // size line counts as BadChunk even when its extension makes it long.
    static const std::vector<ChunkedCase> all = {
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello", true, Fault::None},
        {"several chunks, hex sizes in both cases", "3\r\nabc\r\na\r\n0123456789\r\nB\r\nABCDEFGHIJK\r\n0\r\n\r\n",
         "abc0123456789ABCDEFGHIJK", true, Fault::None},
        {"line feeds and CRLFs inside data", "5\r\n\r\n\n\r\n\r\n0\r\n\r\n", "\r\n\n\r\n", true, Fault::None},
        {"extensions are skipped", "4;name=value;x=\"q;d\"\r\nwxyz\r\n0;last\r\n\r\n", "wxyz", true, Fault::None},
        {"spaces before an extension", "4 \t;ext\r\nwxyz\r\n0\r\n\r\n", "wxyz", true, Fault::None},
        {"trailers are read and dropped", "2\r\nok\r\n0\r\nX-Sum: 1\r\nX-Other: two\r\n\r\n", "ok", true, Fault::None},
        {"leading zeros", "0003\r\nabc\r\n000\r\n\r\n", "abc", true, Fault::None},
        {"bytes after the end are ignored", "1\r\nz\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n", "z", true, Fault::None},
        {"ends inside a chunk", "a\r\nhalf", "half", false, Fault::None},
        {"ends inside a size line", "5\r\nhello\r\n1", "hello", false, Fault::None},
        {"ends before the last empty line", "5\r\nhello\r\n0\r\n", "hello", false, Fault::None},
        {"bad size", "zz\r\nhello\r\n0\r\n\r\n", "", false, Fault::BadChunk},
        {"empty size", "\r\nhello\r\n", "", false, Fault::BadChunk},
        {"digit after a space", "1 2\r\nab\r\n", "", false, Fault::BadChunk},
        {"size line ends in a bare line feed", "2\nab\r\n", "", false, Fault::BadChunk},
        {"size overflows 64 bits", "10000000000000000\r\n", "", false, Fault::BadChunk},
        {"data longer than its size", "2\r\nabc\r\n0\r\n\r\n", "ab", false, Fault::BadChunk},
        {"data not followed by CRLF", "2\r\nab\rX", "ab", false, Fault::BadChunk},
        {"line feed inside an extension", "2;a\nb\r\nab\r\n", "", false, Fault::BadExtension},
        {"trailer line ends in a bare line feed", "0\r\nX: 1\n\r\n", "", false, Fault::BadTrailer},
        {"size line too long", "1;" + std::string(5000, 'e') + "\r\na\r\n0\r\n\r\n", "", false, Fault::BadChunk},
    };
    return all;
}

} // namespace

TEST(ChunkedBody, DecodesInOneRead) {
    for (const auto& c : chunked_cases()) {
        const auto got = decode_in_reads(c.wire, {});
        EXPECT_EQ(got.body, c.body) << c.what;
        EXPECT_EQ(got.done, c.done) << c.what;
        EXPECT_EQ(got.fault, c.fault) << c.what;
    }
}

// The framing may be cut anywhere by the reads: in a size, an extension, a CRLF, the data, a trailer.
TEST(ChunkedBody, DecodesTheSameWhereverTheReadsAreCut) {
    for (const auto& c : chunked_cases()) {
        // Starts at 1 and stops before the size, so both reads have at least one byte.
        for (std::size_t cut = 1; cut < c.wire.size(); ++cut) {
            const auto two = decode_in_reads(c.wire, {cut});
            EXPECT_EQ(two.body, c.body) << c.what << " cut at " << cut;
            EXPECT_EQ(two.done, c.done) << c.what << " cut at " << cut;
            EXPECT_EQ(two.fault, c.fault) << c.what << " cut at " << cut;
        }
        // A cut after every byte but the last makes each read one byte long.
        std::vector<std::size_t> every;
        for (std::size_t at = 1; at < c.wire.size(); ++at) every.push_back(at);
        const auto bytewise = decode_in_reads(c.wire, every);
        EXPECT_EQ(bytewise.body, c.body) << c.what << " byte by byte";
        EXPECT_EQ(bytewise.fault, c.fault) << c.what << " byte by byte";
    }
}

// After a fault, even well-formed input yields nothing and the first fault stays. After the end,
// further chunks yield nothing and done() stays true.
TEST(ChunkedBody, StaysFailedAndIgnoresWhatFollowsTheEnd) {
    ChunkedBody failed;
    std::string bad = "x\r\n";
    EXPECT_EQ(failed.decode(bad.data(), bad.size()), 0u);
    std::string good = "3\r\nabc\r\n";
    EXPECT_EQ(failed.decode(good.data(), good.size()), 0u);
    EXPECT_EQ(failed.fault(), Fault::BadChunk);

    ChunkedBody ended;
    std::string whole = "1\r\na\r\n0\r\n\r\n";
    EXPECT_EQ(ended.decode(whole.data(), whole.size()), 1u);
    std::string more = "3\r\nabc\r\n";
    EXPECT_EQ(ended.decode(more.data(), more.size()), 0u);
    EXPECT_TRUE(ended.done());
}
