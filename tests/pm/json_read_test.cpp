/*
 * Tests the JSON parsers, the top-level peek and the field readers, mostly through tables that
 * pair an input with its error text. Parser cases run one text through several parsers, which have
 * to agree on what is refused. Field cases mostly read the shared kRecord, and their errors must
 * carry the field's path. read_window chains readers over a struct, where the order of calls
 * decides which error comes out first.
 */
#include "pm/json_read.hpp"

#include "pm/json.hpp"

#include <gtest/gtest.h>

namespace pm {
namespace {

TEST(ParseJson, ReportsLineAndColumn) {
    EXPECT_EQ(parse_json(R"({"a": [1, 2]})").value(), Json::parse(R"({"a": [1, 2]})"));
    struct Case {
        std::string_view text, starts;
    };
    const Case cases[] = {
        {"", "invalid JSON at line 1, column 1:"},
        {"{\n  \"a\": tru\n}", "invalid JSON at line 2, column 11:"},
        {"{\"a\": 1} x", "invalid JSON at line 1, column 10:"},
        {"[1,]", "invalid JSON at line 1, column 4:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        for (auto r : {parse_json(c.text), parse_json_strict(c.text)}) {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().starts_with(c.starts)) << r.error();
        }
    }
}

TEST(ParseJson, ErrorsKeepThePositionButNotTheTextRead) {
    // A torn settings file ends inside a token; the error must not quote it.
    for (std::string_view text : {R"({"botToken":"SECRET-123)", R"({"k": SECRETtrue})", R"({"a":1, SECRET)"}) {
        SCOPED_TRACE(std::string(text));
        auto r = parse_json(text);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("invalid JSON at line 1, column ")) << r.error();
        EXPECT_EQ(r.error().find("SECRET"), std::string::npos) << r.error();
        // nlohmann/json introduces the token it quotes with this phrase, so finding it would mean
        // that the library's own message had come through.
        EXPECT_EQ(r.error().find("last read"), std::string::npos) << r.error();
    }
}

// A NUL byte does not end the text: what follows it is read, so a document with a NUL after its
// object is refused where the NUL stands, as any stray byte is, by every parser.
TEST(ParseJson, ANulByteIsAStrayByteNotTheEnd) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        std::string_view starts;  // the error's start, as for the stray byte in `like`
        std::string like;
    };
    // The s suffix builds each std::string with its full length. A plain literal converted through
    // a char pointer would stop at the first NUL and lose the byte under test.
    const Case cases[] = {
        {"{\"uiLanguage\":\"zh-CN\"}\0{\"precious\":\"data\"}"s, "invalid JSON at line 1, column 23:",
         "{\"uiLanguage\":\"zh-CN\"}\x01{\"precious\":\"data\"}"s},
        {"{\"a\":1}\0"s, "invalid JSON at line 1, column 8:", "{\"a\":1}\x02"s},
        {"{\"a\":\0}"s, "invalid JSON at line 1, column 6:", "{\"a\":\x02}"s},
        {"\0{\"a\":1}"s, "invalid JSON at line 1, column 1:", "\x02{\"a\":1}"s},
        // Escaped quotes and backslashes before the NUL keep the string's end where it is.
        {"{\"a\":\"x\\\\\"}\0"s, "invalid JSON at line 1, column 12:", "{\"a\":\"x\\\\\"}\x02"s},
        // Inside a string it is an unescaped control character.
        {"{\"a\":\"x\0y\"}"s, "invalid JSON at line 1, column 8:", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        for (const auto& r : {parse_json(c.text), parse_json_strict(c.text)}) {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().starts_with(c.starts)) << r.error();
        }
        auto ordered = parse_ordered_json(c.text);
        ASSERT_FALSE(ordered);
        if (c.like.empty()) continue;
        auto stray = parse_json(c.like);
        ASSERT_FALSE(stray);
        EXPECT_TRUE(stray.error().starts_with(c.starts)) << stray.error();
    }
    // NUL escaped in a string is a character like any other.
    auto escaped = parse_json(R"({"a":"x\u0000y"})");
    ASSERT_TRUE(escaped);
    EXPECT_EQ((*escaped)["a"].get<std::string>(), "x\0y"s);
}

