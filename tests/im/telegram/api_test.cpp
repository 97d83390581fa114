/*
 * Drives a TelegramAdapter over HTTP against a fake Bot API. A test queues faults for a method by
 * name, runs one adapter call to its end, then compares the reply with the requests the fake
 * recorded. Faults are used up one per request, so the number queued and the number of recorded
 * calls together show how often the adapter tried. Waits are measured as gaps between recorded
 * requests in real milliseconds; at the fixture's scale a program second lasts 10 ms.
 */
#include "telegram_fixture.hpp"

#include <gmock/gmock.h>

namespace pm::im::telegram::testing {
namespace {

using Fault = fakes::FakeTelegramApi::Fault;
using Kind = TelegramError::Kind;

// One row of the classification table: the fault the fake answers with, and the kind and text the
// caller must get. `sends` is both the number of faults queued and the number of requests
// expected: 1 for an error that is final at once, 3 for one that is retried until the attempts run
// out.
struct ClassifyCase {
    const char* name;
    Fault fault;
    Kind kind;
    std::string text;
    std::size_t sends;
};

TEST_F(TelegramTest, RepliesAreClassifiedAndTransientOnesTriedThreeTimes) {
    // The last row puts the real token into the server's own description, so it shows that text
    // from the server is redacted too, not just URLs.
    const std::string token = api.token();
    const ClassifyCase cases[] = {
        {"parse beats not-modified", {.description = "Bad Request: can't parse entities; message is not modified"},
         Kind::MarkdownParse, "Markdown parse error", 1},
        {"not modified", {.description = "Bad Request: message is not modified"}, Kind::MessageNotModified, "Message not modified", 1},
        {"too long", {.description = "Bad Request: MESSAGE_TOO_LONG"}, Kind::MessageTooLong, "Message too long", 1},
        {"thread", {.description = "Bad Request: message thread not found"}, Kind::ThreadNotFound, "Thread not found", 1},
        {"draft", {.description = "Bad Request: TEXTDRAFT_PEER_INVALID"}, Kind::DraftPeerInvalid, "Draft peer invalid", 1},
        {"reaction", {.description = "Bad Request: REACTION_INVALID"}, Kind::Other, "Bad Request: REACTION_INVALID", 1},
        {"blocked", {.status = 403, .description = "Forbidden: bot was blocked by the user"}, Kind::BotKicked,
         "Bot kicked from group", 1},
        {"unauthorized", {.status = 401, .description = "anything at all"}, Kind::TokenUnauthorized, "Token unauthorized", 1},
        {"other 403", {.status = 403, .description = "Forbidden: not enough rights"}, Kind::Other,
         "API error 403: Forbidden: not enough rights", 3},
        {"chat not found", {.description = "Bad Request: chat not found"}, Kind::Other, "API error 400: Bad Request: chat not found", 3},
        {"no error code", {.status = 200, .description = "odd", .omit_error_code = true}, Kind::Other, "API error 0: odd", 3},
        {"token in description", {.description = "Bad Request: bot " + token + " unknown"}, Kind::Other,
         "API error 400: Bad Request: bot *** unknown", 3},
    };
    // The rows share one adapter and one fake, whose call record keeps growing, so each row counts
    // from `before`.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = api.calls("sendChatAction").size();
        // Queue exactly as many faults as requests are expected. With fewer, a retry could succeed
        // and the call would not fail; a surplus would stay queued and be served to the next row.
        for (std::size_t i = 0; i < c.sends; ++i) api.add_fault("sendChatAction", c.fault);
        auto reply = run(adapter->api_call("sendChatAction", Json{{"chat_id", "1"}, {"action", "typing"}}));
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().kind, c.kind);
        EXPECT_EQ(reply.error().text(), c.text);
        auto calls = api.calls("sendChatAction");
        EXPECT_EQ(calls.size() - before, c.sends);
        // Three sends leave two gaps to measure. The bound is 9 rather than 10 ms to leave a
        // millisecond for rounding.
        if (c.sends == 3) {
            // Each retry waits one program second.
            EXPECT_GE(gap_ms(calls[before], calls[before + 1]), 9);
            EXPECT_GE(gap_ms(calls[before + 1], calls[before + 2]), 9);
        }
    }
    // The log keeps Telegram's own description, also where the error text handed to the caller is
    // a fixed phrase or carries an "API error" prefix.
    EXPECT_TRUE(logged("[telegram] Transient error on sendChatAction (attempt 2): Bad Request: chat not found"));
    EXPECT_TRUE(logged("[telegram] Reaction not available on sendChatAction (non-retryable): Bad Request: REACTION_INVALID"));
}

