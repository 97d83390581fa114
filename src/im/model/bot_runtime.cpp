#include "im/model/bot_runtime.hpp"

#include "core/keyed_lifecycle.hpp"
#include "im/model/running.hpp"
#include "sidecar/shutdown.hpp"

namespace pm::im {

namespace {

class UnavailableBotRuntime final : public BotRuntime {
public:
    runtime::awaitable<Result<ImBotStatus>> start_im_bot(AppHandlePtr, ImBotStatePtr, SidecarsPtr, std::string,
                                                         ImConfig) override {
        co_return error(std::string(kBotRuntimeUnavailable));
    }
    runtime::awaitable<Result<CreatedBotInstance>> create_bot_instance(AppHandlePtr, SidecarsPtr,
                                                                       sidecar::LifecycleSpawnPermit&, std::string,
                                                                       ImConfig, std::optional<std::string>,
                                                                       std::shared_ptr<PendingCronEvents>) override {
        co_return error(std::string(kBotRuntimeUnavailable));
    }
    runtime::awaitable<Result<void>> shutdown_bot_instance(ChannelInstance, SidecarsPtr, std::string) override {
        // Success lets a caller that stops an instance carry on with its own cleanup.
        co_return ok();
    }
    runtime::awaitable<Result<bool>> restart_agent_channel_instance(AppHandlePtr, AgentStatePtr, SidecarsPtr,
                                                                    std::string, std::string) override {
        // False is a normal result, not an error: nothing was restarted.
        co_return false;
    }
};

class KeyedChannelLifecycleLocks final : public ChannelLifecycleLocks {
public:
    std::shared_ptr<runtime::AsyncMutex> lifecycle_lock(const std::string& key) override {
        // One key is asked for, so the front entry is its mutex; equal keys must yield the same
        // mutex for callers to exclude each other.
        return registry_.locks_for({key}).front();
    }

private:
    core::KeyedLifecycleRegistry registry_;
};

} // namespace

std::shared_ptr<BotRuntime> unavailable_bot_runtime() { return std::make_shared<UnavailableBotRuntime>(); }

// The differing prefixes keep a bot and an agent channel with equal ids on separate locks.
std::string legacy_bot_lifecycle_key(std::string_view bot_id) { return "legacy:" + std::string(bot_id); }

std::string agent_channel_lifecycle_key(std::string_view agent_id, std::string_view channel_id) {
    return "agent:" + std::string(agent_id) + ":channel:" + std::string(channel_id);
}

std::shared_ptr<ChannelLifecycleLocks> keyed_channel_lifecycle_locks() {
    // Each call makes a separate table, so holders of two tables do not block each other, even on
    // equal keys.
    return std::make_shared<KeyedChannelLifecycleLocks>();
}

ActiveHoursCheck always_inside_active_hours() {
    return [](const ActiveHours&) { return true; };
}

} // namespace pm::im
