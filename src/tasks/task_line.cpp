// The line of a task, written and read back without a JSON tree: the keys in record order with
// nothing between the tokens, every value in the one form the JSON writer gives it. The reader
// declines anything else (spacing, another order, an unknown key, an escape the writer does not
// use, a number with a fraction or a leading zero), and the caller reads the line the long way.
#include "tasks/task.hpp"

#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "pm/strings.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

namespace pm::tasks {

namespace {

// Appends what the JSON writer gives for each value; `exact` turns false where reading it back
// would give another value than the one written.
class LineWriter {
public:
    // The string is held by reference and only appended to, so it must outlive the writer, and
    // whatever it already holds stays in front.
    explicit LineWriter(std::string& out) : out_(out) {}
    // Starts true and is never set back to true, so a single value that would read back
    // differently marks the whole line.
    bool exact() const { return exact_; }

    // Appends without quotes or escapes, so it is for punctuation, keys and fixed words spelled
    // out in the code, not for text held in a task.
    void raw(std::string_view text) { out_ += text; }
    void string(std::string_view text) {
        if (!is_valid_utf8(text)) {
            // Written with the bytes replaced as dump() replaces them.
            exact_ = false;
            append_json_string(out_, text);
            return;
        }
        out_ += '"';
        append_json_string_body(out_, text);
        out_ += '"';
    }
    template <class E>
    void word(E value) {
        // The name goes in unescaped, so to_string must not give a quote or a backslash: word() in
        // the reader ends at the first quote and declines a backslash.
        out_ += '"';
        out_ += to_string(value);
        out_ += '"';
    }
    template <class I>
    void integer(I value) {
        // The longest 64-bit value takes 20 characters, as in -9223372036854775808. to_chars
        // writes no terminating null, so the returned end pointer is what marks the length.
        char digits[24];
        auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        out_.append(digits, end);
    }
    void boolean(bool value) { out_ += value ? "true" : "false"; }
    void strings(const std::vector<std::string>& list) {
        out_ += '[';
        for (std::size_t i = 0; i < list.size(); ++i) {
            // The comma goes before each element but the first, so an empty list comes out as []
            // and no comma trails.
            if (i > 0) out_ += ',';
            string(list[i]);
        }
        out_ += ']';
    }
    void json_text(const std::string& text) {
        // Held as the compact text of a value read or built here, so it parses.
        const std::string written = dump_compact(parse_ordered_json(text).value_or(OrderedJson()));
        // Text held with spaces, such as { "a": 1 }, is written compact and so differs from what
        // was held; text that does not parse is replaced by a default OrderedJson. The comparison
        // catches both.
        if (written != text) exact_ = false;
        out_ += written;
    }

