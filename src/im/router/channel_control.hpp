// im/router/channel_control.hpp: what channel control asks of a running channel beyond its health
// record and session router: when it started, its bind code, the live cells its sessions run
// with, and its group admission parts. A bot instance is seen through it by control_view_of
// (im/control/control_view.hpp); a test channel may implement it beside ChannelParts.
#pragma once
#include "im/adapter/adapter.hpp"
#include "im/adapter/message_buffer.hpp"
#include "im/model/channel_view.hpp"
#include "im/model/types.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pm::im {

// The cells of one running channel that snapshots read and a reload writes (shared with it).
struct ChannelLiveCells {
    SharedCellPtr<std::string> runtime_type;
    SharedCellPtr<std::optional<JsonValue>> runtime_config;
    SharedCellPtr<std::optional<std::string>> model;
    SharedCellPtr<std::optional<std::string>> mcp_servers_json;
    SharedCellPtr<std::optional<JsonValue>> provider_env;
    SharedCellPtr<std::string> permission_mode;
};

// A group history buffer shared by a channel's tasks; `history` only while `mutex` is held.
struct SharedGroupHistory {
    runtime::AsyncMutex mutex;
    GroupHistoryBuffer history;
};

class ChannelControlView {
public:
    virtual ~ChannelControlView() = default;
    virtual runtime::Clock::time_point started_at() const = 0;
    virtual std::string bind_code() const = 0;
    // The provider id of the configuration the channel started with.
    virtual std::optional<std::string> started_provider_id() const = 0;
    virtual ChannelLiveCells live_cells() const = 0;
    // True for "always", false for "mention".
    virtual SharedCellPtr<bool> group_activation_always() const = 0;
    virtual SharedCellPtr<std::vector<GroupPermission>> group_permissions() const = 0;
    virtual std::shared_ptr<SharedGroupHistory> group_history() const = 0;
    virtual std::shared_ptr<AnyAdapter> adapter() const = 0;
};

} // namespace pm::im
