/*
 * Feeds hand-built HTTP responses to two parsers of one envelope and compares the dumped data or
 * the exact error text. In the expected errors parse_cloud_data gives a sentence with optional
 * code, request id and quota details, while parse_cloud_cli_data puts a code in front. A second
 * table holds bodies that both parsers must reject as invalid whatever the HTTP status says.
 */
#include "space/account/envelope.hpp"

#include "pm/json.hpp"

#include <gtest/gtest.h>

using namespace pm::space;

namespace {

pm::net::HttpClientResponse response(int status, std::string body) {
    pm::net::HttpClientResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

struct EnvelopeCase {
    const char* what;
    int status;
    const char* body;
    const char* interface_form;  // payload dump, or the error text
    const char* command_form;
};

// Success needs the status and the success flag to agree, and data that is not null. The two forms
// treat the code differently: " C2 " is printed as sent by the first and trimmed to C2 by the
// second, while a blank code is left out by the first and becomes SPACE_REQUEST_FAILED in the
// second. An empty error text is still a text, so it is kept and not replaced by the status
// message.
constexpr EnvelopeCase kEnvelopeCases[] = {
    {"success", 200, R"({"success":true,"data":{"b":1,"a":2}})", R"({"b":1,"a":2})", R"({"b":1,"a":2})"},
    {"200 with success false", 200, R"({"success":false,"error":"nope","code":"E1"})", "nope (E1)", "E1: nope"},
    {"500 with success true", 500, R"({"success":true,"data":{}})", "Space API request failed with 500 Internal Server Error",
     "SPACE_REQUEST_FAILED: Space request failed with HTTP 500."},
    {"null data", 200, R"({"success":true,"data":null})", "Space API response missing data",
     "SPACE_RESPONSE_INVALID: Space response did not include data."},
    {"blank code", 400, R"({"success":false,"error":"bad","code":"  "})", "bad", "SPACE_REQUEST_FAILED: bad"},
    {"padded code", 400, R"({"success":false,"error":"bad","code":" C2 "})", "bad ( C2 )", "C2: bad"},
    {"empty error kept", 400, R"({"success":false,"error":""})", "", "SPACE_REQUEST_FAILED: "},
    {"401 bare", 401, R"({"success":false})", "Space API request failed with 401 Unauthorized",
     "SPACE_REQUEST_FAILED: Space request failed with HTTP 401."},
    {"quota", 429,
     R"({"success":false,"error":"Quota exceeded","code":"Q1","requestId":"R7","quota":"seats","usage":5,"limit":5})",
     "Quota exceeded (Q1) [R7] \u00b7 quota=seats usage=5 limit=5", "Q1: Quota exceeded"},
    {"quota without numbers", 429, R"({"success":false,"error":"Over","quota":"q","usage":"x"})",
     "Over \u00b7 quota=q usage=\"x\" limit=?", "SPACE_REQUEST_FAILED: Over"},
    {"recovery hint", 403, R"({"success":false,"error":"Denied","recoveryHint":{"message":"Ask an admin"}})",
     "Denied \u00b7 Ask an admin", "SPACE_REQUEST_FAILED: Denied"},
    {"hint not an object", 403, R"({"success":false,"error":"Denied","recoveryHint":"x"})", "Denied",
     "SPACE_REQUEST_FAILED: Denied"},
};

struct InvalidCase {
    const char* what;
    int status;
    const char* body;
};
// The flag must be a boolean and the error a string; nothing is converted. A repeated key spoils
// the whole body, so neither the first nor the last "success" wins, and an empty body fails even
// under 204.
constexpr InvalidCase kInvalid[] = {
    {"502 HTML", 502, "<html><body>Bad gateway</body></html>"},
    {"empty 204", 204, ""},
    {"no success", 200, R"({"data":1})"},
    {"success as text", 200, R"({"success":"true","data":1})"},
    {"error as number", 400, R"({"success":false,"error":5})"},
    {"duplicate key", 200, R"({"success":true,"success":false,"data":1})"},
    {"array", 200, "[]"},
};

} // namespace

TEST(SpaceEnvelope, BothFormsOfEveryAnswer) {
    for (const auto& c : kEnvelopeCases) {
        SCOPED_TRACE(c.what);
        auto r = response(c.status, c.body);
        auto ui = parse_cloud_data(r);
        auto cli = parse_cloud_cli_data(r);
        // The payload {"b":1,"a":2} must come back in the order received, which a key-sorting JSON
        // type would not give.
        EXPECT_EQ(ui ? ui->dump() : ui.error(), c.interface_form);
        EXPECT_EQ(cli ? cli->dump() : cli.error(), c.command_form);
    }
}

TEST(SpaceEnvelope, UnreadableBodiesComeBeforeTheStatus) {
    for (const auto& c : kInvalid) {
        SCOPED_TRACE(c.what);
        auto r = response(c.status, c.body);
        auto ui = parse_cloud_data(r);
        auto cli = parse_cloud_cli_data(r);
        // Both results must be errors before error() is read below, so these checks end the test
        // on failure.
        ASSERT_FALSE(ui);
        ASSERT_FALSE(cli);
        EXPECT_TRUE(ui.error().starts_with("Invalid Space API response: ")) << ui.error();
        EXPECT_TRUE(cli.error().starts_with("SPACE_RESPONSE_INVALID: Invalid Space response: ")) << cli.error();
    }
}
