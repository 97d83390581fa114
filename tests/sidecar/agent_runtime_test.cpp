#include "sidecar/agent_runtime.hpp"

#include "runtime/runtime.hpp"
#include "sidecar/health.hpp"
#include "sidecar/support/standin.hpp"
#include "support/temp_home.hpp"
#include "support/scoped_runtime.hpp"

#include <gtest/gtest.h>

namespace pm::sidecar {
namespace {

using namespace std::chrono_literals;

class AgentRuntimeClient : public ::testing::Test {
protected:
    void SetUp() override {
        port = test::free_test_port();
        auto started = test::start_standin_directly(port);
        ASSERT_TRUE(started) << started.error();
        child.emplace(std::move(*started));
        // Covers only the wait for health below; it ends with SetUp, before the test's own
        // requests and their timeouts.
        pm::test::ScopedRuntime scaled(0.05);
        ASSERT_TRUE(wait_for_health(port, child->pid()));
    }

    // The order matters: standin is built from home's path, and child, declared last, is destroyed
    // first, while the folder and environment it was started with still exist.
    test::TempHome home;
    test::StandinEnv standin{home.path()};
    std::uint16_t port = 0;
    std::optional<core::ChildTree> child;
};

// Node sends the Content-Length a handler set even on answers that carry no body; those still end
// at their head.
TEST_F(AgentRuntimeClient, AnswersWithoutBodyIgnoreTheirContentLength) {
    struct Case {
        int status;
        const char* reason;
        std::string_view body;
    };
    // HTTP gives 204 and 304 no body whatever their headers say. A client that waited for the
    // announced bytes would run into the 2 s limit instead of returning an empty body.
    const Case cases[] = {
        {200, "OK", R"({"status":"as asked"})"},
        {204, "No Content", ""},
        {304, "Not Modified", ""},
        {404, "Not Found", R"({"status":"as asked"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        auto reply = agent_runtime::get_blocking(port, "/__test/status/" + std::to_string(c.status), 2s);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->reason, c.reason);
        EXPECT_EQ(reply->body, c.body);
    }
}

TEST_F(AgentRuntimeClient, FailuresKeepTheirTexts) {
    // Nothing listens on this second port, so the connection is refused at once and the 2 s limit
    // plays no part.
    const auto nothing = test::free_test_port();
    auto refused = agent_runtime::get_blocking(nothing, "/health", 2s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "connection refused: 127.0.0.1:" + std::to_string(nothing));

    // The server answers after 2000 ms and the client gives up at 100; the error names the limit,
    // not the time that passed.
    auto slow = agent_runtime::get_blocking(port, "/__test/slow?ms=2000", 100ms);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error(), "request timed out after 100 ms");

    // A POST body goes out as JSON with its length.
    auto echoed = agent_runtime::request_blocking(port, "POST", "/__test/echo", {}, R"({"a":1})", 2s);
    ASSERT_TRUE(echoed) << echoed.error();
    auto sent = nlohmann::json::parse(echoed->body);
    // The echo returns the body as a JSON string, so it is compared as text. No headers were
    // passed in, so the content type comes from the client itself.
    EXPECT_EQ(sent["body"], R"({"a":1})");
    EXPECT_EQ(sent["headers"]["content-type"], "application/json");
}

} // namespace
} // namespace pm::sidecar
