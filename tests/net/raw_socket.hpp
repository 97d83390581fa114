// Plain POSIX sockets on 127.0.0.1 for net tests: a client that can send anything (malformed
// requests, hand-made WebSocket frames) and a one-shot server with a canned reply.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace pm::test {

// Owns one descriptor, with -1 standing for none, so a moved-from or closed object destroys
// without touching the system. The read_* methods share buffer_: they take from it first and leave
// there whatever arrived beyond what was asked for.
class RawSocket {
public:
    explicit RawSocket(int fd = -1) : fd_(fd) {}
    RawSocket(RawSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    // Swaps instead of closing: the descriptor held before goes to the source object, which closes
    // it when it is destroyed.
    RawSocket& operator=(RawSocket&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~RawSocket() { close(); }

    static RawSocket connect(uint16_t port) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return RawSocket();
        }
        return RawSocket(fd);
    }

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Resetting to -1 makes a second call harmless. Otherwise the destructor could close a number
    // that the system has since given to another descriptor.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Ends only the sending side, so the peer sees end of stream while its reply can still be read
    // here.
    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

    bool send_all(std::string_view data) {
        while (!data.empty()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
            // would end the whole test process.
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            // send may take only part of the data: of 10 bytes with 4 accepted, the loop goes on
            // with the last 6.
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Appends what arrives within `wait` to `into`; false on end of stream or time-out.
    bool read_some(std::string& into, std::chrono::milliseconds wait) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        into.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    // Returns the bytes through the end of the marker and keeps the rest for the next call: with
    // "A\r\n\r\nBC" buffered and a blank line as marker, "BC" stays. On time-out or end of stream
    // it returns what has come, without the marker, and empties the buffer.
    std::string read_until(std::string_view marker, std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) {
        auto deadline = std::chrono::steady_clock::now() + wait;
        while (buffer_.find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            // read_some gives false for a quiet 50 ms as well as for a closed peer; eof_seen tells
            // them apart, so a pause does not end the wait early.
            if (!read_some(buffer_, std::chrono::milliseconds(50)) && eof_seen()) break;
        }
        auto at = buffer_.find(marker);
        if (at == std::string::npos) return std::exchange(buffer_, {});
        std::string out = buffer_.substr(0, at + marker.size());
        buffer_.erase(0, at + marker.size());
        return out;
    }

    // The result is shorter than n if the peer closes or time runs out first.
    std::string read_exact(std::size_t n, std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) {
        auto deadline = std::chrono::steady_clock::now() + wait;
        while (buffer_.size() < n && std::chrono::steady_clock::now() < deadline) {
            if (!read_some(buffer_, std::chrono::milliseconds(50)) && eof_seen()) break;
        }
        std::string out = buffer_.substr(0, std::min(n, buffer_.size()));
        buffer_.erase(0, out.size());
        return out;
    }

    // Everything until the peer closes.
    std::string read_all(std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) {
        auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!read_some(buffer_, std::chrono::milliseconds(50)) && eof_seen()) break;
        }
        return std::exchange(buffer_, {});
    }

private:
    bool eof_seen() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        char c;
        // MSG_PEEK leaves the byte in place for the next read_some. A reset connection counts as
        // ended too, since recv then returns -1.
        return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
    }

    int fd_;
    std::string buffer_;
};

// A socket listening on 127.0.0.1 at a port the system chose, given in `port`.
inline int loopback_listener(uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The zeroed port makes bind pick a free one, which getsockname then writes back into addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// Listens on 127.0.0.1, accepts one connection, reads the request head, writes `reply` as is
// and closes.
class OneShotServer {
public:
    explicit OneShotServer(std::string reply) : reply_(std::move(reply)) {
        // The socket listens before the thread starts, so port() is valid and clients can connect
        // as soon as the constructor returns.
        fd_ = loopback_listener(port_);
        thread_ = std::thread([this] {
            pollfd p{fd_, POLLIN, 0};
            // Giving up after 5 s lets the joins below return even if no client ever connects.
            if (::poll(&p, 1, 5000) <= 0) return;
            RawSocket peer(::accept(fd_, nullptr, nullptr));
            request_ = peer.read_until("\r\n\r\n");
            peer.send_all(reply_);
        });
    }
    ~OneShotServer() {
        // The thread still polls and accepts on fd_, so it has to end before the descriptor is
        // closed.
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    // Waits for the exchange to finish, so request_ is read only after the thread has stopped
    // writing it.
    const std::string& request() {
        if (thread_.joinable()) thread_.join();
        return request_;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::string reply_;
    std::string request_;
    std::thread thread_;
};

// A port with nothing listening on it (bound once by us, then released).
inline uint16_t unused_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

} // namespace pm::test
