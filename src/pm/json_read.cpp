/*
 * Turns JSON text into value trees and reads typed fields out of them, reporting failures as error
 * results that carry a position or a field path. Text passes through a SAX handler that limits
 * nesting and can refuse duplicate keys, while a second handler picks out one top-level scalar
 * without building a tree. The field getters share a few templates that look up a member, settle
 * what absent and null mean, and then call a converter for the type. JsonFields wraps the same
 * getters around one object and its path, and adds a second style of error texts modelled on
 * serde.
 */
#include "pm/json_read.hpp"

#include "pm/json.hpp"
#include "pm/json_write.hpp"

#include <limits>
#include <set>

namespace pm {
namespace {

// nlohmann counts a newline into the line after it, so an error just before one reads "line 3, column 0";
// the position is recomputed from the byte offset to name the last character read.
std::string parse_error_text(std::string_view text, const nlohmann::json::exception& e) {
    // The library's text has the form "... at line L, column C: detail". Looking for ": " only
    // after "column " drops the prefix along with its position; a message without that pattern is
    // kept whole.
    std::string_view what = e.what();
    auto column = what.find("column ");
    auto colon = column == std::string_view::npos ? column : what.find(": ", column);
    std::string_view detail = colon == std::string_view::npos ? what : what.substr(colon + 2);
    // The library quotes the text it read last ("; last read: '...'"): from a torn settings file
    // that is a piece of a token, which must not reach a log line.
    std::string kept(detail);
    // Cuts from the quote marker up to the closing quote, but keeps what the parser expected: "bad
    // literal; last read: 'tru'; expected '}'" becomes "bad literal; expected '}'". The search for
    // the tail runs from the back because the quoted token can hold quotes itself.
    if (auto quoted = kept.find("; last read: '"); quoted != std::string::npos) {
        auto expected = kept.rfind("'; expected ");
        kept = kept.substr(0, quoted) +
               (expected != std::string::npos && expected > quoted ? kept.substr(expected + 1) : std::string());
    }
    // Only parse_error carries a byte offset. Other exceptions, such as the out_of_range raised
    // for a number too big for a double, are reported without a position.
    const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&e);
    if (!parse) return "invalid JSON: " + kept;
    // byte counts the characters read, starting at 1, so the last one read has index byte - 1. For
    // the text "{", newline, "1}" and byte 3, at is 2, the newline at index 1 sets line to 2 and
    // line_start to 2, and the column is 1. An offset past the end, as when the input stops early,
    // is clamped to the text size. Columns count bytes, not characters.
    std::size_t at = parse->byte > 0 ? parse->byte - 1 : 0;
    if (at > text.size()) at = text.size();
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < at; ++i)
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    return "invalid JSON at line " + std::to_string(line) + ", column " + std::to_string(at - line_start + 1) + ": " + kept;
}

// Builds the DOM through nlohmann's own SAX DOM builder (iterative, as fast as J::parse), refusing
// nesting past kMaxJsonDepth and, when Strict, a key seen before in the same object.
template <class J, bool Strict>
class DomSax {
public:
    using Dom = nlohmann::detail::json_sax_dom_parser<J>;
    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;

    // Both arguments are kept by reference, so the root and the text must outlive the handler. The
    // text has to be the same bytes the parser reads, or the offsets in errors would point
    // elsewhere.
    DomSax(J& root, std::string_view text) : dom_(root, false), text_(text) {}

    // Every value event calls value() first, so that an element is counted in its array before the
    // builder stores it. Returning false from an event makes the parser stop.
    bool null() { return value() && dom_.null(); }
    bool boolean(bool v) { return value() && dom_.boolean(v); }
    bool number_integer(number_integer_t v) { return value() && dom_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) { return value() && dom_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& s) { return value() && dom_.number_float(v, s); }
    bool string(string_t& v) { return value() && dom_.string(v); }
    bool binary(binary_t& v) { return value() && dom_.binary(v); }

