/*
 * Reads a server-sent event stream from a sidecar and feeds each event to a reply router,
 * reconnecting until cancelled. Bytes pass through Utf8StreamDecoder, which repairs and rejoins
 * characters, then EventFramer, which cuts blocks at blank lines, then extract_data and the JSON
 * parser. spawn_consumer drives this and keeps the cursor that events_target turns into the resume
 * point of the next connection. An event that yields an outcome is reported to the completion
 * callback first, and its request is unregistered afterwards.
 */
#include "im/adapter/event_consumer.hpp"

#include "core/logger.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"

#include <algorithm>

namespace pm::im {
namespace {

using core::LogLevel;
using core::unified_log;

// While connecting keeps failing, the waits run 200, 400, 800, 1600, 3200 and then 5000 ms each
// time.
constexpr std::uint64_t kInitialBackoffMs = 200;
constexpr std::uint64_t kMaxBackoffMs = 5000;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string short_id(const std::string& id) { return id.size() > 8 ? id.substr(0, 8) : id; }

// Length of the UTF-8 sequence led by `c`, 0 for a byte that cannot lead one.
std::size_t sequence_length(unsigned char c) {
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return 2;
    if (c >= 0xE0 && c <= 0xEF) return 3;
    if (c >= 0xF0 && c <= 0xF4) return 4;
    // Continuation bytes 80 to BF end up here, as do C0 and C1, which could only begin overlong
    // forms, and F5 upwards, which would lie above U+10FFFF.
    return 0;
}

// Expects exactly as many bytes as the lead byte calls for; feed compares the size before calling.
bool valid_sequence(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    for (std::size_t i = 1; i < s.size(); ++i)
        if ((b(i) & 0xC0) != 0x80) return false;
    if (s.size() == 3) {
        if (b(0) == 0xE0 && b(1) < 0xA0) return false;  // overlong
        if (b(0) == 0xED && b(1) > 0x9F) return false;  // surrogate
    }
    if (s.size() == 4) {
        // F0 followed by less than 90 is overlong, and F4 followed by more than 8F lies above
        // U+10FFFF.
        if (b(0) == 0xF0 && b(1) < 0x90) return false;
        if (b(0) == 0xF4 && b(1) > 0x8F) return false;
    }
    return true;
}

} // namespace

// Bytes held back by the last call go in front of the new ones, so a character cut by a read is
// judged whole: E2 82 gives no output, and AC in the next piece then completes the euro sign. At
// most three bytes are carried.
void Utf8StreamDecoder::feed(std::string_view bytes, std::string& out) {
    std::string data = std::move(carry_);
    carry_.clear();
    data.append(bytes);
    std::size_t i = 0;
    while (i < data.size()) {
        const auto c = static_cast<unsigned char>(data[i]);
        const std::size_t n = sequence_length(c);
        if (n == 1) {
            // ASCII runs are the common case: copy them in one go.
            std::size_t j = i + 1;
            while (j < data.size() && static_cast<unsigned char>(data[j]) < 0x80) ++j;
            out.append(data, i, j - i);
            i = j;
            continue;
        }
        if (n == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        if (i + n > data.size()) {
            // Possibly cut by the read: keep it for the next piece, unless it is already broken.
            const std::string_view tail(data.data() + i, data.size() - i);
            bool prefix_ok = true;
            for (std::size_t k = 1; k < tail.size(); ++k)
                if ((static_cast<unsigned char>(tail[k]) & 0xC0) != 0x80) prefix_ok = false;
            if (prefix_ok) {
                carry_.assign(tail);
                return;
            }
        }
        // A tail that is short and already broken comes here too, and the size test turns it down.
        const std::string_view seq(data.data() + i, std::min(n, data.size() - i));
        if (seq.size() == n && valid_sequence(seq)) {
            out.append(seq);
            i += n;
        } else {
            // Only the lead byte is given up, so a good byte behind it is not swallowed: E2 41
            // gives one replacement character and then "A".
            out += kReplacement;
            ++i;
        }
    }
}

// offset_ marks where the uncut text begins, so several blocks can be taken without shifting the
// buffer each time. With "a\n\nb" pending, the first call returns "a" and sets offset_ to 3; the
// second finds no blank line, erases those 3 characters and keeps "b" for later text.
std::optional<std::string> EventFramer::next_block() {
    const auto at = pending_.find("\n\n", offset_);
    if (at == std::string::npos) {
        // Keep the unconsumed rest only, so the buffer grows by what is not yet cut.
        if (offset_ > 0) {
            pending_.erase(0, offset_);
            offset_ = 0;
        }
        return std::nullopt;
    }
    std::string block = pending_.substr(offset_, at - offset_);
    offset_ = at + 2;
    if (offset_ == pending_.size()) {
        pending_.clear();
        offset_ = 0;
    }
    return block;
}

// Several data lines are joined by newlines, so "data: a" and "data: b" give "a", a newline and
// "b". Lines of other fields are ignored, and a block without data gives an empty string, which
// the consumer skips.
std::string extract_data(std::string_view block) {
    std::string out;
    bool first = true;
    std::size_t start = 0;
    while (start <= block.size()) {
        auto end = block.find('\n', start);
        if (end == std::string_view::npos) end = block.size();
        std::string_view line = block.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.size() >= 5 && line.starts_with("data:")) {
            line.remove_prefix(5);
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
            if (!first) out += '\n';
            out.append(line);
            first = false;
        }
        if (end == block.size()) break;
        start = end + 1;
    }
    return out;
}

std::string events_target(std::uint64_t cursor, std::string_view replay_request_id) {
    // Once a numbered event has been seen, a reconnect resumes from it. Until then the cursor is 0
    // and the request id goes along on every attempt.
    if (cursor > 0) return "/api/im/events?since=" + std::to_string(cursor);
    return "/api/im/events?since=0&replayRequestId=" + std::string(replay_request_id);
}

// Sleeps in steps of at most 50 ms, so 120 ms becomes about 50, 50 and 20. It returns in the same
// way on time and on cancel, so the caller has to check the token itself.
awaitable<void> sleep_with_cancel(runtime::CancellationToken cancel, std::uint64_t ms) {
    const auto deadline = runtime::now() + std::chrono::milliseconds(ms);
    while (!cancel.is_cancelled()) {
        const auto now = runtime::now();
        if (now >= deadline) co_return;
        const auto step = std::min<runtime::Duration>(deadline - now, std::chrono::milliseconds(50));
        co_await runtime::with_cancellation(runtime::sleep_for(step), cancel);
    }
}

namespace {
// "data.sessionId" of a terminal event; the data may also arrive as JSON text.
std::optional<std::string> reported_session_id(const Json& event) {
    if (!event.is_object()) return std::nullopt;
    auto data = event.find("data");
    if (data == event.end()) return std::nullopt;
    // Text that does not parse becomes a null value, which the object test below rejects.
    const Json parsed = data->is_string() ? parse_json(data->get_ref<const std::string&>()).value_or(Json()) : *data;
    if (!parsed.is_object()) return std::nullopt;
    if (auto id = parsed.find("sessionId"); id != parsed.end() && id->is_string()) return id->get<std::string>();
    return std::nullopt;
}
} // namespace

awaitable<void> spawn_consumer(ConsumerArgs args) {
    std::uint64_t cursor = 0;
    std::uint64_t backoff = kInitialBackoffMs;
    const auto port_text = std::to_string(args.port);
    while (true) {
        if (args.cancel.is_cancelled()) {
            unified_log(LogLevel::Info, "[event-consumer] Cancelled (session=" + short_id(args.session_id) + ")");
            co_return;
        }
        auto opened = co_await runtime::with_cancellation(
            args.client.open(args.port, "GET", events_target(cursor, args.replay_request_id),
                             {{"Accept", "text/event-stream"}}, "", net::LoopbackOpenOptions{}),
            args.cancel);
        if (!opened) continue;  // cancelled: logged at the loop start
        if (!*opened) {
            unified_log(LogLevel::Warn, "[event-consumer] connect failed: " + opened->error() + " (port=" + port_text +
                                            ") — retry in " + std::to_string(backoff) + "ms");
        } else if (auto& reader = **opened; reader.status() < 200 || reader.status() > 299) {
            unified_log(LogLevel::Warn, "[event-consumer] /api/im/events returned " + std::to_string(reader.status()) + " " +
                                            reader.reason() + " (port=" + port_text + ")");
        } else {
            // Reset as soon as a connection is accepted, so a stream that later drops is retried
            // after 200 ms, while refused statuses keep doubling the wait.
            backoff = kInitialBackoffMs;
            // Made anew for each connection, so half a character or half a block from a dropped
            // stream cannot run into the next one.
            Utf8StreamDecoder decoder;
            EventFramer framer;
            std::string text;
            while (true) {
                // Three endings are told apart below: no outer value is a cancel, an inner error
                // is a broken stream, and an empty piece is its normal end.
                auto piece = co_await runtime::with_cancellation(reader.next(), args.cancel);
                if (!piece) break;  // cancelled
                if (!*piece) {
                    unified_log(LogLevel::Warn, "[event-consumer] stream error: " + piece->error() + " — reconnecting");
                    break;
                }
                if ((*piece)->empty()) {
                    unified_log(LogLevel::Info, "[event-consumer] stream ended — reconnecting");
                    break;
                }
                text.clear();
                decoder.feed(**piece, text);
                framer.append(text);
                // The token is not looked at between blocks, so all complete blocks of a piece are
                // handled before a cancel takes effect at the next read.
                while (auto block = framer.next_block()) {
                    // In an event stream a leading colon marks a comment, often sent just to keep
                    // the connection open.
                    if (block->empty() || block->front() == ':') continue;
                    const std::string data = extract_data(*block);
                    if (data.empty()) continue;
                    const auto parsed = parse_json(data);
                    if (!parsed) continue;
                    const Json& event = *parsed;
                    if (event.is_object()) {
                        // The cursor never moves back: at 7, an event numbered 5 leaves it at 7.
                        // An event without an unsigned seq is still dispatched but does not move
                        // it.
                        if (auto seq = event.find("seq"); seq != event.end() && seq->is_number_unsigned())
                            cursor = std::max(cursor, seq->get<std::uint64_t>());
                    }
                    std::optional<ReplyOutcome> outcome;
                    {
                        // The lock ends with this block, so the completion callback below runs
                        // without it and does not hold up others waiting for the router.
                        auto guard = co_await args.router->mutex.lock();
                        outcome = co_await args.router->router.dispatch(event, args.adapter, args.port);
                    }
                    if (outcome) {
                        std::string request_id;
                        if (event.is_object())
                            if (auto id = event.find("requestId"); id != event.end() && id->is_string())
                                request_id = id->get<std::string>();
                        outcome->session_id = reported_session_id(event);
                        if (args.on_complete && *args.on_complete) (*args.on_complete)(request_id, *outcome);
                        // Locked again because the first guard is gone. An event without a string
                        // requestId gets here with an empty id.
                        auto guard = co_await args.router->mutex.lock();
                        args.router->router.unregister(request_id);
                    }
                }
            }
            if (args.cancel.is_cancelled()) co_return;
        }
        // Failed, refused and ended connections all wait here; a cancel during the wait is noticed
        // at the top of the loop.
        co_await sleep_with_cancel(args.cancel, backoff);
        backoff = std::min(backoff * 2, kMaxBackoffMs);
    }
}

} // namespace pm::im
