#include "bridges/sse_proxy.hpp"

#include "core/app_handle.hpp"
#include "core/logger.hpp"
#include "core/utils/unicode_text.hpp"
#include "net/loopback_client.hpp"
#include "pm/json.hpp"
#include "pm/json_write.hpp"
#include "pm/strings.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace pm::bridges {

namespace {

using core::LogLevel;
using core::unified_log;
using runtime::awaitable;
using sidecar::FrontendSidecarBinding;
using sidecar::SidecarOwner;

constexpr std::array<std::string_view, 3> kCompletionEvents = {"chat:message-complete", "chat:message-error",
                                                               "chat:message-stopped"};

bool is_completion_event(std::string_view name) {
    return std::find(kCompletionEvents.begin(), kCompletionEvents.end(), name) != kCompletionEvents.end();
}

std::uint32_t saturating_increment(std::uint32_t n) {
    return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

bool logs_retry(std::uint32_t attempt) { return attempt == 1 || attempt % 10 == 0; }

// Everything one supervisor task owns.
struct Supervisor {
    std::shared_ptr<core::AppHandle> handle;
    std::shared_ptr<SseProxyState> state;
    sidecar::SharedSidecarState sidecars;
    std::string key;
    std::string hint;
    SidecarOwner owner;
    std::uint64_t generation = 0;
    std::shared_ptr<std::atomic<bool>> active;
    std::uint32_t attempt = 0;
    std::optional<FrontendSidecarBinding> binding;
};

struct AttemptOutcome {
    enum class Kind { ConnectFailed, Disconnected, OverBudget, Stopped } kind = Kind::Stopped;
    std::optional<std::uint64_t> transport;
    std::string error;
    bool received = false;
    std::size_t observed = 0;
};

AttemptOutcome stopped_outcome() { return AttemptOutcome{}; }

struct CompletionJob {
    SessionCompletionSubmitter submit;
    SessionCompletionTerminal record;
};

awaitable<void> submit_on_blocking_pool(std::shared_ptr<CompletionJob> job) {
    auto run = [job] { job->submit(std::move(job->record)); };
    co_await runtime::blocking(std::move(run));
}

// The turn-completion hand-off: one notification per session sidecar, session and turn, however
// many subscriptions relay it. Runs under the subscription map's lock; takes the registry's.
void hand_off_completion(Supervisor& sup, std::string_view event_name, const std::string& data) {
    unified_log(LogLevel::Info,
                "[sse-proxy] Subscription " + sup.key + " emitting critical event: " + std::string(event_name));
    auto record = completion_terminal_from_sse_data(data);
    if (!record || !sup.binding) return;
    const bool claimed = sup.sidecars->claim_frontend_session_completion(*sup.binding, record->session_id, record->turn_id);
    if (!claimed) {
        unified_log(LogLevel::Debug, "[sse-proxy] Completion ignored after generation fence or duplicate claim: session=" +
                                         record->session_id + " turn=" + record->turn_id);
        return;
    }
    auto job = std::make_shared<CompletionJob>(CompletionJob{sup.state->submit_session_completion, std::move(*record)});
    if (!job->submit) return;
    runtime::spawn(submit_on_blocking_pool(std::move(job)), "session-completion-submit");
}

// The events of one read, made ready for emission before the map's lock is taken: runs of them
// written straight into event batches, in the stream's order with what must happen between them
// (the hand-off of a completion before its event, the error of an event the shell refused).
struct Step {
    enum class Kind { Events, HandOff, Refused } kind = Kind::Events;
    std::shared_ptr<core::EventBatch> batch;   // Events
    std::string name, data;                     // HandOff: the event; Refused: its full name, the error
};

class PendingEvents {
public:
    bool empty() const { return used_ == 0; }
    std::size_t size() const { return used_; }
    Step& operator[](std::size_t i) { return steps_[i]; }

    // The batch the next event goes into; a new one comes from the handle's kept batches.
    core::EventBatch& events(core::AppHandle& handle) {
        if (used_ == 0 || steps_[used_ - 1].kind != Step::Kind::Events) {
            Step& step = next(Step::Kind::Events);
            step.batch = handle.event_batch();
        }
        return *steps_[used_ - 1].batch;
    }
    void add(Step::Kind kind, std::string_view name, std::string_view data) {
        Step& step = next(kind);
        step.name.assign(name);
        step.data.assign(data);
    }
    // After the emission: the batches go back once the pages are done with them, and the steps
    // keep their strings' room for the next read.
    void clear() {
        for (std::size_t i = 0; i < used_; ++i) steps_[i].batch.reset();
        used_ = 0;
    }

private:
    Step& next(Step::Kind kind) {
        if (used_ == steps_.size()) steps_.emplace_back();
        Step& step = steps_[used_++];
        step.kind = kind;
        step.batch.reset();
        return step;
    }
    std::vector<Step> steps_;
    std::size_t used_ = 0;
};

// One event's name and data lines, as views into its text.
struct EventLines {
    std::string_view name;
    std::vector<std::string_view> data;   // keeps its room from event to event
};

// One line (without its line end) of an event, by parse_sse_event's rules.
void take_field(std::string_view line, EventLines& out) {
    // The first byte rules out most lines before a comparison.
    const char first = line.empty() ? '\0' : line.front();
    if (first == 'e' && line.size() >= 6 && line.starts_with("event:")) {
        out.name = core::text::trim(line.substr(6));
    } else if (first == 'd' && line.starts_with("data:")) {
        auto value = line.substr(5);
        if (value.starts_with(' ')) value.remove_prefix(1);
        out.data.push_back(value);
    }
}

// parse_sse_event's rules, without copies.
bool parse_event_lines(std::string_view block, EventLines& out) {
    out.name = "message";
    out.data.clear();
    std::size_t pos = 0;
    for (;;) {
        const std::size_t lf = block.find('\n', pos);
        std::string_view line = block.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        take_field(line, out);
        if (lf == std::string_view::npos) break;
        pos = lf + 1;
    }
    return !out.data.empty();
}

// The event's data lines joined by line feeds, as the body of a JSON string. `plain`: they hold
// nothing that JSON escapes, and are copied as they are.
void append_event_data(std::string& out, const EventLines& event, bool plain) {
    for (std::size_t i = 0; i < event.data.size(); ++i) {
        if (i > 0) out += "\\n";
        if (plain) out.append(event.data[i]);
        else append_json_string_body(out, event.data[i]);
    }
}

// a == b, byte by byte for the few bytes of an event name rather than through a call of memcmp,
// which at every event of a stream cost more than the comparison.
inline bool same_short_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (a.size() > 32) return a == b;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// Writes one event for emission: its envelope {"transportGeneration", "data"} as compact JSON
// text, keys in that order, straight into the batch; a completion's hand-off goes before it.
struct EventWriter {
    std::string prefix;        // "sse:<key>:"
    std::string full_name;
    std::string name;          // the last event's, whose full name and kind are kept
    bool named = false;
    bool completion = false;
    std::string envelope;      // {"transportGeneration":<n>,"data":"
    std::string joined;        // a completion's data
    std::string escaped;       // the data of an event of several lines or that needs escaping

    EventWriter(const std::string& key, std::uint64_t transport) {
        prefix.assign("sse:").append(key).append(":");
        envelope.assign("{\"transportGeneration\":");
        char digits[24];
        auto end = std::to_chars(digits, digits + sizeof digits, transport).ptr;
        envelope.append(digits, end);
        envelope += ",\"data\":\"";
    }

    // The plain events of one line that came last, all of the last name: their data, views into
    // the piece being read, written into the batch together by flush() before that piece is gone.
    std::vector<std::string_view> run;

    void write(const std::shared_ptr<core::AppHandle>& handle, PendingEvents& pending, const EventLines& event,
               bool plain) {
        // A stream mostly repeats one name: its full name and kind are kept from the last event.
        if (!named || !same_short_text(event.name, name)) {
            flush(handle, pending);
            named = true;
            name.assign(event.name);
            full_name.assign(prefix).append(event.name);
            completion = is_completion_event(event.name);
        }
        if (handle && plain && event.data.size() == 1 && !completion) {
            run.push_back(event.data[0]);
            return;
        }
        flush(handle, pending);
        if (completion) {
            joined.clear();
            for (std::size_t i = 0; i < event.data.size(); ++i) {
                if (i > 0) joined += '\n';
                joined.append(event.data[i]);
            }
            pending.add(Step::Kind::HandOff, event.name, joined);
        }
        if (!handle) return;
        // The payload in pieces: a plain event of one line is copied once, into the batch.
        std::array<std::string_view, 3> pieces{envelope, {}, "\"}"};
        if (plain && event.data.size() == 1) {
            pieces[1] = event.data[0];
        } else {
            escaped.clear();
            append_event_data(escaped, event, plain);
            pieces[1] = escaped;
        }
        if (auto added = handle->add_batch_event(pending.events(*handle), full_name, pieces); !added)
            pending.add(Step::Kind::Refused, full_name, added.error());
    }

    void flush(const std::shared_ptr<core::AppHandle>& handle, PendingEvents& pending) {
        if (run.empty()) return;
        if (auto added = handle->add_batch_events(pending.events(*handle), full_name, envelope, run, "\"}"); !added) {
            for (std::size_t i = 0; i < run.size(); ++i) pending.add(Step::Kind::Refused, full_name, added.error());
        }
        run.clear();
    }
};

// False when the subscription is no longer current. Under the map's lock only the currency test,
// the hand-off of a completion and the queueing run, in the stream's order; the page writers
// start once it is released.
bool emit_sse_events_if_current(Supervisor& sup, const std::shared_ptr<core::AppHandle>& handle,
                                PendingEvents& pending) {
    if (pending.empty()) return true;
    struct Cleared {
        PendingEvents& p;
        ~Cleared() { p.clear(); }
    } cleared{pending};
    core::EventWake wake;  // declared before the guard: it starts the writers after the unlock
    std::lock_guard guard(sup.state->mutex);
    // One test holds for the whole read: a stop or replacement changes the entry only under this lock.
    auto it = sup.state->connections.find(sup.key);
    if (it == sup.state->connections.end() || it->second.generation != sup.generation || !it->second.active->load())
        return false;
    const core::AppHandle::RefusedEvent refused = [&sup](const std::string& event, const std::string& why) {
        unified_log(LogLevel::Error, "[sse-proxy] Subscription " + sup.key + " failed to emit " + event + ": " + why);
    };
    for (std::size_t i = 0; i < pending.size(); ++i) {
        auto& step = pending[i];
        switch (step.kind) {
        case Step::Kind::HandOff: hand_off_completion(sup, step.name, step.data); break;
        case Step::Kind::Refused: refused(step.name, step.data); break;
        case Step::Kind::Events:
            if (handle && step.batch && step.batch->events > 0) handle->queue_batch_all(step.batch, wake, refused);
            break;
        }
    }
    return true;
}

// Cuts the next event out of `buffer`; `scan` remembers how far a delimiter was searched for.
struct EventBuffer {
    std::string bytes;
    std::size_t start = 0;
    std::size_t scan = 0;
    std::size_t size() const { return bytes.size() - start; }
    void append(std::string_view piece) {
        if (start == bytes.size()) {
            bytes.clear();
            start = scan = 0;
        } else if (start > 0 && start >= bytes.size() / 2) {
            bytes.erase(0, start);
            scan -= start;
            start = 0;
        }
        bytes.append(piece);
    }
};

// Position and length of the first "\n\n" or "\r\n\r\n" at or after the scan position.
std::optional<std::pair<std::size_t, std::size_t>> find_delimiter(EventBuffer& b) {
    const char* data = b.bytes.data();
    const std::size_t end = b.bytes.size();
    std::size_t i = std::max(b.scan, b.start);
    while (i < end) {
        const void* hit = std::memchr(data + i, '\n', end - i);
        if (!hit) {
            b.scan = end;
            return std::nullopt;
        }
        i = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
        if (i + 1 >= end) {
            b.scan = i;
            return std::nullopt;
        }
        if (data[i + 1] == '\n') return std::pair{i, std::size_t{2}};
        if (i > b.start && data[i - 1] == '\r' && data[i + 1] == '\r') {
            if (i + 2 >= end) {
                b.scan = i;
                return std::nullopt;
            }
            if (data[i + 2] == '\n') return std::pair{i - 1, std::size_t{4}};
        }
        ++i;
    }
    b.scan = end;
    return std::nullopt;
}

// How many of the buffer's last bytes may be the start of a delimiter still cut off.
std::size_t delimiter_start_at_end(const EventBuffer& b) {
    const std::string_view held = std::string_view(b.bytes).substr(b.start);
    for (std::string_view start : {"\r\n\r", "\r\n", "\n", "\r"})
        if (held.ends_with(start)) return start.size();
    return 0;
}

// One event's text, valid UTF-8: a view into the buffer, or into `scratch` when bytes had to be
// replaced. It stays valid until the buffer is next appended to.
struct TakenEvent {
    enum class Kind { NeedMore, Event, OverBudget } kind = Kind::NeedMore;
    std::string_view text;
    std::size_t observed = 0;
};

TakenEvent take_event_view(EventBuffer& b, std::size_t budget, std::string& scratch) {
    using Kind = TakenEvent::Kind;
    if (auto found = find_delimiter(b)) {
        const std::size_t length = found->first - b.start;
        if (length > budget) return {Kind::OverBudget, {}, length};
        std::string_view text = std::string_view(b.bytes).substr(b.start, length);
        if (!core::text::is_valid_utf8(text)) {
            scratch = core::text::to_valid_utf8(text);
            text = scratch;
        }
        // A used-up buffer is emptied by the next append, which keeps this view intact until then.
        b.start = found->first + found->second;
        b.scan = b.start;
        return {Kind::Event, text, 0};
    }
    // The bytes at the end that may begin a delimiter are no part of the event yet.
    const std::size_t seen = b.size() - delimiter_start_at_end(b);
    if (seen > budget) return {Kind::OverBudget, {}, seen};
    return {};
}

SseTake take_event(EventBuffer& b, std::size_t budget) {
    std::string scratch;
    auto took = take_event_view(b, budget, scratch);
    switch (took.kind) {
    case TakenEvent::Kind::Event: return std::string(took.text);
    case TakenEvent::Kind::OverBudget: return SseOverBudget{took.observed};
    case TakenEvent::Kind::NeedMore: break;
    }
    return SseNeedMore{};
}

// One pass over the bytes of an event that starts them: where its delimiter lies (the first, by
// find_delimiter's rules), where its lines end, and whether it is plain: ASCII with no control
// byte but its line feeds and no '"' or '\\', so that it needs no UTF-8 check and no escaping.
struct ScannedEvent {
    static constexpr std::size_t kLines = 8;
    bool complete = false;      // false: the bytes end before the delimiter
    bool plain = false;
    std::size_t length = 0;     // the event's, before its delimiter
    std::size_t delimiter = 0;  // the delimiter's length
    std::size_t lines = 0;      // line feeds inside the event; only the first kLines are kept
    std::array<std::size_t, kLines> line_ends;   // read below `lines` only
};

// The scan of one event's bytes, fed one block at a time: each block's line feeds and its other
// bytes that make an event need care (control bytes, bytes past ASCII, '"', '\\'), a bit a byte.
class EventScan {
public:
    // Writes into `out`, the caller's result, so that returning it copies nothing.
    EventScan(std::string_view bytes, ScannedEvent& out) : p_(bytes.data()), n_(bytes.size()), out_(out) {}

    // The block at `base`; true once the scan is over, its result in out().
    bool block(std::size_t base, std::uint64_t lfs, std::uint64_t others) {
        while (lfs != 0) {
            const auto bit = static_cast<unsigned>(__builtin_ctzll(lfs));
            const Lf lf = at_lf(base + bit);
            if (lf == Lf::NeedMore) return true;
            if (lf == Lf::Delimiter) {
                out_.complete = true;
                out_.plain = !special_ && (others & ((std::uint64_t{1} << bit) - 1)) == 0;
                return true;
            }
            lfs &= lfs - 1;
        }
        special_ = special_ || others != 0;
        return false;
    }
    // The bytes from `i` on, one at a time.
    void rest(std::size_t i) {
        for (; i < n_; ++i) {
            const auto c = static_cast<unsigned char>(p_[i]);
            if (c == '\n') {
                const Lf lf = at_lf(i);
                if (lf == Lf::NeedMore) return;
                if (lf == Lf::Delimiter) {
                    out_.complete = true;
                    out_.plain = !special_;
                    return;
                }
            } else if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
                special_ = true;
            }
        }
    }

private:
    enum class Lf { Line, Delimiter, NeedMore };
    Lf at_lf(std::size_t at) {
        if (at + 1 >= n_) return Lf::NeedMore;
        if (p_[at + 1] == '\n') {
            out_.length = at;
            out_.delimiter = 2;
            return Lf::Delimiter;
        }
        if (at > 0 && p_[at - 1] == '\r' && p_[at + 1] == '\r') {
            if (at + 2 >= n_) return Lf::NeedMore;
            if (p_[at + 2] == '\n') {
                out_.length = at - 1;
                out_.delimiter = 4;
                special_ = true;   // its lines end in CRs
                return Lf::Delimiter;
            }
        }
        if (out_.lines < ScannedEvent::kLines) out_.line_ends[out_.lines] = at;
        ++out_.lines;
        return Lf::Line;
    }

    const char* p_;
    std::size_t n_;
    bool special_ = false;
    ScannedEvent& out_;
};

// 16 bytes a step, and the last ones one at a time.
ScannedEvent scan_event_16(std::string_view bytes) {
    ScannedEvent out;
    EventScan scan(bytes, out);
    std::size_t i = 0;
#if defined(__SSE2__)
    const char* p = bytes.data();
    for (; i + 16 <= bytes.size(); i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        // As signed bytes, control bytes and those past ASCII are both below 0x20.
        const __m128i look = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                                          _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                       _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
        const auto lfs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))));
        const unsigned others = static_cast<unsigned>(_mm_movemask_epi8(look)) & ~lfs;
        if (scan.block(i, lfs, others)) return out;
    }
