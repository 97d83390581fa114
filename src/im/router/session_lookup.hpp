// im/router/session_lookup.hpp: where an agent session is bound to a chat: live, in the routers
// of the running channels, or as configured, in the health records of every configured channel.
#pragma once
#include "im/adapter/adapter.hpp"
#include "im/model/messages.hpp"
#include "im/router/session_router.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pm::im {

struct SessionChannelTarget {
    std::string chat_id;
    std::string channel_id;
    AnyAdapter adapter;
    ImSourceType source_type = ImSourceType::Private;
};

struct ChannelSnapshot {
    std::string channel_id;
    AnyAdapter adapter;
    SessionRouterHandle router;
};

awaitable<std::optional<SessionChannelTarget>> find_in_snapshots(std::vector<ChannelSnapshot> snapshots,
                                                                 std::string session_id);

// Sorted, distinct; re-read from config.json and each configured channel's state.json. A channel
// whose ids cannot form a path is skipped.
std::vector<std::string> configured_bound_session_ids(const std::filesystem::path& data_dir);
bool configured_session_binding_exists(const std::filesystem::path& data_dir, const std::string& session_id);

} // namespace pm::im
