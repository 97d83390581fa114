/*
 * Holds the shared desktop state behind two locks: a reader-writer lock for the shell and its
 * event handle, and a plain mutex for the clock, tray handles and window opener. Code reaches the
 * shell through with_shell, which keeps the read lock for the whole callback, so the shell cannot
 * be unbound during it. Questions to the main thread build on that with a time limit, and the
 * window flags build on those questions.
 */
#include "desktop/desktop_state.hpp"

#include "core/config_io.hpp"
#include "platform/wake_lock.hpp"
#include "shell/plugins.hpp"
#include "shell/shell.hpp"

#include <future>

namespace pm::desktop {

namespace {

// Sends nothing: what events go to while no shell is bound.
struct SilentHandle final : core::AppHandle {
    Result<void> emit_all(const std::string&, const nlohmann::ordered_json&) override { return ok(); }
    Result<void> emit_to(const std::string&, const std::string&, const nlohmann::ordered_json&) override { return ok(); }
};

} // namespace

DesktopState::DesktopState(std::optional<std::filesystem::path> data_dir)
    : force_wake_lock(std::make_shared<ForceWakeLockState>()),
      data_dir_(std::move(data_dir)),
      silent_events_(std::make_shared<SilentHandle>()) {}

DesktopState::~DesktopState() = default;

std::optional<std::filesystem::path> DesktopState::config_path() const {
    return core::config_json_path(data_dir_);
}

void DesktopState::bind_shell(shell::Shell* shell, std::shared_ptr<core::AppHandle> events) {
    std::unique_lock lock(shell_mutex_);
    shell_ = shell;
    events_ = std::move(events);
}

void DesktopState::unbind_shell() {
    // Waits for running with_shell callbacks to return, so a callback must not bind or unbind the
    // shell itself.
    std::unique_lock lock(shell_mutex_);
    shell_ = nullptr;
    events_.reset();
}

bool DesktopState::with_shell(const std::function<void(shell::Shell&)>& fn) {
    std::shared_lock lock(shell_mutex_);
    if (!shell_) return false;
    fn(*shell_);
    return true;
}

std::shared_ptr<core::AppHandle> DesktopState::events() const {
    std::shared_lock lock(shell_mutex_);
    // The caller gets its own reference, so the handle outlives an unbind that follows.
    return events_ ? events_ : silent_events_;
}

void DesktopState::set_clock(MonotonicClock clock) {
    std::lock_guard lock(misc_mutex_);
    clock_ = std::move(clock);
}

std::chrono::steady_clock::time_point DesktopState::now() const {
    // The clock is copied under the lock but called outside it, so an injected clock may use this
    // state without blocking itself.
    MonotonicClock clock;
    {
        std::lock_guard lock(misc_mutex_);
        clock = clock_;
    }
    return clock ? clock() : std::chrono::steady_clock::now();
}

std::optional<TrayMenuHandles> DesktopState::tray_handles() const {
    std::lock_guard lock(misc_mutex_);
    return tray_handles_;
}

void DesktopState::register_tray_handles(TrayMenuHandles handles) {
    std::lock_guard lock(misc_mutex_);
    tray_handles_ = std::move(handles);
}

void DesktopState::set_main_window_opener(MainWindowOpener opener) {
    std::lock_guard lock(misc_mutex_);
    main_window_opener_ = std::move(opener);
}

DesktopState::MainWindowOpener DesktopState::main_window_opener() const {
    std::lock_guard lock(misc_mutex_);
    return main_window_opener_;
}

std::optional<bool> query_on_main(DesktopState& state, std::function<bool(shell::Shell&)> fn,
                                  std::chrono::milliseconds timeout) {
    std::optional<bool> answer;
    bool bound = state.with_shell([&](shell::Shell& shell) {
        // Queueing a task to the current thread and then waiting for it would just run into the
        // time-out.
        if (shell.on_main_thread()) {
            answer = fn(shell);
            return;
        }
        // Shared, so a late answer after the time-out lands somewhere that still exists.
        auto promise = std::make_shared<std::promise<bool>>();
        auto future = promise->get_future();
        shell.run_on_main_thread([promise, fn = std::move(fn), &shell] { promise->set_value(fn(shell)); });
        // On a time-out answer stays empty, which callers see just as they see an unbound shell.
        // The read lock is held during this wait, so unbind_shell can be delayed by it.
        if (future.wait_for(timeout) == std::future_status::ready) answer = future.get();
    });
    if (!bound) return std::nullopt;
    return answer;
}

MainWindowFlags main_window_flags(DesktopState& state) {
    MainWindowFlags flags;
    // Shared with the queued task, which may still write to it after the wait has ended.
    auto shared = std::make_shared<MainWindowFlags>();
    auto done = query_on_main(state, [shared](shell::Shell& shell) {
        shared->exists = shell.windows().has_window("main");
        // True means that the question was answered, not that the window exists.
        if (!shared->exists) return true;
        if (auto st = shell.windows().window_state("main")) {
            shared->visible = st->visible;
            shared->focused = st->focused;
        }
        return true;
    });
    // Copied once the task has finished. After a time-out the flags stay false, since reading
    // shared then could race with a late write.
    if (done && *done) flags = *shared;
    return flags;
}

} // namespace pm::desktop
