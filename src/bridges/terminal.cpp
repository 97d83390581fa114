// bridges/terminal.cpp: shells on pseudo-terminals, one reader thread each, and their clean-up.
#include "bridges/terminal.hpp"

#include "core/app_handle.hpp"
#include "core/config_io.hpp"
#include "core/logger.hpp"
#include "platform/child_reaper.hpp"
#include "platform/spawn.hpp"
#include "pm/ids.hpp"
#include "pm/json.hpp"
#include "pm/strings.hpp"
#include "pm/take_entry.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "sidecar/shutdown.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace pm::bridges {
namespace {

using namespace std::chrono_literals;
using core::LogLevel;
using core::unified_log;
namespace fs = std::filesystem;

std::string errno_text(int err) { return std::strerror(err); }

// The master side and the reader's wake-up descriptor; closed when the last holder lets go.
struct Pty {
    int master = -1;
    int wake = -1;
    ~Pty() {
        if (master >= 0) ::close(master);
        if (wake >= 0) ::close(wake);
    }
    void wake_reader() const {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
    }
};

// The shell process. Reaped here, so its id is never reused under our feet.
struct Child {
    std::mutex mutex;
    pid_t pid = -1;
    bool reaped = false;

    // Caller holds `mutex`. True once the shell has exited (and was reaped).
    Result<bool> try_wait_locked() {
        if (reaped) return true;
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) {
            reaped = true;
            return true;
        }
        if (r < 0) return error(errno_text(errno));
        return false;
    }

    // Hang-up first, the kill after about 200 ms. Caller holds `mutex`; errors are ignored.
    void kill_locked() {
        if (pid <= 0) return;
        auto exited = try_wait_locked();
        if (exited && *exited) return;
        ::kill(pid, SIGHUP);
        for (int i = 0; i < 5; ++i) {
            runtime::sleep_blocking_real(50ms);
            auto done = try_wait_locked();
            if (done && *done) return;
        }
        ::kill(pid, SIGKILL);
    }
};

void emit_terminal_event(const core::SharedAppHandle& app, const std::string& event, const Json& payload) {
    if (app) app->emit_all(event, payload);
}

bool is_executable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

} // namespace

struct TerminalManager::Session {
    std::shared_ptr<Pty> pty;
    std::shared_ptr<Child> child;
    std::uint64_t token = 0;
    runtime::AsyncMutex write_lock;   // keeps one terminal's writes in order
    std::mutex master_lock;

    // The master side's reader, which ends when the shell's side closes or when woken.
    void start_reader(std::thread thread) {
        std::lock_guard lock(reader_mutex_);
        reader_ = std::move(thread);
    }
    // Wakes the reader and joins it: it only emits what it has read and ends.
    void end_reader() {
        std::thread reader;
        {
            std::lock_guard lock(reader_mutex_);
            reader = std::move(reader_);
        }
        if (!reader.joinable()) return;
        pty->wake_reader();
        // The reader itself lets go of the last session only when the manager goes with it.
        if (reader.get_id() == std::this_thread::get_id()) reader.detach();
        else reader.join();
    }
    ~Session() { end_reader(); }

private:
    std::mutex reader_mutex_;
    std::thread reader_;
};

