// The "pellomarix" scheme through the headless shell's loopback server: local files under the
// attachments folder, and tool attachments from a real stand-in sidecar.
#include "bridges/attachment_protocol.hpp"

#include "bridges_test_util.hpp"
#include "net/http_types.hpp"
#include "net/loopback_client.hpp"
#include "pm/json.hpp"
#include "sidecar/health.hpp"
#include "sidecar/support/standin.hpp"
#include "support/scoped_runtime.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <future>
#include <pwd.h>
#include <unistd.h>

namespace pm::bridges::attachment_protocol {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::BridgeTest;

void write(const fs::path& path, const std::string& bytes) {
    // The stream can't create missing folders, so the parents are made first.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Each test gets a running headless shell with the scheme registered, plus a port table that
// stands for the sessions' sidecars.
class AttachmentProtocolTest : public BridgeTest {
protected:
    void SetUp() override {
        BridgeTest::SetUp();
        shell_ = test::start_headless_shell();
        ASSERT_TRUE(shell_);
        context_ = std::make_shared<Context>();
        // Taken from the running shell, so the shell has to be started before the context is
        // filled.
        context_->frontend_origins = {shell_->frontend().frontend_origin()};
        context_->root = attachment_root(home.dirs());
        // The lookup reads the fixture's table under its mutex, so a test may register ports while
        // requests are handled elsewhere. An unknown session gives nullopt, which is distinct from
        // a registered port that nobody answers.
        context_->session_port = [this](std::string_view session) -> std::optional<std::uint16_t> {
            std::lock_guard lock(ports_mutex_);
            auto it = ports_.find(std::string(session));
            if (it == ports_.end()) return std::nullopt;
            return it->second;
        };
        // The handler holds its own shared pointer, so the context lives as long as the
        // registration. The session lookup inside it still points into this fixture.
        auto context = context_;
        ASSERT_TRUE(shell_->frontend().register_uri_scheme("pellomarix", [context](shell::SchemeRequest r, shell::SchemeResponder s) {
            handle(context, std::move(r), std::move(s));
        }));
        root_ = home.data_dir() / "attachments";
        // Started last, once the scheme is registered, so no request can arrive before its handler
        // exists.
        loop_ = std::make_unique<test::ShellLoop>(*shell_);
    }
    void TearDown() override {
        // The loop was built on a reference to the shell and must go first.
        loop_.reset();
        shell_.reset();
        BridgeTest::TearDown();
    }

    // GET of a scheme path as the page would load it.
    net::LoopbackResponse get(const std::string& path, std::optional<std::string> origin = std::nullopt) {
        net::LoopbackResponse out;
        std::string target = "/__pm/scheme/pellomarix/" + path;
        // The token joins an existing query with '&' or opens one with '?': "attachment/?x=1"
        // becomes "attachment/?x=1&token=...", while "attachment/noext" gets "?token=...".
        target += (target.find('?') == std::string::npos ? "?" : "&") + std::string("token=") + shell_->token();
        net::Headers headers;
        if (origin) headers.emplace_back("Origin", *origin);
        runtime::block_on([](std::uint16_t port, std::string t, net::Headers h, net::LoopbackResponse& o) -> runtime::awaitable<void> {
            net::LoopbackClient client;
            auto request = client.request(port, "GET", std::move(t), std::move(h), "", 40s);
            auto reply = co_await std::move(request);
            if (reply) {
                o = std::move(*reply);
            } else {
                // A transport failure becomes status -1, which no HTTP reply carries, so every
                // status expectation fails on it; the error text travels in the body.
                o.status = -1;
                o.body = reply.error();
            }
        }(shell_->port(), std::move(target), std::move(headers), out));
        return out;
    }

    std::unique_ptr<shell::HeadlessShell> shell_;
    std::unique_ptr<test::ShellLoop> loop_;
    std::shared_ptr<Context> context_;
    fs::path root_;
    // Guards ports_, which the session lookup reads and the tests fill.
    std::mutex ports_mutex_;
    std::map<std::string, std::uint16_t> ports_;
};

TEST_F(AttachmentProtocolTest, LocalFilesAreServedFromTheAttachmentsFolderOnly) {
    write(root_ / "photos" / "a b.png", "PNG-A");
    write(root_ / "IMG.PNG", "PNG-B");
    write(root_ / "archive.tar.gz", "GZ");
    write(root_ / "noext", "RAW");
    // These two names contain the percent sign itself. "%zz" is no valid escape and "%FF" decodes
    // to a byte that isn't valid UTF-8, so both requests are expected to find the file by its
    // undecoded name.
    write(root_ / "%zz.txt", "literal percent");
    write(root_ / "%FF.bin", "undecodable");
    write(root_ / "notes.md", "# notes");
    fs::create_directories(root_ / "dir");
    write(home.data_dir() / "config.json", "{}");
    write(home.path() / "outside" / "secret.txt", "secret");
    // One link stays inside the folder and must be served. The next two, to a file and to a
    // directory, lead out of it and must be refused although their own paths lie inside.
    fs::create_symlink(root_ / "photos" / "a b.png", root_ / "alias.dat");
    fs::create_symlink(home.data_dir() / "config.json", root_ / "link-out");
    fs::create_symlink(home.path() / "outside", root_ / "linked");

    struct Case {
        std::string path;
        int status;
        std::string type;   // for 200
        std::string body;
    };
    // The leading slash is cut because the cases write it themselves: "attachment//" plus this
    // gives an absolute path after the marker. Such a path is served inside the folder and refused
    // outside it.
    const std::string abs_root = root_.string().substr(1);
    // The refusals differ on purpose: an existing target outside the folder gives 403, while a
    // missing one gives 404 even when its path leads outside, as "../config.json" and
    // "../missing.json" show. Encoded dots and slashes must end the same way as plain ones.
    const Case cases[] = {
        {"attachment/photos/a%20b.png?v=2#top", 200, "image/png", "PNG-A"},
        {"attachment/photos%2fa%20b.png", 200, "image/png", "PNG-A"},
        {"attachment/photos%2Fa%20b.png", 200, "image/png", "PNG-A"},
        {"localhost/attachment/IMG.PNG", 200, "image/png", "PNG-B"},
        {"attachment/archive.tar.gz", 200, "application/octet-stream", "GZ"},
        {"attachment/noext", 200, "application/octet-stream", "RAW"},
        {"attachment/notes.md", 200, "text/plain; charset=utf-8", "# notes"},
        {"attachment/%zz.txt", 200, "text/plain; charset=utf-8", "literal percent"},
        {"attachment/%FF.bin", 200, "application/octet-stream", "undecodable"},
        {"attachment/alias.dat", 200, "image/png", "PNG-A"},   // typed by the link's target
        {"attachment//" + abs_root + "/photos/a%20b.png", 200, "image/png", "PNG-A"},
        {"attachment/", 404, "", ""},
        {"attachment/?x=1", 404, "", ""},
        {"attachment/missing.png", 404, "", ""},
        {"attachment/dir", 404, "", ""},
        {"attachment/a%00.png", 404, "", ""},
        {"elsewhere/photos/a%20b.png", 404, "", ""},
        // Ways out of the folder.
        {"attachment/../config.json", 403, "", ""},
        {"attachment/../missing.json", 404, "", ""},
        {"attachment/%2E%2E/config.json", 403, "", ""},
        {"attachment/..%2fconfig.json", 403, "", ""},
        {"attachment/photos/../../config.json", 403, "", ""},
        {"attachment//" + home.data_dir().string().substr(1) + "/config.json", 403, "", ""},
        {"attachment/%2F" + home.data_dir().string().substr(1) + "%2Fconfig.json", 403, "", ""},
        {"attachment/link-out", 403, "", ""},
        {"attachment/linked/secret.txt", 403, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto reply = get(c.path);
        EXPECT_EQ(reply.status, c.status);
        if (c.status != 200) {
            // A refusal carries no body, so nothing of the file leaks into it.
            EXPECT_TRUE(reply.body.empty());
            continue;
        }
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.header("Content-Type"), c.type);
        EXPECT_EQ(reply.header("Content-Length"), std::to_string(c.body.size()));
        // The reply may be cached for 365 days and is marked as never changing, so new content
        // under an old name may not be seen by a page that has loaded it.
        EXPECT_EQ(reply.header("Cache-Control"), "public, max-age=31536000, immutable");
    }
}

TEST(AttachmentRoot, FollowsTheHomeHandedInElseTheAccountDatabase) {
    // The folder doesn't exist, which shows that the root is computed from the given home without
    // needing it on disk.
    const auto home = core::AppDirs::of_home(fs::path("/nonexistent/someone"));
    EXPECT_EQ(attachment_root(home), fs::path("/nonexistent/someone") / core::kDataFolderName / "attachments");
    const passwd* account = ::getpwuid(::getuid());
    // The checks run left to right, so a missing account record or home field stops the test
    // before it is dereferenced.
    ASSERT_TRUE(account && account->pw_dir && *account->pw_dir);
    // Empty directories carry no home, so the root falls back to the account's home folder rather
    // than to a relative path.
    EXPECT_EQ(attachment_root(core::AppDirs{}), fs::path(account->pw_dir) / core::kDataFolderName / "attachments");
}

TEST_F(AttachmentProtocolTest, OnlyOurOwnFrontEndIsNamedAsAllowedOrigin) {
    write(root_ / "a.txt", "hello");
    auto own = get("attachment/a.txt", shell_->frontend().frontend_origin());
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(own.header("Access-Control-Allow-Origin"), shell_->frontend().frontend_origin());
    EXPECT_EQ(own.header("Vary"), "Origin");
    // The error reply names the origin too; without that header the page's script couldn't read
    // the 404 of a cross-origin request.
    auto missing = get("attachment/none.txt", shell_->frontend().frontend_origin());
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.header("Access-Control-Allow-Origin"), shell_->frontend().frontend_origin());
    EXPECT_FALSE(get("attachment/a.txt").header("Access-Control-Allow-Origin"));

    // A page of another origin (a browser pane's site) gets no such header.
    for (const std::string origin : {"https://site.example", "null", "*"}) {
        SCOPED_TRACE(origin);
        // Calls the handler directly, so the Origin value reaches it without passing through the
        // shell's server.
        shell::SchemeRequest request;
        request.uri = "pellomarix://localhost/attachment/a.txt";
        request.headers = {{"Origin", origin}};
        std::promise<shell::SchemeResponse> answered;
        auto future = answered.get_future();
        handle(context_, request, [&answered](shell::SchemeResponse r) { answered.set_value(std::move(r)); });
        // The reply comes through a callback, so the wait is bounded: a handler that never answers
        // fails here instead of hanging the run.
        ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
        auto response = future.get();
        // The file is still served. What keeps it from the foreign page's script is the browser,
        // which withholds a cross-origin reply lacking the header.
        EXPECT_EQ(response.status, 200);
        for (const auto& [name, value] : response.headers) EXPECT_NE(name, "Access-Control-Allow-Origin");
    }
}

TEST_F(AttachmentProtocolTest, FilesPastTheMemoryCapAreRefused) {
    // open creates the file but not its folder, and this test writes nothing else there.
    fs::create_directories(root_);
    auto huge = root_ / "huge.bin";
    int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // One byte above the limit is the smallest size that must be refused.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxBodyBytes + 1)), 0);   // sparse: no disk used
    ::close(fd);
    auto reply = get("attachment/huge.bin");
    // Too large is its own status, apart from the 403 and 404 of the path checks.
    EXPECT_EQ(reply.status, 413);
    EXPECT_TRUE(reply.body.empty());
}

TEST_F(AttachmentProtocolTest, ToolAttachmentsComeFromTheSessionsSidecar) {
    pm::test::StandinEnv standin(home.path());
    auto written = home.path() / "tool-attachments";
    fs::create_directories(written / "s1" / "run 1");
    // The space after \xA4 matters: a hex escape swallows every hex digit that follows, so a
    // letter such as 'b' directly behind it would become part of the escape.
    std::ofstream(written / "s1" / "run 1" / "\xC3\xA4 b.png") << "tool-attachment s1/run 1/\xC3\xA4 b.png";
    standin.control("TOOL_ATTACHMENTS_DIR", written.string());
    const auto port = pm::test::free_test_port();
    auto child = pm::test::start_standin_directly(port);
    ASSERT_TRUE(child) << child.error();
    {
        // Lives only for the health wait, which has to succeed before the port is registered and
        // asked for files.
        pm::test::ScopedRuntime scaled(0.05);
        ASSERT_TRUE(sidecar::wait_for_health(port, child->pid()));
    }
    {
        std::lock_guard lock(ports_mutex_);
        ports_["s1"] = port;
        // A free port with no process behind it: the lookup succeeds but the connection can't,
        // unlike session s2, which is never registered.
        ports_["gone"] = pm::test::free_test_port();
    }
    auto requests_to_standin = [&] {
        std::vector<std::string> out;
        for (auto& e : standin.entries_of("request"))
            if (e["path"].get<std::string>().rfind("/api/attachment/", 0) == 0) out.push_back(e["path"]);
        return out;
    };

    auto served = get("tool-attachment/s1/run%201/%C3%A4%20b.png");
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, "tool-attachment s1/run 1/\xC3\xA4 b.png");
    EXPECT_EQ(served.header("Content-Type"), "image/png");
    EXPECT_EQ(served.header("Content-Length"), std::to_string(served.body.size()));
    EXPECT_EQ(served.header("Cache-Control"), "private, max-age=60");
    // The scheme's three segments arrive behind "tool/" with space and non-ASCII bytes still
    // percent-encoded, so each one remains a single path segment.
    EXPECT_EQ(requests_to_standin(), std::vector<std::string>{"/api/attachment/tool/s1/run%201/%C3%A4%20b.png"});

