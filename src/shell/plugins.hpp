// shell/plugins.hpp: the window shell's add-on facilities (file system, dialogs, opening with the
// system handler, updater, process, notifications, autostart, global shortcuts, panels, tray) as
// small interfaces. Each shell gives real ones where the platform has them and the recording
// stand-ins of shell/recording_plugins.hpp where it does not.
#pragma once
#include "pm/result.hpp"
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace pm::shell {

// The facilities in the order the application registers them.
enum class PluginKind {
    SingleInstance,
    FileSystem,
    Dialog,
    ShellOpen,
    Updater,
    Process,
    Notification,
    Autostart,
    GlobalShortcut,
    Panels,
};
// "single-instance", "fs", "dialog", "shell", "updater", "process", "notification",
// "autostart", "global-shortcut", "panels": the facility's name in "plugin:<name>|<op>" calls.
std::string_view plugin_name(PluginKind kind);

// ---- File system: what pages may touch; the page-side operations and the asset scheme check
// paths against it (shell/path_scope.hpp).
enum class ScopeReach {
    Exact,    // the path alone
    Entries,  // a folder and its direct entries
    Subtree,  // a folder and everything beneath it
};
// What no pattern can tell: what a file is once opened. A folder on the way may have been swapped
// for a link after the path was checked, and a hard link gives a protected file an allowed name.
// The program's own check, handed in at start-up; it may keep what it learns between calls.
class OpenedFileGuard {
public:
    virtual ~OpenedFileGuard() = default;
    // An error text refuses the file open at `fd`.
    virtual Result<void> admit(int fd) = 0;
};

class FileSystemScope {
public:
    virtual ~FileSystemScope() = default;
    // Glob patterns over absolute paths, set at start-up; a denied one wins over every allowance.
    virtual void allow_pattern(std::string pattern) = 0;
    virtual void deny_pattern(std::string pattern) = 0;
    // A path the person handed over at run time; it stays allowed until exit.
    virtual void allow(const std::filesystem::path& path, ScopeReach reach) = 0;
    // For a path whose links are resolved already (check_scoped_path does that).
    virtual bool is_allowed(const std::filesystem::path& resolved) const = 0;
    // The guard every file opened through the scope passes (to read or to write), set at
    // start-up; without one the patterns alone decide.
    virtual void guard_opened_files(std::shared_ptr<OpenedFileGuard> guard) = 0;
    virtual Result<void> admit_opened(int fd) const = 0;
};

// ---- Dialogs.
struct MessageDialog {
    std::string title;
    std::string message;
    enum class Kind { Info, Warning, Error } kind = Kind::Info;
    std::vector<std::string> buttons;  // empty: a single OK
};
struct FileDialog {
    std::string title;
    std::optional<std::filesystem::path> default_path;
    bool directory = false;
    bool multiple = false;
    bool recursive = false;
    std::vector<std::pair<std::string, std::vector<std::string>>> filters;  // name, extensions
};
class Dialogs {
public:
    virtual ~Dialogs() = default;
    // The index of the chosen button.
    virtual Result<std::size_t> message(const MessageDialog& dialog) = 0;
    // The picked paths; empty when the person cancelled.
    virtual Result<std::vector<std::filesystem::path>> open(const FileDialog& dialog) = 0;
    virtual Result<std::optional<std::filesystem::path>> save(const FileDialog& dialog) = 0;
};

// ---- Opening a path or address with the system's default handler ("shell" facility).
class ShellOpener {
public:
    virtual ~ShellOpener() = default;
    // Does not wait for the handler.
    virtual Result<void> open(const std::string& target) = 0;
};

// ---- Updater.
struct UpdateInfo {
    std::string version;
    std::string current_version;
    std::string notes;
    std::string date;
    std::string download_url;
    std::string signature;
};
struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string public_key;
};
// The facility itself (UpdateService) is in shell/update_service.hpp.

// ---- Process: restarting the application (an exit request with kRestartExitCode).
class ProcessControl {
public:
    virtual ~ProcessControl() = default;
    virtual void restart() = 0;
    virtual void exit(int code) = 0;
};

// ---- Notifications.
struct Notification {
    std::string title;
    std::optional<std::string> body;
    std::optional<std::string> sound;
    std::optional<std::string> group;  // the click target travels here when the app sets one
};
class Notifications {
public:
    virtual ~Notifications() = default;
    virtual Result<void> show(const Notification& notification) = 0;
    virtual bool permission_granted() = 0;
    // The application icon's badge label; none removes it.
    virtual Result<void> set_badge(std::optional<std::string> label) = 0;
};

// ---- Start at login.
struct AutostartSettings {
    std::vector<std::string> args;  // extra arguments of the login launch ("--minimized")
};
class Autostart {
public:
    virtual ~Autostart() = default;
    virtual void configure(AutostartSettings settings) = 0;
    virtual Result<void> enable() = 0;
    virtual Result<void> disable() = 0;
    virtual Result<bool> is_enabled() = 0;
};

