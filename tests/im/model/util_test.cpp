/*
 * Checks the helpers around chat media and messages: the mapping between MIME types, extensions
 * and media kinds, the cleaning of file names, the wording of Telegram errors and the reading of
 * question payloads. Nearly all of it is table-driven, with exact results for the conversions and
 * error fragments for the refusals.
 */
#include "im/model/util.hpp"

#include "pm/json.hpp"

#include <gtest/gtest.h>

namespace pm::im {
namespace {

// For images the subtype itself becomes the extension, cut at a semicolon: "image/png; q=1" gives
// "png" and an unlisted "image/tiff" gives "tiff". Case counts, and anything not recognised falls
// back to "bin".
TEST(ImMediaTest, MimeAndExtensionTables) {
    const std::pair<const char*, const char*> to_ext[] = {
        {"image/png", "png"}, {"image/jpeg", "jpg"}, {"audio/mp4", "m4a"}, {"image/tiff", "tiff"},
        {"image/svg+xml", "svg+xml"}, {"image/png; q=1", "png"}, {"image/", ""}, {"image/;x", ""},
        {"IMAGE/PNG", "bin"}, {"audio/ogg;codecs=opus", "ogg"}, {"text/plain", "bin"}, {"image", "bin"},
        // Subtypes that would leave the download folder or hide the file are refused.
        {"image/../../etc/passwd", "bin"}, {"image/a/b", "bin"}, {"image/x..y", "bin"}, {"image/a\\b", "bin"},
        {"image/p%2e", "bin"},
    };
    for (const auto& [mime, ext] : to_ext) {
        SCOPED_TRACE(mime);
        EXPECT_EQ(mime_to_ext(mime), ext);
    }
    // The length 9 is needed to get past the NUL: 6 characters of "image/", then a, NUL and b. As
    // a plain C string the input would end at "image/a".
    EXPECT_EQ(mime_to_ext(std::string_view("image/a\0b", 9)), "bin");
    // The other direction ignores case, and a bare "png" without a dot is taken as the extension
    // itself.
    const std::pair<const char*, const char*> to_mime[] = {
        {"photo.JPEG", "image/jpeg"}, {"a.tar.gz", "application/octet-stream"}, {"png", "image/png"},
        {"name.", "application/octet-stream"}, {"noext", "application/octet-stream"}, {"v.m4a", "audio/m4a"},
    };
    for (const auto& [name, mime] : to_mime) EXPECT_EQ(ext_to_mime(name), mime) << name;
    EXPECT_EQ(media_type_from_extension("JPG"), MediaType::Image);
    EXPECT_EQ(media_type_from_extension("7z"), MediaType::File);
    // No result is distinct from MediaType::File: the caller has to handle an extension that has
    // no media kind.
    EXPECT_FALSE(media_type_from_extension("heic"));
    EXPECT_FALSE(media_type_from_extension(""));
}

TEST(ImMediaTest, SanitizedNamesStayOneComponent) {
    // Both slash styles separate directories and the last part wins. Leading dots and NULs are
    // dropped; if nothing remains, the name is "file".
    const std::pair<std::string, const char*> rows[] = {
        {"../../etc/passwd", "passwd"}, {"C:\\dir\\a.txt", "a.txt"}, {".hidden", "hidden"}, {"...", "file"},
        {"dir/", "file"}, {std::string("a\0b.txt", 7), "ab.txt"}, {"plain name.pdf", "plain name.pdf"},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(sanitize_filename(in), out) << in;
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((TelegramError{TelegramError::Kind::RateLimited, 30, {}}.text()), "Rate limited, retry after 30s");
    EXPECT_EQ((TelegramError{TelegramError::Kind::Other, 0, "API error 400: bad"}.text()), "API error 400: bad");
}

// Missing options give an empty list and required defaults to true, but null is refused for both.
TEST(AskUserQuestionTest, DefaultsAndRefusals) {
    auto ok = parse_ask_user_question_payload(
        R"({"requestId":"r","questions":[{"question":"Q","header":"H","options":[{"label":"L"}]},{"question":"Q2","header":"H"}]})");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_TRUE(ok->questions[0].required);
    EXPECT_FALSE(ok->questions[0].multi_select);
    EXPECT_EQ(ok->questions[0].options[0].description, "");
    EXPECT_TRUE(ok->questions[1].options.empty());
    const std::pair<const char*, const char*> refused[] = {
        {R"({"requestId":"r"})", "questions: missing"},
        {R"({"requestId":"r","questions":[{"question":"Q","header":"H","options":null}]})", "questions[0].options"},
        {R"({"requestId":"r","questions":[{"question":"Q","header":"H","required":null}]})", "questions[0].required"},
        {R"({"requestId":"r","requestId":"s","questions":[]})", "duplicate key requestId"},
        {R"([1])", "struct AskUserQuestionPayload"},
    };
    for (const auto& [text, piece] : refused) {
        auto got = parse_ask_user_question_payload(text);
        ASSERT_FALSE(got) << text;
        EXPECT_NE(got.error().find(piece), std::string::npos) << got.error();
    }
}

} // namespace
} // namespace pm::im