    bool start_object(std::size_t len) {
        // The order matters: value() must see the parent's frame, to count this container as an
        // element of it, before the container's own frame is pushed. The outermost container is
        // level 1, and one at exactly kMaxJsonDepth is still accepted.
        if (!value() || !deeper()) return false;
        if constexpr (Strict) frames_.push_back(Frame{true, {}, {}, 0});
        return dom_.start_object(len);
    }
    bool key(string_t& k) {
        if constexpr (Strict) {
            // A key event comes only between start_object and end_object, so the back frame exists
            // and belongs to the object that holds the key.
            Frame& top = frames_.back();
            // In `{"a":[{"b":1,"b":2}]}` the second b fails to insert, and the error reads
            // "duplicate key a[0].b". Without Strict no check is made and the later value replaces
            // the earlier one.
            if (!top.keys.insert(k).second) {
                error_ = "duplicate key " + json_path(container_path(), std::string_view(k));
                return false;
            }
            top.key = k;
        }
        return dom_.key(k);
    }
    bool end_object() {
        // Undoes the step taken in deeper(), so depth_ measures the current nesting and not the
        // number of containers seen; siblings do not add up.
        --depth_;
        if constexpr (Strict) frames_.pop_back();
        return dom_.end_object();
    }
    bool start_array(std::size_t len) {
        if (!value() || !deeper()) return false;
        if constexpr (Strict) frames_.push_back(Frame{false, {}, {}, 0});
        return dom_.start_array(len);
    }
    bool end_array() {
        --depth_;
        if constexpr (Strict) frames_.pop_back();
        return dom_.end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        // Called by the parser with differing exception types, hence the template. The text is
        // built here because the parser then just returns false, and error_text() is all the
        // caller has left to report.
        error_ = parse_error_text(text_, e);
        return false;
    }

    const std::string& error_text() const { return error_; }

private:
    // One frame stands for each open container in Strict mode, outermost first. Without Strict
    // none are pushed, so the key sets cost nothing.
    struct Frame {
        bool object;
        // The keys of one object only: the same name in a nested or sibling object has its own
        // frame and is no duplicate.
        std::set<std::string, std::less<>> keys;
        std::string key;         // in an object: the key of the current member
        std::size_t next_index;  // in an array: the index the next element gets
    };

    // Deep documents would overflow the stack later, in every recursive copy, comparison and dump.
    bool deeper() {
        if (++depth_ <= kMaxJsonDepth) return true;
        error_ = "invalid JSON: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
        return false;
    }

    // Counts array elements, so a path can name them.
    bool value() {
        if constexpr (Strict) {
            // next_index therefore already points past the element being read, which is why
            // container_path() subtracts 1. Members of an object are not counted, since key()
            // names them.
            if (!frames_.empty() && !frames_.back().object) ++frames_.back().next_index;
        }
        // The constant true lets the event methods chain this call in front of the builder's with
        // &&.
        return true;
    }

    // Path of the innermost open container.
    std::string container_path() const {
        std::string path;
        // The last frame is left out because its own key or index names something inside the
        // innermost container. With frames for the root object (key a), an array (next_index 1)
        // and an inner object, the path grows from "a" to "a[0]".
        for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
            const Frame& f = frames_[i];
            // An array frame below the top has at least one element counted, the container opened
            // in it, so next_index - 1 does not wrap below zero.
            path = f.object ? json_path(path, std::string_view(f.key)) : json_path(path, f.next_index - 1);
        }
        return path;
    }

    Dom dom_;
    std::string_view text_;
    std::size_t depth_ = 0;
    std::vector<Frame> frames_;
    std::string error_;
};

// The library's lexer takes a NUL byte for the end of the text, so `{"a":1}<NUL>{"b":2}` would
// read as its first object. A copy with each NUL outside a string turned into another control
// byte fails where that byte stands, as any stray byte does; one inside a string is refused by
// the lexer itself, as an unescaped control character.
std::optional<std::string> without_nul_ends(std::string_view text) {
    // Text without a NUL, the usual case, needs no copy; the caller then keeps using its own view.
    if (text.find('\0') == std::string_view::npos) return std::nullopt;
    std::string copy(text);
    bool in_string = false;
    for (std::size_t i = 0; i < copy.size(); ++i) {
        const char c = copy[i];
        if (in_string) {
            // Skips the escaped character, so that the quote in `\"` does not end the string.
            // After a backslash at the very end, i passes the size and the loop stops.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '\0') {
            // One byte replaces one byte, so offsets in the copy match those in the original text
            // and error positions stay right.
            copy[i] = '\x01';
        }
    }
    return copy;
}

