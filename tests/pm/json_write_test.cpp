/*
 * Writes sorted and ordered JSON values as compact, indented and ASCII-only text and compares the
 * results byte for byte. Both value types go through the same writers, and the key order comes
 * from the type. Invalid UTF-8 must come out as U+FFFD and not as an exception.
 */
#include "pm/json_write.hpp"

#include "pm/json.hpp"

#include <gtest/gtest.h>

namespace pm {
namespace {

TEST(JsonWrite, SortedAndOrderedOutput) {
    Json sorted;
    sorted["zeta"] = 1;
    sorted["alpha"] = {{"y", true}, {"b", nullptr}};
    EXPECT_EQ(dump_compact(sorted), R"({"alpha":{"b":null,"y":true},"zeta":1})");
    EXPECT_EQ(to_pretty_sorted(sorted), "{\n  \"alpha\": {\n    \"b\": null,\n    \"y\": true\n  },\n  \"zeta\": 1\n}");
    EXPECT_EQ(to_pretty_sorted(Json::parse("[1]"), 4), "[\n    1\n]");

    OrderedJson ordered;
    ordered["zeta"] = 1;
    ordered["alpha"] = 2;
    EXPECT_EQ(dump_compact(ordered), R"({"zeta":1,"alpha":2})");
    EXPECT_EQ(to_pretty(ordered), "{\n  \"zeta\": 1,\n  \"alpha\": 2\n}");
}

TEST(JsonWrite, OptionalMembersWriteNull) {
    Json sorted;
    sorted["a"] = json_or_null(std::optional<std::string>("x"));
    sorted["b"] = json_or_null(std::optional<std::uint32_t>());
    EXPECT_EQ(dump_compact(sorted), R"({"a":"x","b":null})");
    OrderedJson ordered;
    // The template argument picks the ordered type, so the result can be assigned into an ordered
    // object.
    ordered["z"] = json_or_null<OrderedJson>(std::optional<bool>(false));
    ordered["y"] = json_or_null<OrderedJson>(std::optional<std::vector<std::string>>());
    EXPECT_EQ(dump_compact(ordered), R"({"z":false,"y":null})");
}

TEST(JsonWrite, ScriptLiteralsAndLogForms) {
    EXPECT_EQ(dump_compact_ascii(Json("中 \"x\"")), R"("\u4e2d \"x\"")");
    // The byte FF can never occur in UTF-8; it becomes U+FFFD, which is then escaped like other
    // non-ASCII characters.
    EXPECT_EQ(dump_compact_ascii(Json(std::string("a\xff"))), R"("a\ufffd")");
    EXPECT_EQ(json_option_text(std::nullopt), "None");
    EXPECT_EQ(json_option_text(std::string("a\"\n")), R"(Some("a\"\n"))");
    EXPECT_EQ(json_option_text(std::string("\xff")), "Some(\"\xef\xbf\xbd\")");
}

TEST(JsonWrite, KeepsUnicodeAndReplacesInvalidBytes) {
    EXPECT_EQ(dump_compact(Json("中文 é")), "\"中文 é\"");
    EXPECT_EQ(dump_compact(Json("a\"\n")), R"("a\"\n")");
    // A stray byte must not throw out of a write.
    Json bad = {{"k", std::string("a\xff" "b")}};
    // The literal is split because b is a hex digit and would otherwise be taken into the escape
    // before it.
    EXPECT_EQ(dump_compact(bad), "{\"k\":\"a\xef\xbf\xbd" "b\"}");
    EXPECT_NO_THROW(to_pretty_sorted(bad));
    // C3 opens a two-byte character whose second byte is absent here.
    EXPECT_NO_THROW(dump_compact(OrderedJson(std::string("\xc3"))));
    EXPECT_NO_THROW(to_pretty(OrderedJson(std::string("\xc3"))));
}

} // namespace
} // namespace pm