// Three 429 answers come before two ordinary failures and a success. With a limit of three
// attempts, counting the 429s would end the call before the success is reached.
TEST_F(TelegramTest, TooManyRequestsIsWaitedOutWithoutCountingAsAnAttempt) {
    api.add_fault("getMe", {.status = 429, .description = "Too Many Requests", .retry_after = 3});
    api.add_fault("getMe", {.status = 429, .description = "Too Many Requests"});  // no retry_after: 5 s
    api.add_fault("getMe", {.status = 429, .non_json = true});                      // not JSON: 5 s
    api.add_fault("getMe", {.description = "Bad Request: flaky"});
    api.add_fault("getMe", {.description = "Bad Request: flaky"});
    auto reply = run(adapter->get_me());
    ASSERT_TRUE(reply) << reply.error().text();
    auto calls = api.calls("getMe");
    ASSERT_EQ(calls.size(), 6u);  // three waits, then two transient failures and a success
    // At 10 ms per program second, retry_after 3 gives 30 ms and the default of 5 gives 50 ms,
    // each less one for rounding.
    EXPECT_GE(gap_ms(calls[0], calls[1]), 29);
    EXPECT_GE(gap_ms(calls[1], calls[2]), 49);
    EXPECT_GE(gap_ms(calls[2], calls[3]), 49);
    EXPECT_TRUE(logged("[telegram] Rate limited on getMe, retry after 3s"));
    EXPECT_TRUE(logged("[telegram] Rate limited on getMe, retry after 5s"));
    // A successful get_me also stores the bot's name and id in the adapter, beside returning the
    // reply.
    EXPECT_EQ(adapter->bot_username(), "pm_test_bot");
    EXPECT_EQ(adapter->bot_id(), 4242);
}

// Covers replies at the edge of the ok/result envelope, and failures where no usable reply
// arrives.
TEST_F(TelegramTest, EnvelopeEdgesAndTransportFailures) {
    // "ok" true without "result".
    api.add_fault("deleteMessage", {.ok_without_result = true});
    auto missing = run(adapter->api_call("deleteMessage", Json{{"chat_id", "1"}, {"message_id", 5}}));
    ASSERT_TRUE(missing);
    // A missing result is a success holding JSON null, so callers must check before they read
    // fields from it.
    EXPECT_TRUE(missing->is_null());

    api.add_fault("getMe", {.status = 502, .non_json = true});
    auto garbled = run(adapter->get_me());
    ASSERT_FALSE(garbled);
    EXPECT_THAT(garbled.error().text(), ::testing::StartsWith("JSON parse error: "));
    // An unreadable body is not retried, unlike a readable error of unknown kind. A 429 with such
    // a body is still waited out, as the test above shows.
    EXPECT_EQ(api.calls("getMe").size(), 1u);

    // A wrong token: the fake answers 401 like the Bot API.
    ImConfig wrong = config;
    wrong.bot_token = "1:wrong";
    // Shares the queues, HTTP client and data directory with the fixture's adapter; the token
    // alone differs, so the refusal can come from nothing else.
    TelegramAdapter stranger(wrong, queues, http, home.data_dir(), api.base_url());
    auto refused = run(stranger.get_me());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::TokenUnauthorized);

    // A cut connection is a transport failure, reported at once and without the token.
    api.add_fault("getMe", {.drop = true});
    api.add_fault("getMe", {.drop = true});  // curl tries a reused connection once more
    auto cut = run(adapter->get_me());
    ASSERT_FALSE(cut);
    EXPECT_THAT(cut.error().text(), ::testing::StartsWith("HTTP error: "));
    // The token is part of the request URL, so an error text that quoted the URL would carry it
    // into logs.
    EXPECT_EQ(cut.error().text().find(api.token()), std::string::npos);

    ImConfig nowhere = config;
    // Same settings as the fixture's adapter, but the base URL points at a local port where
    // nothing listens, so the connection itself fails.
    TelegramAdapter unreachable(nowhere, queues, http, home.data_dir(), "http://127.0.0.1:" + std::to_string(pm::test::closed_port()));
    auto down = run(unreachable.get_me());
    ASSERT_FALSE(down);
    EXPECT_THAT(down.error().text(), ::testing::StartsWith("HTTP error: "));
}

// Every request goes through the program's client with the adapter's own 40-second limit.
TEST_F(TelegramTest, RequestsCarryTheAdaptersTimeOutAndProxy) {
    for (const auto& c : pm::test::proxy_cases("")) {
        SCOPED_TRACE(c.settings);
        // The settings are written before the adapter is rebuilt, so that each case starts from an
        // adapter made with its own proxy settings in place.
        pm::test::write_proxy_settings(home.data_dir(), c.settings);
        make_adapter();
        (void)run(adapter->get_me());
        // The reply is ignored because a case's proxy need not lead anywhere; what counts is the
        // request as it was handed to the client.
        const auto asked = http->asked().back();
        EXPECT_EQ(asked.url, api.base_url() + "/bot" + api.token() + "/getMe");
        EXPECT_EQ(asked.total_timeout, std::chrono::seconds(40));
        EXPECT_EQ(asked.proxy_url(), c.proxy_url);
        // Comparing with `warned` checks both directions: the line must appear for an unusable
        // proxy and be absent otherwise.
        EXPECT_EQ(logged("[telegram] " + std::string(pm::test::kUnusableProxyLine)), c.warned);
    }
}