    // ,"key": and the value, where there is one.
    void opt_string(std::string_view key, const std::optional<std::string>& value) {
        // Only an absent value is left out. A present empty string is still written, as the key
        // followed by "", so the two stay distinct when read back.
        if (!value) return;
        raw(key);
        string(*value);
    }
    template <class I>
    void opt_integer(std::string_view key, const std::optional<I>& value) {
        // A present zero is written like any other number; only absence drops the key.
        if (!value) return;
        raw(key);
        integer(*value);
    }
    template <class E>
    void opt_word(std::string_view key, const std::optional<E>& value) {
        if (!value) return;
        raw(key);
        word(*value);
    }

private:
    std::string& out_;
    bool exact_ = true;
};

// Must stay in step with read_transition, which expects these keys in this order and treats only
// message and source as optional.
void write_transition(LineWriter& w, const StatusTransition& t) {
    w.raw(R"({"from":)");
    // Unlike the optional members, this key is written even without a value, as null, and the
    // reader insists on finding it.
    if (t.from) w.word(*t.from);
    else w.raw("null");
    w.raw(R"(,"to":)");
    w.word(t.to);
    w.raw(R"(,"at":)");
    w.integer(t.at);
    w.raw(R"(,"actor":)");
    w.word(t.actor);
    w.opt_string(R"(,"message":)", t.message);
    w.opt_word(R"(,"source":)", t.source);
    w.raw("}");
}

// Each key here starts with a comma because workspacePath has already been written in front of it.
// The order is the one read_settings follows, so a key that is added or moved must change in both
// places.
void write_settings(LineWriter& w, const Task& t) {
    w.raw(R"(,"executionMode":)");
    w.word(t.execution_mode);
    w.opt_word(R"(,"runMode":)", t.run_mode);
    if (t.end_conditions) {
        w.raw(R"(,"endConditions":{)");
        // The two optional members carry their comma behind them, since aiCanExit always follows.
        // A deadline of 5 without a maximum gives {"deadline":5,"aiCanExit":true}, with no comma
        // to remove when both are absent.
        if (t.end_conditions->deadline) {
            w.raw(R"("deadline":)");
            w.integer(*t.end_conditions->deadline);
            w.raw(",");
        }
        if (t.end_conditions->max_executions) {
            w.raw(R"("maxExecutions":)");
            w.integer(*t.end_conditions->max_executions);
            w.raw(",");
        }
        w.raw(R"("aiCanExit":)");
        w.boolean(t.end_conditions->ai_can_exit);
        w.raw("}");
    }
    w.opt_integer(R"(,"intervalMinutes":)", t.interval_minutes);
    w.opt_string(R"(,"cronExpression":)", t.cron_expression);
    w.opt_string(R"(,"cronTimezone":)", t.cron_timezone);
    w.opt_string(R"(,"startAt":)", t.start_at);
    if (t.recurring_window) {
        w.raw(R"(,"recurringWindow":{"timezone":)");
        w.string(t.recurring_window->timezone);
        w.raw(R"(,"start":)");
        w.string(t.recurring_window->start);
        w.raw(R"(,"end":)");
        w.string(t.recurring_window->end);
        w.raw("}");
    }
    w.opt_integer(R"(,"dispatchAt":)", t.dispatch_at);
    w.opt_string(R"(,"model":)", t.model);
    w.opt_string(R"(,"providerId":)", t.provider_id);
    w.opt_string(R"(,"permissionMode":)", t.permission_mode);
    w.opt_string(R"(,"preselectedSessionId":)", t.preselected_session_id);
    w.opt_string(R"(,"runtime":)", t.runtime);
    if (t.runtime_config) {
        w.raw(R"(,"runtimeConfig":)");
        // The config goes in as a nested JSON value, not as a quoted string, which is why the
        // reader takes it back with value_text() and not string().
        w.json_text(*t.runtime_config);
    }
    // An absent list writes no key and an empty one writes [], so the difference between the two
    // survives the round trip.
    if (t.mcp_enabled_servers) {
        w.raw(R"(,"mcpEnabledServers":)");
        w.strings(*t.mcp_enabled_servers);
    }
    w.opt_string(R"(,"managedKind":)", t.managed_kind);
    w.opt_string(R"(,"sourceThoughtId":)", t.source_thought_id);
}

} // namespace

// Besides the line, this tells the caller through reads_back whether every value was written
// exactly as held. The keys and their order are a contract with read_task_line: a change on one
// side alone makes the reader decline the lines.
std::string task_to_compact_json(const Task& t, bool& reads_back) {
    std::string out;
    // Only a starting capacity to save regrowth; longer lines still grow the string.
    out.reserve(512);
    LineWriter w(out);
    w.raw(R"({"id":)");
    w.string(t.id);
    w.raw(R"(,"name":)");
    w.string(t.name);
    w.raw(R"(,"executor":)");
    w.word(t.executor);
    w.opt_string(R"(,"description":)", t.description);
    w.raw(R"(,"workspaceId":)");
    w.string(t.workspace_id);
    w.raw(R"(,"workspacePath":)");
    w.string(t.workspace_path);
    write_settings(w, t);
    w.raw(R"(,"sessionIds":)");
    w.strings(t.session_ids);
    w.raw(R"(,"status":)");
    w.word(t.status);
    w.raw(R"(,"tags":)");
    w.strings(t.tags);
    w.raw(R"(,"createdAt":)");
    w.integer(t.created_at);
    w.raw(R"(,"updatedAt":)");
    w.integer(t.updated_at);
    w.opt_integer(R"(,"lastExecutedAt":)", t.last_executed_at);
    w.opt_integer(R"(,"lastScheduledAt":)", t.last_scheduled_at);
    w.raw(R"(,"executionCount":)");
    w.integer(t.execution_count);
    w.raw(R"(,"statusHistory":[)");
    for (std::size_t i = 0; i < t.status_history.size(); ++i) {
        if (i > 0) w.raw(",");
        write_transition(w, t.status_history[i]);
    }
    w.raw("]");
    if (t.notification) {
        w.raw(R"(,"notification":{"desktop":)");
        w.boolean(t.notification->desktop);
        w.opt_string(R"(,"botChannelId":)", t.notification->bot_channel_id);
        w.opt_string(R"(,"botThread":)", t.notification->bot_thread);
        if (t.notification->events) {
            w.raw(R"(,"events":)");
            w.strings(*t.notification->events);
        }
        w.raw("}");
    }
    w.raw(R"(,"dispatchOrigin":)");
    w.word(t.dispatch_origin);
    if (t.external_source) {
        w.raw(R"(,"externalSource":{"type":)");
        w.word(t.external_source->type);
        w.opt_string(R"(,"spaceId":)", t.external_source->space_id);
        w.raw(R"(,"issueId":)");
        w.string(t.external_source->issue_id);
        w.opt_string(R"(,"claimId":)", t.external_source->claim_id);
        w.opt_string(R"(,"deliveryId":)", t.external_source->delivery_id);
        w.raw("}");
    }
    // Only a set flag is written. The reader matches the key and true as one literal, so a line
    // with "deleted":false is declined.
    if (t.deleted) w.raw(R"(,"deleted":true)");
    w.opt_integer(R"(,"deletedAt":)", t.deleted_at);
    w.raw("}");
    // Taken after the last value, because a string or config anywhere in the line can still clear
    // the flag.
    reads_back = w.exact();
    return out;
}

std::string task_to_compact_json(const Task& task) {
    // For callers that want only the text; the answer about reading back is dropped.
    bool reads_back = false;
    return task_to_compact_json(task, reads_back);
}

namespace {

class LineReader {
public:
    // Only a view is kept, so the line's bytes must stay alive and unchanged while the reader is
    // in use.
    explicit LineReader(std::string_view line) : s_(line) {}

