/*
 * Tests reading picked images as base64 and importing base64 files into a workspace, first by
 * direct calls and then through the command registry. A read answers with one entry per path, so a
 * refusal sits in that entry's error while the other paths still go through. An import fails as a
 * whole on content it can't decode, yet files written before that point stay on disk.
 */
#include "workspace_files/files_b64.hpp"

#include "command_call.hpp"
#include "platform/trash.hpp"
#include "support/recording_opener.hpp"
#include "workspace_files/commands.hpp"
#include "workspace_fixture.hpp"

#include <gtest/gtest.h>

namespace pm::workspace_files {
namespace {
namespace fs = std::filesystem;

class FilesB64 : public test::WorkspaceTest {};

// The entries are checked by index, so the expectations below depend on the order of paths.
TEST_F(FilesB64, ReadImages) {
    write(outside / "photo.PNG", "png");
    write(outside / "scan.TIFF", "tif");
    write(outside / "notes.txt", "x");
    // The limit is inclusive: a file of exactly kReadB64Limit bytes is read, and one byte more is
    // refused.
    write(outside / "limit.ico", std::string(kReadB64Limit, 'i'));
    write(outside / "over.gif", std::string(kReadB64Limit + 1, 'g'));
    fs::create_symlink(outside / "photo.PNG", outside / "link.png");
    const std::vector<std::string> paths = {(outside / "photo.PNG").string(), (outside / "scan.TIFF").string(),
                                            (outside / "notes.txt").string(), "/nowhere/README",
                                            (outside / "missing.png").string(), (outside / "link.png").string(),
                                            (outside / "limit.ico").string(), (outside / "over.gif").string(),
                                            "/etc/x.png"};
    auto response = workspace_read_files_b64(paths, kept);
    ASSERT_TRUE(response);
    const auto& f = response->files;
    // An ASSERT because the indexing below would run past the end if an entry were missing.
    ASSERT_EQ(f.size(), paths.size());
    EXPECT_EQ(f[0].mime_type, "image/png");
    EXPECT_EQ(f[0].data, "cG5n");
    EXPECT_EQ(f[0].name, "photo.PNG");
    EXPECT_FALSE(f[0].error);
    EXPECT_EQ(f[1].mime_type, "image/tiff");
    EXPECT_EQ(f[2].error, "Only image files are allowed");
    EXPECT_EQ(f[2].mime_type, "");
    // This path doesn't exist, yet the answer is about the type: the extension is judged before
    // the file is looked for.
    EXPECT_EQ(f[3].error, "Only image files are allowed");
    EXPECT_EQ(f[4].error, "File not found");
    EXPECT_EQ(f[5].error, "Symlinks are not allowed");
    EXPECT_EQ(f[6].mime_type, "image/x-icon");
    EXPECT_FALSE(f[6].error);
    EXPECT_EQ(f[7].error, "File too large (max 10MB)");
    EXPECT_EQ(f[8].error, "Access denied: Access denied: protected system directory");
    // An empty list fails the whole call, unlike a bad path inside a list.
    EXPECT_EQ(workspace_read_files_b64({}, kept).error(), "paths is required");
}

TEST_F(FilesB64, ImportNeverOverwrites) {
    // The second a.png gets a number before its extension, and the blank name becomes untitled.
    // Empty content is accepted.
    auto result = workspace_import_files_b64(ws.string(), {{"a.png", "YQ=="}, {"a.png", "Yg=="}, {"   ", ""}}, std::nullopt, home.path());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->files, (std::vector<std::string>{"a.png", "a_1.png", "untitled"}));
    EXPECT_EQ(read(ws / "a.png"), "a");
    EXPECT_EQ(read(ws / "a_1.png"), "b");
    // The content must be bare base64, so the data URL prefix makes d:x fail. The error quotes the
    // name as sent, while c.txt, handled first, is already in the new folder.
    auto bad = workspace_import_files_b64(ws.string(), {{"c.txt", "Yw=="}, {"d:x", "data:image/png;base64,YQ=="}},
                                          std::string("new/deep"), home.path());
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("Invalid base64 for d:x: ")) << bad.error();
    EXPECT_EQ(read(ws / "new" / "deep" / "c.txt"), "c");
    // The empty list is reported although the workspace doesn't exist either, so that check comes
    // first.
    EXPECT_EQ(workspace_import_files_b64("/nowhere", {}, std::nullopt, home.path()).error(), "No files provided");
    EXPECT_EQ(workspace_import_files_b64(ws.string(), {{"x", "YQ=="}}, std::string("../out"), home.path()).error(),
              "Path escapes workspace root");
}

TEST_F(FilesB64, ThroughCommands) {
    ipc::Registry registry;
    pm::test::RecordingOpener opener;
    platform::FreedesktopTrash trash{home.path() / "Trash"};
    WorkspaceFileServices services{opener, trash, {}, {}, {}, home.path()};
    register_workspace_file_commands(registry, services);
    EXPECT_EQ(test::ok_dump(test::call_command(registry, "cmd_workspace_import_files_b64",
                                               {{"workspace", ws.string()}, {"files", {{{"name", "a.txt"}, {"content", "YQ=="}}}}})),
              R"({"success":true,"files":["a.txt"]})");
    EXPECT_TRUE(test::error_of(test::call_command(registry, "cmd_workspace_import_files_b64",
                                                  {{"workspace", ws.string()}, {"files", {{{"name", "a.txt"}}}}}))
                    .find("missing field `content`") != std::string::npos);
    // A refused entry still carries mimeType and data, as empty strings.
    EXPECT_EQ(test::ok_dump(test::call_command(registry, "cmd_workspace_read_files_b64", {{"paths", {"/x/notes.txt"}}})),
              R"({"success":true,"files":[{"path":"/x/notes.txt","name":"notes.txt","mimeType":"","data":"","error":"Only image files are allowed"}]})");
}

} // namespace
} // namespace pm::workspace_files
