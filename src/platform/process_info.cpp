/*
 * Answers questions about Linux processes and loopback TCP sockets from /proc and the kernel's
 * socket diagnostics. Nothing is cached: each call takes a new look, and a process that ends
 * during a scan is simply left out. To find who holds a port, the port is turned into socket
 * inodes, by netlink first and from the /proc/net tables when that can't be asked, and the inodes
 * are then matched against the descriptor links of processes. Process trees are built from the
 * parent ids found in one scan of /proc.
 */
#include "platform/process_info.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <map>
#include <set>
#include <fstream>
#include <functional>
#include <limits.h>
#include <limits>
#include <sstream>
#include <sys/utsname.h>
#include <unistd.h>

namespace pm::platform {
namespace {

// Reads to the end of the stream and does not ask for the size, which /proc files report as 0. No
// value means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> read_small_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return std::move(ss).str();
}

struct Stat {
    std::string name;
    // The kernel's one-letter state. `refresh_existing` looks for Z (zombie) and X (dead).
    char state = '?';
    pid_t ppid = 0;
    pid_t pgrp = 0;
};

// /proc/<pid>/stat: "pid (comm) state ppid ...", where comm may itself hold parentheses.
std::optional<Stat> read_stat(pid_t pid) {
    auto text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return std::nullopt;
    auto open = text->find('(');
    // Searching from the end finds the parenthesis that closes the name, since none follows it.
    // "42 (a) b) S 1 42" gives the name "a) b", and the rest reads as state S, parent 1, group 42.
    auto close = text->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    Stat st;
    st.name = text->substr(open + 1, close - open - 1);
    std::istringstream rest(text->substr(close + 1));
    long ppid = 0, pgrp = 0;
    if (!(rest >> st.state >> ppid >> pgrp)) return std::nullopt;
    st.ppid = static_cast<pid_t>(ppid);
    st.pgrp = static_cast<pid_t>(pgrp);
    return st;
}

// Tells the numbered entries of /proc and of a process's fd directory from others such as "self",
// "." and "..". An empty name is not a number.
bool is_pid_name(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// A snapshot: a listed process may be gone before its files are read, so callers must accept a
// failed read. The list is empty if /proc can't be opened.
std::vector<pid_t> all_pids() {
    std::vector<pid_t> pids;
    DIR* dir = opendir("/proc");
    if (!dir) return pids;
    while (dirent* e = readdir(dir))
        if (is_pid_name(e->d_name)) pids.push_back(static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10)));
    closedir(dir);
    return pids;
}

// The real id on the "Uid:" line of /proc/<pid>/status.
std::optional<uid_t> read_uid(const std::string& base) {
    auto text = read_small_file(base + "/status");
    if (!text) return std::nullopt;
    // The newline in front ties the match to the start of a line.
    auto at = text->find("\nUid:");
    if (at == std::string::npos) return std::nullopt;
    // Skips the five characters of "\nUid:". strtoul then passes over the tab and stops after the
    // first number, so "\nUid:\t1000\t1001" gives 1000.
    const char* p = text->c_str() + at + 5;
    char* end = nullptr;
    unsigned long v = std::strtoul(p, &end, 10);
    if (end == p) return std::nullopt;
    return static_cast<uid_t>(v);
}

// Each process's children, from one scan of the table; `also` sees every process's status on the way.
std::map<pid_t, std::vector<pid_t>> children_by_parent(const std::function<void(pid_t, const Stat&)>& also = {}) {
    std::map<pid_t, std::vector<pid_t>> out;
    for (pid_t p : all_pids()) {
        auto st = read_stat(p);
        if (!st) continue;
        // A parent id of 0 means the process has no parent that can be seen, so it is not entered
        // as anyone's child.
        if (st->ppid > 0) out[st->ppid].push_back(p);
        if (also) also(p, *st);
    }
    return out;
}

