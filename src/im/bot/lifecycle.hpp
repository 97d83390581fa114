// im/bot/lifecycle.hpp: starting and stopping channel instances. The process's lifecycle lock
// table serialises every start, restart and stop of one channel; start_im_bot replaces and files
// a stand-alone bot; creation builds an instance under the caller's lock and permit; the shutdown
// stops one already taken out of its map.
#pragma once
#include "core/app_dirs.hpp"
#include "im/bot/bridge_start.hpp"
#include "im/bot/control_seams.hpp"
#include "im/bot/instance.hpp"
#include "im/model/bot_runtime.hpp"
#include "im/model/channel_view.hpp"
#include "im/model/health.hpp"
#include "im/model/types.hpp"
#include "im/plugin_bridge/senders.hpp"
#include "im/router/health.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace pm::sidecar {
class LifecycleSpawnPermit;
}
namespace pm::net {
class HttpClient;
}

namespace pm::im::bot {

// Key -> weak mutex: the entry lives while a handle does.
class LifecycleLockTable final : public ChannelLifecycleLocks {
public:
    std::shared_ptr<runtime::AsyncMutex> lifecycle_lock(const std::string& key) override;
    // Live entries after pruning (tests).
    std::size_t entry_count();

private:
    void prune_locked();
    std::mutex mutex_;
    std::unordered_map<std::string, std::weak_ptr<runtime::AsyncMutex>> table_;
};

// The union of both lists, ascending by bytes, each id once: the order several channel locks
// are taken in.
std::vector<std::string> agent_channel_ids_for_stop(std::vector<std::string> first, std::vector<std::string> second);

// What the creation reaches beyond the channel itself.
struct BotEnvironment {
    std::shared_ptr<plugin_bridge::BridgeSenders> bridge_senders = std::make_shared<plugin_bridge::BridgeSenders>();
    std::shared_ptr<BridgeLauncher> bridge_launcher = unavailable_bridge_launcher();
    std::shared_ptr<ChannelLifecycleLocks> locks = std::make_shared<LifecycleLockTable>();
    // The home and the data folder: config.json (restarts re-read a channel's settings from it),
    // the channels' files, the plugins' folders and a channel's fall-back workspace.
    core::AppDirs dirs;
    // The program's outbound client, through which the Telegram, DingTalk and Feishu adapters
    // send; a channel of theirs cannot start without it.
    std::shared_ptr<net::HttpClient> http;
    // Platform origins (the program's PELLOMARIX_TELEGRAM_API_URL, PELLOMARIX_DINGTALK_API_URL and
    // PELLOMARIX_FEISHU_URL); empty means the adapter's own default.
    std::string telegram_api_base;
    std::string dingtalk_api_base;
    std::string feishu_host;
    // The chat commands' writers (channel control's, handed in by the program).
    ChannelControlSeams control = ChannelControlSeams::unavailable();
    // The run's one sweep of orphaned files in the data folder.
    std::shared_ptr<OrphanSweep> orphan_sweep = std::make_shared<OrphanSweep>();
};
using BotEnvironmentPtr = std::shared_ptr<BotEnvironment>;

struct CreatedInstance {
    ImBotInstancePtr instance;
    ImBotStatus status;
};

// Builds, verifies and starts one channel; files it nowhere. `pending`: the queue of the
// instance it replaces, null for a fresh one.
awaitable<Result<CreatedInstance>> create_bot_instance_with_pending_cron_events(
    BotEnvironmentPtr env, std::shared_ptr<core::AppHandle> app, std::string bot_id, ImConfig config,
    std::optional<std::string> agent_id, sidecar::SharedSidecarState sidecars, sidecar::LifecycleSpawnPermit& permit,
    std::shared_ptr<PendingCronEvents> pending);

// Stops the running instance of `bot_id` (if any), creates a new one carrying its pending cron
// events and files it in `bots`, all under the bot's lifecycle lock.
awaitable<Result<ImBotStatus>> start_im_bot(BotEnvironmentPtr env, std::shared_ptr<core::AppHandle> app,
                                            ImBotStatePtr bots, sidecar::SharedSidecarState sidecars,
                                            std::string bot_id, ImConfig config);

// Stops an instance its owner has taken out of its map (under the channel's lifecycle lock).
awaitable<Result<void>> shutdown_bot_instance(ImBotInstancePtr instance, sidecar::SharedSidecarState sidecars,
                                              std::string bot_id);

// The data model's BotRuntime over the functions above.
std::shared_ptr<BotRuntime> make_bot_runtime(BotEnvironmentPtr env);

} // namespace pm::im::bot
