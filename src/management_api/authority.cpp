#include "management_api/authority.hpp"

#include "management_api/envelope.hpp"
#include "pm/json.hpp"
#include "pm/strings.hpp"

namespace pm::management_api {

void RouteState::set_sidecar_state(sidecar::SharedSidecarState sidecars) {
    std::lock_guard lock(mutex_);
    if (!sidecars_) sidecars_ = std::move(sidecars);
}

sidecar::SharedSidecarState RouteState::sidecar_state() const {
    std::lock_guard lock(mutex_);
    return sidecars_;
}

void RouteState::set_space_cloud(std::shared_ptr<const space::SpaceCloud> cloud) {
    std::lock_guard lock(mutex_);
    if (!space_cloud_) space_cloud_ = std::move(cloud);
}

std::shared_ptr<const space::SpaceCloud> RouteState::space_cloud() const {
    std::lock_guard lock(mutex_);
    return space_cloud_;
}

void RouteState::set_im_bots_state(std::shared_ptr<im::ImBotState> bots) {
    std::lock_guard lock(mutex_);
    if (!im_bots_) im_bots_ = std::move(bots);
}

std::shared_ptr<im::ImBotState> RouteState::im_bots_state() const {
    std::lock_guard lock(mutex_);
    return im_bots_;
}

void RouteState::set_agent_state(std::shared_ptr<im::AgentState> agents) {
    std::lock_guard lock(mutex_);
    if (!agents_) agents_ = std::move(agents);
}

std::shared_ptr<im::AgentState> RouteState::agent_state() const {
    std::lock_guard lock(mutex_);
    return agents_;
}

std::optional<std::uint64_t> parse_sidecar_generation(std::string_view value) {
    for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        if (u != '\t' && (u < 32 || u > 126)) return std::nullopt;
    }
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    auto out = parse_decimal(value);
    if (out == 0u) return std::nullopt;
    return out;
}

Result<std::uint64_t, Json> request_sidecar_generation(const net::Headers& headers) {
    auto value = net::find_header(headers, kGenerationHeader);
    auto generation = value ? parse_sidecar_generation(*value) : std::nullopt;
    if (!generation) return tl::unexpected(coded_failure("invalid_request", "A valid Sidecar generation is required"));
    return *generation;
}

std::optional<Json> validate_current_sidecar_request(const RouteState& state, const net::Headers& headers,
                                                     std::string_view sidecar_id) {
    auto generation = request_sidecar_generation(headers);
    if (!generation) return std::move(generation.error());
    auto sidecars = state.sidecar_state();
    if (!sidecars) return coded_failure("management_unavailable", "Sidecar manager is not initialized");
    auto live = sidecars->is_live_process(sidecar_id, *generation);
    if (!live) return coded_failure("management_unavailable", "Sidecar lock poisoned: " + live.error());
    if (!*live) return coded_failure("stale_sidecar", "Sidecar identity is no longer current");
    return std::nullopt;
}

} // namespace pm::management_api
