/*
 * Checks how process_attachments divides a message's attachments. Files are written to a folder in
 * the workspace, taken out of the message and named in its text; pictures stay in the message and
 * are returned as base64 JSON objects. The message is changed in place, so processing it a second
 * time is part of what is tested. A file that cannot be saved is logged and skipped without
 * stopping the others.
 */
#include "im/bot/attachments.hpp"

#include "pm/base64.hpp"
#include "pm/json.hpp"
#include "support/blocking.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace pm::im::bot {
namespace {

namespace fs = std::filesystem;
using pm::test::run_sync;

// The helpers take the name first, but ImAttachment starts with the data. Both are strings, so
// swapping them would still compile.
ImAttachment file(std::string name, std::string data) { return {std::move(data), std::move(name), "application/pdf", MediaType::File}; }
ImAttachment image(std::string name, std::string data) { return {std::move(data), std::move(name), "image/png", MediaType::Image}; }

// Binary mode compares the bytes as stored. A missing file reads as an empty string, so a
// comparison with non-empty text also proves that the file exists.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

class AttachmentsTest : public ::testing::Test {
protected:
    // Only the workspace is created, so a test that needs the attachment folder beforehand makes
    // it itself.
    void SetUp() override {
        fs::create_directories(workspace);
    }
    std::vector<Json> process(ImMessage& message) { return run_sync(process_attachments(message, workspace)); }

    pm::test::TempHome home;
    // The paths are derived from the members above them, so the order home, workspace, folder must
    // stay.
    fs::path workspace = home.path() / "ws";
    fs::path folder = workspace / "brantovo_files";
};

// Only the last part of a supplied name is used, so "../../etc/data.csv" becomes data.csv. That
// name is taken, so the file is saved as data_1.csv, and the text refers to the name actually
// used.
TEST_F(AttachmentsTest, FilesLandInTheFolderUnderFreeNamesAndAreNamedInTheText) {
    fs::create_directories(folder);
    write_file(folder / "data.csv", "old");
    ImMessage message;
    message.text = "T";
    message.attachments = {file("report.pdf", "pdf"), file("../../etc/data.csv", "csv"), image("a.png", "png")};
    const auto images = process(message);
    EXPECT_EQ(message.text, "T\n@brantovo_files/report.pdf @brantovo_files/data_1.csv");
    EXPECT_EQ(read_file(folder / "report.pdf"), "pdf");
    EXPECT_EQ(read_file(folder / "data.csv"), "old");
    EXPECT_EQ(read_file(folder / "data_1.csv"), "csv");
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0], (Json{{"name", "a.png"}, {"mimeType", "image/png"}, {"data", base64_encode("png")}}));
    // The saved files leave the message, which now names them: sent again, it saves nothing twice.
    ASSERT_EQ(message.attachments.size(), 1u);
    EXPECT_EQ(message.attachments[0].file_name, "a.png");
    // The picture is returned again because it is still attached, while the text gains no second
    // set of references.
    EXPECT_EQ(process(message).size(), 1u);
    EXPECT_EQ(message.text, "T\n@brantovo_files/report.pdf @brantovo_files/data_1.csv");
    // This is the name a second save of report.pdf would have been given.
    EXPECT_FALSE(fs::exists(folder / "report_1.pdf"));

    // No text: the references are the whole text; the folder is made when missing.
    fs::remove_all(folder);
    ImMessage only;
    only.attachments = {file("x.txt", "1")};
    EXPECT_TRUE(process(only).empty());
    // With no text to follow, the reference comes without a leading newline.
    EXPECT_EQ(only.text, "@brantovo_files/x.txt");
}

TEST_F(AttachmentsTest, PicturesKeepTheirOrderUpToTheSizeLimit) {
    ImMessage message;
    message.text = "look";
    // The limit is inclusive and applies to the raw bytes before encoding: 10485760 pass and
    // 10485761 do not. The oversized picture comes first to show that dropping it neither stops
    // nor reorders the rest.
    message.attachments = {image("big.png", std::string(kMaxInlineImageBytes + 1, 'x')),
                           image("first.png", "1"), image("limit.png", std::string(kMaxInlineImageBytes, 'y')),
                           image("last.png", "3")};
    pm::test::LogCapture logs;
    const auto images = process(message);
    ASSERT_EQ(images.size(), 3u);
    EXPECT_EQ(images[0]["name"], "first.png");
    EXPECT_EQ(images[1]["name"], "limit.png");
    EXPECT_EQ(images[2]["name"], "last.png");
    EXPECT_EQ(message.text, "look");  // pictures never appear in the text
    EXPECT_TRUE(logs.has("[im] Image too large for base64 encoding: big.png (10485761 bytes, max 10485760)"));
}

TEST_F(AttachmentsTest, NothingInTheWorkspaceIsReplacedOrReachedThroughALink) {
    fs::create_directories(folder);
    write_file(folder / "full.txt", "keep");
    // Takes up full.txt and all the numbered names from full_1.txt to full_99.txt. The save then
    // gives up instead of overwriting or trying a higher number.
    for (int n = 1; n <= 99; ++n) write_file(folder / ("full_" + std::to_string(n) + ".txt"), "keep");
    ImMessage message;
    message.attachments = {file("full.txt", "new"), file("ok.txt", "fine")};
    pm::test::LogCapture logs;
    process(message);
    EXPECT_EQ(message.text, "@brantovo_files/ok.txt");  // the other attachment still goes
    EXPECT_EQ(read_file(folder / "full.txt"), "keep");
    EXPECT_EQ(read_file(folder / "full_99.txt"), "keep");
    EXPECT_EQ(logs.count("[im] Failed to save file: "), 1u);

    // The folder itself is a link out of the workspace: the file is not written there.
    fs::remove_all(folder);
    const fs::path outside = home.path() / "outside";
    fs::create_directories(outside);
    // The target comes first and the link second, so the attachment folder now leads to a
    // directory outside the workspace.
    fs::create_directory_symlink(outside, folder);
    ImMessage linked;
    linked.text = "t";
    linked.attachments = {file("x.txt", "data")};
    process(linked);
    // The text stays as it was, since a reference would point to a file that was never saved.
    EXPECT_EQ(linked.text, "t");
    EXPECT_TRUE(fs::is_empty(outside));
    // The capture spans both halves of the test, so two means one new failure.
    EXPECT_EQ(logs.count("[im] Failed to save file: "), 2u);
}

} // namespace
} // namespace pm::im::bot