template <class J, bool Strict>
Result<J> parse_with_limit(std::string_view text) {
    // The copy must live until the function returns: from the next line on, text may be a view
    // into it, and the handler holds that view too.
    const std::optional<std::string> whole = without_nul_ends(text);
    if (whole) text = *whole;
    J root;
    DomSax<J, Strict> sax(root, text);
    bool parsed = false;
    try {
        // The last argument demands that the input ends after the first value, so `{"a":1} x` is
        // refused. Syntax errors, duplicate keys and excess depth show up as false, not as
        // exceptions.
        parsed = J::sax_parse(text, &sax, nlohmann::json::input_format_t::json, true);
    } catch (const nlohmann::json::exception& e) {
        // Catches what the tree builder itself throws, so that no library exception leaves through
        // a function that returns a Result.
        return error(parse_error_text(text, e));
    }
    // The root may be partly built at this point and is dropped; a caller sees either a whole
    // document or an error.
    if (!parsed) return error(sax.error_text().empty() ? std::string("invalid JSON") : sax.error_text());
    return root;
}

// Reads one member of the top-level object without building anything else, so it works on a
// document too deep (or too broken further on) to parse.
class MemberPeek {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // Keeps only a view of the wanted key, which must stay valid while parsing runs.
    explicit MemberPeek(std::string_view wanted) : wanted_(wanted) {}

    bool null() { return scalar(Json(nullptr)); }
    bool boolean(bool v) { return scalar(Json(v)); }
    bool number_integer(number_integer_t v) { return scalar(Json(v)); }
    bool number_unsigned(number_unsigned_t v) { return scalar(Json(v)); }
    bool number_float(number_float_t v, const string_t&) { return scalar(Json(v)); }
    bool string(string_t& v) { return scalar(Json(v)); }
    bool binary(binary_t&) { return scalar(Json()); }
    bool start_object(std::size_t) { return open(); }
    bool key(string_t& k) {
        // Set anew for each key, so a nested key of the same name does not match: in
        // `{"x":{"id":1},"id":2}` the inner id is seen at depth 2 and the peek yields 2.
        at_wanted_ = depth_ == 1 && k == wanted_;
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) {
        if (depth_ == 0) return false;  // not an object
        return open();
    }
    bool end_array() { return close(); }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        return false;
    }

    // Stays empty when the member is absent or no scalar. A member that is null gives a filled
    // optional holding a JSON null, so the two cases can be told apart.
    std::optional<Json> found;

private:
    bool scalar(Json v) {
        if (depth_ == 1 && at_wanted_) {
            found = std::move(v);
            // Stopping at the first match means the rest is not read: for the key id,
            // `{"id":7,"x":[[` still gives 7. With a repeated key the first scalar wins, unlike in
            // parse_json, where the last one does.
            return false;  // done
        }
        // At depth 0 the whole document is a scalar and has no members, so parsing ends.
        return depth_ > 0;
    }
    bool open() {
        if (depth_ == 1 && at_wanted_) return false;  // the member is no scalar
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        at_wanted_ = false;
        // False once the top-level object closes, which ends the parse before anything that
        // follows it.
        return depth_ > 0;
    }

    std::string_view wanted_;
    std::size_t depth_ = 0;
    bool at_wanted_ = false;
};

std::string shown_path(std::string_view path) { return path.empty() ? std::string("(root)") : std::string(path); }

