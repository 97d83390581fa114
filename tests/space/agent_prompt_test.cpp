// The delivery prompt, byte for byte against golden files, and its bounding and escaping.
#include "space/agents/prompt.hpp"

#include "core/utils/file_io.hpp"
#include "desktop/i18n.hpp"
#include "pm/json.hpp"
#include "space/agents/delivery.hpp"
#include "space/agents/record.hpp"
#include "support/temp_home.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

namespace pm::space {
namespace {

// Builds Space delivery messages from fixed inputs and checks them at two levels. Three helpers
// supply an agent, a context and a delivery, and the tests change single fields before passing
// them to the message builder. Whole messages are compared with golden files, so a change in
// wording, spacing or order shows up as a difference. The summary line, the length bound and the
// escaping are checked with inline strings instead, which keeps their expected values next to the
// input that causes them.
std::filesystem::path prompt_golden(const std::string& name) {
    return test::source_dir() / "tests" / "space" / "golden" / name;
}

// Compares with the golden file; PM_WRITE_GOLDEN=1 writes it instead.
void prompt_expect_golden(const std::string& name, const std::string& text) {
    auto path = prompt_golden(name);
    // Only the exact value "1" switches to writing; other values still compare. A writing run
    // returns before the comparison, so the resulting files have to be read by eye.
    if (const char* write = std::getenv("PM_WRITE_GOLDEN"); write && std::string(write) == "1") {
        // Binary mode keeps line ends as they are on platforms that would translate them, which a
        // byte for byte comparison relies on.
        std::ofstream(path, std::ios::binary) << text;
        return;
    }
    auto expected = core::utils::read_whole_file(path);
    // A fatal assertion returns from this helper only, so the dereference below is guarded while
    // the calling test goes on to its next message.
    ASSERT_TRUE(expected.has_value()) << "missing " << path;
    EXPECT_EQ(text, *expected) << name;
}

// The workspace fields are awkward on purpose. The local workspace id is blank and the workspace
// id is padded, so the message has to fall back to the second and trim it to "ws-1". The label
// holds an apostrophe and double quotes for the escaping.
LocalRegisteredAgent prompt_agent() {
    LocalRegisteredAgent a;
    a.id = "agent-1";
    a.local_workspace_id = " ";
    a.workspace_id = " ws-1 ";
    a.workspace_path = "/Users/ada/work";
    a.workspace_label = "Ada's \"work\"";
    return a;
}

// With false, the instruction and its revision stay at their defaults, which is the input for the
// missing instruction message. With true, the text carries markup characters that must not reach
// the prompt raw.
SpaceDeliveryPackageContext prompt_context(bool instruction) {
    SpaceDeliveryPackageContext c;
    c.space_id = "space-1";
    c.space_name = "Ada's Space";
    c.space_slug = "ada-space";
    c.registered_agent_id = "agent-1";
    c.registered_agent_display_name = "Scout";
    if (instruction) {
        c.instruction = "Triage <b>bugs</b> & report.";
        c.instruction_revision = 4;
    }
    return c;
}

// Only the id, kind and issue vary. Tests overwrite other fields afterwards, so a value changed
// here alters several golden files at once.
PendingSpaceDelivery prompt_delivery(std::string id, SpaceIssueDeliveryKind kind, std::string issue) {
    PendingSpaceDelivery d;
    d.id = std::move(id);
    d.issue_id = std::move(issue);
    d.issue_number = 42;
    d.issue_title = "Login fails";
    d.issue_state = "todo";
    d.kind = kind;
    d.reason = SpaceIssueDeliveryReason::issue_update;
    // Reads d.id because the parameter was moved from above. For "d-1" this gives "update-d-1".
    d.source_issue_update_id = "update-" + d.id;
    // The two raw literals join into one JSON object. Its padded type and comment id and the
    // number among the attachment ids put loosely formed service data through the builder.
    d.source_update = std::make_shared<const Json>(Json::parse(
        R"({"id":"u","type":" comment ","createdAt":"2026-12-01T10:00:00Z","actor":{"type":"user","id":"user-2","name":"Grace"},)"
        R"("commentId":" c-1 ","attachmentIds":["a-1",3,"a-2"]})"));
    d.from_version = 4;
    d.to_version = 5;
    return d;
}

TEST(DeliveryPrompt, GoldenMessages) {
    auto assignment = prompt_delivery("d-1", SpaceIssueDeliveryKind::assignment, "issue-1");
    assignment.assignee = Json::parse(R"({"type":"registered_agent","id":"agent-1","name":"Scout"})");
    auto english = build_space_issue_delivery_message_for_locale(prompt_agent(), prompt_context(true), "session-1",
                                                                 "2026-12-17T10:00:00.000Z", {assignment},
                                                                 desktop::Locale::En);
    ASSERT_TRUE(english.has_value()) << english.error();
    prompt_expect_golden("delivery_prompt_assignment_en.txt", *english);

    auto first = prompt_delivery("d-2", SpaceIssueDeliveryKind::subscription, "issue-2");
    first.subscription_id = "sub-1";
    first.reason = SpaceIssueDeliveryReason::subscription_backfill;
    first.goal_path = "Product / Login";
    // The second delivery of the batch takes the sparse path: no issue number, an actor that is a
    // string instead of an object, and an empty attachment list. It shares the subscription id
    // with the first but has another reason.
    auto second = prompt_delivery("d-3", SpaceIssueDeliveryKind::subscription, "issue-3");
    second.subscription_id = "sub-1";
    second.reason = SpaceIssueDeliveryReason::scope_reevaluation;
    second.issue_number.reset();
    second.source_update = std::make_shared<const Json>(Json::parse(R"({"actor":"nobody","attachmentIds":[]})"));
    auto chinese = build_space_issue_delivery_message_for_locale(prompt_agent(), prompt_context(true), "session-1",
                                                                 "2026-12-17T10:00:00.000Z", {first, second},
                                                                 desktop::Locale::Zh);
    ASSERT_TRUE(chinese.has_value());
    prompt_expect_golden("delivery_prompt_subscriptions_zh.txt", *chinese);

    // The context has no instruction here, yet the builder still has to return a message and not
    // an error.
    auto followup = prompt_delivery("d-4", SpaceIssueDeliveryKind::claim_followup, "issue-4");
    auto missing = build_space_issue_delivery_message_for_locale(prompt_agent(), prompt_context(false), "session-1",
                                                                 "2026-12-17T10:00:00.000Z", {followup},
                                                                 desktop::Locale::En);
    ASSERT_TRUE(missing.has_value());
    prompt_expect_golden("delivery_prompt_missing_instruction_en.txt", *missing);

    // An empty batch is refused with an error, since there would be nothing to describe.
    EXPECT_EQ(build_space_issue_delivery_message_for_locale(prompt_agent(), prompt_context(true), "s", "t", {},
                                                            desktop::Locale::En)
                  .error(),
              "Space delivery prompt requires at least one delivery");
}

TEST(DeliveryPrompt, SummaryLineByLocaleKindAndCount) {
    auto sub = prompt_delivery("d", SpaceIssueDeliveryKind::subscription, "i");
    auto assignment = prompt_delivery("d", SpaceIssueDeliveryKind::assignment, "i");
    auto last_line = [&](std::vector<PendingSpaceDelivery> batch, desktop::Locale locale) {
        auto text = *build_space_issue_delivery_message_for_locale(prompt_agent(), prompt_context(true), "s", "t",
                                                                   batch, locale);
        // Takes the text after the last line break, so the summary must end the message without a
        // break of its own; a trailing one would make this empty.
        return text.substr(text.rfind('\n') + 1);
    };
    EXPECT_EQ(last_line({sub, sub}, desktop::Locale::En),
              "Brantovo Space delivered 2 Issue notifications. The Registered Agent is evaluating them against its goal and instructions.");
    EXPECT_EQ(last_line({sub, sub}, desktop::Locale::Zh),
              "Brantovo Space 已投递 2 个 Issue 通知，Registered Agent 正在根据其目标与指令逐项评估。");
    // One assignment in the batch is enough to select the assignment sentence, which names a
    // single Issue although two deliveries were passed.
    EXPECT_EQ(last_line({assignment, sub}, desktop::Locale::Zh),
              "Brantovo Space 已投递一个明确指派的 Issue，Registered Agent 正在读取当前状态并处理。");
}

TEST(DeliveryPrompt, BoundingAndEscaping) {
    std::string title(1200, 't');
    // The ellipsis is added after the limit: 1200 characters become 1000 plus the mark, 1001 in
    // all. Exactly 1000 pass unmarked.
    EXPECT_EQ(bounded_prompt_value(title, 1000), std::string(1000, 't') + "\u2026");
    EXPECT_EQ(bounded_prompt_value(std::string(1000, 't'), 1000), std::string(1000, 't'));
    // Control characters are dropped before the length is judged. The input has 1002 characters,
    // 1000 remain, and so no ellipsis appears.
    EXPECT_EQ(bounded_prompt_value(std::string(1000, 't') + "\x01\x1b", 1000), std::string(1000, 't'));
    // The explicit length of 12 carries the text past its embedded NUL. The literal is split after
    // \x1b because the following c would be read as another hex digit. C2 85 is a control
    // character in two bytes and goes too, while tab and line feed stay.
    EXPECT_EQ(bounded_prompt_value(std::string("a\0b\x1b" "c\xC2\x85" "d\te\nf", 12), 100), "abcd\te\nf");
    // The limit counts characters, not bytes: of three characters with three bytes each, two are
    // kept whole, six bytes before the ellipsis.
    EXPECT_EQ(bounded_prompt_value("\xE5\xB7\xA5\xE4\xBD\x9C\xE5\x8C\xBA", 2), "\xE5\xB7\xA5\xE4\xBD\x9C\u2026");
    // Attribute values need both kinds of quote escaped; the text form below leaves quotes alone
    // and escapes only the ampersand and angle brackets.
    EXPECT_EQ(escape_bounded_prompt_attr("a\"b'c&d<e>f", 100), "a&quot;b&apos;c&amp;d&lt;e&gt;f");
    EXPECT_EQ(escape_prompt_text("a\"b'c&d<e>f"), "a\"b'c&amp;d&lt;e&gt;f");
    // Each part is handled on its own: the type is trimmed, the empty id becomes "unavailable",
    // and the name is escaped.
    EXPECT_EQ(identity_summary(Json::parse(R"({"type":" user ","id":"","name":"A <b>"})")), "user | unavailable | A &lt;b&gt;");

    auto d = prompt_delivery("d", SpaceIssueDeliveryKind::assignment, "i");
    d.issue_title = title;
    auto text = *build_space_issue_delivery_message_for_locale(prompt_agent(), prompt_context(true), "s", "t", {d},
                                                               desktop::Locale::En);
    // Shows that the builder itself applies the bound to the title, cutting 1200 characters to
    // 1000 before the line ends.
    EXPECT_NE(text.find("- Title: " + std::string(1000, 't') + "\u2026\n"), std::string::npos);
    EXPECT_NE(text.find("  name=\"Ada&apos;s Space\""), std::string::npos);
    EXPECT_NE(text.find("  id=\"ws-1\""), std::string::npos);
}

} // namespace
} // namespace pm::space