TEST_F(TelegramTest, RedactionCoversThePlainAndTheEncodedToken) {
    EXPECT_EQ(adapter->redact("GET /bot" + api.token() + "/getMe failed"), "GET /bot***/getMe failed");
    // The token with its colon percent-encoded as %3A, as it may stand in a URL. The "/bot" before
    // it and the path after it are kept.
    EXPECT_EQ(adapter->redact("/bot4242%3Atest-token_AbC/x"), "/bot***/x");
    EXPECT_EQ(adapter->redact("nothing secret"), "nothing secret");
}

// Multipart calls do not go through the retries of api_call: one request, one outcome, whatever
// the error.
TEST_F(TelegramTest, AMultipartUploadIsSentOnceEvenWhenRateLimited) {
    std::vector<net::MultipartPart> form{{"chat_id", "77", std::nullopt, std::nullopt, std::nullopt},
                                         {"photo", "PNGDATA", "a.png", "image/png", std::nullopt}};
    auto sent = run(adapter->api_call_multipart("sendPhoto", form));
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_TRUE(sent->contains("message_id"));

    // api_call would wait two program seconds here and send again; the upload returns the error
    // instead.
    api.add_fault("sendPhoto", {.status = 429, .retry_after = 2});
    auto limited = run(adapter->api_call_multipart("sendPhoto", form));
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().text(), "Rate limited on sendPhoto");
    auto calls = api.calls("sendPhoto");
    // One request for the upload that succeeded and one for the limited one; a retry would make
    // three.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_THAT(calls[1].content_type, ::testing::StartsWith("multipart/form-data"));
    EXPECT_NE(calls[1].body.find("PNGDATA"), std::string::npos);

    api.add_fault("sendDocument", {.description = "Bad Request: file is empty"});
    auto refused = run(adapter->api_call_multipart("sendDocument", form));
    ASSERT_FALSE(refused);
    // Upload errors name the method, whereas api_call puts the status code in the same place. The
    // same kind of 400 would be sent three times there.
    EXPECT_EQ(refused.error().text(), "API error on sendDocument: Bad Request: file is empty");
    EXPECT_EQ(api.calls("sendDocument").size(), 1u);
}

// The cap is 20 MiB, 20 * 1024 * 1024 = 20971520 bytes, and is checked twice: against the
// announced size before the fetch, and against the bytes that really arrive.
TEST_F(TelegramTest, DownloadsAreCappedAndNamedAfterTheirPath) {
    api.add_file("small", "photos/file_7.jpg", "JPEGBYTES");
    auto small = run(adapter->download_file("small"));
    ASSERT_TRUE(small) << small.error().text();
    EXPECT_EQ(small->data, "JPEGBYTES");
    EXPECT_EQ(small->file_name, "file_7.jpg");

    // The body is a single byte while the announced size is one over the cap, so only the
    // announcement can cause the refusal, and the file itself must never be requested.
    api.add_file("announced", "docs/huge.bin", "x", 20971521);
    auto announced = run(adapter->download_file("announced"));
    ASSERT_FALSE(announced);
    EXPECT_EQ(announced.error().text(), "File too large: 20971521 bytes (max 20971520 bytes)");
    EXPECT_TRUE(api.calls("file:docs/huge.bin").empty());

    // No size is announced, so the limit has to act during the transfer. The body holds 20975616
    // bytes, yet the error reports 20971521: counting ends one byte past the cap.
    api.add_file("unannounced", "docs/big.bin", std::string(20971520 + 4096, 'b'));
    auto big = run(adapter->download_file("unannounced"));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().text(), "Downloaded file too large: 20971521 bytes (max 20971520 bytes)");

    // The cap is inclusive: a file of exactly 20971520 bytes is delivered whole.
    api.add_file("exact", "docs/exact.bin", std::string(20971520, 'e'));
    auto exact = run(adapter->download_file("exact"));
    ASSERT_TRUE(exact) << exact.error().text();
    EXPECT_EQ(exact->data.size(), 20971520u);

    auto unknown = run(adapter->download_file("nope"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "API error 400: Bad Request: invalid file_id");

    // The lookup of the path succeeds here and the second request, for the contents, fails. Its
    // body is not JSON, so the error is built from the HTTP status.
    api.add_file("gone", "docs/gone.bin", "g");
    api.add_fault("file:docs/gone.bin", {.status = 404, .non_json = true});
    auto gone = run(adapter->download_file("gone"));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text(), "File download HTTP 404 Not Found");
}

} // namespace
} // namespace pm::im::telegram::testing
