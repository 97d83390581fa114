// im/model/bot_runtime.hpp: what the data model asks of the bot runtime (building, starting,
// stopping and restarting channel instances) and of the channel lifecycle locks, as installable
// interfaces; plus the rest of the IM runtime the model calls into. Until the runtime is built
// in, the defaults refuse to create anything.
#pragma once
#include "im/model/channel_view.hpp"
#include "im/model/health.hpp"
#include "im/model/types.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pm::core {
class AppHandle;
}
namespace pm::sidecar {
class SidecarRegistry;
class LifecycleSpawnPermit;
}

namespace pm::im {

using AppHandlePtr = std::shared_ptr<core::AppHandle>;
using SidecarsPtr = std::shared_ptr<sidecar::SidecarRegistry>;

inline constexpr std::string_view kBotRuntimeUnavailable = "IM bot runtime is not available in this build";

struct CreatedBotInstance {
    ChannelViewPtr instance;
    ImBotStatus status;
};

class BotRuntime {
public:
    virtual ~BotRuntime() = default;
    // Under the bot's lifecycle lock: stops an instance running under `bot_id`, takes a spawn
    // permit, creates the instance and files it in `bots`.
    virtual runtime::awaitable<Result<ImBotStatus>> start_im_bot(AppHandlePtr app, ImBotStatePtr bots, SidecarsPtr sidecars,
                                                                 std::string bot_id, ImConfig config) = 0;
    // Builds and starts one channel's instance under the caller's permit; files it nowhere.
    // `pending`: the queue of a replaced instance to carry over, null for a fresh one.
    virtual runtime::awaitable<Result<CreatedBotInstance>> create_bot_instance(
        AppHandlePtr app, SidecarsPtr sidecars, sidecar::LifecycleSpawnPermit& permit, std::string channel_id,
        ImConfig config, std::optional<std::string> agent_id, std::shared_ptr<PendingCronEvents> pending) = 0;
    // Stops an instance already taken out of its map, waiting up to 10 s for its loop.
    virtual runtime::awaitable<Result<void>> shutdown_bot_instance(ChannelInstance instance, SidecarsPtr sidecars,
                                                                   std::string channel_id) = 0;
    // Under the channel's lifecycle lock: re-reads its start configuration, replaces the running
    // instance (pending results carried over) and re-files it. False when nothing was restarted.
    virtual runtime::awaitable<Result<bool>> restart_agent_channel_instance(AppHandlePtr app, AgentStatePtr agents,
                                                                            SidecarsPtr sidecars, std::string agent_id,
                                                                            std::string channel_id) = 0;
};
// Creating and starting fail with kBotRuntimeUnavailable, stopping succeeds, restarting answers false.
std::shared_ptr<BotRuntime> unavailable_bot_runtime();

// "legacy:<botId>" and "agent:<agentId>:channel:<channelId>".
std::string legacy_bot_lifecycle_key(std::string_view bot_id);
std::string agent_channel_lifecycle_key(std::string_view agent_id, std::string_view channel_id);

// The process's channel lifecycle locks: whoever starts or stops a bot or a channel holds its
// key's mutex meanwhile. Taken before the agent or bot map lock.
class ChannelLifecycleLocks {
public:
    virtual ~ChannelLifecycleLocks() = default;
    // The shared mutex registered under `key`, created on first use.
    virtual std::shared_ptr<runtime::AsyncMutex> lifecycle_lock(const std::string& key) = 0;
    std::shared_ptr<runtime::AsyncMutex> agent_channel_lifecycle_lock(std::string_view agent_id,
                                                                      std::string_view channel_id) {
        return lifecycle_lock(agent_channel_lifecycle_key(agent_id, channel_id));
    }
};
// A table of its own, on a core::KeyedLifecycleRegistry.
std::shared_ptr<ChannelLifecycleLocks> keyed_channel_lifecycle_locks();

// Whether now lies inside a heartbeat window.
using ActiveHoursCheck = std::function<bool(const ActiveHours&)>;
// Answers "inside" for every window.
ActiveHoursCheck always_inside_active_hours();

// The IM runtime pieces the data model's background work calls, installed once at start-up.
struct ImRuntimeServices {
    std::shared_ptr<BotRuntime> bots = unavailable_bot_runtime();
    std::shared_ptr<ChannelLifecycleLocks> locks = keyed_channel_lifecycle_locks();
    ActiveHoursCheck in_active_hours = always_inside_active_hours();
};

} // namespace pm::im
