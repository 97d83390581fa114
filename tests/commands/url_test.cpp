#include "commands/url.hpp"

#include "pm/json.hpp"
#include "support/temp_home.hpp"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>

namespace pm::commands {
namespace {

namespace fs = std::filesystem;

const char* const kInputs[] = {
    "https://api.example.com",
    "HTTPS://API.Example.COM:443/v1/",
    "http://example.com:80",
    "http://example.com:8080/a/./b/../c",
    "http://example.com/a/b/..",
    "  https://example.com/v1  ",
    "https://exa\tmple.com/\nv1",
    "http:\\\\example.com\\a\\b?x=y",
    "http:example.com",
    "https:///example.com/x",
    "http://user:pa%20ss@example.com/",
    "http://example.com/a b?c d#e f",
    "http://example.com/\"<>`{}?'\"#`",
    "http://example.com/caf\xC3\xA9?q=\xC3\xA9",
    "http://[0:0:0:0:0:0:0:1]:11434/v1",
    "http://[::1]/",
    "http://foo.localhost:3000",
    "http://127.8.9.10",
    "http://example.com?",
    "http://example.com#",
    "http://example.com:/x",
    "http://example.com:0065535/",
    "ftp://files.example.com",
    "localhost:8080",
    "mailto:someone@example.com",
    // Refused by browsers as well.
    "example.com",
    "",
    "http://",
    "http://example.com:65536/",
    "http://exa mple.com/",
    "://x",
};

// Node's own answers: href, or null where it throws.
Json node_answers() {
    auto dir = fs::temp_directory_path() / ("pm-url-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    Json inputs = Json::array();
    for (auto input : kInputs) inputs.push_back(input);
    std::ofstream(dir / "in.json") << inputs.dump();
    std::ofstream(dir / "run.js")
        << "const inputs = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));\n"
           "process.stdout.write(JSON.stringify(inputs.map(s => { try { return new URL(s).href; } catch { return null; } })));\n";
    auto node = pm::test::build_dir() / "Resources" / "nodejs" / "bin" / "node";
    std::string command = node.string() + " " + (dir / "run.js").string() + " " + (dir / "in.json").string();
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buf[4096];
        while (auto n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
        ::pclose(pipe);
    }
    fs::remove_all(dir);
    return Json::parse(output);
}

TEST(Url, ParsesAndSerialisesAsNodeDoes) {
    auto expected = node_answers();
    ASSERT_EQ(expected.size(), std::size(kInputs));
    for (std::size_t i = 0; i < std::size(kInputs); ++i) {
        SCOPED_TRACE(kInputs[i]);
        auto parsed = parse_url(kInputs[i]);
        if (expected[i].is_null()) {
            EXPECT_FALSE(parsed) << parsed->href;
            if (!parsed) EXPECT_EQ(parsed.error().rfind("Invalid URL: ", 0), 0u);
        } else {
            ASSERT_TRUE(parsed) << parsed.error();
            EXPECT_EQ(parsed->href, expected[i].get<std::string>());
        }
    }
}

TEST(Url, LoopbackHosts) {
    struct Case {
        const char* url;
        bool loopback;
    };
    const Case cases[] = {
        {"http://localhost:1234", true},       {"http://LOCALHOST.localdomain", true},
        {"http://foo.localhost/x", true},      {"http://127.0.0.1", true},
        {"http://127.8.9.10:80", true},        {"http://[::1]:8080", true},
        {"http://[0:0::1]/", true},            {"http://0.0.0.0", false},
        {"http://128.0.0.1", false},           {"http://localhost.example.com", false},
        {"http://[::2]", false},               {"https://api.openai.com/v1", false},
        {"localhost:8080", false},
    };
    for (auto [url, loopback] : cases) {
        SCOPED_TRACE(url);
        auto parsed = parse_url(url);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(is_loopback_http_url(*parsed), loopback);
    }
}

TEST(Url, RedactionForLogs) {
    EXPECT_EQ(redact_url("https://user:secret@api.example.com/v1/models?key=AIza123&alt=json#top"),
              "https://api.example.com/v1/models?key=***&alt=***#top");
    EXPECT_EQ(redact_url("https://api.example.com/v1/models"), "https://api.example.com/v1/models");
    EXPECT_EQ(redact_url("not a url?token=x"), "not a url?token=***");
    EXPECT_EQ(redact_urls_in("HTTP request failed: Could not resolve host (for 'https://a.test/?key=k1' via x)"),
              "HTTP request failed: Could not resolve host (for 'https://a.test/?key=***' via x)");
}

} // namespace
} // namespace pm::commands
