// space/agents/delivery_log.hpp: `delivery_log.json`, one receipt per injected delivery. A receipt
// is written before the delivery is acknowledged, so a delivery with a receipt is never injected
// again and its acknowledgement can always be repeated. Blocking.
#pragma once
#include "pm/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::space {

struct PendingSpaceDelivery;

struct SpaceDeliveryLogEntry {
    std::string delivery_id;
    std::string base_url;
    std::string registered_agent_id;
    std::string issue_id;
    std::string session_id;
    std::string message_id;
    std::int64_t instruction_revision_used = 0;
    std::optional<std::string> delivered_at;
    std::string created_at;
    std::string updated_at;
};

std::string delivery_log_text(const std::vector<SpaceDeliveryLogEntry>& entries);
Result<std::vector<SpaceDeliveryLogEntry>> delivery_log_from_text(std::string_view text);

// A missing file is an empty list.
Result<std::vector<SpaceDeliveryLogEntry>> read_delivery_log_unlocked(const std::filesystem::path& path);
bool same_receipt(const SpaceDeliveryLogEntry& entry, std::string_view base_url, std::string_view agent_id,
                  std::string_view delivery_id);
Result<std::optional<SpaceDeliveryLogEntry>> find_delivery_log_in_path(const std::filesystem::path& path,
                                                                       std::string_view base_url,
                                                                       std::string_view agent_id,
                                                                       std::string_view delivery_id);
// The first receipt of each delivery id in `entries` for this agent and base URL, whatever its state.
std::optional<SpaceDeliveryLogEntry> find_receipt(const std::vector<SpaceDeliveryLogEntry>& entries,
                                                  std::string_view base_url, std::string_view agent_id,
                                                  std::string_view delivery_id);
// Unacknowledged receipts of the agent under the base URL, in file order.
std::vector<SpaceDeliveryLogEntry> outstanding_receipts(const std::vector<SpaceDeliveryLogEntry>& entries,
                                                        std::string_view base_url, std::string_view agent_id);

// One fresh receipt per delivery (replacing any of the same identity), under the log's lock.
Result<void> record_injected_space_deliveries(const std::filesystem::path& path, std::string_view base_url,
                                              std::string_view agent_id,
                                              const std::vector<const PendingSpaceDelivery*>& deliveries,
                                              std::string_view session_id, std::string_view message_id);
// Stamps `deliveredAt` of the first matching receipt; rewrites the file even when none matches.
Result<void> update_delivery_log_delivered_at_path(const std::filesystem::path& path, std::string_view base_url,
                                                   std::string_view agent_id, std::string_view delivery_id);

} // namespace pm::space
