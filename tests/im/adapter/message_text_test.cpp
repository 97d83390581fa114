/*
 * Pins the exact results of the adapters' text and path helpers. Limits and sizes count bytes, so
 * ASCII is mixed with three-byte Chinese characters to show where a cut has to back off. The
 * string cases stand alone, while the rename test builds up one temporary directory, and its
 * expectations rely on the entries made before them.
 */
#include "im/adapter/message_text.hpp"

#include "pm/json.hpp"
#include "support/temp_home.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace pm::im {
namespace {

// n counts units, not bytes: repeat("中", 2000) is 6000 bytes long.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

TEST(MessageTextTest, SplitTable) {
    const std::string five_k = repeat("a", 3000) + "\n" + repeat("b", 1999);
    // The line break at offset 202 would give a fuller first piece than the paragraph break at
    // 100, so the result shows which kind of break is preferred.
    const std::string paragraphs = repeat("x", 100) + "\n\n" + repeat("y", 100) + "\n" + repeat("z", 4000);
    const std::string sentences = repeat("Word is here. ", 400);
    const std::string chinese = repeat("中", 2000);
    const std::string leading = "\n\n" + repeat("ab ", 1500);
    auto sizes = [](const std::vector<std::string>& pieces) {
        std::vector<std::size_t> out;
        for (const auto& p : pieces) out.push_back(p.size());
        return out;
    };
    EXPECT_EQ(split_message("abc", 4096), std::vector<std::string>{"abc"});
    EXPECT_EQ(split_message("", 4096), std::vector<std::string>{""});
    auto pieces = split_message(five_k, 4096);
    ASSERT_EQ(sizes(pieces), (std::vector<std::size_t>{3000, 1999}));
    EXPECT_EQ(pieces[1], repeat("b", 1999));
    // The paragraph break wins over the later line break.
    pieces = split_message(paragraphs, 4096);
    EXPECT_EQ(pieces[0], repeat("x", 100));
    EXPECT_TRUE(pieces[1].starts_with("yyy"));
    // Sentences: the full stop ends the piece, the next starts with the word.
    pieces = split_message(sentences, 4096);
    EXPECT_TRUE(pieces[0].ends_with("here."));
    EXPECT_TRUE(pieces[1].starts_with("Word"));
    // Never inside a character.
    pieces = split_message(chinese, 4096);
    // 4096 is not a multiple of 3, so the cut backs off to 1365 characters, 4095 bytes; the other
    // 635 make 1905.
    ASSERT_EQ(sizes(pieces), (std::vector<std::size_t>{4095, 1905}));
    EXPECT_TRUE(pieces[1].starts_with("中"));
    // "\n\n" only at 0 decides: a hard cut, though spaces follow.
    pieces = split_message(leading, 4096);
    EXPECT_EQ(pieces[0].size(), 4096u);
    EXPECT_TRUE(pieces[0].starts_with("\n\nab"));
    // Trailing blanks after the last cut give no piece; every piece fits.
    pieces = split_message(repeat("a", 8) + "\u3000" + repeat(" ", 3), 8);
    // Past the 8-byte cut only an ideographic space and three spaces remain, and a blank rest is
    // dropped.
    EXPECT_EQ(pieces, (std::vector<std::string>{"aaaaaaaa"}));
    pieces = split_message(repeat("a", 10) + repeat(" ", 4), 8);
    EXPECT_EQ(pieces, (std::vector<std::string>{"aaaaaaaa", "aa    "}));
    for (const auto& p : split_message(repeat("ab cd。\n", 3000), 100)) {
        EXPECT_LE(p.size(), 100u);
        EXPECT_FALSE(p.empty());
    }
}

TEST(MessageTextTest, DraftsBoundariesAndTrimming) {
    EXPECT_EQ(format_draft_text(repeat("a", 4086), 4096).size(), 4086u);
    // Ten bytes of the limit are held back: 4086 bytes still pass whole, while 4087 are cut to
    // 4086 and get the dots, 4089 in all.
    EXPECT_EQ(format_draft_text(repeat("a", 4087), 4096), repeat("a", 4086) + "...");
    EXPECT_EQ(format_draft_text("hello", 10), "...");
    EXPECT_EQ(format_draft_text("", 10), "");
    // 17 less 10 leaves 7 bytes, room for two three-byte characters.
    EXPECT_EQ(format_draft_text(repeat("中", 10), 17), "中中...");

    const std::pair<std::string, bool> rows[] = {
        {"hello world", false}, {"hello world.", true}, {"你好。", true}, {"   \n ", false}, {"", false},
        {repeat("中", 20), true}, {"abc\n", false}, {"ok? \u3000", true}, {"a：", true}, {"a-", false},
    };
    for (const auto& [text, want] : rows) EXPECT_EQ(has_sentence_boundary(text), want) << text;
    EXPECT_EQ(trim_unicode("\u00a0\u3000 x y\u2029\t"), "x y");
    EXPECT_EQ(trim_unicode("\u00a0"), "");
}

TEST(MessageTextTest, AutoRenameNeverReusesAnEntry) {
    ::pm::test::TempHome home;
    const auto dir = home.path();
    const auto wanted = dir / "a.txt";
    EXPECT_EQ(auto_rename_path(wanted), wanted);
    std::ofstream(wanted).put('x');
    std::ofstream(dir / "a_1.txt").put('x');
    EXPECT_EQ(auto_rename_path(wanted), dir / "a_2.txt");
    // A dangling link is taken: writing through it would land elsewhere.
    std::filesystem::create_symlink(dir / "nowhere", dir / "a_2.txt");
    EXPECT_EQ(auto_rename_path(wanted), dir / "a_3.txt");
    // With a_1 to a_99 all taken the search gives up instead of trying a_100.
    for (int n = 3; n <= 99; ++n) std::ofstream(dir / ("a_" + std::to_string(n) + ".txt")).put('x');
    EXPECT_EQ(auto_rename_path(wanted), std::nullopt);
    std::ofstream(dir / ".env").put('x');
    // A leading dot starts the name, not an extension, so the number goes at the very end.
    EXPECT_EQ(auto_rename_path(dir / ".env"), dir / ".env_1");
    std::ofstream(dir / "b.tar.gz").put('x');
    EXPECT_EQ(auto_rename_path(dir / "b.tar.gz"), dir / "b.tar_1.gz");
}

TEST(MessageTextTest, PluginDescriptionsAndSilentReplies) {
    // For a known command the built-in text wins over the description passed in.
    EXPECT_EQ(translate_plugin_command_desc("feishu_doctor", "x"), "运行飞书插件诊断");
    EXPECT_EQ(translate_plugin_command_desc("feishu auth", ""), "批量授权飞书用户权限");
    EXPECT_EQ(translate_plugin_command_desc("other", ""), "无描述");
    EXPECT_EQ(translate_plugin_command_desc("Feishu", "own"), "own");
    // A text that is not a string and an entry that is not an object are passed over without an
    // error; the third entry matches once its blanks are trimmed.
    const auto list = Json::parse(R"([{"text":1},"x",{"text":"  NO_REPLY\n"}])");
    EXPECT_TRUE(has_no_reply_payload(&list));
    const auto lower = Json::parse(R"([{"text":"no_reply"}])");
    EXPECT_FALSE(has_no_reply_payload(&lower));
    const auto angle = Json::parse(R"([{"text":"<NO_REPLY>"}])");
    EXPECT_TRUE(has_no_reply_payload(&angle));
    const auto empty = Json::array();
    EXPECT_FALSE(has_no_reply_payload(&empty));
    EXPECT_FALSE(has_no_reply_payload(nullptr));
}

} // namespace
} // namespace pm::im
