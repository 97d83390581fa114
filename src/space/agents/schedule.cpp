/*
 * Builds the keys that tell agents and devices apart, computes jittered poll delays, and keeps the
 * in-memory maps that decide who is due. take_due_space_agent_jobs hands out jobs without moving
 * their due times; the record_space_agent_poll_success or record_space_agent_poll_error call after
 * a poll does that, under the same poll key. next_space_connector_delay reads the same due times
 * to say how long a caller can wait. Polls, wake-ups and presence attempts share one lock, and
 * taking jobs also prunes all three to the agents passed in.
 */
#include "space/agents/schedule.hpp"

#include "core/logger.hpp"
#include "core/utils/unicode_text.hpp"
#include "pm/crypto.hpp"
#include "space/agents/delivery.hpp"

#include <algorithm>
#include <utility>

namespace pm::space {

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kDefaultIntervalSeconds = 60;
constexpr std::uint32_t kMaxEmptyStreak = 1000;

std::string schedule_trim(std::string_view value) { return std::string(core::text::trim(value)); }

// Low byte first whatever the machine's own byte order, so the hash input is the same everywhere:
// 258 in 4 bytes is 02 01 00 00. `count` must not exceed 8, since a shift by 64 bits or more is
// undefined.
std::string schedule_le_bytes(std::uint64_t value, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return out;
}

} // namespace

