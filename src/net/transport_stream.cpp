/*
 * Forwards each stream operation to whichever transport was built, plain TCP or TLS. The
 * constructor used fixes the choice, and a non-null `tls_` is what the functions here branch on.
 * Handlers arrive type-erased with their executor beside them and are joined again just before the
 * call into Asio or Beast.
 */
#include "net/transport_stream.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace pm::net {

namespace asio = boost::asio;
namespace beast = boost::beast;

TransportStream::TransportStream(beast::tcp_stream plain)
    : plain_(std::make_unique<beast::tcp_stream>(std::move(plain))) {}

TransportStream::TransportStream(beast::tcp_stream plain, asio::ssl::context& context)
    : tls_(std::make_unique<TlsStream>(std::move(plain), context)) {}

// A move hands over the heap-held stream, whose address stays the same. The moved-from object has
// neither transport and can only be assigned to or destroyed.
TransportStream::TransportStream(TransportStream&&) noexcept = default;
TransportStream& TransportStream::operator=(TransportStream&&) noexcept = default;
TransportStream::~TransportStream() = default;

// Both branches give the same kind of TCP layer, so a deadline set on it works for plain and TLS
// alike.
beast::tcp_stream& TransportStream::next_layer() { return tls_ ? tls_->next_layer() : *plain_; }

TransportStream::executor_type TransportStream::get_executor() {
    return tls_ ? tls_->get_executor() : plain_->get_executor();
}

void TransportStream::read_some(const BufferRun<asio::mutable_buffer>& buffers, executor_type executor, IoHandler handler) {
    // Binding gives the erased handler back its executor, so a caller on a strand is resumed on
    // that strand.
    auto bound = asio::bind_executor(std::move(executor), std::move(handler));
    if (tls_) tls_->async_read_some(buffers, std::move(bound));
    else plain_->async_read_some(buffers, std::move(bound));
}

void TransportStream::write_some(const BufferRun<asio::const_buffer>& buffers, executor_type executor, IoHandler handler) {
    auto bound = asio::bind_executor(std::move(executor), std::move(handler));
    if (tls_) tls_->async_write_some(buffers, std::move(bound));
    else plain_->async_write_some(buffers, std::move(bound));
}

void TransportStream::handshake(asio::ssl::stream_base::handshake_type type, executor_type executor, DoneHandler handler) {
    tls_->async_handshake(type, asio::bind_executor(std::move(executor), std::move(handler)));
}

void TransportStream::teardown(beast::role_type role, executor_type executor, DoneHandler handler) {
    using beast::websocket::async_teardown;
    auto bound = asio::bind_executor(std::move(executor), std::move(handler));
    if (tls_) async_teardown(role, *tls_, std::move(bound));
    else async_teardown(role, *plain_, std::move(bound));
}

// The using-declaration is needed because this member's own name would otherwise hide Beast's free
// teardown() functions.
void TransportStream::teardown(beast::role_type role, boost::system::error_code& ec) {
    using beast::websocket::teardown;
    if (tls_) teardown(role, *tls_, ec);
    else teardown(role, *plain_, ec);
}

void teardown(beast::role_type role, TransportStream& stream, boost::system::error_code& ec) {
    stream.teardown(role, ec);
}

} // namespace pm::net
