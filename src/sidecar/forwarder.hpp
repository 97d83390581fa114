// sidecar/forwarder.hpp: turns the registry's terminal notices (a session sidecar ended for good)
// into front-end events, with a reconcile event listing the live sessions after missed notices.
#pragma once
#include "runtime/runtime.hpp"
#include "sidecar/manager.hpp"
#include <atomic>
#include <memory>
#include <optional>

namespace pm::sidecar {

runtime::awaitable<void> forward_terminal_events_to_renderer(runtime::Broadcast<SidecarNotice>::Receiver subscription,
                                                             SharedSidecarState registry,
                                                             std::shared_ptr<std::atomic<bool>> cleanup_started);
// Subscribes under the registry's lock and spawns the forwarder; nothing when the lock is broken.
std::optional<runtime::TaskHandle> start_terminal_event_forwarder(SharedSidecarState registry,
                                                                  std::shared_ptr<std::atomic<bool>> cleanup_started);

} // namespace pm::sidecar
