/*
 * Ends TLS in this process and passes the bytes on over loopback TCP. The accept loop makes a
 * Relay per connection and spawns serve() for it, which does the TLS handshake, connects to the
 * target port and runs two pumps until one of them finishes. The accept loop and stop() share the
 * list of relays under a mutex. stop() ends accepting first and cuts the relays afterwards, in
 * that order.
 */
#include "net/tls_front.hpp"

#include "net/accept_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <atomic>
#include <list>
#include <mutex>

namespace pm::net {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

// The two sockets of one connection. `inner` takes its executor from `outer`, so both run on the
// same one, and `outer` must stay declared first.
struct Relay {
    explicit Relay(tcp::socket socket, ssl::context& context)
        : outer(std::move(socket), context), inner(outer.get_executor()) {}
    ssl::stream<tcp::socket> outer;
    tcp::socket inner;
    // Closing both sockets makes the pending reads and writes of both pumps fail. Errors are
    // ignored, so a second call does no harm.
    void cut() {
        error_code ignored;
        outer.lowest_layer().close(ignored);
        inner.close(ignored);
    }
};

// Copies one direction until a read or a write fails. Each chunk of up to 16384 bytes is written
// in full before the next read, so the buffer is never overwritten early and a slow receiver holds
// the sender back.
template <class From, class To>
runtime::awaitable<void> pump(From& from, To& to) {
    std::array<char, 16384> buffer{};
    for (;;) {
        error_code ec;
        std::size_t n = co_await from.async_read_some(asio::buffer(buffer), asio::redirect_error(use_awaitable, ec));
        // Bytes that arrive together with an error are still forwarded before the error ends the
        // pump.
        if (n > 0) {
            error_code wec;
            co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::redirect_error(use_awaitable, wec));
            if (wec) co_return;
        }
        if (ec) co_return;
    }
}

} // namespace

struct TlsFront::Impl : std::enable_shared_from_this<TlsFront::Impl> {
    ssl::context context{ssl::context::tls_server};
    std::unique_ptr<tcp::acceptor> acceptor;
    uint16_t port = 0;
    uint16_t target_port = 0;
    // Atomic because the accept loop and stop() may run on different threads.
    std::atomic<bool> stopping{false};
    runtime::TaskHandle accept_task;
    std::mutex mutex;
    // Weak, so the list does not prolong a relay's life: the coroutine in serve() owns it, and the
    // list only lets stop() find it.
    std::list<std::weak_ptr<Relay>> relays;

    runtime::awaitable<void> serve(std::shared_ptr<Relay> relay) {
        error_code ec;
        co_await relay->outer.async_handshake(ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
        if (ec) {
            relay->cut();
            co_return;
        }
        tcp::endpoint target(asio::ip::make_address("127.0.0.1"), target_port);
        co_await relay->inner.async_connect(target, asio::redirect_error(use_awaitable, ec));
        if (ec) {
            relay->cut();
            co_return;
        }
        // `||` returns when the first pump succeeds and cancels the other. The pumps return on an
        // error instead of throwing, so the end of either direction, for whatever reason, ends the
        // relay.
        co_await (pump(relay->outer, relay->inner) || pump(relay->inner, relay->outer));
        error_code ignored;
        relay->outer.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
        relay->cut();
    }

    runtime::awaitable<void> accept_loop() {
        // Holds the Impl while this coroutine runs, since the acceptor, the flag and the lambda's
        // `this` all refer into it.
        auto self = shared_from_this();
        // One strand per relay: the TLS stream is read and written by two pumps.
        co_await accept_connections(*acceptor, stopping, runtime::Loop(), [this](tcp::socket socket, AcceptStrand strand) {
            auto relay = std::make_shared<Relay>(std::move(socket), context);
            {
                std::lock_guard lock(mutex);
                // Pruning at each accept keeps ended relays from piling up in the list.
                relays.remove_if([](const std::weak_ptr<Relay>& r) { return r.expired(); });
                relays.push_back(relay);
            }
            asio::co_spawn(strand, serve(relay), asio::detached);
        });
    }
};

TlsFront::TlsFront(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A destructor cannot co_await, so the accept task is aborted here without being joined.
TlsFront::~TlsFront() {
    if (impl_ && impl_->acceptor) {
        impl_->stopping = true;
        impl_->accept_task.abort();
        error_code ignored;
        impl_->acceptor->close(ignored);
    }
}

// Loads the certificate and key, checks the address and listens before it spawns anything, so a
// failure in one of these steps is returned to the caller and leaves no task behind.
Result<std::unique_ptr<TlsFront>> TlsFront::start(const std::string& bind_address, uint16_t port,
                                                  const std::filesystem::path& certificate_chain,
                                                  const std::filesystem::path& private_key, uint16_t target_port) {
    auto impl = std::make_shared<Impl>();
    impl->target_port = target_port;
    error_code ec;
    impl->context.use_certificate_chain_file(certificate_chain.string(), ec);
    if (ec) return error("cannot load TLS certificate " + certificate_chain.string() + ": " + ec.message());
    impl->context.use_private_key_file(private_key.string(), ssl::context::pem, ec);
    if (ec) return error("cannot load TLS key " + private_key.string() + ": " + ec.message());
    std::string where = bind_address + ":" + std::to_string(port);
    auto address = asio::ip::make_address(bind_address, ec);
    if (ec) return error("cannot listen on " + where + ": invalid address");
    const runtime::Loop loop = runtime::next_loop();
    auto acceptor = std::make_unique<tcp::acceptor>(loop.context());
    tcp::endpoint endpoint(address, port);
    PM_TRY_VOID(listen_on(*acceptor, endpoint, where));
    // Read back from the socket, because with port 0 the system picks the port.
    impl->port = acceptor->local_endpoint(ec).port();
    // Must be stored before the spawn: accept_loop() dereferences it.
    impl->acceptor = std::move(acceptor);
    impl->accept_task = runtime::spawn(loop, impl->accept_loop(), "tls-front-accept");
    return std::unique_ptr<TlsFront>(new TlsFront(std::move(impl)));
}

uint16_t TlsFront::port() const { return impl_->port; }

runtime::awaitable<void> TlsFront::stop() {
    // The local copy keeps the Impl alive through the waits below, even if the TlsFront goes away
    // meanwhile.
    auto s = impl_;
    // Only the first call does the work; a later one returns at once, without waiting for the
    // first to finish.
    if (s->stopping.exchange(true)) co_return;
    s->accept_task.abort();
    // Joined before the list is taken, so that the accept loop is done adding relays by then.
    co_await s->accept_task.join();
    error_code ignored;
    s->acceptor->close(ignored);
    std::list<std::weak_ptr<Relay>> all;
    {
        std::lock_guard lock(s->mutex);
        all.swap(s->relays);
    }
    for (auto& weak : all) {
        // Posted to the relay's own executor, where its pumps use the sockets. The lambda keeps
        // the relay alive until the cut has run; stop() does not wait for it.
        if (auto relay = weak.lock()) asio::post(relay->outer.get_executor(), [relay] { relay->cut(); });
    }
}

} // namespace pm::net