TEST(ParseJson, StrictRefusesDuplicateKeysNamingTheirPath) {
    EXPECT_EQ(parse_json(R"({"a": 1, "a": 2})").value()["a"], 2);  // the lenient parser: last one wins
    struct Case {
        std::string_view text, error;
    };
    // Keys in the path are joined by dots and array elements shown by a zero-based index: in the
    // second case 0 and {"c": 1} take indexes 0 and 1, so the repeated d sits in a.b[2]. The last
    // case repeats n after a nested object has closed, so the outer level's keys must still be
    // remembered then.
    const Case cases[] = {
        {R"({"a": 1, "a": 2})", "duplicate key a"},
        {R"({"a": {"b": [0, {"c": 1}, {"d": 1, "d": 2}]}})", "duplicate key a.b[2].d"},
        {R"([[], {"x": [1, 2, {"k": 0, "k": 0}]}])", "duplicate key [1].x[2].k"},
        {R"({"n": {"m": 1}, "z": 1, "n": 2})", "duplicate key n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        auto r = parse_json_strict(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        auto ordered = parse_ordered_json_strict(c.text);
        ASSERT_FALSE(ordered);
        EXPECT_EQ(ordered.error(), c.error);
    }
    // The same key in sibling objects is no duplicate.
    const std::string fine = R"({"a": {"k": 1}, "b": [{"k": 1}, {"k": 2}], "k": null, "e": {}, "f": []})";
    EXPECT_EQ(parse_json_strict(fine).value(), Json::parse(fine));
}

// Builds 1 wrapped in depth pairs of open and close: depth 2 gives [[1]], depth 0 a bare 1.
std::string nested(std::size_t depth, std::string_view open = "[", std::string_view close = "]") {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += "1";
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

TEST(ParseJson, RefusesNestingPastTheLimitInEveryParser) {
    const std::string deepest = nested(kMaxJsonDepth);
    const std::string too_deep = nested(kMaxJsonDepth + 1);
    std::string objects;  // {"k":{"k":...}} one past the limit, mixed with an array at the bottom
    for (std::size_t i = 0; i < kMaxJsonDepth; ++i) objects += "{\"k\":";
    objects += "[1]";
    for (std::size_t i = 0; i < kMaxJsonDepth; ++i) objects += "}";
    const std::string error = "invalid JSON: nested deeper than 512 levels";
    // The parser is a generic argument because the sorted and ordered parsers return different
    // Result types. The limit is inclusive: deepest has to parse, while one level more fails with
    // a text that carries no position.
    auto check = [&](auto parse) {
        EXPECT_TRUE(parse(deepest));
        for (const auto& text : {too_deep, objects, nested(12000)}) {
            auto r = parse(text);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), error);
        }
    };
    check([](std::string_view t) { return parse_json(t); });
    check([](std::string_view t) { return parse_ordered_json(t); });
    check([](std::string_view t) { return parse_json_strict(t); });
    check([](std::string_view t) { return parse_ordered_json_strict(t); });
    // Depth counts open containers, not how many were seen: siblings do not add up.
    std::string wide = "[";
    // Each element nests two arrays inside the outer one, so the depth stays at 3 while 4001
    // arrays are opened in all.
    for (int i = 0; i < 2000; ++i) wide += (i ? ",[[]]" : "[[]]");
    wide += "]";
    EXPECT_TRUE(parse_json(wide));
}

TEST(ParseJson, PeekReadsATopLevelScalarOfADocumentTooDeepToParse) {
    const std::string deep = nested(12000);
    EXPECT_EQ(peek_top_level_scalar(R"({"id":7,"cmd":"x","args":)" + deep + "}", "id"), Json(7));
    // Here the id stands behind the deep member, so reaching it means passing over 12000 levels
    // without failing on them.
    EXPECT_EQ(peek_top_level_scalar(R"({"cmd":"x","args":)" + deep + R"(,"id":"a"})", "id"), Json("a"));
    EXPECT_EQ(peek_top_level_scalar(R"({"cmd":"x","args":{"id":3}})", "id"), std::nullopt);  // not top level
    // A container under the key is no scalar and reads like an absent key, whereas a null is found
    // and comes back as a Json null, not as nullopt.
    EXPECT_EQ(peek_top_level_scalar(R"({"id":[1]})", "id"), std::nullopt);
    EXPECT_EQ(peek_top_level_scalar(R"({"id":null})", "id"), Json(nullptr));
    // A member met before the damage is still returned; one behind it is not.
    EXPECT_EQ(peek_top_level_scalar(R"({"id":5, oops)", "id"), Json(5));
    EXPECT_EQ(peek_top_level_scalar(R"({oops, "id":5})", "id"), std::nullopt);
    EXPECT_EQ(peek_top_level_scalar(R"([{"id":5}])", "id"), std::nullopt);
    EXPECT_EQ(peek_top_level_scalar("", "id"), std::nullopt);
}

