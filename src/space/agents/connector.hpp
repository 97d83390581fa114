// space/agents/connector.hpp: the background connector that brings Issue deliveries to this
// device's Registered Agents. One per program, in the shared state: its schedule, its wake signal
// (remembers one wake), its pass permit (passes never overlap) and the agents' lifecycle locks.
// A pass polls each due agent, merges its instruction, injects the deliveries into sessions
// through the inbox, writes each receipt and only then acknowledges it, and reports presence.
#pragma once
#include "core/keyed_lifecycle.hpp"
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "sidecar/registry.hpp"
#include "space/agents/delivery.hpp"
#include "space/agents/schedule.hpp"
#include "space/agents/store.hpp"
#include "tasks/inbox/types.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pm::desktop {
enum class Locale;
}

namespace pm::space {

class SpaceCloud;

struct SpaceProcessDeliveryResult {
    std::uint64_t processed = 0;
    std::uint64_t delivered = 0;
    std::vector<std::string> errors;
};
// {"processed","delivered","errors"}.
OrderedJson process_result_to_json(const SpaceProcessDeliveryResult& result);

struct PolledSpaceAgentDeliveries {
    std::vector<Json> items;
    SpaceDeliveryPackageContext context;
    SpacePollHint hint;
};
// The strict check of one poll reply's data for this agent.
Result<PolledSpaceAgentDeliveries> check_polled_deliveries(const Json& data, const LocalRegisteredAgent& agent);

struct SpaceDeliveryCounts {
    std::uint64_t processed = 0;
    std::uint64_t delivered = 0;
};

struct SpaceDeliveryAdmission {
    LocalRegisteredAgent agent;
    std::string session_id;
    std::string message_id;
    std::size_t taken = 1;
};

// The inbox's outcome as a debug text: "SessionNotFound", "DeliveryFailed { reason: \"…\" }", ….
std::string deliver_outcome_debug(const tasks::inbox::DeliverOutcome& outcome);

class SpaceConnector {
public:
    using Delivery = std::function<runtime::awaitable<tasks::inbox::DeliverOutcome>(tasks::inbox::PendingInboxMessage,
                                                                                   std::optional<std::string>)>;
    // The UI language's locale, read at each injection.
    using LocaleSource = std::function<desktop::Locale()>;
    // `delivery` hands a batch to the inbox; the program's is inbox_delivery. Without `locale`,
    // the UI language of the cloud's data folder's config.json.
    SpaceConnector(std::shared_ptr<const SpaceCloud> cloud, Delivery delivery, LocaleSource locale = {});
    SpaceConnector(const SpaceConnector&) = delete;
    SpaceConnector& operator=(const SpaceConnector&) = delete;

    const SpaceCloud& cloud() const { return *cloud_; }
    SpaceConnectorSchedule& schedule() { return schedule_; }

    runtime::awaitable<core::KeyedLifecycleGuard> acquire_space_agent_lifecycle(std::string base_url, std::string agent_id);
    // Marks the agent due at once and wakes the loop. Never fails.
    void wake_space_connector_for_agent(const std::string& agent_id);
    void wake();
    runtime::awaitable<void> wait_for_space_connector_wake(runtime::Duration delay);

    runtime::awaitable<Result<SpaceProcessDeliveryResult>> process_due_deliveries(bool force);
    // The endless loop; the first check of the switch happens at once.
    runtime::awaitable<void> run_loop();
    // Spawns the loop once, when the service is available in this build; false otherwise.
    bool start_space_connector();

    // ---- The steps of a pass ----
    runtime::awaitable<Result<PolledSpaceAgentDeliveries>> poll_agent_deliveries(std::string base_url, SpaceAgentPollJob job);
    runtime::awaitable<Result<void>> touch_agent_device_presence(std::string base_url, LocalRegisteredAgent agent);
    runtime::awaitable<Result<void>> mark_delivery_delivered(std::string base_url, LocalRegisteredAgent agent,
                                                             std::string delivery_id, std::string session_id,
                                                             std::int64_t instruction_revision);
    runtime::awaitable<void> replay_unacknowledged_delivery_receipts(std::filesystem::path log, std::string base_url,
                                                                     LocalRegisteredAgent agent);
    runtime::awaitable<Result<SpaceDeliveryCounts>> process_agent_deliveries(std::string base_url,
                                                                            std::filesystem::path agents_file,
                                                                            std::filesystem::path log,
                                                                            LocalRegisteredAgent agent,
                                                                            std::vector<Json> items,
                                                                            SpaceDeliveryPackageContext context);
    runtime::awaitable<Result<std::optional<SpaceDeliveryAdmission>>> admit_single_space_delivery(
        std::string base_url, LocalRegisteredAgent agent, std::filesystem::path agents_file,
        SpaceDeliveryPackageContext context, PendingSpaceDelivery delivery);
    runtime::awaitable<Result<std::optional<SpaceDeliveryAdmission>>> admit_subscription_deliveries(
        std::string base_url, LocalRegisteredAgent agent, std::filesystem::path agents_file,
        SpaceDeliveryPackageContext context, std::vector<PendingSpaceDelivery> deliveries);
    // The inbox message id, or why the batch could not be injected.
    runtime::awaitable<Result<std::string>> deliver_space_deliveries(std::string session_id,
                                                                     std::vector<PendingSpaceDelivery> deliveries,
                                                                     LocalRegisteredAgent agent,
                                                                     SpaceDeliveryPackageContext context);
    runtime::awaitable<Result<void>> mark_recorded_space_delivery_delivered(std::filesystem::path log, std::string base_url,
                                                                            LocalRegisteredAgent agent,
                                                                            PendingSpaceDelivery delivery,
                                                                            std::string session_id);

private:
    runtime::awaitable<void> presence_phase(const std::string& base_url,
                                            const std::map<std::string, std::vector<LocalRegisteredAgent>>& groups,
                                            const std::set<std::string>& active_keys);

    std::shared_ptr<const SpaceCloud> cloud_;
    SpaceConnectorSchedule schedule_;
    runtime::Notify wake_;
    runtime::AsyncMutex pass_permit_;
    core::KeyedLifecycleRegistry lifecycles_;
    std::atomic<bool> started_{false};
    Delivery delivery_;
    LocaleSource locale_;
};

// The inbox hand-off through the sidecars: delivered, or the session resumed first.
SpaceConnector::Delivery inbox_delivery(sidecar::SharedSidecarState sidecars);

} // namespace pm::space
