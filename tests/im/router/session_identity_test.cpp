/*
 * Checks when a chat's session id is replaced and when it must stay. The label test covers the
 * text made from a runtime and provider pair, which drift detection reports. The identity tests
 * walk one chat key through successive resets, so the order of steps matters. In the first a
 * running sidecar answers with scripted replies; the second starts none and works from the router,
 * the goal owner and sessions.json.
 */
#include "im/router/session_identity.hpp"

#include "im/router/sidecar_ensure.hpp"
#include "sidecar/registry.hpp"
#include "sidecar_fixture.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace pm::im {
namespace {

using namespace std::chrono_literals;
using pm::test::run_sync;

// An empty or unknown runtime counts as builtin, and builtin drops its provider. So a stored
// builtin with system-cli equals a wanted empty runtime without a provider, while
// codex/managed-provider differs from codex/system-cli.
TEST(RuntimeLabelsTest, LabelsAndDifferences) {
    EXPECT_EQ(runtime_identity_label("codex", std::string("managed-provider")), "codex/managed-provider");
    EXPECT_EQ(runtime_identity_label("codex", std::nullopt), "codex/system-cli");
    EXPECT_EQ(runtime_identity_label("", std::string("system-cli")), "builtin");
    EXPECT_EQ(runtime_identity_label("weird", std::nullopt), "builtin");
    EXPECT_TRUE(persisted_session_runtime_identity_differs(std::string("codex"), std::string("managed-provider"), "codex", std::nullopt));
    EXPECT_FALSE(persisted_session_runtime_identity_differs(std::string("builtin"), std::string("system-cli"), "", std::nullopt));
    // With no stored runtime there is nothing to compare, so a wanted codex is no difference.
    EXPECT_FALSE(persisted_session_runtime_identity_differs(std::nullopt, std::nullopt, "codex", std::nullopt));
}

class IdentityTest : public test::SidecarFixture {
protected:
    Result<net::LoopbackResponse> control(std::uint16_t port, const Json& body) {
        return run_sync(net::LoopbackClient().post(port, "/__test/config", "application/json", body.dump(), 5s));
    }
    const std::string key = "agent:a1:telegram:private:7";
};

TEST_F(IdentityTest, LiveResetRefusalsLeaveTheBindingAndSuccessMovesIt) {
    auto ensured = run_sync(ensure_sidecar_with_runtime_identity(router, key, std::nullopt, std::nullopt, supervisor));
    ASSERT_TRUE(ensured) << ensured.error();
    const auto old_id = router.get_peer_session(key)->session_id;
    // The replies are used in order, one per reset: the 500 first, then a 200 whose body has no
    // sessionId.
    ASSERT_TRUE(control(ensured->port, Json{{"imSessionNewReplies",
                                             {{{"status", 500}, {"body", {{"error", "x"}}}}, {{"status", 200}, {"body", {{"ok", 1}}}}}}}));
    auto refused = run_sync(reset_session(router, key, supervisor));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Reset session error: HTTP 500");
    auto no_id = run_sync(reset_session(router, key, supervisor));
    ASSERT_FALSE(no_id);
    EXPECT_EQ(no_id.error(), "Reset session error: reply without sessionId");
    EXPECT_EQ(router.get_peer_session(key)->session_id, old_id);
    EXPECT_EQ(router.get_peer_session(key)->sidecar_port, ensured->port);

    ASSERT_TRUE(control(ensured->port, Json{{"imSessionNewReplies", {{{"status", 200}, {"body", {{"sessionId", "fresh-1"}}}}}}}));
    auto reset = run_sync(reset_session(router, key, supervisor));
    ASSERT_TRUE(reset) << reset.error();
    EXPECT_EQ(*reset, "fresh-1");
    const auto* peer = router.get_peer_session(key);
    EXPECT_EQ(peer->session_id, "fresh-1");
    EXPECT_TRUE(peer->metadata_indexed);
    EXPECT_EQ(peer->sidecar_port, ensured->port);
    // The same sidecar carries on under the new id: its port stays, and the supervisor's
    // generation moves over from the old id.
    EXPECT_TRUE(supervisor->generation_for("fresh-1").value());
    EXPECT_FALSE(supervisor->generation_for(old_id).value());
}

TEST_F(IdentityTest, IdleResetDriftAndUpgrade) {
    // No binding: a fresh id, the router untouched.
    auto fresh = run_sync(reset_session(router, key, supervisor));
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(router.has_peer_session(key));

    PeerSession p;
    p.session_key = key;
    p.session_id = "goal-session";
    p.metadata_birth_pending = true;
    p.last_active = runtime::now();
    router.insert_peer_session(p);
    goal_owned = "goal-session";
    auto owned = run_sync(reset_session(router, key, supervisor));
    ASSERT_FALSE(owned);
    EXPECT_EQ(owned.error(), "Cannot reset a Session with a persistent Goal or task");
    EXPECT_EQ(run_sync(check_and_reset_on_runtime_identity_drift(router, key, "codex", std::nullopt, supervisor)).value(), std::nullopt);

    goal_owned = "none";
    auto idle = run_sync(reset_session(router, key, supervisor));
    ASSERT_TRUE(idle);
    EXPECT_EQ(router.get_peer_session(key)->session_id, *idle);
    // No sidecar has created this id yet, so it is marked as pending birth, where the live reset
    // ended with metadata_indexed.
    EXPECT_TRUE(router.get_peer_session(key)->metadata_birth_pending);

    // sessions.json says the session ran under codex; the channel now wants builtin.
    std::filesystem::create_directories(home.data_dir());
    // The temporary stream closes at the end of this statement, so the row is on disk before the
    // drift check. It names no provider, hence codex/system-cli in the log.
    std::ofstream(home.data_dir() / "sessions.json") << Json::array({{{"id", *idle}, {"runtime", "codex"}}}).dump();
    pm::test::LogCapture logs;
    auto drift = run_sync(check_and_reset_on_runtime_identity_drift(router, key, "builtin", std::nullopt, supervisor));
    ASSERT_TRUE(drift && *drift);
    EXPECT_EQ((*drift)->first, *idle);
    EXPECT_EQ(router.get_peer_session(key)->session_id, (*drift)->second);
    EXPECT_TRUE(logs.has("desired=builtin persisted=codex/system-cli live_result=NoDrift"));
    // The row belongs to the old id, so a second check has no stored runtime for the new one and
    // does not rotate again.
    EXPECT_EQ(run_sync(check_and_reset_on_runtime_identity_drift(router, key, "builtin", std::nullopt, supervisor)).value(), std::nullopt);

    // Upgrading to the id already bound is a no-op that reports false.
    EXPECT_FALSE(run_sync(upgrade_peer_session_id(router, key, (*drift)->second, supervisor)).value());
}

} // namespace
} // namespace pm::im
