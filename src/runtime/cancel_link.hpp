// runtime/cancel_link.hpp: work awaited under a cancellation signal of its own, which whoever
// stops it from elsewhere (a token, a caller's abort posted from another strand) emits only while
// the work still runs. For .cpp files and Asio-side headers only (it pulls in Asio).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <memory>
#include <utility>

namespace pm::runtime::detail {

struct CancelLink {
    boost::asio::cancellation_signal signal;
    bool done = false;  // touched on the work's strand only
};

// Marks the end inside the work's own run: a stop queued for later then finds it over, and never
// reaches a coroutine that has gone.
template <class T, class Link>
boost::asio::awaitable<T> run_marking_done(std::shared_ptr<Link> link, boost::asio::awaitable<T> work) {
    struct MarkDone {
        Link& link;
        ~MarkDone() { link.done = true; }
    } mark{*link};
    co_return co_await std::move(work);
}

// Clears a caller's cancellation slot at the end of the scope that assigned it.
struct SlotUnhook {
    boost::asio::cancellation_slot slot;
    ~SlotUnhook() {
        if (slot.is_connected()) slot.clear();
    }
};

} // namespace pm::runtime::detail
