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

// Parses one JSON document, the whole text: a NUL byte outside a string is a stray byte like any
// other, not the end. Errors read "invalid JSON at line 3, column 7: <what>", or "invalid JSON:
// nested deeper than 512 levels". Duplicate keys: the last one wins.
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

// How the declaration-order reads of JsonFields word a fault (its getters always name the path). `paths` names the field: "config.name: missing", "config.name: expected
// string, found null". `serde` words it as the stored records of scheduled tasks always have, without
// a path: "missing field `name`", "invalid type: null, expected a string", "invalid value: integer
// `-1`, expected u32".
enum class JsonTexts { paths, serde };

// "invalid type: <found>, expected <expected>", the serde wording of a value of the wrong kind, with
// the found value as it names it: "string \"x\"", "integer `5`", "floating point `1.5`", "boolean
// `true`", "null", "sequence", "map".
std::string json_serde_invalid_type(const Json& found, std::string_view expected);

// The one reader of records: bound to one object and its path, for reading a record in a few lines:
//   JsonFields r(json, "config");
//   auto name = PM_TRY(r.string("name"));
//   auto agents = PM_TRY(r.array("agents"));      // then JsonFields(agents->at(i), r.path_of("agents", i))
// The getters above report a missing key at once. A record read into its struct in declaration
// order uses req/def/opt/nullable and finish: the first wrong value ends the read at once, and a
// missing required key is reported by finish(), once every present key has been converted:
//   PM_TRY_VOID(r.check_record("struct ActiveHours"));
//   PM_TRY_VOID(r.req("start", out.start));                      // the reader's own conversion
//   PM_TRY_VOID(r.opt("window", out.window, read_window));       // a record's own: (value, path)
//   PM_TRY_VOID(r.finish());
class JsonFields {
public:
    JsonFields(const Json& obj, std::string path, JsonTexts texts = JsonTexts::paths)
        : obj_(&obj), path_(std::move(path)), texts_(texts) {}
    // The reader keeps the object's address: a temporary would be gone before the first read.
    JsonFields(Json&&, std::string, JsonTexts = JsonTexts::paths) = delete;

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
    // opt_uint64 that must fit in 32 bits; a larger value is refused with "<path.key>: " and
    // `out_of_range` of it, each record wording that its own way.
    Result<std::optional<std::uint32_t>> opt_u32(std::string_view key, std::string (*out_of_range)(std::uint64_t)) const;
    Result<double> number(std::string_view key) const;
    Result<std::optional<double>> opt_number(std::string_view key) const;
    Result<std::vector<std::string>> string_list(std::string_view key) const;
    Result<std::optional<std::vector<std::string>>> opt_string_list(std::string_view key) const;
    // A list that may be left out (empty) but is never null.
    Result<std::vector<std::string>> string_list_or_empty(std::string_view key) const;
    Result<const Json*> object(std::string_view key) const;
    Result<const Json*> opt_object(std::string_view key) const;
    Result<const Json*> array(std::string_view key) const;
    Result<const Json*> opt_array(std::string_view key) const;
    Result<void> refuse_unknown(std::initializer_list<std::string_view> known) const;

    // ---- Declaration order ----
    // The object check of a named record: "<path>: expected object, found array (struct Name)", or
    // in serde texts "invalid type: sequence, expected struct Name".
    Result<void> check_record(std::string_view record) const;
    // The member, or nullptr (also when the value is no object).
    const Json* find(std::string_view key) const;
    std::string at(std::string_view key) const { return json_path(path_, key); }

    // Required: absent is remembered as missing, null is a wrong type.
    template <class T, class Convert>
    Result<void> req(std::string_view key, T& out, Convert convert) {
        const Json* v = find(key);
        if (!v) return note_missing(key);
        return assign(out, convert(*v, at(key)));
    }
    // Defaulted: absent keeps `out`, null is a wrong type.
    template <class T, class Convert>
    Result<void> def(std::string_view key, T& out, Convert convert) {
        const Json* v = find(key);
        if (!v) return ok();
        return assign(out, convert(*v, at(key)));
    }
    // Optional: absent and null are none.
    template <class T, class Convert>
    Result<void> opt(std::string_view key, std::optional<T>& out, Convert convert) {
        const Json* v = find(key);
        if (!v || is_null(*v)) {
            out.reset();
            return ok();
        }
        return assign(out, convert(*v, at(key)));
    }
    // Nullable: absent keeps `out`, null is none.
    template <class T, class Convert>
    Result<void> nullable(std::string_view key, std::optional<T>& out, Convert convert) {
        const Json* v = find(key);
        if (!v) return ok();
        if (is_null(*v)) {
            out.reset();
            return ok();
        }
        return assign(out, convert(*v, at(key)));
    }
    // The same with the reader's own conversion of strings, booleans, integers (32 and 64 bits),
    // numbers and lists of strings; an optional read with `def` or `req` takes null as a wrong type.
    template <class T>
    Result<void> req(std::string_view key, T& out) {
        return req(key, out, own<T>());
    }
    template <class T>
    Result<void> def(std::string_view key, T& out) {
        return def(key, out, own<T>());
    }
    template <class T>
    Result<void> def(std::string_view key, std::optional<T>& out) {
        return def(key, out, own<T>());
    }
    template <class T>
    Result<void> opt(std::string_view key, std::optional<T>& out) {
        return opt(key, out, own<T>());
    }
    template <class T>
    Result<void> nullable(std::string_view key, std::optional<T>& out) {
        return nullable(key, out, own<T>());
    }
    // The first missing key, if any.
    Result<void> finish() const;

    // The reader's own conversions of a value found at `path`, worded by its texts.
    Result<void> read_value(const Json& value, std::string_view path, std::string& out) const;
    Result<void> read_value(const Json& value, std::string_view path, bool& out) const;
    Result<void> read_value(const Json& value, std::string_view path, std::uint32_t& out) const;
    Result<void> read_value(const Json& value, std::string_view path, std::uint64_t& out) const;
    Result<void> read_value(const Json& value, std::string_view path, std::int64_t& out) const;
    Result<void> read_value(const Json& value, std::string_view path, double& out) const;
    Result<void> read_value(const Json& value, std::string_view path, std::vector<std::string>& out) const;

private:
    template <class T>
    auto own() const {
        return [this](const Json& v, std::string_view p) -> Result<T> {
            T value{};
            PM_TRY_VOID(read_value(v, p, value));
            return value;
        };
    }
    template <class Out, class R>
    static Result<void> assign(Out& out, R&& converted) {
        if (!converted) return error(std::move(converted.error()));
        out = std::move(*converted);
        return ok();
    }
    static bool is_null(const Json& value);
    Result<void> note_missing(std::string_view key);

    const Json* obj_;
    std::string path_;
    JsonTexts texts_;
    std::optional<std::string> missing_;
};

// ---- Lenient reads ----
// For records from peers where a key of another kind counts as not sent: nothing, never an error.
// The member, or nullptr when absent or when `obj` is no object.
const Json* json_member(const Json& obj, std::string_view key);
const OrderedJson* json_member(const OrderedJson& obj, std::string_view key);
// A string member, or nothing.
std::optional<std::string> json_string_member(const Json& obj, std::string_view key);
std::optional<std::string> json_string_member(const OrderedJson& obj, std::string_view key);
// An integer member that fits in 64 signed bits, or nothing.
std::optional<std::int64_t> json_int64_member(const Json& obj, std::string_view key);

} // namespace pm
