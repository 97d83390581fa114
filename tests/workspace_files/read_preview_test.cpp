/*
 * Runs the preview and download functions against real files in a temporary workspace and compares
 * exact names, sizes, MIME types, bytes and error texts. The first tests call the functions
 * directly and pass the fixture's `kept` to the ones that open files; the later ones register the
 * commands and send the same kinds of request through them. The UTF-8 cases use plain strings and
 * no files. The last test puts the home inside the temporary folder and checks each protected file
 * both by its own path and through a hard link.
 */
#include "workspace_files/read_preview.hpp"

#include "command_call.hpp"
#include "platform/trash.hpp"
#include "support/recording_opener.hpp"
#include "workspace_files/commands.hpp"
#include "workspace_fixture.hpp"

#include <gtest/gtest.h>

namespace pm::workspace_files {
namespace {
namespace fs = std::filesystem;

class Preview : public test::WorkspaceTest {
protected:
    std::string root() const { return ws.string(); }
};

TEST_F(Preview, TypesSizesAndEncoding) {
    // An empty file is a successful preview with no text, not an error.
    write(ws / "empty.txt", "");
    auto empty = workspace_read_preview(root(), "empty.txt", kept);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->content, "");
    EXPECT_EQ(empty->size, 0u);
    // The content is one valid byte, so the refusal can only come from the name. The upper-case
    // suffix of logo.PNG must not get it through.
    for (auto name : {"logo.PNG", ".DS_Store", "doc.pdf"}) {
        SCOPED_TRACE(name);
        write(ws / name, "x");
        EXPECT_EQ(workspace_read_preview(root(), name, kept).error(), "File type not supported");
    }
    // Names without a usable extension are read as text. The blanks put around each path are
    // trimmed, and the reply carries the trimmed name.
    for (auto name : {"Makefile", "notes.", ".bashrc"}) {
        SCOPED_TRACE(name);
        write(ws / name, "text");
        EXPECT_EQ(workspace_read_preview(root(), std::string(" ") + name + " ", kept)->name, name);
    }
    // The limit is inclusive: exactly kPreviewLimit bytes pass, one more is refused.
    write(ws / "limit.txt", std::string(kPreviewLimit, 'a'));
    EXPECT_TRUE(workspace_read_preview(root(), "limit.txt", kept));
    write(ws / "over.txt", std::string(kPreviewLimit + 1, 'a'));
    EXPECT_EQ(workspace_read_preview(root(), "over.txt", kept).error(), "File too large to preview (max 2 MB)");
    write(ws / "ff.txt", "\xFF");
    EXPECT_EQ(workspace_read_preview(root(), "ff.txt", kept).error(),
              "File is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0");
    fs::create_directories(ws / "dir");
    EXPECT_EQ(workspace_read_preview(root(), "dir", kept).error(), "Not a regular file");
    // The blank path is reported even though the root is not a usable workspace, so the path has
    // to be checked first.
    EXPECT_EQ(workspace_read_preview("/nowhere", "   ", kept).error(), "Missing path");
    EXPECT_EQ(read_local_preview("relative.txt", std::nullopt, kept, "/tmp").error(), "Path must be absolute");
    // The reply is named after the path asked for, not after the file the link leads to.
    fs::create_symlink(ws / "Makefile", ws / "link.mk");
    EXPECT_EQ(workspace_read_preview(root(), "link.mk", kept)->name, "link.mk");
}

TEST(Utf8Detail, MatchesTheDecoderReport) {
    EXPECT_FALSE(utf8_error_detail("ok \xE4\xBD\xA0"));
    // E4 announces three bytes but the text ends after two, so the sequence is incomplete rather
    // than invalid. It starts after "ab", at index 2.
    EXPECT_EQ(*utf8_error_detail("ab\xE4\xBD"), "incomplete utf-8 byte sequence from index 2");
    // The literal is split because a hex escape would otherwise take the b as another digit. Here
    // a wrong byte follows E4 BD, so those two bytes are reported as invalid from index 1.
    EXPECT_EQ(*utf8_error_detail("a\xE4\xBD" "b"), "invalid utf-8 sequence of 2 bytes from index 1");
    // After ED the second byte may be at most 9F, so A0 already breaks the sequence and only the
    // first byte is counted.
    EXPECT_EQ(*utf8_error_detail("\xED\xA0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");  // surrogate
    EXPECT_EQ(*utf8_error_detail("\xC0\xAF"), "invalid utf-8 sequence of 1 bytes from index 0");      // overlong
    // F0 announces four bytes. Three fit and x does not, so the invalid length is 3.
    EXPECT_EQ(*utf8_error_detail("\xF0\x9F\x98" "x"), "invalid utf-8 sequence of 3 bytes from index 0");
}

TEST_F(Preview, Downloads) {
    write(ws / "Photo.JPG", "jpg");
    // A name that is only a dot and a suffix has no extension, so it gets the general MIME type
    // below instead of an image type.
    write(ws / ".png", "x");
    write(ws / "doc.pdf", "%PDF");
    auto photo = workspace_download_file(root(), "Photo.JPG", kept);
    ASSERT_TRUE(photo) << photo.error();
    EXPECT_EQ(photo->name, "Photo.JPG");
    EXPECT_EQ(photo->mime_type, "image/jpeg");
    EXPECT_EQ(photo->data, "anBn");
    EXPECT_EQ(workspace_download_file(root(), ".png", kept)->mime_type, "application/octet-stream");
    EXPECT_EQ(download_local_file((ws / "doc.pdf").string(), std::nullopt, kept, "/tmp")->mime_type, "application/pdf");
    write(ws / "big.bin", std::string(kDownloadLimit + 1, '\0'));
    EXPECT_EQ(workspace_download_bytes(root(), "big.bin", kept).error(), "File too large to preview (max 50 MB)");
    // Cutting off the single extra byte brings the same file to exactly the limit, which is still
    // allowed.
    fs::resize_file(ws / "big.bin", kDownloadLimit);
    EXPECT_EQ(workspace_download_bytes(root(), "big.bin", kept)->size(), kDownloadLimit);
    EXPECT_EQ(workspace_download_bytes(root(), "none", kept).error(), "File not found");
}

TEST_F(Preview, ByteCommandsAnswerRawBytes) {
    ipc::Registry registry;
    pm::test::RecordingOpener opener;
    platform::FreedesktopTrash trash{home.path() / "Trash"};
    WorkspaceFileServices services{opener, trash, {}, {}, {}, home.path()};
    register_workspace_file_commands(registry, services);
    // The explicit length is needed: the text starts with a zero byte, where a plain C string
    // would end.
    const std::string binary("\x00\x01\xFFz", 4);
    write(ws / "b.bin", binary);
    auto reply = test::call_command(registry, "cmd_workspace_download_bytes", {{"workspace", root()}, {"path", "b.bin"}});
    ASSERT_EQ(reply.kind, ipc::Reply::Kind::Bytes) << test::error_of(reply);
    EXPECT_EQ(reply.bytes, binary);
    auto local = test::call_command(registry, "cmd_download_local_bytes", {{"fullPath", (ws / "b.bin").string()}});
    EXPECT_EQ(local.bytes, binary);
    EXPECT_EQ(test::error_of(test::call_command(registry, "cmd_download_local_bytes", {{"fullPath", " "}})), "Missing path");
    write(ws / "t.md", "# hi");
    EXPECT_EQ(test::ok_dump(test::call_command(registry, "cmd_workspace_read_preview", {{"workspace", root()}, {"path", "t.md"}})),
              R"({"content":"# hi","name":"t.md","size":4})");
    // The four bytes of "# hi" encode as one full group and one lone byte, hence the two padding
    // signs. A .md file previews as text but downloads with the general type.
    EXPECT_EQ(test::ok_dump(test::call_command(registry, "cmd_workspace_download_file", {{"workspace", root()}, {"path", "t.md"}})),
              R"({"name":"t.md","mimeType":"application/octet-stream","data":"IyBoaQ=="})");
}

// Containers and CI runners often keep the home inside the temporary folder: the home's protected
// entries and the data folder's secrets stay refused there, by path and under another name (a
// hard link); only the system entries are not compared inside it, and its ordinary files open.
TEST_F(Preview, AHomeInsideTheTemporaryFolderKeepsItsSecrets) {
    const fs::path tmp = home.path() / "T";  // the temporary folder, as a program without TMPDIR has it
    const fs::path h = tmp / "home";
    ipc::Registry registry;
    pm::test::RecordingOpener opener;
    platform::FreedesktopTrash trash{home.path() / "Trash"};
    WorkspaceFileServices services{opener, trash, {}, {}, {}, h, tmp};
    register_workspace_file_commands(registry, services);
    const std::string credential = "Access denied: protected credential path";
    const std::string system = "Access denied: protected system directory";
    // Each entry pairs a path below the home with the refusal expected when the file is opened by
    // that path.
    const std::pair<std::string, std::string> protected_files[] = {
        {".pelloMarix/management-api.json", credential}, {".pelloMarix/headless-shell.json", credential},
        {".pelloMarix/credentials/grok.json", credential}, {".pelloMarix/codex/auth.json", credential},
        {".ssh/id_rsa", credential}, {".gnupg/pubring.kbx", credential}, {".aws/credentials", credential},
        {".kube/config", credential}, {".docker/config.json", credential}, {".config/op/config", credential},
        {"Library/Keychains/login.keychain-db", system}, {"Library/Cookies/Cookies.binarycookies", system},
        {"Library/Mail/mail.emlx", system}, {"Library/Messages/chat.db", system}, {"Library/Safari/History.db", system},
    };
    const char* commands[] = {"cmd_read_local_preview", "cmd_download_local_file", "cmd_download_local_bytes"};
    // All of them there before the first door opens one, as a home's are.
    int n = 0;
    for (const auto& [relative, text] : protected_files) {
        write(h / relative, R"({"token":"secret"})");
        fs::create_hard_link(h / relative, tmp / ("link" + std::to_string(n++) + ".json"));
    }
    // The counter starts again so that each entry meets the link made for it in the first loop.
    n = 0;
    for (const auto& [relative, text] : protected_files) {
        const fs::path link = tmp / ("link" + std::to_string(n++) + ".json");
        for (const char* command : commands) {
            SCOPED_TRACE(relative + " " + command);
            EXPECT_EQ(test::error_of(test::call_command(registry, command, {{"fullPath", (h / relative).string()}})), text);
            // A link's path says nothing about the entry behind it, so the answer is the
            // credential text even for Library files. Mail.emlx, for example, gives the system
            // text by its own path but the credential text as link12.json.
            EXPECT_EQ(test::error_of(test::call_command(registry, command, {{"fullPath", link.string()}})), credential);
        }
    }
    write(tmp / "plain.txt", "plain");
    EXPECT_EQ(test::ok_dump(test::call_command(registry, "cmd_read_local_preview", {{"fullPath", (tmp / "plain.txt").string()}})),
              R"({"content":"plain","name":"plain.txt","size":5})");
    EXPECT_EQ(test::call_command(registry, "cmd_download_local_bytes", {{"fullPath", (tmp / "plain.txt").string()}}).bytes,
              "plain");
    // An ordinary file within the home must still open, which shows that the refusals above come
    // from the entries and not from the home's location.
    write(h / "notes.txt", "n");
    EXPECT_EQ(test::ok_dump(test::call_command(registry, "cmd_download_local_file", {{"fullPath", (h / "notes.txt").string()}})),
              R"({"name":"notes.txt","mimeType":"application/octet-stream","data":"bg=="})");
}

} // namespace
} // namespace pm::workspace_files