// The processes at most `depth` generations below `root` (not root itself), parents first.
std::vector<pid_t> descendants(const std::map<pid_t, std::vector<pid_t>>& children, pid_t root, int depth) {
    std::vector<pid_t> out;
    // A breadth-first walk: the vector serves as the queue and is never popped, with `i` marking
    // the front. With 2 and 3 below 1, and 4 below 2, a depth of 1 from root 1 gives 2, 3 and a
    // depth of 2 gives 2, 3, 4.
    std::vector<std::pair<pid_t, int>> queue{{root, 0}};
    // The map is pieced together from reads at different moments, so reused pids could make it
    // loop. Taking each pid once ensures that the walk ends and that root is not listed.
    std::set<pid_t> seen{root};
    for (std::size_t i = 0; i < queue.size(); ++i) {
        // A copy on purpose: the emplace_back below may move the queue's storage and leave a
        // reference dangling.
        const auto [pid, generation] = queue[i];
        if (generation == depth) continue;
        auto it = children.find(pid);
        if (it == children.end()) continue;
        for (pid_t child : it->second) {
            if (!seen.insert(child).second) continue;
            queue.emplace_back(child, generation + 1);
            out.push_back(child);
        }
    }
    return out;
}

// ---- /proc/net/tcp{,6} ----

constexpr int kTcpListen = 0x0A;

// The kernel prints each 32-bit word of the address in host order, so the bytes in memory of the
// parsed word are the address bytes in network order.
bool parse_address(std::string_view hex, std::array<unsigned char, 16>& out, std::size_t& size) {
    // Eight digits are an IPv4 address, 32 an IPv6 one; other lengths are rejected.
    if (hex.size() != 8 && hex.size() != 32) return false;
    size = hex.size() / 2;
    for (std::size_t word = 0; word < hex.size() / 8; ++word) {
        std::uint32_t v = 0;
        for (char c : hex.substr(word * 8, 8)) {
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (d < 0) return false;
            v = v << 4 | static_cast<std::uint32_t>(d);
        }
        // On a little-endian machine the text "0100007F" parses to 0x0100007F, whose bytes in
        // memory are 7F 00 00 01, that is 127.0.0.1.
        std::memcpy(out.data() + word * 4, &v, 4);
    }
    return true;
}

// 127.0.0.1 or, when `any_ok`, 0.0.0.0; in IPv6 also their mapped forms and, with `any_ok`, ::.
bool takes_loopback(const std::array<unsigned char, 16>& a, std::size_t size, bool any_ok) {
    auto v4 = [&](const unsigned char* b) {
        const bool loopback = b[0] == 127 && b[1] == 0 && b[2] == 0 && b[3] == 1;
        const bool any = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
        return loopback || (any_ok && any);
    };
    if (size == 4) return v4(a.data());
    // Both accepted IPv6 forms start with ten zero bytes. After them, FF FF marks a mapped IPv4
    // address in the last four bytes, and all zeros is the any address. ::1 gives false, as its
    // last byte is 1.
    bool zero_prefix = std::all_of(a.begin(), a.begin() + 10, [](unsigned char c) { return c == 0; });
    if (!zero_prefix) return false;
    if (a[10] == 0xFF && a[11] == 0xFF) return v4(a.data() + 12);
    return any_ok && std::all_of(a.begin() + 10, a.end(), [](unsigned char c) { return c == 0; });
}

// An address in network byte order, of which the first `size` bytes count (4 or 16), and a port in
// host order.
struct Endpoint {
    std::array<unsigned char, 16> address{};
    std::size_t size = 0;
    std::uint16_t port = 0;
};

bool parse_endpoint(std::string_view text, Endpoint& out) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    if (!parse_address(text.substr(0, colon), out.address, out.size)) return false;
    auto port = text.substr(colon + 1);
    // At most four hex digits, so the value fits in 16 bits.
    if (port.empty() || port.size() > 4) return false;
    unsigned v = 0;
    for (char c : port) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return false;
        v = v << 4 | static_cast<unsigned>(d);
    }
    out.port = static_cast<std::uint16_t>(v);
    return true;
}