namespace {

// Nobody waits for this killed shell: reap it in the background so it leaves no zombie. Each look
// holds the child's lock, so a pid reaped elsewhere is never waited for again.
void reap_in_background(std::shared_ptr<Child> child) {
    platform::reap_in_background([owner = std::move(child)] {
        std::lock_guard inner(owner->mutex);
        auto gone = owner->try_wait_locked();
        if (gone) return *gone;
        owner->reaped = true;  // not ours to wait for any more
        return true;
    });
}

std::string pid_text(const Child& child) {
    return child.pid > 0 ? std::to_string(child.pid) : std::string("<unknown>");
}

// Kills the shell; with a time-out, waits for its exit and names it when it outlives the wait.
std::optional<std::string> cleanup_session(TerminalManager::Session& session, const std::string& id,
                                           std::optional<std::chrono::milliseconds> timeout) {
    std::optional<std::string> residual;
    {
        std::lock_guard lock(session.child->mutex);
        auto& child = *session.child;
        child.kill_locked();
        if (timeout) {
            auto start = std::chrono::steady_clock::now();
            while (true) {
                auto exited = child.try_wait_locked();
                if (!exited) {
                    residual = "terminal=" + id + " pid=" + pid_text(child) + " wait_error=" + exited.error();
                    break;
                }
                if (*exited) break;
                if (std::chrono::steady_clock::now() - start >= *timeout) {
                    residual = "terminal=" + id + " pid=" + pid_text(child);
                    break;
                }
                runtime::sleep_blocking_real(25ms);
            }
        } else if (!child.reaped && child.pid > 0) {
            reap_in_background(session.child);
        }
    }
    session.end_reader();
    unified_log(LogLevel::Info, "[terminal] Closed terminal " + id);
    return residual;
}

void read_loop(core::SharedAppHandle app, std::shared_ptr<Pty> pty, std::string id, std::function<bool()> id_taken_over,
               std::function<void(const std::string&)> on_end) {
    const std::string data_event = "terminal:data:" + id;
    const std::string exit_event = "terminal:exit:" + id;
    unsigned char buffer[4096];
    while (true) {
        pollfd fds[2] = {{pty->master, POLLIN, 0}, {pty->wake, POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            unified_log(LogLevel::Error, "[terminal] Read error for " + id + ": " + errno_text(errno));
            break;
        }
        if (fds[1].revents) break;   // closed by us
        ssize_t n = ::read(pty->master, buffer, sizeof buffer);
        if (n > 0) {
            emit_terminal_event(app, data_event, Json(std::vector<unsigned char>(buffer, buffer + n)));
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Linux reports the slave side's last close as EIO: that is the shell's end of file.
        if (n == 0 || errno == EIO) {
            unified_log(LogLevel::Info, "[terminal] Shell exited for terminal " + id);
        } else {
            unified_log(LogLevel::Error, "[terminal] Read error for " + id + ": " + errno_text(errno));
        }
        break;
    }
    // A closed id may already name a newer terminal; its listeners must not see our end.
    if (!id_taken_over()) emit_terminal_event(app, exit_event, Json(nullptr));
    on_end(id);
}

runtime::awaitable<void> run_on_blocking_pool(std::shared_ptr<std::function<void()>> fn) {
    auto call = [fn] { (*fn)(); };
    co_await runtime::blocking(std::move(call));
}

struct Spawned {
    std::shared_ptr<Pty> pty;
    std::shared_ptr<Child> child;
};

Result<Spawned> spawn_shell(const std::string& shell, const std::string& cwd, std::uint16_t rows, std::uint16_t cols,
                            platform::EnvironmentChanges env, const platform::SpawnPermit* permit) {
    auto pty = std::make_shared<Pty>();
    pty->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (pty->wake < 0) return error("Failed to clone PTY reader: " + errno_text(errno));
    winsize size{};
    size.ws_row = rows;
    size.ws_col = cols;
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) return error("Failed to open PTY: " + errno_text(errno));
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    // Non-blocking, so a shell that stops reading can never pin a thread in write().
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    pty->master = master;

    platform::SpawnRequest request;
    request.argv = {shell, "-l"};
    request.terminal = slave;
    request.working_dir = cwd;
    request.env = std::move(env);
    request.permit = permit;
    auto started = platform::spawn_child(request);
    ::close(slave);
    if (!started) {
        // A missing folder is told apart from a missing shell.
        if (started.error().in_working_dir && started.error().code == ENOENT)
            return error("Failed to spawn shell '" + shell + "': working directory not found: " + cwd);
        return error("Failed to spawn shell '" + shell + "': " + started.error().text());
    }
    auto child = std::make_shared<Child>();
    child->pid = started->pid;
    return Spawned{std::move(pty), std::move(child)};
}

} // namespace

std::string default_shell(const std::optional<std::string>& own_shell) {
    if (own_shell && is_valid_utf8(*own_shell) && is_executable(*own_shell)) return *own_shell;
    if (is_executable("/bin/zsh")) return "/bin/zsh";
    return "/bin/sh";
}

void inject_terminal_env(platform::EnvironmentChanges& env, const std::optional<fs::path>& resource_dir,
                         const std::optional<fs::path>& data_dir, std::optional<std::uint16_t> sidecar_port,
                         const TerminalInheritance& inherited) {
    std::vector<fs::path> candidates;
    if (resource_dir) {
        candidates.push_back(resource_dir->parent_path() / "MacOS");
        candidates.push_back(*resource_dir / "binaries");
        candidates.push_back(*resource_dir / "nodejs" / "bin");
    }
    if (data_dir) candidates.push_back(*data_dir / "bin");
    std::vector<std::string> found;
    for (const auto& dir : candidates) {
        std::error_code ec;
        if (fs::is_directory(dir, ec)) found.push_back(dir.string());
    }
    if (!found.empty()) {
        const auto& own_path = inherited.path;
        std::string inherited_path = own_path && is_valid_utf8(*own_path) ? *own_path : "";
        env.set("PATH", join(found, ":") + ":" + inherited_path);
    }

    std::string no_proxy;
    if (auto settings = read_proxy_settings_for_general_requests(data_dir)) {
        if (auto url = get_proxy_url(*settings)) {
            env.remove("ALL_PROXY");
            env.remove("all_proxy");
            for (auto name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) env.set(name, *url);
            env.set("BRANTOVO_PROXY_INJECTED", "1");
            env.set("BRANTOVO_PROXY_INHERITED_ENV_JSON", inherited_proxy_env_json(inherited.proxy));
            no_proxy = std::string(kLoopbackNoProxy);
        } else {
            unified_log(LogLevel::Error, "[terminal] Invalid proxy configuration: " + url.error() +
                                             ". Terminal will start without proxy.");
            no_proxy = inherited_no_proxy_with_localhost(inherited.proxy);
        }
    } else {
        no_proxy = inherited_no_proxy_with_localhost(inherited.proxy);
    }
    env.set("NO_PROXY", no_proxy);
    env.set("no_proxy", no_proxy);

    if (sidecar_port) env.set("BRANTOVO_PORT", std::to_string(*sidecar_port));
    env.set("PROMPT_EOL_MARK", "");
    env.set("TERM", "xterm-256color");
    env.set("COLORTERM", "truecolor");
    env.set("TERM_PROGRAM", "pelloMarix");
    if (!inherited.lang || !is_valid_utf8(*inherited.lang)) env.set("LANG", "en_US.UTF-8");
    env.set("BRANTOVO_TERMINAL", "1");
}

TerminalManager::TerminalManager(TerminalOptions options) : options_(std::move(options)) {}
TerminalManager::~TerminalManager() = default;

std::shared_ptr<TerminalManager> TerminalManager::create(TerminalOptions options) {
    return std::shared_ptr<TerminalManager>(new TerminalManager(std::move(options)));
}

runtime::awaitable<Result<std::string>> TerminalManager::create_terminal(std::string workspace_path, std::uint16_t rows,
                                                                         std::uint16_t cols,
                                                                         std::optional<std::string> session_id,
                                                                         std::optional<std::string> terminal_id) {
    std::optional<sidecar::LifecycleSpawnPermit> permit;
    if (options_.spawn_gate) {
        auto taken = PM_CO_TRY(options_.spawn_gate->begin_spawn_permit());
        permit.emplace(std::move(taken));
    }
    std::string id = terminal_id ? *terminal_id : uuid_v4();
    {
        std::lock_guard lock(mutex_);
        if (sessions_.contains(id)) co_return error("Terminal " + id + " already exists");
    }
    std::optional<std::uint16_t> port;
    if (session_id && options_.session_port) port = options_.session_port(*session_id);

    std::string shell = default_shell(options_.inherited.shell);
    const platform::SpawnPermit* held = permit ? &*permit : nullptr;
    auto work = [shell, workspace_path, rows, cols, resource_dir = options_.resource_dir, data_dir = options_.data_dir,
                 port, inherited = options_.inherited, held]() -> Result<Spawned> {
        platform::EnvironmentChanges env;
        inject_terminal_env(env, resource_dir, data_dir, port, inherited);
        return spawn_shell(shell, workspace_path, rows, cols, std::move(env), held);
    };
    PM_CO_TRY(auto spawned, co_await runtime::blocking(std::move(work)));

    auto session = std::make_shared<Session>();
    session->pty = spawned.pty;
    session->child = spawned.child;
    session->token = next_token_.fetch_add(1);
    bool duplicate = false;
    {
        std::lock_guard lock(mutex_);
        duplicate = !sessions_.emplace(id, session).second;
    }
    if (duplicate) {
        // Another create of this id won the race: the live terminal stays, our new shell goes.
        auto kill = [session, id] { cleanup_session(*session, id, std::nullopt); };
        co_await runtime::blocking(std::move(kill));
        co_return error("Terminal " + id + " already exists");
    }

    std::weak_ptr<TerminalManager> weak = weak_from_this();
    std::uint64_t token = session->token;
    auto on_end = [weak, token, runtime = runtime::this_runtime()](const std::string& ended_id) {
        if (!runtime.running()) return;
        auto clean = [weak, token, ended_id] {
            if (auto self = weak.lock()) self->self_clean(ended_id, token);
        };
        // The kill grace blocks, so it runs on the blocking pool.
        runtime.spawn(run_on_blocking_pool(std::make_shared<std::function<void()>>(std::move(clean))),
                      "terminal-self-clean");
    };
    auto taken_over = [weak, token, id] {
        auto self = weak.lock();
        return self && self->owned_by_other(id, token);
    };
    session->start_reader(std::thread(runtime::entering_this_runtime(
        [app = options_.app, pty = session->pty, id, taken_over = std::move(taken_over), on_end = std::move(on_end)] {
            read_loop(app, pty, id, taken_over, on_end);
        })));

    unified_log(LogLevel::Info, "[terminal] Created terminal " + id + " (shell=" + shell + ", cwd=" + workspace_path + ")");
    co_return id;
}

void TerminalManager::self_clean(const std::string& terminal_id, std::uint64_t token) {
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(terminal_id);
        // Only our own session: the id may already name a newer terminal.
        if (it == sessions_.end() || it->second->token != token) return;
        session = std::move(it->second);
        sessions_.erase(it);
    }
    bool reaped = false;
    {
        std::lock_guard lock(session->child->mutex);
        session->child->kill_locked();
        auto exited = session->child->try_wait_locked();
        if (!exited) {
            unified_log(LogLevel::Warn, "[terminal] Waiting for the shell of " + terminal_id + " failed: " + exited.error());
        }
        reaped = (exited && *exited) || session->child->pid <= 0;
    }
    // A shell that outlived the kill's grace is still reaped, so it leaves no zombie.
    if (!reaped) reap_in_background(session->child);
    session->end_reader();
    unified_log(LogLevel::Info, "[terminal] Self-cleaned dead session " + terminal_id);
}

