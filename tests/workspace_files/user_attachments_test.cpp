/*
 * Checks how pictures picked by the user are copied into a session's attachment folder under the
 * home data directory. The main path goes through the registered command with a session id and a
 * list of paths. A bad call fails as a whole, while a bad file only adds an entry to the errors
 * and the remaining files are still handled. Other tests call the helpers directly to pin the
 * stored extensions, repeated files and storage failures.
 */
#include "workspace_files/user_attachments.hpp"

#include "command_call.hpp"
#include "platform/trash.hpp"
#include "support/recording_opener.hpp"
#include "workspace_files/commands.hpp"
#include "workspace_fixture.hpp"

#include <gtest/gtest.h>

#include <set>

namespace pm::workspace_files {
namespace {
namespace fs = std::filesystem;

class UserAttachments : public test::WorkspaceTest {
protected:
    void SetUp() override {
        WorkspaceTest::SetUp();
        register_workspace_file_commands(registry, services);
    }
    ipc::Reply prepare(const std::string& session, const std::vector<std::string>& paths) {
        return test::call_command(registry, "cmd_prepare_user_image_attachments",
                                  {{"sessionId", session}, {"paths", paths}});
    }
    fs::path store(const std::string& session) const { return home.data_dir() / "attachments" / session; }
    ipc::Registry registry;
    pm::test::RecordingOpener opener;
    platform::FreedesktopTrash trash{home.path() / "Trash"};
    // Built from opener, trash and home, so it has to be declared after them.
    WorkspaceFileServices services{opener, trash, {}, {}, {}, home.path()};
};

TEST_F(UserAttachments, CallArguments) {
    // The session id is bad as well, so this shows that the empty path list is reported first.
    EXPECT_EQ(test::error_of(prepare("../x", {})), "paths is required");
    // The id becomes a folder name, so separators, control characters and any double dot are
    // refused, even inside a name such as x..y. A single dot within a name, as in s.1, is fine.
    const char* bad[] = {"", ".", "..", "x..y", "a/b", "a\\b", "a\tb"};
    for (const char* session : bad) {
        SCOPED_TRACE(session);
        EXPECT_EQ(test::error_of(prepare(session, {(outside / "a.png").string()})), "Invalid session id for attachment path");
    }
    for (const char* session : {"session-1", "s.1"}) EXPECT_TRUE(validate_session_segment(session)) << session;
    // Neither the refused calls nor the bare validation may leave a folder behind.
    EXPECT_FALSE(fs::exists(home.data_dir() / "attachments"));
}

TEST_F(UserAttachments, AcceptsPicturesAndRefusesTheRest) {
    const std::string jpeg = "\xFF\xD8\xFF\xE0 jpeg bytes";
    write(outside / "Photo.JPG", jpeg);
    // The content is plain text, yet the file is accepted: the type is taken from the extension,
    // not from the bytes.
    write(outside / "a:b.png", "png");
    write(outside / "c.webp", "webp");
    // The limit is inclusive: a file of exactly kUserImageLimit bytes is stored, and one byte more
    // is refused.
    write(outside / "exact.gif", std::string(kUserImageLimit, 'g'));
    write(outside / "over.png", std::string(kUserImageLimit + 1, 'p'));
    // For std::filesystem a name such as .png is all stem and has no extension, so it fails the
    // type check just like README.
    for (const char* name : {"a.svg", "a.bmp", "a.heic", "README", ".png"}) write(outside / name, "x");
    fs::create_directories(outside / "x.png");
    // The target is an acceptable picture, so the link can only be refused for being a link.
    fs::create_symlink(outside / "c.webp", outside / "link.png");

    // Good and bad paths are mixed on purpose. The 14 inputs split into 4 attachments and 10
    // errors, and each list keeps the input order, which the index-based checks below rely on.
    const std::vector<std::string> paths = {
        (outside / "Photo.JPG").string(), (outside / "a.svg").string(),    (outside / "a:b.png").string(),
        (outside / "a.bmp").string(),     (outside / "a.heic").string(),   (outside / "README").string(),
        (outside / ".png").string(),      (outside / "x.png").string(),    (outside / "link.png").string(),
        (outside / "gone.png").string(),  "/etc/secret.png",               (outside / "over.png").string(),
        (outside / "exact.gif").string(), (outside / "c.webp").string(),
    };
    auto reply = prepare("session-1", paths);
    ASSERT_EQ(reply.kind, ipc::Reply::Kind::Ok) << test::error_of(reply);
    const auto& j = *reply.value;
    EXPECT_EQ(j["success"], true);

    struct Accepted {
        std::string_view name, mime, ext;
        std::size_t size;
    };
    // Photo.JPG keeps its display name but is stored as .jpeg, because the stored extension
    // follows the MIME type. The colon in a:b.png becomes an underscore.
    const Accepted accepted[] = {{"Photo.JPG", "image/jpeg", "jpeg", jpeg.size()},
                                 {"a_b.png", "image/png", "png", 3},
                                 {"exact.gif", "image/gif", "gif", kUserImageLimit},
                                 {"c.webp", "image/webp", "webp", 4}};
    // A fatal check, because the loop below reads both lists by the same index.
    ASSERT_EQ(j["attachments"].size(), std::size(accepted));
    std::set<std::string> ids;
    for (std::size_t i = 0; i < std::size(accepted); ++i) {
        const auto& a = j["attachments"][i];
        SCOPED_TRACE(a.dump());
        const std::string id = a["id"];
        ids.insert(id);
        EXPECT_EQ(id.size(), 36u);
        EXPECT_EQ(a["name"].get<std::string>(), accepted[i].name);
        EXPECT_EQ(a["mimeType"].get<std::string>(), accepted[i].mime);
        EXPECT_EQ(a["sizeBytes"], accepted[i].size);
        // The stored name is built from the id and not from the user's file name, so files with
        // equal names can't overwrite each other.
        const std::string stored = id + "." + std::string(accepted[i].ext);
        EXPECT_EQ(a["relativePath"].get<std::string>(), "session-1/" + stored);
        EXPECT_EQ(fs::file_size(store("session-1") / stored), accepted[i].size);
    }
    EXPECT_EQ(ids.size(), std::size(accepted));
    // The copy must match the original byte for byte, including the bytes that are not text.
    EXPECT_EQ(read(store("session-1") / (j["attachments"][0]["id"].get<std::string>() + ".jpeg")), jpeg);
    // The first seven characters of the dump show that id is the first key.
    EXPECT_EQ(j["attachments"][0].dump().substr(0, 7), R"({"id":")");

    struct Refused {
        std::string_view name, code, message;
    };
    // Each file is reported under one code, even where several could apply. In the message for
    // secret.png the prefix appears twice because the reason it wraps already begins with the same
    // words.
    const Refused refused[] = {
        {"a.svg", "invalid_type", "Only image files are allowed"},
        {"a.bmp", "invalid_type", "Only image files are allowed"},
        {"a.heic", "invalid_type", "Only image files are allowed"},
        {"README", "invalid_type", "Only image files are allowed"},
        {".png", "invalid_type", "Only image files are allowed"},
        {"x.png", "not_regular", "Not a regular file"},
        {"link.png", "symlink", "Symlinks are not allowed"},
        {"gone.png", "not_found", "File not found"},
        {"secret.png", "access_denied", "Access denied: Access denied: protected system directory"},
        {"over.png", "too_large", "File too large (max 10MB)"},
    };
    ASSERT_EQ(j["errors"].size(), std::size(refused));
    for (std::size_t i = 0; i < std::size(refused); ++i) {
        const auto& e = j["errors"][i];
        SCOPED_TRACE(e.dump());
        EXPECT_EQ(e["name"].get<std::string>(), refused[i].name);
        EXPECT_EQ(e["code"].get<std::string>(), refused[i].code);
        EXPECT_EQ(e["message"].get<std::string>(), refused[i].message);
    }
    EXPECT_EQ(j["errors"][0].dump(), R"({"path":")" + (outside / "a.svg").string() +
                                         R"(","name":"a.svg","code":"invalid_type","message":"Only image files are allowed"})");
    // The error keeps the raw name; only the attachment's name is cleaned.
    write(outside / "a*b.txt", "x");
    // The result holds either an attachment or an error. std::get throws if it holds the other
    // one, so an unexpected success fails the test.
    auto one = prepare_one_user_image_attachment("session-1", (outside / "a*b.txt").string(), kept);
    EXPECT_EQ(std::get<PrepareUserImageAttachmentError>(one).name, "a*b.txt");
}