    // Segments the checks refuse fall through to the local path, which has no marker: 404, and the
    // sidecar is never asked; nor is it for a session without a healthy sidecar.
    for (const std::string path : {"tool-attachment/s1/a/b/c", "tool-attachment/s1//b", "tool-attachment/s1/./b",
                                   "tool-attachment/s1/../b", "tool-attachment/s1/x..y/b", "tool-attachment/s1/a%5Cb/c",
                                   "tool-attachment/s1/a%01/c", "tool-attachment/s1/a", "tool-attachment/s2/a/b"}) {
        SCOPED_TRACE(path);
        // The paths cover too many and too few segments, an empty one, dot segments, dots inside a
        // name, an encoded backslash, an encoded control character and an unregistered session.
        EXPECT_EQ(get(path).status, 404);
    }
    // Still the one request from the successful load above: none of the refused paths added
    // another.
    EXPECT_EQ(requests_to_standin().size(), 1u);
    EXPECT_EQ(get("tool-attachment/gone/a/b.png").status, 502);   // registered, but nobody answers

    // The sidecar's own status, type and body pass through; no Cache-Control when it sends none.
    net::LoopbackClient client;
    runtime::block_on([](const net::LoopbackClient& c, std::uint16_t p) -> runtime::awaitable<void> {
        auto configure = c.post(p, "/__test/config", "application/json",
                                R"({"attachment":{"status":404,"contentType":"application/json",)"
                                R"("body":"{\"error\":\"gone\"}","cacheControl":null}})",
                                5s);
        (void)co_await std::move(configure);
    }(client, port));
    // This 404 comes from the sidecar and keeps its JSON body, unlike the empty-bodied ones
    // produced locally.
    auto refused = get("tool-attachment/s1/a/b.txt");
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.body, R"({"error":"gone"})");
    EXPECT_EQ(refused.header("Content-Type"), "application/json");
    EXPECT_FALSE(refused.header("Cache-Control"));
    // No Origin was sent with this request, so none is named in the reply.
    EXPECT_EQ(refused.header("Access-Control-Allow-Origin"), std::nullopt);
}

