/*
 * Binds a TCP socket to a port the kernel picks on loopback, reads the number back, then closes
 * the socket without listening, so connections there are refused.
 */
#include "support/blocking.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pm::test {

std::uint16_t closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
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
