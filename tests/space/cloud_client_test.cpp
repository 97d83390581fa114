/*
 * Checks how the Space cloud client builds URLs, identifies itself in request headers, and decides
 * whether the feature is available. URL building, encoding and header facts are plain functions
 * fed from tables or literals. The header, data folder and runtime switch tests use a temporary
 * home, because those results depend on config.json or on folders in it. Settings are written
 * before the call that reads them, and rewriting the file between calls shows that the new content
 * is picked up.
 */
#include "space/account/cloud_client.hpp"

#include "pm/json.hpp"
#include "support/temp_home.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using namespace pm::space;

namespace {

// The members are views on string literals, which lets the whole table be constexpr.
struct UrlCase {
    std::string_view base;
    std::string_view path;
    std::string_view expected;  // or the error text
    bool ok;
};

} // namespace

TEST(SpaceApiUrl, BuildsOnlyHttpsUrlsUnderTheBase) {
    // Accepted paths are "/", "/health" and those that begin with /api/. The path is resolved
    // relative to the base, so a base ending in a slash keeps its last segment, while /root
    // without one loses it. Fragments are dropped, and surplus dot segments stop at the root of
    // the host. Escapes such as %2F stay as they are, so an encoded slash does not become a
    // separator.
    constexpr UrlCase kCases[] = {
        {"https://cloud.example", "/api/me", "https://cloud.example/api/me", true},
        {"https://cloud.example/", "/api/", "https://cloud.example/api/", true},
        {"https://cloud.example/root/", "/api/me", "https://cloud.example/root/api/me", true},
        {"https://cloud.example/root", "/api/me", "https://cloud.example/api/me", true},
        {"https://cloud.example/root/#frag", "/", "https://cloud.example/root/", true},
        {"https://cloud.example", "/health", "https://cloud.example/health", true},
        {"https://cloud.example", "/api/x?token=a%20b", "https://cloud.example/api/x?token=a%20b", true},
        {"HTTPS://cloud.example", "/api/me", "https://cloud.example/api/me", true},
        {"https://cloud.example", "/api/spaces/team%2F1", "https://cloud.example/api/spaces/team%2F1", true},
        {"https://cloud.example/a/b/", "/api/../x", "https://cloud.example/a/b/x", true},
        {"https://cloud.example/", "/api/../../../../etc", "https://cloud.example/etc", true},
        {"https://cloud.example", "/api", "Space API path must start with /api/", false},
        {"https://cloud.example", "/healthz", "Space API path must start with /api/", false},
        {"https://cloud.example", "api/me", "Space API path must start with /api/", false},
        {"not a url", "/apix", "Space API path must start with /api/", false},  // the path is checked first
        {"http://cloud.example", "/api/me", "Space base URL must use https", false},
        {"http://127.0.0.1:9", "/", "Space base URL must use https", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.base) + " " + std::string(c.path));
        auto url = api_url(c.base, c.path);
        if (c.ok) {
            ASSERT_TRUE(url) << url.error();
            EXPECT_EQ(*url, c.expected);
        } else {
            ASSERT_FALSE(url);
            EXPECT_EQ(url.error(), c.expected);
        }
    }
    // The path is valid here, so the base gets examined. Only the start of the message is
    // compared, since the rest is the parser's detail.
    auto bad = api_url("not a url", "/api/me");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("Invalid Space base URL: ")) << bad.error();
}

TEST(SpaceApiUrl, DotSegmentsNeverLeaveSchemeAndHost) {
    // These paths pass the prefix check and only then climb, through plain or encoded dots, double
    // slashes or an at sign.
    for (std::string_view path : {"/api/../../..//evil.example/x", "/api/..%2F..%2Fx", "/api/./../../@evil.example",
                                  "/api/%2e%2e/%2e%2e/x"}) {
        SCOPED_TRACE(path);
        auto url = api_url("https://cloud.example:8443/base/", path);
        ASSERT_TRUE(url) << url.error();
        // The slash after the port belongs to the check: without it a longer host or port with the
        // same beginning would pass too.
        EXPECT_TRUE(url->starts_with("https://cloud.example:8443/")) << *url;
    }
}

