// sidecar/instances.hpp: tab-keyed sidecars: the Global Sidecar ("__global__"), which serves the
// command-line tool and global front-end requests, and the legacy single sidecar ("__legacy__").
// Starting, stopping and querying them, and publishing the Global Sidecar's port in
// <data>/sidecar.port. Starts block (health wait): run them on the blocking pool.
#pragma once
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/registry.hpp"
#include "sidecar/shutdown.hpp"
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace pm::platform {
class WakeLocks;
}

namespace pm::sidecar {

// The turn wake lock: every 10 s (program time) asks the healthy session sidecars for their
// session state and holds one power assertion ("active AI turn") exactly while one of them is
// running or starting a turn. Ends once `stop` is set. The checks and the bus calls run on the
// blocking pool.
inline constexpr std::chrono::seconds kTurnMonitorPeriod{10};
runtime::awaitable<void> monitor_turn_wake_lock(SharedSidecarState sidecars, std::shared_ptr<std::atomic<bool>> stop,
                                                std::shared_ptr<platform::WakeLocks> wake_locks);

struct SidecarStatus {
    bool running = false;
    std::uint16_t port = 0;
    std::string agent_dir;
    bool operator==(const SidecarStatus&) const = default;
};
// {"running", "port", "agent_dir"} in this order.
void to_json(nlohmann::ordered_json& j, const SidecarStatus& status);

// Validates the tab id against the folder, takes a spawn permit, records the Global intent, starts.
Result<std::uint16_t> start_tab_sidecar(SidecarRegistry& registry, const std::string& tab_id,
                                        std::optional<std::filesystem::path> agent_dir);
// The start itself, under the caller's spawn permit. `session_role` is false only for "__global__".
Result<std::uint16_t> start_tab_sidecar_admitted(SidecarRegistry& registry, const std::string& tab_id,
                                                 std::optional<std::filesystem::path> agent_dir, bool session_role,
                                                 const platform::SpawnPermit& permit);
// Stopping a tab without a sidecar is success.
Result<void> stop_tab_sidecar(SidecarRegistry& registry, const std::string& tab_id);
// "http://127.0.0.1:<port>" of the tab's running sidecar, else of the session sidecar its tab owner is bound to.
Result<std::string> get_tab_server_url(SidecarRegistry& registry, const std::string& tab_id);
Result<SidecarStatus> get_tab_sidecar_status(SidecarRegistry& registry, const std::string& tab_id);
// Writes the port file only for the current, running, desired Global Sidecar on `port`.
Result<void> publish_global_port_if_current(SidecarRegistry& registry, std::uint16_t port);

// <data>/sidecar.port; empty (and nothing is written or removed) without a data folder.
std::filesystem::path global_port_file_path(const std::optional<std::filesystem::path>& data_dir);
void write_global_port_file(const std::optional<std::filesystem::path>& data_dir, std::uint16_t port);
void remove_global_port_file(const std::optional<std::filesystem::path>& data_dir);

} // namespace pm::sidecar
