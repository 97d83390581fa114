/*
 * Checks how asset requests are answered, first by handing requests built in memory straight to
 * asset_response, then by fetching over HTTP from a running headless shell. The fixture lays out
 * an allowed data folder, a denied credentials folder inside it, a document outside it and a link
 * from the allowed folder to that document. The in-memory tests use the fixture's own scope. The
 * headless test uses the shell's scope, which starts with the data folder and later takes in one
 * file handed over to it.
 */
#include "shell/asset_scheme.hpp"

#include "net/http_types.hpp"
#include "net/loopback_client.hpp"
#include "shell/headless/headless_shell.hpp"
#include "shell/path_scope.hpp"
#include "support/blocking.hpp"
#include "support/headless_page.hpp"
#include "support/temp_home.hpp"

#include <fstream>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace shell = pm::shell;

namespace {

class AssetScheme : public pm::test::TempHomeTest {
protected:
    void SetUp() override {
        // Canonical, so that a temporary folder reached through a link doesn't make the patterns
        // differ from resolved paths.
        data = fs::canonical(home.path()) / ".pelloMarix";
        fs::create_directories(data / "media");
        fs::create_directories(data / "credentials");
        fs::create_directories(fs::canonical(home.path()) / "Documents");
        // Each byte is the digit of its own offset, so an expected range body can be read straight
        // off the range.
        std::ofstream(data / "media/clip.mp4") << "0123456789";
        std::ofstream(data / "credentials/key.json") << "{}";
        std::ofstream(home.path() / "Documents/notes.txt") << "secret words";
        fs::create_symlink(home.path() / "Documents/notes.txt", data / "media/link.txt");
        scope.allow_pattern(data.string() + "/**");
        // The credentials match the allow pattern too, so this works only if a denial outweighs
        // it.
        scope.deny_pattern(data.string() + "/credentials/**");
    }

    shell::SchemeResponse get(std::string path, shell::Headers headers = {}, std::string method = "GET") {
        shell::SchemeRequest request;
        request.scheme = "asset";
        request.method = std::move(method);
        request.path = std::move(path);
        request.headers = std::move(headers);
        return shell::asset_response(scope, request);
    }
    // A missing header reads as an empty string, which lets the range table use "" for no
    // Content-Range.
    static std::string header(const shell::SchemeResponse& r, std::string_view name) {
        return pm::net::find_header(r.headers, name).value_or("");
    }

    fs::path data;
    shell::PathScope scope;
};

TEST_F(AssetScheme, ServesFilesInItsScopeWholeOrByRange) {
    // The same file is asked for twice: as one encoded segment, its inner slashes escaped, and as
    // a plain absolute path.
    auto encoded = "/" + pm::net::percent_encode_path_segment((data / "media/clip.mp4").string());
    for (const auto& path : {encoded, (data / "media/clip.mp4").string()}) {
        SCOPED_TRACE(path);
        auto whole = get(path, {{"Origin", "pmapp://localhost"}});
        EXPECT_EQ(whole.status, 200);
        EXPECT_EQ(whole.body, "0123456789");
        EXPECT_EQ(header(whole, "Content-Type"), "video/mp4");
        EXPECT_EQ(header(whole, "Access-Control-Allow-Origin"), "pmapp://localhost");
    }
    struct Case {
        const char* range;
        int status;
        const char* body;
        const char* content_range;
    };
    // The clip has 10 bytes, so its last offset is 9. The suffix -3 starts at 10 - 3 = 7, and
    // 8-100 is cut to 8-9. Starting at 10 lies past the end and gives 416, while an unknown unit
    // is ignored and the whole file is sent.
    const Case cases[] = {
        {"bytes=2-4", 206, "234", "bytes 2-4/10"},
        {"bytes=7-", 206, "789", "bytes 7-9/10"},
        {"bytes=-3", 206, "789", "bytes 7-9/10"},
        {"bytes=8-100", 206, "89", "bytes 8-9/10"},
        {"bytes=10-", 416, "", "bytes */10"},
        {"bytes=0-1,4-5", 200, "0123456789", ""},  // several ranges: the whole file
        {"lines=1-2", 200, "0123456789", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        auto r = get((data / "media/clip.mp4").string(), {{"Range", c.range}});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(header(r, "Content-Range"), c.content_range);
    }
    // HEAD reports the length of the file but sends none of it.
    auto head = get((data / "media/clip.mp4").string(), {}, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(header(head, "Content-Length"), "10");
}

TEST_F(AssetScheme, RefusesWhatLiesOutsideItsScope) {
    struct Case {
        std::string path;
        std::string method;
        int status;
    };
    // Paths are judged by where they lead: the one through media/.. still ends in credentials and
    // gets 403. An encoded NUL is a bad request, and a folder is answered like a missing file.
    const Case cases[] = {
        {(fs::canonical(home.path()) / "Documents/notes.txt").string(), "GET", 403},
        {(data / "media/link.txt").string(), "GET", 403},                 // a link out of the scope
        {(data / "credentials/key.json").string(), "GET", 403},
        {(data / "media/../credentials/key.json").string(), "GET", 403},
        {(data / "media/clip.mp4").string() + "%00.png", "GET", 400},
        {(data / "media/none.mp4").string(), "GET", 404},
        {(data / "media").string(), "GET", 404},
        {(data / "media/clip.mp4").string(), "POST", 405},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = get(c.path, {}, c.method);
        EXPECT_EQ(r.status, c.status);
        // Whatever the status, the text of the outside document must not appear in the reply.
        EXPECT_EQ(r.body.find("secret words"), std::string::npos);
    }
}

// Both shells serve the scheme themselves; the headless one under /__pm/scheme/asset/.
TEST_F(AssetScheme, TheHeadlessShellServesItAndAHandedOverFileJoinsItsScope) {
    pm::test::RunningHeadless running({}, [&](shell::HeadlessShell& s) { s.asset_scope().allow_pattern(data.string() + "/**"); });
    auto& s = *running;
    auto fetch = [&](const fs::path& file) {
        pm::net::LoopbackClient client;
        auto target = "/__pm/scheme/asset/" + pm::net::percent_encode_path_segment(file.string()) + "?token=" + s.token();
        auto response = pm::test::run_sync(client.request(s.port(), "GET", target, {}, "", 5000ms));
        EXPECT_TRUE(response) << (response ? "" : response.error());
        // A failed request is reported above and becomes a default response, so the caller never
        // dereferences an error.
        return response ? *response : pm::net::LoopbackResponse{};
    };
    auto clip = fetch(data / "media/clip.mp4");
    EXPECT_EQ(clip.status, 200);
    EXPECT_EQ(clip.body, "0123456789");
    auto notes = fs::canonical(home.path()) / "Documents/notes.txt";
    // Refused first, which proves that the 200 below comes from the hand-over.
    EXPECT_EQ(fetch(notes).status, 403);
    shell::allow_handed_over(s.file_system(), s.asset_scope(), notes, shell::HandedPath::PickedFile);
    auto picked = fetch(notes);
    EXPECT_EQ(picked.status, 200);
    EXPECT_EQ(picked.body, "secret words");
}

} // namespace
