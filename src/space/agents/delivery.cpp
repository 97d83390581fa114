#include "space/agents/delivery.hpp"

#include "core/utils/unicode_text.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"

#include <charconv>
#include <memory>

namespace pm::space {

namespace {

std::string delivery_trim(std::string_view value) { return std::string(core::text::trim(value)); }

// Present and null, or a string that is not blank.
bool delivery_null_or_non_blank(const Json* value) {
    if (!value) return false;
    if (value->is_null()) return true;
    return value->is_string() && !delivery_trim(value->get_ref<const std::string&>()).empty();
}

bool delivery_null_or_string(const Json* value) { return value && (value->is_null() || value->is_string()); }

} // namespace

std::string_view delivery_kind_text(SpaceIssueDeliveryKind kind) {
    switch (kind) {
    case SpaceIssueDeliveryKind::subscription: return "subscription";
    case SpaceIssueDeliveryKind::assignment: return "assignment";
    case SpaceIssueDeliveryKind::claim_followup: return "claim_followup";
    }
    return "assignment";
}

std::string_view delivery_reason_text(SpaceIssueDeliveryReason reason) {
    switch (reason) {
    case SpaceIssueDeliveryReason::issue_update: return "issue_update";
    case SpaceIssueDeliveryReason::subscription_backfill: return "subscription_backfill";
    case SpaceIssueDeliveryReason::scope_reevaluation: return "scope_reevaluation";
    }
    return "issue_update";
}

Result<SpaceIssueDeliveryKind> parse_delivery_kind(std::string_view value) {
    auto t = delivery_trim(value);
    if (t == "subscription") return SpaceIssueDeliveryKind::subscription;
    if (t == "assignment") return SpaceIssueDeliveryKind::assignment;
    if (t == "claim_followup") return SpaceIssueDeliveryKind::claim_followup;
    return error("Unsupported Space deliveryKind '" + t + "'; leaving delivery pending");
}

Result<SpaceIssueDeliveryReason> parse_delivery_reason(std::string_view value) {
    auto t = delivery_trim(value);
    if (t == "issue_update") return SpaceIssueDeliveryReason::issue_update;
    if (t == "subscription_backfill") return SpaceIssueDeliveryReason::subscription_backfill;
    if (t == "scope_reevaluation") return SpaceIssueDeliveryReason::scope_reevaluation;
    return error("Unsupported Space deliveryReason '" + t + "'; leaving delivery pending");
}

std::optional<std::string> PendingSpaceDelivery::target_session() const {
    if (!target_session_id) return std::nullopt;
    auto t = delivery_trim(*target_session_id);
    if (t.empty()) return std::nullopt;
    return t;
}

Result<std::string> required_value_string(const Json& value, std::string_view key) {
    const Json* m = json_member(value, key);
    if (!m || !m->is_string()) return error("Space API response missing " + std::string(key));
    return m->get<std::string>();
}

Result<std::string> required_non_empty_value_string(const Json& value, std::string_view key) {
    const Json* m = json_member(value, key);
    if (m && m->is_string()) {
        auto t = delivery_trim(m->get_ref<const std::string&>());
        if (!t.empty()) return t;
    }
    return error("Space API response missing or invalid " + std::string(key));
}

Result<std::optional<std::string>> required_nullable_value_string(const Json& value, std::string_view key) {
    const Json* m = json_member(value, key);
    if (m && m->is_null()) return std::optional<std::string>{};
    if (m && m->is_string()) {
        auto t = delivery_trim(m->get_ref<const std::string&>());
        if (!t.empty()) return std::optional<std::string>(t);
    }
    return error("Space API response missing explicit nullable " + std::string(key));
}

std::optional<std::string> optional_value_string(const Json& value, std::string_view key) {
    const Json* m = json_member(value, key);
    if (!m || !m->is_string()) return std::nullopt;
    auto t = delivery_trim(m->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return t;
}

std::optional<std::vector<std::string>> value_string_array(const Json& value, std::string_view key) {
    const Json* m = json_member(value, key);
    if (!m || !m->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : *m) {
        if (!item.is_string()) continue;
        auto t = delivery_trim(item.get_ref<const std::string&>());
        if (!t.empty()) out.push_back(std::move(t));
    }
    return out;
}

Result<PendingSpaceDelivery> parse_pending_space_delivery(const Json& delivery, const Json& issue_meta,
                                                          const Json& goal_meta, const Json& source_update,
                                                          const SpaceDeliveryPackageContext& context) {
    PendingSpaceDelivery d;
    d.id = PM_TRY(required_non_empty_value_string(delivery, "id"));
    const std::string& id = d.id;
    auto fail = [&](std::string_view before, std::string_view after) {
        return error(std::string(before) + id + std::string(after));
    };
    const Json* version = json_member(delivery, "protocolVersion");
    if (!version || !json_is_integer(*version) || json_int64_member(delivery, "protocolVersion") != 2)
        return fail("Space delivery ", " is not protocol v2");
    const Json* status = json_member(delivery, "status");
    if (!status || !status->is_string() || status->get_ref<const std::string&>() != "pending")
        return fail("Space delivery ", " is not pending; refusing to inject it");
    auto space_id = PM_TRY(required_value_string(delivery, "spaceId"));
    if (space_id != context.space_id) return fail("Space delivery ", " identity does not match its poll package");
    auto agent_id = PM_TRY(required_value_string(delivery, "registeredAgentId"));
    if (agent_id != context.registered_agent_id) return fail("Space delivery ", " identity does not match its poll package");
    d.issue_id = PM_TRY(required_non_empty_value_string(delivery, "issueId"));

    if (!issue_meta.is_object()) return fail("Space delivery ", " has invalid issueMeta");
    if (PM_TRY(required_non_empty_value_string(issue_meta, "id")) != d.issue_id)
        return fail("Space delivery ", " has mismatched issueMeta");
    auto number = json_int64_member(issue_meta, "number");
    if (!number || *number <= 0) return fail("Space delivery ", " has invalid issueMeta.number");
    d.issue_number = *number;
    d.issue_title = PM_TRY(required_non_empty_value_string(issue_meta, "title"));
    d.issue_state = PM_TRY(required_non_empty_value_string(issue_meta, "state"));
    PM_TRY(required_non_empty_value_string(issue_meta, "updatedAt"));

    const Json* assignee = json_member(issue_meta, "assignee");
    if (!assignee || !(assignee->is_null() || assignee->is_object()))
        return fail("Space delivery ", " is missing explicit issueMeta.assignee");
    if (assignee->is_object()) {
        PM_TRY(required_non_empty_value_string(*assignee, "id"));
        auto type = PM_TRY(required_non_empty_value_string(*assignee, "type"));
        if (type != "registered_agent" && type != "user") return fail("Space delivery ", " has invalid issueMeta.assignee.type");
        if (!delivery_null_or_string(json_member(*assignee, "name")))
            return fail("Space delivery ", " has invalid issueMeta.assignee.name");
        d.assignee = *assignee;
    }

    auto kind_text = PM_TRY(required_value_string(delivery, "deliveryKind"));
    auto reason_text = PM_TRY(required_value_string(delivery, "deliveryReason"));
    d.kind = PM_TRY(parse_delivery_kind(kind_text));
    d.reason = PM_TRY(parse_delivery_reason(reason_text));
    if (d.kind != SpaceIssueDeliveryKind::subscription && d.reason != SpaceIssueDeliveryReason::issue_update)
        return error("Space " + std::string(delivery_kind_text(d.kind)) + " delivery " + id + " has an invalid routing reason");

    d.subscription_id = PM_TRY(required_nullable_value_string(delivery, "subscriptionId"));
    d.claim_id = PM_TRY(required_nullable_value_string(delivery, "claimId"));
    d.target_session_id = PM_TRY(required_nullable_value_string(delivery, "targetSessionId"));
    if ((d.kind == SpaceIssueDeliveryKind::subscription) != d.subscription_id.has_value())
        return fail("Space delivery ", " has an invalid Subscription witness");
    if (d.kind == SpaceIssueDeliveryKind::claim_followup) {
        if (!d.claim_id) return fail("Space follow-up delivery ", " is missing claimId");
    } else {
        if (d.claim_id) return fail("Space delivery ", " has a claimId outside claim_followup");
        if (d.target_session_id) return fail("Space delivery ", " has a targetSessionId outside claim_followup");
    }
    d.source_issue_update_id = PM_TRY(required_non_empty_value_string(delivery, "sourceIssueUpdateId"));

    if (!source_update.is_object()) return fail("Space delivery ", " has invalid sourceUpdate");
    if (PM_TRY(required_non_empty_value_string(source_update, "id")) != d.source_issue_update_id)
        return fail("Space delivery ", " has mismatched sourceUpdate");
    auto update_version = json_int64_member(source_update, "version");
    if (!update_version || *update_version <= 0) return fail("Space delivery ", " has invalid sourceUpdate.version");
    PM_TRY(required_non_empty_value_string(source_update, "type"));
    PM_TRY(required_non_empty_value_string(source_update, "createdAt"));
    const Json* actor = json_member(source_update, "actor");
    if (!actor || !actor->is_object()) return fail("Space delivery ", " has invalid sourceUpdate.actor");
    auto actor_type = PM_TRY(required_non_empty_value_string(*actor, "type"));
    if (actor_type != "registered_agent" && actor_type != "system" && actor_type != "user")
        return fail("Space delivery ", " has invalid sourceUpdate.actor.type");
    if (actor_type == "system") {
        if (!delivery_null_or_non_blank(json_member(*actor, "id")))
            return fail("Space delivery ", " has invalid sourceUpdate.actor.id");
    } else {
        PM_TRY(required_non_empty_value_string(*actor, "id"));
    }
    if (!delivery_null_or_string(json_member(*actor, "name")))
        return fail("Space delivery ", " has invalid sourceUpdate.actor.name");
    if (!delivery_null_or_non_blank(json_member(source_update, "commentId")))
        return fail("Space delivery ", " has invalid sourceUpdate.commentId");
    const Json* attachments = json_member(source_update, "attachmentIds");
    bool attachments_ok = attachments && attachments->is_array();
    if (attachments_ok)
        for (const auto& item : *attachments)
            if (!item.is_string()) attachments_ok = false;
    if (!attachments_ok) return fail("Space delivery ", " has invalid sourceUpdate.attachmentIds");

    auto from = json_int64_member(delivery, "fromNotificationVersionExclusive");
    if (!from) return error("Space delivery is missing its lower version boundary");
    auto to = json_int64_member(delivery, "toNotificationVersionInclusive");
    if (!to) return error("Space delivery is missing its upper version boundary");
    if (*from < 0 || *from > *to) return fail("Space delivery ", " has an invalid version range");
    d.from_version = *from;
    d.to_version = *to;

    if (goal_meta.is_object()) {
        d.goal_id = PM_TRY(required_non_empty_value_string(goal_meta, "id"));
        d.goal_path = PM_TRY(required_non_empty_value_string(goal_meta, "path"));
        PM_TRY(required_non_empty_value_string(goal_meta, "title"));
    } else if (!goal_meta.is_null()) {
        return fail("Space delivery ", " has invalid goalMeta");
    }
    PM_TRY(required_non_empty_value_string(delivery, "createdAt"));
    d.source_update = std::make_shared<const Json>(source_update);
    d.instruction_revision_used = context.instruction_revision;
    return d;
}

SpacePollHint space_poll_hint_from_data(const Json& data) {
    SpacePollHint hint;
    const Json* poll = json_member(data, "poll");
    if (!poll || !poll->is_object()) return hint;
    hint.present = true;
    std::optional<std::uint64_t> read;
    if (const Json* next = json_member(*poll, "nextAfterSeconds")) {
        if (json_is_integer(*next)) {
            if (next->is_number_unsigned()) read = next->get<std::uint64_t>();
            else if (next->get<std::int64_t>() >= 0) read = static_cast<std::uint64_t>(next->get<std::int64_t>());
        } else if (next->is_string()) {
            auto t = delivery_trim(next->get_ref<const std::string&>());
            std::string_view digits = t;
            if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
            std::uint64_t value = 0;
            if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
                auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
                if (ec == std::errc() && end == digits.data() + digits.size()) read = value;
            }
        }
    }
    if (read) hint.next_after_seconds = std::clamp<std::uint64_t>(*read, 30, 600);
    if (const Json* reason = json_member(*poll, "reason"); reason && reason->is_string()) {
        auto t = delivery_trim(reason->get_ref<const std::string&>());
        if (!t.empty()) hint.reason = t;
    }
    return hint;
}

} // namespace pm::space