#endif
    scan.rest(i);
    return out;
}

#if defined(__x86_64__) && (defined(__clang__) || defined(__GNUC__))
#define PM_SSE_SCAN_64 1
// 64 bytes a step, the last ones too (a masked load reads none past the end): an event of a
// hundred bytes is two steps, not seven and a tail byte by byte. For CPUs with AVX-512BW.
// One step of scan_event_64: the `valid` bytes of `v`, those at `i`.
__attribute__((target("avx512bw"))) inline bool scan_block_64(EventScan& scan, std::size_t i, __m512i v,
                                                              __mmask64 valid) {
    // As signed bytes, control bytes and those past ASCII are both below 0x20.
    const __mmask64 lfs = _mm512_mask_cmpeq_epi8_mask(valid, v, _mm512_set1_epi8('\n'));
    const __mmask64 look = _mm512_mask_cmplt_epi8_mask(valid, v, _mm512_set1_epi8(0x20)) |
                           _mm512_mask_cmpeq_epi8_mask(valid, v, _mm512_set1_epi8('"')) |
                           _mm512_mask_cmpeq_epi8_mask(valid, v, _mm512_set1_epi8('\\'));
    return scan.block(i, lfs, look & ~lfs);
}

__attribute__((target("avx512bw"))) ScannedEvent scan_event_64(std::string_view bytes) {
    ScannedEvent out;
    EventScan scan(bytes, out);
    const char* p = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64)
        if (scan_block_64(scan, i, _mm512_loadu_si512(p + i), ~__mmask64{0})) return out;
    if (i < n) {
        const __mmask64 valid = (__mmask64{1} << (n - i)) - 1;
        scan_block_64(scan, i, _mm512_maskz_loadu_epi8(valid, p + i), valid);
    }
    return out;
}
#endif