void collect_sockets(const std::string& table, std::uint16_t local_port, std::optional<std::uint16_t> remote_port,
                     std::vector<LoopbackTcpSocket>& out) {
    auto text = read_small_file(table);
    if (!text) return;
    std::istringstream lines(*text);
    std::string line;
    std::getline(lines, line);   // column titles
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        std::uint64_t inode = 0;
        // The inode is the tenth column when split at blanks, so the ones before it are read even
        // where they are not used. A row that is too short is skipped.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        Endpoint l, r;
        // Inode 0 means that no open socket stands behind the row, so no process could be found
        // for it.
        if (inode == 0 || !parse_endpoint(local, l) || !parse_endpoint(remote, r)) continue;
        if (l.port != local_port) continue;
        const bool listening = std::strtol(state.c_str(), nullptr, 16) == kTcpListen;
        // Both ends of a connection have real addresses, so the any address is not accepted here;
        // for a listener it is, because binding to it takes loopback too.
        if (remote_port) {
            if (listening || r.port != *remote_port || !takes_loopback(l.address, l.size, false) ||
                !takes_loopback(r.address, r.size, false))
                continue;
        } else if (!listening || !takes_loopback(l.address, l.size, true)) {
            continue;
        }
        LoopbackTcpSocket row;
        row.inode = inode;
        char* end = nullptr;
        unsigned long owner = std::strtoul(uid.c_str(), &end, 10);
        // Stored only if the whole column is a number; otherwise the row keeps its default uid.
        if (end != uid.c_str() && *end == '\0') row.uid = static_cast<uid_t>(owner);
        out.push_back(row);
    }
}

void collect_inodes(const std::string& table, std::uint16_t local_port, std::optional<std::uint16_t> remote_port,
                    std::vector<std::uint64_t>& out) {
    std::vector<LoopbackTcpSocket> rows;
    collect_sockets(table, local_port, remote_port, rows);
    for (const auto& row : rows) out.push_back(row.inode);
}

// Sends one request to the kernel's socket diagnostics and returns the sockets it answers: one
// reply for an exact lookup, every part up to the end for a dump. "No such socket" is an answer;
// no value when the diagnostics cannot be asked.
std::optional<std::vector<inet_diag_msg>> ask_socket_diag(const inet_diag_req_v2& body, bool dump) {
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    struct Request {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
    request.body = body;
    // The port id stays 0, which addresses the kernel itself.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        ::close(fd);
        return std::nullopt;
    }
    std::optional<std::vector<inet_diag_msg>> out;
    // From here an empty list means "asked, and no such socket", while no value means the question
    // failed. Callers fall back to /proc only for the latter, so the two must stay apart.
    out.emplace();
    for (bool done = false; !done;) {
        // Aligned because the buffer is read in place as netlink headers.
        alignas(nlmsghdr) char buffer[16384];
        ssize_t n;
        do {
            n = ::recv(fd, buffer, sizeof buffer, 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            out.reset();
            break;
        }
        // An exact lookup is settled by one datagram. A dump comes in several, and ends with
        // NLMSG_DONE or an error.
        done = !dump;
        auto remaining = static_cast<unsigned int>(n);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, remaining);
             message = NLMSG_NEXT(message, remaining)) {
            if (message->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (message->nlmsg_type == NLMSG_ERROR) {
                const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
                // The length is tested first, so that the error field is read only if it is there.
                // ENOENT keeps the empty list; any other error drops the value. The loops end
                // right after, so the dropped list is not touched again.
                if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)) || failure->error != -ENOENT) out.reset();
                done = true;
                break;
            }
            // Attributes may follow the fixed part of a reply; only the fixed part is checked for
            // and copied.
            if (message->nlmsg_type == SOCK_DIAG_BY_FAMILY && message->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
                out->push_back(*static_cast<const inet_diag_msg*>(NLMSG_DATA(message)));
        }
    }
    ::close(fd);
    return out;
}

// Asks the kernel's socket diagnostics for the one socket 127.0.0.1:<local_port> connected to
// 127.0.0.1:<remote_port>: an exact lookup instead of reading every row of /proc/net/tcp{,6},
// which costs milliseconds on a busy machine. The lookup also finds such a connection of a
// dual-stack IPv6 socket. No value when the diagnostics cannot be asked (then /proc is read).
std::optional<std::vector<LoopbackTcpSocket>> diag_loopback_connection(std::uint16_t local_port,
                                                                      std::uint16_t remote_port) {
    inet_diag_req_v2 request{};
    request.sdiag_family = AF_INET;
    request.sdiag_protocol = IPPROTO_TCP;
    // All bits set, so no connection state is ruled out by the request.
    request.idiag_states = ~0u;
    request.id.idiag_sport = htons(local_port);
    request.id.idiag_dport = htons(remote_port);
    // The diagnostics take addresses and ports in network byte order, while INADDR_LOOPBACK and
    // the parameters are in host order.
    request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
    request.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
    // A cookie would tie the lookup to one particular socket; this value asks for whichever
    // matches the addresses and ports.
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    auto found = ask_socket_diag(request, false);
    if (!found) return std::nullopt;
    std::vector<LoopbackTcpSocket> out;
    for (const auto& socket : *found) {
        // The lookup falls back to a listener on the port; a time-wait entry has no inode.
        if (socket.idiag_state == kTcpListen || socket.idiag_inode == 0) continue;
        if (ntohs(socket.id.idiag_sport) != local_port || ntohs(socket.id.idiag_dport) != remote_port) continue;
        LoopbackTcpSocket row;
        row.inode = socket.idiag_inode;
        row.uid = static_cast<uid_t>(socket.idiag_uid);
        out.push_back(row);
    }
    return out;
}

