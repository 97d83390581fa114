/*
 * Hands inbox messages to a session's sidecar over loopback HTTP, either to an existing session or
 * to a new one made for the request. Both paths lock the session, hold its sidecar under a
 * one-time owner, post the message and turn the reply into an outcome. Where the session has or
 * may have taken work, a headless completion is started before the one-time owner is released. The
 * existing-session path can resume a target that isn't running if a workspace path is given.
 */
#include "tasks/inbox/deliver.hpp"

#include "core/app_dirs.hpp"
#include "core/logger.hpp"
#include "net/loopback_client.hpp"
#include "pm/ids.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "sidecar/background.hpp"
#include "sidecar/runtime_identity.hpp"
#include "sidecar/session_lifecycle.hpp"
#include "workspace_files/path_safety.hpp"

#include <memory>

namespace pm::tasks::inbox {

using core::LogLevel;
using core::unified_log;

namespace {

std::string flag(bool v) { return v ? "true" : "false"; }

// The workspace gate every agent-supplied path passes before a sidecar starts in it, with the
// protected paths of the home whose data folder the sidecars use.
runtime::awaitable<Result<void>> check_workspace(const sidecar::SharedSidecarState& sidecars, std::string path) {
    // The home is derived from the sidecars' data folder; without sidecars an empty value is
    // passed instead.
    auto home = core::AppDirs::home_of_data(sidecars ? sidecars->neighbours().data_dir : std::nullopt);
    co_return co_await runtime::blocking([path, home]() -> Result<void> {
        PM_TRY_VOID(workspace_files::validate_workspace_root(path, home));
        return ok();
    });
}

} // namespace

// A failed release is logged and not returned, so it can't replace the delivery outcome the caller
// has already worked out.
runtime::awaitable<void> release_transient_owner(sidecar::SharedSidecarState sidecars, std::string session_id,
                                                 sidecar::SidecarOwner owner) {
    auto released = co_await runtime::blocking(
        [sidecars, session_id, owner] { return sidecar::release_session_sidecar(*sidecars, session_id, owner); });
    if (released)
        unified_log(LogLevel::Info, "[inbox] released transient owner for " + session_id +
                                        "; sidecar_stopped=" + flag(*released));
    else
        unified_log(LogLevel::Warn, "[inbox] cannot release transient owner for " + session_id + ": " + released.error());
}

// False covers both a start that failed and a call that succeeded without starting a completion;
// the log tells them apart.
runtime::awaitable<bool> start_headless_completion(sidecar::SharedSidecarState sidecars, std::string session_id) {
    auto started = co_await runtime::blocking(
        [sidecars, session_id] { return sidecar::start_headless_background_completion(sidecars, session_id); });
    if (!started) {
        unified_log(LogLevel::Error, "[inbox] failed to start headless BackgroundCompletion for " + session_id + ": " +
                                         started.error());
        co_return false;
    }
    unified_log(LogLevel::Info, "[inbox] headless BackgroundCompletion for " + session_id + " started=" +
                                    flag(started->started));
    co_return started->started;
}

// The steps depend on their order: lock the target, attach to or resume its sidecar, post, start
// the completion, release the owner. The lock is held until the coroutine ends, so the target's
// lifecycle stays reserved through the release.
runtime::awaitable<DeliverOutcome> deliver_with_resume(sidecar::SharedSidecarState sidecars,
                                                       PendingInboxMessage message,
                                                       std::optional<std::string> resume_workspace_path,
                                                       InboxTimeouts timeouts) {
    const std::string target = message.to_session_id;
    // A fresh id for each delivery means that releasing this owner doesn't name the owner of
    // another delivery to the same session.
    auto owner = sidecar::SidecarOwner::agent("inbox-deliver-" + uuid_v4());
    auto lifecycle =
        std::make_shared<core::KeyedLifecycleGuard>(co_await sidecar::acquire_session_lifecycle(sidecars, {target}));
    unified_log(LogLevel::Info, "[inbox] delivering kind=" + std::string(kind_display(message.kind)) +
                                    " from=" + message.from_session_id + " to=" + target +
                                    " reply_back=" + flag(message.reply_back) + " msg_id=" + message.message_id +
                                    " transient_owner=" + owner.id);
    // An error from the attach is treated like "no healthy sidecar", so both lead to the resume
    // path.
    std::optional<std::uint16_t> port = sidecars->attach_owner_to_healthy_session(target, owner).value_or(std::nullopt);
    if (!port) {
        // Without a workspace path no resume is tried, and the caller gets `session_not_found`
        // rather than `delivery_failed`.
        if (!resume_workspace_path) {
            unified_log(LogLevel::Warn, "[inbox] target " + target + " not alive and no workspace_path provided — cannot resume");
            co_return DeliverOutcome{DeliverOutcome::Status::session_not_found, {}, {}};
        }
        unified_log(LogLevel::Info, "[inbox] resuming target session " + target +
                                        " for inbox delivery (transient owner=" + owner.id + ")");
        Result<sidecar::EnsureSidecarResult> ensured = error(std::string());
        // The gate runs before the sidecar is started; a refused path takes the same failure
        // branch as a failed start.
        if (auto gate = co_await check_workspace(sidecars, *resume_workspace_path); !gate) {
            ensured = error(gate.error());
        } else {
            // The variant for a held lifecycle is called because this coroutine already has the
            // target's lock, which it passes along. No runtime override is given for an existing
            // session.
            ensured = co_await sidecar::ensure_session_sidecar_with_runtime_identity_override_lifecycle_held(
                sidecars, target, *resume_workspace_path, owner, std::nullopt, std::nullopt, lifecycle);
        }
        if (!ensured) {
            unified_log(LogLevel::Error, "[inbox] resume failed for " + target + ": " + ensured.error());
            // The release is also made when the resume failed or the gate refused the path, so
            // this exit needs no separate cleanup.
            co_await release_transient_owner(sidecars, target, owner);
            co_return DeliverOutcome{DeliverOutcome::Status::delivery_failed, {}, "resume failed: " + ensured.error()};
        }
        unified_log(LogLevel::Info, "[inbox] resume succeeded for " + target);
        port = ensured->port;
    }

    OrderedJson body = OrderedJson::object();
    OrderedJson item;
    inbox_message_to_ordered(message, item);
    // The drain endpoint takes a list, so the single message is wrapped in an array of one.
    body["messages"] = OrderedJson::array({std::move(item)});
    const std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/api/inbox/drain";
    net::LoopbackClient client;
    auto reply = co_await client.post(*port, "/api/inbox/drain", "application/json", dump_compact(body), timeouts.drain);
    DeliverOutcome outcome;
    if (!reply) {
        unified_log(LogLevel::Error, "[inbox] HTTP POST to " + url + " failed: " + reply.error() +
                                         " (msg_id=" + message.message_id + ")");
        outcome = {DeliverOutcome::Status::delivery_failed, {}, "network error: " + reply.error()};
    } else if (reply->status < 200 || reply->status > 299) {
        std::string reason = "HTTP " + std::to_string(reply->status);
        unified_log(LogLevel::Warn, "[inbox] delivery failed: " + reason + " (msg_id=" + message.message_id + ")");
        outcome = {DeliverOutcome::Status::delivery_failed, {}, reason};
    } else {
        // A 2xx reply counts as delivered unless its body is an object with a boolean `accepted`
        // equal to false. So {"accepted":false} is rejected with "unknown", while
        // {"accepted":"no"} or a body that doesn't parse still counts as delivered.
        std::optional<std::string> rejected;
        if (auto parsed = parse_json(reply->body); parsed && parsed->is_object()) {
            auto accepted = parsed->find("accepted");
            if (accepted != parsed->end() && accepted->is_boolean() && !accepted->get<bool>()) {
                auto reason = parsed->find("reason");
                rejected = reason != parsed->end() && reason->is_string() ? reason->get<std::string>() : "unknown";
            }
        }
        if (rejected) {
            unified_log(LogLevel::Warn, "[inbox] target accepted HTTP but rejected message " + message.message_id +
                                            ": " + *rejected);
            outcome = {DeliverOutcome::Status::rejected, {}, *rejected};
        } else {
            unified_log(LogLevel::Info, "[inbox] delivered msg_id=" + message.message_id + " (port " +
                                            std::to_string(*port) + ")");
            // Only a delivered outcome carries the message id; the other outcomes put a reason in
            // the last field.
            outcome = {DeliverOutcome::Status::delivered, message.message_id, {}};
        }
    }
    // The completion takes over before the transient owner goes, so the sidecar keeps running.
    if (outcome.status == DeliverOutcome::Status::delivered) (void)co_await start_headless_completion(sidecars, target);
    // Runs for failed and rejected deliveries too, where no completion was started to keep a hold
    // on the sidecar.
    co_await release_transient_owner(sidecars, target, owner);
    co_return outcome;
}

// Works like a delivery, but the session is new and the answer is about admission. Once the
// request has been posted, doubt is reported as `unconfirmed` rather than as a failure, because
// the session may already be working on the prompt.
runtime::awaitable<FreshSessionStartOutcome> start_fresh_session(sidecar::SharedSidecarState sidecars,
                                                                 FreshSessionStartRequest request,
                                                                 InboxTimeouts timeouts) {
    // The id is created here, so the caller learns it from the outcome, which carries it on
    // failure as well.
    const std::string session = uuid_v4();
    auto message = PendingInboxMessage::new_request(request.from_session_id, request.from_label, session,
                                                    request.prompt, request.reply_back);
    // The status is blank at first and is set on each path before returning; the ids and
    // `reply_back` are final from here.
    FreshSessionStartOutcome outcome{"", request.agent_id, session, message.message_id, request.reply_back, {}};
    auto owner = sidecar::SidecarOwner::agent("inbox-start-" + uuid_v4());
    auto lifecycle =
        std::make_shared<core::KeyedLifecycleGuard>(co_await sidecar::acquire_session_lifecycle(sidecars, {session}));
    std::string agent_id = request.agent_id;
    auto identity = co_await runtime::blocking(
        [data_dir = sidecars ? sidecars->neighbours().data_dir : std::nullopt, agent_id] {
            return sidecar::resolve_agent_runtime_identity_by_id_from_config(data_dir, agent_id);
        });
    // If the agent's identity can't be resolved both overrides stay empty and the start still goes
    // ahead.
    std::optional<std::string> runtime_override, source_override;
    if (identity) {
        runtime_override = identity->runtime;
        source_override = identity->runtime_source;
    }
    Result<sidecar::EnsureSidecarResult> ensured = error(std::string());
    if (auto gate = co_await check_workspace(sidecars, request.workspace_path); !gate) {
        ensured = error(gate.error());
    } else {
        ensured = co_await sidecar::ensure_session_sidecar_with_runtime_identity_override_lifecycle_held(
            sidecars, session, request.workspace_path, owner, runtime_override, source_override, lifecycle);
    }
    // Nothing has been posted yet, so this is a definite `delivery_failed` and no completion is
    // started.
    if (!ensured) {
        co_await release_transient_owner(sidecars, session, owner);
        outcome.status = "delivery_failed";
        outcome.reason = "sidecar start failed: " + ensured.error();
        co_return outcome;
    }

    OrderedJson body = OrderedJson::object();
    body["agentId"] = request.agent_id;
    OrderedJson item;
    inbox_message_to_ordered(message, item);
    body["message"] = std::move(item);
    net::LoopbackClient client;
    auto reply = co_await client.post(ensured->port, "/api/inbox/start", "application/json", dump_compact(body), timeouts.start);
    // A missing reply doesn't prove that the request went unread: a timeout can come after the
    // sidecar took it. The completion is therefore started as if work were running.
    if (!reply) {
        (void)co_await start_headless_completion(sidecars, session);
        outcome.status = "unconfirmed";
        outcome.reason = "admission acknowledgement was not confirmed: " + reply.error();
    } else {
        // The body decides, not the HTTP status: a 500 with {"accepted":false,"reason":"busy"} is
        // reported as rejected with "busy". The status appears only in the message for an
        // unreadable body.
        auto parsed = parse_json(reply->body);
        std::optional<std::string> shape_error;
        // Three states matter: true, false and absent. Absent means the target gave no clear
        // answer, which is handled apart from a refusal.
        std::optional<bool> accepted;
        std::optional<std::string> reason;
        if (!parsed) shape_error = parsed.error();
        else if (!parsed->is_object()) shape_error = "expected an object";
        else {
            JsonFields r(*parsed, "");
            auto a = r.opt_boolean("accepted");
            auto why = r.opt_string("reason");
            if (!a) shape_error = a.error();
            else if (!why) shape_error = why.error();
            else {
                accepted = *a;
                reason = *why;
            }
        }
        // An acknowledgement that can't be read is no proof of refusal, so it is handled like a
        // lost reply.
        if (shape_error) {
            (void)co_await start_headless_completion(sidecars, session);
            outcome.status = "unconfirmed";
            outcome.reason = "admission acknowledgement was not confirmed (HTTP " + std::to_string(reply->status) +
                             "): " + *shape_error;
        } else if (accepted == true) {
            // Acceptance is reported only if a completion really started. Otherwise the prompt may
            // be running with no lasting owner for its sidecar once the one-time owner goes, so
            // the status drops to `unconfirmed`.
            if (co_await start_headless_completion(sidecars, session)) {
                outcome.status = "accepted";
            } else {
                outcome.status = "unconfirmed";
                outcome.reason = "dispatch was accepted but background completion ownership was not confirmed";
            }
        } else if (accepted == false) {
            // The one answer after a post that starts no completion: the target said it took no
            // work, so the sidecar needs no further owner from here.
            outcome.status = "rejected";
            outcome.reason = reason.value_or("target rejected admission");
        } else {
            (void)co_await start_headless_completion(sidecars, session);
            // The object had no `accepted` value; its `reason`, if given, is passed on in place of
            // the general text.
            outcome.status = "unconfirmed";
            outcome.reason = reason.value_or("target could not confirm Runtime dispatch acceptance");
        }
    }
    // Comes after each completion attempt above, so a completion that started already holds the
    // sidecar when this owner leaves.
    co_await release_transient_owner(sidecars, session, owner);
    co_return outcome;
}

} // namespace pm::tasks::inbox
