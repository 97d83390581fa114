// tasks/inbox/watch.hpp: registering a watch of one session on behalf of another with the
// target's sidecar. Nothing is kept here: the watch lives in the target's runtime.
#pragma once
#include "runtime/runtime.hpp"
#include "sidecar/registry.hpp"
#include "tasks/inbox/deliver.hpp"
#include "tasks/inbox/types.hpp"
#include <chrono>

namespace pm::tasks::inbox {

// Program time a starting target is given to answer.
inline constexpr std::chrono::seconds kWatchStartingDeadline{45};
inline constexpr std::chrono::milliseconds kWatchRetryPause{250};

runtime::awaitable<SessionWatchResult> register_session_watch(sidecar::SharedSidecarState sidecars,
                                                              SessionWatchRequest request,
                                                              InboxTimeouts timeouts = {});

} // namespace pm::tasks::inbox
