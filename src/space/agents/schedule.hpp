// space/agents/schedule.hpp: who the connector polls and when: per-agent due times that follow the
// server's hint with a deterministic jitter, back off after errors and count empty polls; agents
// woken on demand; and the once-a-minute memory of device presence reports. In memory only.
#pragma once
#include "runtime/poison.hpp"
#include "runtime/runtime.hpp"
#include "space/agents/record.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pm::space {

struct SpacePollHint;

struct SpaceAgentPollJob {
    LocalRegisteredAgent agent;
    std::string poll_key;
    std::uint32_t empty_streak = 0;
};

struct SpaceDevicePresenceAttempt {
    std::optional<std::string> failed_agent_id;
    runtime::Clock::time_point attempted_at;
};

// The base URL trimmed, trailing "/" removed.
std::string space_scope_base(std::string_view base_url);
std::string space_agent_poll_key(std::string_view base_url, const LocalRegisteredAgent& agent);
std::optional<std::string> space_device_presence_key(std::string_view base_url, const LocalRegisteredAgent& agent);
// Base, a NUL, the trimmed agent id.
std::string space_agent_lifecycle_key(std::string_view base_url, std::string_view agent_id);
// Presence key -> the agents of that device, keys ascending, each group by id ascending.
std::map<std::string, std::vector<LocalRegisteredAgent>> group_presence_agents_by_device(
    std::string_view base_url, const std::vector<LocalRegisteredAgent>& agents);

// The delay a successful poll sets: the hint's seconds jittered by the poll key and streak.
std::uint64_t space_poll_interval_seconds(std::string_view poll_key, const SpacePollHint& hint, std::uint32_t new_streak);

// Every operation holds the mutex for its own duration only. After a holder failed inside it,
// the operations degrade instead of failing (everyone due, 60 s, nothing recorded).
class SpaceConnectorSchedule {
public:
    using TimePoint = runtime::Clock::time_point;
    // The delay a successful poll sets; it runs under the schedule's lock.
    using IntervalRule = std::function<std::uint64_t(std::string_view poll_key, const SpacePollHint& hint,
                                                     std::uint32_t new_streak)>;

    explicit SpaceConnectorSchedule(IntervalRule interval = space_poll_interval_seconds);

    std::vector<SpaceAgentPollJob> take_due_space_agent_jobs(std::string_view base_url,
                                                             const std::vector<LocalRegisteredAgent>& agents, bool force,
                                                             TimePoint now);
    runtime::Duration next_space_connector_delay(TimePoint now);
    void record_space_agent_poll_success(const std::string& poll_key, const SpacePollHint& hint, std::size_t returned,
                                         TimePoint now);
    void record_space_agent_poll_error(const std::string& poll_key, TimePoint now);
    void reset_space_connector_schedule();
    void mark_woken(const std::string& agent_id);
    std::optional<SpaceDevicePresenceAttempt> space_device_presence_attempt_state(const std::string& key);
    void record_space_device_presence_attempt(const std::string& key, TimePoint at, std::optional<std::string> failed_agent_id);

    // Tests: the stored interval and streak of a key.
    struct PollState {
        TimePoint next_due;
        std::uint64_t interval_seconds = 60;
        std::uint32_t empty_streak = 0;
    };
    std::optional<PollState> poll_state(const std::string& key);
    std::size_t poll_state_count();
    std::size_t presence_count();

private:
    struct Maps {
        std::map<std::string, PollState> polls;
        std::set<std::string> woken;
        std::map<std::string, SpaceDevicePresenceAttempt> presence;
    };
    IntervalRule interval_;
    runtime::Poisonable<Maps> maps_;
};

} // namespace pm::space
