/*
 * Checks the process and socket lookups against facts the test can get for itself: its own pid,
 * its uid, the inodes of its own sockets, and `sleep` children it starts. Process tests spawn a
 * child, look it up, kill it and wait for it, then expect the same lookups to come up empty.
 * Socket tests let the kernel pick a port, read it back with getsockname, and compare the reported
 * holders and inodes with what getpid and fstat say. The order kill, wait, look again matters
 * throughout, because a killed child keeps its pid until it is waited for.
 */
#include "platform/process_info.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <unistd.h>

extern char** environ;

using namespace pm::platform;

namespace {

TEST(ProcessInfo, ReadsAChildAndItsParent) {
    const char* argv[] = {"sleep", "30", nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    std::optional<ProcessInfo> info;
    // A lookup made right after the spawn may not show the new command line yet, so this polls
    // until both arguments are there: at most 200 rounds of 5 ms, about one second. The assertions
    // below then judge the last reading.
    for (int i = 0; i < 200; ++i) {
        info = read_process(pid);
        if (info && info->args.size() == 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(info);
    EXPECT_EQ(info->parent, getpid());
    EXPECT_EQ(info->name, "sleep");
    EXPECT_EQ(info->args, (std::vector<std::string>{"sleep", "30"}));
    ASSERT_TRUE(info->exe);
    EXPECT_TRUE(info->exe->ends_with("sleep"));
    auto children = child_pids(getpid());
    EXPECT_NE(std::find(children.begin(), children.end(), pid), children.end());
    EXPECT_TRUE(process_exists(pid));

    ASSERT_TRUE(kill_process(pid));
    int status;
    // Until this call collects it, the killed child is a zombie that still owns its pid. Only
    // afterwards must reading it, refreshing it and killing it again all fail.
    waitpid(pid, &status, 0);
    EXPECT_FALSE(read_process(pid));
    EXPECT_TRUE(refresh_existing({pid, getpid()}) == std::vector<pid_t>{getpid()});
    EXPECT_FALSE(kill_process(pid));

    auto all = list_processes();
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const ProcessInfo& p) { return p.pid == getpid(); }));
}

TEST(ProcessInfo, SystemTexts) {
    EXPECT_TRUE(host_name().has_value());
    EXPECT_TRUE(os_version().has_value());
}

// A TCP socket of this process; closed with the object.
struct Socket {
    // -1 means that no descriptor is owned, and the destructor then closes nothing.
    int fd = -1;
    // Close-on-exec keeps the spawned `sleep` children from inheriting the socket. Without it such
    // a child would hold the listener too, and the check that its tree does not hold the port
    // would fail.
    explicit Socket(int family) : fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    // The source is left with -1, so exactly one object closes the descriptor.
    Socket(Socket&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Socket(const Socket&) = delete;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
    std::uint16_t port() const {
        // Large enough for either family. The kernel fills in the family, which then tells where
        // the port lies; it comes in network byte order, hence ntohs.
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        return ntohs(addr.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(addr).sin_port
                                               : reinterpret_cast<sockaddr_in6&>(addr).sin6_port);
    }
    // As /proc/net/tcp names it.
    std::uint64_t inode() const {
        // For a socket descriptor, st_ino is the socket's inode number.
        struct stat st {};
        ::fstat(fd, &st);
        return st.st_ino;
    }
};

// Whether the socket is among `inodes`: another process may listen on 127.0.0.1 with the same
// port number as one of ours on another address, so only our own socket's absence is ours to check.
bool counted(const Socket& s, const std::vector<std::uint64_t>& inodes) {
    return std::find(inodes.begin(), inodes.end(), s.inode()) != inodes.end();
}

// The address is given in host byte order and converted here, so INADDR_LOOPBACK + 1 is 127.0.0.2.
// Port 0 asks the kernel for a free port, to be read with port(). The checks are EXPECT because
// ASSERT can only be used in a function that returns void.
Socket listen_v4(in_addr_t address, std::uint16_t port = 0) {
    Socket s(AF_INET);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(address);
    EXPECT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(s.fd, 4), 0);
    return s;
}

TEST(ProcessInfo, OwnUserAndProcessTree) {
    EXPECT_EQ(process_uid(getpid()), getuid());
    auto self = read_process(getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->uid, getuid());
    // -1 is no process id, so there is no owner to report.
    EXPECT_FALSE(process_uid(-1));

    const char* argv[] = {"sleep", "30", nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    auto tree = process_tree(getpid());
    // The root comes first in its own tree, and a process without children, as below, is a tree of
    // one.
    EXPECT_EQ(tree.front(), getpid());
    EXPECT_NE(std::find(tree.begin(), tree.end(), pid), tree.end());
    EXPECT_EQ(process_tree(pid), std::vector<pid_t>{pid});
    kill_process(pid);
    int status;
    waitpid(pid, &status, 0);
    // Once the root is reaped the tree is empty; it does not keep the pid it was asked for.
    EXPECT_TRUE(process_tree(pid).empty());
}

TEST(ProcessInfo, HoldersOfLocalTcpSockets) {
    auto listener = listen_v4(INADDR_LOOPBACK);
    const auto port = listener.port();
    EXPECT_EQ(tcp_socket_holder_pids(port), std::vector<pid_t>{getpid()});
    EXPECT_TRUE(loopback_listener_held_by_tree(port, getpid()));

    // The end connected to the listener, found by the peer's port as the server sees it.
    Socket client(AF_INET);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Nothing here calls accept: the kernel completes the connection and queues it. The backlog of
    // 4 has room for this client and the IPv6 one below.
    ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The first port is the socket's own, the second its peer's.
    EXPECT_EQ(tcp_socket_holder_pids(client.port(), port), std::vector<pid_t>{getpid()});
    // The peer's port must match as well. The cast keeps the sum within 16 bits, so 65535 would
    // become 0.
    EXPECT_TRUE(tcp_socket_holder_pids(client.port(), static_cast<std::uint16_t>(port + 1)).empty());
    EXPECT_EQ(loopback_tcp_socket_inodes(port).size(), 1u);   // the connection is not a listener

    // The connected end with its owner: the inode is the one of the client's own descriptor, for
    // an IPv4 socket and for a dual-stack IPv6 one connected to ::ffff:127.0.0.1.
    Socket mapped(AF_INET6);
    sockaddr_in6 mapped_addr{};
    mapped_addr.sin6_family = AF_INET6;
    mapped_addr.sin6_port = htons(port);
    ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped_addr.sin6_addr), 1);
    ASSERT_EQ(::connect(mapped.fd, reinterpret_cast<sockaddr*>(&mapped_addr), sizeof mapped_addr), 0);
    for (const Socket* end : {&client, &mapped}) {
        struct stat st{};
        ASSERT_EQ(::fstat(end->fd, &st), 0);
        auto rows = loopback_tcp_connection_sockets(end->port(), port);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].inode, st.st_ino);
        EXPECT_EQ(rows[0].uid, getuid());
        EXPECT_TRUE(loopback_tcp_connection_sockets(end->port(), static_cast<std::uint16_t>(port + 1)).empty());
    }

    // Held by us, but not by the tree of a child of ours.
    const char* argv[] = {"sleep", "30", nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    EXPECT_FALSE(loopback_listener_held_by_tree(port, pid));
    kill_process(pid);
    int status;
    waitpid(pid, &status, 0);
    // The reaped child has no tree left, so nothing can hold the port through it.
    EXPECT_FALSE(loopback_listener_held_by_tree(port, pid));
}

