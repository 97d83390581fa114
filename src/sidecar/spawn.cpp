/*
 * Turns an installation folder into a running sidecar: it finds Node.js and the server script,
 * fills a SidecarCommand with arguments, environment and working folder, spawns it in its own
 * process group, and attaches readers that re-log its output. A starter tells PortRetry which port
 * each start was given and whether the child exited, and PortRetry decides whether another start
 * is worthwhile. Look-ups that find nothing answer with an empty optional, and the diagnose
 * functions turn the same facts into a text for the user. The exit status is kept in the child's
 * handle, since the system hands it out only once.
 */
#include "sidecar/spawn.hpp"

#include "core/logger.hpp"
#include "core/system_binary.hpp"
#include "core/utils/file_io.hpp"
#include "pm/ids.hpp"
#include "pm/strings.hpp"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace pm::sidecar {

namespace fs = std::filesystem;
using core::LogLevel;
using core::unified_log;

// ---- Debug forms ----

std::string debug_duration(std::chrono::nanoseconds elapsed) {
    const auto ns = elapsed.count();
    char buf[64];
    auto fmt = [&](double value, const char* unit) {
        std::snprintf(buf, sizeof buf, "%.6g%s", value, unit);
        return std::string(buf);
    };
    // Picks the largest unit in which the value is at least 1, with six significant digits and no
    // trailing zeros: 80'500'000 ns gives "80.5ms". Rounding comes after the choice, so
    // 999'999'999 ns prints as "1000ms".
    if (ns >= 1'000'000'000) return fmt(static_cast<double>(ns) / 1e9, "s");
    if (ns >= 1'000'000) return fmt(static_cast<double>(ns) / 1e6, "ms");
    if (ns >= 1'000) return fmt(static_cast<double>(ns) / 1e3, "\xC2\xB5s");
    return std::to_string(ns) + "ns";
}

// ---- Resources ----

namespace {

bool path_exists(const fs::path& path) {
    std::error_code ec;
    // With the error_code overload, a path that cannot be examined counts as absent instead of
    // throwing.
    return fs::exists(path, ec);
}

} // namespace

std::optional<fs::path> current_exe() {
    std::error_code ec;
    // Linux adds " (deleted)" to this link's target once the running binary has been removed or
    // replaced. That touches only the file name; the folder part, which the look-ups use, stays
    // right.
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe;
}

Result<fs::path> resource_dir() {
    auto exe = current_exe();
    if (!exe) return error("current executable unknown");
    // Goes up two levels: /opt/app/bin/pm gives /opt/app/Resources. Whether the folder exists is
    // not tested, so success says only that a path could be derived.
    return exe->parent_path().parent_path() / "Resources";
}

fs::path node_path_in_resources(const fs::path& dir) { return dir / "nodejs" / "bin" / "node"; }

std::optional<fs::path> find_node_executable_inner(const Result<fs::path>& dir,
                                                   const core::system_binary::ProgramSearch& programs) {
    // The order is the preference: the resource folder, then two places relative to the
    // executable, then the system's node. A failed resource folder costs only the first step.
    if (dir) {
        unified_log(LogLevel::Info, "[sidecar] resource_dir resolved to: " + debug_path(*dir));
        auto node = node_path_in_resources(*dir);
        if (path_exists(node)) {
            unified_log(LogLevel::Info, "Using bundled node: " + debug_path(node));
            return node;
        }
    } else {
        unified_log(LogLevel::Warn,
                    "[sidecar] resource_dir() failed: " + dir.error() + ", will try exe-relative fallback");
    }
    if (auto exe = current_exe()) {
        unified_log(LogLevel::Info, "[sidecar] current_exe: " + debug_path(*exe));
        auto d = exe->parent_path();
        if (!d.empty()) {
            // For /opt/app/bin/pm, d is /opt/app/bin and p is /opt/app, so the candidates are
            // /opt/app/Resources/nodejs/bin/node and /opt/app/bin/nodejs/bin/node. The root folder
            // is its own parent; there p stays d.
            auto p = d.has_parent_path() && d.parent_path() != d ? d.parent_path() : d;
            for (const auto& candidate : {p / "Resources" / "nodejs" / "bin" / "node", d / "nodejs" / "bin" / "node"}) {
                if (path_exists(candidate)) {
                    unified_log(LogLevel::Info, "Using bundled node (exe-relative): " + debug_path(candidate));
                    return candidate;
                }
            }
        }
    }
    if (auto node = programs.find("node")) {
        unified_log(LogLevel::Info, "Using system node: " + debug_path(*node));
        return node;
    }
    unified_log(LogLevel::Error,
                "[sidecar] Node executable not found in any location. Checked: resource_dir, exe-relative, PATH");
    return std::nullopt;
}

// server-dist.js wins when both layouts are present. Unlike the Node.js look-up, this one has no
// fallback outside the folder, so without a resource folder the answer is empty.
std::optional<fs::path> find_server_script_inner(const Result<fs::path>& dir) {
    if (!dir) {
        unified_log(LogLevel::Warn, "[sidecar] resource_dir() failed for script search: " + dir.error());
    } else if (auto bundled = *dir / "server-dist.js"; path_exists(bundled)) {
        unified_log(LogLevel::Info, "Using bundled server script (bundled): " + debug_path(bundled));
        return bundled;
    } else if (auto legacy = *dir / "server" / "index.js"; path_exists(legacy)) {
        unified_log(LogLevel::Info, "Using bundled server script (legacy): " + debug_path(legacy));
        return legacy;
    }
    unified_log(LogLevel::Error, "[sidecar] Server script not found in any location");
    return std::nullopt;
}

std::string diagnose_node_not_found(const Result<fs::path>& dir) {
    std::vector<std::string> items;
    if (dir) {
        items.push_back("resource_dir: " + dir->string());
        // Looks at the disk again instead of relying on the earlier search, so the text names the
        // missing path only if it is missing now.
        auto node = node_path_in_resources(*dir);
        if (!path_exists(node))
            items.push_back("bundled Node.js missing at " + node.string() +
                            " — build scripts may not have run scripts/download_nodejs.sh");
    } else {
        items.push_back("resource_dir() failed: " + dir.error());
    }
    if (auto exe = current_exe()) items.push_back("current_exe: " + exe->string());
    std::string text = "Node.js runtime not found. " + join(items, "; ") +
                       " | Possible causes: (1) Bundled Node not downloaded — run scripts/download_nodejs.sh. "
                       "(2) Antivirus quarantined node.exe on Windows — check Windows Security > Protection "
                       "History. (3) Installation is corrupted — try reinstalling. Workaround: install Node.js "
                       "manually from https://nodejs.org/en/download (v20+).";
    unified_log(LogLevel::Error, "[sidecar] " + text);
    return text;
}

// A wait status packs exit code and signal into one number, so it must not be printed as it is: on
// Linux, 768 means exit status 3, and 9 means killed by signal 9.
std::string describe_wait_status(int status) {
    if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        // This glibc call gives the name without its "SIG", or null for a number it has no name
        // for, such as a real-time signal; then the number stands alone.
        const char* name = sigabbrev_np(sig);
        return "signal: " + std::to_string(sig) + (name ? std::string(" (SIG") + name + ")" : std::string());
    }
    return "wait status: " + std::to_string(status);
}

std::string diagnose_immediate_exit(int status, const fs::path& node_path) {
    std::string text = "Node process exited immediately with status: " + describe_wait_status(status) +
                       ". node_path: " + debug_path(node_path);
    unified_log(LogLevel::Error, "[sidecar] " + text);
    return text;
}

void raise_open_files_limit_once() {
    static std::once_flag once;
    // A failed attempt returns normally and so counts as done; it is not tried again. Child
    // processes inherit the limit, so only those spawned after this call benefit.
    std::call_once(once, [] {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
            unified_log(LogLevel::Warn, "[sidecar] Failed to get current file descriptor limit");
            return;
        }
        // A soft limit cannot exceed the hard one: a hard limit of 4096 gives a target of 4096,
        // one of 1048576 gives 65536. An unlimited hard limit is the largest rlim_t value, so it
        // gives 65536 too.
        const rlim_t target = std::min<rlim_t>(limit.rlim_max, 65536);
        // Also keeps a soft limit that is already above the target from being lowered.
        if (limit.rlim_cur >= target) {
            unified_log(LogLevel::Info, "[sidecar] File descriptor limit already sufficient: " +
                                            std::to_string(limit.rlim_cur) + " (hard: " + std::to_string(limit.rlim_max) + ")");
            return;
        }
        const rlim_t old_soft = limit.rlim_cur;
        limit.rlim_cur = target;
        if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) {
            unified_log(LogLevel::Info, "[sidecar] Increased file descriptor limit: " + std::to_string(old_soft) + " -> " +
                                            std::to_string(target) + " (hard limit: " + std::to_string(limit.rlim_max) + ")");
        } else {
            unified_log(LogLevel::Warn, "[sidecar] Failed to increase file descriptor limit (current: " +
                                            std::to_string(old_soft) + ", target: " + std::to_string(target) + ")");
        }
    });
}

