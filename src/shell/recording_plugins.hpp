// shell/recording_plugins.hpp: stand-ins for the add-on facilities where this machine has no
// real one. Each remembers what it was asked to do, so tests and logs can see it; answers that a
// person would give (dialog choices, an available update) can be queued in advance.
#pragma once
#include "shell/plugins.hpp"
#include "shell/update_service.hpp"
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace pm::shell {

class RecordingDialogs final : public Dialogs {
public:
    Result<std::size_t> message(const MessageDialog& dialog) override;
    Result<std::vector<std::filesystem::path>> open(const FileDialog& dialog) override;
    Result<std::optional<std::filesystem::path>> save(const FileDialog& dialog) override;
    // Answers handed out in order; without one, message picks button 0 and pickers cancel.
    void queue_message_answer(std::size_t button);
    void queue_open_answer(std::vector<std::filesystem::path> paths);
    void queue_save_answer(std::optional<std::filesystem::path> path);
    std::vector<MessageDialog> messages() const;
    std::vector<FileDialog> pickers() const;

private:
    mutable std::mutex mutex_;
    std::vector<MessageDialog> messages_;
    std::vector<FileDialog> pickers_;
    std::deque<std::size_t> message_answers_;
    std::deque<std::vector<std::filesystem::path>> open_answers_;
    std::deque<std::optional<std::filesystem::path>> save_answers_;
};

class RecordingOpener final : public ShellOpener {
public:
    Result<void> open(const std::string& target) override;
    std::vector<std::string> opened() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
};

// Sessions answer from what was queued when they were built; they may outlive the recorder.
class RecordingUpdater final : public UpdateService {
public:
    RecordingUpdater();
    void configure(UpdaterSettings settings) override;
    std::string endpoint() const override;
    Result<std::unique_ptr<UpdateSession>> build(const UpdaterOptions& options) override;
    // What check() answers from now on (none: no update), and the archive bytes download gives.
    void set_available(std::optional<UpdateInfo> update, std::string bytes = {});
    UpdaterSettings settings() const;
    // The options of every build, oldest first.
    std::vector<UpdaterOptions> builds() const;
    std::size_t checks() const;
    std::vector<std::string> installed_versions() const;

    struct Record;

private:
    std::shared_ptr<Record> record_;
};

// Restart and exit go to the shell's exit request.
class ForwardingProcess final : public ProcessControl {
public:
    explicit ForwardingProcess(std::function<void(int)> request_exit) : request_exit_(std::move(request_exit)) {}
    void restart() override;
    void exit(int code) override;

private:
    std::function<void(int)> request_exit_;
};

class RecordingNotifications final : public Notifications {
public:
    Result<void> show(const Notification& notification) override;
    bool permission_granted() override { return true; }
    Result<void> set_badge(std::optional<std::string> label) override;
    std::vector<Notification> shown() const;
    std::optional<std::string> badge() const;
    // Told of every toast shown and every badge label set, after it was recorded (the caller's
    // thread, no lock held).
    void observe(std::function<void(const Notification&)> on_show,
                 std::function<void(const std::optional<std::string>&)> on_badge);

private:
    mutable std::mutex mutex_;
    std::vector<Notification> shown_;
    std::optional<std::string> badge_;
    std::function<void(const Notification&)> on_show_;
    std::function<void(const std::optional<std::string>&)> on_badge_;
};

class RecordingAutostart final : public Autostart {
public:
    void configure(AutostartSettings settings) override;
    Result<void> enable() override;
    Result<void> disable() override;
    Result<bool> is_enabled() override;
    AutostartSettings settings() const;

private:
    mutable std::mutex mutex_;
    AutostartSettings settings_;
    bool enabled_ = false;
};

class RecordingGlobalShortcuts final : public GlobalShortcuts {
public:
    // `post` runs the handler on the main thread.
    explicit RecordingGlobalShortcuts(std::function<void(std::function<void()>)> post) : post_(std::move(post)) {}
    void set_handler(ShortcutHandler handler) override;
    Result<void> register_shortcut(const Shortcut& shortcut) override;
    Result<void> unregister_shortcut(const Shortcut& shortcut) override;
    Result<void> unregister_all() override;
    bool is_registered(const Shortcut& shortcut) override;
    // The registered shortcuts by their text.
    std::set<std::string> registered() const;
    // "register <text>" / "unregister <text>" in call order, refusals included.
    std::vector<std::string> calls() const;
    // The next register call is refused with this text.
    void refuse_next_register(std::string error);
    // A person presses the shortcut of an accelerator; false when it does not parse or is not
    // registered.
    bool press(const std::string& accelerator);

private:
    std::function<void(std::function<void()>)> post_;
    mutable std::mutex mutex_;
    ShortcutHandler handler_;
    std::set<std::string> registered_;
    std::vector<std::string> calls_;
    std::optional<std::string> refusal_;
};

class RecordingPanels final : public Panels {
public:
    Result<void> to_panel(const std::string& window_label, const PanelSettings& settings) override;
    bool is_panel(const std::string& window_label) override;
    Result<void> show(const std::string& window_label) override;
    Result<void> hide(const std::string& window_label) override;
    Result<void> order_front_regardless(const std::string& window_label) override;
    Result<void> show_and_make_key(const std::string& window_label) override;
    Result<void> set_alpha(const std::string& window_label, double alpha) override;
    Result<void> set_level(const std::string& window_label, int level) override;
    Result<void> set_style_mask(const std::string& window_label, std::uint64_t mask) override;
    Result<void> set_collection_behaviour(const std::string& window_label, std::uint64_t behaviour) override;
    Result<void> set_hides_on_deactivate(const std::string& window_label, bool value) override;
    Result<void> set_released_when_closed(const std::string& window_label, bool value) override;
    Result<void> set_works_when_modal(const std::string& window_label, bool value) override;
    // "<label> <operation>[ <value>]" in call order, e.g. "fb-ball set_level 4".
    std::vector<std::string> operations() const;
    // A panel that exists only in a shell with windows: `window_exists` is asked on conversion.
    void set_window_lookup(std::function<bool(const std::string&)> window_exists);
    // Hears "show", "hide" and "show_and_make_key" (order_front_regardless counts as "show"),
    // "to_panel key" or "to_panel nokey" (whether the panel may take the keyboard) and
    // "alpha <value>" after they were recorded, so a shell can make its window match.
    void set_window_sink(std::function<void(const std::string& label, const std::string& operation)> sink);
    // The last alpha set on a panel, 1.0 when none was.
    double alpha(const std::string& window_label) const;

private:
    Result<void> record(const std::string& label, std::string operation);
    Result<void> record_and_tell(const std::string& label, std::string operation, const char* told);
    std::function<void(const std::string&, const std::string&)> window_sink_;
    std::map<std::string, double> alphas_;
    mutable std::mutex mutex_;
    std::map<std::string, PanelSettings> panels_;
    std::vector<std::string> operations_;
    std::function<bool(const std::string&)> window_exists_;
};

class RecordingTray final : public Tray {
public:
    explicit RecordingTray(std::function<void(std::function<void()>)> post) : post_(std::move(post)) {}
    Result<void> create(const TrayOptions& options) override;
    Result<void> set_menu(const std::string& tray_id, std::vector<TrayMenuItem> menu) override;
    Result<void> set_tooltip(const std::string& tray_id, const std::string& tooltip) override;
    Result<void> set_title(const std::string& tray_id, const std::string& title) override;
    Result<void> set_icon(const std::string& tray_id, const std::string& icon_png) override;
    Result<void> set_icon_as_template(const std::string& tray_id, bool is_template) override;
    Result<void> set_visible(const std::string& tray_id, bool visible) override;
    Result<void> remove(const std::string& tray_id) override;
    Result<void> set_item_label(const std::string& tray_id, const std::string& item_id, const std::string& label) override;
    Result<void> set_item_checked(const std::string& tray_id, const std::string& item_id, bool checked) override;
    Result<bool> item_checked(const std::string& tray_id, const std::string& item_id) override;
    void on_menu_item(std::function<void(const std::string&, const std::string&)> handler) override;
    void on_click(std::function<void(const std::string&, TrayClick)> handler) override;

    struct Icon {
        TrayOptions options;
        bool visible = true;
        std::size_t menu_openings = 0;
    };
    std::optional<Icon> icon(const std::string& tray_id) const;
    // A person picks a menu item (a check item flips first); false when the tray or the item
    // does not exist.
    bool activate(const std::string& tray_id, const std::string& item_id);
    // A left click opens the menu instead when the tray was made so; the handler sees it anyway.
    bool click(const std::string& tray_id, TrayClick click);
    // How many times a click opened the menu.
    std::size_t menu_openings(const std::string& tray_id) const;

private:
    Result<void> change(const std::string& tray_id, const std::function<void(Icon&)>& fn);
    Result<void> change_item(const std::string& tray_id, const std::string& item_id,
                             const std::function<void(TrayMenuItem&)>& fn);
    std::function<void(std::function<void()>)> post_;
    mutable std::mutex mutex_;
    std::map<std::string, Icon> icons_;
    std::function<void(const std::string&, const std::string&)> on_menu_item_;
    std::function<void(const std::string&, TrayClick)> on_click_;
};

} // namespace pm::shell
