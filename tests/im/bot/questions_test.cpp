/*
 * Checks how a chat text or a card callback becomes the answer to a question the assistant has
 * asked. The first tests call the parser and the lookup of the open question directly, with
 * results flattened to short strings for comparison. The fixture tests run the question task
 * against a test sidecar: a callback goes in, and the effects are read from the pending map, the
 * sidecar's recorded posts, the Feishu log and the captured log lines. Because the task runs on
 * its own, these tests wait for its effects before checking them.
 */
#include "im/bot/questions.hpp"

#include "im/adapter/adapter.hpp"
#include "pm/json.hpp"
#include "sidecar_task_fixture.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace pm::im::bot {
namespace {

using pm::test::eventually;
using pm::test::run_sync;

// Builds a question answered by picking options. The id stays unset, so its answer is stored under
// the question's position, "0" for the first.
AskUserQuestionItem choice(std::vector<std::string> labels, bool multi = false, bool required = true) {
    AskUserQuestionItem q;
    q.question = "Which?";
    for (auto& l : labels) q.options.push_back({std::move(l), "", std::nullopt});
    q.multi_select = multi;
    q.required = required;
    return q;
}
// Builds a question without options, whose answer is the typed text itself. A given id becomes the
// key of the answer in place of the position.
AskUserQuestionItem free_text(bool required, std::optional<std::string> id = std::nullopt) {
    AskUserQuestionItem q;
    q.id = std::move(id);
    q.question = "Say";
    q.required = required;
    return q;
}

// The map as "key=value;" pairs, "cancel" for a cancellation, "error: <text>" for an error.
std::string shown(const Result<std::optional<QuestionAnswers>>& r) {
    if (!r) return "error: " + r.error();
    if (!*r) return "cancel";
    std::string out;
    // Pairs come in the map's key order and not in the order of the questions: "color" is asked
    // first, yet the result reads "1=big;color=red;".
    for (const auto& [k, v] : **r) out += k + "=" + v + ";";
    return out;
}

// The prefix comes from shown(), so these constants compare directly with its output.
const std::string kSingleError = "error: 答案请使用选项编号或完整选项名";
const std::string kMultiError = "error: 多选答案请使用选项编号或完整选项名，并用逗号分隔";
const std::string kRequiredError = "error: 必填问题不能为空";

TEST(QuestionTextAnswers, OneQuestionTable) {
    const auto single = choice({"A", "B", "C"});
    const auto multi = choice({"A", "B", "C"}, true);
    // Its third option is labelled "4", a number beyond the option count. That shows a number out
    // of range gets a second chance as a label.
    const auto numbered = choice({"A", "B", "4"});
    // Holds a pointer to the question, so the questions have to be declared in the test before the
    // table and outlive it.
    struct Case {
        const AskUserQuestionItem* question;
        std::string text;
        std::string expected;
    };
    const auto required_text = free_text(true);
    const auto optional_text = free_text(false);
    // Option numbers count from 1 and the answer stores the label, so "2" gives "B". In a multiple
    // choice the labels keep the typed order and repeats: "3, 1" gives "C,A" and "1,1" gives
    // "A,A". An empty item, as in "1,", spoils the whole answer.
    const Case cases[] = {
        {&single, "2", "0=B;"},
        {&single, "+2", "0=B;"},
        {&single, "02", "0=B;"},
        {&single, "  B  ", "0=B;"},
        {&single, "4", kSingleError},
        {&numbered, "4", "0=4;"},  // beyond the options, then compared as a label
        {&single, "0", kSingleError},
        {&single, "b", kSingleError},  // labels compare case-sensitively
        {&single, "-1", kSingleError},
        {&single, "+", kSingleError},
        {&single, "99999999999999999999999", kSingleError},  // does not fit in 64 bits
        {&multi, "1，3", "0=A,C;"},
        {&multi, "3, 1", "0=C,A;"},
        {&multi, "1,1", "0=A,A;"},
        {&multi, "1,", kMultiError},
        {&multi, "1,,3", kMultiError},
        {&required_text, "  word  ", "0=  word  ;"},  // free text keeps its spaces
        {&required_text, "   ", kRequiredError},
        {&optional_text, "   ", ""},
        {&single, "Cancel", "cancel"},
        {&single, "CANCEL", "cancel"},
        {&single, "  cancel ", "cancel"},
        {&single, "取消", "cancel"},
        {&single, "退出", "cancel"},
        {&required_text, "cancel now", "0=cancel now;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(shown(parse_question_text_answers({*c.question}, c.text)), c.expected);
    }
}

// The text is split at line breaks and line n answers question n. A missing line counts as empty,
// which is an error for a required question and simply leaves out the entry of an optional one.
TEST(QuestionTextAnswers, SeveralQuestionsTakeOneLineEach) {
    const std::vector<AskUserQuestionItem> two{free_text(true, "color"), free_text(true)};
    EXPECT_EQ(shown(parse_question_text_answers(two, "red\nbig")), "1=big;color=red;");
    EXPECT_EQ(shown(parse_question_text_answers(two, "1")), kRequiredError);  // the second line is missing
    const std::vector<AskUserQuestionItem> optional_second{free_text(true, "color"), free_text(false)};
    EXPECT_EQ(shown(parse_question_text_answers(optional_second, "1")), "color=1;");
    // Lines beyond the last question are ignored; a carriage return stays with its line.
    EXPECT_EQ(shown(parse_question_text_answers(optional_second, "a\r\nb\nc")), "1=b;color=a\r;");
    // The first error ends the parse.
    const std::vector<AskUserQuestionItem> choices{choice({"A"}), choice({"B"})};
    // "x" fits no option of the first question. The "1" would be valid for the second, but the
    // result is the error alone, without partial answers.
    EXPECT_EQ(shown(parse_question_text_answers(choices, "x\n1")), kSingleError);

    // One secret question turns the whole reply into a cancellation, even though both lines would
    // be valid as free text.
    auto secret = free_text(true);
    secret.is_secret = true;
    EXPECT_EQ(shown(parse_question_text_answers({free_text(true), secret}, "a\nb")), "cancel");
}

TEST(QuestionTextAnswers, ParseErrorReplyNamesTheError) {
    EXPECT_EQ(question_parse_error_reply("E"), "答案格式不正确：E\n请重新回复，或回复「取消」结束本次提问。");
}

// The newest question of the chat is chosen by its creation time, and a requester-only question is
// visible to its requester alone. The sender "u9" gets "q-new" because that question is open to
// others.
TEST(QuestionTextAnswers, OpenQuestionOfTheChatThatTheSenderMayAnswer) {
    SharedMap<PendingQuestion> pending;
    const auto t0 = runtime::Clock::now();
    PendingQuestion older{"c1", "", {}, std::string("u1"), t0, 1, false, false};
    PendingQuestion newer{"c1", "", {}, std::string("u1"), t0 + std::chrono::seconds(1), 1, false, false};
    PendingQuestion group_only{"g1", "", {}, std::string("u1"), t0, 1, true, true};
    pending.map = {{"q-old", older}, {"q-new", newer}, {"q-group", group_only}};

    pm::test::LogCapture logs;
    auto open = run_sync(open_question_for_text(pending, "c1", "u9"));
    ASSERT_TRUE(open);
    EXPECT_EQ(open->request_id, "q-new");
    EXPECT_TRUE(logs.has("[im] Multiple pending AskUserQuestion prompts in chat c1; routing text fallback to newest"));

    EXPECT_FALSE(run_sync(open_question_for_text(pending, "g1", "u9")));  // only the requester answers
    EXPECT_EQ(run_sync(open_question_for_text(pending, "g1", "u1"))->request_id, "q-group");
    EXPECT_FALSE(run_sync(open_question_for_text(pending, "other", "u1")));
}

// The question task against a real stand-in sidecar.
class QuestionTaskTest : public testing::CallbackTaskFixture<QuestionCallback, PendingQuestion> {
protected:
    void SetUp() override {
        // The base set-up comes first because the task's arguments below are built from the
        // fixture's shared members.
        CallbackTaskFixture::SetUp();
        QuestionTaskArgs args{shutdown, callbacks, pending, net::LoopbackClient(), AnyAdapter(AnyAdapter::Feishu(feishu))};
        start("agent:a1:feishu:group:c1", run_question_task(std::move(args)), "question-task");
    }
    void add(const std::string& rid, std::optional<std::string> requester, bool requester_only) {
        // The entry carries the fixture's port, so an answer to it is posted to the test sidecar.
        // The card id "card-1" is what the status updates are checked against.
        put(rid, PendingQuestion{"c1", "card-1", {free_text(true, "color")}, std::move(requester), runtime::now(), port,
                                 true, requester_only});
    }
    std::vector<Json> respond_posts() { return testing::standin_posts(port, "/api/ask-user-question/respond"); }
    bool feishu_shows(const std::string& line) { return testing::log_shows(feishu->log, line); }

    // Shared with the adapter given to the task, so the test can read what was sent. As a member
    // initialiser it exists before SetUp uses it.
    std::shared_ptr<test::RecordingFeishu> feishu = std::make_shared<test::RecordingFeishu>();
};

TEST_F(QuestionTaskTest, AnswersAreForwardedAndTheCardMarked) {
    add("q1", "u1", true);
    pm::test::LogCapture logs;
    send({"q1", "u2", QuestionAnswers{{"color", "red"}}});  // not the requester: ignored, entry kept
    EXPECT_TRUE(logs.wait_for("[im] Ignoring AskUserQuestion callback from non-requester rid=q1"));
    EXPECT_TRUE(has("q1"));

    send({"q1", "u1", QuestionAnswers{{"color", "red"}}});
    // The entry goes away once the answer has been accepted. The log line is awaited as well
    // before the posts and the card are checked.
    ASSERT_TRUE(eventually([&] { return !has("q1"); }));
    ASSERT_TRUE(logs.wait_for("[im] AskUserQuestion response forwarded: rid=q1"));
    const auto posts = respond_posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0], (Json{{"requestId", "q1"}, {"answers", {{"color", "red"}}}}));
    EXPECT_TRUE(feishu_shows("question-status card-1 submitted"));