// The pointer leads into obj and holds only as long as obj lives and the member is not removed.
// Null means absent; a member whose value is null gives a pointer to that null.
const Json* member(const Json& obj, std::string_view key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::string serde_found(const Json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    // Has to come before the signed test, because is_number_integer() is true for unsigned values
    // as well, and reading those above the int64 maximum as signed would print a negative number.
    if (v.is_number_unsigned()) return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    if (v.is_number_integer()) return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    if (v.is_number_float()) return "floating point `" + dump_compact(v) + "`";
    if (v.is_string()) return "string " + dump_compact(v);
    if (v.is_array()) return "sequence";
    return "map";
}

// An unsigned integer of `bits` bits in serde texts: a negative or too large integer is an invalid
// value, anything else an invalid type.
Result<std::uint64_t> serde_unsigned(const Json& v, std::uint64_t max, std::string_view width) {
    // The parser stores non-negative integers as unsigned, but a value built in code from a signed
    // int may be a non-negative signed one, so both kinds are accepted. With a max of 4294967295,
    // the integers 4294967296 and -1 give "invalid value", while 1.5 or a string gives "invalid
    // type".
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= max) return v.get<std::uint64_t>();
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= 0 &&
        std::uint64_t(v.get<std::int64_t>()) <= max)
        return std::uint64_t(v.get<std::int64_t>());
    if (v.is_number_integer())
        return error("invalid value: integer `" + dump_compact(v) + "`, expected " + std::string(width));
    return error(json_serde_invalid_type(v, width));
}

// The member, nullptr when absent, or an error when `obj` is not an object.
Result<const Json*> lookup(const Json& obj, std::string_view key, std::string_view path) {
    if (!obj.is_object()) return error(json_type_error(path, JsonType::object, obj));
    return member(obj, key);
}

// Only an absent member counts as missing. A null goes on to the converter, which refuses it with
// a text like "a.b: expected string, found null".
template <class T, class Convert>
Result<T> required(const Json& obj, std::string_view key, std::string_view path, Convert convert) {
    const Json* found = PM_TRY(lookup(obj, key, path));
    std::string field = json_path(path, key);
    if (!found) return error(field + ": missing");
    return convert(*found, field);
}

// Absent and null both give an empty optional, but a value of the wrong type is still an error and
// is not treated as absent.
template <class T, class Convert>
Result<std::optional<T>> optional(const Json& obj, std::string_view key, std::string_view path, Convert convert) {
    const Json* found = PM_TRY(lookup(obj, key, path));
    if (!found || found->is_null()) return std::optional<T>();
    auto value = PM_TRY(convert(*found, json_path(path, key)));
    return std::optional<T>(std::move(value));
}

// Shared by the object and array getters. Absent or null gives a null pointer when the field is
// optional; when it is required, absent is "missing" and null falls through to the type check,
// which reports it as the wrong type. The result points into obj and is not a copy.
Result<const Json*> container(const Json& obj, std::string_view key, std::string_view path, JsonType type,
                              bool optional_field) {
    const Json* found = PM_TRY(lookup(obj, key, path));
    std::string field = json_path(path, key);
    if (!found || found->is_null()) {
        if (optional_field) return static_cast<const Json*>(nullptr);
        if (!found) return error(field + ": missing");
    }
    bool fits = type == JsonType::object ? found->is_object() : found->is_array();
    if (!fits) return error(json_type_error(field, type, *found));
    return found;
}

} // namespace

Result<Json> parse_json(std::string_view text) { return parse_with_limit<Json, false>(text); }
Result<OrderedJson> parse_ordered_json(std::string_view text) { return parse_with_limit<OrderedJson, false>(text); }
Result<Json> parse_json_strict(std::string_view text) { return parse_with_limit<Json, true>(text); }
Result<OrderedJson> parse_ordered_json_strict(std::string_view text) { return parse_with_limit<OrderedJson, true>(text); }