using EventScanner = ScannedEvent (*)(std::string_view);

// The scan `width` names (16 or 64), or the widest this CPU runs for 0.
EventScanner event_scanner(std::size_t width) {
#if defined(PM_SSE_SCAN_64)
    static const bool wide = __builtin_cpu_supports("avx512bw");
    if (wide && (width == 0 || width == 64)) return scan_event_64;
#endif
    (void)width;
    return scan_event_16;
}

// take_field for a line of a plain event: ASCII without control bytes, so the only white space
// is the space, and the field names are compared in place rather than through calls.
inline void take_plain_field(std::string_view line, EventLines& out) {
    const char* p = line.data();
    const std::size_t n = line.size();
    if (n >= 5 && p[0] == 'd' && p[1] == 'a' && p[2] == 't' && p[3] == 'a' && p[4] == ':') {
        const std::size_t from = n > 5 && p[5] == ' ' ? 6 : 5;
        out.data.push_back(line.substr(from));
    } else if (n >= 6 && p[0] == 'e' && p[1] == 'v' && p[2] == 'e' && p[3] == 'n' && p[4] == 't' && p[5] == ':') {
        std::size_t from = 6, to = n;
        while (from < to && p[from] == ' ') ++from;
        while (to > from && p[to - 1] == ' ') --to;
        out.name = line.substr(from, to - from);
    }
}

