// The pure rules of the management API's input: field-path reports, JSON content types, the
// sidecar generation header, the task list's status filter, and the loopback Host names.
#include "management_api/authority.hpp"
#include "management_api/caller_check.hpp"
#include "management_api/envelope.hpp"
#include "management_api/routes.hpp"
#include "pm/json.hpp"
#include "tasks/task.hpp"
#include "support/sidecar_ports.hpp"

#include <gtest/gtest.h>
#include <set>

namespace pm::management_api {
namespace {

// The last step of the path becomes the quoted field name and the rest stays in front as its
// parent, so a.b[1].c splits into a.b[1] and c, while a top-level name gets no prefix. A text that
// is neither a missing nor a duplicate report comes back unchanged, as the last row shows.
TEST(ManagementEnvelope, FieldReports) {
    struct Case {
        std::string_view reader;
        std::string_view report;
    };
    constexpr Case cases[] = {
        {"name: missing", "missing field `name`"},
        {"endConditions.deadline: missing", "endConditions: missing field `deadline`"},
        {"duplicate key id", "duplicate field `id`"},
        {"duplicate key a.b[1].c", "a.b[1]: duplicate field `c`"},
        {"sessionId: expected string, found number", "sessionId: expected string, found number"},
    };
    for (auto [reader, report] : cases) {
        SCOPED_TRACE(reader);
        EXPECT_EQ(field_report(reader), report);
    }
}

// Columns count characters of the raw body from 1 and point at the last character read. In
// {"a":1.5} the number fills columns 6 to 8, so the report says 8. For a missing field it is the
// closing brace of the object that lacks it, with the tab before "k" counted as one column.
TEST(ManagementEnvelope, BodyReportsSayWhatWasFoundAndWhereReadingStopped) {
    struct Case {
        std::string body;
        std::string_view reader;
        std::string report;
    };
    // With 200 letters the quoted string must be cut: 96 are shown, then an ellipsis. The column
    // still covers the whole value: six characters come before the first x and the closing quote
    // is the 207th.
    const std::string long_text(200, 'x');
    const Case cases[] = {
        {R"({"a":1.5})", "a: expected integer, found number",
         "a: invalid type: floating point `1.5`, expected an integer at line 1 column 8"},
        {R"({"n":18446744073709551615})", "n: integer out of range",
         "n: invalid value: integer `18446744073709551615`, expected a 64-bit integer at line 1 column 25"},
        {R"({"x":{"y":true}})", "x.y: unknown field", "x: unknown field `y` at line 1 column 14"},
        {"{\n\t\"k\" : {\"a\":{}}\n}", "k.b: missing", "k: missing field `b` at line 2 column 15"},
        {R"({"k\u0061y":false,"other":1})", "kay: expected string, found boolean",
         "kay: invalid type: boolean `false`, expected a string at line 1 column 17"},
        {"{\"s\":\"" + long_text + "\"}", "s: expected object, found string",
         "s: invalid type: string \"" + std::string(96, 'x') + "\"…, expected an object at line 1 column 207"},
        // A reader's own text that names no value of the body is about the whole of it.
        {R"( {"a":1} )", "a and b exclude each other", "a and b exclude each other at line 1 column 8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const Json parsed = Json::parse(c.body);
        EXPECT_EQ(record_report(c.body, &parsed, c.reader), c.report);
    }
    const std::string deep = "\n" + std::string(600, '[');
    EXPECT_EQ(syntax_report(deep, "invalid JSON: nested deeper than 512 levels"),
              "nested deeper than 512 levels at line 2 column 513");
    // Here the parser's text already carries a position. It is moved to the end in the common
    // form, and the "invalid JSON" lead is dropped.
    EXPECT_EQ(syntax_report("{\n\"a\" 1}", "invalid JSON at line 2, column 5: syntax error - unexpected number"),
              "syntax error - unexpected number at line 2 column 5");
}

// Parameters after the semicolon and letter case do not matter. A +json suffix counts only with
// something before it, so application/+json is refused, and application/jsonx shows that a
// matching beginning is not enough.
TEST(ManagementEnvelope, JsonContentTypes) {
    struct Case {
        std::string_view value;
        bool json;
    };
    constexpr Case cases[] = {
        {"application/json", true},       {"Application/JSON; charset=utf-8", true},
        {"application/merge-patch+json", true}, {"application/+json", false},
        {"text/plain", false},            {"application/jsonx", false},
        {"", false},                      {"json", false},
    };
    for (auto [value, json] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(is_json_content_type(value), json);
    }
}

// A leading plus and leading zeros are accepted, but spaces are not trimmed. Zero is no valid
// generation in any spelling, and a value one above UINT64_MAX is refused instead of wrapping
// round to 0.
TEST(ManagementAuthority, GenerationHeaderValues) {
    struct Case {
        std::string_view value;
        std::optional<std::uint64_t> generation;
    };
    const Case cases[] = {
        {"12", 12}, {"+12", 12}, {"0012", 12}, {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt}, {"0", std::nullopt}, {"+0", std::nullopt},
        {"-1", std::nullopt}, {"+", std::nullopt}, {" 12", std::nullopt}, {"12 ", std::nullopt},
        {"1e3", std::nullopt}, {"0x10", std::nullopt}, {"", std::nullopt}, {"1\x7f", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value));
        EXPECT_EQ(parse_sidecar_generation(c.value), c.generation);
    }
    // Only the first of two header lines counts, and the name is matched in any case.
    net::Headers twice{{"X-Brantovo-Sidecar-Generation", "7"}, {"x-brantovo-sidecar-generation", "bad"}};
    EXPECT_EQ(request_sidecar_generation(twice).value(), 7u);
    auto missing = request_sidecar_generation({});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().dump(), R"({"code":"invalid_request","error":"A valid Sidecar generation is required","ok":false})");
}

TEST(ManagementAuthority, UnsetRegistryAndUnknownSidecars) {
    RouteState state;
    net::Headers good{{"x-brantovo-sidecar-generation", "3"}};
    // The header is judged before the registry.
    EXPECT_EQ(validate_current_sidecar_request(state, {}, "s")->at("code"), "invalid_request");
    // With a good header the check gets as far as the registry, which nothing has set yet, so the
    // answer is management_unavailable and not stale_sidecar.
    EXPECT_EQ(validate_current_sidecar_request(state, good, "s")->dump(),
              R"({"code":"management_unavailable","error":"Sidecar manager is not initialized","ok":false})");
    auto first = sidecar::create_sidecar_state({}, {.ports = pm::test::sidecar_ports()});
    state.set_sidecar_state(first);
    // The second call must have no effect: the first registry set stays in place, and the pointer
    // comparison below proves it is the same object.
    state.set_sidecar_state(sidecar::create_sidecar_state({}, {.ports = pm::test::sidecar_ports()}));
    EXPECT_EQ(state.sidecar_state(), first);
    EXPECT_EQ(validate_current_sidecar_request(state, good, "never-registered")->dump(),
              R"({"code":"stale_sidecar","error":"Sidecar identity is no longer current","ok":false})");
}

// Names are trimmed and matched by exact case, and unknown ones are dropped as long as a known one
// remains. Order and duplicates are kept, so done,done gives two entries. When nothing known is
// left the result is nullopt, not an empty list.
TEST(ManagementTaskRoutes, StatusFilter) {
    using S = tasks::TaskStatus;
    struct Case {
        std::string_view raw;
        std::optional<std::vector<S>> filter;
    };
    const Case cases[] = {
        {"running", std::vector<S>{S::running}},
        {" running ", std::vector<S>{S::running}},
        {"running,blocked", std::vector<S>{S::running, S::blocked}},
        {" running , blocked ", std::vector<S>{S::running, S::blocked}},
        {"bogus,done", std::vector<S>{S::done}},
        {"done,done", std::vector<S>{S::done, S::done}},
        {"Running", std::nullopt},
        {"bogus", std::nullopt},
        {",", std::nullopt},
        {"a,b", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.raw));
        EXPECT_EQ(parse_status_filter(c.raw), c.filter);
    }
}