TEST(ParseJson, OrderedParsingKeepsTheTextsKeyOrder) {
    const std::string text = R"({"zeta":1,"alpha":{"y":true,"b":null},"mid":[3,2]})";
    EXPECT_EQ(parse_ordered_json(text).value().dump(), text);
    EXPECT_EQ(parse_ordered_json_strict(text).value().dump(), text);
    // The sorted type orders keys at every depth but leaves array elements in place, so [3,2]
    // stays as it is.
    EXPECT_EQ(parse_json_strict(text).value().dump(), R"({"alpha":{"b":null,"y":true},"mid":[3,2],"zeta":1})");
}

TEST(JsonType, Names) {
    EXPECT_EQ(json_type_name(Json("x")), "string");
    EXPECT_EQ(json_type_name(Json(1)), "number");
    EXPECT_EQ(json_type_name(Json(1u)), "number");
    EXPECT_EQ(json_type_name(Json(1.5)), "number");
    EXPECT_EQ(json_type_name(Json(true)), "boolean");
    EXPECT_EQ(json_type_name(Json(nullptr)), "null");
    EXPECT_EQ(json_type_name(Json::array()), "array");
    EXPECT_EQ(json_type_name(Json::object()), "object");
    // The enumerator has a name of its own, while a number value is named number whether whole or
    // not. Messages can therefore say that an integer was expected and a number found.
    EXPECT_EQ(json_type_name(JsonType::integer), "integer");
    EXPECT_TRUE(json_is_integer(Json::parse("3")));
    EXPECT_FALSE(json_is_integer(Json::parse("3.0")));
}

// Shared by several JsonFields tests. The object sorts its keys, so arr comes first and is the one
// refuse_unknown reports when only name is allowed. A member added here must also join the full
// list in AbsentAndNullAreToldApart, or that check fails.
const Json kRecord = Json::parse(R"({
    "name": "alpha", "empty": "", "nul": null, "flag": true, "count": 42, "neg": -7, "big": 18446744073709551615,
    "int64max": 9223372036854775807, "int64min": -9223372036854775808, "half": 1.5, "whole": 2.0, "exp": 1e3,
    "tags": ["a", "b"], "notags": [], "badtags": ["a", 2], "obj": {"k": 1}, "arr": [1]
})");