// parse_event_lines for a plain event, at the line ends the scan found.
bool plain_event_lines(std::string_view text, const ScannedEvent& scanned, EventLines& out) {
    if (scanned.lines > ScannedEvent::kLines) return parse_event_lines(text, out);
    out.name = "message";
    out.data.clear();
    std::size_t from = 0;
    for (std::size_t k = 0; k <= scanned.lines; ++k) {
        const std::size_t end = k < scanned.lines ? scanned.line_ends[k] : text.size();
        take_plain_field(text.substr(from, end - from), out);
        from = end + 1;
    }
    return !out.data.empty();
}

// Cuts a stream's events out of the pieces it arrives in. The events that lie whole in a piece
// are read where they are; only one cut by a piece's end is copied, into the buffer, and read
// from there once the pieces after it complete it.
class EventSplitter {
public:
    enum class Fed { Used, Stopped, OverBudget };
    struct Outcome {
        Fed kind = Fed::Used;
        std::size_t observed = 0;   // OverBudget
    };

    explicit EventSplitter(std::size_t budget, std::size_t scan_width = 0)
        : budget_(budget), limit_(budget + 4), scan_(event_scanner(scan_width)) {}

    // Hands each event of `piece` that completes, in order, to on_event(lines, plain): lines is
    // null for an event without data. on_event returning false stops, as does an event over the
    // budget; the rest of the piece is then dropped.
    template <class OnEvent>
    Outcome feed(std::string_view rest, OnEvent&& on_event) {
        for (;;) {
            if (buffer_.size() == 0) {
                while (!rest.empty()) {
                    if (auto repeated = repeated_head(rest)) {
                        if (repeated->length > budget_) return {Fed::OverBudget, repeated->length};
                        rest.remove_prefix(repeated->length + 2);
                        if (!on_event(&lines_, true)) return {Fed::Stopped, 0};
                        continue;
                    }
                    const ScannedEvent scanned = scan_(rest);
                    if (!scanned.complete) break;
                    if (scanned.length > budget_) return {Fed::OverBudget, scanned.length};
                    std::string_view text = rest.substr(0, scanned.length);
                    rest.remove_prefix(scanned.length + scanned.delimiter);
                    bool has_data = false;
                    if (scanned.plain) {
                        has_data = plain_event_lines(text, scanned, lines_);
                        if (has_data) keep_head(text);
                    } else {
                        if (!core::text::is_valid_utf8(text)) {
                            scratch_ = core::text::to_valid_utf8(text);
                            text = scratch_;
                        }
                        has_data = parse_event_lines(text, lines_);
                    }
                    if (!on_event(has_data ? &lines_ : nullptr, scanned.plain)) return {Fed::Stopped, 0};
                }
            }
            auto took = take_event_view(buffer_, budget_, scratch_);
            if (took.kind == TakenEvent::Kind::OverBudget) return {Fed::OverBudget, took.observed};
            if (took.kind == TakenEvent::Kind::Event) {
                const bool has_data = parse_event_lines(took.text, lines_);
                if (!on_event(has_data ? &lines_ : nullptr, false)) return {Fed::Stopped, 0};
                continue;
            }
            if (rest.empty()) return {};
            const std::size_t held = buffer_.size();
            if (held >= limit_) return {Fed::OverBudget, held};
            // The held event ends at the latest where the first delimiter within the piece does.
            std::size_t want = rest.size();
            if (held > 0) {
                const ScannedEvent scanned = scan_(rest);
                if (scanned.complete) want = scanned.length + scanned.delimiter;
            }
            const std::size_t n = std::min(want, limit_ - held);
            // Room only once an event is cut by a piece's end: most pieces hold whole events.
            if (buffer_.bytes.capacity() < 4096) buffer_.bytes.reserve(4096);
            buffer_.append(rest.substr(0, n));
            rest.remove_prefix(n);
        }
    }

private:
    // A stream mostly repeats the lines before its data: the last plain event whose one data
    // line came last is kept up to its data, and an event that starts with the same bytes is
    // that event's lines with new data, so only its data is scanned.
    struct Head {
        std::string bytes;        // empty: none kept
        bool default_name = true;
        std::size_t name_at = 0, name_size = 0;
        bool bare_colon = false;  // it ends in "data:": a value that starts with a space is not its data
    };
    struct Repeated {
        std::size_t length;       // the event's, before its "\n\n"
    };

