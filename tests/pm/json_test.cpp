#include "pm/json.hpp"

#include "pm/json_write.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace pm {
namespace {

// Whether `a` and `b` hold the same kinds at the same places (objects matched by key), which a
// comparison of texts or values does not tell: 5 reads equal as a signed and an unsigned number.
template <class A, class B>
bool same_kinds(const A& a, const B& b) {
    if (a.type() != b.type() || a.size() != b.size()) return false;
    if (a.is_object()) {
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !same_kinds(it.value(), *other)) return false;
        }
    } else if (a.is_array()) {
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_kinds(a[i], b[i])) return false;
    }
    return true;
}

TEST(JsonConversion, SortedAndOrderedConvertInOneWalk) {
    struct Case {
        std::string_view text, sorted;  // as written (the ordered value's key order) and with keys sorted
    };
    const Case cases[] = {
        {R"({"z":{"y":[1,{"b":2,"a":[]}],"x":{}},"a":null,"m":[[],[{}]]})",
         R"({"a":null,"m":[[],[{}]],"z":{"x":{},"y":[1,{"a":[],"b":2}]}})"},
        {R"([-7,0,18446744073709551615,-9223372036854775808,1.5,-0.0,1e+300,true,false,null])",
         R"([-7,0,18446744073709551615,-9223372036854775808,1.5,-0.0,1e+300,true,false,null])"},
        {R"({"k\"ey":"a\"b\\c\n\t\u0001é😀","":"\u001f/"})", R"({"":"\u001f/","k\"ey":"a\"b\\c\n\t\u0001é😀"})"},
        {R"("text")", R"("text")"},
        {"{}", "{}"},
        {"[]", "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const auto ordered = OrderedJson::parse(c.text);
        const auto sorted = Json::parse(c.text);

        const Json out_of_ordered = to_sorted_json(ordered);
        EXPECT_EQ(dump_compact(out_of_ordered), c.sorted);
        EXPECT_EQ(out_of_ordered, sorted);
        EXPECT_TRUE(same_kinds(out_of_ordered, ordered));

        // Into the ordered type the sorted value's key order is kept.
        const OrderedJson into_ordered = to_ordered_json(sorted);
        EXPECT_EQ(dump_compact(into_ordered), c.sorted);
        EXPECT_TRUE(same_kinds(into_ordered, sorted));
        EXPECT_EQ(dump_compact(to_ordered_json(to_sorted_json(ordered))), c.sorted);
    }

    // A signed number that is not negative stays signed (a text read back would give it unsigned),
    // and a float that is whole stays a float.
    Json built = {{"signed", std::int64_t{5}}, {"unsigned", std::uint64_t{5}}, {"float", 2.0}};
    const OrderedJson converted = to_ordered_json(built);
    EXPECT_TRUE(same_kinds(converted, built));
    EXPECT_FALSE(converted["signed"].is_number_unsigned());
    EXPECT_TRUE(converted["float"].is_number_float());
    EXPECT_TRUE(same_kinds(to_sorted_json(converted), built));
}

} // namespace
} // namespace pm