std::optional<Json> peek_top_level_scalar(std::string_view text, std::string_view key) {
    MemberPeek peek(key);
    try {
        (void)Json::sax_parse(text, &peek, nlohmann::json::input_format_t::json, false);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    return std::move(peek.found);
}

std::string_view json_type_name(JsonType type) {
    switch (type) {
    case JsonType::string: return "string";
    case JsonType::number: return "number";
    case JsonType::integer: return "integer";
    case JsonType::boolean: return "boolean";
    case JsonType::null: return "null";
    case JsonType::array: return "array";
    case JsonType::object: return "object";
    }
    return "unknown";
}

// All three number kinds share one name, so where an integer is wanted, 1.5 is reported as
// "expected integer, found number".
std::string_view json_type_name(const Json& value) {
    switch (value.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::null: return "null";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::binary: return "binary";
    case Json::value_t::discarded: return "discarded";
    }
    return "unknown";
}

// Goes by how the number is stored, not by its value: 1 is an integer, while 1.0 was parsed as a
// float and is not.
bool json_is_integer(const Json& value) { return value.is_number_integer(); }

// An empty path stands for the root and adds no leading dot: "" and "a" give "a", "a" and "b" give
// "a.b". Dots inside a key are not escaped, so paths are meant for messages, not for lookups.
std::string json_path(std::string_view path, std::string_view key) {
    if (path.empty()) return std::string(key);
    std::string out;
    out.reserve(path.size() + 1 + key.size());
    out.append(path).append(".").append(key);
    return out;
}

std::string json_path(std::string_view path, std::size_t index) {
    return std::string(path) + "[" + std::to_string(index) + "]";
}

std::string json_serde_invalid_type(const Json& found, std::string_view expected) {
    return "invalid type: " + serde_found(found) + ", expected " + std::string(expected);
}

std::string json_type_error(std::string_view path, JsonType expected, const Json& found) {
    return shown_path(path) + ": expected " + std::string(json_type_name(expected)) + ", found " +
           std::string(json_type_name(found));
}

Result<std::string> json_as_string(const Json& value, std::string_view path) {
    if (!value.is_string()) return error(json_type_error(path, JsonType::string, value));
    return value.get_ref<const std::string&>();
}

Result<bool> json_as_bool(const Json& value, std::string_view path) {
    if (!value.is_boolean()) return error(json_type_error(path, JsonType::boolean, value));
    return value.get<bool>();
}

// Accepts either integer kind as long as the value fits: 9223372036854775807 passes,
// 9223372036854775808 is out of range. The check comes before the cast, which would otherwise wrap
// to a negative number.
Result<std::int64_t> json_as_int64(const Json& value, std::string_view path) {
    if (!value.is_number_integer()) return error(json_type_error(path, JsonType::integer, value));
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return error(shown_path(path) + ": integer out of range");
        return static_cast<std::int64_t>(u);
    }
    return value.get<std::int64_t>();
}

// An unsigned value always fits; only the signed kind can be negative and needs the test.
Result<std::uint64_t> json_as_uint64(const Json& value, std::string_view path) {
    if (!value.is_number_integer()) return error(json_type_error(path, JsonType::integer, value));
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    auto i = value.get<std::int64_t>();
    if (i < 0) return error(shown_path(path) + ": expected non-negative integer, found " + std::to_string(i));
    return static_cast<std::uint64_t>(i);
}

// Integers are accepted too and converted, which rounds those above 2^53 that a double cannot hold
// exactly.
Result<double> json_as_double(const Json& value, std::string_view path) {
    if (!value.is_number()) return error(json_type_error(path, JsonType::number, value));
    return value.get<double>();
}

Result<std::vector<std::string>> json_as_string_list(const Json& value, std::string_view path) {
    if (!value.is_array()) return error(json_type_error(path, JsonType::array, value));
    std::vector<std::string> out;
    out.reserve(value.size());
    // The first element that is no string ends the read with its index in the path, as in
    // "tags[1]: expected string, found number". An empty array gives an empty list.
    for (std::size_t i = 0; i < value.size(); ++i) out.push_back(PM_TRY(json_as_string(value[i], json_path(path, i))));
    return out;
}

Result<void> json_expect_object(const Json& value, std::string_view path) {
    if (!value.is_object()) return error(json_type_error(path, JsonType::object, value));
    return ok();
}

Result<void> json_expect_array(const Json& value, std::string_view path) {
    if (!value.is_array()) return error(json_type_error(path, JsonType::array, value));
    return ok();
}

// Keeps apart the absent and null cases that the optional getters merge, for callers to whom an
// explicit null means something else.
Result<JsonPresence> json_presence(const Json& obj, std::string_view key, std::string_view path) {
    const Json* found = PM_TRY(lookup(obj, key, path));
    if (!found) return JsonPresence::absent;
    return found->is_null() ? JsonPresence::null : JsonPresence::value;
}

