// net/strand_hop.hpp: awaiting work that runs on another strand, the caller's cancellation
// forwarded to it. For net/ .cpp files only (it pulls in Asio).
#pragma once

#include "runtime/cancel_link.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <utility>

namespace pm::net::detail {

using LoopStrand = boost::asio::strand<boost::asio::io_context::executor_type>;

// A fresh strand on the loop that `ex` runs its work on (a loop itself or a strand of one): work
// started there stays on the caller's thread. For an executor of no loop, one of the runtime's.
inline LoopStrand strand_beside(const boost::asio::any_io_executor& ex) {
    if (const auto* strand = ex.target<LoopStrand>()) return boost::asio::make_strand(strand->get_inner_executor());
    if (const auto* loop = ex.target<boost::asio::io_context::executor_type>()) return boost::asio::make_strand(*loop);
    return boost::asio::make_strand(runtime::this_or_next_loop().context());
}

// Asio's own forwarding (co_spawn awaited with use_awaitable) posts the cancellation to the other
// strand holding a bare pointer into the caller's slot: when the work ends before the post runs,
// the cancellation is written into a freed coroutine state. Here the posted cancellation owns what
// it touches and is dropped once the work has ended.
template <class Executor, class T>
boost::asio::awaitable<T> on_strand(Executor ex, boost::asio::awaitable<T> work) {
    namespace asio = boost::asio;
    auto cancel = std::make_shared<runtime::detail::CancelLink>();
    auto outer = (co_await asio::this_coro::cancellation_state).slot();
    runtime::detail::SlotUnhook unhook{outer};
    if (outer.is_connected()) {
        outer.assign([cancel, ex](asio::cancellation_type type) {
            asio::post(ex, [cancel, type] {
                if (!cancel->done) cancel->signal.emit(type);
            });
        });
    }
    co_return co_await asio::co_spawn(ex, runtime::detail::run_marking_done(cancel, std::move(work)),
                                      asio::bind_cancellation_slot(cancel->signal.slot(), asio::use_awaitable));
}

} // namespace pm::net::detail
