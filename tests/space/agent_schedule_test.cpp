// The connector's schedule: due agents, jitter, back-off, the delay, pruning, keys and grouping.
#include "space/agents/schedule.hpp"

#include "core/logger.hpp"
#include "space/agents/delivery.hpp"

#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>

namespace pm::space {
namespace {

using namespace std::chrono_literals;

// Drives the connector's schedule with made-up times, so no test sleeps. Taking jobs only reports
// which agents are due; recording a success or an error is what sets the next time and the streak
// of empty polls. The schedule keeps its state by poll key and device key, and a take also prunes
// the entries of agents that are missing from its list. The remaining tests cover logging, a
// schedule whose interval rule has thrown, and the key and grouping functions.
LocalRegisteredAgent schedule_agent(std::string id, std::string owner = "u", std::string device = "d") {
    LocalRegisteredAgent a;
    a.id = std::move(id);
    a.owner_user_id = std::move(owner);
    a.device_id = std::move(device);
    return a;
}

// With present false, the poll counts as having no hint from the service, and the seconds are used
// without jitter.
SpacePollHint schedule_hint(std::uint64_t seconds, bool present = true) {
    SpacePollHint h;
    h.present = present;
    h.next_after_seconds = seconds;
    return h;
}

TEST(ConnectorSchedule, JitterIsDeterministicAndBounded) {
    // The same key and hint give 66 and 61 for streaks 0 and 1, so the streak feeds the jitter.
    // Repeated runs must give the same numbers, which random jitter would not.
    EXPECT_EQ(space_poll_interval_seconds("x::y", schedule_hint(60), 0), 66u);
    EXPECT_EQ(space_poll_interval_seconds("x::y", schedule_hint(60), 1), 61u);
    EXPECT_EQ(space_poll_interval_seconds("x::y", schedule_hint(60, false), 0), 60u);
    // For a hint of 30 the jitter adds at most 5 seconds and does not go below the hint. At 600 it
    // may not push the interval past 600.
    for (std::uint32_t streak = 0; streak < 50; ++streak) {
        auto low = space_poll_interval_seconds("k::" + std::to_string(streak), schedule_hint(30), streak);
        EXPECT_GE(low, 30u);
        EXPECT_LE(low, 35u);
        EXPECT_LE(space_poll_interval_seconds("k", schedule_hint(600), streak), 600u);
    }
}

TEST(ConnectorSchedule, DueAgentsStreaksAndBackOff) {
    SpaceConnectorSchedule s;
    auto t0 = runtime::Clock::time_point{} + 1000s;
    std::vector<LocalRegisteredAgent> agents{schedule_agent("a"), schedule_agent("b")};
    // Without any state there is no due time to wait for, and 60 seconds is the fallback.
    EXPECT_EQ(s.next_space_connector_delay(t0), 60s);
    auto jobs = s.take_due_space_agent_jobs("https://h/ ", agents, false, t0);
    ASSERT_EQ(jobs.size(), 2u);  // new agents are due at once
    EXPECT_EQ(jobs[0].poll_key, "https://h::a");
    // Still zero, because taking the jobs did not reschedule them; they stay due until a result is
    // recorded.
    EXPECT_EQ(s.next_space_connector_delay(t0), 0s);

    s.record_space_agent_poll_success("https://h::a", schedule_hint(60, false), 0, t0);
    s.record_space_agent_poll_success("https://h::b", schedule_hint(60, false), 0, t0);
    // Recorded at t0 with 60 seconds, so nothing is due at 59 and the remaining delay is 1.
    EXPECT_TRUE(s.take_due_space_agent_jobs("https://h", agents, false, t0 + 59s).empty());
    EXPECT_EQ(s.next_space_connector_delay(t0 + 59s), 1s);
    // The flag true takes both agents although neither is due yet.
    EXPECT_EQ(s.take_due_space_agent_jobs("https://h", agents, true, t0 + 59s).size(), 2u);
    // A wake is given by plain agent id, not by poll key, and makes the agent due at once.
    s.mark_woken("b");
    EXPECT_EQ(s.next_space_connector_delay(t0 + 1s), 0s);
    auto woken = s.take_due_space_agent_jobs("https://h", agents, false, t0 + 1s);
    ASSERT_EQ(woken.size(), 1u);
    EXPECT_EQ(woken[0].agent.id, "b");
    EXPECT_EQ(woken[0].empty_streak, 1u);

    // Errors: 120, 240, 300, 300; the streak stays.
    const std::uint64_t expected[] = {120, 240, 300, 300};
    for (auto seconds : expected) {
        // Back-off doubles the last interval of 60 to 120 and 240, then stops at 300 instead of
        // 480. An error says nothing about whether work exists, so the streak is left alone.
        s.record_space_agent_poll_error("https://h::a", t0);
        EXPECT_EQ(s.poll_state("https://h::a")->interval_seconds, seconds);
        EXPECT_EQ(s.poll_state("https://h::a")->empty_streak, 1u);
    }
    // Any returned delivery resets the streak.
    s.record_space_agent_poll_success("https://h::a", schedule_hint(60, false), 3, t0);
    EXPECT_EQ(s.poll_state("https://h::a")->empty_streak, 0u);
    // Runs past the limit to show that the streak stops at 1000.
    for (int i = 0; i < 1005; ++i) s.record_space_agent_poll_success("https://h::a", schedule_hint(60, false), 0, t0);
    EXPECT_EQ(s.poll_state("https://h::a")->empty_streak, 1000u);

    // Pruning: an agent no longer runnable loses its state and its wake.
    s.mark_woken("a");
    s.record_space_device_presence_attempt("https://h::u::d", t0, std::nullopt);
    // The list now holds only b, under another owner and device. That drops the poll state of a
    // and the presence entry of the old device, leaving b as the one state.
    s.take_due_space_agent_jobs("https://h", {schedule_agent("b", "v", "e")}, false, t0);
    EXPECT_FALSE(s.poll_state("https://h::a").has_value());
    EXPECT_EQ(s.poll_state_count(), 1u);
    EXPECT_EQ(s.presence_count(), 0u);
    s.reset_space_connector_schedule();
    EXPECT_EQ(s.poll_state_count(), 0u);
}

TEST(ConnectorSchedule, SuccessLogsUnlessAnEmptyDefaultPoll) {
    std::mutex mutex;
    std::vector<std::string> lines;
    core::set_diagnostic_sink([&](core::LogLevel, std::string_view m) {
        // The lock lets the sink be called from a thread other than the test's.
        std::lock_guard lock(mutex);
        lines.emplace_back(m);
    });
    SpaceConnectorSchedule s;
    auto t0 = runtime::Clock::time_point{} + 1000s;
    s.record_space_agent_poll_success("x::quiet", schedule_hint(60, false), 0, t0);
    auto hinted = schedule_hint(5);
    hinted.reason = "busy";
    s.record_space_agent_poll_success("x::busy", hinted, 0, t0);
    s.record_space_agent_poll_success("x::items", schedule_hint(60, false), 2, t0);
    // Flush before reading the lines, then remove the sink, since it refers to locals of this
    // test.
    core::flush_logs();
    core::set_diagnostic_sink(nullptr);
    std::vector<std::string> ours;
    // Other parts may log too, so only the connector's poll lines are kept.
    for (const auto& l : lines)
        if (l.find("[space] connector poll key=") != std::string::npos) ours.push_back(l);
    ASSERT_EQ(ours.size(), 2u);
    // The line reports the hint's own 5 seconds. The interval really stored is raised to at least
    // 30 and jittered, as checked below.
    EXPECT_NE(ours[0].find("[space] connector poll key=x::busy returned=0 next=5s reason=busy"), std::string::npos);
    EXPECT_NE(ours[1].find("[space] connector poll key=x::items returned=2 next=60s reason=legacy"), std::string::npos);
    auto busy = s.poll_state("x::busy")->interval_seconds;
    EXPECT_GE(busy, 30u);
    EXPECT_LE(busy, 35u);
    EXPECT_EQ(s.poll_state("x::quiet")->interval_seconds, 60u);
}

TEST(ConnectorSchedule, APoisonedScheduleDegrades) {
    // The interval rule runs under the lock, so a rule that throws leaves the maps mid-update.
    SpaceConnectorSchedule s([](std::string_view, const SpacePollHint&, std::uint32_t) -> std::uint64_t {
        throw std::runtime_error("failure inside the schedule");
    });
    auto t0 = runtime::Clock::time_point{} + 1000s;
    // The exception still reaches the caller; only later calls degrade.
    EXPECT_THROW(s.record_space_agent_poll_success("h::a", schedule_hint(60), 1, t0), std::runtime_error);
    // After the failure the agent is handed out as new, with streak 0, so polling goes on without
    // the stored state.
    auto jobs = s.take_due_space_agent_jobs("h", {schedule_agent("a")}, false, t0);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].empty_streak, 0u);
    EXPECT_EQ(s.next_space_connector_delay(t0), 60s);
    // The attempt is dropped without an error, and reading it back gives none.
    s.record_space_device_presence_attempt("k", t0, "a");
    EXPECT_FALSE(s.space_device_presence_attempt_state("k").has_value());
}