TEST(AttachmentUrls, Segments) {
    EXPECT_EQ(net::percent_encode_path_segment("\xC3\xA4 b"), "%C3%A4%20b");
    // Unreserved characters stay as they are, while a slash is encoded because it would otherwise
    // split the segment in two.
    EXPECT_EQ(net::percent_encode_path_segment("a-._~Z9/"), "a-._~Z9%2F");
    // An escape cut short after one digit stays literal instead of failing the whole path.
    EXPECT_EQ(extract_path_after_marker("x://attachment/a%4", "://attachment/"), "a%4");
    // A plus sign is kept, since it means a space only in form data, while "%41" decodes to "A".
    EXPECT_EQ(extract_path_after_marker("x://attachment/+%41", "://attachment/"), "+A");
    // A decoded NUL rejects the whole path; passed on to a C file call, the name would end at
    // "a.png".
    EXPECT_EQ(extract_path_after_marker("x://attachment/a.png%00.txt", "://attachment/"), std::nullopt);
    EXPECT_EQ(extract_tool_attachment_segments("pellomarix://tool-attachment/s1/a%00/b"), std::nullopt);
    // Decoding comes before splitting: "s%2Fa%2Fb" becomes "s/a/b", three segments with "b" at
    // index 2.
    auto segments = extract_tool_attachment_segments("pellomarix://tool-attachment/s%2Fa%2Fb");
    ASSERT_TRUE(segments);   // an encoded slash separates
    EXPECT_EQ((*segments)[2], "b");
}

} // namespace
} // namespace pm::bridges::attachment_protocol
