// Loopback ports held by listeners that never accept: what another program that took a port
// first looks like to a child that tries to bind it.
#pragma once
#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace pm::test {

class HeldPorts {
public:
    // The first `count` ports from `first` on that can be bound; fewer when the range runs out.
    HeldPorts(std::uint16_t first, std::uint16_t last, unsigned count) {
        for (unsigned p = first; p <= last && ports_.size() < count; ++p) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // As a server's own bind: a port left in TIME_WAIT by an earlier test is taken too.
            int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<std::uint16_t>(p));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 16) == 0) {
                fds_.push_back(fd);
                ports_.push_back(static_cast<std::uint16_t>(p));
            } else {
                ::close(fd);
            }
        }
    }
    ~HeldPorts() {
        for (int fd : fds_) ::close(fd);
    }
    HeldPorts(const HeldPorts&) = delete;
    HeldPorts& operator=(const HeldPorts&) = delete;

    const std::vector<std::uint16_t>& ports() const { return ports_; }
    bool holds(std::uint16_t port) const {
        for (auto p : ports_)
            if (p == port) return true;
        return false;
    }

private:
    std::vector<int> fds_;
    std::vector<std::uint16_t> ports_;
};

} // namespace pm::test
