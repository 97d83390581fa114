/*
 * Checks how embedded files are found, typed and served, by calling the lookup and serving
 * functions directly with no window or socket. The built-in table serves the ordinary cases; a
 * hand-made table and raw byte strings supply damaged data and the various file types. One policy
 * string is built before the tests run and handed to the serving calls, so a served document can
 * be compared with exactly what went in.
 */
#include "app/app_context.hpp"
#include "app/assets.hpp"

#include <gtest/gtest.h>

using namespace pm;
using app::serve_asset;

namespace {

const std::string kCsp = app::content_security_policy();

TEST(EmbeddedAssets, TableIsSortedAndHoldsTheIndex) {
    const auto& table = app::embedded_assets();
    ASSERT_FALSE(table.entries.empty());
    // Strict less-than rejects duplicate paths as well as wrong order.
    for (std::size_t i = 1; i < table.entries.size(); ++i) EXPECT_LT(table.entries[i - 1].path, table.entries[i].path);
    auto index = app::lookup_asset(table, "/index.html");
    ASSERT_TRUE(index);
    EXPECT_NE(index->find("<!doctype html>"), std::string::npos);
    EXPECT_TRUE(app::csp_hashes_for(table, "/index.html").empty());
}

TEST(EmbeddedAssets, ServingRules) {
    struct Case {
        std::string_view uri;
        std::string_view served;
        std::string_view type;
    };
    // A path that matches nothing is answered with the index, not refused, so a misspelt asset
    // such as /assets/Console.js comes back as HTML. Query, fragment, trailing slash and the
    // scheme with its host are dropped before the match.
    const Case cases[] = {
        {"", "/index.html", "text/html"},
        {"/", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/sessions/42/chat", "/index.html", "text/html"},  // a client-side route
        {"/assets/console.js", "/assets/console.js", "text/javascript"},
        {"/assets/console.js?v=1#top", "/assets/console.js", "text/javascript"},
        {"/assets/Console.js", "/index.html", "text/html"},  // exact and case-sensitive
        {"/assets/console.css/", "/assets/console.css", "text/css"},
        {"/index", "/index.html", "text/html"},  // path + ".html"
        {"http://127.0.0.1:4000/assets/console.css", "/assets/console.css", "text/css"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        auto served = serve_asset(app::embedded_assets(), c.uri, kCsp);
        ASSERT_TRUE(served);
        EXPECT_EQ(served->path, c.served);
        EXPECT_EQ(served->content_type, c.type);
        // Only documents carry a policy; for scripts and styles the optional must stay empty.
        EXPECT_EQ(served->content_security_policy.has_value(), c.type == "text/html");
    }
}

TEST(EmbeddedAssets, DocumentsCarryThePolicyUnchanged) {
    auto served = serve_asset(app::embedded_assets(), "/", kCsp);
    ASSERT_TRUE(served && served->content_security_policy);
    EXPECT_EQ(*served->content_security_policy, kCsp);
    EXPECT_EQ(kCsp.find("nonce-"), std::string::npos);
    EXPECT_EQ(kCsp.find("sha256-"), std::string::npos);
    // The text default-src 'self' is 18 characters long, so this pins the start of the policy.
    EXPECT_EQ(kCsp.substr(0, 18), "default-src 'self'");
    EXPECT_EQ(kCsp.back(), ';');
    EXPECT_NE(kCsp.find("connect-src 'self' ipc: pmapp: asset: http://ipc.localhost http://localhost:* "
                        "http://127.0.0.1:* ws://localhost:* ws://127.0.0.1:*"),
              std::string::npos);
}

TEST(EmbeddedAssets, CorruptDataIsMissingAndAMissingIndexFails) {
    static const unsigned char garbage[] = {0xff, 0xff, 0xff, 0x00, 0x12};
    static const unsigned char truncated[] = {0x1b};  // a stream that needs more input
    // The paths are in ascending order, the same rule the built-in table keeps.
    const app::AssetEntry entries[] = {{"/assets/a.js", garbage, sizeof garbage},
                                       {"/index.html", truncated, sizeof truncated}};
    app::AssetTable table{entries, {}};
    EXPECT_EQ(app::lookup_asset(table, "/assets/a.js"), std::nullopt);
    // The index is undecodable too, so the fallback has nothing to give and the result is empty
    // instead of a page.
    EXPECT_EQ(serve_asset(table, "/assets/a.js", kCsp), std::nullopt);
}

TEST(EmbeddedAssets, ContentTypeFromBytesThenExtension) {
    using namespace std::string_view_literals;
    struct Case {
        std::string_view bytes;
        std::string_view path;
        std::string_view type;
    };
    // The sv suffix keeps the zero bytes: a plain literal would end at the first one, leaving the
    // ttf case empty and the webp case five bytes long. The script and style cases have no
    // signature, so their extension decides, and an unknown extension ends as text/html.
    const Case cases[] = {
        {"\x89PNG\r\n\x1a\nrest"sv, "/assets/x.png", "image/png"},
        {"\xff\xd8\xff\xe0"sv, "/assets/x.jpeg", "image/jpeg"},
        {"RIFF\x10\x00\x00\x00WEBPVP8 "sv, "/assets/x.webp", "image/webp"},
        {"wOF2abcd"sv, "/assets/x.woff2", "font/woff2"},
        {"wOFFabcd"sv, "/assets/x.woff", "font/woff"},
        {"\x00\x01\x00\x00\x00\x10"sv, "/assets/x.ttf", "font/ttf"},
        {"export {}"sv, "/assets/x.mjs", "text/javascript"},
        {"body{}"sv, "/assets/x.css", "text/css"},
        {"plain"sv, "/assets/x.unknown", "text/html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(app::asset_content_type(c.bytes, c.path), c.type);
    }
}

} // namespace