// ---- Global shortcuts: a set of modifiers and one key, named by its W3C UI Events `code`.
struct Shortcut {
    bool command = false;
    bool control = false;
    bool option = false;
    bool shift = false;
    std::string code;  // "KeyM", "F5", "ArrowUp", ...
    bool operator==(const Shortcut&) const = default;
    // "Command+Control+Option+Shift+<code>", modifiers present only, in this order.
    std::string text() const;
};
// The accelerator grammar: parts joined by "+", modifiers in any case and order, one key.
// Errors are the texts a person sees ("[global-shortcut] ...").
Result<Shortcut> parse_shortcut(std::string_view accelerator);

enum class ShortcutState { Pressed, Released };
using ShortcutHandler = std::function<void(const Shortcut& shortcut, ShortcutState state)>;
class GlobalShortcuts {
public:
    virtual ~GlobalShortcuts() = default;
    // The handler every pressed shortcut goes to; runs on the main thread.
    virtual void set_handler(ShortcutHandler handler) = 0;
    // Refuses a shortcut that is already registered.
    virtual Result<void> register_shortcut(const Shortcut& shortcut) = 0;
    virtual Result<void> unregister_shortcut(const Shortcut& shortcut) = 0;
    virtual Result<void> unregister_all() = 0;
    virtual bool is_registered(const Shortcut& shortcut) = 0;
};

// ---- Panels: windows turned into floating, non-activating panels.
struct PanelSettings {
    std::string panel_class;          // "FbBallPanel", "FbShieldPanel", "FbCompanionPanel"
    bool can_become_key = false;
    bool becomes_key_only_if_needed = false;
};
class Panels {
public:
    virtual ~Panels() = default;
    virtual Result<void> to_panel(const std::string& window_label, const PanelSettings& settings) = 0;
    virtual bool is_panel(const std::string& window_label) = 0;
    virtual Result<void> show(const std::string& window_label) = 0;
    virtual Result<void> hide(const std::string& window_label) = 0;
    virtual Result<void> order_front_regardless(const std::string& window_label) = 0;
    virtual Result<void> show_and_make_key(const std::string& window_label) = 0;
    virtual Result<void> set_alpha(const std::string& window_label, double alpha) = 0;
    virtual Result<void> set_level(const std::string& window_label, int level) = 0;
    virtual Result<void> set_style_mask(const std::string& window_label, std::uint64_t mask) = 0;
    virtual Result<void> set_collection_behaviour(const std::string& window_label, std::uint64_t behaviour) = 0;
    virtual Result<void> set_hides_on_deactivate(const std::string& window_label, bool value) = 0;
    virtual Result<void> set_released_when_closed(const std::string& window_label, bool value) = 0;
    virtual Result<void> set_works_when_modal(const std::string& window_label, bool value) = 0;
};

// ---- Tray icon.
struct TrayMenuItem {
    std::string id;  // empty with separator = true
    std::string label;
    bool enabled = true;
    bool separator = false;
    bool check = false;    // a check item: a person's click flips `checked` before the handler runs
    bool checked = false;
};
struct TrayOptions {
    std::string id = "main";
    std::string tooltip;
    std::string title;
    std::string icon_png;  // PNG bytes; empty: the application's default icon
    bool icon_is_template = false;
    bool menu_on_left_click = true;  // false: a left click only reaches the click handler
    // Its clicks matter: where the panel only opens the icon's menu, a first item named after
    // the icon stands for the click.
    bool click_item = false;
    // Or: the item of `menu` that stands for a click where the panel has none (a middle click on
    // the icon chooses it); empty: none.
    std::string click_item_id;
    std::vector<TrayMenuItem> menu;
};
enum class TrayClick { Left, Right, Double };
class Tray {
public:
    virtual ~Tray() = default;
    virtual Result<void> create(const TrayOptions& options) = 0;
    virtual Result<void> set_menu(const std::string& tray_id, std::vector<TrayMenuItem> menu) = 0;
    virtual Result<void> set_tooltip(const std::string& tray_id, const std::string& tooltip) = 0;
    virtual Result<void> set_title(const std::string& tray_id, const std::string& title) = 0;
    virtual Result<void> set_icon(const std::string& tray_id, const std::string& icon_png) = 0;
    virtual Result<void> set_icon_as_template(const std::string& tray_id, bool is_template) = 0;
    virtual Result<void> set_visible(const std::string& tray_id, bool visible) = 0;
    virtual Result<void> remove(const std::string& tray_id) = 0;
    virtual Result<void> set_item_label(const std::string& tray_id, const std::string& item_id,
                                        const std::string& label) = 0;
    virtual Result<void> set_item_checked(const std::string& tray_id, const std::string& item_id, bool checked) = 0;
    virtual Result<bool> item_checked(const std::string& tray_id, const std::string& item_id) = 0;
    // Menu item activations (item id) and icon clicks (a left click on its release); run on the
    // main thread.
    virtual void on_menu_item(std::function<void(const std::string& tray_id, const std::string& item_id)> handler) = 0;
    virtual void on_click(std::function<void(const std::string& tray_id, TrayClick click)> handler) = 0;
};

} // namespace pm::shell
