/*
 * Checks the way of an avatar from a picked path to an upload part, using real files in a
 * temporary HOME. The path check returns the path with the device and inode it saw, and the read
 * takes those back to notice a file exchanged in between. On top of these steps, the profile and
 * Space forms and the agent upload part are tested for their limits, their refusals and the order
 * of their parts. The same set of protected identities is passed to every call that opens a file.
 */
#include "space/account/account.hpp"
#include "space/account/avatar.hpp"

#include "space/images.hpp"
#include "support/temp_home.hpp"
#include "workspace_files/protected_paths.hpp"

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <vector>
#include <zlib.h>

#include <png.h>
#include <webp/decode.h>

using namespace pm::space;
using pm::OrderedJson;
using pm::test::jpeg_bytes;
using pm::test::png_bytes;
namespace fs = std::filesystem;

namespace {

// Most significant byte first, as PNG stores its integers: 13 becomes 00 00 00 0D.
void put_u32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// A PNG whose header declares a picture far beyond the decoder's memory budget.
std::string huge_png_header(uint32_t w, uint32_t h) {
    std::string out("\x89PNG\r\n\x1a\n", 8);
    std::string chunk = "IHDR";
    put_u32(chunk, w);
    put_u32(chunk, h);
    // The explicit length keeps the zero bytes; built from the bare literal, the string would end
    // at the first of them.
    chunk += std::string("\x08\x06\x00\x00\x00", 5);
    // A chunk's length counts its data only: 4 bytes of width, 4 of height and the 5 above make
    // 13, without the type name.
    put_u32(out, 13);
    out += chunk;
    // The checksum covers the type name and the data but not the length, which is why chunk starts
    // with IHDR. With a correct checksum the header is not rejected as damaged before its size is
    // looked at.
    put_u32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), chunk.size())));
    return out;
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class SpaceAvatar : public pm::test::TempHomeTest {
protected:
    // Constructed before the test body runs, so files a test puts in ~/.ssh appear later. The hard
    // link case expects them to be recognised all the same.
    pm::workspace_files::ProtectedIdentities kept{home.path()};
    fs::path file(const std::string& name, const std::string& bytes) {
        auto path = home.path() / name;
        write_file(path, bytes);
        return path;
    }
};

} // namespace

TEST_F(SpaceAvatar, PathChecksAndLimits) {
    // One file exactly at the limit and one a single byte over. Both hold only the letter a, so
    // the accepted one also shows that checking and reading do not look at the image content.
    auto exact = file("exact.png", std::string(kAvatarMaxBytes, 'a'));
    auto over = file("over.png", std::string(kAvatarMaxBytes + 1, 'a'));
    auto real = file("real.png", png_bytes(8, 8));
    // The link points to a good PNG and the folder has a .png name, so each can be refused only
    // for what it is. The two files after them are the reverse: good PNG bytes under names that
    // are not allowed.
    fs::create_symlink(real, home.path() / "link.png");
    fs::create_directories(home.path() / "folder.png");
    file("pic.gif", png_bytes(4, 4));
    file("noext", png_bytes(4, 4));

    struct Case {
        std::string path;
        std::string expected;  // error text, or "" for accepted by the checks
    };
    const Case kCases[] = {
        {exact.string(), ""},
        {over.string(), "Avatar image exceeds 5242880 bytes"},
        {"relative.png", "Avatar image path must be absolute"},
        {(home.path() / "link.png").string(), "Avatar image path must not be a symlink"},
        {(home.path() / "folder.png").string(), "Avatar image path must be a file"},
        {(home.path() / "pic.gif").string(), "Avatar image must be png, jpg, jpeg, or webp"},
        {(home.path() / "noext").string(), "Avatar image must be png, jpg, jpeg, or webp"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path);
        auto checked = check_avatar_path(c.path, home.path());
        // Joins two steps into one result: the path check speaks first, and the extension is
        // looked at only if it passed.
        pm::Result<std::string> outcome = checked ? avatar_extension(checked->path) : pm::Result<std::string>(pm::error(checked.error()));
        if (c.expected.empty()) {
            ASSERT_TRUE(outcome) << outcome.error();
            auto bytes = read_avatar_file_bytes(checked->path, checked->device, checked->inode, kept);
            ASSERT_TRUE(bytes) << bytes.error();
            // The full size proves that a file exactly at the limit is read whole.
            EXPECT_EQ(bytes->size(), kAvatarMaxBytes);
        } else {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error(), c.expected);
        }
    }
    auto missing = check_avatar_path((home.path() / "missing.png").string(), home.path());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Failed to inspect avatar image: ")) << missing.error();
    // No such files exist, so these answers come from the name alone. The extension matches in any
    // letter case, and the colon in a:b.JPEG becomes an underscore while the case is kept.
    EXPECT_EQ(profile_avatar_mime_and_filename("/x/Photo.PNG")->content_type, "image/png");
    EXPECT_EQ(profile_avatar_mime_and_filename("/x/a:b.JPEG")->filename, "a_b.JPEG");
    EXPECT_EQ(profile_avatar_mime_and_filename("/x/a.webp")->content_type, "image/webp");
}

