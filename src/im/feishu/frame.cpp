// im/feishu/frame.cpp: the frame codec on protobuf's generated code, the only file that sees it.
#include "im/feishu/frame.hpp"

#include "ws_frame.pb.h"

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>

#include <mutex>

namespace pm::im::feishu {
namespace {

// protobuf reports bad UTF-8 on its own log as well as by failing the parse; the failure is what
// we report, so its line on standard error (a peer could fill it) is dropped.
void quiet_protobuf_log() {
    // The handler is global to the process, so replacing it silences protobuf for other users in
    // the program too; call_once keeps later decodes from setting it again.
    static std::once_flag once;
    std::call_once(once, [] { google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {}); });
}

// protobuf keeps a known number with another wire type among the unknown fields; such a field
// is a malformed frame, not an extension.
bool has_misplaced_known_field(const google::protobuf::Message& message, int highest_known) {
    const auto& unknown = message.GetReflection()->GetUnknownFields(message);
    for (int i = 0; i < unknown.field_count(); ++i) {
        const int number = unknown.field(i).number();
        // With highest_known 9, a field numbered 2 that arrives with the wrong wire type is
        // refused, while a field numbered 12 passes and is ignored.
        if (number >= 1 && number <= highest_known) return true;
    }
    return false;
}

} // namespace

std::string encode_ws_frame(const WsFrame& frame) {
    wire::WsFrame out;
    out.set_seq_id(frame.seq_id);
    out.set_log_id(frame.log_id);
    out.set_service(frame.service);
    out.set_method(frame.method);
    for (const auto& header : frame.headers) {
        auto* added = out.add_headers();
        added->set_key(header.key);
        added->set_value(header.value);
    }
    // The optional fields are set only when engaged, so an absent payload and an empty one stay
    // different on the wire and decode back as they were.
    if (frame.payload_encoding) out.set_payload_encoding(*frame.payload_encoding);
    if (frame.payload_type) out.set_payload_type(*frame.payload_type);
    if (frame.payload) out.set_payload(*frame.payload);
    if (frame.log_id_new) out.set_log_id_new(*frame.log_id_new);
    std::string bytes;
    out.SerializeToString(&bytes);
    return bytes;
}

Result<WsFrame> decode_ws_frame(std::string_view bytes) {
    quiet_protobuf_log();
    wire::WsFrame in;
    if (!in.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        return error("not a valid frame (" + std::to_string(bytes.size()) +
                     " bytes): truncated, over-long varint or bad UTF-8 in a text field");
    }
    // Checked before any value is read, because a misplaced field would otherwise look like one
    // that was not sent and give its default. Extension fields have no place in WsFrame, so
    // decoding drops them and no reply echoes them.
    if (has_misplaced_known_field(in, 9)) return error("frame field with the wrong wire type");
    WsFrame frame;
    frame.seq_id = in.seq_id();
    frame.log_id = in.log_id();
    frame.service = in.service();
    frame.method = in.method();
    frame.headers.reserve(static_cast<std::size_t>(in.headers_size()));
    for (const auto& header : in.headers()) {
        // The check on the outer message sees only its own unknown fields, so each header needs
        // one of its own, with 2 as its highest number.
        if (has_misplaced_known_field(header, 2)) return error("frame header field with the wrong wire type");
        frame.headers.push_back({header.key(), header.value()});
    }
    if (in.has_payload_encoding()) frame.payload_encoding = in.payload_encoding();
    if (in.has_payload_type()) frame.payload_type = in.payload_type();
    if (in.has_payload()) frame.payload = in.payload();
    if (in.has_log_id_new()) frame.log_id_new = in.log_id_new();
    return frame;
}

// A linear, case-sensitive search that returns a copy, so the value outlives the frame. A header
// with an empty value gives an empty string, not nullopt.
std::optional<std::string> get_frame_header(const WsFrame& frame, std::string_view key) {
    for (const auto& header : frame.headers) {
        if (header.key == key) return header.value;
    }
    return std::nullopt;
}

std::string build_pong_frame(const WsFrame& received) {
    WsFrame pong;
    pong.headers.push_back({"type", "pong"});
    for (const auto& header : received.headers) {
        // Every received "type" is left out, so a lookup in the pong finds "pong": type=ping, a=1
        // becomes type=pong, a=1. The payload and its two descriptions are not carried over.
        if (header.key != "type") pong.headers.push_back(header);
    }
    pong.seq_id = received.seq_id;
    pong.log_id = received.log_id;
    pong.service = received.service;
    pong.method = kFrameMethodControl;
    pong.log_id_new = received.log_id_new;
    return encode_ws_frame(pong);
}

std::string build_response_frame(const WsFrame& received) {
    WsFrame ack;
    ack.headers = received.headers;
    ack.headers.push_back({"biz_rt", "0"});
    ack.seq_id = received.seq_id;
    ack.log_id = received.log_id;
    ack.service = received.service;
    ack.method = kFrameMethodData;
    // The reply has its own payload and does not read the received one, so it can be built after
    // the event's payload has been moved out of the frame.
    ack.payload = std::string(kAckPayload);
    ack.log_id_new = received.log_id_new;
    return encode_ws_frame(ack);
}

} // namespace pm::im::feishu