bool is_port_available(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Without a socket nothing can be tested, and the port counts as taken.
    if (fd < 0) return false;
    int one = 1;
    // Like a server's own bind: a port in TIME_WAIT is still usable.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The bind alone does not settle it: with SO_REUSEADDR, Linux lets two sockets bind the same
    // port while neither listens, and the second listen then fails.
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return ok;
}

std::uint32_t system_port_random(std::uint32_t bound) {
    // A bound of 0 would divide by zero below, and a bound of 1 leaves 0 as the sole answer.
    if (bound <= 1) return 0;
    const std::string bytes = random_bytes(4);
    std::uint32_t n = 0;
    // Bytes are read as unsigned, since a negative char would set all the higher bits of n. The
    // bytes 0, 0, 1, 2 give 258, and with a bound of 100 the result is 58.
    for (unsigned char c : bytes) n = (n << 8) | c;
    return n % bound;
}

// ---- A port taken between its probe and the child's bind ----

void PortRetry::starting_on(std::uint16_t port) {
    ++starts_;
    port_ = port;
    // Port 0 stands for none. lost_port_ is set only when again() has agreed to a retry, so a
    // first start logs nothing.
    if (lost_port_ == 0) return;
    unified_log(LogLevel::Warn, subject_ + ": port " + std::to_string(lost_port_) +
                                    " was taken by another process before its child could listen; starting again on port " +
                                    std::to_string(port) + " (start " + std::to_string(starts_) + " of " +
                                    std::to_string(kPortStartLimit) + ")");
    lost_port_ = 0;
}

