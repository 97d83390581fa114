// pm/json_write.hpp: JSON text out.
//
// Key order: a pm::Json object keeps its keys sorted, so dumping it gives sorted output. Where a record's
// keys have a declared order, build a pm::OrderedJson, inserting the keys in that order, and dump that.
//
// None of these throw on strings that are not valid UTF-8: bad bytes are replaced by U+FFFD, so a stray
// byte from a file or a peer cannot turn a write into a crash.
#pragma once
#include "pm/json_fwd.hpp"
#include <optional>
#include <string>
#include <string_view>

namespace pm {

std::string to_pretty_sorted(const Json& value, int indent = 2);
std::string dump_compact(const Json& value);
// The same with every character past ASCII as \u escapes, for a literal in a script.
std::string dump_compact_ascii(const Json& value);

std::string to_pretty(const OrderedJson& value, int indent = 2);
std::string dump_compact(const OrderedJson& value);

// The other type would be converted, its keys put in the wrong order.
std::string to_pretty_sorted(const OrderedJson&, int = 2) = delete;
std::string to_pretty(const Json&, int = 2) = delete;

// An optional member as records write it: the value, or null when there is none. `J` is the
// record's JSON type: json_or_null<OrderedJson>(task.tab_id).
template <class J = Json, class T>
J json_or_null(const std::optional<T>& value) {
    return value ? J(*value) : J(nullptr);
}

// A log line's form of an optional text: Some("...") with the text as a JSON string, or None.
std::string json_option_text(const std::optional<std::string>& text);

// Appends `text` as a JSON string: byte for byte what dump_compact gives for it, without a JSON value.
void append_json_string(std::string& out, std::string_view text);
// The same without the quotes, for a text known to be valid UTF-8 (a string written in pieces).
void append_json_string_body(std::string& out, std::string_view valid_utf8);

} // namespace pm
