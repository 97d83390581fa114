#include "management_api/caller_check.hpp"

#include "core/logger.hpp"
#include "net/http_types.hpp"
#include "pm/crypto.hpp"
#include "platform/process_info.hpp"

#include <algorithm>
#include <unistd.h>

namespace pm::management_api {

namespace {

// Deep enough for a sidecar's tools' helpers; a chain longer than this is no child of ours.
constexpr int kParentWalkLimit = 64;

struct PeerVerdict {
    bool ours = false;
};

net::HttpResponse caller_refusal(const CallerCheckSettings& settings, const net::HttpRequest& request,
                                 std::string_view check) {
    settings.refusals.refused(request, check);
    return net::HttpResponse::text(403, "Forbidden: " + std::string(check));
}

} // namespace

void RefusalLog::refused(const net::HttpRequest& request, std::string_view reason) {
    {
        std::lock_guard lock(mutex_);
        const bool room = first_seen_.size() < kRememberedRoutes;
        if (!room || !first_seen_.emplace(std::string(reason), request.method + " " + request.path).second) {
            ++counted_[std::string(reason)];
            return;
        }
    }
    core::unified_log(core::LogLevel::Warn, "[management-api] refused " + request.method + " " + request.path +
                                                " from 127.0.0.1:" + std::to_string(request.remote_port) + ": " +
                                                std::string(reason));
}

void RefusalLog::summarize() {
    std::map<std::string, std::uint64_t> counted;
    {
        std::lock_guard lock(mutex_);
        counted.swap(counted_);
    }
    for (const auto& [reason, n] : counted)
        core::unified_log(core::LogLevel::Warn, "[management-api] Refused " + std::to_string(n) + " more requests (" +
                                                    reason + ") in the last minute");
}

bool host_is_ours(std::string_view host, std::uint16_t port) {
    const std::string suffix = ":" + std::to_string(port);
    if (!host.ends_with(suffix)) return false;
    auto name = host.substr(0, host.size() - suffix.size());
    return name == "127.0.0.1" || net::iequals(name, "localhost") || name == "[::1]";
}

bool peer_is_ours(std::uint16_t peer_port, std::uint16_t server_port,
                  const std::function<std::vector<pid_t>()>& tracked_groups) {
    const uid_t me = ::getuid();
    std::vector<std::uint64_t> inodes;
    for (const auto& row : platform::loopback_tcp_connection_sockets(peer_port, server_port))
        if (row.uid && *row.uid == me) inodes.push_back(row.inode);
    if (inodes.empty()) return false;
    const pid_t self = ::getpid();
    // A client inside this process (a test, a benchmark) is found without scanning others.
    if (!platform::socket_holder_pids(inodes, {self}).empty()) return true;
    // Only the processes that could be ours have their descriptors read: those below this one and
    // those in a tracked group, found from each process's status line. Reading every process's
    // descriptors instead cost a link read per descriptor on the machine, for each connection.
    std::vector<pid_t> groups = tracked_groups ? tracked_groups() : std::vector<pid_t>{};
    const auto candidates = platform::processes_below_or_in_groups(self, kParentWalkLimit, groups);
    return !candidates.empty() && !platform::socket_holder_pids(inodes, candidates).empty();
}

bool peer_held_by_tree(std::uint16_t peer_port, std::uint16_t server_port, pid_t root) {
    if (root <= 1) return false;
    const uid_t me = ::getuid();
    std::vector<std::uint64_t> inodes;
    for (const auto& row : platform::loopback_tcp_connection_sockets(peer_port, server_port))
        if (row.uid && *row.uid == me) inodes.push_back(row.inode);
    if (inodes.empty()) return false;
    auto tree = platform::process_tree(root);
    if (tree.empty()) return false;
    return !platform::socket_holder_pids(inodes, tree).empty();
}

std::optional<net::HttpResponse> check_caller(const CallerCheckSettings& settings, const net::HttpRequest& request,
                                              std::shared_ptr<void>& slot) {
    auto host = request.header("Host");
    if (!host || !host_is_ours(*host, settings.port.load()))
        return caller_refusal(settings, request, "Host must be 127.0.0.1, localhost or [::1] with this server's port");
    if (request.header("Origin"))
        return caller_refusal(settings, request, "requests from web pages (Origin) are not accepted");
    if (auto token = request.header(kTokenHeader);
        token && !settings.token.empty() && constant_time_equal(*token, settings.token))
        return std::nullopt;
    if (!slot) {
        auto verdict = std::make_shared<PeerVerdict>();
        verdict->ours = peer_is_ours(request.remote_port, settings.port.load(), settings.tracked_groups);
        slot = verdict;
    }
    if (static_cast<PeerVerdict*>(slot.get())->ours) return std::nullopt;
    return caller_refusal(settings, request,
                          "the caller is no process of this program and gave no valid management token");
}

} // namespace pm::management_api