bool PortRetry::again() {
    // What the failed start told; a start that failed before it was given a port told nothing.
    const bool exited = std::exchange(child_exited_, false);
    const std::uint16_t port = std::exchange(port_, 0);
    // starts_ already includes the start that just failed: after the second, 2 is below the limit
    // of 3 and a retry is possible; after the third there is none.
    if (!exited || port == 0 || starts_ >= kPortStartLimit) return false;
    // Our child is gone, so whoever holds the port now is someone else.
    if (is_port_available(port)) return false;
    lost_port_ = port;
    // Runs before the answer, so the port counter has moved on by the time the next start asks for
    // a port.
    if (lost_) lost_();
    return true;
}

// ---- The command ----

void append_sidecar_entrypoint_args(SidecarCommand& command, const fs::path& script, std::uint16_t port,
                                    bool session_role) {
    // --import is an option of Node.js itself and has to stand before the script; what follows the
    // script is passed to the script.
    if (script.extension() == ".ts") {
        command.arg("--import");
        command.arg("tsx/esm");
    }
    command.arg(script.string());
    command.arg("--port");
    command.arg(std::to_string(port));
    command.arg("--brantovo-sidecar");
    command.arg("--sidecar-role");
    command.arg(session_role ? "session" : "global");
}

std::optional<std::string> configure_session_delete_authority(SidecarCommand& command, bool session_role) {
    // A session sidecar gets no token, and its command stays as it was.
    if (session_role) return std::nullopt;
    auto token = uuid_v4();
    command.set_env("BRANTOVO_SESSION_DELETE_AUTHORITY", token);
    // The child and the caller hold the same token. It is not stored here, so a caller that drops
    // the result cannot get it back from this function.
    return token;
}