std::string space_scope_base(std::string_view base_url) {
    std::string base = schedule_trim(base_url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::string space_agent_poll_key(std::string_view base_url, const LocalRegisteredAgent& agent) {
    return space_scope_base(base_url) + "::" + agent.id;
}

// Owner and device are both needed; if either is absent or blank there is no key, and
// group_presence_agents_by_device leaves the agent out.
std::optional<std::string> space_device_presence_key(std::string_view base_url, const LocalRegisteredAgent& agent) {
    auto owner = trimmed_non_blank(agent.owner_user_id);
    auto device = trimmed_non_blank(agent.device_id);
    if (!owner || !device) return std::nullopt;
    return space_scope_base(base_url) + "::" + *owner + "::" + *device;
}

std::string space_agent_lifecycle_key(std::string_view base_url, std::string_view agent_id) {
    std::string key = space_scope_base(base_url);
    // Pushed as a character because appending the literal "\0" as a C string would add nothing.
    key.push_back('\0');
    key += schedule_trim(agent_id);
    return key;
}

std::map<std::string, std::vector<LocalRegisteredAgent>> group_presence_agents_by_device(
    std::string_view base_url, const std::vector<LocalRegisteredAgent>& agents) {
    std::map<std::string, std::vector<LocalRegisteredAgent>> groups;
    for (const auto& agent : agents)
        if (auto key = space_device_presence_key(base_url, agent)) groups[*key].push_back(agent);
    for (auto& [key, group] : groups)
        std::stable_sort(group.begin(), group.end(),
                         [](const LocalRegisteredAgent& a, const LocalRegisteredAgent& b) { return a.id < b.id; });
    return groups;
}

std::uint64_t space_poll_interval_seconds(std::string_view poll_key, const SpacePollHint& hint, std::uint32_t new_streak) {
    // Without a hint the seconds pass through as they are, with neither clamp nor jitter.
    if (!hint.present) return hint.next_after_seconds;
    std::uint64_t base = std::clamp<std::uint64_t>(hint.next_after_seconds, 30, 600);
    std::string input(poll_key);
    input += schedule_le_bytes(new_streak, 4);
    input += schedule_le_bytes(base, 8);
    auto digest = sha256_bytes(input);
    // The first two digest bytes form a number from 0 to 65535, and its remainder by 31 gives 85
    // to 115 percent. The same key, streak and base thus repeat the same delay, while different
    // agents tend to spread out.
    std::uint64_t v = static_cast<unsigned char>(digest[0]) | (static_cast<unsigned>(static_cast<unsigned char>(digest[1])) << 8);
    std::uint64_t percent = 85 + v % 31;
    // Rounds up to whole seconds: base 31 at 101 percent is 31310 thousandths, plus 999, divided
    // by 1000, so 32. The last clamp matters at the ends: base 30 at 85 percent gives 26 and is
    // raised to 30.
    std::uint64_t delay = (base * percent * 1000 / 100 + 999) / 1000;
    return std::clamp<std::uint64_t>(delay, 30, 600);
}

// `interval` must hold a callable: an empty std::function throws when
// record_space_agent_poll_success calls it.
SpaceConnectorSchedule::SpaceConnectorSchedule(IntervalRule interval) : interval_(std::move(interval)) {}

// `agents` must be the full current list, because state for an agent missing from it is dropped
// and starts afresh when the agent returns. Until a result is recorded, a repeated call yields the
// due agents again, though not those taken only for a wake-up.
std::vector<SpaceAgentPollJob> SpaceConnectorSchedule::take_due_space_agent_jobs(
    std::string_view base_url, const std::vector<LocalRegisteredAgent>& agents, bool force, TimePoint now) {
    std::set<std::string> keys, ids, presence_keys;
    for (const auto& a : agents) {
        keys.insert(space_agent_poll_key(base_url, a));
        ids.insert(a.id);
        if (auto p = space_device_presence_key(base_url, a)) presence_keys.insert(*p);
    }
    std::vector<SpaceAgentPollJob> jobs;
    auto locked = maps_.lock();
    if (!locked) {
        for (const auto& a : agents) jobs.push_back({a, space_agent_poll_key(base_url, a), 0});
        return jobs;
    }
    auto& m = **locked;
    std::erase_if(m.polls, [&](const auto& entry) { return !keys.contains(entry.first); });
    std::erase_if(m.woken, [&](const std::string& id) { return !ids.contains(id); });
    std::erase_if(m.presence, [&](const auto& entry) { return !presence_keys.contains(entry.first); });
    for (const auto& a : agents) {
        // Consumed even when the agent is due anyway, so the wake-up does not cause a second poll
        // later.
        bool woken = m.woken.erase(a.id) > 0;
        auto key = space_agent_poll_key(base_url, a);
        // An agent seen for the first time is due at `now` and so is taken at once; try_emplace
        // leaves the state of a known agent alone.
        auto [it, inserted] = m.polls.try_emplace(key, PollState{now, kDefaultIntervalSeconds, 0});
        if (woken || force || now >= it->second.next_due) jobs.push_back({a, key, it->second.empty_streak});
    }
    return jobs;
}

runtime::Duration SpaceConnectorSchedule::next_space_connector_delay(TimePoint now) {
    auto locked = maps_.lock();
    if (!locked) return 60s;
    auto& m = **locked;
    // A pending wake-up outranks the due times. An id that matches no agent keeps the delay at
    // zero until take_due_space_agent_jobs prunes it.
    if (!m.woken.empty()) return runtime::Duration::zero();
    if (m.polls.empty()) return 60s;
    runtime::Duration best = runtime::Duration::max();
    for (const auto& [key, state] : m.polls)
        best = std::min(best, state.next_due <= now ? runtime::Duration::zero() : runtime::Duration(state.next_due - now));
    return best;
}

void SpaceConnectorSchedule::record_space_agent_poll_success(const std::string& poll_key, const SpacePollHint& hint,
                                                             std::size_t returned, TimePoint now) {
    {
        auto locked = maps_.lock();
        if (!locked) return;
        auto& m = **locked;
        std::uint32_t old = 0;
        if (auto it = m.polls.find(poll_key); it != m.polls.end()) old = it->second.empty_streak;
        // Any returned item resets the streak; an empty poll adds one, up to 1000. The UINT32_MAX
        // test keeps the addition from wrapping to 0.
        std::uint32_t streak = returned > 0 ? 0 : std::min<std::uint32_t>(old == UINT32_MAX ? old : old + 1, kMaxEmptyStreak);
        auto delay = interval_(poll_key, hint, streak);
        m.polls[poll_key] = PollState{now + std::chrono::seconds(delay), delay, streak};
    }
    // An empty poll with a 60-second hint stays out of the log; the rest are logged after the lock
    // is released.
    if (returned == 0 && hint.next_after_seconds == 60) return;
    core::unified_log(core::LogLevel::Info, "[space] connector poll key=" + poll_key + " returned=" + std::to_string(returned) +
                                                " next=" + std::to_string(hint.next_after_seconds) +
                                                "s reason=" + hint.reason.value_or("legacy"));
}

void SpaceConnectorSchedule::record_space_agent_poll_error(const std::string& poll_key, TimePoint now) {
    auto locked = maps_.lock();
    if (!locked) return;
    auto& m = **locked;
    std::uint64_t interval = kDefaultIntervalSeconds;
    std::uint32_t streak = 0;
    if (auto it = m.polls.find(poll_key); it != m.polls.end()) {
        interval = it->second.interval_seconds;
        streak = it->second.empty_streak;
    }
    // Doubles the last interval within 30 to 300 seconds: 60 gives 120, then 240, then 300.
    // Testing for more than 150 first also keeps the product from overflowing. The streak is
    // carried over, since a failed poll does not show whether it was empty.
    std::uint64_t next = interval < 15 ? 30 : (interval > 150 ? 300 : std::min<std::uint64_t>(interval * 2, 300));
    m.polls[poll_key] = PollState{now + std::chrono::seconds(next), next, streak};
}

void SpaceConnectorSchedule::reset_space_connector_schedule() {
    auto locked = maps_.lock();
    if (!locked) return;
    **locked = Maps{};
}

void SpaceConnectorSchedule::mark_woken(const std::string& agent_id) {
    auto locked = maps_.lock();
    if (!locked) return;
    (*locked)->woken.insert(agent_id);
}

// Nothing means either no recorded attempt or an unusable lock; the caller cannot tell which.
std::optional<SpaceDevicePresenceAttempt> SpaceConnectorSchedule::space_device_presence_attempt_state(const std::string& key) {
    auto locked = maps_.lock();
    if (!locked) return std::nullopt;
    auto& m = **locked;
    if (auto it = m.presence.find(key); it != m.presence.end()) return it->second;
    return std::nullopt;
}

void SpaceConnectorSchedule::record_space_device_presence_attempt(const std::string& key, TimePoint at,
                                                                  std::optional<std::string> failed_agent_id) {
    auto locked = maps_.lock();
    if (!locked) return;
    (*locked)->presence[key] = SpaceDevicePresenceAttempt{std::move(failed_agent_id), at};
}

std::optional<SpaceConnectorSchedule::PollState> SpaceConnectorSchedule::poll_state(const std::string& key) {
    auto locked = maps_.lock();
    if (!locked) return std::nullopt;
    auto& m = **locked;
    if (auto it = m.polls.find(key); it != m.polls.end()) return it->second;
    return std::nullopt;
}

std::size_t SpaceConnectorSchedule::poll_state_count() {
    auto locked = maps_.lock();
    return locked ? (*locked)->polls.size() : 0;
}

std::size_t SpaceConnectorSchedule::presence_count() {
    auto locked = maps_.lock();
    return locked ? (*locked)->presence.size() : 0;
}

} // namespace pm::space