TEST(JsonFields, RequiredReaders) {
    JsonFields r(kRecord, "config");
    EXPECT_EQ(r.string("name"), "alpha");
    EXPECT_EQ(r.string("empty"), "");
    EXPECT_EQ(r.boolean("flag"), true);
    EXPECT_EQ(r.int64("count"), 42);
    EXPECT_EQ(r.int64("neg"), -7);
    EXPECT_EQ(r.int64("int64max"), INT64_MAX);
    EXPECT_EQ(r.int64("int64min"), INT64_MIN);
    EXPECT_EQ(r.uint64("big"), UINT64_MAX);
    EXPECT_EQ(r.uint64("count"), 42u);
    EXPECT_EQ(r.number("half"), 1.5);
    EXPECT_EQ(r.number("count"), 42.0);  // integers are numbers too
    EXPECT_EQ(r.string_list("tags"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r.string_list("notags"), std::vector<std::string>{});
    EXPECT_EQ(*r.object("obj").value(), Json::parse(R"({"k": 1})"));
    EXPECT_EQ(*r.array("arr").value(), Json::parse("[1]"));
}

TEST(JsonFields, ErrorsNameTheFieldPath) {
    JsonFields r(kRecord, "config");
    const Json kNumber(3);
    struct Case {
        Result<void> outcome;
        std::string_view error;
    };
    // The readers return Results of different value types. Dropping the value and keeping the
    // error gives them one type, so a single table can hold them.
    auto drop = [](auto result) -> Result<void> {
        if (!result) return error(result.error());
        return ok();
    };
    // The number cases separate kind from range: 1.5, 2.0 and 1e3 are floats and fail as not being
    // integers, while 18446744073709551615 is an integer above INT64_MAX and fails as out of
    // range. The optional readers forgive absence and null, but not a wrong kind.
    const Case cases[] = {
        {drop(r.string("missing")), "config.missing: missing"},
        {drop(r.string("nul")), "config.nul: expected string, found null"},
        {drop(r.string("count")), "config.count: expected string, found number"},
        {drop(r.boolean("name")), "config.name: expected boolean, found string"},
        {drop(r.int64("half")), "config.half: expected integer, found number"},
        {drop(r.int64("whole")), "config.whole: expected integer, found number"},  // 2.0 is written as a float
        {drop(r.int64("exp")), "config.exp: expected integer, found number"},
        {drop(r.int64("big")), "config.big: integer out of range"},
        {drop(r.int64("flag")), "config.flag: expected integer, found boolean"},
        {drop(r.uint64("neg")), "config.neg: expected non-negative integer, found -7"},
        {drop(r.number("name")), "config.name: expected number, found string"},
        {drop(r.string_list("badtags")), "config.badtags[1]: expected string, found number"},
        {drop(r.string_list("name")), "config.name: expected array, found string"},
        {drop(r.object("arr")), "config.arr: expected object, found array"},
        {drop(r.array("obj")), "config.obj: expected array, found object"},
        {drop(r.object("nul")), "config.nul: expected object, found null"},
        {drop(r.array("missing")), "config.missing: missing"},
        {drop(r.opt_string("count")), "config.count: expected string, found number"},
        {drop(r.opt_int64("half")), "config.half: expected integer, found number"},
        {drop(r.opt_object("tags")), "config.tags: expected object, found array"},
        {drop(JsonFields(kRecord["tags"], "config.tags").string("x")), "config.tags: expected object, found array"},
        {drop(JsonFields(kNumber, "").string("x")), "(root): expected object, found number"},
        {drop(r.refuse_unknown({"name"})), "config.arr: unknown field"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.error));
        ASSERT_FALSE(c.outcome);
        EXPECT_EQ(c.outcome.error(), c.error);
    }
}

TEST(JsonFields, AbsentAndNullAreToldApart) {
    JsonFields r(kRecord, "config");
    EXPECT_EQ(r.presence("missing"), JsonPresence::absent);
    EXPECT_EQ(r.presence("nul"), JsonPresence::null);
    EXPECT_EQ(r.presence("empty"), JsonPresence::value);

    // The optional readers give nullopt for both, and the value when there is one.
    EXPECT_EQ(r.opt_string("missing").value(), std::nullopt);
    EXPECT_EQ(r.opt_string("nul").value(), std::nullopt);
    EXPECT_EQ(r.opt_string("empty").value(), std::optional<std::string>(""));
    EXPECT_EQ(r.opt_boolean("nul").value(), std::nullopt);
    EXPECT_EQ(r.opt_boolean("flag").value(), std::optional<bool>(true));
    EXPECT_EQ(r.opt_int64("nul").value(), std::nullopt);
    EXPECT_EQ(r.opt_int64("neg").value(), std::optional<std::int64_t>(-7));
    EXPECT_EQ(r.opt_uint64("missing").value(), std::nullopt);
    EXPECT_EQ(r.opt_number("missing").value(), std::nullopt);
    EXPECT_EQ(r.opt_number("half").value(), std::optional<double>(1.5));
    EXPECT_EQ(r.opt_string_list("nul").value(), std::nullopt);
    EXPECT_EQ(r.opt_string_list("tags").value()->size(), 2u);
    // For containers a null pointer plays the part that nullopt plays for scalars; the Result
    // itself still holds a value.
    EXPECT_EQ(r.opt_object("missing").value(), nullptr);
    EXPECT_EQ(r.opt_array("nul").value(), nullptr);
    EXPECT_NE(r.opt_object("obj").value(), nullptr);
    EXPECT_TRUE(JsonFields(kRecord, "").refuse_unknown({"name", "empty", "nul", "flag", "count", "neg", "big",
                                                        "int64max", "int64min", "half", "whole", "exp", "tags",
                                                        "notags", "badtags", "obj", "arr"}));
}