// The whole Host value must match, including the port: a missing port, port 4001, or extra text
// before or after the address all fail. Only letter case is free, as LocalHost shows.
TEST(ManagementCallerCheck, LoopbackHostNames) {
    struct Case {
        std::string_view host;
        bool ours;
    };
    constexpr Case cases[] = {
        {"127.0.0.1:4000", true}, {"localhost:4000", true}, {"LocalHost:4000", true}, {"[::1]:4000", true},
        {"127.0.0.1:4001", false}, {"127.0.0.1", false}, {"evil.example:4000", false},
        {"127.0.0.1:4000.evil", false}, {"x127.0.0.1:4000", false}, {"", false},
    };
    for (auto [host, ours] : cases) {
        SCOPED_TRACE(host);
        EXPECT_EQ(host_is_ours(host, 4000), ours);
    }
}

} // namespace
} // namespace pm::management_api

namespace pm::management_api {
namespace {

// Adding or moving a route means updating this test: the total, the ordered GET list and the three
// positions checked at the end all pin the table's order.
TEST(ManagementRouteTable, SeventyFourRoutesElevenOfThemGet) {
    const auto& table = management_route_table();
    ASSERT_EQ(table.size(), 74u);
    std::vector<std::string_view> gets;
    std::set<std::string_view> paths;
    for (const auto& route : table) {
        if (route.method == "GET") gets.push_back(route.path);
        // The set holds paths alone, so two routes may not share a path even if their methods
        // differ.
        EXPECT_TRUE(paths.insert(route.path).second) << route.path;
        // Comparing the two conditions checks both directions: an unavailable route has no body
        // reader, and every other route must have one.
        EXPECT_EQ(route.body == nullptr, route.input == RouteInput::unavailable) << route.path;
    }
    const std::vector<std::string_view> expected = {
        "/api/cron/list", "/api/cron/runs", "/api/cron/status", "/api/goal/get", "/api/im/channels", "/api/plugin/list",
        "/api/agent/runtime-status", "/api/task/list", "/api/task/get", "/api/task/read-doc", "/api/thought/list"};
    EXPECT_EQ(gets, expected);
    EXPECT_EQ(table.front().path, "/api/app/config-changed");
    EXPECT_EQ(table[25].path, "/api/cron/stop");
    EXPECT_EQ(table.back().path, "/api/grok/bearer");
}

} // namespace
} // namespace pm::management_api
