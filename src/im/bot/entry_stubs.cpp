// Stand-in body of the main loop until its module lands: messages are drained so the adapters
// never block on a full queue.
#include "im/bot/tasks.hpp"

namespace pm::im::bot {

awaitable<void> run_main_loop(BotContextPtr ctx) {
    while (!ctx->shutdown.is_cancelled()) {
        auto next = co_await runtime::with_cancellation(ctx->queues.inbound->recv(), ctx->shutdown);
        if (!next || !*next) break;
    }
}

} // namespace pm::im::bot
