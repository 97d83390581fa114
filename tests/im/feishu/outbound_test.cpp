/*
 * Runs the Feishu outbound path, from choosing a message format down to the requests a fake server
 * receives. The plain tests call the pure builders directly: card or post, card JSON, file type,
 * question text. The fixture tests send through an adapter and then inspect what the fake stored,
 * often comparing it with the same builders' output, so a builder error has to be caught by the
 * plain tests. Scripted replies stand in for the server's normal answer to force error codes,
 * absent ids and broken bodies.
 */
#include "feishu_fixture.hpp"

#include "im/feishu/markdown_post.hpp"

#include <gmock/gmock.h>

namespace pm::feishu_test {
namespace {

using ::testing::HasSubstr;
using Reply = fakes::FakeFeishu::Reply;

// A triple backtick anywhere is enough for a card, even in the middle of a line. A table needs a
// row in pipes with a separator line directly below it: a separator alone, or one after a blank
// line, stays a post. Outer spaces and "\r\n" are tolerated, and a separator cell without a dash,
// as in "|: :|", does not count.
TEST(FeishuCardChoice, CodeFencesAndTables) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"plain **bold** `code`\n# heading\n- list", false},
        {"inline ``` fence", true},
        {"| a | b |\n|---|---|", true},
        {"  | a | b |  \r\n  | :-: | - |  ", true},
        {"|---|---|", false},
        {"| a |\n\n|---|", false},
        {"| a |\n|-|", false},
        {"| a |\n|: :|", false},
        {"|x|\n|---|\n|---|", true},
    };
    for (const auto& [text, card] : cases) {
        // Adds the input text to the failure message; without it a failing row of this loop could
        // not be told from the others.
        SCOPED_TRACE(text);
        EXPECT_EQ(feishu::should_use_card(text), card);
    }
}

TEST(FeishuCardChoice, MarkdownCardDropsBoldInTableRowsOnly) {
    // The first line is bold outside a table and keeps its asterisks; the second is a table row
    // and loses them. The leading space before the row survives, while the newline at the very end
    // of the input is gone from the card's content.
    const Json card = feishu::build_markdown_card("**Title**\n | **a** | b | \n|---|\n");
    EXPECT_EQ(card.at("schema"), "2.0");
    EXPECT_EQ(card.at("config"), (Json{{"wide_screen_mode", true}}));
    EXPECT_FALSE(card.contains("header"));
    const Json& elements = card.at("body").at("elements");
    ASSERT_EQ(elements.size(), 1u);
    EXPECT_EQ(elements[0].at("tag"), "markdown");
    EXPECT_EQ(elements[0].at("content"), "**Title**\n | a | b | \n|---|");
}

TEST(FeishuCardChoice, FileTypes) {
    // Matching ignores case, and several extensions share one type: "docx" and "DOC" both give
    // "doc". Whatever has no mapping, the empty extension included, becomes "stream".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"PDF", "pdf"}, {"docx", "doc"}, {"DOC", "doc"}, {"xlsx", "xls"}, {"pptx", "ppt"}, {"MOV", "mp4"},
        {"mkv", "mp4"}, {"wav", "mp3"}, {"ogg", "mp3"}, {"FLAC", "stream"}, {"", "stream"},
    };
    for (const auto& [ext, type] : cases) EXPECT_EQ(feishu::ext_to_feishu_file_type(ext), type) << ext;
}

using OutboundTest = FeishuTest;

// Words of "word " repeated to `bytes` bytes.
std::string words(std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += "word ";
    // The loop overshoots to a multiple of five, so the cut sets the exact size: 15001 grows to
    // 15005 and is cut back to a text ending in "w". A size of 15000 ends on the space of the last
    // word, which becomes "x" so that the text has no trailing blank. `bytes` must be at least 1,
    // since back() needs a non-empty string.
    out.resize(bytes);
    if (out.back() == ' ') out.back() = 'x';
    return out;
}

// Flattens a post body into plain text by joining the text of each line's elements and ending each
// line, the last one too, with a newline. That is why the expected endings below finish in "\n".
// An element without a "text" key makes at() throw and fails the test.
std::string post_text(const std::string& content) {
    std::string out;
    const Json post = Json::parse(content);
    for (const auto& line : post.at("zh_cn").at("content")) {
        for (const auto& e : line) out += e.at("text").get<std::string>();
        out += "\n";
    }
    return out;
}

