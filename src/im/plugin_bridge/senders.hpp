// im/plugin_bridge/senders.hpp: the registry of running plugin channels: bot id -> the channel's
// inbox, the plugin it runs and its bridge's process id. Inbound pushes look their inbox
// up here; removal and restarts ask which channels use a plugin.
#pragma once
#include "im/adapter/inbox.hpp"
#include "im/model/messages.hpp"
#include "runtime/channel.hpp"
#include "runtime/sync.hpp"

#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace pm::im::plugin_bridge {

struct BridgeSenderEntry {
    // The plugin directory's name (a channel's openclawPluginId when set, else its type's id).
    std::string plugin_id;
    // The channel's inbox: a pushed message is answered once the inbox holds it.
    std::shared_ptr<ChannelInbox> inbox;
    // The bridge process; only it (or its descendants) may push messages for this bot.
    pid_t bridge_pid = 0;
};

class BridgeSenders {
public:
    // Replaces (and drops) an entry the bot id had.
    runtime::awaitable<void> register_bridge_sender(std::string bot_id, BridgeSenderEntry entry);
    runtime::awaitable<void> unregister_bridge_sender(std::string bot_id);
    // A copy of the entry; the caller sends after the registry lock is released.
    runtime::awaitable<std::optional<BridgeSenderEntry>> lookup(std::string bot_id);
    runtime::awaitable<bool> is_plugin_in_use(std::string plugin_id);
    runtime::awaitable<std::vector<std::string>> get_bot_ids_using_plugin(std::string plugin_id);

private:
    runtime::AsyncMutex mutex_;
    std::unordered_map<std::string, BridgeSenderEntry> entries_;
};

} // namespace pm::im::plugin_bridge
