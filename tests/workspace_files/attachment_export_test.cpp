// Tool attachments fetched from a real stand-in agent runtime registered as a session sidecar.
#include "workspace_files/attachment_export.hpp"
#include "core/utils/file_io.hpp"

#include "command_call.hpp"
#include "core/process_cmd.hpp"
#include "net/http_types.hpp"
#include "platform/trash.hpp"
#include "sidecar/support/standin.hpp"
#include "support/recording_opener.hpp"
#include "workspace_files/commands.hpp"
#include "workspace_fixture.hpp"
#include "support/sidecar_ports.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace pm::workspace_files {
namespace {
namespace fs = std::filesystem;

// Percent decoding here follows URL path rules, not form rules: a literal plus stays a plus, and
// only %20 becomes a space. Encoding is not the exact inverse, because a plus comes back as %2B.
TEST(AttachmentSegments, DecodeAndEncode) {
    // A nullopt marks input that must be refused. %zz has no hex digits, a%2 and a% end in the
    // middle of an escape, and %FF is well-formed hex but yields a byte that is not valid UTF-8.
    // The pair %2e%2E does decode to two dots, so turning away dot segments is left to
    // resolve_attachment_request.
    const std::pair<std::string_view, std::optional<std::string_view>> decoded[] = {
        {"report%201+2.pdf", "report 1+2.pdf"}, {"%E6%96%87", "文"}, {"", ""}, {"%2e%2E", ".."},
        {"%zz", std::nullopt},                  {"a%2", std::nullopt}, {"a%", std::nullopt},
        {"%FF", std::nullopt},
    };
    for (auto [in, out] : decoded) {
        SCOPED_TRACE(std::string(in));
        auto got = percent_decode_strict(in);
        // The fallback text makes an unexpected failure show up as a readable mismatch.
        if (out) EXPECT_EQ(got.value_or("<error>"), *out);
        else EXPECT_EQ(got.error(), "Malformed attachment refPath");
    }
    EXPECT_EQ(net::percent_encode_path_segment("report 1+2.pdf"), "report%201%2B2.pdf");
    // Letters, digits and the marks - _ . ~ pass through, while the other bytes are escaped one at
    // a time in uppercase hex, so one three-byte character becomes three escapes.
    EXPECT_EQ(net::percent_encode_path_segment("A-z_0.~文"), "A-z_0.~%E6%96%87");
}

class ToolAttachments : public test::WorkspaceTest {
protected:
    void SetUp() override {
        WorkspaceTest::SetUp();
        store = home.path() / "tool-files";
        env = std::make_unique<pm::test::StandinEnv>(home.path());
        env->control("TOOL_ATTACHMENTS_DIR", store.string());
        auto started = pm::test::start_session_standin(registry, "s1", ws);
        ASSERT_TRUE(started) << started.error();
        port = *started;
        services = std::make_unique<WorkspaceFileServices>(WorkspaceFileServices{opener, trash, registry, {}, {}, home.path()});
        register_workspace_file_commands(commands, *services);
    }
    void TearDown() override {
        registry.reset();  // ends the stand-in
        core::settle_pending_tree_terminations();
    }
    // The relative path mirrors the end of a refPath in decoded form: s1/t1/a.txt is fetched as
    // /api/attachment/tool/s1/t1/a.txt.
    void put(const std::string& relative, const std::string& bytes) { write(store / relative, bytes); }
    ipc::Reply read_bytes(const std::string& ref) {
        return test::call_command(commands, "cmd_read_tool_attachment_bytes", {{"refPath", ref}});
    }
    ipc::Reply export_to(const std::string& ref, const std::string& destination) {
        return test::call_command(commands, "cmd_export_tool_attachment",
                                  {{"refPath", ref}, {"destinationPath", destination}});
    }
    // Sorted because directory iteration has no fixed order. Leftover temporary files and links
    // are listed too, so comparing the whole list also proves that nothing extra was left behind.
    std::vector<std::string> names_in(const fs::path& dir) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path store;
    std::unique_ptr<pm::test::StandinEnv> env;
    std::uint16_t port = 0;
    // Must be declared before registry, whose initializer calls wrap() on it; members are
    // initialized in declaration order.
    pm::test::LockBreaker breaker;
    SidecarRegistryPtr registry = sidecar::create_sidecar_state(breaker.wrap(), {.ports = pm::test::sidecar_ports()});
    ipc::Registry commands;
    pm::test::RecordingOpener opener;
    platform::FreedesktopTrash trash{home.path() / "Trash"};
    // Declared after opener and trash, so it is destroyed before them.
    std::unique_ptr<WorkspaceFileServices> services;
};

TEST_F(ToolAttachments, RefPathShapes) {
    struct Case {
        std::string_view ref;
        std::string_view expected;  // the URL's path, or the error
    };
    // A ref needs exactly three segments after the prefix, counted before decoding. Thus a/b is
    // one segment too many and Invalid, while a%2Fb is one segment that decodes to contain a slash
    // and is Unsafe. Likewise a bare prefix fails the count, but s1/t1/ has three segments with an
    // empty last one and is Unsafe. The s2 ref is well formed and fails only because no sidecar
    // runs for that session.
    const Case cases[] = {
        {"  /api/attachment/tool/s1/t1/a.png  ", "/api/attachment/tool/s1/t1/a.png"},
        {"/api/attachment/tool/s1/t1/report%201+2.pdf", "/api/attachment/tool/s1/t1/report%201%2B2.pdf"},
        {"/api/attachment/tool/s1/t1", "Invalid attachment refPath"},
        {"/api/attachment/tool/s1/t1/a/b", "Invalid attachment refPath"},
        {"/api/attachment/tool/s1/t1/a?x=1", "Invalid attachment refPath"},
        {"/api/attachment/tool/s1/t1/a#frag", "Invalid attachment refPath"},
        {"/api/attachment/tool/", "Invalid attachment refPath"},
        {"/api/attachment/files/s1/t1/a", "Invalid attachment refPath"},
        {"http://127.0.0.1:1/api/attachment/tool/s1/t1/a", "Invalid attachment refPath"},
        {"/api/attachment/tool/s1/t1/", "Unsafe attachment refPath"},
        {"/api/attachment/tool/s1//a.png", "Unsafe attachment refPath"},
        {"/api/attachment/tool/s1/t1/%2E%2E", "Unsafe attachment refPath"},
        {"/api/attachment/tool/s1/t1/a%2Fb", "Unsafe attachment refPath"},
        {"/api/attachment/tool/s1/t1/a..b", "Unsafe attachment refPath"},
        {"/api/attachment/tool/s1/t1/.", "Unsafe attachment refPath"},
        {"/api/attachment/tool/s1/t1/a%00", "Unsafe attachment refPath"},
        {"/api/attachment/tool/s1/t1/%zz", "Malformed attachment refPath"},
        {"/api/attachment/tool/s1/t1/a%2", "Malformed attachment refPath"},
        {"/api/attachment/tool/s1/t1/%FF", "Malformed attachment refPath"},
        {"/api/attachment/tool/s2/t1/a.png", "Attachment session sidecar is not running"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ref));
        auto resolved = resolve_attachment_request(registry, c.ref);
        // One column serves both outcomes: a ref that wrongly resolves has its path compared with
        // an error text and fails.
        if (resolved) {
            EXPECT_EQ(resolved->path, c.expected);
            // Host and port come from the registered sidecar; the ref supplies only the path.
            EXPECT_EQ(resolved->url(), "http://127.0.0.1:" + std::to_string(port) + resolved->path);
        } else {
            EXPECT_EQ(resolved.error(), c.expected);
        }
    }
    EXPECT_EQ(resolve_attachment_request(nullptr, "/api/attachment/tool/s1/t1/a").error(),
              "Attachment session sidecar is not running");
    // A registry left broken by a failed holder.
    breaker.break_registry_lock(registry, ws);
    EXPECT_EQ(resolve_attachment_request(registry, "/api/attachment/tool/s1/t1/a").error(),
              "poisoned lock: another task failed inside");
}

