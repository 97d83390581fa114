// net/transport_stream.hpp: a TCP stream that is either plain or TLS, decided at run time, for
// Beast's protocol layers (websocket::stream, http::async_read/async_write). For net/ .cpp files
// and loopback test servers only: it pulls in Beast and Asio's TLS stream.
//
// The protocol templates are instantiated once over this type instead of once per transport; the
// per-transport operations sit behind type-erased handlers in transport_stream.cpp.
#pragma once
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <array>
#include <cstddef>
#include <memory>

namespace pm::net {

// The first buffers of a buffer sequence. A read_some or write_some may transfer less than the
// whole sequence, so a longer one is cut; Asio itself hands at most 64 to one system call.
template <class Buffer>
class BufferRun {
public:
    using value_type = Buffer;
    using const_iterator = const Buffer*;
    static constexpr std::size_t capacity = 16;

    template <class Sequence>
    explicit BufferRun(const Sequence& buffers) {
        auto end = boost::asio::buffer_sequence_end(buffers);
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end && count_ < capacity; ++it) {
            items_[count_++] = Buffer(*it);
        }
    }
    const Buffer* begin() const { return items_.data(); }
    const Buffer* end() const { return items_.data() + count_; }

private:
    std::array<Buffer, capacity> items_{};
    std::size_t count_ = 0;
};

class TransportStream {
public:
    using executor_type = boost::asio::any_io_executor;
    using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;
    using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
    using DoneHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    explicit TransportStream(boost::beast::tcp_stream plain);
    // TLS over `plain`; the handshake is still to be done. `context` must outlive the stream.
    TransportStream(boost::beast::tcp_stream plain, boost::asio::ssl::context& context);
    TransportStream(TransportStream&&) noexcept;
    TransportStream& operator=(TransportStream&&) noexcept;
    ~TransportStream();

    bool is_tls() const { return tls_ != nullptr; }
    // Only when is_tls().
    TlsStream& tls() { return *tls_; }
    // The TCP stream underneath: what beast::get_lowest_layer() finds, for time-outs and closing.
    boost::beast::tcp_stream& next_layer();
    executor_type get_executor();

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const BufferRun<boost::asio::mutable_buffer>& run) {
                auto executor = completion_executor(handler);
                read_some(run, std::move(executor), IoHandler(std::move(handler)));
            },
            token, BufferRun<boost::asio::mutable_buffer>(buffers));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const BufferRun<boost::asio::const_buffer>& run) {
                auto executor = completion_executor(handler);
                write_some(run, std::move(executor), IoHandler(std::move(handler)));
            },
            token, BufferRun<boost::asio::const_buffer>(buffers));
    }

    // The TLS handshake; only when is_tls().
    template <class Token>
    auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler, boost::asio::ssl::stream_base::handshake_type t) {
                auto executor = completion_executor(handler);
                handshake(t, std::move(executor), DoneHandler(std::move(handler)));
            },
            token, type);
    }

    // What Beast's teardown does for the transport in use: for TLS a close_notify exchange, then
    // the TCP teardown.
    void teardown(boost::beast::role_type role, executor_type executor, DoneHandler handler);
    void teardown(boost::beast::role_type role, boost::system::error_code& ec);

    // The executor a handler completes on. An erased handler's own executor type cannot post
    // (Beast needs blocking.never), so it travels beside the handler as an any_io_executor.
    template <class Handler>
    executor_type completion_executor(const Handler& handler) {
        return boost::asio::get_associated_executor(handler, get_executor());
    }

private:
    void read_some(const BufferRun<boost::asio::mutable_buffer>& buffers, executor_type executor, IoHandler handler);
    void write_some(const BufferRun<boost::asio::const_buffer>& buffers, executor_type executor, IoHandler handler);
    void handshake(boost::asio::ssl::stream_base::handshake_type type, executor_type executor, DoneHandler handler);

    std::unique_ptr<boost::beast::tcp_stream> plain_;  // set when plain
    std::unique_ptr<TlsStream> tls_;                   // set when TLS
};

// Found by websocket::stream through argument-dependent lookup.
void teardown(boost::beast::role_type role, TransportStream& stream, boost::system::error_code& ec);

template <class Handler>
void async_teardown(boost::beast::role_type role, TransportStream& stream, Handler&& handler) {
    auto executor = stream.completion_executor(handler);
    stream.teardown(role, std::move(executor), TransportStream::DoneHandler(std::forward<Handler>(handler)));
}

} // namespace pm::net
