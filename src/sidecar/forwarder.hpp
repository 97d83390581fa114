// sidecar/forwarder.hpp: turns the registry's terminal notices (a session sidecar ended for good)
// into front-end events, with a reconcile event listing the live sessions after missed notices.
#pragma once
#include "core/app_handle.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/registry.hpp"
#include <atomic>
#include <memory>
#include <optional>

namespace pm::sidecar {

using TerminalNotices = runtime::Broadcast<SidecarNotice>::Receiver;

// Subscribes under the registry's lock, which is held for nothing else. A broken lock is logged
// and gives no subscription, so no forwarder runs.
std::optional<TerminalNotices> subscribe_terminal_notices(SidecarRegistry& registry);

runtime::awaitable<void> forward_terminal_events_to_renderer(std::shared_ptr<core::AppHandle> app,
                                                             TerminalNotices subscription, SharedSidecarState registry,
                                                             std::shared_ptr<std::atomic<bool>> cleanup_started);

} // namespace pm::sidecar