runtime::awaitable<Result<void>> TerminalManager::write(std::string terminal_id, std::vector<std::uint8_t> data) {
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(terminal_id);
        if (it == sessions_.end()) co_return error("Terminal " + terminal_id + " not found");
        session = it->second;
    }
    if (data.empty()) co_return ok();
    auto guard = co_await session->write_lock.lock();
    auto pty = session->pty;
    auto work = [pty, bytes = std::move(data)]() -> Result<void> {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(pty->master, bytes.data() + done, bytes.size() - done);
            if (n >= 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return error("Failed to write to PTY: " + errno_text(errno));
            // The shell is not reading: wait for room, but give up once the terminal is closed.
            pollfd fds[2] = {{pty->master, POLLOUT, 0}, {pty->wake, POLLIN, 0}};
            if (::poll(fds, 2, 200) < 0 && errno != EINTR) return error("Failed to write to PTY: " + errno_text(errno));
            if (fds[1].revents) return error("Failed to write to PTY: terminal closed");
        }
        return ok();
    };
    co_return co_await runtime::blocking(std::move(work));
}

Result<void> TerminalManager::resize(const std::string& terminal_id, std::uint16_t rows, std::uint16_t cols) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(terminal_id);
    if (it == sessions_.end()) return error("Terminal " + terminal_id + " not found");
    std::lock_guard master(it->second->master_lock);
    winsize size{};
    size.ws_row = rows;
    size.ws_col = cols;
    if (::ioctl(it->second->pty->master, TIOCSWINSZ, &size) != 0)
        return error("Failed to resize PTY: " + errno_text(errno));
    return ok();
}