    // The event at the start of `rest` when it repeats the kept head; lines_ then hold it.
    std::optional<Repeated> repeated_head(std::string_view rest) {
        const std::string& head = head_.bytes;
        if (head.empty() || rest.size() <= head.size() || std::memcmp(rest.data(), head.data(), head.size()) != 0)
            return std::nullopt;
        const std::string_view after = rest.substr(head.size());
        if (head_.bare_colon && after.front() == ' ') return std::nullopt;
        const ScannedEvent value = scan_(after);
        // One line that is plain, and the first delimiter right after it.
        if (!value.complete || !value.plain || value.lines != 0) return std::nullopt;
        lines_.name = head_.default_name ? std::string_view("message") : rest.substr(head_.name_at, head_.name_size);
        lines_.data.clear();
        lines_.data.push_back(after.substr(0, value.length));
        return Repeated{head.size() + value.length};
    }

    // Keeps the head of `text`, a plain event whose fields lines_ hold, when its one data line is last.
    void keep_head(std::string_view text) {
        if (lines_.data.size() != 1) return;
        const std::string_view data = lines_.data.front();
        if (data.data() + data.size() != text.data() + text.size()) return;
        const std::string_view head = text.substr(0, static_cast<std::size_t>(data.data() - text.data()));
        if (head == head_.bytes) return;
        head_.bytes.assign(head);
        const auto name_at = reinterpret_cast<std::uintptr_t>(lines_.name.data());
        const auto head_at = reinterpret_cast<std::uintptr_t>(head.data());
        const bool named = name_at >= head_at && name_at < head_at + head.size();
        head_.default_name = !named;
        head_.name_at = named ? static_cast<std::size_t>(lines_.name.data() - text.data()) : 0;
        head_.name_size = named ? lines_.name.size() : 0;
        head_.bare_colon = head.ends_with("data:");
    }