TEST_F(SpaceAvatar, FileSwappedOrLinkedBetweenChecks) {
    auto path = file("swap.png", png_bytes(8, 8));
    auto checked = check_avatar_path(path.string(), home.path());
    ASSERT_TRUE(checked);
    // Another file renamed over the checked one.
    auto other = file("other.png", png_bytes(9, 9));
    // The path stays the same but now leads to another inode. Both files are valid PNGs, so only
    // the identity taken at the check can reveal the exchange.
    fs::rename(other, path);
    EXPECT_EQ(read_avatar_file_bytes(path, checked->device, checked->inode, kept).error(), "Avatar image changed while reading");

    // A link put in its place after the first inspection.
    auto second = check_avatar_path(path.string(), home.path());
    ASSERT_TRUE(second);
    auto target = file("target.png", png_bytes(8, 8));
    fs::remove(path);
    fs::create_symlink(target, path);
    auto linked = read_avatar_file_bytes(path, second->device, second->inode, kept);
    ASSERT_FALSE(linked);
    // The failure is one of opening, so the link is refused there and not found later by comparing
    // inodes.
    EXPECT_TRUE(linked.error().starts_with("Failed to open avatar image: ")) << linked.error();
}

// A picked avatar is judged by its name, then by the file opened: one in ~/.ssh, another name of
// one, or one in a protected system folder (refused before anything looks for it) is refused by
// each of the three forms that upload one.
TEST_F(SpaceAvatar, AnAvatarInAProtectedFolderIsRefused) {
    const auto in_ssh = home.path() / ".ssh" / "x.png";
    fs::create_directories(in_ssh.parent_path());
    write_file(in_ssh, png_bytes(8, 8));
    // A hard link shares the inode of the file in ~/.ssh but has a harmless name in HOME, so
    // checking the name alone would let it through.
    fs::create_hard_link(in_ssh, home.path() / "linked.png");
    const std::string credential = "Access denied: protected credential path";
    const std::pair<fs::path, std::string> kCases[] = {
        {in_ssh, credential},
        {home.path() / "linked.png", credential},
        {"/etc/x.png", "Access denied: protected system directory"},
    };
    for (const auto& [path, refused] : kCases) {
        SCOPED_TRACE(path.string());
        // The name is valid and no preset is given, which leaves the avatar as the only reason for
        // a refusal.
        auto profile = profile_form(SpaceUpdateProfileInput{"Ada", path.string(), std::nullopt, std::nullopt}, kept);
        ASSERT_FALSE(profile);
        EXPECT_EQ(profile.error(), refused);
        auto space = space_form(SpaceUpdateSpaceInput{"s", std::nullopt, path.string()}, kept);
        ASSERT_FALSE(space);
        EXPECT_EQ(space.error(), refused);
        auto agent = normalized_avatar_upload_part(path.string(), kept);
        ASSERT_FALSE(agent);
        EXPECT_EQ(agent.error(), refused);
    }
}

TEST_F(SpaceAvatar, ConversionTable) {
    struct Case {
        std::string name;
        std::string bytes;
        int width;   // expected WebP size; 0 for an error
        int height;
        std::string error_prefix;
    };
    // The longer side is brought down to 256 and the other follows: 1024x512 is divided by 4 to
    // 256x128, and 300x600 becomes 128x256. A picture already within the limit, such as 200x100,
    // is not enlarged. The failing rows all have an allowed name, so they get as far as the
    // decoder.
    const Case kCases[] = {
        {"wide.png", png_bytes(1024, 512), 256, 128, ""},
        {"small.png", png_bytes(200, 100), 200, 100, ""},
        {"tall.jpg", jpeg_bytes(300, 600), 128, 256, ""},
        {"photo.png", jpeg_bytes(64, 32), 64, 32, ""},  // a JPEG under a .png name is read by its content
        {"anim.png", std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 13), 0, 0, "Failed to decode avatar image: "},
        {"huge.png", huge_png_header(30000, 30000), 0, 0, "Failed to decode avatar image: "},
        {"broken.png", std::string("\x89PNG\r\n\x1a\ngarbage", 15), 0, 0, "Failed to decode avatar image: "},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto path = file(c.name, c.bytes);
        auto part = normalized_avatar_upload_part(path.string(), kept);
        if (c.width == 0) {
            ASSERT_FALSE(part);
            EXPECT_TRUE(part.error().starts_with(c.error_prefix)) << part.error();
            continue;
        }
        ASSERT_TRUE(part) << part.error();
        EXPECT_EQ(part->name, "avatar");
        // The part always carries this name and type, whatever the picked file was called, because
        // the bytes are now WebP.
        EXPECT_EQ(part->filename, "avatar.webp");
        EXPECT_EQ(part->content_type, "image/webp");
        auto data = reinterpret_cast<const uint8_t*>(part->data.data());
        WebPBitstreamFeatures features;
        ASSERT_EQ(WebPGetFeatures(data, part->data.size(), &features), VP8_STATUS_OK);
        EXPECT_EQ(features.width, c.width);
        EXPECT_EQ(features.height, c.height);
        EXPECT_EQ(features.format, 2);  // lossless
        int w = 0, h = 0;
        // The features come from the header only; a full decode shows that the pixel data is
        // intact as well. The buffer belongs to libwebp and must go back through WebPFree.
        uint8_t* decoded = WebPDecodeRGBA(data, part->data.size(), &w, &h);
        ASSERT_NE(decoded, nullptr);
        WebPFree(decoded);
    }
    // The prefix in the table would also fit a merely truncated file, and this header has no image
    // data after it. Looking for the memory limit in the text pins the reason: 30000 x 30000
    // pixels at 4 bytes each is 3.6 billion bytes.
    auto huge = normalize_avatar_bytes_to_webp(huge_png_header(30000, 30000));
    ASSERT_FALSE(huge);
    EXPECT_NE(huge.error().find("memory limit"), std::string::npos) << huge.error();
}