TEST(ConnectorSchedule, KeysAndDeviceGroups) {
    auto a = schedule_agent(" a ");
    // The URL loses its spaces and both slashes, but the agent id keeps its spaces.
    EXPECT_EQ(space_agent_poll_key(" https://h// ", a), "https://h:: a ");
    // The lifecycle key trims the id and joins with a NUL, so the length must be given: 9 bytes of
    // URL, the NUL and the "a" make 11.
    EXPECT_EQ(space_agent_lifecycle_key("https://h/", " a "), std::string("https://h\0a", 11));
    EXPECT_EQ(space_device_presence_key("https://h", schedule_agent("x", " u ", " d ")), "https://h::u::d");
    // A blank owner gives no key, and for the same reason agent z is absent from the groups below.
    EXPECT_FALSE(space_device_presence_key("https://h", schedule_agent("x", " ", "d")).has_value());
    auto groups = group_presence_agents_by_device(
        "h", {schedule_agent("c", "u", "d2"), schedule_agent("b", "u", "d1"), schedule_agent("a", "u", "d1"),
              schedule_agent("z", "", "d1")});
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups.begin()->first, "h::u::d1");
    // Agents within a group are sorted by id; b was passed before a.
    EXPECT_EQ(groups.begin()->second[0].id, "a");
    EXPECT_EQ(groups.begin()->second[1].id, "b");
}

} // namespace
} // namespace pm::space