// The listeners on <port> that take 127.0.0.1 (bound to it or to any address, in IPv4 or IPv6),
// asked of the socket diagnostics: a dump of listening sockets walks only the listeners, where
// /proc/net/tcp{,6} walks every connection's hash bucket. No value when the diagnostics cannot be
// asked (then /proc is read).
std::optional<std::vector<std::uint64_t>> diag_loopback_listeners(std::uint16_t port) {
    std::vector<std::uint64_t> out;
    // A request names one family, so listeners take two dumps. If either fails, the whole result
    // is given up and the caller reads both /proc tables instead of mixing sources.
    for (int family : {AF_INET, AF_INET6}) {
        inet_diag_req_v2 request{};
        request.sdiag_family = static_cast<std::uint8_t>(family);
        request.sdiag_protocol = IPPROTO_TCP;
        // The field is a mask with one bit per state: listening is state 10, so the mask is 0x400.
        request.idiag_states = 1u << kTcpListen;
        request.id.idiag_sport = htons(port);
        auto found = ask_socket_diag(request, true);
        if (!found) return std::nullopt;
        for (const auto& socket : *found) {
            if (socket.idiag_state != kTcpListen || socket.idiag_inode == 0 || ntohs(socket.id.idiag_sport) != port)
                continue;
            std::array<unsigned char, 16> address{};
            // An IPv4 address fills only the first word of the address field. It is already in
            // network order, as `takes_loopback` expects, so it is copied as it is.
            const std::size_t size = socket.idiag_family == AF_INET ? 4 : 16;
            std::memcpy(address.data(), socket.id.idiag_src, size);
            if (takes_loopback(address, size, true)) out.push_back(socket.idiag_inode);
        }
    }
    return out;
}

} // namespace

// Signal 0 delivers nothing and only makes the kernel's checks. EPERM still proves that the
// process exists, under another user. Ids of 0 and below are turned away because kill reads them
// as groups. A zombie counts as existing here, unlike in `refresh_existing`.
bool process_exists(pid_t pid) {
    if (pid <= 0) return false;
    return kill(pid, 0) == 0 || errno == EPERM;
}

// Only the stat file is required. The other parts are filled in where they can be read, so a
// process of another user may come back without its executable.
std::optional<ProcessInfo> read_process(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto st = read_stat(pid);
    if (!st) return std::nullopt;
    ProcessInfo info;
    info.pid = pid;
    info.name = st->name;
    if (st->ppid > 0) info.parent = st->ppid;
    const std::string base = "/proc/" + std::to_string(pid);
    if (auto cmdline = read_small_file(base + "/cmdline")) {
        std::string_view rest = *cmdline;
        // Each argument ends in NUL: "ls\0-l\0" gives "ls" and "-l", and the empty remainder ends
        // the loop. Empty arguments in between are kept, and a last one without its NUL is taken
        // by the break.
        while (!rest.empty()) {
            auto nul = rest.find('\0');
            info.args.emplace_back(rest.substr(0, nul));
            if (nul == std::string_view::npos) break;
            rest.remove_prefix(nul + 1);
        }
    }
    char buf[PATH_MAX];
    // readlink writes no terminating NUL, so the string is built from the returned length.
    ssize_t n = readlink((base + "/exe").c_str(), buf, sizeof buf);
    if (n > 0) {
        std::string exe(buf, static_cast<std::size_t>(n));
        // A replaced executable reads as "<path> (deleted)"; the path is still the one it ran from.
        constexpr std::string_view kDeleted = " (deleted)";
        if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
        info.exe = std::move(exe);
    }
    info.uid = read_uid(base);
    return info;
}

