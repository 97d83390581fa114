// net/accept_loop.hpp: the accept loop the listeners share. Asio inside: include from net/ .cpp files only.
#pragma once
#include "runtime/runtime.hpp"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace pm::net {

using AcceptStrand = boost::asio::strand<boost::asio::io_context::executor_type>;

// Hands each accepted socket, bound to a strand of its own, to `on_accept(socket, strand)` until the
// acceptor is closed or `stopping` is set. Every connection lives on `loop`; with none, the
// connections are spread over the runtime's loops in turn.
template <class OnAccept>
runtime::awaitable<void> accept_connections(boost::asio::ip::tcp::acceptor& acceptor, const std::atomic<bool>& stopping,
                                            runtime::Loop loop, OnAccept on_accept) {
    while (!stopping) {
        auto strand = boost::asio::make_strand((loop ? loop : runtime::next_loop()).context());
        boost::asio::ip::tcp::socket socket(strand);
        boost::system::error_code ec;
        co_await acceptor.async_accept(socket, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (ec == boost::asio::error::operation_aborted || stopping) break;
        if (ec) {
            // Out of descriptors or a peer that gave up: wait a little rather than spin.
            co_await runtime::sleep_for_real(std::chrono::milliseconds(20));
            continue;
        }
        on_accept(std::move(socket), strand);
    }
}

} // namespace pm::net
