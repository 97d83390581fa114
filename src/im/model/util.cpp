/*
 * Reads the ask-user-question payload from JSON and supplies small text helpers for media files,
 * file names and Telegram errors. A payload is read from the outside in, payload, then questions,
 * then options, with the JSON path growing at each level and the first error ending the read. The
 * media helpers look up fixed tables and fall back to a general answer where nothing matches. No
 * function depends on state left by another, so they can be called in any order.
 */
#include "im/model/util.hpp"

#include "pm/json.hpp"
#include "pm/json_read.hpp"

#include <array>

namespace pm::im {
namespace {

// Changes only the bytes A to Z, so the result does not depend on the locale and UTF-8 sequences
// pass through untouched.
std::string util_ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Called first in each reader of this file, so that the field lookups after it work on an object.
// The error adds the record's name to the type mismatch.
Result<void> util_expect_record(const Json& value, std::string_view path, std::string_view record) {
    if (value.is_object()) return ok();
    return error(json_type_error(path, JsonType::object, value) + " (struct " + std::string(record) + ")");
}

Result<std::optional<std::string>> util_opt_string(const Json& obj, std::string_view key, std::string_view path) {
    return get_opt_string(obj, key, path);
}

template <class T>
Result<T> util_defaulted(const Json& obj, std::string_view key, std::string_view path, T fallback,
                         Result<T> (*get)(const Json&, std::string_view, std::string_view)) {
    // Only a missing key gives the fallback. A key that is present goes to the getter whatever its
    // value, so a wrong type is not covered up by the default.
    if (!obj.contains(key)) return fallback;
    return get(obj, key, path);
}

Result<AskUserQuestionOption> util_read_option(const Json& v, std::string_view p) {
    PM_TRY_VOID(util_expect_record(v, p, "AskUserQuestionOption"));
    AskUserQuestionOption o;
    o.label = PM_TRY(get_string(v, "label", p));
    o.description = PM_TRY(util_defaulted<std::string>(v, "description", p, "", &get_string));
    o.preview = PM_TRY(util_opt_string(v, "preview", p));
    return o;
}

Result<AskUserQuestionItem> util_read_item(const Json& v, std::string_view p) {
    PM_TRY_VOID(util_expect_record(v, p, "AskUserQuestionItem"));
    AskUserQuestionItem item;
    item.id = PM_TRY(util_opt_string(v, "id", p));
    item.question = PM_TRY(get_string(v, "question", p));
    item.header = PM_TRY(get_string(v, "header", p));
    // Without the key the question simply has no options. If it is there it must be an array, and
    // an option that fails is reported with its index under "options".
    if (v.contains("options")) {
        const Json* options = PM_TRY(get_array(v, "options", p));
        for (std::size_t i = 0; i < options->size(); ++i)
            item.options.push_back(PM_TRY(util_read_option((*options)[i], json_path(json_path(p, "options"), i))));
    }
    item.multi_select = PM_TRY(util_defaulted<bool>(v, "multiSelect", p, false, &get_bool));
    // The one flag that defaults to true: a question that sets no flags is required, single-choice
    // and not secret.
    item.required = PM_TRY(util_defaulted<bool>(v, "required", p, true, &get_bool));
    item.is_secret = PM_TRY(util_defaulted<bool>(v, "isSecret", p, false, &get_bool));
    return item;
}

} // namespace

Result<AskUserQuestionPayload> read_ask_user_question_payload(const Json& v, std::string_view p) {
    PM_TRY_VOID(util_expect_record(v, p, "AskUserQuestionPayload"));
    AskUserQuestionPayload out;
    out.request_id = PM_TRY(get_string(v, "requestId", p));
    out.session_id = PM_TRY(util_opt_string(v, "sessionId", p));
    // The array itself is required, but its length is not checked: an empty one gives a payload
    // without questions.
    const Json* questions = PM_TRY(get_array(v, "questions", p));
    for (std::size_t i = 0; i < questions->size(); ++i)
        out.questions.push_back(PM_TRY(util_read_item((*questions)[i], json_path(json_path(p, "questions"), i))));
    out.preview_format = PM_TRY(util_opt_string(v, "previewFormat", p));
    return out;
}

Result<AskUserQuestionPayload> parse_ask_user_question_payload(std::string_view text) {
    auto parsed = PM_TRY(parse_json_strict(text));
    return read_ask_user_question_payload(parsed, "");
}

// Expects the extension without its dot: "PNG" gives Image, while ".png" matches nothing and gives
// nullopt. These lists are separate from the table in ext_to_mime; "docx" is a File here but has
// no MIME row there.
std::optional<MediaType> media_type_from_extension(std::string_view extension) {
    static constexpr std::array<std::string_view, 7> kImages{"jpg", "jpeg", "png", "gif", "webp", "bmp", "svg"};
    static constexpr std::array<std::string_view, 24> kFiles{
        "pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "txt", "csv", "json", "xml", "html",
        "mp4", "mov", "avi", "mkv", "mp3", "wav", "ogg", "zip", "rar", "7z",  "tar", "gz"};
    // The listed extensions are ASCII, and no non-ASCII letter lower-cases into one of them.
    auto lower = util_ascii_lower(extension);
    for (auto e : kImages)
        if (e == lower) return MediaType::Image;
    for (auto e : kFiles)
        if (e == lower) return MediaType::File;
    return std::nullopt;
}

std::string_view ext_to_mime(std::string_view name) {
    auto dot = name.rfind('.');
    // Takes a file name or a bare extension: without a dot the whole text is looked up.
    // "photo.JPG" and "jpg" both give "image/jpeg". Only the part after the last dot counts, so
    // "a.tar.gz" is looked up as "gz" and gets the general type. The returned view points to a
    // literal and does not depend on name.
    auto ext = util_ascii_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
    struct Row {
        std::string_view ext, mime;
    };
    static constexpr std::array<Row, 13> kRows{{{"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"png", "image/png"},
                                                {"gif", "image/gif"}, {"webp", "image/webp"}, {"bmp", "image/bmp"},
                                                {"svg", "image/svg+xml"}, {"mp4", "video/mp4"},
                                                {"mov", "video/quicktime"}, {"mp3", "audio/mpeg"},
                                                {"ogg", "audio/ogg"}, {"m4a", "audio/m4a"}, {"pdf", "application/pdf"}}};
    for (const auto& row : kRows)
        if (!ext.empty() && row.ext == ext) return row.mime;
    return "application/octet-stream";
}

std::string mime_to_ext(std::string_view mime) {
    struct Row {
        std::string_view mime, ext;
    };
    static constexpr std::array<Row, 11> kExact{{{"image/png", "png"}, {"image/jpeg", "jpg"}, {"image/gif", "gif"},
                                                 {"image/webp", "webp"}, {"image/bmp", "bmp"}, {"video/mp4", "mp4"},
                                                 {"video/quicktime", "mov"}, {"audio/mpeg", "mp3"},
                                                 {"audio/mp4", "m4a"}, {"audio/m4a", "m4a"},
                                                 {"application/pdf", "pdf"}}};
    // The exact table goes first because some subtypes are not the wanted extension: "image/jpeg"
    // must give "jpg", which the general image rule below would turn into "jpeg".
    for (const auto& row : kExact)
        if (row.mime == mime) return std::string(row.ext);
    // Compares just the first 9 characters, so a type with parameters such as "audio/ogg;
    // codecs=opus" is recognised too.
    if (mime.substr(0, 9) == "audio/ogg") return "ogg";
    constexpr std::string_view image = "image/";
    if (mime.substr(0, image.size()) == image) {
        auto sub = mime.substr(image.size());
        // Drops parameters: "image/tiff;q=1" leaves "tiff". Without a semicolon find() returns
        // npos and the whole subtype is kept.
        sub = sub.substr(0, sub.find(';'));
        // The subtype ends up in a local file name: anything but a plain token could climb out.
        bool plain = sub.find("..") == std::string_view::npos;
        // One character outside the list makes plain false for good. A slash or a blank therefore
        // gives "bin", while "image/svg+xml" passes and gives "svg+xml".
        for (char c : sub)
            plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                              c == '+' || c == '-' || c == '.');
        return plain ? std::string(sub) : "bin";
    }
    return "bin";
}

std::string sanitize_filename(std::string_view name) {
    // Both kinds of slash count as separators on every platform, so a path written on another
    // system is cut down to its last part too.
    auto slash = name.find_last_of("/\\");
    std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    std::string out;
    for (char c : last)
        if (c != '\0') out.push_back(c);
    // Removes all leading dots: ".env" becomes "env", and a name of dots alone becomes empty. An
    // empty result, also from a name that ends in a slash, is replaced by "file", so the caller
    // always gets a non-empty name.
    out.erase(0, out.find_first_not_of('.') == std::string::npos ? out.size() : out.find_first_not_of('.'));
    return out.empty() ? "file" : out;
}

// Only RateLimited uses retry_after_seconds, so 30 gives "Rate limited, retry after 30s", and only
// Other shows message. A message set on another kind does not appear in the text.
std::string TelegramError::text() const {
    switch (kind) {
    case Kind::NetworkTimeout: return "Network timeout";
    case Kind::RateLimited: return "Rate limited, retry after " + std::to_string(retry_after_seconds) + "s";
    case Kind::MarkdownParse: return "Markdown parse error";
    case Kind::MessageNotModified: return "Message not modified";
    case Kind::MessageTooLong: return "Message too long";
    case Kind::ThreadNotFound: return "Thread not found";
    case Kind::BotKicked: return "Bot kicked from group";
    case Kind::TokenUnauthorized: return "Token unauthorized";
    case Kind::DraftPeerInvalid: return "Draft peer invalid";
    case Kind::Other: return message;
    }
    return message;
}

} // namespace pm::im
