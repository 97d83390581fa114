/*
 * Checks the task that turns terminal notices from the sidecar manager into renderer events. Each
 * test takes a subscription from the shared state, runs the forwarder on it, sends notices through
 * the manager and reads what the recording app handle received. A shared cleanup flag tells the
 * task to end. The subscription is made before the notices are sent, since it determines what the
 * task can receive or miss.
 */
#include "sidecar/forwarder.hpp"

#include "runtime/runtime.hpp"
#include "sidecar/manager.hpp"
#include "support/recording_app_handle.hpp"
#include "sidecar/support/standin.hpp"
#include "support/sidecar_ports.hpp"

#include <gtest/gtest.h>

namespace pm::sidecar {
namespace {

using namespace std::chrono_literals;

class ForwarderTest : public ::testing::Test {
protected:
    // Ends a forwarder that is still waiting for notices. It also runs in the test that never
    // starts one, where the handle is a default one.
    void TearDown() override { task.abort(); }
    runtime::TaskHandle start(TerminalNotices subscription) {
        return runtime::spawn(forward_terminal_events_to_renderer(events, std::move(subscription), state, cleanup_started));
    }
    void send(const std::string& id, std::uint64_t generation) {
        (*manager_of(*state).lock())->terminal_notices().send({id, generation});
    }
    std::shared_ptr<test::RecordingAppHandle> events = std::make_shared<test::RecordingAppHandle>();
    SharedSidecarState state = create_sidecar_state({}, {.ports = pm::test::sidecar_ports()});
    std::shared_ptr<std::atomic<bool>> cleanup_started = std::make_shared<std::atomic<bool>>(false);
    runtime::TaskHandle task;
    test::LogCapture log;
};

TEST_F(ForwarderTest, EveryNoticeBecomesAnEvent) {
    auto subscription = subscribe_terminal_notices(*state);
    ASSERT_TRUE(subscription);
    task = start(std::move(*subscription));
    ASSERT_TRUE(log.wait_for("[sidecar] Terminal-event forwarder started"));
    send("s1", 4);
    send("s2", 0);
    auto got = events->wait_for_events("session:sidecar-terminal", 2);
    ASSERT_EQ(got.size(), 2u);
    // The payload's keys are expected in this order. Generation 0 of the second notice is an
    // ordinary value and does not suppress its event.
    EXPECT_EQ(got[0].ordered_payload.dump(), R"({"generation":4,"sessionId":"s1"})");
    EXPECT_EQ(got[1].payload["sessionId"], "s2");
    // Shutdown: the task ends after the notice it is handling (whether it had already gone back to
    // waiting decides whether s3 is still forwarded), and never forwards anything after that.
    cleanup_started->store(true);
    send("s3", 1);
    // Waits at most 400 × 5 ms, two seconds, and leaves early once the task has finished.
    for (int i = 0; i < 400 && !task.is_finished(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(task.is_finished());
    send("s4", 1);
    std::this_thread::sleep_for(20ms);
    // The bound of three is s1, s2 and possibly s3. A fourth event could only be s4, sent after
    // the task had ended.
    EXPECT_LE(events->events_named("session:sidecar-terminal").size(), 3u);
}

TEST_F(ForwarderTest, MissedNoticesGiveOneReconcile) {
    auto subscription = (*manager_of(*state).lock())->terminal_notices().subscribe();
    // The forwarder is not running yet, so the notices pile up in the subscription. It keeps 64 of
    // the 70, which gives the 6 in the log line and the 64 events checked last.
    for (int i = 0; i < 70; ++i) send("gone-" + std::to_string(i), 1);
    task = start(std::move(subscription));
    auto reconcile = events->wait_for_event("session:sidecar-terminal-reconcile");
    ASSERT_TRUE(reconcile);
    // The list is empty because no session was registered in this state; the ids in the notices do
    // not count as live sessions.
    EXPECT_EQ(reconcile->payload.dump(), R"({"liveSessionIds":[]})");
    EXPECT_TRUE(log.has("[sidecar] Terminal-event forwarder lagged by 6 — emitting reconcile"));
    EXPECT_EQ(events->wait_for_events("session:sidecar-terminal", 64).size(), 64u);
}

TEST_F(ForwarderTest, AlreadyCleaningUpEndsAtOnce) {
    // The flag is set before the task starts and no notice is ever sent, so the task has to look
    // at the flag before it waits.
    cleanup_started->store(true);
    task = start((*manager_of(*state).lock())->terminal_notices().subscribe());
    for (int i = 0; i < 100 && !task.is_finished(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(task.is_finished());
}

// A registry left broken by a failure: no subscription, so no forwarder, and the reason in the log.
TEST_F(ForwarderTest, ABrokenRegistryLockGivesNoSubscription) {
    try {
        // Throwing while the guard is held poisons the lock as the stack unwinds.
        auto guard = manager_of(*state).lock();
        throw std::runtime_error("fail inside");
    } catch (const std::exception&) {
    }
    ASSERT_TRUE(manager_of(*state).is_poisoned());
    EXPECT_FALSE(subscribe_terminal_notices(*state));
    EXPECT_TRUE(log.has("[sidecar] terminal-event forwarder failed to subscribe: poisoned lock: another task failed inside"));
    manager_of(*state).clear_poison();
}

} // namespace
} // namespace pm::sidecar
