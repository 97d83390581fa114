// im/model/messages.hpp: chat kinds and the scheduled-task result that waits for a channel's
// next heartbeat turn.
#pragma once
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pm::im {

enum class ImSourceType { Private, Group };
std::string_view im_source_type_text(ImSourceType type);  // "private", "group"
Result<ImSourceType> read_im_source_type(const Json& value, std::string_view path);

// A channel holds at most this many; the oldest go first.
inline constexpr std::size_t kPendingCronEventCap = 50;

struct PendingCronEvent {
    std::string event = "cron_complete";
    std::string task_id;
    std::string content;
    std::optional<std::string> target_session_key;
    std::optional<std::string> from_session_id;
    std::optional<std::string> from_label;
    std::int64_t timestamp = 0;  // ms since the epoch, never below 0
};

// The compact form of one element of a heartbeat request's "pendingCronEvents", keys in their
// written order, absent values as null.
std::string pending_cron_event_json(const PendingCronEvent& event);

} // namespace pm::im