TEST_F(OutboundTest, LongTextsAreSplitWithMarkers) {
    auto adapter = make_adapter();
    // 15000 bytes is the largest text here that still goes out as one message; one byte more, as
    // in the next send, makes two.
    auto one = run([&] { return adapter->send_text_message("oc_1", words(15000)); });
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(fake.messages("oc_1").size(), 1u);
    EXPECT_EQ(*one, fake.messages("oc_1").back().message_id);

    auto two = run([&] { return adapter->send_text_message("oc_2", words(15001)); });
    ASSERT_TRUE(two) << two.error();
    auto sent = fake.messages("oc_2");
    ASSERT_EQ(sent.size(), 2u);
    // The caller gets the id of the last piece, not of the first.
    EXPECT_EQ(*two, sent[1].message_id);
    // The markers are Markdown emphasis: italic lines in the post.
    EXPECT_THAT(post_text(sent[0].content), ::testing::EndsWith("\n(续…)\n"));
    EXPECT_THAT(post_text(sent[1].content), ::testing::StartsWith("(接上条)\n"));

    auto three = run([&] { return adapter->send_text_message("oc_3", words(40000)); });
    ASSERT_TRUE(three);
    sent = fake.messages("oc_3");
    ASSERT_EQ(sent.size(), 3u);
    // With three pieces the middle one ends with the "to be continued" marker but has no
    // "continued from above" marker; in the two-piece send that marker opened the last piece.
    EXPECT_THAT(post_text(sent[1].content), ::testing::Not(HasSubstr("接上条")));
    EXPECT_THAT(post_text(sent[1].content), ::testing::EndsWith("\n(续…)\n"));

    // The first failing piece ends the send; the pieces before it stay.
    fake.script("POST /im/v1/messages", {Reply{200, R"({"code":0,"data":{}})"}, Reply{200, R"({"code":230020,"msg":"rate"})"}});
    // The first scripted reply succeeds without a message id and the second carries an error code.
    // The error returned is the second one, so a piece without an id does not end the send by
    // itself.
    auto failed = run([&] { return adapter->send_text_message("oc_4", words(40000)); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Feishu API error code 230020: rate");
}

TEST_F(OutboundTest, PostsCardsEditsAndDeletes) {
    auto adapter = make_adapter();
    auto post = run([&] { return adapter->send_text_message("oc_1", "**hi**"); });
    ASSERT_TRUE(post);
    // The adapter picks the format per text: this header row with its separator goes out as an
    // interactive card, the bold text before it as a post.
    auto table = run([&] { return adapter->send_text_message("oc_1", "| a |\n|---|"); });
    ASSERT_TRUE(table);
    auto sent = fake.messages("oc_1");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].msg_type, "post");
    EXPECT_EQ(Json::parse(sent[0].content), feishu::markdown_to_feishu_post("**hi**"));
    EXPECT_EQ(sent[1].msg_type, "interactive");
    EXPECT_EQ(Json::parse(sent[1].content), feishu::build_markdown_card("| a |\n|---|"));
    // The chat id is declared as such in the query; Feishu reads `receive_id` according to this
    // parameter.
    EXPECT_EQ(fake.requests_to("POST /im/v1/messages").at(0).query, "receive_id_type=chat_id");

    // An edit does not repeat the card choice. A text with a fence would be sent as a card, yet
    // editing with it gives a post, even though the message being edited was a card.
    EXPECT_TRUE(run([&] { return adapter->edit_text_message(*table.value(), "```x```"); }));
    auto edited = fake.message(*table.value());
    EXPECT_EQ(edited->msg_type, "post");
    EXPECT_EQ(Json::parse(edited->content), feishu::markdown_to_feishu_post("```x```"));
    EXPECT_TRUE(run([&] { return adapter->delete_text_message(*post.value()); }));
    EXPECT_TRUE(fake.message(*post.value())->deleted);
    // Deleting an unknown id gives an error with the server's code in its text, not a silent
    // success.
    EXPECT_THAT(run([&] { return adapter->delete_text_message("om_missing"); }).error(), HasSubstr("230001"));

    fake.script("POST /im/v1/messages", {Reply{200, R"({"code":0,"data":{}})"}});
    // A success reply without a message id is a success holding no id, so callers have to check
    // both the result and the optional inside it.
    EXPECT_EQ(run([&] { return adapter->send_post_message("oc_1", "x"); }), Result<std::optional<std::string>>(std::nullopt));
}

// Builds a request with a single question whose id stays unset. Only the first option gets a
// description, so one request covers both ways of printing an option; zero options gives a
// free-text question.
im::AskUserQuestionPayload one_question(std::size_t options, bool multi = false) {
    im::AskUserQuestionPayload request;
    request.request_id = "req-1";
    im::AskUserQuestionItem item;
    item.header = "Pick";
    item.question = "Which one?";
    item.multi_select = multi;
    for (std::size_t i = 0; i < options; ++i) item.options.push_back({"opt" + std::to_string(i + 1), i == 0 ? "first" : "", {}});
    request.questions.push_back(item);
    return request;
}