TEST_F(ToolAttachments, ReadsBytesWithinTheLimit) {
    static constexpr char kPng[] = "\x89PNG\r\n\x1a\n\0\0binary";
    // The length is given explicitly because the literal holds NUL bytes. Built from the pointer
    // alone, the string would stop after the first 8 of its 16 bytes.
    const std::string png(kPng, sizeof kPng - 1);
    put("s1/t1/report 1+2.png", png);
    auto reply = read_bytes("/api/attachment/tool/s1/t1/report%201+2.png");
    ASSERT_EQ(reply.kind, ipc::Reply::Kind::Bytes) << test::error_of(reply);
    EXPECT_EQ(reply.bytes, png);
    // The stand-in saw the segments re-encoded.
    bool seen = false;
    for (const auto& e : env->entries_of("request"))
        if (e.value("path", "") == "/api/attachment/tool/s1/t1/report%201%2B2.png") seen = true;
    EXPECT_TRUE(seen);

    EXPECT_EQ(test::error_of(read_bytes("/api/attachment/tool/s1/t1/missing.png")),
              "Attachment endpoint returned 404 Not Found");
    put("s1/t1/empty", "");
    EXPECT_EQ(read_bytes("/api/attachment/tool/s1/t1/empty").bytes, "");
    // The limit is inclusive: exactly kToolAttachmentLimit bytes are returned whole, and one byte
    // more is refused.
    put("s1/t1/limit", std::string(kToolAttachmentLimit, 'x'));
    EXPECT_EQ(read_bytes("/api/attachment/tool/s1/t1/limit").bytes.size(), kToolAttachmentLimit);
    put("s1/t1/over", std::string(kToolAttachmentLimit + 1, 'x'));
    EXPECT_EQ(test::error_of(read_bytes("/api/attachment/tool/s1/t1/over")),
              "Attachment too large to export (max 25 MB)");
}

