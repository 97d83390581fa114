/*
 * Turns the stored proxy settings into one JSON payload and posts it to the running sidecars over
 * loopback. A propagation posts first to the ports the registry knows, then to router ports the
 * registry did not list, and on request schedules reconnects for the IM and agent owners. Posts
 * that fail are logged and counted in the result, not returned as an error. Runs share a lock and
 * a generation counter held in the ProxyPropagation object.
 */
#include "sidecar/proxy.hpp"

#include "core/logger.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "runtime/poison.hpp"
#include "runtime/sync.hpp"
#include "sidecar/manager.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace pm::sidecar {

using core::LogLevel;
using core::unified_log;

namespace {

// Reports no ports and no owners, so a propagation using it reaches the registry's sidecars alone
// and schedules 0 owners.
class NoGeneralProxyOwners final : public GeneralProxyOwners {
public:
    runtime::awaitable<std::vector<std::uint16_t>> im_router_ports() override { co_return std::vector<std::uint16_t>{}; }
    runtime::awaitable<std::size_t> agent_channel_instances() override { co_return 0; }
    runtime::awaitable<std::size_t> im_bot_count() override { co_return 0; }
    void schedule_reconnects(std::uint64_t) override {}
};

// Posts one after another, waiting for each reply. A failed post only adds to failed, so one dead
// sidecar does not keep the rest from being updated. The arguments are references and must outlive
// the coroutine.
runtime::awaitable<void> post_each(const net::LoopbackClient& client, const std::vector<std::uint16_t>& ports,
                                   const nlohmann::json& payload, ProxyPropagationResult& result) {
    for (auto port : ports) {
        auto post = post_proxy(client, port, payload);
        if (co_await std::move(post)) ++result.updated;
        else ++result.failed;
    }
}

} // namespace

nlohmann::json build_proxy_payload(const ProxySettingsReader& read_settings) {
    auto settings = read_settings ? read_settings() : std::nullopt;
    nlohmann::json payload = nlohmann::json::object();
    // A missing reader and missing settings end up here alike: the payload says disabled and
    // carries no host, port or protocol.
    if (!settings) {
        payload["enabled"] = false;
        payload["scope"] = {{"mode", "all"}};
        return payload;
    }
    // Settings that are switched on but yield no buildable URL go out as disabled, though host,
    // port and protocol are still filled in.
    payload["enabled"] = settings->enabled && settings->url_buildable;
    payload["host"] = settings->host.value_or("127.0.0.1");
    payload["port"] = settings->port.value_or(7890);
    payload["protocol"] = settings->protocol.value_or("http");
    // Scope text that does not parse falls back to mode all instead of failing the propagation.
    payload["scope"] = parse_json(settings->normalized_scope_json).value_or(nlohmann::json{{"mode", "all"}});
    return payload;
}

runtime::awaitable<bool> post_proxy(const net::LoopbackClient& client, std::uint16_t port, const nlohmann::json& payload,
                                    std::chrono::milliseconds timeout) {
    auto reply = co_await client.post(port, "/api/proxy/set", "application/json", dump_compact(payload), timeout);
    if (!reply) {
        unified_log(LogLevel::Warn, "[proxy-propagate] Port " + std::to_string(port) + " unreachable: " + reply.error());
        co_return false;
    }
    if (reply->status < 200 || reply->status >= 300) {
        unified_log(LogLevel::Warn, "[proxy-propagate] Port " + std::to_string(port) + " returned " +
                                        net::status_with_reason(reply->status));
        co_return false;
    }
    unified_log(LogLevel::Info, "[proxy-propagate] Updated sidecar on port " + std::to_string(port));
    co_return true;
}

std::shared_ptr<GeneralProxyOwners> no_general_proxy_owners() { return std::make_shared<NoGeneralProxyOwners>(); }

nlohmann::json propagation_result_json(const ProxyPropagationResult& result) {
    nlohmann::json out = nlohmann::json::object();
    out["failed"] = result.failed;
    out["scheduledGeneralOwners"] = result.scheduled_general_owners;
    out["updated"] = result.updated;
    return out;
}

runtime::awaitable<Result<ProxyPropagationResult>> propagate_proxy(ProxyPropagation& propagation,
                                                                   SidecarRegistry& registry,
                                                                   GeneralProxyOwners& owners,
                                                                   bool restart_general_owners,
                                                                   ProxySettingsReader read_settings) {
    // Taken before the settings are read, so a run that had to wait posts the settings as they are
    // once its turn comes, not as they were when it was called.
    auto run = co_await propagation.runs.lock();
    // The settings are read from disk.
    auto build = [&read_settings] { return build_proxy_payload(read_settings); };
    auto payload = co_await runtime::blocking(build);
    const net::LoopbackClient client;   // loopback only: never a proxy; 5 s per post

    std::vector<std::uint16_t> ports;
    {
        PM_CO_TRY(auto guard, manager_of(registry).lock());
        // The ports are copied out and the manager lock is dropped before the posts, which may
        // take up to 5 s each. If the lock fails, the run ends before anything is posted.
        ports = guard->get_all_active_ports();
    }
    ProxyPropagationResult result;
    auto registry_posts = post_each(client, ports, payload, result);
    co_await std::move(registry_posts);

    auto routed = owners.im_router_ports();
    std::vector<std::uint16_t> router_only;
    auto routed_ports = co_await std::move(routed);
    // Ports already posted to are left out, so no sidecar is updated or counted twice. The binary
    // search relies on ports being in ascending order.
    for (auto port : routed_ports)
        if (!std::binary_search(ports.begin(), ports.end(), port)) router_only.push_back(port);
    std::sort(router_only.begin(), router_only.end());
    // unique removes only adjacent duplicates, hence the sort before it. With ports {4001, 4002}
    // and routed ports {4005, 4002, 4005}, just 4005 remains and gets a single post.
    router_only.erase(std::unique(router_only.begin(), router_only.end()), router_only.end());
    auto router_posts = post_each(client, router_only, payload, result);
    co_await std::move(router_posts);

    if (restart_general_owners) {
        // fetch_add returns the previous value, so adding 1 gives this run's own number, the same
        // one the counter now holds.
        auto generation = propagation.reconnect_generation.fetch_add(1) + 1;
        auto agents = owners.agent_channel_instances();
        std::size_t scheduled = co_await std::move(agents);
        auto bots = owners.im_bot_count();
        scheduled += co_await std::move(bots);
        // The sum of both owner kinds, counted before the reconnects are scheduled: 2 agent
        // channels and 3 bots report 5.
        result.scheduled_general_owners = scheduled;
        owners.schedule_reconnects(generation);
        unified_log(LogLevel::Info, "[proxy_config] Scheduled " + std::to_string(scheduled) +
                                        " IM/Agent transport reconnect(s), generation=" + std::to_string(generation));
    }
    unified_log(LogLevel::Info, "[proxy-propagate] Done: " + std::to_string(result.updated) + " updated, " +
                                    std::to_string(result.failed) + " failed");
    co_return result;
}

} // namespace pm::sidecar