// This getter and those after it only pair a converter with a presence rule: the plain ones go
// through required(), the opt ones through optional(), so a change there reaches every type at
// once.
Result<std::string> get_string(const Json& obj, std::string_view key, std::string_view path) {
    return required<std::string>(obj, key, path, json_as_string);
}
Result<std::optional<std::string>> get_opt_string(const Json& obj, std::string_view key, std::string_view path) {
    return optional<std::string>(obj, key, path, json_as_string);
}
Result<bool> get_bool(const Json& obj, std::string_view key, std::string_view path) {
    return required<bool>(obj, key, path, json_as_bool);
}
Result<std::optional<bool>> get_opt_bool(const Json& obj, std::string_view key, std::string_view path) {
    return optional<bool>(obj, key, path, json_as_bool);
}
Result<std::int64_t> get_int64(const Json& obj, std::string_view key, std::string_view path) {
    return required<std::int64_t>(obj, key, path, json_as_int64);
}
Result<std::optional<std::int64_t>> get_opt_int64(const Json& obj, std::string_view key, std::string_view path) {
    return optional<std::int64_t>(obj, key, path, json_as_int64);
}
Result<std::uint64_t> get_uint64(const Json& obj, std::string_view key, std::string_view path) {
    return required<std::uint64_t>(obj, key, path, json_as_uint64);
}
Result<std::optional<std::uint64_t>> get_opt_uint64(const Json& obj, std::string_view key, std::string_view path) {
    return optional<std::uint64_t>(obj, key, path, json_as_uint64);
}
Result<double> get_double(const Json& obj, std::string_view key, std::string_view path) {
    return required<double>(obj, key, path, json_as_double);
}
Result<std::optional<double>> get_opt_double(const Json& obj, std::string_view key, std::string_view path) {
    return optional<double>(obj, key, path, json_as_double);
}
Result<std::vector<std::string>> get_string_list(const Json& obj, std::string_view key, std::string_view path) {
    return required<std::vector<std::string>>(obj, key, path, json_as_string_list);
}
Result<std::optional<std::vector<std::string>>> get_opt_string_list(const Json& obj, std::string_view key,
                                                                    std::string_view path) {
    return optional<std::vector<std::string>>(obj, key, path, json_as_string_list);
}
Result<const Json*> get_object(const Json& obj, std::string_view key, std::string_view path) {
    return container(obj, key, path, JsonType::object, false);
}
Result<const Json*> get_opt_object(const Json& obj, std::string_view key, std::string_view path) {
    return container(obj, key, path, JsonType::object, true);
}
Result<const Json*> get_array(const Json& obj, std::string_view key, std::string_view path) {
    return container(obj, key, path, JsonType::array, false);
}
Result<const Json*> get_opt_array(const Json& obj, std::string_view key, std::string_view path) {
    return container(obj, key, path, JsonType::array, true);
}

Result<void> refuse_unknown_fields(const Json& obj, std::initializer_list<std::string_view> known,
                                   std::string_view path) {
    PM_TRY_VOID(json_expect_object(obj, path));
    // Stops at the first unlisted key in the object's sorted order. Values are not looked at, so
    // an unknown key holding null is refused as well.
    for (const auto& [key, value] : obj.items()) {
        bool listed = false;
        for (std::string_view k : known) listed = listed || k == key;
        if (!listed) return error(json_path(path, key) + ": unknown field");
    }
    return ok();
}