TEST_F(SpaceAvatar, FormsInOrder) {
    auto png = file("me.png", png_bytes(16, 16));
    struct NameCase {
        std::string name;
        std::string expected;  // error or ""
    };
    // The limit counts characters, not bytes: 40 three-byte characters take 120 bytes and still
    // pass, while 41 ASCII letters do not. A name of blanks counts as missing.
    const NameCase kNames[] = {
        {std::string(40, 'n'), ""},
        {std::string(41, 'n'), "Profile name must be at most 40 characters"},
        {[] { std::string s; for (int i = 0; i < 40; ++i) s += "\xE4\xB8\xAD"; return s; }(), ""},
        {"   ", "Profile name is required"},
    };
    for (const auto& c : kNames) {
        SCOPED_TRACE(c.name);
        auto form = profile_form(SpaceUpdateProfileInput{c.name, std::nullopt, std::nullopt, std::nullopt}, kept);
        if (c.expected.empty()) EXPECT_TRUE(form) << form.error();
        else EXPECT_EQ(form.error(), c.expected);
    }

    // Name and path are trimmed, and the blank preset counts as none, so it does not clash with
    // the file. The flag comes before the avatar in the parts.
    auto form = profile_form(SpaceUpdateProfileInput{"  Ada  ", "  " + png.string() + " ", " ", false}, kept);
    ASSERT_TRUE(form) << form.error();
    ASSERT_EQ(form->size(), 3u);
    EXPECT_EQ((*form)[0].name, "name");
    EXPECT_EQ((*form)[0].data, "Ada");
    EXPECT_EQ((*form)[1].data, "false");
    EXPECT_EQ((*form)[2].name, "avatar");
    // The mirror case: a blank path counts as none and the preset is trimmed. A flag left out is
    // sent as "true".
    auto preset = profile_form(SpaceUpdateProfileInput{"Ada", "   ", " fox ", std::nullopt}, kept);
    ASSERT_TRUE(preset);
    ASSERT_EQ(preset->size(), 3u);
    EXPECT_EQ((*preset)[1].data, "true");
    EXPECT_EQ((*preset)[2].name, "avatarPresetId");
    EXPECT_EQ((*preset)[2].data, "fox");
    EXPECT_EQ(profile_form(SpaceUpdateProfileInput{"Ada", png.string(), "fox", std::nullopt}, kept).error(),
              "Choose either an avatar file or an avatar preset");

    EXPECT_EQ(space_form(SpaceUpdateSpaceInput{"s", std::string(81, 'x'), std::nullopt}, kept).error(),
              "Space name must be at most 80 characters");
    // A name that is present but blank is an error, whereas an absent one, as in the next call,
    // just adds no part and may leave the form empty.
    EXPECT_EQ(space_form(SpaceUpdateSpaceInput{"s", std::string("  "), std::nullopt}, kept).error(), "Space name is required");
    auto empty = space_form(SpaceUpdateSpaceInput{"s", std::nullopt, std::nullopt}, kept);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    auto space = space_form(SpaceUpdateSpaceInput{"s", std::string(80, 'x'), png.string()}, kept);
    ASSERT_TRUE(space) << space.error();
    ASSERT_EQ(space->size(), 2u);
    // The Space form keeps the picked file's own name and type, unlike the agent part, which is
    // converted to avatar.webp.
    EXPECT_EQ((*space)[1].filename, "me.png");
    EXPECT_EQ((*space)[1].content_type, "image/png");
}
