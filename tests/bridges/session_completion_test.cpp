// Reading the completion record out of a chat stream's end-event data.
#include "bridges/session_completion.hpp"

#include <gtest/gtest.h>

namespace pm::bridges {
namespace {

// A bare record with no envelope, so each test wraps it and must add the closing braces itself.
// The null turnOwner is expected back as an empty optional.
constexpr const char* kRecord =
    R"({"sessionId":"s1","workspacePath":"/w","turnId":"t1","turnOwner":null,)"
    R"("origin":{"kind":"user","surface":"chat"},"status":"complete"})";

TEST(SessionCompletion, ReadsTheRecordAtTopLevelOrInsidePayload) {
    const SessionCompletionTerminal expected{"s1", "/w", "t1", std::nullopt, {"user", "chat"},
                                             SessionCompletionStatus::Complete};
    EXPECT_EQ(completion_terminal_from_sse_data(std::string(R"({"completionTerminal":)") + kRecord + "}"), expected);
    // Two braces close this one, the first for payload and the second for the outer object.
    EXPECT_EQ(completion_terminal_from_sse_data(std::string(R"({"payload":{"completionTerminal":)") + kRecord + "}}"),
              expected);
    // The array form goes by position: session, workspace, turn, owner, origin, status. Here the
    // owner is an object while the origin is itself a pair of kind and surface, so "cron" must
    // land in origin.surface.
    auto array = completion_terminal_from_sse_data(
        R"({"completionTerminal":["s1","/w","t1",{"kind":"task","id":"k"},["automation","cron"],"error"]})");
    // Stops the test on an empty result, which the lines below would otherwise dereference.
    ASSERT_TRUE(array);
    EXPECT_EQ(array->turn_owner, (SessionCompletionTurnOwner{"task", "k"}));
    EXPECT_EQ(array->origin.surface, "cron");
    EXPECT_EQ(array->status, SessionCompletionStatus::Error);
}

TEST(SessionCompletion, AnythingElseGivesNothing) {
    // Malformed JSON and a wrong root type must give an empty result just as a missing record
    // does. Status words must match exactly: "completed" is not "complete".
    const std::string cases[] = {
        "not json",
        "[1,2]",
        R"({"payload":5,"completionTerminal":)" + std::string(kRecord) + "}",   // a present payload wins
        R"({"completionTerminal":null})",
        R"({"completionTerminal":{"sessionId":"s1","workspacePath":"/w","turnId":"t1","origin":{"kind":"user","surface":"chat"},"status":"completed"}})",
        R"({"completionTerminal":{"sessionId":"s1","workspacePath":"/w","turnId":"t1","status":"complete"}})",
        R"({"completionTerminal":{"sessionId":1,"workspacePath":"/w","turnId":"t1","origin":{"kind":"user","surface":"chat"},"status":"complete"}})",
        R"({"text":"no record"})",
    };
    // EXPECT lets the loop go on after a failure, so the input is printed to tell which case
    // broke.
    for (const auto& data : cases) EXPECT_FALSE(completion_terminal_from_sse_data(data)) << data;
}

} // namespace
} // namespace pm::bridges
