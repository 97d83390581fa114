#include "im/router/sidecar_ensure.hpp"

#include "sidecar_fixture.hpp"

#include "core/app_handle.hpp"
#include "core/process_cmd.hpp"
#include "pm/json.hpp"
#include "sidecar/session_lifecycle.hpp"
#include "sidecar/spawn.hpp"
#include "sidecar/startup_barrier.hpp"
#include "sidecar/support/standin.hpp"
#include "support/blocking.hpp"
#include "support/recording_app_handle.hpp"
#include "support/scoped_runtime.hpp"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>

namespace pm::im {
namespace {

using namespace std::chrono_literals;
using pm::test::run_sync;

class EnsureTest : public test::SidecarFixture {};

TEST_F(EnsureTest, NewKeyStartsASidecarThenReusesItAndSyncsSettings) {
    const std::string key = "agent:a1:telegram:private:7";
    // Preparing returns a variant, and the EnsureSidecarInfo case means that a sidecar still has
    // to be started. The new id is only proposed at this point: the router has no binding until a
    // start succeeds.
    auto prepared = run_sync(prepare_ensure_sidecar(router, key, supervisor));
    auto* info = std::get_if<EnsureSidecarInfo>(&prepared);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->session_id.size(), 36u);
    EXPECT_TRUE(info->metadata_birth_pending);
    EXPECT_FALSE(router.has_peer_session(key));

    auto first = run_sync(ensure_sidecar_with_runtime_identity(router, key, std::nullopt, std::nullopt, supervisor));
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->is_new);
    const auto* peer = router.get_peer_session(key);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->sidecar_port, first->port);
    EXPECT_EQ(peer->source_id, "7");
    // The binding is born pending: not rotated though sessions.json lacks it; the health check passes.
    auto again = run_sync(ensure_sidecar_with_runtime_identity(router, key, std::nullopt, std::nullopt, supervisor));
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->is_new);
    EXPECT_EQ(again->port, first->port);
    EXPECT_EQ(router.get_peer_session(key)->session_id, peer->session_id);

    pm::test::LogCapture logs;
    runtime::block_on(sync_ai_config(router, first->port, "builtin", std::nullopt, Json{{"A", "1"}}, std::string("m1"),
                            std::string(R"([{"id":"x"}])")));
    // Nothing is posted here: provider and model are absent, and the MCP text is an object rather
    // than a list. With codex skipped in the next call, each of the three endpoints is left with
    // the one request from the first call.
    runtime::block_on(sync_ai_config(router, first->port, "builtin", std::nullopt, std::nullopt, std::nullopt, std::string("{}")));
    runtime::block_on(sync_ai_config(router, first->port, "codex", Json::object(), Json{{"A", "1"}}, std::string("m"), std::nullopt));
    runtime::block_on(sync_permission_mode(router, first->port, "plan"));
    EXPECT_EQ(requests("/api/provider/set").size(), 1u);
    ASSERT_EQ(requests("/api/model/set").size(), 1u);
    EXPECT_EQ(Json::parse(requests("/api/model/set")[0].value("body", "{}")), (Json{{"model", "m1"}, {"imConfigSync", true}}));
    EXPECT_EQ(requests("/api/mcp/set").size(), 1u);
    EXPECT_EQ(requests("/api/session/permission-mode").size(), 1u);
    // The model in the log comes from the runtime's own config, which is empty here, so it reads
    // (default) and not m.
    EXPECT_TRUE(logs.has("Runtime codex owns provider/model/MCP, skipped Builtin config sync to port " +
                         std::to_string(first->port) + " (runtimeModel=(default))"));
}

