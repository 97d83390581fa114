// im/feishu/markdown_post.cpp: md4c's events (CommonMark with strikethrough only) folded into post
// lines.
#include "im/feishu/markdown_post.hpp"

#include "net/http_types.hpp"
#include "pm/json.hpp"
#include "pm/strings.hpp"

#include <md4c.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pm::im::feishu {
namespace {

constexpr std::string_view kQuoteMark = "│ ";
constexpr std::string_view kCodeSeparator = "─── ✦ ───";
constexpr std::string_view kRule = "───────";

void append_utf8(std::string& out, std::uint32_t cp) {
    // Zero, surrogates and values above the Unicode range have no valid text form here and become
    // U+FFFD, so the output stays valid UTF-8.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // Three bytes carry 4, 6 and 6 bits: U+2022, the bullet, becomes E2 80 A2.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// "&amp;", "&#35;", "&#x22;" as their character; a named entity we do not know stays as written.
std::string decode_entity(std::string_view entity) {
    if (entity.size() >= 3 && entity.front() == '&' && entity.back() == ';') {
        std::string_view body = entity.substr(1, entity.size() - 2);
        if (body.size() >= 2 && body[0] == '#') {
            const bool hex = body[1] == 'x' || body[1] == 'X';
            std::uint32_t cp = 0;
            // At least one digit must follow the "#" or "#x"; "&#x;" has none and stays as
            // written.
            bool valid = body.size() > (hex ? 2u : 1u);
            for (char c : body.substr(hex ? 2 : 1)) {
                int digit = net::hex_digit_value(c);
                // The digit helper also knows a to f, which a decimal reference must refuse.
                if (!hex && digit > 9) digit = -1;
                if (digit < 0) {
                    valid = false;
                    break;
                }
                // "&#x22;" runs 0, 2, 2 * 16 + 2 = 34, the double quote.
                cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
                // Clamping after each digit also keeps the next multiplication far below the
                // 32-bit limit, so a reference of any length cannot wrap round to a valid
                // character.
                if (cp > 0x10FFFF) cp = 0x110000;  // stays out of range, reads as U+FFFD
            }
            if (valid) {
                std::string out;
                append_utf8(out, cp);
                return out;
            }
        }
        // Keys are bare names without "&" and ";", and they are case-sensitive. A malformed
        // numeric reference comes through here too, finds no match and is returned unchanged.
        static const std::map<std::string_view, std::uint32_t> named = {
            {"amp", '&'},     {"lt", '<'},       {"gt", '>'},       {"quot", '"'},    {"apos", '\''},
            {"nbsp", 0xA0},   {"copy", 0xA9},    {"reg", 0xAE},     {"trade", 0x2122}, {"hellip", 0x2026},
            {"mdash", 0x2014}, {"ndash", 0x2013}, {"laquo", 0xAB},   {"raquo", 0xBB},   {"lsquo", 0x2018},
            {"rsquo", 0x2019}, {"ldquo", 0x201C}, {"rdquo", 0x201D}, {"middot", 0xB7},  {"times", 0xD7},
            {"divide", 0xF7}, {"deg", 0xB0},     {"plusmn", 0xB1},  {"para", 0xB6},    {"sect", 0xA7},
            {"euro", 0x20AC}, {"pound", 0xA3},   {"yen", 0xA5},     {"cent", 0xA2},    {"bull", 0x2022},
            {"larr", 0x2190}, {"rarr", 0x2192},  {"uarr", 0x2191},  {"darr", 0x2193},  {"harr", 0x2194},
            {"le", 0x2264},   {"ge", 0x2265},    {"ne", 0x2260},    {"asymp", 0x2248}, {"infin", 0x221E},
        };
        if (auto it = named.find(body); it != named.end()) {
            std::string out;
            append_utf8(out, it->second);
            return out;
        }
    }
    return std::string(entity);
}

// Joins the pieces into which md4c splits an attribute such as a link target or a code block's
// info string, decoding entities on the way. An absent attribute has a null text and gives an
// empty string.
std::string attribute_text(const MD_ATTRIBUTE& attribute) {
    std::string out;
    if (attribute.text == nullptr) return out;
    // The offsets hold one entry more than there are pieces, and the last equals the size; that
    // ends the loop and makes the read at i + 1 valid. For "a&amp;b" the offsets 0, 1, 6, 7 give
    // "a", "&" and "b".
    for (unsigned i = 0; attribute.substr_offsets[i] < attribute.size; ++i) {
        std::string_view piece(attribute.text + attribute.substr_offsets[i],
                               attribute.substr_offsets[i + 1] - attribute.substr_offsets[i]);
        switch (attribute.substr_types[i]) {
        case MD_TEXT_ENTITY: out += decode_entity(piece); break;
        case MD_TEXT_NULLCHAR: out += "\xEF\xBF\xBD"; break;
        default: out.append(piece); break;
        }
    }
    return out;
}

// One open list. For an ordered list, next is the number its next item will show; a bullet list
// does not use it.
struct ListEntry {
    bool ordered = false;
    std::uint64_t next = 1;
};

// The state between md4c's callbacks, which arrive in document order. Block events decide where a
// post line starts and ends, span events set how text looks, and text events add elements to the
// line being built. One converter serves one document.
struct Converter {
    // Finished lines, each an array of elements. Code blocks and rules are added here directly, so
    // current must be flushed first to keep the order.
    Json lines = Json::array();
    Json current = Json::array();
    // Names of the open styles, copied into each element as it is made; a later change does not
    // touch elements already in the line.
    std::vector<std::string> styles;
    std::string code_buffer;
    bool in_code_block = false;
    std::vector<ListEntry> lists;
    bool in_quote = false;
    // A list item's marker, held back until the item's first content so that both land on one
    // line.
    std::optional<std::string> pending_prefix;
    // Optional rather than empty-means-none, because a link with an empty target is still a link.
    std::optional<std::string> link_target;
    // Inline code arrives as pieces between the span's start and end.
    std::optional<std::string> inline_code;

    static Json plain(std::string text) { return Json{{"tag", "text"}, {"text", std::move(text)}}; }

    void flush() {
        // An empty line is not added, so callers may flush at any boundary without creating blank
        // lines.
        if (current.empty()) return;
        lines.push_back(std::move(current));
        // A moved-from value cannot be relied on to be an array, so a new one is set for the next
        // line.
        current = Json::array();
    }

    void remove_style(std::string_view name) {
        styles.erase(std::remove(styles.begin(), styles.end(), name), styles.end());
    }

    // The order of the tests matters: code is collected raw and must get neither prefix nor style,
    // so both code cases return before the line's start is looked at.
    void text(std::string text) {
        if (in_code_block) {
            code_buffer += text;
            return;
        }
        if (inline_code) {
            *inline_code += text;
            return;
        }
        // The quote mark goes on the first text of a line only. With a list prefix pending it is
        // left out here, because list_item_start has already put it in: "> - a" gives "│ • a", not
        // two marks.
        if (in_quote && current.empty() && !pending_prefix) {
            text = std::string(kQuoteMark) + text;
        } else if (pending_prefix) {
            text = *pending_prefix + text;
            pending_prefix.reset();
        }
        if (link_target) {
            // A link element carries the target in place of the style list.
            current.push_back(Json{{"tag", "a"}, {"text", std::move(text)}, {"href", *link_target}});
            return;
        }
        Json element = plain(std::move(text));
        if (!styles.empty()) element["style"] = styles;
        current.push_back(std::move(element));
    }

    void inline_code_end() {
        std::string code = inline_code.value_or("");
        inline_code.reset();
        // The marker becomes an element of its own, so the bullet or number does not take on the
        // bold italic of the code.
        if (pending_prefix) {
            current.push_back(plain(*pending_prefix));
            pending_prefix.reset();
        }
        current.push_back(Json{{"tag", "text"}, {"text", std::move(code)}, {"style", {"bold", "italic"}}});
    }

    void code_block_end() {
        in_code_block = false;
        // Trimming removes the newline after the last code line, which split would otherwise turn
        // into an empty line before the closing separator.
        std::string code(trim_ascii(code_buffer));
        code_buffer.clear();
        // A block with neither code nor label leaves no trace, not even its separators.
        if (code.empty()) return;
        lines.push_back(Json::array({plain(std::string(kCodeSeparator))}));
        // A block marked cpp that holds "int x;" comes out as four lines: separator, "  [cpp]", "
        // int x;", separator.
        for (auto& line : split(code, '\n')) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(Json::array({Json{{"tag", "text"}, {"text", "  " + line}, {"style", {"italic"}}}}));
        }
        lines.push_back(Json::array({plain(std::string(kCodeSeparator))}));
    }

    void list_item_start() {
        // A nested list starts inside its parent item, whose text would otherwise share its line.
        flush();
        if (lists.empty()) return;
        std::string prefix = in_quote ? std::string(kQuoteMark) : std::string();
        // Two spaces for each level below the outermost, as the list's own entry is already on the
        // stack. In an ordered list that starts at 3 inside a bullet list, the second item gets "
        // 4. ".
        for (std::size_t i = 1; i < lists.size(); ++i) prefix += "  ";
        auto& list = lists.back();
        if (list.ordered) {
            prefix += std::to_string(list.next) + ". ";
            ++list.next;
        } else {
            prefix += "• ";
        }
        pending_prefix = std::move(prefix);
    }

    // Like the other callbacks, a static function that md4c can call through a plain pointer; the
    // converter comes back as the last argument. Returning 0 lets the parse go on, as any other
    // value would stop it.
    static int enter_block(MD_BLOCKTYPE type, void* detail, void* self_ptr) {
        auto& self = *static_cast<Converter*>(self_ptr);
        switch (type) {
        case MD_BLOCK_H:
            self.flush();
            self.styles.push_back("bold");
            break;
        case MD_BLOCK_QUOTE: self.in_quote = true; break;
        case MD_BLOCK_CODE: {
            self.flush();
            self.code_buffer.clear();
            self.in_code_block = true;
            const auto* code = static_cast<const MD_BLOCK_CODE_DETAIL*>(detail);
            // An indented code block has no fence and so no info string to read.
            if (code->fence_char != 0) {
                std::string info = attribute_text(code->info);
                std::string_view rest = trim_ascii(info);
                auto end = rest.find_first_of(" \t\n\r\f\v");
                // Only the first word is kept as the label: "cpp title=x" gives "[cpp]". With no
                // space found, the whole text is taken.
                std::string_view word = rest.substr(0, end);
                if (!word.empty()) self.code_buffer = "[" + std::string(word) + "]\n";
            }
            break;
        }
        case MD_BLOCK_UL: self.lists.push_back({false, 0}); break;
        case MD_BLOCK_OL:
            self.lists.push_back({true, static_cast<const MD_BLOCK_OL_DETAIL*>(detail)->start});
            break;
        case MD_BLOCK_LI: self.list_item_start(); break;
        case MD_BLOCK_HR:
            // Ends an open line first, so the rule does not come before text that precedes it.
            self.flush();
            self.lines.push_back(Json::array({plain(std::string(kRule))}));
            break;
        default: break;
        }
        return 0;
    }

    static int leave_block(MD_BLOCKTYPE type, void*, void* self_ptr) {
        auto& self = *static_cast<Converter*>(self_ptr);
        switch (type) {
        case MD_BLOCK_P: self.flush(); break;
        case MD_BLOCK_H:
            self.remove_style("bold");
            self.flush();
            break;
        case MD_BLOCK_QUOTE: self.in_quote = false; break;
        case MD_BLOCK_CODE: self.code_block_end(); break;
        case MD_BLOCK_UL:
        case MD_BLOCK_OL:
            if (!self.lists.empty()) self.lists.pop_back();
            break;
        // In a tight list md4c reports no paragraphs inside the items, so the end of the item has
        // to finish the line. In a loose list the paragraph has already done so and this does
        // nothing.
        case MD_BLOCK_LI: self.flush(); break;
        default: break;
        }
        return 0;
    }

    static int enter_span(MD_SPANTYPE type, void* detail, void* self_ptr) {
        auto& self = *static_cast<Converter*>(self_ptr);
        switch (type) {
        case MD_SPAN_EM: self.styles.push_back("italic"); break;
        case MD_SPAN_STRONG: self.styles.push_back("bold"); break;
        case MD_SPAN_DEL: self.styles.push_back("strikethrough"); break;
        case MD_SPAN_A: self.link_target = attribute_text(static_cast<const MD_SPAN_A_DETAIL*>(detail)->href); break;
        // Engaging the empty string is what sends the following text into the code span;
        // leave_span turns it into one element.
        case MD_SPAN_CODE: self.inline_code.emplace(); break;
        // An image falls through here, so its alternative text comes out as ordinary text without
        // the address.
        default: break;
        }
        return 0;
    }

    static int leave_span(MD_SPANTYPE type, void*, void* self_ptr) {
        auto& self = *static_cast<Converter*>(self_ptr);
        switch (type) {
        case MD_SPAN_EM: self.remove_style("italic"); break;
        case MD_SPAN_STRONG: self.remove_style("bold"); break;
        case MD_SPAN_DEL: self.remove_style("strikethrough"); break;
        case MD_SPAN_A: self.link_target.reset(); break;
        case MD_SPAN_CODE: self.inline_code_end(); break;
        default: break;
        }
        return 0;
    }

    static int on_text(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* self_ptr) {
        auto& self = *static_cast<Converter*>(self_ptr);
        std::string_view piece(text, size);
        switch (type) {
        case MD_TEXT_BR:
        case MD_TEXT_SOFTBR:
            // Within inline code a break becomes a space, as the span must stay one element.
            // Elsewhere soft and hard breaks alike end the post line, so "a\nb" gives two lines,
            // and in a quote each gets its mark.
            if (self.inline_code) {
                *self.inline_code += ' ';
            } else {
                self.flush();
            }
            break;
        // Raw tags are dropped, but text between inline tags arrives as normal text and stays:
        // "a<b>c</b>" keeps "a" and "c".
        case MD_TEXT_HTML: break;
        case MD_TEXT_ENTITY: self.text(decode_entity(piece)); break;
        case MD_TEXT_NULLCHAR: self.text("\xEF\xBF\xBD"); break;
        // Each piece becomes an element of its own: "a &amp; b" arrives as three pieces and makes
        // three text elements on one line.
        default: self.text(std::string(piece)); break;
        }
        return 0;
    }
};

} // namespace

Json markdown_to_feishu_post(std::string_view markdown) {
    Converter converter;
    MD_PARSER parser{};
    parser.abi_version = 0;
    parser.flags = MD_FLAG_STRIKETHROUGH;
    parser.enter_block = &Converter::enter_block;
    parser.leave_block = &Converter::leave_block;
    parser.enter_span = &Converter::enter_span;
    parser.leave_span = &Converter::leave_span;
    parser.text = &Converter::on_text;
    md_parse(markdown.data(), static_cast<MD_SIZE>(markdown.size()), &parser, &converter);
    converter.flush();
    // Input that yields no lines, such as one made up of raw HTML alone, is sent as written so
    // that the post is not left without content.
    if (converter.lines.empty()) {
        converter.lines.push_back(Json::array({Converter::plain(std::string(markdown))}));
    }
    // The content is an array of lines, each an array of elements, under the one locale key zh_cn;
    // no title is set.
    return Json{{"zh_cn", Json{{"content", std::move(converter.lines)}}}};
}

} // namespace pm::im::feishu