void set_working_dir_for_script(SidecarCommand& command, const fs::path& script) {
    if (script.has_parent_path()) command.working_dir = script.parent_path();
}

Result<core::ChildTree> spawn_sidecar_process(const SidecarCommand& command, const platform::SpawnPermit& permit) {
    platform::SpawnRequest request;
    request.argv.push_back(command.program.string());
    request.argv.insert(request.argv.end(), command.args.begin(), command.args.end());
    // A group of its own lets the child and its descendants be signalled together without reaching
    // this process.
    request.group = platform::ProcessGroup::Own;
    request.in = platform::Stream::Null;
    // Both pipes need a reader once the child runs: a full pipe would block the child at its next
    // write. start_log_readers provides them.
    request.out = platform::Stream::Pipe;
    request.err = platform::Stream::Pipe;
    if (!command.working_dir.empty()) request.working_dir = command.working_dir;
    request.env = command.env;
    request.permit = &permit;
    auto child = platform::spawn_child(request);
    if (!child) return error(child.error().text_with_code());
    return core::ChildTree(child->pid, -1, child->out, child->err);
}

ChildState try_wait_child(core::ChildTree& child) {
    // A reaped pid cannot be waited for again, and the system may give its number to another
    // process, so a recorded exit is answered without asking.
    if (auto seen = child.seen_exit()) return {ChildState::Kind::Exited, *seen, {}, false};
    auto state = try_wait_child(child.pid());
    // Only a status collected by this look is recorded. When another waiter came first, the 0 in
    // the answer is a filler and must not be kept as the real status.
    if (state.kind == ChildState::Kind::Exited && state.reaped_now) child.note_exit(state.status);
    return state;
}

ChildState try_wait_child(pid_t pid) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // With WNOHANG, 0 means the child has not exited yet; a default ChildState says Running.
    if (r == 0) return {};
    if (r == pid) return {ChildState::Kind::Exited, status, {}, true};
    int err = errno;
    // Reaped elsewhere (the group terminator): the child is gone, its status unknown.
    if (err == ECHILD) return {ChildState::Kind::Exited, 0, {}, false};
    return {ChildState::Kind::Failed, 0, std::strerror(err), false};
}

// ---- Output readers ----

core::LogLevel stderr_line_level(std::string_view line) {
    // Only the local view is trimmed; the caller logs the line with its indentation. A tag counts
    // only at the start: "  [startup] ready" is Info, while "ready [startup]" is Error.
    auto trimmed = line;
    while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t' || trimmed.front() == '\r' ||
                                trimmed.front() == '\n' || trimmed.front() == '\f' || trimmed.front() == '\v'))
        trimmed.remove_prefix(1);
    if (trimmed.starts_with("[startup]") || trimmed.starts_with("[log-retention]")) return LogLevel::Info;
    if (trimmed.starts_with("[sdk-shim]")) return LogLevel::Warn;
    return LogLevel::Error;
}

namespace {

std::string reader_prefix(const char* kind, const std::string& tag, bool session) {
    // Kind "bun-out" and tag "s1" give "[bun-out][session:s1] " for a session sidecar and
    // "[bun-out][s1] " otherwise.
    return std::string("[") + kind + "]" + (session ? "[session:" + tag + "] " : "[" + tag + "] ");
}

} // namespace

void start_log_readers(core::ChildTree& child, const std::string& tag, bool session_sidecar) {
    // The flag lives in the closure and carries over from line to line. After the marker, lines
    // are dropped but still read, so the pipe keeps draining and the child does not block.
    child.read_stdout_lines([prefix = reader_prefix("bun-out", tag, session_sidecar), logging = true](std::string_view line) mutable {
        if (!logging) return;
        unified_log(LogLevel::Info, prefix + std::string(line));
        // Tested after logging, so the marker line itself still reaches the log.
        if (line.find(kLoggerReadyMarker) != std::string_view::npos) logging = false;
    });
    // Stderr has no such cut-off: its lines are re-logged for as long as the reader runs.
    child.read_stderr_lines([prefix = reader_prefix("bun-err", tag, session_sidecar)](std::string_view line) {
        unified_log(stderr_line_level(line), prefix + std::string(line));
    });
}

} // namespace pm::sidecar