std::vector<ProcessInfo> list_processes() {
    std::vector<ProcessInfo> out;
    for (pid_t pid : all_pids())
        if (auto info = read_process(pid)) out.push_back(std::move(*info));
    return out;
}

// Keeps the order of the input and drops the pids that are gone as well as zombies, which still
// have a stat file but no longer run.
std::vector<pid_t> refresh_existing(const std::vector<pid_t>& pids) {
    std::vector<pid_t> out;
    for (pid_t pid : pids) {
        auto st = read_stat(pid);
        if (st && st->state != 'Z' && st->state != 'X') out.push_back(pid);
    }
    return out;
}

// Direct children only, found by reading the stat of every process.
std::vector<pid_t> child_pids(pid_t pid) {
    std::vector<pid_t> out;
    for (pid_t p : all_pids())
        if (auto st = read_stat(p); st && st->ppid == pid) out.push_back(p);
    return out;
}

// The test for a positive pid matters: kill with 0 would hit our own process group, and with -1
// every process we may signal.
bool kill_process(pid_t pid) { return pid > 0 && kill(pid, SIGKILL) == 0; }

std::optional<uid_t> process_uid(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    return read_uid("/proc/" + std::to_string(pid));
}

// Root comes first, then its descendants, parents before children. The result is empty when root
// is not a valid pid or has no readable stat, which lets callers tell a vanished root from one
// without children.
std::vector<pid_t> process_tree(pid_t root) {
    std::vector<pid_t> out;
    if (root <= 0 || !read_stat(root)) return out;
    out.push_back(root);
    auto below = descendants(children_by_parent(), root, std::numeric_limits<int>::max());
    out.insert(out.end(), below.begin(), below.end());
    return out;
}

std::vector<pid_t> processes_below_or_in_groups(pid_t root, int depth, const std::vector<pid_t>& groups) {
    std::set<pid_t> out;
    // Group members are gathered during the same scan that builds the child map, so /proc is
    // walked once.
    auto children = children_by_parent([&](pid_t pid, const Stat& st) {
        if (st.pgrp > 0 && std::find(groups.begin(), groups.end(), st.pgrp) != groups.end()) out.insert(pid);
    });
    // The set merges processes found both ways. With root 10, its child 11, depth 1 and a process
    // 30 in a listed group, the result is 11, 30, in ascending order. Root is taken out last
    // because it may itself belong to one of the groups.
    for (pid_t pid : descendants(children, root, depth)) out.insert(pid);
    out.erase(root);
    return {out.begin(), out.end()};
}

