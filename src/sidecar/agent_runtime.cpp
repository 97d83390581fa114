#include "sidecar/agent_runtime.hpp"

#include "net/loopback_client.hpp"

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

// Closes the descriptor on scope exit; -1 means none. A copy would close the same descriptor
// twice, so keep it a single local.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Clamped to 0 because poll takes a negative timeout as waiting forever. With 1.9 ms left it gives
// 1.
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
    // EINPROGRESS is the normal answer of a non-blocking connect still under way; other errors are
    // final.
    if (errno != EINPROGRESS) return "connection to " + peer(port) + " failed: " + std::strerror(errno);
    pollfd p{fd, POLLOUT, 0};
    int rc = ::poll(&p, 1, remaining_ms(deadline));
    if (rc == 0) {
        timed_out = true;
        return "request timed out after " + std::to_string(total.count()) + " ms";
    }
    // A refused connection also wakes poll, so the outcome is read from the socket: 0 means no
    // error.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == ECONNREFUSED) return "connection refused: " + peer(port);
    if (err != 0) return "connection to " + peer(port) + " failed: " + std::strerror(err);
    return {};
}

// Without SOCK_NONBLOCK, connect itself could wait past the deadline.
int open_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

} // namespace

// The loopback client reads the response, so every answer is framed by the same rules (a 1xx, 204
// or 304 has no body whatever its Content-Length says).
Result<RouteReply> request_blocking(std::uint16_t port, std::string_view method, std::string_view target,
                                    const RouteHeaders& headers, std::string_view body,
                                    std::chrono::milliseconds timeout) {
    net::Headers sent;
    bool has_type = false;
    for (const auto& [name, value] : headers) {
        sent.emplace_back(name, value);
        // Header names ignore case, so a caller's "content-type" also suppresses the JSON default.
        if (strcasecmp(name.c_str(), "content-type") == 0) has_type = true;
    }
    if (!has_type && !body.empty()) sent.emplace_back("Content-Type", "application/json");
    auto reply = PM_TRY(net::LoopbackClient().request_blocking(port, std::string(method), std::string(target),
                                                               std::move(sent), std::string(body), timeout));
    RouteReply out;
    out.status = reply.status;
    out.reason = std::move(reply.reason);
    out.body = std::move(reply.body);
    return out;
}

bool tcp_connect_blocking(std::uint16_t port, std::chrono::milliseconds timeout) {
    Fd sock{open_socket()};
    if (sock.fd < 0) return false;
    bool timed_out = false;
    // An empty error text means connected. Nothing is sent, and the socket closes on return.
    return connect_before(sock.fd, port, Clock::now() + timeout, timeout, timed_out).empty();
}

} // namespace pm::sidecar::agent_runtime