    // A late cancellation finds no entry any more, so it is logged and the number of posts stays
    // at one.
    send({"q1", "u1", std::nullopt});  // already answered
    EXPECT_TRUE(logs.wait_for("[im] AskUserQuestion callback for unknown request_id: q1"));
    EXPECT_EQ(respond_posts().size(), 1u);
}

TEST_F(QuestionTaskTest, ARefusedForwardKeepsTheQuestionForAnotherAttempt) {
    // Queues two replies on the sidecar, first a refusal and then a success. Both come with HTTP
    // 200, so the task has to judge by the "success" field in the body and not by the status.
    auto configured = run_sync(net::LoopbackClient().post(
        port, "/__test/config", "application/json",
        R"({"imQuestionReplies":[{"body":{"success":false}},{"body":{"success":true}}]})", std::chrono::seconds(5)));
    ASSERT_TRUE(configured && configured->status == 200);
    add("q2", "u1", false);
    pm::test::LogCapture logs;
    send({"q2", "u7", std::nullopt});  // anyone may answer when the question is not requester-only
    ASSERT_TRUE(eventually([&] {
        return logs.has("[im] AskUserQuestion response forward failed: HTTP 200 OK body={\"success\":false}");
    }));
    // After a refusal the chat is told that forwarding failed, and the entry stays so that the
    // same callback can be sent again.
    EXPECT_TRUE(feishu_shows("text c1 " + std::string(kQuestionForwardFailedText)));
    EXPECT_TRUE(has("q2"));

    send({"q2", "u7", std::nullopt});
    ASSERT_TRUE(eventually([&] { return !has("q2"); }));
    // A cancellation is forwarded as "answers": null. The latest post is checked because the
    // refused attempt also reached the sidecar.
    EXPECT_EQ(respond_posts().back(), (Json{{"requestId", "q2"}, {"answers", nullptr}}));
    EXPECT_TRUE(feishu_shows("question-status card-1 cancelled"));
}

} // namespace
} // namespace pm::im::bot
