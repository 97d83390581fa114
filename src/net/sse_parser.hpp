// net/sse_parser.hpp: incremental parser of a text/event-stream body.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pm::net {

struct SseEvent {
    std::string event = "message";     // the `event:` field, "message" when absent
    std::string data;                  // `data:` lines joined by "\n"
    std::optional<std::string> id;     // the `id:` field of this event, if it had one
    std::optional<int64_t> retry;      // the `retry:` field of this event, if valid
    std::string last_event_id;         // the stream's last event id as of this event
};

// Feed bytes as they arrive, in chunks split anywhere (even inside a CRLF or a UTF-8 sequence).
// Lines end in CR, LF or CRLF; a leading BOM is skipped; comments (":...") are ignored; an event is
// delivered at its blank line; a block with no data is not delivered (as browsers do).
class SseParser {
public:
    using EventFn = std::function<void(const SseEvent&)>;
    void feed(std::string_view bytes, const EventFn& on_event);
    // Forgets a partial event (the stream ended or reconnects); keeps last_event_id and retry.
    void reset_partial();

    const std::string& last_event_id() const { return last_event_id_; }
    std::optional<int64_t> retry_ms() const { return retry_ms_; }
    // Bytes held for an unfinished line.
    std::size_t pending_bytes() const { return line_.size(); }

private:
    void process_line(std::string_view line, const EventFn& on_event);

    std::string line_;
    bool skip_lf_ = false;     // a CR ended the previous line; a following LF belongs to it
    bool at_start_ = true;     // a BOM is skipped only at the very start of the stream
    std::string bom_probe_;
    std::string data_;
    bool has_data_ = false;
    std::string event_;
    std::optional<std::string> id_;
    std::optional<int64_t> event_retry_;
    std::string last_event_id_;
    std::optional<int64_t> retry_ms_;
};

// One event in wire form ("event: x\nid: y\ndata: a\ndata: b\n\n"); multi-line data split on
// CR, LF or CRLF. An empty `event` or "message" writes no event line.
std::string format_sse_event(std::string_view event, std::string_view data, std::string_view id = {});

} // namespace pm::net
