// A recording AppHandle for tests: keeps every emitted (window or "*", event, payload), can be
// told to fail, and lets a test wait for an event sent from another thread.
#pragma once
#include "core/app_handle.hpp"
#include "pm/json.hpp"
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pm::test {

struct RecordedEvent {
    std::string window;  // "*" for emit_all
    std::string event;
    nlohmann::json payload;
    nlohmann::ordered_json ordered_payload;  // as emitted, with its key order
};

class RecordingAppHandle : public core::AppHandle {
public:
    Result<void> emit_all(const std::string& event, const nlohmann::ordered_json& payload) override;
    Result<void> emit_to(const std::string& window_label, const std::string& event,
                         const nlohmann::ordered_json& payload) override;

    // Every later emit fails with this text (and is not recorded); nullopt emits again.
    void fail_with(std::optional<std::string> error);
    // Waits until at least `count` emits of `event` have failed that way.
    bool wait_for_failed_emits(const std::string& event, std::size_t count,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    std::vector<RecordedEvent> events() const;
    std::vector<RecordedEvent> events_named(const std::string& event) const;
    void clear();

    // Waits until at least `count` events named `event` were recorded; returns them all.
    std::vector<RecordedEvent> wait_for_events(const std::string& event, std::size_t count,
                                               std::chrono::milliseconds timeout =
                                                   std::chrono::seconds(5)) const;
    // The first event named `event`, waiting for it up to `timeout`.
    std::optional<RecordedEvent> wait_for_event(const std::string& event,
                                                std::chrono::milliseconds timeout =
                                                    std::chrono::seconds(5)) const;

private:
    Result<void> record(std::string window, const std::string& event, const nlohmann::ordered_json& payload);
    std::vector<RecordedEvent> named_locked(const std::string& event) const;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<RecordedEvent> events_;
    std::optional<std::string> failure_;
    std::vector<std::string> failed_;  // names of the events whose emit failed
};

} // namespace pm::test