runtime::awaitable<void> TerminalManager::close(std::string terminal_id) {
    auto taken = take_entry(mutex_, sessions_, terminal_id);
    if (!taken) co_return;
    auto work = [session = std::move(*taken), terminal_id] { cleanup_session(*session, terminal_id, std::nullopt); };
    co_await runtime::blocking(std::move(work));
}

TerminalCleanupReport TerminalManager::close_all_blocking() {
    std::map<std::string, std::shared_ptr<Session>, std::less<>> taken;
    {
        std::lock_guard lock(mutex_);
        taken.swap(sessions_);
    }
    TerminalCleanupReport report;
    for (auto& [id, session] : taken) {
        if (auto residual = cleanup_session(*session, id, std::chrono::milliseconds(2000)))
            report.residual.push_back(std::move(*residual));
        ++report.closed;
    }
    if (report.closed > 0)
        unified_log(LogLevel::Info, "[terminal] Closed " + std::to_string(report.closed) +
                                        " terminal(s) on shutdown (residual=" + std::to_string(report.residual.size()) +
                                        ")");
    return report;
}

bool TerminalManager::owned_by_other(const std::string& terminal_id, std::uint64_t token) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(terminal_id);
    return it != sessions_.end() && it->second->token != token;
}

std::size_t TerminalManager::open_count() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}


} // namespace pm::bridges
