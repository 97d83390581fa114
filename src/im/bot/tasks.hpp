// im/bot/tasks.hpp: the tasks one instance runs, as the creation spawns them: the platform's
// receive loop and its watcher, the idle collector, the sidecar-stop subscriber, the heartbeat
// loop, and the entry points of the main loop and of the approval and question tasks.
#pragma once
#include "im/bot/control_seams.hpp"
#include "im/bot/instance.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/registry.hpp"

#include <memory>

namespace pm::im::bot {

// Main loop: inbound messages and group events until the shutdown; the chat commands write
// through `control`.
awaitable<void> run_main_loop(BotContextPtr ctx, ChannelControlSeams control);
// Decisions from the approval queue, answered at the pending request's sidecar.
awaitable<void> run_approval_task(BotContextPtr ctx);
// Answers from the question queue, likewise.
awaitable<void> run_question_task(BotContextPtr ctx);

// The adapter's receive loop; ends when it does.
awaitable<void> run_listen_task(std::shared_ptr<AnyAdapter> adapter, runtime::CancellationToken shutdown);
// Notices a receive loop that ended while no shutdown was asked: health error, shutdown raised.
awaitable<void> run_listen_watcher(std::string bot_id, runtime::TaskHandle listen, std::shared_ptr<HealthManager> health,
                                   runtime::CancellationToken shutdown);
// Every 60 s (first tick at once): idle sessions' sidecars released and their consumers dropped.
awaitable<void> run_idle_collector(BotContextPtr ctx);
// Cancels the consumers of sidecars the manager stopped; reconciles after a lag.
awaitable<void> run_sidecar_stop_subscriber(runtime::Broadcast<sidecar::SidecarNotice>::Receiver notices,
                                            runtime::CancellationToken shutdown, std::shared_ptr<ConsumerMap> consumers,
                                            sidecar::SharedSidecarState sidecars);

} // namespace pm::im::bot