TEST(SpaceUrlComponent, EncodesEverythingButUnreserved) {
    struct Case {
        std::string_view input, expected;
    };
    // Encoding works on bytes, so a two-byte UTF-8 character becomes two escapes, with upper-case
    // hex digits. The percent sign is escaped as well, so text that is already encoded would be
    // encoded twice; pass raw values.
    constexpr Case kCases[] = {
        {"", ""},
        {"Az09-._~", "Az09-._~"},
        {"a b/c", "a%20b%2Fc"},
        {"\xC3\xBC", "%C3%BC"},
        {"?&=#%+", "%3F%26%3D%23%25%2B"},
    };
    for (auto [input, expected] : kCases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(url_component(input), expected);
    }
}

TEST(SpaceHeaderFacts, KeepsPrintableAsciiUpTo256) {
    std::string long_value(300, 'x');
    // The leading space shows the order of steps. The cut to 256 keeps the space and 255 letters,
    // and trimming then leaves 255; trimming first would have left 256.
    long_value[0] = ' ';
    EXPECT_EQ(normalize_space_header_fact(long_value, "fb"), std::string(255, 'x'));  // cut to 256, then trimmed
    // Control characters and non-ASCII bytes are removed one by one. If nothing remains the
    // fallback is used; otherwise the rest is joined, as in "macOS 14".
    EXPECT_EQ(normalize_space_header_fact("\t\r\n\xE4\xB8\xAD", "fall-back"), "fall-back");
    EXPECT_EQ(normalize_space_header_fact(" mac\xC3\xA9OS 14\n", ""), "macOS 14");
    EXPECT_EQ(normalize_space_header_fact("", ""), "");
}

TEST(SpaceHeaderFacts, FallBackWhenTheIdentityIsMissing) {
    // A failed identity lookup still gives usable facts: version and platform have fixed
    // fallbacks, while the device ID and OS version stay absent.
    auto facts = client_facts_from_identity(pm::error("no id"));
    EXPECT_EQ(facts.client_version, "0.4.4");
    EXPECT_EQ(facts.platform, "darwin-aarch64");
    EXPECT_FALSE(facts.device_id);
    EXPECT_FALSE(facts.os_version);

    DeviceIdentity identity;
    identity.device_id = "\x01\x02";
    identity.os_version = "Debian 12\t";
    auto built = client_facts_from_identity(identity);
    EXPECT_FALSE(built.device_id);  // nothing printable is absent
    EXPECT_EQ(built.os_version, "Debian 12");
}

// Needs a home of its own because the language header is read from config.json.
class SpaceHeaders : public pm::test::TempHomeTest {};

TEST_F(SpaceHeaders, OrderAndLanguage) {
    // The OS version is left unset, and no header for it appears in the expected list.
    SpaceClientFacts facts{"0.4.4", "darwin-aarch64", std::string("dev-1"), std::nullopt};
    SpaceBuildCapability capability;
    capability.public_client_id = "  client-7 ";
    // An output stream does not create folders, so without this the settings would silently not be
    // written.
    std::filesystem::create_directories(home.data_dir());
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // headers are built.
    std::ofstream(home.data_dir() / "config.json") << R"({"uiLanguage":"en-US"})";
    pm::net::HttpClientRequest request;
    // The system locale passed in is Chinese, but the language chosen in the settings wins.
    with_space_client_context_headers(request, capability, facts, home.dirs(), pm::desktop::Locale::Zh);
    std::vector<std::pair<std::string, std::string>> expected{
        {"X-Brantovo-Space-Client-Id", "client-7"},
        {"X-Brantovo-Client-Version", "0.4.4"},
        {"X-Brantovo-Platform", "darwin-aarch64"},
        {"Accept-Language", "en-US"},
        {"User-Agent", "Brantovo/0.4.4 (darwin-aarch64)"},
        {"X-Brantovo-Device-Id", "dev-1"},
    };
    // Compares names, values and their order. The client ID has been trimmed.
    EXPECT_EQ(request.headers, expected);

    std::ofstream(home.data_dir() / "config.json") << R"({"uiLanguage":"zh-CN"})";
    // Without a client ID its header is omitted rather than sent empty, so the version moves to
    // the front.
    capability.public_client_id.reset();
    pm::net::HttpClientRequest second;
    with_space_client_context_headers(second, capability, facts, home.dirs(), pm::desktop::Locale::En);
    EXPECT_EQ(second.headers.front().first, "X-Brantovo-Client-Version");
    EXPECT_EQ(pm::net::find_header(second.headers, "Accept-Language"), "zh-CN");

    // A UI language that follows the system takes the system's locale.
    std::ofstream(home.data_dir() / "config.json") << R"({"uiLanguage":"system"})";
    for (auto [system, expected] : {std::pair{pm::desktop::Locale::Zh, "zh-CN"}, std::pair{pm::desktop::Locale::En, "en-US"}}) {
        pm::net::HttpClientRequest third;
        with_space_client_context_headers(third, capability, facts, home.dirs(), system);
        EXPECT_EQ(pm::net::find_header(third.headers, "Accept-Language"), expected);
    }
}

