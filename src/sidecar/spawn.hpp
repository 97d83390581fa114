// sidecar/spawn.hpp: the pieces every sidecar starter uses: where Node.js and the runtime script
// are found, the command line and environment of a sidecar, the spawn as a process-group leader
// with its working folder, the two output readers that re-log the child's output, and the texts
// that explain a failed start. The starters own the registry, the spawn decision and the waits.
#pragma once
#include "core/logger.hpp"
#include "core/process_cmd.hpp"
#include "core/system_binary.hpp"
#include "platform/spawn.hpp"
#include "pm/result.hpp"
#include "pm/strings.hpp"
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace pm::sidecar {

inline constexpr std::string_view kGlobalTabId = "__global__";
inline constexpr std::string_view kLegacyTabId = "__legacy__";
inline constexpr std::string_view kLoggerReadyMarker = "[Logger] Unified logging initialized";

// ---- Debug forms used in log lines and error texts ----
using pm::debug_quoted;
inline std::string debug_path(const std::filesystem::path& path) { return debug_quoted(path.string()); }
using pm::debug_optional;
// "15.0021s", "80.5ms", "12.3µs", "17ns".
std::string debug_duration(std::chrono::nanoseconds elapsed);

// ---- Resources ----
// The installation's Resources folder, `<dir of executable>/../Resources`: what the shared state
// hands to everything that starts from it (a test hands in a folder of its own).
Result<std::filesystem::path> resource_dir();
// The running executable, if known.
std::optional<std::filesystem::path> current_exe();

std::filesystem::path node_path_in_resources(const std::filesystem::path& dir);
// Blocking (file-system look-ups, maybe the login shell's PATH on first use). `resources` is the
// Resources folder of the run, or why there is none; `programs` finds the system's node.
std::optional<std::filesystem::path> find_node_executable_inner(const Result<std::filesystem::path>& resources,
                                                                const core::system_binary::ProgramSearch& programs);
std::optional<std::filesystem::path> find_server_script_inner(const Result<std::filesystem::path>& resources);
std::string diagnose_node_not_found(const Result<std::filesystem::path>& resources);
// `status` is the raw wait status of the exited child.
std::string diagnose_immediate_exit(int status, const std::filesystem::path& node_path);
// "exit status: 3" or "signal: 9 (SIGKILL)".
std::string describe_wait_status(int status);

// Raises the soft open-files limit to min(hard, 65536), at most once: the limit is the process's.
void raise_open_files_limit_once();

// Whether a listener can be bound to 127.0.0.1:<port> right now (closed again at once).
bool is_port_available(std::uint16_t port);
// What port allocation asks of a candidate; is_port_available unless a test hands in its own.
using PortProbe = std::function<bool(std::uint16_t)>;
// A number below `bound` (> 0): where a run's port counter starts in the range, and how far a
// start that lost its port to another program moves it on. Programs started together so part
// ways instead of racing for the same port at each start. Tests hand in their own.
using PortRandom = std::function<std::uint32_t(std::uint32_t bound)>;
// The kernel's random numbers.
std::uint32_t system_port_random(std::uint32_t bound);

// ---- A port taken between its probe and the child's bind ----
// A free port is only a probe's answer: another process can bind it before the child does, and
// the child then exits. Such a start goes again on a newly allocated port, up to three starts in
// all, the port counter first moved on by a random step; a child that exits for any other reason
// fails its start as it is.
inline constexpr unsigned kPortStartLimit = 3;

// The starts of one child. Each start tells the port it was given and whether its child exited.
class PortRetry {
public:
    // `subject` opens the log lines, e.g. "[sidecar] SessionSidecar for session s1"; `lost` runs
    // before a start again (the registry's step_past_lost_port).
    explicit PortRetry(std::string subject, std::function<void()> lost = {})
        : subject_(std::move(subject)), lost_(std::move(lost)) {}
    // A start after a retry logs it at Warn, with the port given up and this one.
    void starting_on(std::uint16_t port);
    void child_exited() { child_exited_ = true; }
    // After a failed start: whether to start once more. Only when its child exited, another
    // process holds its port now, and fewer than three starts were made.
    bool again();

private:
    std::string subject_;
    std::function<void()> lost_;
    unsigned starts_ = 0;
    std::uint16_t port_ = 0;
    std::uint16_t lost_port_ = 0;
    bool child_exited_ = false;
};

// Runs `start` (a callable answering a Result) until it succeeds or `retry` says no more.
template <class Start>
auto start_with_port_retry(PortRetry& retry, Start&& start) -> decltype(start()) {
    for (;;) {
        auto result = start();
        if (result || !retry.again()) return result;
    }
}

// ---- The command ----
struct SidecarCommand {
    std::filesystem::path program;
    std::vector<std::string> args;
    // Set or removed on top of the inherited environment.
    platform::EnvironmentChanges env;
    // Empty: the caller's working folder.
    std::filesystem::path working_dir;

    void arg(std::string value) { args.push_back(std::move(value)); }
    void set_env(std::string_view key, std::string_view value) { env.set(key, value); }
    void remove_env(std::string_view key) { env.remove(key); }
};

// "--import tsx/esm" (for a .ts script), the script, "--port <port>", "--brantovo-sidecar",
// "--sidecar-role session|global".
void append_sidecar_entrypoint_args(SidecarCommand& command, const std::filesystem::path& script,
                                    std::uint16_t port, bool session_role);
// Global role only: a fresh token in BRANTOVO_SESSION_DELETE_AUTHORITY, returned.
std::optional<std::string> configure_session_delete_authority(SidecarCommand& command, bool session_role);
// The script's folder (unchanged when it has none).
void set_working_dir_for_script(SidecarCommand& command, const std::filesystem::path& script);

// Spawns with stdin from /dev/null, stdout and stderr piped, as leader of a new process group,
// under the creation's spawn permit. Blocking: call from the blocking pool or under the registry's
// lock.
Result<core::ChildTree> spawn_sidecar_process(const SidecarCommand& command, const platform::SpawnPermit& permit);

// Non-blocking look at a child: running, exited (raw wait status) or the question failed.
struct ChildState {
    enum class Kind { Running, Exited, Failed } kind = Kind::Running;
    int status = 0;        // Exited; 0 when another waiter reaped the child first
    std::string error;     // Failed
    bool reaped_now = false;  // Exited: this look collected the status
};
// A look at the child of a handle; the exit one look reaped stays with the handle, so its later
// looks still answer exited with the same status. Whoever holds the handle's record looks.
ChildState try_wait_child(core::ChildTree& child);
// A record's child; a record without one has nothing running.
inline ChildState try_wait_child(std::optional<core::ChildTree>& child) {
    if (child) return try_wait_child(*child);
    ChildState none;
    none.kind = ChildState::Kind::Exited;
    return none;
}
// A look at a bare pid: after its exit was reaped, by this look or another waiter, it answers
// exited with status 0.
ChildState try_wait_child(pid_t pid);
inline bool child_has_exited(pid_t pid) { return try_wait_child(pid).kind == ChildState::Kind::Exited; }

// ---- Output readers ----
// Threads that re-log the child's stdout and stderr, line by line, with "[bun-out]" /
// "[bun-err]" and "[session:<tag>]" (session sidecars) or "[<tag>]" (tab sidecars). They read
// both pipes of the child until their end and belong to its tree, which ends them.
void start_log_readers(core::ChildTree& child, const std::string& tag, bool session_sidecar);
// The level of one stderr line.
core::LogLevel stderr_line_level(std::string_view line);

} // namespace pm::sidecar
