// desktop/desktop_state.hpp: the state of the desktop integration (tray, shortcut, language,
// notifications and badge, wake lock, updates), one value of the shared application state. The
// window shell is bound once it exists and unbound before it goes; every operation of this folder
// takes this state as its application handle.
#pragma once
#include "core/app_handle.hpp"
#include "desktop/i18n.hpp"
#include "pm/fwd.hpp"
#include "pm/result.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

namespace pm::desktop {

// ---- Where a click on a toast leads.
struct NotificationNavigation {
    std::optional<std::string> tab_id;
    std::optional<std::string> session_id;
    std::optional<std::string> workspace_path;
    bool operator==(const NotificationNavigation&) const = default;
};

// ---- The remembered click.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
struct PendingEmpty {};
struct PendingClick {
    NotificationNavigation navigation;
    std::chrono::steady_clock::time_point queued_at;
};
struct PendingAmbiguous {
    std::chrono::steady_clock::time_point since;
};
using PendingState = std::variant<PendingEmpty, PendingClick, PendingAmbiguous>;

// ---- The tray's icon and items, registered once the tray is built.
struct TrayMenuHandles {
    std::string tray = "main";
    std::string open = "open";
    std::string settings = "settings";
    std::string force_wake_lock = "force_wake_lock";
    std::string exit = "exit";
};

class DesktopState {
public:
    // `data_dir` is the data folder, none when the home directory is unknown.
    explicit DesktopState(std::optional<std::filesystem::path> data_dir);
    ~DesktopState();
    DesktopState(const DesktopState&) = delete;
    DesktopState& operator=(const DesktopState&) = delete;

    const std::optional<std::filesystem::path>& data_dir() const { return data_dir_; }
    // <data dir>/config.json.
    std::optional<std::filesystem::path> config_path() const;

    // The shell and the handle events go out through. Binding twice replaces; unbind before the
    // shell is destroyed.
    void bind_shell(shell::Shell* shell, std::shared_ptr<core::AppHandle> events);
    void unbind_shell();
    // Runs `fn` with the shell while one is bound (readers run side by side); false otherwise.
    bool with_shell(const std::function<void(shell::Shell&)>& fn);
    // The handle events are emitted through; never null (sends nothing while unbound).
    std::shared_ptr<core::AppHandle> events() const;

    // The clock of pending clicks (tests inject one).
    void set_clock(MonotonicClock clock);
    std::chrono::steady_clock::time_point now() const;

    // The locale of the UI language "system" (the program's locale variables).
    Locale system_locale = Locale::En;
    // Serialises a change of the UI language with its mirroring to the tray and the front end.
    std::mutex ui_language_mirror;

    // The remembered click of the last toast with a destination.
    std::mutex pending_click_mutex;
    PendingState pending_click = PendingEmpty{};

    // Registered by the tray once it is built.
    std::optional<TrayMenuHandles> tray_handles() const;
    void register_tray_handles(TrayMenuHandles handles);

    // Opens the window "main" again, hidden, as the start-up built it (show_main_window shows it);
    // the application sets it once it built the first. Runs on the main thread.
    using MainWindowOpener = std::function<Result<void>(shell::Shell&)>;
    void set_main_window_opener(MainWindowOpener opener);
    MainWindowOpener main_window_opener() const;

    // The accelerator text this program registered, and the whole-call serialisation of changes.
    std::mutex current_accelerator_mutex;
    std::optional<std::string> current_accelerator;
    std::mutex shortcut_change_mutex;

    // The forced wake lock: present while the assertion is held. Registered at start-up.
    struct ForceWakeLockState {
        std::mutex mutex;
        std::unique_ptr<platform::HeldWakeLock> held;
    };
    std::shared_ptr<ForceWakeLockState> force_wake_lock;
    // Where power assertions come from (the session-bus inhibitor; tests pass their own).
    std::shared_ptr<platform::WakeLocks> wake_locks;

    // Updates: the feed, the client of the connectivity test, what this build is.
    std::shared_ptr<shell::UpdateService> updater;
    net::HttpClient* http_client = nullptr;
    std::string current_version = "0.0.0";
    std::string update_target;
    std::chrono::milliseconds update_timeout{15000};
    std::chrono::seconds update_start_delay{60};
    std::atomic<bool> update_in_progress{false};
    std::mutex downloaded_version_mutex;
    std::optional<std::string> downloaded_version;

private:
    std::optional<std::filesystem::path> data_dir_;
    mutable std::shared_mutex shell_mutex_;
    shell::Shell* shell_ = nullptr;
    std::shared_ptr<core::AppHandle> events_;
    std::shared_ptr<core::AppHandle> silent_events_;
    mutable std::mutex misc_mutex_;
    MonotonicClock clock_;
    std::optional<TrayMenuHandles> tray_handles_;
    MainWindowOpener main_window_opener_;
};

// Runs `fn` on the shell's main thread and waits for it at most `timeout` (at once when already
// there). None when no shell is bound or the main thread did not answer in time.
std::optional<bool> query_on_main(DesktopState& state, std::function<bool(shell::Shell&)> fn,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(2));

// The main window's visible and focused flags, each false when it cannot be read.
struct MainWindowFlags {
    bool exists = false;
    bool visible = false;
    bool focused = false;
};
MainWindowFlags main_window_flags(DesktopState& state);

} // namespace pm::desktop