// obj_ is dereferenced here and in the other methods without a test, so it must point to a live
// value for as long as this reader is used.
Result<void> JsonFields::check_object() const { return json_expect_object(*obj_, path_); }
Result<JsonPresence> JsonFields::presence(std::string_view key) const {
    return json_presence(*obj_, key, path_);
}
Result<std::string> JsonFields::string(std::string_view key) const { return get_string(*obj_, key, path_); }
Result<std::optional<std::string>> JsonFields::opt_string(std::string_view key) const {
    return get_opt_string(*obj_, key, path_);
}
Result<bool> JsonFields::boolean(std::string_view key) const { return get_bool(*obj_, key, path_); }
Result<std::optional<bool>> JsonFields::opt_boolean(std::string_view key) const {
    return get_opt_bool(*obj_, key, path_);
}
Result<std::int64_t> JsonFields::int64(std::string_view key) const { return get_int64(*obj_, key, path_); }
Result<std::optional<std::int64_t>> JsonFields::opt_int64(std::string_view key) const {
    return get_opt_int64(*obj_, key, path_);
}
Result<std::uint64_t> JsonFields::uint64(std::string_view key) const {
    return get_uint64(*obj_, key, path_);
}
Result<std::optional<std::uint64_t>> JsonFields::opt_uint64(std::string_view key) const {
    return get_opt_uint64(*obj_, key, path_);
}
Result<std::optional<std::uint32_t>> JsonFields::opt_u32(std::string_view key,
                                                         std::string (*out_of_range)(std::uint64_t)) const {
    // Reads at 64 bits first, so that a number too big for 32 bits reaches the range check intact
    // and the caller's function can word the error with the real value, such as 4294967296.
    auto value = PM_TRY(opt_uint64(key));
    if (!value) return std::optional<std::uint32_t>{};
    if (*value > std::numeric_limits<std::uint32_t>::max()) return error(path_of(key) + ": " + out_of_range(*value));
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*value));
}
Result<double> JsonFields::number(std::string_view key) const { return get_double(*obj_, key, path_); }
Result<std::optional<double>> JsonFields::opt_number(std::string_view key) const {
    return get_opt_double(*obj_, key, path_);
}
Result<std::vector<std::string>> JsonFields::string_list(std::string_view key) const {
    return get_string_list(*obj_, key, path_);
}
Result<std::optional<std::vector<std::string>>> JsonFields::opt_string_list(std::string_view key) const {
    return get_opt_string_list(*obj_, key, path_);
}
Result<std::vector<std::string>> JsonFields::string_list_or_empty(std::string_view key) const {
    // Only an absent key becomes an empty list. A null goes on to string_list() and is refused
    // there as the wrong type.
    if (PM_TRY(presence(key)) == JsonPresence::absent) return std::vector<std::string>{};
    return string_list(key);
}
Result<const Json*> JsonFields::object(std::string_view key) const { return get_object(*obj_, key, path_); }
Result<const Json*> JsonFields::opt_object(std::string_view key) const {
    return get_opt_object(*obj_, key, path_);
}
Result<const Json*> JsonFields::array(std::string_view key) const { return get_array(*obj_, key, path_); }
Result<const Json*> JsonFields::opt_array(std::string_view key) const {
    return get_opt_array(*obj_, key, path_);
}
Result<void> JsonFields::refuse_unknown(std::initializer_list<std::string_view> known) const {
    return refuse_unknown_fields(*obj_, known, path_);
}

// ---- Declaration order ----

Result<void> JsonFields::check_record(std::string_view record) const {
    // The texts_ setting chooses the style of the error: serde texts name the record but no path,
    // the others give the path first and add the record in brackets.
    if (obj_->is_object()) return ok();
    if (texts_ == JsonTexts::serde) return error(json_serde_invalid_type(*obj_, record));
    return error(json_type_error(path_, JsonType::object, *obj_) + " (" + std::string(record) + ")");
}

const Json* JsonFields::find(std::string_view key) const { return member(*obj_, key); }

bool JsonFields::is_null(const Json& value) { return value.is_null(); }

Result<void> JsonFields::note_missing(std::string_view key) {
    // Remembers only the first missing field and returns ok, so the caller can go on reading and
    // an error in a later field can surface first. The stored text comes out in finish(), which
    // must be called after the last field or the gap goes unreported.
    if (!missing_) missing_ = texts_ == JsonTexts::serde ? "missing field `" + std::string(key) + "`" : at(key) + ": missing";
    return ok();
}

Result<void> JsonFields::finish() const {
    if (missing_) return error(*missing_);
    return ok();
}