TEST_F(EnsureTest, StaleIdsRotateUnlessOwnedAndDeadSidecarsAreReplaced) {
    // Pending is the opposite of indexed, so a binding made with indexed set claims to have been
    // born. The count of 3 shows whether it was kept or restarted.
    auto make = [&](const std::string& key, const std::string& id, bool indexed, std::uint16_t port) {
        PeerSession p;
        p.session_key = key;
        p.session_id = id;
        p.workspace = home.path() / "ws";
        p.metadata_birth_pending = !indexed;
        p.metadata_indexed = indexed;
        p.message_count = 3;
        p.sidecar_port = port;
        p.last_active = runtime::now();
        router.insert_peer_session(p);
    };
    // Nothing listens on this port, so a health check against it fails.
    const auto dead = pm::test::closed_port();
    make("k1", "stale", true, dead);
    pm::test::LogCapture logs;
    auto prepared = run_sync(prepare_ensure_sidecar(router, "k1", supervisor));
    auto* info = std::get_if<EnsureSidecarInfo>(&prepared);
    ASSERT_TRUE(info);
    // The id claims to be indexed, but there is no sessions.json to list it and no goal owns it,
    // so it is replaced and its count goes back to 0.
    EXPECT_NE(info->session_id, "stale");
    EXPECT_EQ(info->message_count, 0u);
    EXPECT_TRUE(logs.has("Rotated stale unindexed peer session before use: stale -> "));

    // The same kind of binding, but owned by a goal: id and count stay, and only the dead port is
    // dropped, set to 0 in the router.
    goal_owned = "owned";
    make("k2", "owned", true, dead);
    prepared = run_sync(prepare_ensure_sidecar(router, "k2", supervisor));
    // The pointer refers into prepared, so it has to be fetched again after the assignment.
    info = std::get_if<EnsureSidecarInfo>(&prepared);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->session_id, "owned");
    EXPECT_EQ(info->message_count, 3u);
    EXPECT_TRUE(logs.has("[im-router] Sidecar on port " + std::to_string(dead) + " unhealthy for k2"));
    EXPECT_EQ(router.get_peer_session("k2")->sidecar_port, 0);

}

// A chat's next message right after its reply trusts the sidecar that gave it; without a recent
// answer, or once its process has ended, the sidecar is checked (and replaced) as before.
TEST_F(EnsureTest, ASidecarThatJustAnsweredIsCheckedOnlyWhenItsProcessEnded) {
    const std::string key = "agent:a1:telegram:private:7";
    auto first = run_sync(ensure_sidecar_with_runtime_identity(router, key, std::nullopt, std::nullopt, supervisor));
    ASSERT_TRUE(first) << first.error();
    const auto ensure_again = [&] {
        return run_sync(ensure_sidecar_with_runtime_identity(router, key, std::nullopt, std::nullopt, supervisor));
    };

    // The session was born (the agent runtime filed it), so it is kept rather than rotated.
    std::filesystem::create_directories(home.data_dir());
    std::ofstream(home.data_dir() / "sessions.json")
        << Json::array({{{"id", router.get_peer_session(key)->session_id}}}).dump();
    // "A moment ago" at real time: on the test clock the 2 s last 40 ms, which a loaded machine
    // can spend between the reply and the next ensure.
    auto checks = requests("/health").size();
    // Called on the spot, so the real-time clock ends with this one ensure. The reply is recorded
    // inside it, so that its time and the age check use the same clock.
    auto again = [&] {
        pm::test::ScopedRuntime real_time(1.0);
        router.record_response(key);
        return ensure_again();
    }();
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(again->is_new);
    EXPECT_EQ(again->port, first->port);
    EXPECT_EQ(requests("/health").size(), checks);

    // Set back by the whole limit, the answer is no longer recent when ensure looks at it. That
    // brings back the health request, which passes, so the same sidecar is kept.
    router.get_peer_session_mut(key)->sidecar_answered_at = runtime::now() - kAnsweredRecently;
    again = ensure_again();
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(again->is_new);
    EXPECT_GT(requests("/health").size(), checks);

    // Makes the answer recent again, so that the ended process is the one reason left for a check.
    router.record_response(key);
    const auto starts = standin.entries_of("start");
    // A single start so far confirms that the earlier calls reused one process, and makes reading
    // the first entry valid.
    ASSERT_EQ(starts.size(), 1u);
    const pid_t pid = starts[0]["pid"].get<pid_t>();
    // SIGKILL cannot be caught, so the sidecar ends without any shutdown of its own.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // Ended once a look at the child sees its exit (all of its threads are gone).
    const auto session_id = router.get_peer_session(key)->session_id;
    // kill returns before the exit can be seen, so this waits until the supervisor has no port for
    // the session. A failed query counts as no port too.
    ASSERT_TRUE(pm::test::eventually([&] { return !supervisor->get_session_port(session_id).value_or(std::nullopt); }));
    pm::test::LogCapture logs;
    again = ensure_again();
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->is_new);
    EXPECT_TRUE(logs.has("[im-router] Sidecar on port " + std::to_string(first->port) + " unhealthy for " + key));
}

} // namespace
} // namespace pm::im
