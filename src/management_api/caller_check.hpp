// management_api/caller_check.hpp: who may call the management server. A request must name a
// loopback Host with our port and carry no Origin (no browser page), and either present this
// run's token or come from a TCP peer that is ours: a socket held by this process, one of its
// descendants, or a member of a process group our spawn layer leads. The peer is looked up once
// per connection and the verdict kept on it.
#pragma once
#include "net/http_server.hpp"
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <sys/types.h>
#include <vector>

namespace pm::management_api {

inline constexpr std::string_view kTokenHeader = "x-brantovo-management-token";

// The warnings about refused callers. Any local process can knock as often as it likes, so only
// the first refusal of each reason and route is written out (a bounded number of them: the
// caller's port, new on every connection, is no part of the key); the others are counted and
// summed up once a minute, one line per reason.
class RefusalLog {
public:
    static constexpr std::size_t kRememberedRoutes = 64;
    // Writes the warning when it is the first of its reason and route, else counts it.
    void refused(const net::HttpRequest& request, std::string_view reason);
    // "[management-api] Refused <n> more requests (<reason>) in the last minute" for each reason
    // counted since the last call; then starts counting anew.
    void summarize();

private:
    std::mutex mutex_;
    std::set<std::pair<std::string, std::string>> first_seen_;
    std::map<std::string, std::uint64_t> counted_;
};

struct CallerCheckSettings {
    std::atomic<std::uint16_t> port{0};  // the server's own port, once bound
    std::string token;           // this run's token
    // The group leaders our spawn layer tracks.
    std::function<std::vector<pid_t>()> tracked_groups;
    mutable RefusalLog refusals;  // the one part a check changes
};

// "127.0.0.1:<port>", "localhost:<port>" or "[::1]:<port>" (the name in any case).
bool host_is_ours(std::string_view host, std::uint16_t port);

// Whether the peer of a loopback connection from `peer_port` to `server_port` is ours: its
// socket's row gives our user id and an inode that this process, a descendant (at most a bounded
// number of generations down) or a member of a tracked group holds.
bool peer_is_ours(std::uint16_t peer_port, std::uint16_t server_port,
                  const std::function<std::vector<pid_t>()>& tracked_groups);

// Whether the peer of that connection is `root` or one of its descendants. Blocking (a scan of
// the process table).
bool peer_held_by_tree(std::uint16_t peer_port, std::uint16_t server_port, pid_t root);

// None when the request may go on; otherwise the 403 to send, told to `settings.refusals` (never
// the token). `slot` is the connection's: the peer verdict lives there.
std::optional<net::HttpResponse> check_caller(const CallerCheckSettings& settings, const net::HttpRequest& request,
                                              std::shared_ptr<void>& slot);

} // namespace pm::management_api