class SpaceCapability : public pm::test::TempHomeTest {};

TEST_F(SpaceCapability, OffByDefaultWithEveryKeyPresent) {
    auto off = capability_from_settings(std::nullopt, std::nullopt);
    // The dumped text is compared, so unset values must appear as null instead of going missing,
    // and the key order is fixed.
    EXPECT_EQ(capability_to_json(off).dump(),
              R"({"available":false,"baseUrl":null,"publicClientId":null,"reason":"Dazo Zerer is not enabled in this build",)"
              R"("environments":["production"],"activeEnvironment":"production"})");
    EXPECT_EQ(ensure_space_available(off).error(), "Dazo Zerer is not enabled in this build");
    // Without a stored reason a general message takes its place.
    off.reason.reset();
    EXPECT_EQ(ensure_space_available(off).error(), "Dazo Zerer is not available in this build");

    // Blank settings count as unset: a blank base URL leaves the feature off, and a blank client
    // ID stays absent.
    EXPECT_FALSE(capability_from_settings("   ", "client-1").available);
    EXPECT_FALSE(capability_from_settings(" https://cloud.example", " ").public_client_id);

    auto on = capability_from_settings(" https://cloud.example", "client-1");
    EXPECT_TRUE(on.available);
    EXPECT_EQ(capability_base_url(on), " https://cloud.example");  // kept as stored
    EXPECT_EQ(on.public_client_id, "client-1");
    EXPECT_FALSE(on.reason);
    // `available` is still true at this point, so the base URL is checked again when it is asked
    // for.
    on.base_url = "   ";
    EXPECT_EQ(capability_base_url(on).error(), "Dazo Zerer build capability is missing baseUrl");
}

TEST_F(SpaceCapability, DataDirsAndTheRuntimeSwitch) {
    auto dev = space_data_dir_for_environment(home.dirs(), SpaceEnvironment::Dev);
    ASSERT_TRUE(dev) << dev.error();
    EXPECT_EQ(*dev, home.data_dir() / "space" / "dev");
    EXPECT_TRUE(std::filesystem::is_directory(*dev));
    // They hold the account's session tokens.
    for (const auto& made : {home.data_dir() / "space", *dev})
        EXPECT_EQ(std::filesystem::status(made).permissions(), std::filesystem::perms::owner_all) << made;
    // Asking again with the folder already there must succeed as well.
    EXPECT_TRUE(space_data_dir_for_environment(home.dirs(), SpaceEnvironment::Dev));
    // With no home known this is an error, not a path relative to the current folder.
    EXPECT_EQ(space_data_dir_for_environment(pm::core::AppDirs{}, SpaceEnvironment::Dev).error(), "Home dir not found");

    struct Case {
        std::string_view config;
        bool on;
    };
    // The JSON value true alone turns the switch on; the text "true", the number 1 and null do
    // not. A byte order mark before the JSON is tolerated, while a root that is no object, or JSON
    // that breaks off, counts as off.
    constexpr Case kCases[] = {
        {R"({"teamSpaceEnabled":true})", true},
        {"\xEF\xBB\xBF{\"teamSpaceEnabled\":true}", true},
        {R"({"teamSpaceEnabled":"true"})", false},
        {R"({"teamSpaceEnabled":1})", false},
        {R"({"teamSpaceEnabled":null})", false},
        {R"({})", false},
        {R"([true])", false},
        {R"({"teamSpaceEnabled":tru)", false},
    };
    // Has to come before the loop, which creates the file.
    EXPECT_FALSE(team_space_runtime_enabled(home.dirs()));  // no settings file
    for (auto [config, on] : kCases) {
        SCOPED_TRACE(config);
        // The data folder exists by now because the calls above made space/dev inside it.
        std::ofstream(home.data_dir() / "config.json", std::ios::trunc) << config;
        EXPECT_EQ(team_space_runtime_enabled(home.dirs()), on);
    }
}
