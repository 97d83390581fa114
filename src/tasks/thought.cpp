/*
 * Converts thoughts to and from their file text, writes their JSON forms, and finds the hashtags
 * in their content. A new thought gets its tags from a scan of the content, while one read from a
 * file takes them from the front matter without a new scan, so code that changes the content has
 * to refresh the tags itself. Lists are written as one-line JSON and read back by a decoder that
 * also accepts looser bracketed text. The functions share no state and work only on their
 * arguments.
 */
#include "tasks/thought.hpp"

#include "core/utils/unicode_text.hpp"
#include "pm/ids.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "tasks/task.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <unordered_set>

namespace pm::tasks {

namespace text = core::text;

Thought Thought::make(std::string content, std::vector<std::string> images) {
    Thought t;
    t.id = uuid_v4();
    // Tags must be read before the next line moves the content away.
    t.tags = parse_tags(content);
    t.content = std::move(content);
    t.images = std::move(images);
    // One clock reading serves both fields, so a new thought has equal times.
    t.created_at = t.updated_at = now_ms();
    return t;
}

void to_json(nlohmann::ordered_json& out, const Thought& t) {
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // keys in the output.
    out = nlohmann::ordered_json::object();
    out["id"] = t.id;
    out["content"] = t.content;
    out["tags"] = t.tags;
    out["images"] = t.images;
    out["createdAt"] = t.created_at;
    out["updatedAt"] = t.updated_at;
    out["convertedTaskIds"] = t.converted_task_ids;
    if (t.archived) out["archived"] = true;
}

Json thought_to_json(const Thought& t) {
    Json out = {{"id", t.id},
                {"content", t.content},
                {"tags", t.tags},
                {"images", t.images},
                {"createdAt", t.created_at},
                {"updatedAt", t.updated_at},
                {"convertedTaskIds", t.converted_task_ids}};
    if (t.archived) out["archived"] = true;
    return out;
}

std::string encode_string_list(const std::vector<std::string>& list) { return dump_compact(Json(list)); }

// Tries strict JSON first, then splits the text between the brackets by hand. [work, home] is not
// JSON and gives "work" and "home"; [1, 2] is JSON without strings, so it also falls through and
// gives "1" and "2".
std::vector<std::string> decode_string_list(std::string_view value) {
    auto trimmed = text::trim(value);
    if (auto parsed = parse_json(trimmed); parsed && parsed->is_array()) {
        std::vector<std::string> out;
        bool all_strings = true;
        for (const auto& entry : *parsed) {
            if (!entry.is_string()) {
                all_strings = false;
                break;
            }
            out.push_back(entry.get<std::string>());
        }
        if (all_strings) return out;
    }
    if (trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']') {
        std::vector<std::string> out;
        std::string_view inner = trimmed.substr(1, trimmed.size() - 2);
        for (;;) {
            auto comma = inner.find(',');
            // With no comma left, find returns npos and substr takes the whole remainder, so the
            // last piece is handled before the loop ends.
            auto piece = text::trim(inner.substr(0, comma));
            while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
            while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
            // Empty pieces are skipped: [a,,b] gives "a" and "b".
            if (!piece.empty()) out.emplace_back(piece);
            if (comma == std::string_view::npos) break;
            inner.remove_prefix(comma + 1);
        }
        return out;
    }
    return {};
}

std::vector<std::string> dedup_preserving_order(std::vector<std::string> values) {
    std::unordered_set<std::string> seen;
    std::vector<std::string> out;
    for (auto& v : values) {
        // insert copies the value into the set before it is moved to the output; moving first
        // would leave nothing to compare.
        if (seen.insert(v).second) out.push_back(std::move(v));
    }
    return out;
}

namespace {

// A "#" inside a word opens no tag: "a#b" has none, "(#b" has "b". The full-width and CJK
// punctuation lets a tag follow Chinese or Japanese text without a space.
bool opens_tag(char32_t before) {
    switch (before) {
    case U'(': case U',': case U':': case U';': case U'[': case U'{':
    case U'\uFF08': case U'\uFF0C': case U'\uFF1A': case U'\uFF1B': case U'\u3001': case U'\u3002': case U'\u3010':
        return true;
    default:
        return text::is_white_space(before);
    }
}

// Besides ASCII letters, digits, "-" and "_", this accepts kana and two blocks of CJK ideographs.
// Other letters end a tag, so "#café" gives "caf".
bool is_tag_char(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'-' ||
           c == U'_' || (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF);
}

// from_chars takes a minus sign but no plus, so one leading plus is removed first. The whole text
// must be used up: "+5" gives 5, while "12x", "++5" and values beyond 64 bits give nothing.
std::optional<std::int64_t> parse_i64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+') return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

} // namespace

// Keeps the character before the current one to decide whether a "#" may open a tag. In "#a#b" the
// second "#" follows "a", so only "a" is found; "#a #b" gives both. "##a" gives none, because the
// second "#" follows a "#".
std::vector<std::string> parse_tags(std::string_view content) {
    std::vector<std::string> tags;
    std::size_t pos = 0;
    char32_t previous = 0;
    bool at_start = true;
    while (pos < content.size()) {
        char32_t c = text::decode_at(content, pos);
        if (c == U'#' && (at_start || opens_tag(previous))) {
            // decode_at has already moved pos past the "#", so the tag text starts after it.
            std::size_t tag_start = pos;
            std::size_t tag_end = pos;
            char32_t last = U'#';
            while (pos < content.size()) {
                std::size_t before = pos;
                char32_t next = text::decode_at(content, pos);
                if (!is_tag_char(next)) {
                    pos = before;  // the ending character is scanned again
                    break;
                }
                tag_end = pos;
                last = next;
            }
            if (tag_end > tag_start) {
                std::string tag(content.substr(tag_start, tag_end - tag_start));
                // Repeats are compared exactly, so "#Work #work" keeps both spellings.
                if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(std::move(tag));
            }
            previous = last;
        } else {
            previous = c;
        }
        at_start = false;
    }
    return tags;
}

std::string serialize_thought(const Thought& t) {
    std::string out = "---\n";
    out += "id: " + t.id + "\n";
    out += "createdAt: " + std::to_string(t.created_at) + "\n";
    out += "updatedAt: " + std::to_string(t.updated_at) + "\n";
    // Each list must stay on one line because the parser reads the front matter line by line; JSON
    // escapes line breaks inside the strings.
    out += "tags: " + encode_string_list(t.tags) + "\n";
    out += "images: " + encode_string_list(t.images) + "\n";
    out += "convertedTaskIds: " + encode_string_list(t.converted_task_ids) + "\n";
    if (t.archived) out += "archived: true\n";
    out += "---\n\n";
    out += t.content;
    if (t.content.empty() || t.content.back() != '\n') out += "\n";
    return out;
}

Result<Thought> parse_thought_file(std::string_view file) {
    std::string_view rest;
    if (file.starts_with("---\n")) rest = file.substr(4);
    else if (file.starts_with("---\r\n")) rest = file.substr(5);
    else return error("missing frontmatter");

    std::string_view front, body;
    // The first closing line wins, so a later "---" line in the content stays in the body. The
    // offsets 5 and 6 are the lengths of the LF and CRLF closing marks.
    if (auto at = rest.find("\n---\n"); at != std::string_view::npos) {
        front = rest.substr(0, at);
        body = rest.substr(at + 5);
    } else if (auto at_crlf = rest.find("\n---\r\n"); at_crlf != std::string_view::npos) {
        front = rest.substr(0, at_crlf);
        body = rest.substr(at_crlf + 6);
    } else {
        return error("missing frontmatter");
    }

    std::optional<std::string> id;
    std::optional<std::int64_t> created_at, updated_at;
    Thought t;
    while (!front.empty()) {
        auto nl = front.find('\n');
        std::string_view line = front.substr(0, nl);
        front = nl == std::string_view::npos ? std::string_view{} : front.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = text::trim(line);
        // Splits at the first colon, so "id: a:b" keeps the value "a:b". Lines without a colon and
        // unknown keys are ignored, and a repeated key takes its last value.
        auto colon = line.find(':');
        if (line.empty() || colon == std::string_view::npos) continue;
        auto key = text::trim(line.substr(0, colon));
        auto value = text::trim(line.substr(colon + 1));
        if (key == "id") id = std::string(value);
        else if (key == "createdAt") created_at = parse_i64(value);
        else if (key == "updatedAt") updated_at = parse_i64(value);
        else if (key == "tags") t.tags = decode_string_list(value);
        else if (key == "images") t.images = decode_string_list(value);
        else if (key == "convertedTaskIds") t.converted_task_ids = decode_string_list(value);
        else if (key == "archived") t.archived = value == "true";
    }
    // A createdAt that is no valid number is reported as missing too, while an unusable updatedAt
    // falls back to createdAt.
    if (!id) return error("missing id");
    if (!created_at) return error("missing createdAt");
    t.id = std::move(*id);
    t.created_at = *created_at;
    t.updated_at = updated_at.value_or(*created_at);

    while (!body.empty() && (body.front() == '\n' || body.front() == '\r')) body.remove_prefix(1);
    // Leading line breaks and trailing white space do not survive a round trip: content "\nhi \n"
    // comes back as "hi". Leading spaces are kept.
    t.content = std::string(text::trim_end(body));
    return t;
}

} // namespace pm::tasks
