// net/accept_loop.hpp: the accept loop the listeners share. Asio inside: include from net/ .cpp files only.
#pragma once
#include "pm/result.hpp"
#include "runtime/runtime.hpp"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>

namespace pm::net {

using AcceptStrand = boost::asio::strand<boost::asio::io_context::executor_type>;

// Opens `acceptor` on `endpoint`, address reuse on, and listens; a failure is "cannot listen on
// <where>: <reason>".
inline Result<void> listen_on(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& endpoint,
                              const std::string& where) {
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
    if (ec) return error("cannot listen on " + where + ": " + ec.message());
    return ok();
}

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