    std::size_t budget_, limit_;
    EventScanner scan_;
    EventBuffer buffer_;
    std::string scratch_;
    EventLines lines_;
    Head head_;
};

awaitable<AttemptOutcome> connect_sse_attempt_with_read_timeout(Supervisor& sup, std::uint16_t port) {
    using Kind = AttemptOutcome::Kind;
    unified_log(LogLevel::Info, "[sse-proxy] Subscription " + sup.key + " opening transport");
    net::LoopbackOpenOptions options;
    options.head_timeout = kSseReadTimeout;
    options.idle_timeout = kSseReadTimeout;
    net::Headers headers;
    headers.emplace_back("Accept", "text/event-stream");
    net::LoopbackClient client;
    std::string method = "GET", target(kSseStreamPath), no_body;
    auto opened = co_await client.open(port, std::move(method), std::move(target), std::move(headers),
                                       std::move(no_body), options);
    if (!opened) co_return AttemptOutcome{Kind::ConnectFailed, std::nullopt, "connect failed: " + opened.error()};
    auto reader = std::move(*opened);
    if (reader.status() < 200 || reader.status() > 299) {
        co_return AttemptOutcome{Kind::ConnectFailed, std::nullopt,
                                 "HTTP status " + std::to_string(reader.status()) + " " + reader.reason()};
    }
    const std::uint64_t transport = sup.state->next_transport_generation.fetch_add(1);
    unified_log(LogLevel::Info, "[sse-proxy] Subscription " + sup.key + " transport connected (transport_generation=" +
                                    std::to_string(transport) + ")");
    std::uint64_t chunks = 0;
    PendingEvents pending;
    EventWriter writer(sup.key, transport);
    EventSplitter splitter(kSseEventBudget);
    for (;;) {
        if (!sup.active->load()) co_return stopped_outcome();
        auto piece = co_await reader.next();
        if (!piece) {
            co_return AttemptOutcome{Kind::Disconnected, transport,
                                     "stream error after " + std::to_string(chunks) + " chunks: " + piece.error(),
                                     chunks > 0};
        }
        if (piece->empty()) {
            co_return AttemptOutcome{Kind::Disconnected, transport,
                                     "stream ended after " + std::to_string(chunks) + " chunks", chunks > 0};
        }
        ++chunks;
        // The events this piece completes are emitted together once it is used up, or before
        // the attempt ends on it.
        const auto handle = sup.handle ? sup.handle : sup.state->app ? sup.state->app->get() : nullptr;
        const auto fed = splitter.feed(*piece, [&](const EventLines* lines, bool plain) {
            if (!sup.active->load()) return false;
            if (lines) writer.write(handle, pending, *lines, plain);
            return true;
        });
        writer.flush(handle, pending);
        std::optional<AttemptOutcome> ended;
        if (fed.kind == EventSplitter::Fed::Stopped) ended = stopped_outcome();
        if (fed.kind == EventSplitter::Fed::OverBudget)
            ended = AttemptOutcome{Kind::OverBudget, transport, {}, true, fed.observed};
        if (!emit_sse_events_if_current(sup, handle, pending))
            co_return stopped_outcome();
        if (ended) co_return std::move(*ended);
    }
}

