/*
 * Turns a byte stream into server-sent events and writes single events back in the same format.
 * feed() cuts the input into lines, carrying an unfinished one over to the next call, and
 * process_line() collects fields until a blank line hands the event to the callback. The collected
 * fields are cleared at each blank line, while the last event id and the retry time outlive it for
 * a later reconnect.
 */
#include "net/sse_parser.hpp"

#include <charconv>

namespace pm::net {

namespace {
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Field values must stay on one line, or they would start fields of their own.
void append_single_line(std::string& out, std::string_view value) {
    // Drops line breaks instead of replacing them, so "a\nb" is written as "ab".
    for (char c : value) {
        if (c != '\r' && c != '\n') out.push_back(c);
    }
}
} // namespace

void SseParser::reset_partial() {
    line_.clear();
    // Left set, this would swallow a line feed that opens the next stream.
    skip_lf_ = false;
    data_.clear();
    has_data_ = false;
    event_.clear();
    id_.reset();
    event_retry_.reset();
}

void SseParser::feed(std::string_view bytes, const EventFn& on_event) {
    if (at_start_) {
        // The BOM may itself arrive split across feeds.
        while (!bytes.empty() && bom_probe_.size() < kBom.size()) {
            // Bytes that match the BOM so far are held back: after a feed of only "\xEF" nothing
            // can be decided, and the next feed goes on comparing at the second byte.
            if (bytes.front() != kBom[bom_probe_.size()]) break;
            bom_probe_.push_back(bytes.front());
            bytes.remove_prefix(1);
        }
        if (bom_probe_.size() == kBom.size()) {
            at_start_ = false;
        } else if (!bytes.empty()) {
            // Not a BOM after all: what was held back is ordinary text.
            at_start_ = false;
            // The held bytes become the start of the first line, and the loop below appends the
            // rest to them.
            line_ = std::move(bom_probe_);
        } else {
            return;
        }
        bom_probe_.clear();
    }
    while (!bytes.empty()) {
        // The flag survives between calls, so a CRLF split across two feeds ends one line. Without
        // it the LF would read as a blank line and deliver the event too early.
        if (skip_lf_) {
            skip_lf_ = false;
            if (bytes.front() == '\n') {
                bytes.remove_prefix(1);
                continue;
            }
        }
        auto end = bytes.find_first_of("\r\n");
        if (end == std::string_view::npos) {
            line_.append(bytes);
            return;
        }
        std::string_view line;
        // A line that lies whole in `bytes` is viewed in place; only one begun in an earlier feed
        // is joined in line_. The view may point into line_, so line_ is cleared only after
        // process_line returns.
        if (line_.empty()) {
            line = bytes.substr(0, end);
        } else {
            line_.append(bytes.substr(0, end));
            line = line_;
        }
        if (bytes[end] == '\r') skip_lf_ = true;
        process_line(line, on_event);
        line_.clear();
        bytes.remove_prefix(end + 1);
    }
}

void SseParser::process_line(std::string_view line, const EventFn& on_event) {
    if (line.empty()) {
        // Tested by flag, not by data_.empty(): a lone "data:" line still delivers an event with
        // empty data.
        if (has_data_) {
            SseEvent ev;
            if (!event_.empty()) ev.event = event_;
            ev.data = std::move(data_);
            ev.id = std::move(id_);
            ev.retry = event_retry_;
            ev.last_event_id = last_event_id_;
            on_event(ev);
        }
        // Also runs for a block without data, so its event name does not leak into the next event.
        // An id from such a block stays in last_event_id_.
        data_.clear();
        has_data_ = false;
        event_.clear();
        id_.reset();
        event_retry_.reset();
        return;
    }
    if (line.front() == ':') return;  // comment
    std::string_view field = line;
    std::string_view value;
    // A line without a colon is a field name with an empty value.
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
        field = line.substr(0, colon);
        value = line.substr(colon + 1);
        // Only one space is removed: "data:  x" gives " x".
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field == "data") {
        if (has_data_) data_.push_back('\n');
        data_.append(value);
        has_data_ = true;
    } else if (field == "event") {
        event_.assign(value);
    } else if (field == "id") {
        // An id with a NUL is ignored, so a stream cannot plant one in a reconnect header.
        if (value.find('\0') == std::string_view::npos) {
            // An empty value is accepted too and clears the stream's last id.
            last_event_id_.assign(value);
            id_.emplace(value);
        }
    } else if (field == "retry") {
        // Checked by hand because from_chars would accept a minus sign. A number too large for
        // int64_t fails below and leaves the earlier retry time in place.
        bool digits = !value.empty();
        for (char c : value) digits = digits && c >= '0' && c <= '9';
        int64_t ms = 0;
        if (digits) {
            auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
            if (ec == std::errc() && ptr == value.data() + value.size()) {
                retry_ms_ = ms;
                event_retry_ = ms;
            }
        }
    }
    // Unknown fields are ignored.
}

std::string format_sse_event(std::string_view event, std::string_view data, std::string_view id) {
    std::string out;
    out.reserve(data.size() + event.size() + id.size() + 32);
    if (!event.empty() && event != "message") {
        out.append("event: ");
        append_single_line(out, event);
        out.push_back('\n');
    }
    if (!id.empty()) {
        out.append("id: ");
        append_single_line(out, id);
        out.push_back('\n');
    }
    std::size_t pos = 0;
    // Writes at least one data line, even for empty data, so the parser above still delivers the
    // event. "a\r\nb" gives lines "a" and "b"; "a\n" gives "a" and an empty one, which parse back
    // to "a\n".
    while (true) {
        auto end = data.find_first_of("\r\n", pos);
        out.append("data: ").append(data.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
        out.push_back('\n');
        if (end == std::string_view::npos) break;
        pos = end + 1;
        if (data[end] == '\r' && pos < data.size() && data[pos] == '\n') ++pos;
    }
    // The blank line that makes a parser deliver the event.
    out.push_back('\n');
    return out;
}

} // namespace pm::net