TEST_F(UserAttachments, StoredNamesAndStorage) {
    // This table is wider than what the command accepts: svg and bmp have an extension here but
    // are refused as attachments above.
    const std::pair<std::string_view, std::string_view> by_mime[] = {
        {"image/png", "png"},   {"image/jpeg", "jpeg"},   {"image/gif", "gif"},   {"image/webp", "webp"},
        {"image/svg+xml", "svg"}, {"image/bmp", "bmp"},   {"image/x-icon", "ico"}, {"image/tiff", "tiff"},
        {"image/avif", "avif"},
    };
    for (auto [mime, ext] : by_mime) EXPECT_EQ(extension_for_mime_or_source(mime, std::nullopt), ext) << mime;
    // An unknown MIME type falls back to the source's own extension if that is a known one; heic
    // is not, so it becomes bin, as does a missing extension.
    EXPECT_EQ(extension_for_mime_or_source("application/octet-stream", "jpg"), "jpg");
    EXPECT_EQ(extension_for_mime_or_source("application/octet-stream", "heic"), "bin");
    EXPECT_EQ(extension_for_mime_or_source("application/octet-stream", std::nullopt), "bin");

    // The same picture twice: two copies with their own ids.
    write(outside / "p.png", "png");
    auto first = prepare_user_image_attachments("s", {(outside / "p.png").string(), (outside / "p.png").string()}, kept);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->attachments.size(), 2u);
    EXPECT_NE(first->attachments[0].id, first->attachments[1].id);

    // Without a home directory nothing can be stored.
    {
        // An empty path stands for a missing home. The picture itself is fine, so storage is the
        // only thing that can fail.
        ProtectedIdentities no_home{fs::path()};
        auto none = prepare_one_user_image_attachment("s", (outside / "p.png").string(), no_home);
        auto& e = std::get<PrepareUserImageAttachmentError>(none);
        EXPECT_EQ(e.code, "storage_unavailable");
        EXPECT_EQ(e.message, "pelloMarix data directory is unavailable");
    }
    // A file where the session's folder should be.
    write(home.data_dir() / "attachments" / "blocked", "a file");
    auto blocked = prepare_one_user_image_attachment("blocked", (outside / "p.png").string(), kept);
    auto& e = std::get<PrepareUserImageAttachmentError>(blocked);
    EXPECT_EQ(e.code, "write_failed");
    // Only the start is compared, since the rest is the system's error text and varies by
    // platform.
    EXPECT_TRUE(e.message.starts_with("Failed to create attachment dir: ")) << e.message;
}

} // namespace
} // namespace pm::workspace_files
