/*
 * Opens a TCP connection to a host and closes it again, with one timer running over both the
 * lookup and the connect. The probe coroutine and the timer callback share an Attempt: on expiry
 * the callback sets a flag and aborts the pending step, and the coroutine then reads the flag to
 * tell a time-out from a system error.
 */
#include "net/tcp_probe.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

namespace pm::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// A watchdog that cancels the resolve and closes the socket when the deadline passes.
struct Attempt : std::enable_shared_from_this<Attempt> {
    explicit Attempt(const asio::any_io_executor& ex) : resolver(ex), socket(ex), timer(ex) {}
    tcp::resolver resolver;
    tcp::socket socket;
    asio::steady_timer timer;
    bool timed_out = false;

    void arm(std::chrono::milliseconds deadline) {
        timer.expires_after(deadline);
        // The weak pointer lets a finished Attempt go while its timer handler is still queued.
        // weak_from_this() needs a shared_ptr owner, so arm() cannot be called from the
        // constructor.
        timer.async_wait([weak = weak_from_this()](error_code ec) {
            if (ec) return;
            if (auto self = weak.lock()) {
                self->timed_out = true;
                self->resolver.cancel();
                error_code ignored;
                // Closing, unlike a mere cancel, also keeps async_connect from moving on to the
                // next endpoint.
                self->socket.close(ignored);
            }
        });
    }
};

std::string system_text(const error_code& ec) {
    // Only the operating system's categories get the number; a resolver error's value is not an OS
    // error code.
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
        return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
    return ec.message();
}

} // namespace

runtime::awaitable<Result<void, TcpProbeError>> probe_tcp_connect(std::string host, std::uint16_t port,
                                                                  std::chrono::milliseconds deadline) {
    // "[::1]" becomes "::1", the form the resolver takes.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto ex = co_await asio::this_coro::executor;
    auto attempt = std::make_shared<Attempt>(ex);
    attempt->arm(deadline);
    auto fail = [&](const error_code& ec) -> Result<void, TcpProbeError> {
        attempt->timer.cancel();
        if (attempt->timed_out) return tl::unexpected(TcpProbeError{true, {}});
        return tl::unexpected(TcpProbeError{false, system_text(ec)});
    };
    error_code ec;
    auto endpoints = co_await attempt->resolver.async_resolve(host, std::to_string(port),
                                                              asio::redirect_error(asio::use_awaitable, ec));
    // The flag counts even without an error: the timer can fire just after the lookup succeeded,
    // and no deadline would then cover the connect.
    if (ec || attempt->timed_out) co_return fail(ec);
    co_await asio::async_connect(attempt->socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || attempt->timed_out) co_return fail(ec);
    attempt->timer.cancel();
    error_code ignored;
    attempt->socket.close(ignored);
    co_return Result<void, TcpProbeError>{};
}

} // namespace pm::net