TEST(FeishuQuestionCard, TextAndButtons) {
    auto request = one_question(10);
    const Json card = feishu::build_question_card(request);
    EXPECT_EQ(card.at("header"), (Json{{"title", {{"tag", "plain_text"}, {"content", "请选择或填写"}}}, {"template", "blue"}}));
    const std::string text = card.at("elements")[0].at("text").at("content");
    EXPECT_EQ(card.at("elements")[0].at("text").at("tag"), "lark_md");
    // The description follows the label after a dash, and an option with an empty description
    // prints no dash.
    EXPECT_THAT(text, ::testing::StartsWith("请回答下面的问题。\n\n**1. Pick**\nWhich one?\n1. opt1 — first\n2. opt2\n"));
    EXPECT_THAT(text, HasSubstr("10. opt10\n请回复编号或选项名。\n回复「取消」可取消本次提问。"));
    const Json& buttons = card.at("elements")[1].at("actions");
    // Ten options give nine buttons: the first eight options and then cancel at index 8. The text
    // still lists all ten, so options nine and ten can be chosen by replying.
    ASSERT_EQ(buttons.size(), 9u);
    // The button value holds all that is needed to match a click to its request. The answer is
    // keyed by the question's index, "0" here, as long as the question has no id; with the id "q7"
    // set below, the key becomes "q7".
    EXPECT_EQ(buttons[0].at("value"),
              (Json{{"kind", "ask_user_question"}, {"rid", "req-1"}, {"action", "answer"}, {"answers", {{"0", "opt1"}}}}));
    EXPECT_EQ(buttons[0].at("type"), "primary");
    EXPECT_EQ(buttons[8].at("text").at("content"), "取消");
    EXPECT_EQ(buttons[8].at("value"), (Json{{"kind", "ask_user_question"}, {"rid", "req-1"}, {"action", "cancel"}}));

    request.questions[0].id = "q7";
    EXPECT_EQ(feishu::build_question_card(request).at("elements")[1].at("actions")[0].at("value").at("answers"),
              (Json{{"q7", "opt1"}}));

    auto multi = one_question(2, true);
    // A button value carries one option as the whole answer, which does not suit a multiple
    // choice, so the card has its text element alone.
    EXPECT_EQ(feishu::build_question_card(multi).at("elements").size(), 1u);
    EXPECT_THAT(feishu::format_question_content(multi), HasSubstr("多选请回复编号或选项名，用逗号分隔。"));

    auto two = one_question(0);
    // Copying an element of a vector into the same vector with push_back is well defined even when
    // the storage grows.
    two.questions.push_back(two.questions[0]);
    two.questions[1].required = false;
    EXPECT_EQ(feishu::build_question_card(two).at("elements").size(), 1u);
    EXPECT_EQ(feishu::format_question_content(two),
              "请回答下面的问题。\n\n**1. Pick**\nWhich one?\n请直接回复文本。\n\n**2. Pick**\nWhich one?\n（可跳过）\n请直接回复文本。"
              "\n\n多题请按顺序逐行回复；可选题留空表示跳过。\n回复「取消」可取消本次提问。");

    // An unknown status does not fail: "other" falls back to the "handled" label in grey. Only
    // "submitted" is green.
    const std::vector<std::tuple<std::string, std::string, std::string>> statuses = {
        {"submitted", "已提交", "green"}, {"cancelled", "已取消", "grey"}, {"expired", "已失效", "grey"}, {"other", "已处理", "grey"}};
    for (const auto& [status, label, colour] : statuses) {
        const Json status_card = feishu::build_question_status_card(status);
        EXPECT_EQ(status_card.at("header").at("title").at("content"), "提问" + label);
        EXPECT_EQ(status_card.at("header").at("template"), colour);
        EXPECT_EQ(status_card.at("elements")[0].at("text").at("content"), "本次提问" + label);
    }
}

