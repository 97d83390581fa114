// management_api/server.hpp: the management server: the loopback listener on a port the OS
// chooses, the caller check and the input checks in front of every route, the published port
// and management-api.json (port and token, for the command-line tool run from a terminal).
#pragma once
#include "core/app_dirs.hpp"
#include "management_api/routes.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pm::net {
class HttpServer;
}

namespace pm::management_api {

struct CallerCheckSettings;

inline constexpr std::string_view kPublishedFileName = core::kManagementApiFileName;

class ManagementServer {
public:
    explicit ManagementServer(ManagementServices services);
    ~ManagementServer();  // stops serving, removes its management-api.json
    ManagementServer(const ManagementServer&) = delete;
    ManagementServer& operator=(const ManagementServer&) = delete;

    // The route state; the first handle stays.
    void set_sidecar_state(sidecar::SharedSidecarState sidecars);
    // The Dazo Zerer service of the Space routes; the first stays.
    void set_space_cloud(std::shared_ptr<const space::SpaceCloud> cloud);
    void set_im_bots_state(std::shared_ptr<im::ImBotState> bots);
    void set_agent_state(std::shared_ptr<im::AgentState> agents);
    // The bound port once published.
    std::optional<std::uint16_t> port() const;
    const std::string& token() const { return token_; }

    // Binds 127.0.0.1:0, publishes the port, serves. "Management API already started" the
    // second time.
    Result<std::uint16_t> start_management_api();
    // Tests: stops serving and removes the published file (the port stays published).
    void stop();

    // Removes management-api.json when it is still ours (at exit).
    void withdraw_published_file();

private:
    Result<void> publish_file(std::uint16_t port);

    std::shared_ptr<RouteContext> context_;
    std::shared_ptr<CallerCheckSettings> caller_;
    std::string token_;
    std::atomic<std::uint16_t> port_{0};
    std::unique_ptr<net::HttpServer> server_;
    runtime::TaskHandle refusal_summary_;
    std::optional<std::filesystem::path> published_file_;
};

// The control plane's start: the server, its log line, then `after_bound` only when it serves.
runtime::awaitable<void> run(std::shared_ptr<ManagementServer> server,
                             std::function<runtime::awaitable<void>()> after_bound);

} // namespace pm::management_api
