// The page protocol's replies: a result a command gives as JSON text reaches the page byte for
// byte as the same result given as a value, under the call's id.
#include "shell/page_protocol.hpp"

#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace pm::shell {
namespace {

// Answers every call at once with the reply it is given.
class AnsweringHost : public PageHost {
public:
    // The one reply is kept for the host's whole life and given to each call, so the same host can
    // answer any number of messages.
    explicit AnsweringHost(ipc::Reply reply) : reply_(std::move(reply)) {}
    // Answering before this returns means the text is already sent when route_page_message
    // returns, so the tests need no loop or wait.
    void page_call(ipc::Call call, bool) override { call.reply(reply_); }
    void page_event(PageEvent) override {}
    void page_closes_window(const std::string&) override {}
    void page_focuses_window(const std::string&) override {}
    void page_menu(const std::string&, const std::string&) override {}

private:
    ipc::Reply reply_;
};

// Routes one message through a fresh host and returns the text it was answered with. The count is
// checked with EXPECT because ASSERT cannot be used in a function that returns a value; the empty
// string then stands in for front(), which must not be called on an empty vector.
std::string answer(const ipc::Reply& reply, const std::string& message) {
    AnsweringHost host(reply);
    std::vector<std::string> sent;
    route_page_message(host, message, PageSender{"main", "http://127.0.0.1", true, 1}, ReplyAddressing::ById,
                       [&sent](std::string text) { sent.push_back(std::move(text)); });
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? std::string() : sent.front();
}

TEST(PageProtocol, ResultGivenAsTextIsAnsweredAsTheValue) {
    // 2000 entries from task-0 to task-1999, about 54 kB as compact text, so that a long result is
    // covered as well as short ones.
    const OrderedJson big = [] {
        OrderedJson list = OrderedJson::array();
        for (int i = 0; i < 2000; ++i) list.push_back(OrderedJson{{"id", "task-" + std::to_string(i)}, {"n", i}});
        return list;
    }();
    // The object has z before a, so sorting the keys would change the text, and its string mixes a
    // quote, a backslash, a newline and characters outside ASCII.
    const OrderedJson values[] = {
        OrderedJson::array(),
        OrderedJson{{"z", "quote \" back\\slash\nline 名字"}, {"a", {1.5, nullptr, true}}},
        big,
    };
    // Each id is raw JSON text, quotes included, because it is pasted unchanged into both the
    // message and the expected reply. The last has 210 characters between its quotes.
    const std::string ids[] = {"7", R"("call-7")", R"("a long id )" + std::string(200, 'x') + R"(")"};
    for (const auto& value : values) {
        for (const auto& id : ids) {
            SCOPED_TRACE(id + " " + dump_compact(value).substr(0, 60));
            const std::string message = R"({"id":)" + id + R"(,"cmd":"cmd_any","args":{}})";
            const std::string as_value = answer(ipc::Reply::ok(value), message);
            // For id 7 and the empty list this is {"id":7,"ok":true,"result":[]}. Pinning the full
            // text here matters because the next check only compares the two ways with each other,
            // and would pass if both were wrong alike.
            EXPECT_EQ(as_value, R"({"id":)" + id + R"(,"ok":true,"result":)" + dump_compact(value) + "}");
            EXPECT_EQ(answer(ipc::Reply::ok_json_text(dump_compact(value)), message), as_value);
        }
    }
}

// Counts the calls that reach commands.
class CountingHost : public AnsweringHost {
public:
    // A call that does get through is still answered with true, so one reply alone does not prove
    // a refusal; the count does.
    CountingHost() : AnsweringHost(ipc::Reply::ok(OrderedJson(true))) {}
    void page_call(ipc::Call call, bool own) override {
        ++calls;
        AnsweringHost::page_call(std::move(call), own);
    }
    int calls = 0;
};

// A key given twice anywhere in a message makes it unreadable: no command runs, so nothing is
// stored, and the caller is told which key; inside the arguments, as that argument's error.
TEST(PageProtocol, AKeyGivenTwiceIsRefusedBeforeAnyCommandRuns) {
    struct Case {
        std::string_view message;
        std::string_view error;
    };
    // A key repeated in the message itself is named alone. Below args, the error names the
    // outermost argument and the repeated key, however deep it lies: onDone sits inside
    // notificationPatch, yet the error speaks of `input`. The list case shows that objects inside
    // arrays are checked too.
    const Case cases[] = {
        {R"({"id":1,"cmd":"cmd_task_update","args":{"input":{"id":"t"}},"args":{"input":{"id":"u"}}})",
         "duplicate key args"},
        {R"({"id":1,"cmd":"cmd_task_create_direct","args":{"input":{"name":"first","tags":[],"name":"second"}}})",
         "invalid args `input` for command `cmd_task_create_direct`: duplicate field `name`"},
        {R"({"id":1,"cmd":"cmd_task_update","args":{"input":{"id":"t","tags":["a"],"tags":["b"]}}})",
         "invalid args `input` for command `cmd_task_update`: duplicate field `tags`"},
        {R"({"id":1,"cmd":"cmd_task_update","args":{"input":{"id":"t","notificationPatch":{"onDone":{"enabled":true},"onDone":{"enabled":false}}}}})",
         "invalid args `input` for command `cmd_task_update`: duplicate field `onDone`"},
        {R"({"id":1,"cmd":"cmd_task_update","args":{"list":[{"a":1,"a":2}]}})",
         "invalid args `list` for command `cmd_task_update`: duplicate field `a`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        CountingHost host;
        std::vector<std::string> sent;
        route_page_message(host, c.message, PageSender{"main", "http://127.0.0.1", true, 1}, ReplyAddressing::ById,
                           [&sent](std::string text) { sent.push_back(std::move(text)); });
        EXPECT_EQ(host.calls, 0);
        // Stops the test here when nothing was sent, since front() below needs an element.
        ASSERT_EQ(sent.size(), 1u);
        auto reply = parse_json(sent.front());
        ASSERT_TRUE(reply);
        // The id is still read from the refused message; without it the caller could not match the
        // error to its call.
        EXPECT_EQ((*reply)["id"], 1);
        EXPECT_EQ((*reply)["ok"], false);
        // The text is searched for in the whole reply, wherever the error is placed. This works on
        // the dumped JSON because the expected texts hold no quotes or backslashes that would be
        // escaped.
        EXPECT_EQ(dump_compact((*reply)).find(std::string(c.error)) != std::string::npos, true) << sent.front();
    }
}

} // namespace
} // namespace pm::shell
