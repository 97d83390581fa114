// pm/json_read.hpp: parsing JSON text and reading records field by field, with errors that name the field path.
// A .cpp that calls these holds Json values, so it includes "pm/json.hpp" itself.
#pragma once
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm {

// The deepest nesting of arrays and objects a parse accepts ([[1]] nests 2 levels). Every parse of
// JSON from outside goes through the parsers below, so no deep document reaches the recursive
// copies, comparisons and dumps of the library.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Parses one JSON document; errors read "invalid JSON at line 3, column 7: <what>", or "invalid
// JSON: nested deeper than 512 levels". Duplicate keys: the last one wins.
Result<Json> parse_json(std::string_view text);
Result<OrderedJson> parse_ordered_json(std::string_view text);

// The same, but a repeated key in any object is an error naming its path: "duplicate key a.b[1].c".
Result<Json> parse_json_strict(std::string_view text);
Result<OrderedJson> parse_ordered_json_strict(std::string_view text);

// A scalar member `key` of the top-level object, read without parsing the rest: for answering a
// message that could not be parsed (too deep, broken later on) under its id. None when the text
// is no object, the member is missing, a container, or comes after a syntax error.
std::optional<Json> peek_top_level_scalar(std::string_view text, std::string_view key);

// The kinds used in messages. A value's kind is never `integer` (every number is "number");
// `integer` names what a reader expected.
enum class JsonType { string, number, integer, boolean, null, array, object };
std::string_view json_type_name(JsonType type);
std::string_view json_type_name(const Json& value);  // "string", "number", "boolean", "null", "array", "object"
bool json_is_integer(const Json& value);             // integer-typed numbers only: 1 yes, 1.0 no

// Path building: ("config", "name") -> "config.name"; ("", "name") -> "name"; ("config.agents", 2) -> "config.agents[2]".
std::string json_path(std::string_view path, std::string_view key);
std::string json_path(std::string_view path, std::size_t index);

// "<path>: expected <type>, found <kind>" — the one text every reader below produces for a wrong type.
std::string json_type_error(std::string_view path, JsonType expected, const Json& found);

// Whole-value readers: `path` names `value` itself.
Result<std::string> json_as_string(const Json& value, std::string_view path);
Result<bool> json_as_bool(const Json& value, std::string_view path);
Result<std::int64_t> json_as_int64(const Json& value, std::string_view path);   // refuses 1.5, 1.0 and out-of-range
Result<std::uint64_t> json_as_uint64(const Json& value, std::string_view path); // refuses negatives too
Result<double> json_as_double(const Json& value, std::string_view path);        // accepts integers
Result<std::vector<std::string>> json_as_string_list(const Json& value, std::string_view path);
Result<void> json_expect_object(const Json& value, std::string_view path);
Result<void> json_expect_array(const Json& value, std::string_view path);

// Field readers on an object `obj` found at `path`. If `obj` is not an object: "<path>: expected object, found …".
// Required forms: absent -> "<path.key>: missing"; null is a wrong type ("expected string, found null").
// Optional forms: absent and null -> nullopt; a wrong type is still an error.
enum class JsonPresence { absent, null, value };
Result<JsonPresence> json_presence(const Json& obj, std::string_view key, std::string_view path);

Result<std::string> get_string(const Json& obj, std::string_view key, std::string_view path);
Result<std::optional<std::string>> get_opt_string(const Json& obj, std::string_view key, std::string_view path);
Result<bool> get_bool(const Json& obj, std::string_view key, std::string_view path);
Result<std::optional<bool>> get_opt_bool(const Json& obj, std::string_view key, std::string_view path);
Result<std::int64_t> get_int64(const Json& obj, std::string_view key, std::string_view path);
Result<std::optional<std::int64_t>> get_opt_int64(const Json& obj, std::string_view key, std::string_view path);
Result<std::uint64_t> get_uint64(const Json& obj, std::string_view key, std::string_view path);
Result<std::optional<std::uint64_t>> get_opt_uint64(const Json& obj, std::string_view key, std::string_view path);
Result<double> get_double(const Json& obj, std::string_view key, std::string_view path);
Result<std::optional<double>> get_opt_double(const Json& obj, std::string_view key, std::string_view path);
Result<std::vector<std::string>> get_string_list(const Json& obj, std::string_view key, std::string_view path);
Result<std::optional<std::vector<std::string>>> get_opt_string_list(const Json& obj, std::string_view key,
                                                                    std::string_view path);
// Objects and arrays are returned by address into `obj` (valid while `obj` lives); the optional forms give nullptr.
Result<const Json*> get_object(const Json& obj, std::string_view key, std::string_view path);
Result<const Json*> get_opt_object(const Json& obj, std::string_view key, std::string_view path);
Result<const Json*> get_array(const Json& obj, std::string_view key, std::string_view path);
Result<const Json*> get_opt_array(const Json& obj, std::string_view key, std::string_view path);

// Refuses keys of `obj` outside `known`: "<path.key>: unknown field".
Result<void> refuse_unknown_fields(const Json& obj, std::initializer_list<std::string_view> known,
                                   std::string_view path);

// The same readers bound to one object and its path, for reading a record in a few lines:
//   JsonFields r(json, "config");
//   auto name = PM_TRY(r.string("name"));
//   auto agents = PM_TRY(r.array("agents"));      // then JsonFields(agents->at(i), r.path_of("agents", i))
class JsonFields {
public:
    JsonFields(const Json& obj, std::string path) : obj_(&obj), path_(std::move(path)) {}

    const Json& json() const { return *obj_; }
    const std::string& path() const { return path_; }
    std::string path_of(std::string_view key) const { return json_path(path_, key); }
    std::string path_of(std::string_view key, std::size_t index) const {
        return json_path(json_path(path_, key), index);
    }

    // Defined in the .cpp: inline, they made every file that includes this header instantiate the
    // dozen Result types they return, most of which that file never uses.
    Result<void> check_object() const;
    Result<JsonPresence> presence(std::string_view key) const;
    Result<std::string> string(std::string_view key) const;
    Result<std::optional<std::string>> opt_string(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<std::optional<bool>> opt_boolean(std::string_view key) const;
    Result<std::int64_t> int64(std::string_view key) const;
    Result<std::optional<std::int64_t>> opt_int64(std::string_view key) const;
    Result<std::uint64_t> uint64(std::string_view key) const;
    Result<std::optional<std::uint64_t>> opt_uint64(std::string_view key) const;
    Result<double> number(std::string_view key) const;
    Result<std::optional<double>> opt_number(std::string_view key) const;
    Result<std::vector<std::string>> string_list(std::string_view key) const;
    Result<std::optional<std::vector<std::string>>> opt_string_list(std::string_view key) const;
    Result<const Json*> object(std::string_view key) const;
    Result<const Json*> opt_object(std::string_view key) const;
    Result<const Json*> array(std::string_view key) const;
    Result<const Json*> opt_array(std::string_view key) const;
    Result<void> refuse_unknown(std::initializer_list<std::string_view> known) const;

private:
    const Json* obj_;
    std::string path_;
};

} // namespace pm