awaitable<void> clean_own_entry(Supervisor& sup) {
    unified_log(LogLevel::Debug, "[sse-proxy] Subscription " + sup.key + " supervisor stopped");
    std::lock_guard guard(sup.state->mutex);
    auto it = sup.state->connections.find(sup.key);
    if (it == sup.state->connections.end()) co_return;
    if (it->second.generation == sup.generation) {
        it->second.active->store(false);
        sup.state->connections.erase(it);   // the handle is released, not aborted: this is the task
        unified_log(LogLevel::Debug, "[sse-proxy] Subscription " + sup.key + " cleaned own entry (gen=" +
                                         std::to_string(sup.generation) + ")");
    } else {
        unified_log(LogLevel::Debug, "[sse-proxy] Subscription " + sup.key + " task exit (gen=" +
                                         std::to_string(sup.generation) + ") superseded by gen=" +
                                         std::to_string(it->second.generation) + "; not clearing");
    }
}

awaitable<void> run_sse_supervisor(std::shared_ptr<Supervisor> sup_ptr) {
    using Kind = AttemptOutcome::Kind;
    auto& sup = *sup_ptr;
    // The task begins from the loop's queue, never inside start_sse_proxy, which holds the map's
    // lock while it spawns it.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    for (;;) {
        if (!sup.active->load()) break;
        auto resolved = sup.sidecars->resolve_session_sidecar_for_frontend_owner(sup.hint, sup.owner);
        if (!resolved) {
            sup.attempt = saturating_increment(sup.attempt);
            auto delay = sse_backoff_delay(sup.attempt);
            if (logs_retry(sup.attempt))
                unified_log(LogLevel::Warn, "[sse-proxy] Subscription " + sup.key + " waiting for Sidecar (attempt=" +
                                                std::to_string(sup.attempt) + ", retry_delay_ms=" +
                                                std::to_string(delay.count()) + "): " + resolved.error());
            co_await runtime::sleep_for(delay);
            continue;
        }
        const std::string base_url = "http://127.0.0.1:" + std::to_string(resolved->port);
        if (!sup.binding || *sup.binding != *resolved) {
            unified_log(LogLevel::Info, "[sse-proxy] Subscription " + sup.key + " resolved Sidecar endpoint " + base_url);
            sup.binding = *resolved;
        }
        auto outcome = co_await connect_sse_attempt_with_read_timeout(sup, resolved->port);
        // A stop aborts the read: nothing to report then.
        if (outcome.kind == Kind::Stopped || !sup.active->load()) break;
        if (outcome.kind == Kind::OverBudget) {
            sup.attempt = saturating_increment(sup.attempt);
            auto delay = sse_backoff_delay(sup.attempt);
            if (logs_retry(sup.attempt))
                unified_log(LogLevel::Warn,
                            "[sse-proxy] Subscription " + sup.key + " protocol event budget exceeded (transport_generation=" +
                                debug_optional(outcome.transport) + ", observed_bytes=" + std::to_string(outcome.observed) +
                                ", limit_bytes=" + std::to_string(kSseEventBudget) + ", attempt=" +
                                std::to_string(sup.attempt) + ", retry_delay_ms=" + std::to_string(delay.count()) + ")");
            co_await runtime::sleep_for(delay);
            continue;
        }
        sup.attempt = outcome.received ? 1 : saturating_increment(sup.attempt);
        auto delay = sse_backoff_delay(sup.attempt);
        if (logs_retry(sup.attempt))
            unified_log(LogLevel::Warn, "[sse-proxy] Subscription " + sup.key +
                                            " transport disconnected (transport_generation=" +
                                            debug_optional(outcome.transport) + ", attempt=" +
                                            std::to_string(sup.attempt) + ", retry_delay_ms=" +
                                            std::to_string(delay.count()) + "): " + outcome.error);
        co_await runtime::sleep_for(delay);
    }
    co_await clean_own_entry(sup);
}

void stop_connection(const std::string& key, SseConnection& connection) {
    connection.active->store(false);
    if (connection.task) connection.task->abort();
    unified_log(LogLevel::Info, "[sse-proxy] Stopped subscription " + key);
}

} // namespace

Result<SidecarOwner> frontend_sidecar_owner(std::string_view owner_type, std::string owner_id) {
    if (owner_id.empty()) return error(std::string("SSE sidecar owner id must not be empty"));
    if (owner_type == "tab") return SidecarOwner::tab(std::move(owner_id));
    if (owner_type == "companion") return SidecarOwner::companion(std::move(owner_id));
    return error("Unsupported SSE sidecar owner type: " + std::string(owner_type));
}

SseTake take_next_sse_event(std::string& buffer, std::size_t budget) {
    EventBuffer b;
    b.bytes = std::move(buffer);
    auto took = take_event(b, budget);
    buffer = b.bytes.substr(b.start);
    return took;
}

std::vector<std::size_t> sse_scan_widths() {
    std::vector<std::size_t> widths{16};
    if (event_scanner(64) != event_scanner(16)) widths.push_back(64);
    return widths;
}

