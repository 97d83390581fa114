#include "sidecar/agent_runtime.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <optional>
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

// Parses "HTTP/1.1 200 OK\r\n...headers...\r\n\r\nbody" (Content-Length, chunked or until close).
Result<RouteReply> parse_response(const std::string& raw, std::uint16_t port) {
    auto fail = [&](const std::string& why) { return error("response from " + peer(port) + " failed: " + why); };
    auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) return fail("incomplete response head");
    auto line_end = raw.find("\r\n");
    std::string_view status_line(raw.data(), line_end);
    if (!status_line.starts_with("HTTP/1.")) return fail("not an HTTP response");
    auto sp = status_line.find(' ');
    if (sp == std::string_view::npos || status_line.size() < sp + 4) return fail("bad status line");
    RouteReply reply;
    for (std::size_t i = sp + 1; i < sp + 4; ++i) {
        if (status_line[i] < '0' || status_line[i] > '9') return fail("bad status code");
        reply.status = reply.status * 10 + (status_line[i] - '0');
    }
    if (status_line.size() > sp + 5) reply.reason = std::string(status_line.substr(sp + 5));
    bool chunked = false;
    std::optional<std::size_t> length;
    std::string_view head(raw.data() + line_end + 2, head_end - line_end - 2);
    while (!head.empty()) {
        auto e = head.find("\r\n");
        auto line = head.substr(0, e);
        head = e == std::string_view::npos ? std::string_view{} : head.substr(e + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(line.substr(0, colon));
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (name == "content-length") length = std::strtoull(std::string(value).c_str(), nullptr, 10);
        if (name == "transfer-encoding" && value.find("chunked") != std::string_view::npos) chunked = true;
    }
    std::string_view body(raw.data() + head_end + 4, raw.size() - head_end - 4);
    if (chunked) {
        while (true) {
            auto e = body.find("\r\n");
            if (e == std::string_view::npos) return fail("incomplete chunked body");
            auto size = std::strtoull(std::string(body.substr(0, e)).c_str(), nullptr, 16);
            body.remove_prefix(e + 2);
            if (size == 0) break;
            if (body.size() < size) return fail("incomplete chunked body");
            reply.body.append(body.substr(0, size));
            body.remove_prefix(std::min<std::size_t>(body.size(), size + 2));
        }
    } else if (length) {
        if (body.size() < *length) return fail("incomplete body");
        reply.body = std::string(body.substr(0, *length));
    } else {
        reply.body = std::string(body);
    }
    return reply;
}

// True when `raw` holds a whole response (so the read can stop before the peer closes).
bool response_complete(const std::string& raw) {
    auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    std::string head = raw.substr(0, head_end);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto cl = head.find("\r\ncontent-length:");
    if (cl != std::string::npos) {
        auto n = std::strtoull(head.c_str() + cl + 17, nullptr, 10);
        return raw.size() - head_end - 4 >= n;
    }
    if (head.find("chunked") != std::string::npos) return raw.find("\r\n0\r\n\r\n", head_end) != std::string::npos;
    return false;
}

} // namespace

Result<RouteReply> request_blocking(std::uint16_t port, std::string_view method, std::string_view target,
                                    const RouteHeaders& headers, std::string_view body,
                                    std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    const auto timed_out_text = "request timed out after " + std::to_string(timeout.count()) + " ms";
    Fd sock{open_socket()};
    if (sock.fd < 0) return error("connection to " + peer(port) + " failed: " + std::strerror(errno));
    bool timed_out = false;
    if (auto err = connect_before(sock.fd, port, deadline, timeout, timed_out); !err.empty()) return error(err);

    std::string request;
    request.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: ").append(peer(port));
    request.append("\r\nConnection: close\r\n");
    bool has_type = false;
    for (const auto& [name, value] : headers) {
        request.append(name).append(": ").append(value).append("\r\n");
        if (strcasecmp(name.c_str(), "content-type") == 0) has_type = true;
    }
    if (!body.empty() || method == "POST" || method == "PUT") {
        if (!has_type && !body.empty()) request.append("Content-Type: application/json\r\n");
        request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    }
    request.append("\r\n").append(body);

    std::size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = ::send(sock.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{sock.fd, POLLOUT, 0};
            if (::poll(&p, 1, remaining_ms(deadline)) == 0) return error(timed_out_text);
            continue;
        }
        return error("connection to " + peer(port) + " failed: " + std::strerror(errno));
    }

    std::string raw;
    char buf[16384];
    while (!response_complete(raw)) {
        pollfd p{sock.fd, POLLIN, 0};
        int rc = ::poll(&p, 1, remaining_ms(deadline));
        if (rc == 0) return error(timed_out_text);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return error("response from " + peer(port) + " failed: " + std::strerror(errno));
        }
        ssize_t n = ::recv(sock.fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n < 0) return error("response from " + peer(port) + " failed: " + std::strerror(errno));
        if (n == 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    if (raw.empty()) return error("response from " + peer(port) + " failed: connection closed before any response");
    return parse_response(raw, port);
}

bool tcp_connect_blocking(std::uint16_t port, std::chrono::milliseconds timeout) {
    Fd sock{open_socket()};
    if (sock.fd < 0) return false;
    bool timed_out = false;
    return connect_before(sock.fd, port, Clock::now() + timeout, timeout, timed_out).empty();
}

} // namespace pm::sidecar::agent_runtime