Result<void> JsonFields::read_value(const Json& value, std::string_view path, std::string& out) const {
    // Checking the type first gives the error its serde wording; json_as_string then cannot fail
    // in that mode. On an error out keeps its old value, as in the number and boolean overloads.
    if (texts_ == JsonTexts::serde && !value.is_string()) return error(json_serde_invalid_type(value, "a string"));
    out = PM_TRY(json_as_string(value, path));
    return ok();
}

Result<void> JsonFields::read_value(const Json& value, std::string_view path, bool& out) const {
    if (texts_ == JsonTexts::serde && !value.is_boolean()) return error(json_serde_invalid_type(value, "a boolean"));
    out = PM_TRY(json_as_bool(value, path));
    return ok();
}

Result<void> JsonFields::read_value(const Json& value, std::string_view path, std::uint32_t& out) const {
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    auto n = PM_TRY(texts_ == JsonTexts::serde ? serde_unsigned(value, kMax, "u32") : json_as_uint64(value, path));
    // Matters for the path style only: serde_unsigned has already held the value to kMax, while
    // json_as_uint64 lets through anything up to 64 bits.
    if (n > kMax) return error(shown_path(path) + ": integer out of range for an unsigned 32-bit value");
    out = static_cast<std::uint32_t>(n);
    return ok();
}

Result<void> JsonFields::read_value(const Json& value, std::string_view path, std::uint64_t& out) const {
    auto n = texts_ == JsonTexts::serde ? serde_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64")
                                        : json_as_uint64(value, path);
    out = PM_TRY(std::move(n));
    return ok();
}

Result<void> JsonFields::read_value(const Json& value, std::string_view path, std::int64_t& out) const {
    if (texts_ == JsonTexts::paths) {
        out = PM_TRY(json_as_int64(value, path));
        return ok();
    }
    // The unsigned kind is compared with the int64 maximum before the cast; the signed kind fits
    // as it is.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        out = std::int64_t(value.get<std::uint64_t>());
    else if (value.is_number_integer() && !value.is_number_unsigned())
        out = value.get<std::int64_t>();
    else
        return error(json_serde_invalid_type(value, "i64"));
    return ok();
}

Result<void> JsonFields::read_value(const Json& value, std::string_view path, double& out) const {
    if (texts_ == JsonTexts::serde && !value.is_number()) return error(json_serde_invalid_type(value, "f64"));
    out = PM_TRY(json_as_double(value, path));
    return ok();
}

Result<void> JsonFields::read_value(const Json& value, std::string_view path, std::vector<std::string>& out) const {
    if (texts_ == JsonTexts::paths) {
        out = PM_TRY(json_as_string_list(value, path));
        return ok();
    }
    if (!value.is_array()) return error(json_serde_invalid_type(value, "a sequence"));
    // Replaces the old contents instead of adding to them. From here on an error leaves out partly
    // filled, whereas the path style above assigns only a complete list.
    out.clear();
    out.reserve(value.size());
    for (const auto& e : value) {
        if (!e.is_string()) return error(json_serde_invalid_type(e, "a string"));
        out.push_back(e.get<std::string>());
    }
    return ok();
}

// ---- Lenient reads ----

const Json* json_member(const Json& obj, std::string_view key) {
    // The lenient readers treat a value that is no object like an object without the key, so they
    // can be chained on input of unknown shape without a prior check.
    if (!obj.is_object()) return nullptr;
    return member(obj, key);
}

const OrderedJson* json_member(const OrderedJson& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    // Searches the members one after another, as the ordered type has no index, so the cost grows
    // with the size of the object.
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> json_string_member(const Json& obj, std::string_view key) {
    const Json* m = json_member(obj, key);
    // Absent, null and wrong type all give the same empty result; callers that must report the
    // difference need get_opt_string instead.
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

std::optional<std::string> json_string_member(const OrderedJson& obj, std::string_view key) {
    const OrderedJson* m = json_member(obj, key);
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

std::optional<std::int64_t> json_int64_member(const Json& obj, std::string_view key) {
    const Json* m = json_member(obj, key);
    if (!m || !m->is_number_integer()) return std::nullopt;
    // Without this test a value above the int64 maximum would come back as a negative number; it
    // is treated as absent.
    if (m->is_number_unsigned() && m->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    return m->get<std::int64_t>();
}

} // namespace pm
