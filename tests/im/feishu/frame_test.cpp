/*
 * Checks the frame codec against hand-written wire bytes in both directions, then the two reply
 * builders and the header lookup. Encoding is compared byte for byte and the same bytes are
 * decoded again, so presence of optionals and order of fields are both pinned. The builders return
 * wire bytes, which the tests decode before looking at single fields.
 */
#include "im/feishu/frame.hpp"

#include <gtest/gtest.h>

namespace feishu = pm::im::feishu;
using feishu::WsFrame;

namespace {

// Takes ints because a value such as 0xff in a braced list of char could be a narrowing error.
// Zero bytes survive, since each value is appended on its own.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// Makes a mismatch readable in the test output. The loop variable is unsigned so that 0xff gives
// indexes 15 and 15; a signed char could give a negative index.
std::string hex(const std::string& data) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : data) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
        out.push_back(' ');
    }
    return out;
}

TEST(FeishuFrameCodec, GoldenBytesFollowThePresenceRules) {
    struct Case {
        const char* name;
        WsFrame frame;
        std::string wire;
    };
    WsFrame ping;
    ping.seq_id = 1;
    ping.service = 1;
    ping.headers = {{"type", "ping"}};
    WsFrame negative;
    // A negative int32 is sign-extended to 64 bits before it is written. At seven bits per byte
    // that takes ten bytes: nine 0xff and a final 0x01.
    negative.service = -1;
    WsFrame empty_value;
    empty_value.headers = {{"k", ""}};
    WsFrame present_empty;
    // An optional that holds an empty string differs from an absent one: it is written as a tag
    // with length 0 and must decode as present again.
    present_empty.payload = "";
    present_empty.log_id_new = "";
    WsFrame data;
    // 300 is 2 * 128 + 44, so the low group goes first with its continuation bit, 0xac, followed
    // by 0x02.
    data.log_id = 300;
    data.method = 1;
    data.payload = "{}";
    data.payload_type = "j";
    const std::vector<Case> cases = {
        {"zeros and absent optionals write nothing", WsFrame{}, ""},
        {"ping", ping, bytes({0x08, 0x01, 0x18, 0x01, 0x2a, 0x0c, 0x0a, 0x04}) + "type" + bytes({0x12, 0x04}) + "ping"},
        {"negative int32 takes ten bytes", negative,
         bytes({0x18, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
        {"empty header value: key only", empty_value, bytes({0x2a, 0x03, 0x0a, 0x01, 'k'})},
        {"present and empty optionals are written", present_empty, bytes({0x42, 0x00, 0x4a, 0x00})},
        {"ascending tags", data, bytes({0x10, 0xac, 0x02, 0x20, 0x01, 0x3a, 0x01, 'j', 0x42, 0x02, '{', '}'})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hex(feishu::encode_ws_frame(c.frame)), hex(c.wire));
        auto decoded = feishu::decode_ws_frame(c.wire);
        ASSERT_TRUE(decoded) << decoded.error();
        // Whole-frame equality also catches an absent optional that comes back as an empty one.
        EXPECT_EQ(*decoded, c.frame);
    }
}

TEST(FeishuFrameCodec, DecodingRules) {
    // The last occurrence of a scalar wins; headers accumulate; unknown tags are skipped.
    auto frame = feishu::decode_ws_frame(bytes({0x08, 0x01, 0x08, 0x05, 0x78, 0x07, 0x7a, 0x01, 'x'}) +
                                         bytes({0x2a, 0x03, 0x0a, 0x01, 'a', 0x2a, 0x03, 0x12, 0x01, 'b'}));
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(frame->seq_id, 5u);
    ASSERT_EQ(frame->headers.size(), 2u);
    EXPECT_EQ(frame->headers[0], (feishu::WsHeader{"a", ""}));
    EXPECT_EQ(frame->headers[1], (feishu::WsHeader{"", "b"}));
    // Raw bytes in the payload are fine.
    EXPECT_TRUE(feishu::decode_ws_frame(bytes({0x42, 0x02, 0xff, 0xfe})));

    // Each entry breaks one rule. 0x0a is field 1 with a length where a varint belongs, 0xc3 opens
    // a two-byte UTF-8 sequence that never continues, 0x42 0x05 announces five bytes but has one,
    // and the last varint runs to eleven bytes.
    const std::vector<std::pair<const char*, std::string>> refused = {
        {"known tag, wrong wire type", bytes({0x0a, 0x01, 'x'})},
        {"payload as a varint", bytes({0x40, 0x01})},
        {"header key with the wrong wire type", bytes({0x2a, 0x02, 0x08, 0x01})},
        {"bad UTF-8 in log_id_new", bytes({0x4a, 0x01, 0xff})},
        {"bad UTF-8 in a header value", bytes({0x2a, 0x03, 0x12, 0x01, 0xc3})},
        {"truncated field", bytes({0x42, 0x05, 'a'})},
        {"varint longer than ten bytes", bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01})},
    };
    for (const auto& [name, wire] : refused) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(feishu::decode_ws_frame(wire));
    }
}

TEST(FeishuFrameCodec, PongAndAcknowledgementBuilders) {
    WsFrame ping;
    ping.seq_id = 7;
    ping.log_id = 8;
    ping.service = 9;
    ping.method = 0;
    // With type given twice, the first is rewritten to pong in its place and the second is
    // dropped, while trace is carried over.
    ping.headers = {{"type", "ping"}, {"trace", "x"}, {"type", "again"}};
    ping.payload = "ignored";
    ping.log_id_new = "";
    auto pong = feishu::decode_ws_frame(feishu::build_pong_frame(ping));
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->headers, (std::vector<feishu::WsHeader>{{"type", "pong"}, {"trace", "x"}}));
    EXPECT_EQ(pong->seq_id, 7u);
    EXPECT_EQ(pong->log_id, 8u);
    EXPECT_EQ(pong->service, 9);
    EXPECT_EQ(pong->method, 0);
    EXPECT_FALSE(pong->payload);
    // Present but empty in the ping, so it must be present in the pong too, unlike the payload,
    // which is not copied.
    EXPECT_EQ(pong->log_id_new, std::optional<std::string>(""));

    WsFrame event;
    event.seq_id = 3;
    event.method = 1;
    event.headers = {{"type", "event"}, {"sum", "1"}};
    event.payload = "{\"a\":1}";
    // The acknowledgement keeps the event's headers in order and appends biz_rt at the end; the
    // event's payload gives way to the fixed status body.
    const std::string wire = feishu::build_response_frame(event);
    auto ack = feishu::decode_ws_frame(wire);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->headers, (std::vector<feishu::WsHeader>{{"type", "event"}, {"sum", "1"}, {"biz_rt", "0"}}));
    EXPECT_EQ(ack->method, 1);
    EXPECT_EQ(ack->seq_id, 3u);
    ASSERT_TRUE(ack->payload);
    EXPECT_EQ(*ack->payload, R"({"StatusCode":200,"Headers":{},"Data":null})");
    EXPECT_EQ(ack->payload->size(), 43u);
    EXPECT_FALSE(ack->log_id_new);
    EXPECT_FALSE(ack->payload_encoding);
}

// Names are compared with case, so Type does not answer for type, and of two equal names the first
// one wins.
TEST(FeishuFrameCodec, HeaderLookupIsExact) {
    WsFrame frame;
    frame.headers = {{"Type", "ping"}, {"sum", "2"}, {"sum", "3"}};
    EXPECT_FALSE(feishu::get_frame_header(frame, "type"));
    EXPECT_EQ(feishu::get_frame_header(frame, "sum"), std::optional<std::string>("2"));
}

} // namespace
