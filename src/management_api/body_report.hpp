// management_api/body_report.hpp: the texts with which the management server refuses an input
// that does not fit its record. For a JSON body they end with where reading stopped (" at line L
// column C"): just after a wrong value, after the `}` of an object that lacks a key, after a
// repeated key. The parsed value keeps no positions, so they are found again in the body's text.
#pragma once
#include "pm/json_fwd.hpp"
#include <span>
#include <string>
#include <string_view>

namespace pm::management_api {

// The name the refusals give a record a route reads ("struct SpaceCliGoalListInput"), or one of its
// nested objects: `path` is the key path into the body, empty for the body itself.
struct RecordName {
    std::string_view path;
    std::string_view name;
};
using RecordNames = std::span<const RecordName>;

// A body that is not well-formed JSON: the parser's message ("invalid JSON at line 1, column 5:
// <what>") as "<what> at line 1 column 5".
std::string syntax_report(std::string_view body, std::string_view parse_error);

// A well-formed body that does not fit its record. `reader_message` is a record reader's text
// ("<path>: expected string, found number", "<path>: missing", "duplicate key <path>", or a
// reader's own "<path>: <message>"); the report reads "[<path>: ]invalid type: integer `5`,
// expected a string at line 1 column 14", "missing field `key`", "duplicate field `key`",
// "invalid value: integer `-1`, expected a non-negative integer", ... `parsed` is the body's
// value when it parsed (it names the value found), null otherwise.
std::string record_report(std::string_view body, const Json* parsed, std::string_view reader_message,
                          RecordNames names = {});

// A reader's "<path>: missing" as "missing field `key`" (top level) or "<parent>: missing field
// `key`", "duplicate key <path>" as "[<parent>: ]duplicate field `key`"; other texts stay. For
// inputs without a text to point into (query strings).
std::string field_report(std::string_view reader_message);

} // namespace pm::management_api
