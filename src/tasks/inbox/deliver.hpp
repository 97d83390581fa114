// tasks/inbox/deliver.hpp: delivering a message into another agent session's inbox (resuming a
// sleeping session when its workspace is known, then a headless completion there), and starting
// a fresh session of an agent with a first prompt. Neither fails towards its caller: every
// failure is an outcome with a status word and a reason.
#pragma once
#include "runtime/runtime.hpp"
#include "sidecar/registry.hpp"
#include "tasks/inbox/types.hpp"
#include <chrono>
#include <optional>
#include <string>

namespace pm::tasks::inbox {

// Real per-request time-outs.
struct InboxTimeouts {
    std::chrono::milliseconds drain{30 * 1000};
    std::chrono::milliseconds start{30 * 1000};
    std::chrono::milliseconds watch{10 * 1000};
};

runtime::awaitable<DeliverOutcome> deliver_with_resume(sidecar::SharedSidecarState sidecars,
                                                       PendingInboxMessage message,
                                                       std::optional<std::string> resume_workspace_path,
                                                       InboxTimeouts timeouts = {});
runtime::awaitable<FreshSessionStartOutcome> start_fresh_session(sidecar::SharedSidecarState sidecars,
                                                                 FreshSessionStartRequest request,
                                                                 InboxTimeouts timeouts = {});
// Removes the owner from the session's sidecar and logs how that went.
runtime::awaitable<void> release_transient_owner(sidecar::SharedSidecarState sidecars, std::string session_id,
                                                 sidecar::SidecarOwner owner);
// Whether a headless BackgroundCompletion now runs the session.
runtime::awaitable<bool> start_headless_completion(sidecar::SharedSidecarState sidecars, std::string session_id);

} // namespace pm::tasks::inbox
