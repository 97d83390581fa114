/*
 * Converts Markdown snippets to the post JSON and compares them with a compact text form, so a
 * whole table of cases stays readable. lines_of flattens each post into one string per line, and
 * the last test checks the raw JSON, which the compact form hides.
 */
#include "im/feishu/markdown_post.hpp"

#include "pm/json.hpp"

#include <gtest/gtest.h>

namespace feishu = pm::im::feishu;
using pm::Json;

namespace {

// The post's lines in a compact form: one text per line, elements joined by "|", each written as
// its text with the style names in brackets or the link target after "->".
std::vector<std::string> lines_of(std::string_view markdown) {
    const Json post = feishu::markdown_to_feishu_post(markdown);
    // The post may hold just one language entry, zh_cn, which the loop below reads.
    EXPECT_EQ(post.size(), 1u);
    std::vector<std::string> out;
    for (const auto& line : post.at("zh_cn").at("content")) {
        std::string text;
        for (const auto& e : line) {
            if (!text.empty()) text += "|";
            text += e.at("text").get<std::string>();
            // The target comes before any style, so a styled link would read as text->href[style].
            if (e.at("tag") == "a") text += "->" + e.at("href").get<std::string>();
            if (e.contains("style")) {
                text += "[";
                for (const auto& s : e.at("style")) text += s.get<std::string>() + ",";
                // Every style was added with a comma after it; the last comma becomes the closing
                // bracket, so bold and italic give [bold,italic].
                text.back() = ']';
            }
        }
        out.push_back(text);
    }
    return out;
}

using Lines = std::vector<std::string>;

TEST(FeishuMarkdownPost, Cases) {
    struct Case {
        const char* markdown;
        Lines lines;
    };
    // Some less obvious rules: a list numbers on from its first item, so 3 and 7 become 3 and 4.
    // Nested styles pile up, so bold inside a heading lists bold twice. A link drops the bold
    // inside it, but code in it becomes a separate element without the link. An empty fence stays
    // one raw line unless it names a language. Decoded entities form elements of their own, and an
    // unknown one stays as written.
    const std::vector<Case> cases = {
        {"", {""}},
        {"<div>x</div>", {"<div>x</div>"}},
        {"---", {"───────"}},
        {"one\ntwo", {"one", "two"}},
        {"# Title\n\nbody", {"Title[bold]", "body"}},
        {"# A **b** c", {"A [bold]|b[bold,bold]| c"}},
        {"3. x\n7. y", {"3. x", "4. y"}},
        {"- a\n  - b", {"• a", "  • b"}},
        {"> - item", {"│ • item"}},
        {"> q1\n> q2", {"│ q1", "│ q2"}},
        {"**bold `code`**", {"bold [bold]|code[bold,italic]"}},
        {"[`code` text](http://x)", {"code[bold,italic]| text->http://x"}},
        {"[**b**](http://x)", {"b->http://x"}},
        {"```rust extra words\nfn main() {}\n```", {"─── ✦ ───", "  [rust][italic]", "  fn main() {}[italic]", "─── ✦ ───"}},
        {"```\n```", {"```\n```"}},
        {"```py\n```", {"─── ✦ ───", "  [py][italic]", "─── ✦ ───"}},
        {"![the cat](cat.png)", {"the cat"}},
        {"~~gone~~", {"gone[strikethrough]"}},
        {"| a | b |\n|---|---|\n| 1 | 2 |", {"| a | b |", "|---|---|", "| 1 | 2 |"}},
        {"a &amp; b &#x4e2d; &bogus;", {"a |&| b |中| |&bogus;"}},
        {"*it* and <b>html</b>", {"it[italic]| and |html"}},
    };
    for (const auto& c : cases) {
        // Names the failing Markdown, since all cases share the same comparison.
        SCOPED_TRACE(c.markdown);
        EXPECT_EQ(lines_of(c.markdown), c.lines);
    }
}

TEST(FeishuMarkdownPost, ElementShapes) {
    const Json post = feishu::markdown_to_feishu_post("plain **b** [l](u)");
    const Json& line = post.at("zh_cn").at("content").at(0);
    EXPECT_EQ(line.at(0), (Json{{"tag", "text"}, {"text", "plain "}}));
    EXPECT_EQ(line.at(1), (Json{{"tag", "text"}, {"text", "b"}, {"style", {"bold"}}}));
    // Index 3, because the space between the bold word and the link is an element of its own at
    // index 2.
    EXPECT_EQ(line.at(3), (Json{{"tag", "a"}, {"text", "l"}, {"href", "u"}}));
    EXPECT_FALSE(post.at("zh_cn").contains("title"));
}

} // namespace
