/*
 * Polls a Space server for issue deliveries on behalf of local agents, injects them as inbox
 * messages into agent sessions and acknowledges them. run_loop repeats process_due_deliveries,
 * which holds one permit while it picks due agents, replays unfinished acknowledgements, polls,
 * merges the agent contract, delivers and finally touches device presence. A delivery is injected,
 * written to the delivery log, acknowledged and then marked in the log, in that order, so once the
 * log has it a later pass can acknowledge without injecting again. Agent records are read again
 * under a per-agent guard just before injection.
 */
#include "space/agents/connector.hpp"

#include "core/app_dirs.hpp"
#include "core/config_io.hpp"
#include "core/logger.hpp"
#include "desktop/i18n.hpp"
#include "pm/ids.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "pm/strings.hpp"
#include "pm/time_text.hpp"
#include "space/account/capability.hpp"
#include "space/account/cloud_client.hpp"
#include "space/account/envelope.hpp"
#include "space/account/session.hpp"
#include "space/agents/delivery_log.hpp"
#include "space/agents/prompt.hpp"
#include "tasks/inbox/deliver.hpp"

#include <set>

namespace pm::space {

namespace fs = std::filesystem;
using core::LogLevel;
using core::unified_log;
using runtime::awaitable;
using namespace std::chrono_literals;

namespace {

// Reads the configured language from disk on each call, so a changed setting applies to the next
// message. The system locale is passed along for effective_locale to weigh against it.
desktop::Locale connector_default_locale(const core::AppDirs& dirs, desktop::Locale system) {
    return desktop::effective_locale(desktop::current_ui_language(core::config_json_path(dirs.home_data())), system);
}

std::string connector_error_entry(const LocalRegisteredAgent& agent, const std::string& text) {
    return agent.display_name + ": " + text;
}

// Accepts a null pointer, so the result of json_member can be passed in unchecked. A missing
// value, a non-integer and an out-of-range number all come back as nullopt.
std::optional<std::int64_t> connector_int64(const Json* value) {
    if (!value || !json_is_integer(*value)) return std::nullopt;
    // Without this check 9223372036854775808, one above INT64_MAX, would turn negative in the
    // conversion below.
    if (value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
    return value->get<std::int64_t>();
}

// Describes a whole batch through its first delivery; the others show only in deliveryCount. Three
// subscriptions give the ids and title of the first and a count of 3. The list must not be empty,
// since front() on an empty vector is undefined; deliver_space_deliveries checks that beforehand.
Json delivery_event_object(const std::string& event_id, const std::string& session_id, const std::string& created_at,
                           const std::vector<PendingSpaceDelivery>& deliveries,
                           const SpaceDeliveryPackageContext& context) {
    const auto& d = deliveries.front();
    Json e = Json::object();
    e["version"] = 2;
    e["type"] = "space.issue_delivery";
    e["eventId"] = event_id;
    e["sourceSessionId"] = "brantovo-space";
    e["sourceLabel"] = "Brantovo Space";
    e["targetSessionId"] = session_id;
    e["createdAt"] = created_at;
    e["deliveryId"] = d.id;
    e["deliveryKind"] = std::string(delivery_kind_text(d.kind));
    e["deliveryReason"] = std::string(delivery_reason_text(d.reason));
    e["spaceId"] = context.space_id;
    e["registeredAgentId"] = context.registered_agent_id;
    e["claimId"] = json_or_null(d.claim_id);
    e["issueId"] = d.issue_id;
    // A missing number is written as null rather than left out, so the key is present in the event
    // either way.
    e["issueNumber"] = d.issue_number ? Json(*d.issue_number) : Json(nullptr);
    e["issueTitle"] = d.issue_title;
    e["issueState"] = d.issue_state;
    e["goalId"] = json_or_null(d.goal_id);
    e["goalPathLabel"] = json_or_null(d.goal_path);
    e["sourceIssueUpdateId"] = d.source_issue_update_id;
    e["fromNotificationVersionExclusive"] = d.from_version;
    e["toNotificationVersionInclusive"] = d.to_version;
    e["protocolVersion"] = 2;
    e["instructionRevision"] = context.instruction_revision;
    e["assignee"] = d.assignee ? *d.assignee : Json(nullptr);
    e["deliveryCount"] = deliveries.size();
    return e;
}

} // namespace

// Errors travel beside the counts, so a pass in which one agent failed still reports what was
// delivered for the others.
OrderedJson process_result_to_json(const SpaceProcessDeliveryResult& result) {
    OrderedJson out = OrderedJson::object();
    out["processed"] = result.processed;
    out["delivered"] = result.delivered;
    out["errors"] = result.errors;
    return out;
}

// Gives the outcome a one-line text form for the error built in deliver_space_deliveries. The
// reason is quoted and escaped, so it stays distinct from the text around it.
std::string deliver_outcome_debug(const tasks::inbox::DeliverOutcome& outcome) {
    using S = tasks::inbox::DeliverOutcome::Status;
    auto quoted = [](const std::string& reason) {
        // Backslashes are doubled before quotes are escaped. In the reverse order the backslash
        // added in front of a quote would itself be doubled.
        return "{ reason: \"" + replace_all(replace_all(reason, "\\", "\\\\"), "\"", "\\\"") + "\" }";
    };
    switch (outcome.status) {
    case S::delivered: return "Delivered { message_id: \"" + outcome.message_id + "\" }";
    case S::session_not_found: return "SessionNotFound";
    case S::delivery_failed: return "DeliveryFailed " + quoted(outcome.reason);
    case S::rejected: return "Rejected " + quoted(outcome.reason);
    }
    // Reached only if status holds a value outside the four cases above.
    return "SessionNotFound";
}

// Checks the envelope of a poll reply before anything in it is used; a fault here rejects the
// whole reply. Single items are not examined, because process_agent_deliveries can skip a bad one
// and go on with the rest.
Result<PolledSpaceAgentDeliveries> check_polled_deliveries(const Json& data, const LocalRegisteredAgent& agent) {
    const Json* version = json_member(data, "protocolVersion");
    // A version that is not an integer yields nullopt, which also compares unequal to 2 and is
    // refused.
    if (!version || connector_int64(version) != 2) return error("Space delivery poll did not return protocol v2");
    const Json* space = json_member(data, "space");
    if (!space || !space->is_object()) return error("Space delivery poll is missing its Space context");
    const Json* registered = json_member(data, "registeredAgent");
    if (!registered || !registered->is_object()) return error("Space delivery poll is missing its Registered Agent context");
    PolledSpaceAgentDeliveries out;
    auto& c = out.context;
    c.space_id = PM_TRY(required_value_string(*space, "id"));
    c.registered_agent_id = PM_TRY(required_value_string(*registered, "id"));
    // Both ids must match the agent that polled. Otherwise deliveries meant for another agent or
    // Space could end up in this agent's session.
    if (c.space_id != agent.space_id || c.registered_agent_id != agent.id)
        return error("Space delivery poll identity does not match the local Agent binding");
    auto revision = connector_int64(json_member(*registered, "instructionRevision"));
    if (!revision) return error("Space delivery poll is missing instructionRevision");
    if (*revision < 0) return error("Space delivery poll returned an invalid instructionRevision");
    c.instruction_revision = *revision;
    const Json* instruction = json_member(*registered, "instruction");
    // Revision and instruction must agree: 0 goes with an explicit null, a non-zero revision with
    // a string. Revision 0 with text, revision 3 with null, and a reply without the instruction
    // member all end in the error branch.
    if (instruction && instruction->is_null() && *revision == 0) {
        c.instruction.reset();
    } else if (instruction && instruction->is_string() && *revision != 0) {
        c.instruction = PM_TRY(normalize_registered_agent_instruction(instruction->get_ref<const std::string&>()));
    } else {
        return error("Space delivery poll returned an inconsistent instruction snapshot");
    }
    const Json* items = json_member(data, "items");
    if (!items || !items->is_array()) return error("Space delivery poll is missing its delivery items");
    out.items.assign(items->begin(), items->end());
    out.hint = space_poll_hint_from_data(data);
    c.space_name = PM_TRY(required_value_string(*space, "name"));
    c.space_slug = PM_TRY(required_value_string(*space, "slug"));
    c.registered_agent_display_name = PM_TRY(required_value_string(*registered, "displayName"));
    return out;
}

// Adapts the inbox delivery to the connector's callback type. The inner coroutine reads sidecars
// from the lambda object, not from its own frame, so the returned callback must stay alive until a
// delivery started through it has finished.
SpaceConnector::Delivery inbox_delivery(sidecar::SharedSidecarState sidecars) {
    return [sidecars = std::move(sidecars)](tasks::inbox::PendingInboxMessage message,
                                            std::optional<std::string> workspace) -> awaitable<tasks::inbox::DeliverOutcome> {
        co_return co_await tasks::inbox::deliver_with_resume(sidecars, std::move(message), std::move(workspace));
    };
}

// The delivery callback and the locale source are injected, which lets a caller replace either
// one. The cloud pointer must not be null when no locale source is given, as the fallback reads
// from it at once.
SpaceConnector::SpaceConnector(std::shared_ptr<const SpaceCloud> cloud, Delivery delivery, LocaleSource locale)
    : cloud_(std::move(cloud)), delivery_(std::move(delivery)), locale_(std::move(locale)) {
    if (!locale_)
        locale_ = [dirs = cloud_->dirs(), system = cloud_->system_locale()] { return connector_default_locale(dirs, system); };
}

// The key combines server URL and agent id. The lock lasts as long as the caller keeps the
// returned guard, so the guard's scope decides which steps are protected.
awaitable<core::KeyedLifecycleGuard> SpaceConnector::acquire_space_agent_lifecycle(std::string base_url, std::string agent_id) {
    co_return co_await lifecycles_.acquire({space_agent_lifecycle_key(base_url, agent_id)});
}

// Marks the agent before notifying. With the order reversed, the loop could wake and choose its
// jobs before the mark is there.
void SpaceConnector::wake_space_connector_for_agent(const std::string& agent_id) {
    schedule_.mark_woken(agent_id);
    wake_.notify_one();
}

// Ends the current wait without marking an agent as woken, so the next pass picks from the
// schedule as it stands.
void SpaceConnector::wake() { wake_.notify_one(); }

// Returns on a wake or when the delay runs out. The result of the timeout is dropped because the
// caller goes on the same way in both cases.
awaitable<void> SpaceConnector::wait_for_space_connector_wake(runtime::Duration delay) {
    if (delay <= runtime::Duration::zero()) {
        // Still consume a remembered wake, so it does not end the next real wait early.
        (void)co_await runtime::with_timeout(wake_.notified(), runtime::Duration::zero());
        co_return;
    }
    (void)co_await runtime::with_timeout(wake_.notified(), runtime::scaled(delay));
}

// Returns true only for the call that launches the loop. The capability is tested first, so a
// refusal leaves started_ unset and a later call can still succeed. The loop uses this object and
// has no exit, so the connector has to outlive it.
bool SpaceConnector::start_space_connector() {
    if (!cloud_->capability().available) return false;
    // The atomic exchange lets one of two simultaneous callers through, which prevents a second
    // loop.
    if (started_.exchange(true)) return false;
    runtime::spawn(run_loop(), "space-connector");
    return true;
}

awaitable<void> SpaceConnector::run_loop() {
    for (;;) {
        // Tested on each round, so switching the feature on or off takes effect without starting
        // the loop again. While it is off, the loop looks again after a wake or the 60-second
        // wait.
        bool enabled = co_await runtime::blocking([this] { return team_space_runtime_enabled(cloud_->dirs()); });
        if (!enabled) {
            co_await wait_for_space_connector_wake(60s);
            continue;
        }
        auto result = co_await process_due_deliveries(false);
        // A failed pass is logged and the loop carries on; one that processed nothing and had no
        // errors leaves no log line.
        if (!result) {
            unified_log(LogLevel::Warn, "[space] connector tick failed: " + result.error());
        } else if (result->processed > 0 || !result->errors.empty()) {
            unified_log(LogLevel::Info, "[space] connector tick processed=" + std::to_string(result->processed) +
                                            " delivered=" + std::to_string(result->delivered) +
                                            " errors=" + std::to_string(result->errors.size()));
        }
        // The delay is computed after the pass, because the poll results recorded during it change
        // when the next agent is due.
        co_await wait_for_space_connector_wake(schedule_.next_space_connector_delay(runtime::now()));
    }
}

// Runs one full pass. Failures while setting up end it with an error; once polling has begun, the
// failure of one agent goes into result.errors and the next agent still gets its turn.
awaitable<Result<SpaceProcessDeliveryResult>> SpaceConnector::process_due_deliveries(bool force) {
    // Held to the end of the pass, so a forced pass and the loop cannot overlap. Two overlapping
    // passes could both miss a receipt for the same delivery and inject it twice.
    auto permit = co_await pass_permit_.lock();
    SpaceProcessDeliveryResult result;
    // Checked again here because time may have passed while waiting for the permit. Being disabled
    // is not an error: the caller gets zero counts.
    bool enabled = co_await runtime::blocking([this] { return team_space_runtime_enabled(cloud_->dirs()); });
    if (!enabled) {
        schedule_.reset_space_connector_schedule();
        co_return result;
    }
    // The worker lambdas capture this shared_ptr copy, so they hold the cloud object themselves
    // while they run.
    auto cloud = cloud_;
    auto scope =
        co_await runtime::blocking([cloud] { return space_runtime_scope(cloud->capability(), cloud->dirs()); });
    if (!scope) {
        schedule_.reset_space_connector_schedule();
        co_return error(scope.error());
    }
    // The scope pairs the server URL with its directory. Both the agent list and the delivery log
    // live in that directory, so they belong to the same scope.
    const std::string base_url = scope->first;
    const fs::path agents_file = scope->second / "registered_agents.json";
    const fs::path log = scope->second / "delivery_log.json";
    auto runnable = co_await runtime::blocking(
        [cloud, scope = *scope] { return read_current_runnable_local_agents_for_scope(*cloud, scope); });
    if (!runnable) {
        schedule_.reset_space_connector_schedule();
        co_return error(runnable.error());
    }
    std::vector<LocalRegisteredAgent> agents;
    // Makes sure an agent has a delivery session before it can be polled. Unlike a poll failure, a
    // failure here ends the pass for all agents.
    for (auto& agent : *runnable) {
        auto ensured = co_await runtime::blocking(
            [agent, agents_file] { return ensure_agent_delivery_session_at_path(agent, agents_file); });
        if (!ensured) {
            schedule_.reset_space_connector_schedule();
            co_return error(ensured.error());
        }
        agents.push_back(std::move(*ensured));
    }
    // Groups are built from all runnable agents, not just the due ones, so presence_phase can fall
    // back to a group member that was not polled in this pass.
    auto groups = group_presence_agents_by_device(base_url, agents);
    auto jobs = schedule_.take_due_space_agent_jobs(base_url, agents, force, runtime::now());
    // With no agent due the pass ends before the presence phase, so presence is touched only in
    // passes that had something to poll.
    if (jobs.empty()) co_return result;
    std::set<std::string> active_keys;
    for (auto& job : jobs) {
        // Runs before the poll, so deliveries injected earlier can be acknowledged before the
        // server is asked what is still pending.
        co_await replay_unacknowledged_delivery_receipts(log, base_url, job.agent);
        auto polled = co_await poll_agent_deliveries(base_url, job);
        if (!polled) {
            schedule_.record_space_agent_poll_error(job.poll_key, runtime::now());
            unified_log(LogLevel::Warn, "[space] delivery poll failed for agent " + job.agent.id + ": " + polled.error());
            result.errors.push_back(connector_error_entry(job.agent, polled.error()));
            continue;
        }
        // The poll counts as a success as soon as the reply passes its checks. Trouble with the
        // items later does not turn it into a poll error for the schedule.
        schedule_.record_space_agent_poll_success(job.poll_key, polled->hint, polled->items.size(), runtime::now());
        Result<std::optional<LocalRegisteredAgent>> merged = std::optional<LocalRegisteredAgent>{};
        {
            // The guard covers just the merge into the agents file. It must be released at the
            // closing brace, because the admit steps in process_agent_deliveries take the guard
            // for the same key.
            auto guard = co_await acquire_space_agent_lifecycle(base_url, job.agent.id);
            merged = co_await runtime::blocking([agent = job.agent, context = polled->context, agents_file] {
                return merge_polled_agent_contract_at_path(agent, context.instruction, context.instruction_revision,
                                                           agents_file);
            });
        }
        if (!merged) {
            unified_log(LogLevel::Warn,
                        "[space] failed to merge Agent contract snapshot " + job.agent.id + ": " + merged.error());
            result.errors.push_back(connector_error_entry(job.agent, merged.error()));
            continue;
        }
        // An empty result without an error means there is no agent to go on with; its items are
        // neither injected nor acknowledged.
        if (!*merged) continue;
        LocalRegisteredAgent agent = std::move(**merged);
        // The key is added before the items are processed, so a device still gets its presence
        // touch when the poll worked but a delivery failed.
        if (agent.status == "active")
            if (auto key = space_device_presence_key(base_url, agent)) active_keys.insert(*key);
        // Also called for an agent that is not active. Items with a receipt can still be
        // acknowledged then, while the admit steps refuse new injections.
        auto counts = co_await process_agent_deliveries(base_url, agents_file, log, agent, std::move(polled->items),
                                                        polled->context);
        if (!counts) {
            unified_log(LogLevel::Warn, "[space] delivery processing failed for agent " + agent.id + ": " + counts.error());
            result.errors.push_back(connector_error_entry(agent, counts.error()));
            continue;
        }
        result.processed += counts->processed;
        result.delivered += counts->delivered;
    }
    // Comes after the job loop because active_keys is complete only then.
    co_await presence_phase(base_url, groups, active_keys);
    co_return result;
}

// Sends one touch per device group rather than one per agent, and only for groups with an active
// agent polled in this pass. A failure is recorded and logged but does not affect the result of
// the pass.
awaitable<void> SpaceConnector::presence_phase(const std::string& base_url,
                                               const std::map<std::string, std::vector<LocalRegisteredAgent>>& groups,
                                               const std::set<std::string>& active_keys) {
    for (const auto& [key, group] : groups) {
        if (!active_keys.contains(key) || group.empty()) continue;
        auto now = runtime::now();
        auto last = schedule_.space_device_presence_attempt_state(key);
        // The age is cut to whole seconds: 59.9 seconds counts as 59 and is skipped, 60 goes
        // ahead. Failed attempts count too, since both branches below record the time.
        if (last && std::chrono::duration_cast<std::chrono::seconds>(now - last->attempted_at).count() < 60) continue;
        const LocalRegisteredAgent* chosen = &group.front();
        // After a failure the first agent with another id is tried. In a group of A and B, a
        // failure of A leads to B and a failure of B back to A; a group of one tries the same
        // agent again.
        if (last && last->failed_agent_id) {
            for (const auto& a : group)
                if (a.id != *last->failed_agent_id) {
                    chosen = &a;
                    break;
                }
        }
        auto touched = co_await touch_agent_device_presence(base_url, *chosen);
        if (touched) {
            // Clears the failed agent, so the next attempt starts from the front of the group
            // again. The recorded time is from before the request, so its duration counts towards
            // the 60 seconds.
            schedule_.record_space_device_presence_attempt(key, now, std::nullopt);
        } else {
            schedule_.record_space_device_presence_attempt(key, now, chosen->id);
            unified_log(LogLevel::Warn, "[space] connector presence touch failed for device-bound agent " + chosen->id +
                                            ": " + touched.error());
        }
    }
}

// Asks for at most 20 pending items, so a longer backlog needs several polls. The request carries
// the agent's own token, and the reply is checked against that same agent before it is returned.
awaitable<Result<PolledSpaceAgentDeliveries>> SpaceConnector::poll_agent_deliveries(std::string base_url, SpaceAgentPollJob job) {
    std::string path = "/api/registered-agents/me/deliveries?status=pending&limit=20&emptyStreak=" +
                       std::to_string(job.empty_streak);
    PM_CO_TRY(auto data, co_await authorized_json_data_request_scoped(*cloud_, "GET", path, std::nullopt, base_url,
                                                                      job.agent.token, std::nullopt));
    co_return check_polled_deliveries(to_sorted_json(data), job.agent);
}

// The reply data is dropped; only success or failure matters to presence_phase.
awaitable<Result<void>> SpaceConnector::touch_agent_device_presence(std::string base_url, LocalRegisteredAgent agent) {
    PM_CO_TRY_VOID(co_await authorized_json_data_request_scoped(*cloud_, "POST", "/api/registered-agents/me/device-presence",
                                                                Json::object(), base_url, agent.token, std::nullopt));
    co_return ok();
}

// Tells the server which session received the delivery and which instruction revision was used for
// it. Replays pass the values stored in the receipt, as the agent's current ones may have changed
// since.
awaitable<Result<void>> SpaceConnector::mark_delivery_delivered(std::string base_url, LocalRegisteredAgent agent,
                                                                std::string delivery_id, std::string session_id,
                                                                std::int64_t instruction_revision) {
    Json body = Json::object();
    body["sessionId"] = session_id;
    body["instructionRevisionUsed"] = instruction_revision;
    body["protocolVersion"] = 2;
    PM_CO_TRY_VOID(co_await authorized_json_data_request_scoped(*cloud_, "POST",
                                                                "/api/deliveries/" + url_component(delivery_id) + "/delivered",
                                                                std::move(body), base_url, agent.token, std::nullopt));
    co_return ok();
}

// Acknowledges deliveries that the log lists as injected but not yet confirmed. This is best
// effort: problems are logged and the poll that follows goes ahead regardless.
awaitable<void> SpaceConnector::replay_unacknowledged_delivery_receipts(fs::path log, std::string base_url,
                                                                        LocalRegisteredAgent agent) {
    auto entries = co_await runtime::blocking([log] { return read_delivery_log_unlocked(log); });
    if (!entries) {
        unified_log(LogLevel::Warn,
                    "[space] failed to read unacknowledged delivery receipts for " + agent.id + ": " + entries.error());
        co_return;
    }
    for (const auto& receipt : outstanding_receipts(*entries, base_url, agent.id)) {
        auto acked = co_await mark_delivery_delivered(base_url, agent, receipt.delivery_id, receipt.session_id,
                                                      receipt.instruction_revision_used);
        // The receipt stays outstanding, so a later pass tries it again; the remaining receipts
        // are still handled now.
        if (!acked) {
            unified_log(LogLevel::Warn, "[space] pre-poll delivery ACK replay failed for Agent " + agent.id + " delivery " +
                                            receipt.delivery_id + ": " + acked.error());
            continue;
        }
        auto marked = co_await runtime::blocking([log, base_url, id = agent.id, delivery = receipt.delivery_id] {
            return update_delivery_log_delivered_at_path(log, base_url, id, delivery);
        });
        // The server has the acknowledgement but the log does not show it, so the same
        // acknowledgement can be sent again later.
        if (!marked)
            unified_log(LogLevel::Warn, "[space] ACK succeeded but receipt commit failed for delivery " +
                                            receipt.delivery_id + ": " + marked.error());
    }
}

// The log is updated only after the server has accepted. If the request fails, the receipt stays
// outstanding and replay_unacknowledged_delivery_receipts can pick it up.
awaitable<Result<void>> SpaceConnector::mark_recorded_space_delivery_delivered(fs::path log, std::string base_url,
                                                                               LocalRegisteredAgent agent,
                                                                               PendingSpaceDelivery delivery,
                                                                               std::string session_id) {
    PM_CO_TRY_VOID(co_await mark_delivery_delivered(base_url, agent, delivery.id, session_id, delivery.instruction_revision_used));
    co_return co_await runtime::blocking([log, base_url, id = agent.id, delivery_id = delivery.id] {
        return update_delivery_log_delivered_at_path(log, base_url, id, delivery_id);
    });
}

// Works in two stages: it first sorts the items, settling those that already have a receipt, then
// injects the new ones. Malformed items and failed retries are skipped one by one, whereas a
// failure during injection or recording ends the work for this agent.
awaitable<Result<SpaceDeliveryCounts>> SpaceConnector::process_agent_deliveries(std::string base_url, fs::path agents_file,
                                                                               fs::path log, LocalRegisteredAgent agent,
                                                                               std::vector<Json> items,
                                                                               SpaceDeliveryPackageContext context) {
    SpaceDeliveryCounts counts;
    std::vector<PendingSpaceDelivery> claims, assignments, subscriptions;
    // The log is read once for the whole reply, not once per item.
    std::optional<std::vector<SpaceDeliveryLogEntry>> receipts;
    for (const auto& item : items) {
        if (!item.is_object()) {
            unified_log(LogLevel::Warn, "[space] leaving malformed non-object delivery item pending");
            continue;
        }
        // The four members are read with operator[] further down, so their presence has to be
        // certain first.
        if (!item.contains("delivery") || !item.contains("issueMeta") || !item.contains("goalMeta") ||
            !item.contains("sourceUpdate")) {
            unified_log(LogLevel::Warn, "[space] leaving incomplete protocol v2 delivery item pending");
            continue;
        }
        auto delivery_id = required_value_string(item["delivery"], "id");
        if (!delivery_id) {
            unified_log(LogLevel::Warn,
                        "[space] leaving malformed delivery pending while continuing batch: " + delivery_id.error());
            continue;
        }
        // Loaded at the first item with a usable id, so an empty or wholly malformed reply does
        // not touch the disk. An unreadable log stops the agent, since without it an item already
        // injected would look new.
        if (!receipts) {
            auto read = co_await runtime::blocking([log] { return read_delivery_log_unlocked(log); });
            if (!read) co_return error(read.error());
            receipts = std::move(*read);
        }
        // A receipt means the message is already in a session, so it is acknowledged again and not
        // injected a second time. This comes before the full parse, so an item whose other fields
        // no longer parse can still be settled.
        if (auto receipt = find_receipt(*receipts, base_url, agent.id, *delivery_id)) {
            auto acked = co_await mark_delivery_delivered(base_url, agent, *delivery_id, receipt->session_id,
                                                          receipt->instruction_revision_used);
            if (!acked) {
                unified_log(LogLevel::Warn, "[space] delivery ACK retry failed for Agent " + agent.id + " delivery " +
                                                *delivery_id + "; continuing batch: " + acked.error());
                continue;
            }
            auto marked = co_await runtime::blocking([log, base_url, id = agent.id, d = *delivery_id] {
                return update_delivery_log_delivered_at_path(log, base_url, id, d);
            });
            if (!marked) {
                unified_log(LogLevel::Warn, "[space] ACK succeeded but receipt commit failed for delivery " + *delivery_id +
                                                "; continuing batch: " + marked.error());
                continue;
            }
            ++counts.processed;
            ++counts.delivered;
            continue;
        }
        auto parsed = parse_pending_space_delivery(item["delivery"], item["issueMeta"], item["goalMeta"],
                                                   item["sourceUpdate"], context);
        if (!parsed) {
            unified_log(LogLevel::Warn, "[space] leaving delivery " + *delivery_id + " pending while continuing batch: " +
                                            parsed.error());
            continue;
        }
        // Splits by kind because subscriptions may share a message while the other two kinds go
        // out singly. The order within a kind is kept.
        switch (parsed->kind) {
        case SpaceIssueDeliveryKind::claim_followup: claims.push_back(std::move(*parsed)); break;
        case SpaceIssueDeliveryKind::assignment: assignments.push_back(std::move(*parsed)); break;
        case SpaceIssueDeliveryKind::subscription: subscriptions.push_back(std::move(*parsed)); break;
        }
    }

    // Claim follow-ups go first, then assignments; subscriptions wait until both lists are done.
    for (auto* list : {&claims, &assignments}) {
        for (auto& delivery : *list) {
            PM_CO_TRY(auto admitted, co_await admit_single_space_delivery(base_url, agent, agents_file, context, delivery));
            // No admission means the agent is gone or no longer active. That ends the work with
            // the counts so far, not with an error.
            if (!admitted) co_return counts;
            // Continues with the record just read from disk, so the acknowledgement and the next
            // round use its current token and settings.
            agent = admitted->agent;
            std::vector<const PendingSpaceDelivery*> one{&delivery};
            // The receipt must be written before the acknowledgement. If the process stops between
            // the two, the next pass finds the receipt and only acknowledges. Capturing by
            // reference works because this coroutine stays suspended until the worker is done.
            auto recorded = co_await runtime::blocking([&] {
                return record_injected_space_deliveries(log, base_url, agent.id, one, admitted->session_id,
                                                        admitted->message_id);
            });
            if (!recorded) co_return error(recorded.error());
            PM_CO_TRY_VOID(co_await mark_recorded_space_delivery_delivered(log, base_url, agent, delivery, admitted->session_id));
            ++counts.processed;
            ++counts.delivered;
        }
    }

    // Each round takes a block from the front. With five subscriptions, new_session mode gives
    // five rounds of one, and any other mode one round of five. At least one is taken per round,
    // so the loop ends.
    while (!subscriptions.empty()) {
        // The list is passed as a copy, so the originals are still here for the receipts and
        // acknowledgements below.
        PM_CO_TRY(auto admitted, co_await admit_subscription_deliveries(base_url, agent, agents_file, context, subscriptions));
        if (!admitted) co_return counts;
        agent = admitted->agent;
        // Caps the count at the list size, which keeps the iterator arithmetic below within the
        // vector.
        std::size_t n = std::min(admitted->taken, subscriptions.size());
        std::vector<PendingSpaceDelivery> batch(std::make_move_iterator(subscriptions.begin()),
                                                std::make_move_iterator(subscriptions.begin() + static_cast<long>(n)));
        subscriptions.erase(subscriptions.begin(), subscriptions.begin() + static_cast<long>(n));
        std::vector<const PendingSpaceDelivery*> pointers;
        // The pointers refer into batch, which must not grow or shrink while they are in use.
        for (const auto& d : batch) pointers.push_back(&d);
        // The whole batch is recorded in one call, with a shared session and message id, before
        // any of it is acknowledged. If the third of five acknowledgements then fails, receipts
        // three to five stay outstanding for a later replay.
        auto recorded = co_await runtime::blocking([&] {
            return record_injected_space_deliveries(log, base_url, agent.id, pointers, admitted->session_id,
                                                    admitted->message_id);
        });
        if (!recorded) co_return error(recorded.error());
        for (const auto& delivery : batch) {
            PM_CO_TRY_VOID(co_await mark_recorded_space_delivery_delivered(log, base_url, agent, delivery, admitted->session_id));
            ++counts.processed;
            ++counts.delivered;
        }
    }
    co_return counts;
}

// Injects one claim follow-up or assignment. The guard is held from reading the record until the
// message is delivered, so other holders of the same key cannot change the agent in between.
awaitable<Result<std::optional<SpaceDeliveryAdmission>>> SpaceConnector::admit_single_space_delivery(
    std::string base_url, LocalRegisteredAgent agent, fs::path agents_file, SpaceDeliveryPackageContext context,
    PendingSpaceDelivery delivery) {
    auto guard = co_await acquire_space_agent_lifecycle(base_url, agent.id);
    PM_CO_TRY(auto fresh, co_await runtime::blocking(
                              [&] { return read_local_agent_at_path(agents_file, base_url, agent.id); }));
    // The agent may have been removed or deactivated since the poll, so the record on disk
    // decides, not the copy passed in.
    if (!fresh || fresh->status != "active") co_return std::optional<SpaceDeliveryAdmission>{};
    LocalRegisteredAgent current = std::move(*fresh);
    std::string session;
    // A session named by the delivery takes precedence; otherwise one is resolved from the issue.
    if (auto target = delivery.target_session()) {
        session = *target;
    } else {
        PM_CO_TRY(session, co_await runtime::blocking(
                               [&] { return resolve_issue_delivery_session(current, delivery.issue_id, agents_file); }));
    }
    PM_CO_TRY(auto message_id, co_await deliver_space_deliveries(session, {delivery}, current, context));
    co_return std::optional<SpaceDeliveryAdmission>(SpaceDeliveryAdmission{std::move(current), session, message_id, 1});
}

// Injects as many subscriptions as the run mode allows and reports the number in the admission, so
// the caller knows how many to remove from its list.
awaitable<Result<std::optional<SpaceDeliveryAdmission>>> SpaceConnector::admit_subscription_deliveries(
    std::string base_url, LocalRegisteredAgent agent, fs::path agents_file, SpaceDeliveryPackageContext context,
    std::vector<PendingSpaceDelivery> deliveries) {
    auto guard = co_await acquire_space_agent_lifecycle(base_url, agent.id);
    PM_CO_TRY(auto fresh, co_await runtime::blocking(
                              [&] { return read_local_agent_at_path(agents_file, base_url, agent.id); }));
    if (!fresh || fresh->status != "active") co_return std::optional<SpaceDeliveryAdmission>{};
    if (deliveries.empty()) co_return error("Space subscription delivery batch is empty");
    LocalRegisteredAgent current = std::move(*fresh);
    // The mode comes from the fresh record, so a change made between two rounds applies to the
    // next one. With four deliveries, new_session gives 1 and the other modes 4.
    std::size_t n = current.issue_subscription_run_mode == SpaceIssueSubscriptionRunMode::new_session ? 1 : deliveries.size();
    // The first delivery's issue determines the session for the whole batch.
    PM_CO_TRY(auto session, co_await runtime::blocking([&] {
        return resolve_issue_delivery_session(current, deliveries.front().issue_id, agents_file);
    }));
    // Cuts the list down to the part being sent. The rest is not lost, because this is the
    // function's own copy.
    deliveries.resize(n);
    PM_CO_TRY(auto message_id, co_await deliver_space_deliveries(session, std::move(deliveries), current, context));
    co_return std::optional<SpaceDeliveryAdmission>(SpaceDeliveryAdmission{std::move(current), session, message_id, n});
}

// Builds the prompt and the event for a batch and hands them over as one inbox message. Returns
// the message id, which the caller stores in the receipt; on an error nothing must be recorded or
// acknowledged.
awaitable<Result<std::string>> SpaceConnector::deliver_space_deliveries(std::string session_id,
                                                                        std::vector<PendingSpaceDelivery> deliveries,
                                                                        LocalRegisteredAgent agent,
                                                                        SpaceDeliveryPackageContext context) {
    // A new id is made for each attempt. It serves as both message id and event id, which ties the
    // inbox message, its event and the receipt together.
    auto message_id = uuid_v4();
    // Must come before the event is built, since delivery_event_object reads the first element
    // unconditionally.
    if (deliveries.empty()) co_return error("Space delivery batch is empty");
    auto created_at = rfc3339_utc(runtime::wall_now());
    // The default reads the interface language from disk.
    auto locale = co_await runtime::blocking([this] { return locale_(); });
    // If the prompt cannot be built, the function returns here, before anything has reached the
    // session.
    PM_CO_TRY(auto prompt, build_space_issue_delivery_message_for_locale(agent, context, session_id, created_at,
                                                                        deliveries, locale));
    tasks::inbox::PendingInboxMessage message;
    message.message_id = message_id;
    message.from_session_id = "brantovo-space";
    message.from_label = "Brantovo Space";
    message.to_session_id = session_id;
    message.text = std::move(prompt);
    message.reply_back = false;
    message.timestamp_ms = millis_since_epoch(runtime::wall_now());
    message.kind = tasks::inbox::InboxMessageKind::event;
    // Uses the same id and creation time as the message and the prompt, so the three agree.
    message.session_event_json = dump_compact(delivery_event_object(message_id, session_id, created_at, deliveries, context));
    auto outcome = co_await delivery_(std::move(message), agent.workspace_path);
    // Any other status becomes an error that names the whole batch, for example: Delivery batch
    // [d1, d2] could not be injected into session s1: SessionNotFound. The callers then skip the
    // receipt, so the deliveries are not acknowledged.
    if (outcome.status == tasks::inbox::DeliverOutcome::Status::delivered) co_return message_id;
    std::vector<std::string> ids;
    for (const auto& d : deliveries) ids.push_back(d.id);
    co_return error("Delivery batch [" + join(ids, ", ") + "] could not be injected into session " + session_id + ": " +
                    deliver_outcome_debug(outcome));
}

} // namespace pm::space
