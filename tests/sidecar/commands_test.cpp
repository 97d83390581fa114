// The session-sidecar commands through the IPC registry: exact replies and owner-word errors.
#include "sidecar/commands.hpp"

#include "ipc/registry.hpp"
#include "pm/json.hpp"
#include "sidecar/manager.hpp"
#include "support/sidecar_ports.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace pm::sidecar {
namespace {

using namespace std::chrono_literals;

class SidecarCommandsTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so the commands start against a state in
    // which no session has been registered.
    void SetUp() override { register_sidecar_commands(registry_, state_); }

    // The reply of one call, waiting for an asynchronous one.
    ipc::Reply call(const std::string& name, nlohmann::json args) {
        std::mutex m;
        std::condition_variable cv;
        std::optional<ipc::Reply> reply;
        ipc::Call c;
        c.command = name;
        c.args = std::make_shared<const nlohmann::json>(std::move(args));
        c.window_label = "main";
        // Captures the locals by reference. Notifying while the mutex is held keeps the waiting
        // thread from returning, and so from destroying the condition variable, before notify_all
        // is done.
        c.reply = [&](ipc::Reply r) {
            std::lock_guard lock(m);
            reply = std::move(r);
            cv.notify_all();
        };
        EXPECT_TRUE(registry_.invoke(std::move(c)));
        std::unique_lock lock(m);
        // The predicate covers a reply that arrived inside invoke: the wait then returns at once
        // instead of sleeping through a notification already sent.
        cv.wait_for(lock, 10s, [&] { return reply.has_value(); });
        // A wait that runs out becomes an error reply with the text "no reply", so callers can
        // read the result without checking for an empty optional.
        return reply.value_or(ipc::Reply::error_text("no reply"));
    }

    SharedSidecarState state_ = create_sidecar_state({}, {.ports = pm::test::sidecar_ports()});
    ipc::Registry registry_;
};

TEST_F(SidecarCommandsTest, OwnerWordsAreCheckedBeforeAnythingElse) {
    // The other arguments are well formed and the session is unknown, so the error text can come
    // only from the owner type.
    auto ensure = call("cmd_ensure_session_sidecar", {{"sessionId", "s"}, {"workspacePath", "/tmp"},
                                                      {"ownerType", "background_completion"}, {"ownerId", "x"}});
    EXPECT_EQ(ensure.kind, ipc::Reply::Kind::Error);
    EXPECT_EQ(*ensure.value, "Invalid owner type: background_completion");
    auto release = call("cmd_release_session_sidecar", {{"sessionId", "s"}, {"ownerType", "task"}, {"ownerId", "x"}});
    EXPECT_EQ(*release.value, "Invalid owner type: task");
    // With an accepted owner word the same unknown session is no error: the reply is Ok with
    // false, meaning nothing was released.
    auto unknown = call("cmd_release_session_sidecar", {{"sessionId", "s"}, {"ownerType", "im_bot"}, {"ownerId", "x"}});
    EXPECT_EQ(unknown.kind, ipc::Reply::Kind::Ok);
    EXPECT_EQ(*unknown.value, false);
}

TEST_F(SidecarCommandsTest, QueriesOfAnUnknownSession) {
    EXPECT_EQ(*call("cmd_has_session_sidecar", {{"sessionId", "s"}}).value, false);
    EXPECT_TRUE(call("cmd_get_session_port", {{"sessionId", "s"}}).value->is_null());
    EXPECT_TRUE(call("cmd_get_session_generation", {{"sessionId", "s"}}).value->is_null());
    EXPECT_EQ(*call("cmd_get_background_sessions", nlohmann::json::object()).value, nlohmann::ordered_json::array());
    EXPECT_EQ(*call("cmd_cancel_background_completion", {{"sessionId", "s"}}).value, false);
    // Comparing the dumped text also pins the key order: "started" comes before "sessionId", which
    // a sorted object would reverse.
    EXPECT_EQ(call("cmd_start_background_completion", {{"sessionId", "s"}}).value->dump(),
              R"({"started":false,"sessionId":"s"})");
    // The slash makes "a/b" unacceptable as a session id. The refusal comes back as an object with
    // a reason, not as a bare error text.
    EXPECT_EQ(call("cmd_delete_session_if_unowned", {{"sessionId", "a/b"}, {"releasableTabIds", nlohmann::json::array()}})
                  .value->dump(),
              R"({"deleted":false,"reason":"invalid-session-id"})");
    EXPECT_EQ(*call("cmd_upgrade_session_id", {{"oldSessionId", "a"}, {"newSessionId", "b"}, {"tabId", "t"}}).value,
              false);
    EXPECT_EQ(*call("cmd_session_has_persistent_owners", {{"sessionId", "a"}}).value, false);
    EXPECT_EQ(*call("cmd_release_tab_session", {{"sessionId", "a"}, {"tabId", "t"}}).value, false);
    EXPECT_EQ(*call("cmd_reconcile_session_tab_activation", {{"sessionId", "a"}, {"tabId", "t"}}).value, false);
    EXPECT_EQ(*call("cmd_can_restore_session", {{"sessionId", "a"}, {"agentDir", "/nonexistent-dir"}}).value, false);
}

TEST_F(SidecarCommandsTest, PoisonedRegistryGivesTheLockText) {
    try {
        // The guard is destroyed while the exception unwinds, and that marks the lock as poisoned.
        // Leaving the block normally would not, so the throw is needed.
        auto guard = manager_of(*state_).lock();
        throw std::runtime_error("fail inside");
    } catch (const std::exception&) {
    }
    ASSERT_TRUE(manager_of(*state_).is_poisoned());
    auto reply = call("cmd_has_session_sidecar", {{"sessionId", "s"}});
    EXPECT_EQ(reply.kind, ipc::Reply::Kind::Error);
    EXPECT_EQ(*reply.value, "poisoned lock: another task failed inside");
    // A command that answered false for an unknown session in the test above now gives the lock
    // text, so the failure is not mistaken for "not released".
    EXPECT_EQ(*call("cmd_release_tab_session", {{"sessionId", "a"}, {"tabId", "t"}}).value,
              "poisoned lock: another task failed inside");
    // Removes the mark, so the state is torn down with a usable lock.
    manager_of(*state_).clear_poison();
}

} // namespace
} // namespace pm::sidecar