std::vector<SseSplit> split_sse_pieces(const std::vector<std::string_view>& pieces, std::size_t budget,
                                       std::size_t scan_width) {
    std::vector<SseSplit> out;
    split_sse_pieces_into(out, pieces, budget, scan_width);
    return out;
}

void split_sse_pieces_into(std::vector<SseSplit>& out, const std::vector<std::string_view>& pieces, std::size_t budget,
                           std::size_t scan_width) {
    out.clear();
    EventSplitter splitter(budget, scan_width);
    for (auto piece : pieces) {
        const auto fed = splitter.feed(piece, [&](const EventLines* lines, bool plain) {
            if (!lines) return true;
            SseSplitEvent event{std::string(lines->name), {}};
            append_event_data(event.data_json, *lines, plain);
            out.emplace_back(std::move(event));
            return true;
        });
        if (fed.kind == EventSplitter::Fed::OverBudget) {
            out.emplace_back(SseOverBudget{fed.observed});
            break;
        }
    }
}

std::optional<ParsedSseEvent> parse_sse_event(std::string_view block) {
    EventLines lines;
    if (!parse_event_lines(block, lines)) return std::nullopt;
    ParsedSseEvent out{std::string(lines.name), {}};
    for (std::size_t i = 0; i < lines.data.size(); ++i) {
        if (i > 0) out.data += '\n';
        out.data.append(lines.data[i]);
    }
    return out;
}

std::chrono::milliseconds sse_backoff_delay(std::uint32_t attempt) {
    const std::uint32_t shift = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 20);
    return std::min(kSseBackoffBase * (std::int64_t{1} << shift), kSseBackoffCap);
}

awaitable<Result<void>> start_sse_proxy(std::shared_ptr<SseProxyState> state, sidecar::SharedSidecarState sidecars,
                                        std::shared_ptr<core::AppHandle> handle, std::string connection_key,
                                        std::string session_hint, std::string owner_type, std::string owner_id) {
    if (connection_key.empty()) co_return error(std::string("SSE connection key must not be empty"));
    if (session_hint.empty()) co_return error(std::string("SSE session id hint must not be empty"));
    PM_CO_TRY(auto owner, frontend_sidecar_owner(owner_type, std::move(owner_id)));
    std::lock_guard guard(state->mutex);
    auto it = state->connections.find(connection_key);
    if (it != state->connections.end()) {
        auto& old = it->second;
        if (old.active->load() && old.task && !old.task->is_finished() && old.session_hint == session_hint &&
            old.owner == owner) {
            unified_log(LogLevel::Debug, "[sse-proxy] Subscription " + connection_key + " already active for hint " +
                                             session_hint + " and owner " + owner.text());
            co_return ok();
        }
        unified_log(LogLevel::Debug, "[sse-proxy] Replacing subscription " + connection_key + " (old_gen=" +
                                         std::to_string(old.generation) + ", old_hint=" + old.session_hint +
                                         ", old_owner=" + old.owner.text() + ")");
        old.active->store(false);
        if (old.task) old.task->abort();
        state->connections.erase(it);
    }
    auto sup = std::make_shared<Supervisor>();
    sup->handle = std::move(handle);
    sup->state = state;
    sup->sidecars = std::move(sidecars);
    sup->key = connection_key;
    sup->hint = session_hint;
    sup->owner = owner;
    sup->generation = state->next_subscription_generation.fetch_add(1);
    sup->active = std::make_shared<std::atomic<bool>>(true);
    SseConnection connection{owner, session_hint, sup->active, sup->generation, std::nullopt};
    const auto generation = sup->generation;
    // On the loop of the connections its events leave through, if one holds them: the stream's
    // reads, their framing and the writes to the pages then run on one thread.
    const auto target = sup->handle ? sup->handle : state->app ? state->app->get() : nullptr;
    const runtime::Loop loop = target ? target->event_loop() : runtime::Loop();
    auto task = runtime::spawn(loop ? loop : runtime::this_or_next_loop(), run_sse_supervisor(std::move(sup)),
                               "sse-supervisor:" + connection_key);
    connection.task = std::move(task);
    state->connections.insert_or_assign(connection_key, std::move(connection));
    unified_log(LogLevel::Info, "[sse-proxy] Installed subscription " + connection_key + " (gen=" +
                                    std::to_string(generation) + ", hint=" + session_hint + ", owner=" + owner.text() +
                                    ")");
    co_return ok();
}

awaitable<void> stop_sse_proxy(std::shared_ptr<SseProxyState> state, std::string connection_key) {
    std::lock_guard guard(state->mutex);
    auto it = state->connections.find(connection_key);
    if (it == state->connections.end()) co_return;
    stop_connection(connection_key, it->second);
    state->connections.erase(it);
}

awaitable<void> stop_all_sse_proxies(std::shared_ptr<SseProxyState> state) {
    std::lock_guard guard(state->mutex);
    auto taken = std::move(state->connections);
    state->connections.clear();
    for (auto& [key, connection] : taken) stop_connection(key, connection);
    co_return;
}

} // namespace pm::bridges
