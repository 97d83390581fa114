// Stand-in bodies of the main loop and the approval and question tasks until their modules
// land: messages are drained so the adapters never block on a full queue.
#include "im/bot/tasks.hpp"

namespace pm::im::bot {

awaitable<void> run_main_loop(BotContextPtr ctx) {
    while (!ctx->shutdown.is_cancelled()) {
        auto next = co_await runtime::with_cancellation(ctx->queues.inbound->recv(), ctx->shutdown);
        if (!next || !*next) break;
    }
}

awaitable<void> run_approval_task(BotContextPtr ctx) { co_await ctx->shutdown.cancelled(); }

awaitable<void> run_question_task(BotContextPtr ctx) { co_await ctx->shutdown.cancelled(); }

} // namespace pm::im::bot
