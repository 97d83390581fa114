#include "sidecar/control_commands.hpp"

#include "core/app_handle.hpp"
#include "core/logger.hpp"
#include "ipc/registry.hpp"
#include "pm/json.hpp"
#include "sidecar/instances.hpp"
#include "sidecar/legacy.hpp"
#include "sidecar/shutdown.hpp"
#include "sidecar/spawn.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pm::sidecar {

using core::LogLevel;
using runtime::awaitable;

namespace {

const std::string kLegacy(kLegacyTabId);
const std::string kGlobal(kGlobalTabId);

// To the log file and, once the window shell is up, to the front end.
void log_line(const SidecarRegistry& state, LogLevel level, std::string message) {
    if (auto handle = state.neighbours().app->get()) core::emit_log(*handle, level, std::move(message));
    else core::unified_log(level, std::move(message));
}

std::string url_for(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

} // namespace

std::optional<std::uint16_t> find_available_port(std::uint16_t first) {
    for (unsigned port = first; port < first + 5u && port <= 65535u; ++port)
        if (is_port_available(static_cast<std::uint16_t>(port))) return static_cast<std::uint16_t>(port);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    std::optional<std::uint16_t> port;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// The bodies are plain functions that hand back the blocking pool's awaitable, not coroutines.
void register_sidecar_control_commands(ipc::Registry& r, SharedSidecarState state) {
    r.async("cmd_start_sidecar", ipc::args(ipc::str("agentDir"), ipc::opt_str("initialPrompt")),
            [state](std::string agent_dir, std::optional<std::string> initial_prompt) -> awaitable<Result<SidecarStatus>> {
                // The prompt is accepted for older front ends and has no effect on the start.
                (void)initial_prompt;
                log_line(*state, LogLevel::Info, "[sidecar] Starting for project: " + agent_dir);
                return runtime::blocking([state, agent_dir]() -> Result<SidecarStatus> {
                    if (auto started = legacy::start_sidecar(*state, agent_dir); !started) {
                        log_line(*state, LogLevel::Error, "[sidecar] Failed to start: " + started.error());
                        return error(started.error());
                    }
                    auto status = PM_TRY(get_tab_sidecar_status(*state, kLegacy));
                    log_line(*state, LogLevel::Info, "[sidecar] Started on port " + std::to_string(status.port));
                    return status;
                });
            });

    r.async("cmd_stop_sidecar", ipc::args(), [state]() -> awaitable<Result<void>> {
        return runtime::blocking([state] { return stop_tab_sidecar(*state, kLegacy); });
    });

    r.async("cmd_restart_sidecar", ipc::args(), [state]() -> awaitable<Result<SidecarStatus>> {
        log_line(*state, LogLevel::Info, "[sidecar] Restart requested");
        return runtime::blocking([state]() -> Result<SidecarStatus> {
            auto port = legacy::restart_sidecar(*state);
            if (!port) {
                log_line(*state, LogLevel::Error, "[sidecar] Restart failed: " + port.error());
                return error(port.error());
            }
            auto status = PM_TRY(get_tab_sidecar_status(*state, kLegacy));
            log_line(*state, LogLevel::Info, "[sidecar] Restarted on port " + std::to_string(*port));
            return status;
        });
    });

    r.async("cmd_ensure_sidecar_running", ipc::args(), [state]() -> awaitable<Result<SidecarStatus>> {
        return runtime::blocking([state]() -> Result<SidecarStatus> {
            auto port = legacy::ensure_sidecar_running(*state);
            if (!port) {
                log_line(*state, LogLevel::Error, "[sidecar] Ensure running failed: " + port.error());
                return error(port.error());
            }
            auto status = PM_TRY(get_tab_sidecar_status(*state, kLegacy));
            log_line(*state, LogLevel::Debug, "[sidecar] Ensured running on port " + std::to_string(*port));
            return status;
        });
    });

    r.async("cmd_get_sidecar_status", ipc::args(), [state]() -> awaitable<Result<SidecarStatus>> {
        return runtime::blocking([state] { return get_tab_sidecar_status(*state, kLegacy); });
    });

    r.async("cmd_get_server_url", ipc::args(), [state]() -> awaitable<Result<std::string>> {
        return runtime::blocking([state]() -> Result<std::string> {
            auto status = PM_TRY(get_tab_sidecar_status(*state, kLegacy));
            if (!status.running) return error("Sidecar is not running");
            return url_for(status.port);
        });
    });

    r.async("cmd_check_sidecar_alive", ipc::args(), [state]() -> awaitable<Result<bool>> {
        return runtime::blocking([state] { return legacy::check_process_alive(*state); });
    });

    r.async("cmd_start_tab_sidecar", ipc::args(ipc::str("tabId"), ipc::opt_str("agentDir")),
            [state](std::string tab_id, std::optional<std::string> agent_dir) -> awaitable<Result<SidecarStatus>> {
                log_line(*state, LogLevel::Info, "[sidecar] Starting for tab " + tab_id + ", agent_dir: " + debug_optional(agent_dir));
                return runtime::blocking([state, tab_id, agent_dir]() -> Result<SidecarStatus> {
                    std::optional<std::filesystem::path> folder;
                    if (agent_dir) folder = *agent_dir;
                    auto port = start_tab_sidecar(*state, tab_id, folder);
                    if (!port) {
                        log_line(*state, LogLevel::Error, "[sidecar] Tab " + tab_id + " failed to start: " + port.error());
                        return error(port.error());
                    }
                    auto status = PM_TRY(get_tab_sidecar_status(*state, tab_id));
                    log_line(*state, LogLevel::Info, "[sidecar] Tab " + tab_id + " started on port " + std::to_string(*port));
                    return status;
                });
            });

    r.async("cmd_stop_tab_sidecar", ipc::args(ipc::str("tabId")), [state](std::string tab_id) -> awaitable<Result<void>> {
        log_line(*state, LogLevel::Info, "[sidecar] Stopping tab " + tab_id);
        return runtime::blocking([state, tab_id] { return stop_tab_sidecar(*state, tab_id); });
    });

    r.async("cmd_get_tab_sidecar_status", ipc::args(ipc::str("tabId")),
            [state](std::string tab_id) -> awaitable<Result<SidecarStatus>> {
                return runtime::blocking([state, tab_id] { return get_tab_sidecar_status(*state, tab_id); });
            });

    r.async("cmd_get_tab_server_url", ipc::args(ipc::str("tabId")),
            [state](std::string tab_id) -> awaitable<Result<std::string>> {
                return runtime::blocking([state, tab_id] { return get_tab_server_url(*state, tab_id); });
            });

    r.async("cmd_start_global_sidecar", ipc::args(), [state]() -> awaitable<Result<SidecarStatus>> {
        log_line(*state, LogLevel::Info, "[sidecar] Starting global sidecar");
        return runtime::blocking([state]() -> Result<SidecarStatus> {
            auto port = start_tab_sidecar(*state, kGlobal, std::nullopt);
            if (!port) {
                log_line(*state, LogLevel::Error, "[sidecar] Global sidecar failed: " + port.error());
                return error(port.error());
            }
            if (auto published = publish_global_port_if_current(*state, *port); !published) {
                log_line(*state, LogLevel::Error, "[sidecar] Global sidecar failed: " + published.error());
                return error(published.error());
            }
            auto status = PM_TRY(get_tab_sidecar_status(*state, kGlobal));
            log_line(*state, LogLevel::Info, "[sidecar] Global sidecar started on port " + std::to_string(*port));
            return status;
        });
    });

    r.async("cmd_get_global_server_url", ipc::args(), [state]() -> awaitable<Result<std::string>> {
        return runtime::blocking([state] { return get_tab_server_url(*state, kGlobal); });
    });

    r.async("cmd_stop_all_sidecars", ipc::args(), [state]() -> awaitable<Result<void>> {
        log_line(*state, LogLevel::Info, "[sidecar] Stopping all instances");
        return runtime::blocking([state] { return stop_all_sidecars(*state, "ipc-command"); });
    });

    r.async("cmd_shutdown_for_update", ipc::args(), [state]() -> awaitable<Result<void>> {
        log_line(*state, LogLevel::Info, "[sidecar] Shutdown for update requested");
        return runtime::blocking([state]() -> Result<void> {
            auto guard = state->spawn_gate()->begin_update_shutdown();
            if (!guard) return error(guard.error());
            return shutdown_for_update_verified(*state);   // the guard drops after, reopening the gate
        });
    });
}

} // namespace pm::sidecar