TEST(JsonFields, NestedRecordsCarryTheirPath) {
    const Json config = Json::parse(R"({"agents": [{"name": "a"}, {"name": "b"}, {"name": 7}]})");
    JsonFields r(config, "config");
    const Json* agents = r.array("agents").value();
    std::vector<std::string> names;
    Result<void> outcome = ok();
    // outcome doubles as the loop condition: the first failure ends the walk. Here 7 fails at
    // index 2, after a and b were collected.
    for (std::size_t i = 0; i < agents->size() && outcome; ++i) {
        // Each element gets a reader of its own with a root path such as config.agents[2], so the
        // message shows the full path although the reader sees one element.
        auto name = JsonFields((*agents)[i], r.path_of("agents", i)).string("name");
        if (name) names.push_back(*name);
        else outcome = error(name.error());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "config.agents[2].name: expected string, found number");
}

// A record read in declaration order: a wrong value stops the read at once, a missing required key
// is reported only after every present key was converted, and each mode keeps its own texts.
struct Window {
    std::string start;
    // Kept when the key is absent. The type sets the range, so 4294967296, one past its maximum,
    // is refused.
    std::uint32_t minutes = 5;
    // Starts as true so that three inputs stay apart: absent leaves true, null clears it to
    // nullopt, and a boolean replaces it.
    std::optional<bool> enabled = true;
    std::optional<std::vector<std::string>> tags;
    std::int64_t offset = 0;
};

// PM_TRY_VOID returns the first error, so the order of the calls is the order in which wrong
// values are noticed. check_record goes first, since an array such as [1] has no members to read;
// texts picks the wording of the errors.
Result<Window> read_window(const Json& value, JsonTexts texts) {
    JsonFields r(value, "config.window", texts);
    PM_TRY_VOID(r.check_record("struct Window"));
    Window w;
    // A missing start does not fail here but is held back until finish, so {"minutes": "5"}
    // reports the wrong kind of minutes instead. A null start is a wrong value and fails at once.
    PM_TRY_VOID(r.req("start", w.start));
    // def keeps the default when the key is absent but refuses null; nullable on the next line
    // accepts null too and stores none.
    PM_TRY_VOID(r.def("minutes", w.minutes));
    PM_TRY_VOID(r.nullable("enabled", w.enabled));
    PM_TRY_VOID(r.opt("tags", w.tags));
    PM_TRY_VOID(r.def("offset", w.offset));
    // Has to come after the last read, as it reports the missing required key. Without it, {}
    // would yield a Window with an empty start.
    PM_TRY_VOID(r.finish());
    return w;
}

TEST(JsonFields, DeclarationOrderReadsInBothTexts) {
    struct Case {
        std::string_view json;
        std::string_view paths;
        std::string_view serde;
    };
    // Each row gives one input and two wordings of the same failure. Two limits are crossed by
    // one: 4294967296 is 2^32, too large for minutes, and 9223372036854775808 is 2^63, too large
    // for offset. In the serde wording the first is an invalid value, the second an invalid type.
    const Case cases[] = {
        {"[1]", "config.window: expected object, found array (struct Window)", "invalid type: sequence, expected struct Window"},
        {"{}", "config.window.start: missing", "missing field `start`"},
        // The wrong value after the missing key wins: a missing key waits for the end.
        {R"({"minutes": "5"})", "config.window.minutes: expected integer, found string",
         "invalid type: string \"5\", expected u32"},
        {R"({"start": null})", "config.window.start: expected string, found null", "invalid type: null, expected a string"},
        {R"({"start": "a", "minutes": 4294967296})", "config.window.minutes: integer out of range for an unsigned 32-bit value",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"start": "a", "minutes": -1})", "config.window.minutes: expected non-negative integer, found -1",
         "invalid value: integer `-1`, expected u32"},
        {R"({"start": "a", "minutes": 1.5})", "config.window.minutes: expected integer, found number",
         "invalid type: floating point `1.5`, expected u32"},
        {R"({"start": "a", "minutes": null})", "config.window.minutes: expected integer, found null",
         "invalid type: null, expected u32"},
        {R"({"start": "a", "enabled": 1})", "config.window.enabled: expected boolean, found number",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"start": "a", "tags": ["x", false]})", "config.window.tags[1]: expected string, found boolean",
         "invalid type: boolean `false`, expected a string"},
        {R"({"start": "a", "tags": {}})", "config.window.tags: expected array, found object", "invalid type: map, expected a sequence"},
        {R"({"start": "a", "offset": 9223372036854775808})", "config.window.offset: integer out of range",
         "invalid type: integer `9223372036854775808`, expected i64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.json));
        auto paths = read_window(Json::parse(c.json), JsonTexts::paths);
        auto serde = read_window(Json::parse(c.json), JsonTexts::serde);
        ASSERT_FALSE(paths);
        ASSERT_FALSE(serde);
        EXPECT_EQ(paths.error(), c.paths);
        EXPECT_EQ(serde.error(), c.serde);
    }
}

