#include "space/agents/delivery_log.hpp"

#include "core/utils/file_io.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "pm/strings.hpp"
#include "space/account/session.hpp"
#include "space/agents/delivery.hpp"

#include <algorithm>

namespace pm::space {

namespace fs = std::filesystem;

namespace {

Result<SpaceDeliveryLogEntry> log_entry_from_json(const Json& value, const std::string& path) {
    JsonFields r(value, path);
    PM_TRY_VOID(r.check_object());
    SpaceDeliveryLogEntry e;
    e.delivery_id = PM_TRY(r.string("deliveryId"));
    if (PM_TRY(r.presence("baseUrl")) != JsonPresence::absent) e.base_url = PM_TRY(r.string("baseUrl"));
    e.registered_agent_id = PM_TRY(r.string("registeredAgentId"));
    e.issue_id = PM_TRY(r.string("issueId"));
    e.session_id = PM_TRY(r.string("sessionId"));
    e.message_id = PM_TRY(r.string("messageId"));
    if (PM_TRY(r.presence("instructionRevisionUsed")) != JsonPresence::absent)
        e.instruction_revision_used = PM_TRY(r.int64("instructionRevisionUsed"));
    e.delivered_at = PM_TRY(r.opt_string("deliveredAt"));
    e.created_at = PM_TRY(r.string("createdAt"));
    e.updated_at = PM_TRY(r.string("updatedAt"));
    return e;
}

OrderedJson log_entry_to_json(const SpaceDeliveryLogEntry& e) {
    OrderedJson out = OrderedJson::object();
    out["deliveryId"] = e.delivery_id;
    out["baseUrl"] = e.base_url;
    out["registeredAgentId"] = e.registered_agent_id;
    out["issueId"] = e.issue_id;
    out["sessionId"] = e.session_id;
    out["messageId"] = e.message_id;
    out["instructionRevisionUsed"] = e.instruction_revision_used;
    out["deliveredAt"] = e.delivered_at ? OrderedJson(*e.delivered_at) : OrderedJson(nullptr);
    out["createdAt"] = e.created_at;
    out["updatedAt"] = e.updated_at;
    return out;
}

// One read-modify-write of the log under `delivery_log.lock`.
template <class Change>
Result<void> log_locked_change(const fs::path& path, Change&& change) {
    return with_json_file_lock(path, [&]() -> Result<void> {
        auto entries = PM_TRY(read_delivery_log_unlocked(path));
        change(entries);
        auto text = delivery_log_text(entries);
        return write_private_bytes_unlocked(path, text);
    });
}

} // namespace

constexpr std::string_view kDeliveryLogFile = "Space delivery log file";

std::string delivery_log_text(const std::vector<SpaceDeliveryLogEntry>& entries) {
    OrderedJson items = OrderedJson::array();
    for (const auto& e : entries) items.push_back(log_entry_to_json(e));
    return items_file_text(std::move(items));
}

Result<std::vector<SpaceDeliveryLogEntry>> delivery_log_from_text(std::string_view text) {
    std::vector<SpaceDeliveryLogEntry> out;
    PM_TRY_VOID(read_items_text(text, kDeliveryLogFile, false, [&](const Json& item, const std::string& path) -> Result<void> {
        out.push_back(PM_TRY(log_entry_from_json(item, path)));
        return ok();
    }));
    return out;
}

Result<std::vector<SpaceDeliveryLogEntry>> read_delivery_log_unlocked(const fs::path& path) {
    auto text = PM_TRY(read_items_file_unlocked(path, kDeliveryLogFile));
    if (!text) return std::vector<SpaceDeliveryLogEntry>{};
    return delivery_log_from_text(*text);
}

bool same_receipt(const SpaceDeliveryLogEntry& e, std::string_view base_url, std::string_view agent_id,
                  std::string_view delivery_id) {
    return e.delivery_id == delivery_id && e.registered_agent_id == agent_id && space_base_urls_equal(e.base_url, base_url);
}

std::optional<SpaceDeliveryLogEntry> find_receipt(const std::vector<SpaceDeliveryLogEntry>& entries,
                                                  std::string_view base_url, std::string_view agent_id,
                                                  std::string_view delivery_id) {
    for (const auto& e : entries)
        if (same_receipt(e, base_url, agent_id, delivery_id)) return e;
    return std::nullopt;
}

Result<std::optional<SpaceDeliveryLogEntry>> find_delivery_log_in_path(const fs::path& path, std::string_view base_url,
                                                                       std::string_view agent_id,
                                                                       std::string_view delivery_id) {
    auto entries = PM_TRY(read_delivery_log_unlocked(path));
    return find_receipt(entries, base_url, agent_id, delivery_id);
}

std::vector<SpaceDeliveryLogEntry> outstanding_receipts(const std::vector<SpaceDeliveryLogEntry>& entries,
                                                        std::string_view base_url, std::string_view agent_id) {
    std::vector<SpaceDeliveryLogEntry> out;
    for (const auto& e : entries)
        if (!e.delivered_at && e.registered_agent_id == agent_id && space_base_urls_equal(e.base_url, base_url))
            out.push_back(e);
    return out;
}

Result<void> record_injected_space_deliveries(const fs::path& path, std::string_view base_url, std::string_view agent_id,
                                              const std::vector<const PendingSpaceDelivery*>& deliveries,
                                              std::string_view session_id, std::string_view message_id) {
    auto now = space_now_text();
    std::vector<SpaceDeliveryLogEntry> fresh;
    for (const auto* d : deliveries) {
        SpaceDeliveryLogEntry e;
        e.delivery_id = d->id;
        e.base_url = std::string(base_url);
        e.registered_agent_id = std::string(agent_id);
        e.issue_id = d->issue_id;
        e.session_id = std::string(session_id);
        e.message_id = std::string(message_id);
        e.instruction_revision_used = d->instruction_revision_used;
        e.created_at = now;
        e.updated_at = now;
        fresh.push_back(std::move(e));
    }
    return log_locked_change(path, [&](std::vector<SpaceDeliveryLogEntry>& entries) {
        std::erase_if(entries, [&](const SpaceDeliveryLogEntry& old) {
            return std::any_of(fresh.begin(), fresh.end(), [&](const SpaceDeliveryLogEntry& n) {
                return same_receipt(old, n.base_url, n.registered_agent_id, n.delivery_id);
            });
        });
        entries.insert(entries.end(), fresh.begin(), fresh.end());
    });
}

Result<void> update_delivery_log_delivered_at_path(const fs::path& path, std::string_view base_url,
                                                   std::string_view agent_id, std::string_view delivery_id) {
    return log_locked_change(path, [&](std::vector<SpaceDeliveryLogEntry>& entries) {
        for (auto& e : entries) {
            if (!same_receipt(e, base_url, agent_id, delivery_id)) continue;
            e.delivered_at = space_now_text();
            e.updated_at = space_now_text();
            break;
        }
    });
}

} // namespace pm::space
