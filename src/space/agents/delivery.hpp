// space/agents/delivery.hpp: one pending Issue delivery of a poll, checked strictly before
// anything is written, injected or acknowledged; the reply readers every Dazo Zerer reply is read
// with; the poll package context; and the server's polling hint.
#pragma once
#include "pm/json.hpp"  // JSON values as members need the whole type
#include "pm/result.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::space {

enum class SpaceIssueDeliveryKind { subscription, assignment, claim_followup };
enum class SpaceIssueDeliveryReason { issue_update, subscription_backfill, scope_reevaluation };
std::string_view delivery_kind_text(SpaceIssueDeliveryKind kind);
std::string_view delivery_reason_text(SpaceIssueDeliveryReason reason);
Result<SpaceIssueDeliveryKind> parse_delivery_kind(std::string_view text);
Result<SpaceIssueDeliveryReason> parse_delivery_reason(std::string_view text);

// What one poll reply says about its Space and its agent.
struct SpaceDeliveryPackageContext {
    std::string space_id;
    std::string space_name;
    std::string space_slug;
    std::string registered_agent_id;
    std::string registered_agent_display_name;
    std::optional<std::string> instruction;
    std::int64_t instruction_revision = 0;
};

struct PendingSpaceDelivery {
    std::string id;
    std::string issue_id;
    std::optional<std::int64_t> issue_number;
    std::string issue_title;
    std::string issue_state;
    std::optional<Json> assignee;  // an object
    SpaceIssueDeliveryKind kind = SpaceIssueDeliveryKind::assignment;
    SpaceIssueDeliveryReason reason = SpaceIssueDeliveryReason::issue_update;
    std::optional<std::string> subscription_id;
    std::optional<std::string> claim_id;
    std::optional<std::string> target_session_id;
    std::string source_issue_update_id;
    std::shared_ptr<const Json> source_update;  // the whole object
    std::optional<std::string> goal_id;
    std::optional<std::string> goal_path;
    std::int64_t from_version = 0;
    std::int64_t to_version = 0;
    std::int64_t instruction_revision_used = 0;

    // The target session, trimmed, when one is set.
    std::optional<std::string> target_session() const;
};

Result<PendingSpaceDelivery> parse_pending_space_delivery(const Json& delivery, const Json& issue_meta,
                                                          const Json& goal_meta, const Json& source_update,
                                                          const SpaceDeliveryPackageContext& context);

// ---- Reply readers ----
Result<std::string> required_value_string(const Json& value, std::string_view key);
Result<std::string> required_non_empty_value_string(const Json& value, std::string_view key);
Result<std::optional<std::string>> required_nullable_value_string(const Json& value, std::string_view key);
std::optional<std::string> optional_value_string(const Json& value, std::string_view key);
std::optional<std::vector<std::string>> value_string_array(const Json& value, std::string_view key);

struct SpacePollHint {
    bool present = false;
    std::uint64_t next_after_seconds = 60;
    std::optional<std::string> reason;
};
SpacePollHint space_poll_hint_from_data(const Json& data);

} // namespace pm::space