TEST(ProcessInfo, OnlyListenersThatTakeLoopbackConnectionsCount) {
    auto any = listen_v4(INADDR_ANY);
    EXPECT_EQ(loopback_tcp_socket_inodes(any.port()), std::vector<std::uint64_t>{any.inode()});

    // ::1 and 127.0.0.2 never see a connection to 127.0.0.1.
    Socket v6(AF_INET6);
    // Confines the socket to IPv6, so that it cannot take IPv4 connections through mapped
    // addresses.
    int only = 1;
    ::setsockopt(v6.fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 addr6{};
    addr6.sin6_family = AF_INET6;
    addr6.sin6_addr = in6addr_loopback;
    // A machine without IPv6 fails to bind, and the checks are then skipped. The port was left at
    // 0, so the kernel chooses it.
    if (::bind(v6.fd, reinterpret_cast<sockaddr*>(&addr6), sizeof addr6) == 0 && ::listen(v6.fd, 4) == 0) {
        EXPECT_FALSE(counted(v6, loopback_tcp_socket_inodes(v6.port())));
        EXPECT_FALSE(loopback_listener_held_by_tree(v6.port(), getpid()));
    }
    auto other = listen_v4(INADDR_LOOPBACK + 1);
    EXPECT_FALSE(counted(other, loopback_tcp_socket_inodes(other.port())));

    // A dual-stack listener on :: does.
    Socket dual(AF_INET6);
    // Whether IPv6 sockets start out as IPv6-only is a system setting, so dual-stack is asked for
    // explicitly.
    int both = 0;
    ::setsockopt(dual.fd, IPPROTO_IPV6, IPV6_V6ONLY, &both, sizeof both);
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    if (::bind(dual.fd, reinterpret_cast<sockaddr*>(&any6), sizeof any6) == 0 && ::listen(dual.fd, 4) == 0)
        EXPECT_TRUE(loopback_listener_held_by_tree(dual.port(), getpid()));
}

} // namespace
