// im/feishu/frame.hpp: the frames of the Feishu long connection (one protobuf message per
// WebSocket binary message), and the two replies the program builds: the pong to a control ping
// and the acknowledgement of an event.
#pragma once
#include "pm/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::im::feishu {

struct WsHeader {
    std::string key;
    std::string value;
    bool operator==(const WsHeader&) const = default;
};

// Fields 1-4 are plain scalars (0 is not written); 6-9 are written whenever present, even empty.
struct WsFrame {
    std::uint64_t seq_id = 0;
    std::uint64_t log_id = 0;
    std::int32_t service = 0;
    std::int32_t method = 0;  // 0 control, 1 data
    std::vector<WsHeader> headers;
    std::optional<std::string> payload_encoding;
    std::optional<std::string> payload_type;
    std::optional<std::string> payload;  // bytes
    std::optional<std::string> log_id_new;
    bool operator==(const WsFrame&) const = default;
};

inline constexpr std::int32_t kFrameMethodControl = 0;
inline constexpr std::int32_t kFrameMethodData = 1;
// The payload of every acknowledgement frame.
inline constexpr std::string_view kAckPayload = R"({"StatusCode":200,"Headers":{},"Data":null})";

std::string encode_ws_frame(const WsFrame& frame);
// Fails on truncated input, an over-long varint, bad UTF-8 in a string field, and a field that
// carries a known number with another wire type than its own.
Result<WsFrame> decode_ws_frame(std::string_view bytes);

// The value of the first header whose key is exactly `key`.
std::optional<std::string> get_frame_header(const WsFrame& frame, std::string_view key);
// "type" = "pong" first, then the received headers other than "type"; ids copied; method 0.
std::string build_pong_frame(const WsFrame& received);
// The received headers, then "biz_rt" = "0"; ids copied; method 1; the acknowledgement payload.
std::string build_response_frame(const WsFrame& received);

} // namespace pm::im::feishu