TEST(JsonFields, DeclarationOrderTellsAbsentFromNull) {
    // Absent keeps the defaults; a nullable null is none; an optional null is none.
    auto kept = read_window(Json::parse(R"({"start": "a"})"), JsonTexts::paths).value();
    EXPECT_EQ(kept.minutes, 5u);
    EXPECT_EQ(kept.enabled, std::optional<bool>(true));
    EXPECT_EQ(kept.tags, std::nullopt);
    auto cleared = read_window(Json::parse(R"({"start": "a", "enabled": null, "tags": null, "minutes": 7, "offset": -3})"),
                               JsonTexts::serde)
                       .value();
    EXPECT_EQ(cleared.minutes, 7u);
    EXPECT_EQ(cleared.enabled, std::nullopt);
    EXPECT_EQ(cleared.offset, -3);
    auto full = read_window(Json::parse(R"({"start": "b", "enabled": false, "tags": ["x"]})"), JsonTexts::paths).value();
    EXPECT_EQ(full.start, "b");
    EXPECT_EQ(full.enabled, std::optional<bool>(false));
    EXPECT_EQ(full.tags, (std::vector<std::string>{"x"}));

    // A record's own conversion gets the field's path.
    const Json outer = Json::parse(R"({"inner": 3})");
    JsonFields r(outer, "outer");
    std::optional<std::string> seen;
    // The converter returns the path it was handed instead of the value 3, so that the test can
    // see it; opt stores the converted string in the optional.
    ASSERT_TRUE(r.opt("inner", seen, [](const Json&, std::string_view path) -> Result<std::string> { return std::string(path); }));
    EXPECT_EQ(seen, "outer.inner");
}

TEST(JsonLenient, AnotherKindReadsAsNothing) {
    const Json record = Json::parse(R"({"name": "a", "count": 3, "big": 18446744073709551615, "neg": -2, "flag": true})");
    EXPECT_EQ(json_string_member(record, "name"), "a");
    EXPECT_EQ(json_string_member(record, "count"), std::nullopt);
    EXPECT_EQ(json_string_member(record, "absent"), std::nullopt);
    // An array that holds the string name has no member of that name, and the lookup gives nullopt
    // instead of throwing.
    EXPECT_EQ(json_string_member(Json::array({"name"}), "name"), std::nullopt);
    EXPECT_EQ(json_string_member(OrderedJson::parse(R"({"name": "o"})"), "name"), "o");
    EXPECT_EQ(json_int64_member(record, "count"), 3);
    EXPECT_EQ(json_int64_member(record, "neg"), -2);
    // Too large for int64, so it reads as nothing and not as a wrapped negative number.
    EXPECT_EQ(json_int64_member(record, "big"), std::nullopt);
    EXPECT_EQ(json_int64_member(record, "flag"), std::nullopt);
    EXPECT_EQ(json_member(Json("text"), "name"), nullptr);
    // Compares addresses, not values: the result points at the member inside record, so it is good
    // only while record lives and keeps that member.
    EXPECT_EQ(json_member(record, "flag"), &record["flag"]);
}

} // namespace
} // namespace pm
