#include "sidecar/agent_runtime.hpp"

#include "net/loopback_client.hpp"
#include "runtime/runtime.hpp"

#include <arpa/inet.h>
#include <strings.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pm::sidecar::agent_runtime {

namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

std::string peer(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Connects without blocking past the deadline. Empty on success, else the error text.
std::string connect_before(int fd, std::uint16_t port, Clock::time_point deadline, std::chrono::milliseconds total,
                           bool& timed_out) {
    timed_out = false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return {};
    if (errno == ECONNREFUSED) return "connection refused: " + peer(port);
    if (errno != EINPROGRESS) return "connection to " + peer(port) + " failed: " + std::strerror(errno);
    pollfd p{fd, POLLOUT, 0};
    int rc = ::poll(&p, 1, remaining_ms(deadline));
    if (rc == 0) {
        timed_out = true;
        return "request timed out after " + std::to_string(total.count()) + " ms";
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == ECONNREFUSED) return "connection refused: " + peer(port);
    if (err != 0) return "connection to " + peer(port) + " failed: " + std::strerror(err);
    return {};
}

int open_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

struct Exchange {
    std::uint16_t port;
    std::string method, target, body;
    net::Headers headers;
    std::chrono::milliseconds timeout;
    Result<net::LoopbackResponse> reply = error(std::string());
};

runtime::awaitable<void> exchange(Exchange& x) {
    net::LoopbackClient client;
    x.reply = co_await client.request(x.port, std::move(x.method), std::move(x.target), std::move(x.headers),
                                      std::move(x.body), x.timeout);
}

} // namespace

// The loopback client reads the response, so every answer is framed by the same rules (a 1xx, 204
// or 304 has no body whatever its Content-Length says); this thread only waits for it.
Result<RouteReply> request_blocking(std::uint16_t port, std::string_view method, std::string_view target,
                                    const RouteHeaders& headers, std::string_view body,
                                    std::chrono::milliseconds timeout) {
    if (!runtime::running()) return error("connection to " + peer(port) + " failed: the async runtime is not running");
    Exchange x{port, std::string(method), std::string(target), std::string(body), {}, timeout};
    bool has_type = false;
    for (const auto& [name, value] : headers) {
        x.headers.emplace_back(name, value);
        if (strcasecmp(name.c_str(), "content-type") == 0) has_type = true;
    }
    if (!has_type && !body.empty()) x.headers.emplace_back("Content-Type", "application/json");
    runtime::block_on(exchange(x));
    if (!x.reply) return error(std::move(x.reply.error()));
    RouteReply out;
    out.status = x.reply->status;
    out.reason = std::move(x.reply->reason);
    out.body = std::move(x.reply->body);
    return out;
}

bool tcp_connect_blocking(std::uint16_t port, std::chrono::milliseconds timeout) {
    Fd sock{open_socket()};
    if (sock.fd < 0) return false;
    bool timed_out = false;
    return connect_before(sock.fd, port, Clock::now() + timeout, timeout, timed_out).empty();
}

} // namespace pm::sidecar::agent_runtime
