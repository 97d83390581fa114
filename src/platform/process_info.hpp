// platform/process_info.hpp: the process table as /proc shows it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace pm::platform {

struct ProcessInfo {
    pid_t pid = 0;
    std::optional<pid_t> parent;          // none for pid 1 and kernel roots
    std::string name;                     // the kernel's short name (comm), raw bytes
    std::vector<std::string> args;        // command-line arguments, raw bytes
    std::optional<std::string> exe;       // executable path when readable, raw bytes
    std::optional<uid_t> uid;             // real user id, when the status is readable
};

// True when the id names a live process (zombies included), by signal 0.
bool process_exists(pid_t pid);
// One process, or none when it has gone or cannot be read.
std::optional<ProcessInfo> read_process(pid_t pid);
// Every readable process.
std::vector<ProcessInfo> list_processes();
// The subset of `pids` that still exist (zombies count as gone: they hold nothing but an id).
std::vector<pid_t> refresh_existing(const std::vector<pid_t>& pids);
// Direct children of `pid`, from one scan of the table.
std::vector<pid_t> child_pids(pid_t pid);
// SIGKILL to one process id; true when delivered.
bool kill_process(pid_t pid);
// The real user id of a process, when it exists and its status is readable.
std::optional<uid_t> process_uid(pid_t pid);

// `root` and every process below it, from one scan of the table; empty when `root` is gone.
std::vector<pid_t> process_tree(pid_t root);
// From one scan of the table: the processes at most `depth` generations below `root` (not root
// itself), and those whose process group is one of `groups`.
std::vector<pid_t> processes_below_or_in_groups(pid_t root, int depth, const std::vector<pid_t>& groups);

// ---- TCP sockets on this machine (/proc/net/tcp and tcp6) ----
// Only sockets whose local address takes connections made to 127.0.0.1 count: 127.0.0.1,
// 0.0.0.0, ::, ::ffff:127.0.0.1 and ::ffff:0.0.0.0 (a listener on ::1 or 127.0.0.2 never sees them).
//
// Inodes of the sockets with this local port: listening ones when `remote_port` is absent,
// otherwise the ones connected to 127.0.0.1:<remote_port>.
std::vector<std::uint64_t> loopback_tcp_socket_inodes(std::uint16_t local_port,
                                                      std::optional<std::uint16_t> remote_port = std::nullopt);
// One connected socket of loopback_tcp_socket_inodes(local_port, remote_port), with the user
// that the kernel says owns it (none when the row's column does not read).
struct LoopbackTcpSocket {
    std::uint64_t inode = 0;
    std::optional<uid_t> uid;
};
std::vector<LoopbackTcpSocket> loopback_tcp_connection_sockets(std::uint16_t local_port, std::uint16_t remote_port);
// The parent and the process group of one process, when it exists and its stat reads.
std::optional<pid_t> parent_pid(pid_t pid);
std::optional<pid_t> process_group_id(pid_t pid);
// The processes that hold one of `inodes` open, looking only at `among` (every process when
// empty). Processes whose descriptors we may not read are not seen.
std::vector<pid_t> socket_holder_pids(const std::vector<std::uint64_t>& inodes, const std::vector<pid_t>& among = {});
// Which processes hold the TCP socket whose local port is `local_port`: the listener there, or,
// with `remote_port`, the end connected to 127.0.0.1:<remote_port>. A server finds the process
// behind one of its connections with (the peer's port, its own port).
std::vector<pid_t> tcp_socket_holder_pids(std::uint16_t local_port,
                                          std::optional<std::uint16_t> remote_port = std::nullopt);
// True when 127.0.0.1:<port> has a listener and every listener there is held by `root` or one
// of its descendants.
bool loopback_listener_held_by_tree(std::uint16_t port, pid_t root);

// The computer's host name, and the operating system's long and short version texts.
std::optional<std::string> host_name();
std::optional<std::string> os_long_version();
std::optional<std::string> os_version();

} // namespace pm::platform