std::vector<std::uint64_t> loopback_tcp_socket_inodes(std::uint16_t local_port, std::optional<std::uint16_t> remote_port) {
    std::optional<std::vector<std::uint64_t>> asked;
    if (!remote_port) {
        asked = diag_loopback_listeners(local_port);
    } else if (auto rows = diag_loopback_connection(local_port, *remote_port)) {
        asked.emplace();
        for (const auto& row : *rows) asked->push_back(row.inode);
    }
    std::vector<std::uint64_t> out;
    // An empty answer from the diagnostics stands; the tables are read only when there was no
    // answer at all.
    if (asked) {
        out = std::move(*asked);
    } else {
        collect_inodes("/proc/net/tcp", local_port, remote_port, out);
        collect_inodes("/proc/net/tcp6", local_port, remote_port, out);
    }
    // Sorted because unique removes only neighbouring duplicates, and the same inode can turn up
    // more than once.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Like the inode lookup with a remote port, but keeps each socket's owner and leaves the rows in
// the order found.
std::vector<LoopbackTcpSocket> loopback_tcp_connection_sockets(std::uint16_t local_port, std::uint16_t remote_port) {
    if (auto found = diag_loopback_connection(local_port, remote_port)) return std::move(*found);
    std::vector<LoopbackTcpSocket> out;
    collect_sockets("/proc/net/tcp", local_port, remote_port, out);
    collect_sockets("/proc/net/tcp6", local_port, remote_port, out);
    return out;
}

// No value for a process that is gone and also for one whose parent id is 0, such as pid 1.
std::optional<pid_t> parent_pid(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto st = read_stat(pid);
    if (!st || st->ppid <= 0) return std::nullopt;
    return st->ppid;
}

std::optional<pid_t> process_group_id(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto st = read_stat(pid);
    if (!st || st->pgrp <= 0) return std::nullopt;
    return st->pgrp;
}

// An open socket shows up in /proc/<pid>/fd as a link reading "socket:[12345]", with the inode in
// the brackets. An empty `among` means every process, so a caller with a restricted list must rule
// out an empty one first.
std::vector<pid_t> socket_holder_pids(const std::vector<std::uint64_t>& inodes, const std::vector<pid_t>& among) {
    std::vector<pid_t> out;
    if (inodes.empty()) return out;
    std::set<std::string> wanted;
    for (auto inode : inodes) wanted.insert("socket:[" + std::to_string(inode) + "]");
    for (pid_t pid : among.empty() ? all_pids() : among) {
        const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
        DIR* fds = opendir(dir.c_str());
        // Taken when the process has ended or its descriptors may not be read. It is then left
        // out, so a missing holder does not prove that there is none.
        if (!fds) continue;
        bool holds = false;
        while (dirent* e = readdir(fds)) {
            if (!is_pid_name(e->d_name)) continue;
            // The longest wanted text has 29 characters: 8 for "socket:[", 20 digits and the
            // bracket. A longer link is cut at 64 and can't match.
            char buf[64];
            ssize_t n = readlinkat(dirfd(fds), e->d_name, buf, sizeof buf);
            if (n > 0 && wanted.contains(std::string(buf, static_cast<std::size_t>(n)))) {
                holds = true;
                break;
            }
        }
        closedir(fds);
        if (holds) out.push_back(pid);
    }
    return out;
}

std::vector<pid_t> tcp_socket_holder_pids(std::uint16_t local_port, std::optional<std::uint16_t> remote_port) {
    return socket_holder_pids(loopback_tcp_socket_inodes(local_port, remote_port));
}

// True only if every listener that takes loopback on the port is held within root's tree. No
// listener at all gives false.
bool loopback_listener_held_by_tree(std::uint16_t port, pid_t root) {
    auto inodes = loopback_tcp_socket_inodes(port);
    if (inodes.empty()) return false;
    auto tree = process_tree(root);
    // Needed because `socket_holder_pids` takes an empty list as all processes, and a stranger's
    // listener would then pass as ours.
    if (tree.empty()) return false;
    // Each listener on its own: one of ours beside a stranger's still lets the stranger answer.
    for (auto inode : inodes)
        if (socket_holder_pids({inode}, tree).empty()) return false;
    return true;
}

std::optional<std::string> host_name() {
    char buf[HOST_NAME_MAX + 1] = {};
    // The last byte of the zeroed buffer is held back, so the name is terminated even if the
    // system cuts it.
    if (gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    std::string name(buf);
    if (name.empty()) return std::nullopt;
    return name;
}

namespace {
std::optional<std::string> os_release_field(std::string_view key) {
    auto text = read_small_file("/etc/os-release");
    if (!text) return std::nullopt;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        // The key must be followed directly by '=', so "VERSION" does not match a "VERSION_ID="
        // line.
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
        std::string value = line.substr(key.size() + 1);
        // Strips one pair of matching quotes: VERSION_ID="12" gives 12. The length test keeps a
        // lone quote character from counting as a pair.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        // The first line with the key decides: an empty value counts as missing, and later lines
        // are not tried.
        if (value.empty()) return std::nullopt;
        return value;
    }
    return std::nullopt;
}
} // namespace

// The name is required, the version is not: without VERSION_ID the name stands alone.
std::optional<std::string> os_long_version() {
    auto name = os_release_field("NAME");
    auto version = os_release_field("VERSION_ID");
    if (!name) return std::nullopt;
    // Mirrors "<system name> <version>" as other platforms report it.
    return version ? *name + " " + *version : *name;
}

// Where os-release names no VERSION_ID, the kernel's release string is given instead, so the
// result is not always a distribution's version.
std::optional<std::string> os_version() {
    if (auto v = os_release_field("VERSION_ID")) return v;
    utsname u{};
    if (uname(&u) != 0) return std::nullopt;
    return std::string(u.release);
}

} // namespace pm::platform