    // Reading is complete only here: without this test, bytes after the closing brace, even a
    // newline, would go unnoticed.
    bool at_end() const { return i_ == s_.size(); }

    bool literal(std::string_view text) {
        // The length is compared first so that memcmp stays inside the line. The index moves only
        // on a match, which lets callers try one text and then another at the same place. Other
        // methods may fail partway, leaving the index and the output half done, so their false has
        // to end the whole read.
        if (s_.size() - i_ < text.size() || std::memcmp(s_.data() + i_, text.data(), text.size()) != 0) return false;
        i_ += text.size();
        return true;
    }

    // A string as the writer escapes it: '"', '\\' and the control bytes, with the short escapes
    // where JSON has them and \u00xx (lower-case hex) for the others; every other byte as it is.
    bool string(std::string& out) {
        if (!literal("\"")) return false;
        out.clear();
        // Start of the bytes not yet copied. Plain bytes are only stepped over and then appended
        // in one go when a quote or an escape ends the run.
        std::size_t run = i_;
        for (;;) {
            // Eight bytes at a time while none of them is '"', '\\' or a control byte.
            while (s_.size() - i_ >= 8) {
                // Copied with memcpy because the index may sit at an address not aligned for a
                // 64-bit load. A hit says only that one of the eight bytes matches; the byte loop
                // below finds which.
                std::uint64_t v;
                std::memcpy(&v, s_.data() + i_, 8);
                if (may_end_a_run(v)) break;
                i_ += 8;
            }
            while (i_ < s_.size()) {
                // Without the unsigned cast, bytes from 0x80 up could be negative as char and pass
                // for control bytes, and text beyond ASCII would be declined.
                const auto c = static_cast<unsigned char>(s_[i_]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++i_;
            }
            // The line ended before the closing quote.
            if (i_ >= s_.size()) return false;
            const char c = s_[i_];
            if (c == '"') {
                out.append(s_.data() + run, i_ - run);
                ++i_;
                return true;
            }
            // A backslash as the very last byte is declined here too, since the next step reads
            // the byte after it.
            if (c != '\\' || i_ + 1 >= s_.size()) return false;  // a raw control byte
            out.append(s_.data() + run, i_ - run);
            const char e = s_[i_ + 1];
            i_ += 2;
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case 'b': out += '\b'; break;
            case 't': out += '\t'; break;
            case 'n': out += '\n'; break;
            case 'f': out += '\f'; break;
            case 'r': out += '\r'; break;
            case 'u': {
                // Four digits must remain before any is looked at, and the first two have to be
                // zero because only control bytes are written this way.
                if (s_.size() - i_ < 4 || s_[i_] != '0' || s_[i_ + 1] != '0') return false;
                const int high = hex_digit(s_[i_ + 2]), low = hex_digit(s_[i_ + 3]);
                if (high < 0 || high > 1 || low < 0) return false;
                const char byte = static_cast<char>(high * 16 + low);
                // The writer gives these their short escapes.
                if (byte == '\b' || byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r') return false;
                out += byte;
                i_ += 4;
                break;
            }
            default: return false;  // "\/" and the others: not what the writer gives
            }
            // The next run starts behind the escape, whose decoded byte is already in the output.
            run = i_;
        }
    }

    template <class E>
    bool word(E& out, Result<E> (*parse)(std::string_view)) {
        if (!literal("\"")) return false;
        const std::size_t start = i_;
        while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\') ++i_;
        // Stopping at a backslash or at the end of the line is a failure, so the parser only sees
        // names that need no unescaping.
        if (i_ >= s_.size() || s_[i_] != '"') return false;
        auto value = parse(s_.substr(start, i_ - start));
        ++i_;
        // A name the parser does not know declines the line and leaves the output untouched.
        if (!value) return false;
        out = *value;
        return true;
    }

    // Decimal digits with no leading zero, a '-' before all but zero.
    bool int64(std::int64_t& out) {
        // A fraction or exponent is not looked for here: for 12.5 the digits end after 12, and the
        // literal expected next then fails on the point.
        const bool negative = literal("-");
        std::uint64_t magnitude = 0;
        if (!digits(magnitude)) return false;
        constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (negative) {
            // Minus zero is declined, as the writer never gives it. The negative range reaches one
            // further than the positive, hence kMax + 1.
            if (magnitude == 0 || magnitude > kMax + 1) return false;
            // The magnitude 9223372036854775808 does not fit in an int64, so it cannot be cast and
            // then negated; the lowest value is given directly.
            out = magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                        : -static_cast<std::int64_t>(magnitude);
        } else {
            if (magnitude > kMax) return false;
            out = static_cast<std::int64_t>(magnitude);
        }
        return true;
    }

    bool u32(std::uint32_t& out) {
        std::uint64_t value = 0;
        // Read as 64 bits first, so 4294967296 is seen as too large instead of wrapping to 0. A
        // minus sign fails too, as digits() does not accept one.
        if (!digits(value) || value > std::numeric_limits<std::uint32_t>::max()) return false;
        out = static_cast<std::uint32_t>(value);
        return true;
    }

    bool boolean(bool& out) {
        if (literal("true")) {
            out = true;
            return true;
        }
        if (literal("false")) {
            out = false;
            return true;
        }
        return false;
    }

    bool string_list(std::vector<std::string>& out) {
        if (!literal("[")) return false;
        out.clear();
        // The empty list is settled first because the loop below requires a string on every round,
        // which is also what declines a trailing comma as in ["a",].
        if (literal("]")) return true;
        do {
            // Each string is read straight into its place in the list, so a failure leaves a
            // partial element behind and the caller must discard the result.
            if (!string(out.emplace_back())) return false;
        } while (literal(","));
        return literal("]");
    }

    // Any JSON value the writer wrote, as its text.
    bool value_text(std::string& out) {
        // The value is taken by its extent, not parsed: strings are skipped whole and brackets are
        // only counted. For {"a":[1,2]} the depth goes 1, 2, 1, 0 and the loop ends behind the
        // last brace.
        const std::size_t start = i_;
        int depth = 0;
        do {
            if (i_ >= s_.size()) return false;
            const char c = s_[i_];
            if (c == '"') {
                // A backslash skips the byte after it, so an escaped quote does not end the
                // string, and brackets inside strings never reach the count.
                for (++i_; i_ < s_.size() && s_[i_] != '"'; ++i_)
                    if (s_[i_] == '\\') ++i_;
                // A backslash at the very end pushes the index one past the size, hence the >=
                // test. The false must end the read, because literal() subtracts the index from
                // the size.
                if (i_ >= s_.size()) return false;
                ++i_;
            } else if (c == '{' || c == '[') {
                ++depth;
                ++i_;
            } else if (c == '}' || c == ']') {
                // A closing bracket before anything was opened belongs to the enclosing object, so
                // there is no value here.
                if (depth == 0) return false;
                --depth;
                ++i_;
            } else if (depth > 0) {
                ++i_;
            } else {
                // A number, true, false or null.
                while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']') ++i_;
            }
        } while (depth > 0);
        // Nothing was consumed, as when a comma stands where the value should begin.
        if (i_ == start) return false;
        out.assign(s_.data() + start, i_ - start);
        return true;
    }

private:
    // Whether any of eight bytes may be '"', '\\' or below 0x20 (never false when one is).
    static bool may_end_a_run(std::uint64_t v) {
        constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
        // For a zero byte the subtraction gives 0xFF, whose high bit is set while the byte's own
        // is clear. A borrow starts only at a byte that is itself a hit, so it cannot turn eight
        // plain bytes into a match.
        auto has_zero = [&](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
        // The first term finds bytes below 0x20: 0x0A less 0x20 gives 0xEA with the high bit set,
        // while 0x61 gives 0x41 without it. The XOR turns a quote or a backslash into a zero byte
        // for has_zero.
        return ((v - 0x20 * kOnes) & ~v & kHigh) | has_zero(v ^ (0x22 * kOnes)) | has_zero(v ^ (0x5C * kOnes));
    }

    // Upper-case digits give -1, which keeps to the one form the writer uses.
    static int hex_digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    }