TEST_F(ToolAttachments, ExportsThroughATemporaryFile) {
    put("s1/t1/a.txt", "attachment body");
    const std::string ref = "/api/attachment/tool/s1/t1/a.txt";
    // The command answers with the written path as a JSON string, hence the added quotes.
    EXPECT_EQ(test::ok_dump(export_to(ref, (outside / "a.txt").string())), "\"" + (outside / "a.txt").string() + "\"");
    EXPECT_EQ(read(outside / "a.txt"), "attachment body");
    // An existing regular file is replaced, not refused.
    write(outside / "old.txt", "old");
    EXPECT_EQ(test::ok_dump(export_to(ref, (outside / "old.txt").string())), "\"" + (outside / "old.txt").string() + "\"");
    EXPECT_EQ(read(outside / "old.txt"), "attachment body");
    // The parent is reported canonical when it was reached through a link.
    fs::create_symlink(outside, home.path() / "via-link");
    EXPECT_EQ(test::ok_dump(export_to(ref, (home.path() / "via-link" / "b.txt").string())),
              "\"" + (outside / "b.txt").string() + "\"");
    // The exact list shows that no temporary file outlives a successful export.
    EXPECT_EQ(names_in(outside), (std::vector<std::string>{"a.txt", "b.txt", "old.txt"}));

    // A leftover temporary name of this process is stepped over, not reused.
    const std::string leftover = core::utils::temporary_name_prefix(outside / "c.txt") + std::to_string(::getpid()) + ".0";
    write(outside / leftover, "leftover");
    // Called directly, without a download, so that only the writing step is tested. The leftover
    // must keep its content as well as its name.
    ASSERT_TRUE(write_export_file(outside / "c.txt", "new"));
    EXPECT_EQ(read(outside / "c.txt"), "new");
    EXPECT_EQ(read(outside / leftover), "leftover");
}

TEST_F(ToolAttachments, ExportRefusals) {
    put("s1/t1/a.txt", "body");
    const std::string ref = "/api/attachment/tool/s1/t1/a.txt";
    fs::create_directories(outside / "folder");
    write(outside / "target.txt", "target");
    fs::create_symlink(outside / "target.txt", outside / "link.txt");
    // The ref is valid throughout, so each refusal comes from the destination. Blank text counts
    // as missing, "/" has no filename, and target.txt/a.txt has a parent that exists but is a
    // file. The link is refused even though it points to a regular file.
    const std::pair<std::string, std::string_view> cases[] = {
        {"  ", "destinationPath is required"},
        {"relative/a.txt", "Path must be absolute"},
        {"/etc/a.txt", "Access denied: protected system directory"},
        {"/", "Destination filename is invalid"},
        {(outside / "missing" / "a.txt").string(), "Destination parent directory does not exist"},
        {(outside / "target.txt" / "a.txt").string(), "Destination parent is not a directory"},
        {(outside / "folder").string(), "Destination is not a regular file"},
        {(outside / "link.txt").string(), "Destination cannot be a symlink"},
    };
    for (const auto& [destination, expected] : cases) {
        SCOPED_TRACE(destination);
        EXPECT_EQ(test::error_of(export_to(ref, destination)), expected);
    }
    EXPECT_EQ(read(outside / "target.txt"), "target");
    // A stopped sidecar is reported before any problem with the destination.
    EXPECT_EQ(test::error_of(export_to("/api/attachment/tool/s9/t1/a.txt", "relative")),
              "Attachment session sidecar is not running");
    // A failed download writes nothing.
    EXPECT_EQ(test::error_of(export_to("/api/attachment/tool/s1/t1/none.txt", (outside / "none.txt").string())),
              "Attachment endpoint returned 404 Not Found");
    // Neither none.txt nor a temporary file may appear, and the missing parent folder must not
    // have been created.
    EXPECT_EQ(names_in(outside), (std::vector<std::string>{"folder", "link.txt", "target.txt"}));
}

} // namespace
} // namespace pm::workspace_files
