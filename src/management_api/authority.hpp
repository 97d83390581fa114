// management_api/authority.hpp: the route state (the sidecar registry, set once at start-up)
// and the check that a request acting for one sidecar process comes from the live one: the
// generation header against the registry.
#pragma once
#include "net/http_types.hpp"
#include "pm/fwd.hpp"
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include "sidecar/registry.hpp"
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace pm::space {
class SpaceCloud;
}

namespace pm::management_api {

inline constexpr std::string_view kGenerationHeader = "x-brantovo-sidecar-generation";

// Write-once slots: the first handle stays, later ones are dropped.
class RouteState {
public:
    void set_sidecar_state(sidecar::SharedSidecarState sidecars);
    sidecar::SharedSidecarState sidecar_state() const;
    // The Dazo Zerer service of the `/api/space/` routes.
    void set_space_cloud(std::shared_ptr<const space::SpaceCloud> cloud);
    std::shared_ptr<const space::SpaceCloud> space_cloud() const;
    // The running stand-alone bots and agents (for the IM routes).
    void set_im_bots_state(std::shared_ptr<im::ImBotState> bots);
    std::shared_ptr<im::ImBotState> im_bots_state() const;
    void set_agent_state(std::shared_ptr<im::AgentState> agents);
    std::shared_ptr<im::AgentState> agent_state() const;

private:
    mutable std::mutex mutex_;
    sidecar::SharedSidecarState sidecars_;
    std::shared_ptr<const space::SpaceCloud> space_cloud_;
    std::shared_ptr<im::ImBotState> im_bots_;
    std::shared_ptr<im::AgentState> agents_;
};

// The generation of the calling sidecar (at least 1), or the "invalid_request" envelope.
Result<std::uint64_t, Json> request_sidecar_generation(const net::Headers& headers);
// "+12" and "0012" are 12; anything but an optional '+' and digits, 0 and values past 2^64-1 are none.
std::optional<std::uint64_t> parse_sidecar_generation(std::string_view value);

// None when the caller is the live process of `sidecar_id`; otherwise the failure envelope.
std::optional<Json> validate_current_sidecar_request(const RouteState& state, const net::Headers& headers,
                                                     std::string_view sidecar_id);

} // namespace pm::management_api