    // A run of digits in JSON's form (no leading zero) that fits.
    bool digits(std::uint64_t& out) {
        const std::size_t start = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        const std::string_view run = s_.substr(start, i_ - start);
        // A lone 0 passes, but 0 followed by more digits does not: 007 is declined.
        if (run.size() > 1 && run[0] == '0') return false;
        const auto value = parse_decimal(run);
        if (!value) return false;
        out = *value;
        return true;
    }

    std::string_view s_;
    // Next byte to read. It only moves forward, so a member that has been passed is not looked for
    // again.
    std::size_t i_ = 0;
};

// An optional member: absent, or its key and value.
template <class Read>
bool optional_member(LineReader& r, std::string_view key, Read read) {
    // Absence counts as success and leaves the output alone; once the key has matched, a bad value
    // fails the line. A repeated or misplaced key is skipped here and then fails at the next
    // required literal.
    return !r.literal(key) || read();
}

bool opt_string(LineReader& r, std::string_view key, std::optional<std::string>& out) {
    // emplace() runs only after the key has matched, so an absent member leaves the optional
    // empty.
    return optional_member(r, key, [&] { return r.string(out.emplace()); });
}

bool opt_int64(LineReader& r, std::string_view key, std::optional<std::int64_t>& out) {
    return optional_member(r, key, [&] { return r.int64(out.emplace()); });
}

bool read_transition(LineReader& r, StatusTransition& t) {
    if (!r.literal(R"({"from":)")) return false;
    // null is tried first and cannot be confused with a status, which starts with a quote. With
    // null nothing is emplaced, and from stays empty.
    if (!r.literal("null") && !r.word(t.from.emplace(), parse_task_status)) return false;
    return r.literal(R"(,"to":)") && r.word(t.to, parse_task_status) && r.literal(R"(,"at":)") && r.int64(t.at) &&
           r.literal(R"(,"actor":)") && r.word(t.actor, parse_actor) && opt_string(r, R"(,"message":)", t.message) &&
           optional_member(r, R"(,"source":)", [&] { return r.word(t.source.emplace(), parse_source); }) &&
           r.literal("}");
}

bool read_end_conditions(LineReader& r, TaskEndConditions& e) {
    // Mirrors the writer's trailing commas: each optional member consumes the comma behind it, so
    // aiCanExit can follow directly whichever of them are present.
    return r.literal("{") &&
           optional_member(r, R"("deadline":)", [&] { return r.int64(e.deadline.emplace()) && r.literal(","); }) &&
           optional_member(r, R"("maxExecutions":)",
                           [&] { return r.u32(e.max_executions.emplace()) && r.literal(","); }) &&
           r.literal(R"("aiCanExit":)") && r.boolean(e.ai_can_exit) && r.literal("}");
}

bool read_recurring_window(LineReader& r, RecurringWindow& w) {
    // A window has no optional parts: if one of the three strings is missing, the line is
    // declined.
    return r.literal(R"({"timezone":)") && r.string(w.timezone) && r.literal(R"(,"start":)") && r.string(w.start) &&
           r.literal(R"(,"end":)") && r.string(w.end) && r.literal("}");
}

bool read_notification(LineReader& r, NotificationConfig& n) {
    return r.literal(R"({"desktop":)") && r.boolean(n.desktop) && opt_string(r, R"(,"botChannelId":)", n.bot_channel_id) &&
           opt_string(r, R"(,"botThread":)", n.bot_thread) &&
           optional_member(r, R"(,"events":)", [&] { return r.string_list(n.events.emplace()); }) && r.literal("}");
}

bool read_external_source(LineReader& r, TaskExternalSource& s) {
    return r.literal(R"({"type":)") && r.word(s.type, parse_external_source_type) &&
           opt_string(r, R"(,"spaceId":)", s.space_id) && r.literal(R"(,"issueId":)") && r.string(s.issue_id) &&
           opt_string(r, R"(,"claimId":)", s.claim_id) && opt_string(r, R"(,"deliveryId":)", s.delivery_id) &&
           r.literal("}");
}

bool read_settings(LineReader& r, Task& t, TaskLineRuntimeConfig runtime_config) {
    // The chain follows write_settings key by key, and && keeps it in that order. Each key literal
    // includes its closing quote and colon, so "runtime" does not match the start of
    // "runtimeConfig".
    return r.literal(R"(,"executionMode":)") && r.word(t.execution_mode, parse_execution_mode) &&
           optional_member(r, R"(,"runMode":)", [&] { return r.word(t.run_mode.emplace(), parse_run_mode); }) &&
           optional_member(r, R"(,"endConditions":)", [&] { return read_end_conditions(r, t.end_conditions.emplace()); }) &&
           optional_member(r, R"(,"intervalMinutes":)", [&] { return r.u32(t.interval_minutes.emplace()); }) &&
           opt_string(r, R"(,"cronExpression":)", t.cron_expression) &&
           opt_string(r, R"(,"cronTimezone":)", t.cron_timezone) && opt_string(r, R"(,"startAt":)", t.start_at) &&
           optional_member(r, R"(,"recurringWindow":)",
                           [&] { return read_recurring_window(r, t.recurring_window.emplace()); }) &&
           opt_int64(r, R"(,"dispatchAt":)", t.dispatch_at) && opt_string(r, R"(,"model":)", t.model) &&
           opt_string(r, R"(,"providerId":)", t.provider_id) &&
           opt_string(r, R"(,"permissionMode":)", t.permission_mode) &&
           opt_string(r, R"(,"preselectedSessionId":)", t.preselected_session_id) &&
           opt_string(r, R"(,"runtime":)", t.runtime) &&
           optional_member(r, R"(,"runtimeConfig":)",
                           [&] {
                               // Without as_written, a line that holds this key is declined as a
                               // whole, because value_text() would take the config over unparsed.
                               // Lines without the key are read either way.
                               return runtime_config == TaskLineRuntimeConfig::as_written &&
                                      r.value_text(t.runtime_config.emplace());
                           }) &&
           optional_member(r, R"(,"mcpEnabledServers":)",
                           [&] { return r.string_list(t.mcp_enabled_servers.emplace()); }) &&
           opt_string(r, R"(,"managedKind":)", t.managed_kind) &&
           opt_string(r, R"(,"sourceThoughtId":)", t.source_thought_id);
}

} // namespace

std::optional<Task> read_task_line(std::string_view line, TaskLineRuntimeConfig runtime_config) {
    LineReader r(line);
    Task t;
    // One chain of &&, so the first mismatch stops everything after it and the order of the terms
    // is the order of keys in the line.
    const bool read =
        r.literal(R"({"id":)") && r.string(t.id) && r.literal(R"(,"name":)") && r.string(t.name) &&
        r.literal(R"(,"executor":)") && r.word(t.executor, parse_executor) &&
        opt_string(r, R"(,"description":)", t.description) && r.literal(R"(,"workspaceId":)") &&
        r.string(t.workspace_id) && r.literal(R"(,"workspacePath":)") && r.string(t.workspace_path) &&
        read_settings(r, t, runtime_config) && r.literal(R"(,"sessionIds":)") && r.string_list(t.session_ids) &&
        r.literal(R"(,"status":)") && r.word(t.status, parse_task_status) && r.literal(R"(,"tags":)") &&
        r.string_list(t.tags) && r.literal(R"(,"createdAt":)") && r.int64(t.created_at) &&
        r.literal(R"(,"updatedAt":)") && r.int64(t.updated_at) &&
        opt_int64(r, R"(,"lastExecutedAt":)", t.last_executed_at) &&
        opt_int64(r, R"(,"lastScheduledAt":)", t.last_scheduled_at) && r.literal(R"(,"executionCount":)") &&
        r.u32(t.execution_count) && r.literal(R"(,"statusHistory":[)") &&
        (r.literal("]") || [&] {
            do {
                // Each entry is appended first and filled in place. An empty history never gets
                // here, as its closing bracket was matched before the loop.
                if (!read_transition(r, t.status_history.emplace_back())) return false;
            } while (r.literal(","));
            return r.literal("]");
        }()) &&
        optional_member(r, R"(,"notification":)", [&] { return read_notification(r, t.notification.emplace()); }) &&
        r.literal(R"(,"dispatchOrigin":)") && r.word(t.dispatch_origin, parse_dispatch_origin) &&
        optional_member(r, R"(,"externalSource":)",
                        [&] { return read_external_source(r, t.external_source.emplace()); }) &&
        optional_member(r, R"(,"deleted":true)", [&] { return t.deleted = true; }) && opt_int64(r, R"(,"deletedAt":)", t.deleted_at) &&
        r.literal("}") && r.at_end();
    // The half-filled task is dropped, so a caller gets either a complete task or none.
    if (!read) return std::nullopt;
    return t;
}

} // namespace pm::tasks
