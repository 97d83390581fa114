// bridges/terminal.hpp: interactive login shells on pseudo-terminals for the front end's terminal
// panel. Output goes out as "terminal:data:<id>" (byte arrays) and "terminal:exit:<id>" events.
#pragma once
#include "bridges/proxy_config.hpp"
#include "core/app_handle.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::sidecar {
class SpawnGate;
}

namespace pm::bridges {

struct TerminalCleanupReport {
    std::size_t closed = 0;
    std::vector<std::string> residual;   // "terminal=<id> pid=<pid>" for shells not seen to exit
};

// The port of a session's healthy sidecar, if any.
using SessionPortLookup = std::function<std::optional<std::uint16_t>(std::string_view session_id)>;

// What the program was started with that a shell's environment builds on.
struct TerminalInheritance {
    std::optional<std::string> shell;  // SHELL
    std::optional<std::string> path;   // PATH
    std::optional<std::string> lang;   // LANG
    net::ProxyVariables proxy;
};

struct TerminalOptions {
    core::SharedAppHandle app;                         // where output and exits go; unset: nowhere
    SessionPortLookup session_port;                    // unset: no sidecar port is ever handed on
    std::optional<std::filesystem::path> resource_dir; // the Resources folder, when known
    std::optional<std::filesystem::path> data_dir;     // the data folder, when a home is known
    // Each shell is started under a permit of this gate; unset: none is taken (a manager alone).
    std::shared_ptr<sidecar::SpawnGate> spawn_gate;
    TerminalInheritance inherited;
};

// `own_shell` ($SHELL) when it is set, valid UTF-8 and exists; else /bin/zsh when it exists; else
// /bin/sh.
std::string default_shell(const std::optional<std::string>& own_shell);

// The shell's environment: tool directories on PATH (of the Resources folder and the data folder),
// the general proxy of the data folder's config.json, the sidecar port and the terminal type.
void inject_terminal_env(platform::EnvironmentChanges& env, const std::optional<std::filesystem::path>& resource_dir,
                         const std::optional<std::filesystem::path>& data_dir, std::optional<std::uint16_t> sidecar_port,
                         const TerminalInheritance& inherited);

class TerminalManager : public std::enable_shared_from_this<TerminalManager> {
public:
    struct Session;

    static std::shared_ptr<TerminalManager> create(TerminalOptions options = {});
    ~TerminalManager();

    runtime::awaitable<Result<std::string>> create_terminal(std::string workspace_path, std::uint16_t rows,
                                                            std::uint16_t cols, std::optional<std::string> session_id,
                                                            std::optional<std::string> terminal_id);
    runtime::awaitable<Result<void>> write(std::string terminal_id, std::vector<std::uint8_t> data);
    Result<void> resize(const std::string& terminal_id, std::uint16_t rows, std::uint16_t cols);
    runtime::awaitable<void> close(std::string terminal_id);
    // Blocking (up to about 2 s per shell that will not die): call through runtime::blocking.
    TerminalCleanupReport close_all_blocking();

    std::size_t open_count() const;

private:
    explicit TerminalManager(TerminalOptions options);
    void self_clean(const std::string& terminal_id, std::uint64_t token);
    bool owned_by_other(const std::string& terminal_id, std::uint64_t token) const;

    TerminalOptions options_;
    mutable std::mutex mutex_;   // short sections only, never across a wait
    std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions_;
    // Tells a shell from a later one under the same id, so an old shell's exit leaves the new alone.
    std::atomic<std::uint64_t> next_token_{1};
};

} // namespace pm::bridges
