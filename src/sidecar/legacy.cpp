/*
 * Serves callers that know a single sidecar by passing each request to the tab functions under one
 * fixed tab id. Its only state is that tab's record in the registry.
 */
#include "sidecar/legacy.hpp"

#include "sidecar/instances.hpp"
#include "sidecar/manager.hpp"
#include "sidecar/spawn.hpp"

namespace pm::sidecar::legacy {

namespace {
const std::string kLegacy(kLegacyTabId);
}

Result<std::uint16_t> start_sidecar(SidecarRegistry& registry, const std::filesystem::path& agent_dir) {
    (void)stop_tab_sidecar(registry, kLegacy);
    return start_tab_sidecar(registry, kLegacy, agent_dir);
}

Result<std::uint16_t> restart_sidecar(SidecarRegistry& registry) {
    std::optional<std::filesystem::path> folder;
    {
        auto guard = PM_TRY(manager_of(registry).lock());
        // Copied before the stop, which destroys the record and with it the only note of the
        // folder.
        if (auto* inst = guard->get_instance(kLegacy); inst && inst->agent_dir) folder = inst->agent_dir;
    }
    (void)stop_tab_sidecar(registry, kLegacy);
    if (!folder) return error("No previous agent_dir to restart with");
    return start_tab_sidecar(registry, kLegacy, *folder);
}

Result<bool> check_process_alive(SidecarRegistry& registry) {
    auto guard = PM_TRY(manager_of(registry).lock());
    auto* inst = guard->get_instance(kLegacy);
    return inst && inst->is_running();
}

Result<std::uint16_t> ensure_sidecar_running(SidecarRegistry& registry) {
    {
        auto guard = PM_TRY(manager_of(registry).lock());
        // The lock ends with this block, because restart_sidecar takes it again.
        if (auto* inst = guard->get_instance(kLegacy); inst && inst->is_running()) return inst->port;
    }
    return restart_sidecar(registry);
}

} // namespace pm::sidecar::legacy
