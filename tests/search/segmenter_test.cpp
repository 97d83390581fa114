#include "search/segmenter.hpp"

#include "core/utils/unicode_text.hpp"
#include "pm/strings.hpp"
#include "search_fixture.hpp"

#include <gtest/gtest.h>

namespace pm::search {
namespace {

struct Golden {
    std::string_view sentence;
    std::string_view tokens;  // the analyzer's tokens, "|"-joined
    // True where the reference segmenter's search-mode cut differs: it also yields white space,
    // punctuation and every single character outside the Chinese runs, which we drop or keep
    // together as one run of letters and digits; it yields only a word's 2- and 3-character
    // sub-words, where we add the longer ones and the runs of the word's pieces.
    bool differs_from_reference;
};

// Checked by hand and once against python3-jieba's cut_for_search on the same data; the reference
// puts a word's sub-words before it, we put them after it, where they share its position.
constexpr Golden kGolden[] = {
    {"我来到北京清华大学", "我|来到|北京|清华大学|清华|华大|大学", false},
    {"小明硕士毕业于中国科学院计算所，后在日本京都大学深造", "小明|硕士|毕业|于|中国科学院|中国|科学|学院|科学院|计算所|计算|后|在|日本京都大学|日本|京都|大学|京都大学|日本京都|深造", true},
    {"他来到了网易杭研大厦", "他|来到|了|网易|杭研|大厦", false},
    {"中华人民共和国成立了", "中华人民共和国|中华|华人|人民|共和|共和国|中华人民|人民共和国|成立|了", true},
    {"长江三角洲地区的经济发展很快", "长江三角洲地区|长江|三角|地区|三角洲|长江三角|长江三角洲|三角洲地区|的|经济|发展|很快", true},
    {"我们在Python3.10里用jieba分词", "我们|在|python3.10|里|用|jieba|分词", false},
    {"价格上涨了3.5%以上", "价格上涨|价格|上涨|了|3.5%|以上", false},
    {"永和服装饰品有限公司", "永和|服装|饰品|有限公司|有限|公司", false},
    {"今天天气不错，适合出去玩", "今天天气|今天|天天|天气|不错|适合|出去玩|出去", true},
    {"李小福是创新办主任也是云计算方面的专家", "李小福|是|创新|办|主任|也|是|云|计算|方面|的|专家", false},
    {"工信处女干事每月经过下属科室都要亲口交代24口交换机等技术性器件的安装工作", "工信处|女干事|干事|每月|经过|下属|科室|都|要|亲口|交代|24|口|交换机|交换|换机|等|技术性|技术|器件|的|安装|工作", false},
    {"Error: Timeout while fetching", "error|timeout|while|fetching", true},
    {"C++和C#都是编程语言", "c++|和|c#|都|是|编程语言|编程|语言", false},
    {"iPhone 15 Pro Max 的价格是 7999 元", "iphone|15|pro|max|的|价格|是|7999|元", true},
    {"数据库连接失败：SQLITE_CORRUPT", "数据库|数据|据库|连接|失败|sqlite|corrupt", true},
    {"东京大学的ひらがな和한국어混在一起", "东京大学|东京|大学|的|ひらがな|和|한국어|混在|一起", true},
    {"café résumé naïve", "caf|é|r|é|sum|é|na|ï|ve", true},
    {"2026年12月17日上午9点30分", "2026|年|12|月|17|日|上午|9|点|30|分", false},
    {"张三丰李四光王五到了会议室", "张三丰|三丰|李四光|李四|王五到|了|会议室|会议", false},
    {"我爱自然语言处理", "我|爱|自然语言|自然|语言|处理", false},
    {"这个bug在v1.2.3版本修复了", "这个|bug|在|v1.2|3|版本|修复|了", false},
    {"南京市长江大桥", "南京市|南京|京市|长江大桥|长江|大桥", false},
    {"结婚的和尚未结婚的", "结婚|的|和|尚未|结婚|的", false},
    {"研究生命的起源", "研究|生命|的|起源", false},
    {"乒乓球拍卖完了", "乒乓球|乒乓|拍卖|完|了", false},
    {"他说的确实在理", "他|说|的|确实|在理", false},
    {"我们中出了一个叛徒", "我们|中出|了|一个|叛徒", false},
    {"欢迎使用GitHub Copilot进行代码补全", "欢迎|使用|github|copilot|进行|代码|补全", true},
    {"错误代码：E1001，请联系管理员", "错误代码|错误|代码|e1001|请|联系|管理员|管理", true},
    {"文件路径是/usr/local/bin/node", "文件|路径|是|usr|local|bin|node", true},
    {"用户张伟提交了PR#1234", "用户|张伟|提交|了|pr|1234", false},
    {"会议定于下周三下午两点召开", "会议|定于|下|周三|下午|两点|召开", false},
    {"Ａｐｐｌｅ全角字母和１２３全角数字", "ａｐｐｌｅ|全角字|全角|母|和|１２３|全角|数字", true},
    {"emoji😀不会被当成词", "emoji|不会|被|当成|词", true},
};

TEST(Segmenter, GoldenSentences) {
    auto seg = test::shared_segmenter();
    for (const auto& g : kGolden) {
        SCOPED_TRACE(std::string(g.sentence));
        EXPECT_EQ(join(seg->tokens(g.sentence), "|"), g.tokens);
    }
}

TEST(Segmenter, TokenRangesPointIntoTheInput) {
    auto seg = test::shared_segmenter();
    struct Check final : Segmenter::TokenSink {
        std::string_view text;
        std::vector<std::string> seen;
        void token(std::string_view t, std::size_t start, std::size_t end, bool colocated) override {
            ASSERT_LE(end, text.size());
            ASSERT_LT(start, end);
            seen.push_back((colocated ? "+" : "") + std::string(t) + "@" + std::to_string(start) + "-" + std::to_string(end));
        }
    } check;
    check.text = "Hello 中华人民共和国!";
    seg->tokenize(check.text, check);
    // "+": the token shares the position of the one before it.
    EXPECT_EQ(join(check.seen, " "),
              "hello@0-5 中华人民共和国@6-27 +中华@6-12 +华人@9-15 +人民@12-18 +共和@18-24 +共和国@18-27 +中华人民@6-18 "
              "+人民共和国@12-27");
    check.seen.clear();
    seg->tokenize(check.text, check, Segmenter::Cut::Query);
    EXPECT_EQ(join(check.seen, " "), "hello@0-5 中华人民共和国@6-27");
}

// Each text is cut as if alone: a sink that cuts another text meanwhile, a long text cut before
// it, or bytes that are no UTF-8 around a run change nothing.
TEST(Segmenter, EachTextIsCutAsIfAlone) {
    auto seg = test::shared_segmenter();
    const std::string sentence = "小明硕士毕业于中国科学院计算所";
    const auto expected = seg->tokens(sentence);
    ASSERT_FALSE(expected.empty());
    struct Nested final : Segmenter::TokenSink {
        const Segmenter* seg = nullptr;
        std::vector<std::string> seen;
        std::string inner;
        void token(std::string_view t, std::size_t, std::size_t, bool) override {
            seen.emplace_back(t);
            if (seen.size() == 2) inner = join(seg->tokens("他来到了网易杭研大厦"), "|");
        }
    } nested;
    nested.seg = seg.get();
    seg->tokenize(sentence, nested);
    EXPECT_EQ(nested.seen, expected);
    EXPECT_EQ(nested.inner, "他|来到|了|网易|杭研|大厦");

    std::string long_text;
    std::size_t copies = 0;
    for (; long_text.size() < 400000; ++copies) long_text += sentence + "，";
    EXPECT_EQ(seg->tokens(long_text).size(), copies * expected.size());
    EXPECT_EQ(seg->tokens(sentence), expected);

    for (std::string noise : {"\xff", "\xef\xbf\xbd", "\xe4\xb8", "\xed\xa0\x80", "\xc3"}) {
        SCOPED_TRACE(noise);
        EXPECT_EQ(join(seg->tokens(noise + "中华人民共和国" + noise), "|"), "中华人民共和国|中华|华人|人民|共和|共和国|中华人民|人民共和国");
    }
}

TEST(Segmenter, LongTokensAreDroppedAndCaseIsFolded) {
    auto seg = test::shared_segmenter();
    std::string forty(40, 'a'), thirty_nine(39, 'B');
    EXPECT_EQ(join(seg->tokens(forty + " " + thirty_nine + " ÄÖÜ"), "|"), std::string(39, 'b') + "|äöü");
    EXPECT_TRUE(seg->tokens("  ,.;!?  —— 。，").empty());
    EXPECT_TRUE(seg->tokens("").empty());
}

// `unit` again and again, `chars` characters of it.
std::string repeated(std::string_view unit, std::size_t chars) {
    std::string text;
    for (std::size_t n = 0, pos = 0; n < chars; ++n) {
        if (pos == unit.size()) pos = 0;
        const std::size_t at = pos;
        core::text::decode_at(unit, pos);
        text.append(unit.substr(at, pos - at));
    }
    return text;
}

// One unbroken run of characters that the cut keeps together costs work in step with its length:
// twice the run, about twice the steps.
TEST(Segmenter, WorkGrowsWithTheLengthOfOneRun) {
    auto seg = test::own_segmenter();
    for (std::string_view unit : {"a", "abc", "-", ".", "x1_%&#+", "中a", "测试test", "的"}) {
        SCOPED_TRACE(unit);
        auto work = [&](std::size_t chars) {
            const std::uint64_t before = seg->steps();
            seg->tokens(repeated(unit, chars));
            return seg->steps() - before;
        };
        const std::uint64_t shorter = work(20'000), longer = work(40'000);
        EXPECT_GE(shorter, 20'000u);
        EXPECT_LE(longer * 2, shorter * 5) << shorter << " steps for 20,000 characters, " << longer << " for 40,000";
    }
}

TEST(Segmenter, DataFileErrorsNameTheFile) {
    pm::test::TempHome home;
    auto missing = Segmenter::open(home.path() / "nope.dat");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find((home.path() / "nope.dat").string()), std::string::npos) << missing.error();

    // A copy with one header byte changed fails its checksum.
    const std::string original = test::read_file(test::segmenter_data());
    ASSERT_GT(original.size(), 256u);
    std::string bytes = original;
    bytes[100] = static_cast<char>(bytes[100] ^ 1);
    test::write_file(home.path() / "bad.dat", bytes);
    auto bad = Segmenter::open(home.path() / "bad.dat");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("header checksum"), std::string::npos) << bad.error();

    test::write_file(home.path() / "short.dat", bytes.substr(0, 300));
    EXPECT_FALSE(Segmenter::open(home.path() / "short.dat"));

    // An index naming an entry past the last would send lookups outside the map.
    std::string index = original;
    index.replace(index.size() - 4, 4, "\xff\xff\xff\x7f", 4);
    test::write_file(home.path() / "index.dat", index);
    auto wrong = Segmenter::open(home.path() / "index.dat");
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().find("index out of bounds"), std::string::npos) << wrong.error();
}

} // namespace
} // namespace pm::search