TEST_F(OutboundTest, QuestionCardFallsBackToTextAndStatusIsAPatch) {
    auto adapter = make_adapter();
    auto id = run([&] { return adapter->send_question_card("oc_1", one_question(2)); });
    // Checks the result and the optional in it, because the status update below dereferences both.
    ASSERT_TRUE(id && *id);
    EXPECT_EQ(fake.messages("oc_1").at(0).msg_type, "interactive");

    // Only one reply is scripted, so the card is refused and the text sent in its place gets the
    // fake's normal answer.
    fake.script("POST /im/v1/messages", {Reply{200, R"({"code":11246,"msg":"card invalid"})"}});
    auto fallback = run([&] { return adapter->send_question_card("oc_2", one_question(2)); });
    ASSERT_TRUE(fallback);
    auto sent = fake.messages("oc_2");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].msg_type, "post");
    // A post has no card header, so the fallback text opens with the card's title to keep it
    // visible.
    EXPECT_THAT(post_text(sent[0].content), ::testing::StartsWith("请选择或填写\n"));
    EXPECT_EQ(log.count("[feishu] AskUserQuestion card failed: Feishu API error code 11246: card invalid"), 1u);

    EXPECT_TRUE(run([&] { return adapter->update_question_status("oc_1", **id, "submitted"); }));
    auto patch = fake.requests_to("PATCH /im/v1/messages/:id").at(0);
    // `content` is a string holding serialized JSON, not a nested object, hence the dump() on the
    // expected side.
    EXPECT_EQ(parse(patch.body), (Json{{"content", feishu::build_question_status_card("submitted").dump()}}));
}

TEST_F(OutboundTest, ImagesAndFilesAreUploadedThenSent) {
    auto adapter = make_adapter();
    auto photo = run([&] { return adapter->send_photo("oc_1", "PNG", "shot.png"); });
    ASSERT_TRUE(photo) << photo.error();
    auto file = run([&] { return adapter->send_file("oc_1", "DOC", "Report.DOCX"); });
    ASSERT_TRUE(file) << file.error();
    (void)run([&] { return adapter->send_file("oc_1", "x", "README"); });
    auto uploads = fake.uploads();
    ASSERT_EQ(uploads.size(), 3u);
    EXPECT_EQ(uploads[0].kind, "image");
    EXPECT_EQ(uploads[0].fields, (std::map<std::string, std::string>{{"image_type", "message"}}));
    EXPECT_EQ(uploads[0].file_name, "shot.png");
    EXPECT_EQ(uploads[0].file_content_type, "application/octet-stream");
    EXPECT_EQ(uploads[0].data, "PNG");
    // The file type comes from the extension in the name, without regard to case: "Report.DOCX"
    // gives "doc". "README" has none and gives "stream". The name itself is passed on unchanged.
    EXPECT_EQ(uploads[1].fields, (std::map<std::string, std::string>{{"file_name", "Report.DOCX"}, {"file_type", "doc"}}));
    EXPECT_EQ(uploads[2].fields.at("file_type"), "stream");
    auto sent = fake.messages("oc_1");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].msg_type, "image");
    // Each message refers to its upload by the key the fake returned for it, which shows that the
    // upload came first.
    EXPECT_EQ(Json::parse(sent[0].content), (Json{{"image_key", "img_1"}}));
    EXPECT_EQ(sent[1].msg_type, "file");
    EXPECT_EQ(Json::parse(sent[1].content), (Json{{"file_key", "file_2"}}));
    // The result is the id of the message, not the key of the uploaded image.
    EXPECT_EQ(*photo, sent[0].message_id);

    // One token refresh after a 401, then the upload goes through.
    fake.reject_token_once("POST /im/v1/images");
    const auto tokens = fake.token_requests();
    EXPECT_TRUE(run([&] { return adapter->send_photo("oc_2", "PNG", "a.png"); }));
    // Exactly one more token request: the 401 discards the cached token once and the upload is
    // repeated with the new one.
    EXPECT_EQ(fake.token_requests(), tokens + 1);
    EXPECT_EQ(log.count("[feishu] Got 401 on image upload, refreshing token"), 1u);

    // No key, or an error code: nothing is sent.
    fake.script("POST /im/v1/files", {Reply{200, R"({"code":0,"data":{}})"}, Reply{200, R"({"code":234001,"msg":"too big"})"}});
    EXPECT_EQ(run([&] { return adapter->send_file("oc_3", "x", "a.pdf"); }).error(), "No file_key in upload response");
    EXPECT_EQ(run([&] { return adapter->send_file("oc_3", "x", "a.pdf"); }).error(), "File upload error 234001: too big");
    // A 200 status alone is not enough; a body that is not JSON gives an error that names the
    // parse failure.
    fake.script("POST /im/v1/images", {Reply{200, "<html>"}});
    EXPECT_THAT(run([&] { return adapter->send_photo("oc_3", "x", "a.png"); }).error(),
                ::testing::StartsWith("Image upload response parse error: "));
    EXPECT_TRUE(fake.messages("oc_3").empty());
}

} // namespace
} // namespace pm::feishu_test
