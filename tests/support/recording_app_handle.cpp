/*
 * Records emits under one mutex and wakes tests that wait for them on another thread. Both emit
 * functions go through record, which files the call in events_ or, while a failure text is set,
 * puts just the event's name in failed_ and returns the error. The wait functions sleep on
 * changed_, which record signals in both cases, and readers get copies, so later emits can't
 * disturb what a test holds.
 */
#include "support/recording_app_handle.hpp"

#include <algorithm>

namespace pm::test {

Result<void> RecordingAppHandle::emit_all(const std::string& event, const nlohmann::ordered_json& payload) {
    return record("*", event, payload);
}

Result<void> RecordingAppHandle::emit_to(const std::string& window_label, const std::string& event,
                                         const nlohmann::ordered_json& payload) {
    return record(window_label, event, payload);
}

Result<void> RecordingAppHandle::record(std::string window, const std::string& event,
                                        const nlohmann::ordered_json& payload) {
    {
        std::lock_guard lock(mutex_);
        if (failure_) {
            failed_.push_back(event);
            changed_.notify_all();
            return error(*failure_);
        }
        // The payload is kept twice: nlohmann::json sorts object keys, so comparing that copy
        // ignores key order, while the ordered copy still shows it.
        events_.push_back(RecordedEvent{std::move(window), event, nlohmann::json(payload), payload});
    }
    // Signalled after the lock is released, so a woken waiter can take the mutex at once.
    changed_.notify_all();
    return ok();
}

void RecordingAppHandle::fail_with(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
}

bool RecordingAppHandle::wait_for_failed_emits(const std::string& event, std::size_t count,
                                               std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The count covers failures since the handle was made, including those before this call, and a
    // timeout returns false.
    return changed_.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count(failed_.begin(), failed_.end(), event)) >= count;
    });
}

std::vector<RecordedEvent> RecordingAppHandle::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

// The caller must hold mutex_. It isn't taken here because wait_for_events calls this from its
// predicate with the lock held, and std::mutex can't be locked twice by one thread.
std::vector<RecordedEvent> RecordingAppHandle::named_locked(const std::string& event) const {
    std::vector<RecordedEvent> out;
    for (const auto& e : events_) {
        if (e.event == event) out.push_back(e);
    }
    return out;
}

std::vector<RecordedEvent> RecordingAppHandle::events_named(const std::string& event) const {
    std::lock_guard lock(mutex_);
    return named_locked(event);
}

// Forgets recorded events only: a failure text that was set stays in force, and failed_ keeps its
// names, so counts of failed emits carry on.
void RecordingAppHandle::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

std::vector<RecordedEvent> RecordingAppHandle::wait_for_events(const std::string& event,
                                                               std::size_t count,
                                                               std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The wait's result is dropped on purpose: after a timeout the caller gets the events that did
    // arrive, possibly fewer than count.
    changed_.wait_for(lock, timeout, [&] { return named_locked(event).size() >= count; });
    return named_locked(event);
}

std::optional<RecordedEvent> RecordingAppHandle::wait_for_event(const std::string& event,
                                                                std::chrono::milliseconds timeout) const {
    auto found = wait_for_events(event, 1, timeout);
    if (found.empty()) return std::nullopt;
    return found.front();
}

} // namespace pm::test
