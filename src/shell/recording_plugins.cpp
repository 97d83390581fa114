/*
 * Keeps the window shell's facilities in memory: calls to dialogs, opener, updater, notifications,
 * shortcuts, panels and tray change or extend plain members instead of reaching the platform, and
 * accessors hand back copies of them. Answers come from queues or values set beforehand, with a
 * neutral default when nothing was set. The person's part is played by press, activate and click,
 * which pass the registered handler to post_. Shared state is read and written under a mutex,
 * while handlers, observers and sinks are copied out first and run after it is released, so they
 * may call back into the same object. ForwardingProcess is the exception: it passes requests on
 * and stores nothing.
 */
#include "shell/recording_plugins.hpp"

#include "shell/shell.hpp"

#include <algorithm>
#include <sstream>

namespace pm::shell {

namespace fs = std::filesystem;

// ---- RecordingDialogs

Result<std::size_t> RecordingDialogs::message(const MessageDialog& dialog) {
    // The dialog is recorded before an answer is looked up, so messages() lists it whether or not
    // one was queued.
    std::lock_guard lock(mutex_);
    messages_.push_back(dialog);
    // With no queued answer the first button counts as chosen, which is also the single OK of a
    // dialog without buttons.
    if (message_answers_.empty()) return std::size_t{0};
    // Answers leave in the order they were queued: after queueing 1 and then 2, the first dialog
    // gets 1, the second 2 and the third falls back to 0. The index is not compared with the
    // dialog's buttons, so whoever queues it must pick one that exists.
    auto answer = message_answers_.front();
    message_answers_.pop_front();
    return answer;
}

// Shares the pickers_ log with save but has its own answer queue, so an answer queued for one kind
// of picker is never used up by the other.
Result<std::vector<fs::path>> RecordingDialogs::open(const FileDialog& dialog) {
    std::lock_guard lock(mutex_);
    pickers_.push_back(dialog);
    // An empty list is how the interface reports a cancelled picker, so an unprepared dialog
    // behaves as if the person had dismissed it.
    if (open_answers_.empty()) return std::vector<fs::path>{};
    auto answer = std::move(open_answers_.front());
    open_answers_.pop_front();
    return answer;
}

Result<std::optional<fs::path>> RecordingDialogs::save(const FileDialog& dialog) {
    std::lock_guard lock(mutex_);
    pickers_.push_back(dialog);
    // This is an engaged Result holding an empty optional: a cancel, not an error.
    if (save_answers_.empty()) return std::optional<fs::path>{};
    auto answer = std::move(save_answers_.front());
    save_answers_.pop_front();
    return answer;
}

void RecordingDialogs::queue_message_answer(std::size_t button) {
    std::lock_guard lock(mutex_);
    message_answers_.push_back(button);
}
void RecordingDialogs::queue_open_answer(std::vector<fs::path> paths) {
    std::lock_guard lock(mutex_);
    open_answers_.push_back(std::move(paths));
}
// A queued nullopt is a cancel in its own right, which allows a sequence such as pick, cancel,
// pick.
void RecordingDialogs::queue_save_answer(std::optional<fs::path> path) {
    std::lock_guard lock(mutex_);
    save_answers_.push_back(std::move(path));
}
// The copy is made while the lock is held, so the caller can walk it while other threads go on
// recording.
std::vector<MessageDialog> RecordingDialogs::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}
std::vector<FileDialog> RecordingDialogs::pickers() const {
    std::lock_guard lock(mutex_);
    return pickers_;
}

// ---- RecordingOpener

Result<void> RecordingOpener::open(const std::string& target) {
    // Nothing is launched; the target is kept exactly as given and the call succeeds for any
    // string.
    std::lock_guard lock(mutex_);
    opened_.push_back(target);
    return ok();
}
std::vector<std::string> RecordingOpener::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

// ---- RecordingUpdater

struct RecordingUpdater::Record {
    // Guards the fields below. The updater and its sessions share the record through shared_ptr,
    // so a session that outlives its updater can still count checks and note installs.
    mutable std::mutex mutex;
    UpdaterSettings settings;
    std::vector<UpdaterOptions> builds;
    std::optional<UpdateInfo> available;
    std::string bytes;
    // Counts across all sessions built from this updater, not per session.
    std::size_t checks = 0;
    std::vector<std::string> installed;
};

namespace {

// One update session. It holds its own copy of the available update and its bytes from the moment
// it was built, so a later set_available reaches only sessions built afterwards; checks and
// installs go to the shared record.
class RecordingSession final : public UpdateSession {
public:
    RecordingSession(std::shared_ptr<RecordingUpdater::Record> record, std::optional<UpdateInfo> available, std::string bytes)
        : record_(std::move(record)), available_(std::move(available)), bytes_(std::move(bytes)) {}

    runtime::awaitable<Result<std::optional<UpdateInfo>>> check() override {
        {
            // The inner block gives the mutex back before the coroutine finishes. available_
            // belongs to the session and needs no lock.
            std::lock_guard lock(record_->mutex);
            ++record_->checks;
        }
        co_return available_;
    }
    runtime::awaitable<Result<std::string>> download(UpdateInfo update, ChunkCallback on_chunk) override {
        // Only the version is compared. With 1.2.0 available, a request for 1.3.0 fails with "no
        // update 1.3.0 to download", and a session built without an update refuses every request.
        if (!available_ || available_->version != update.version) co_return error("no update " + update.version + " to download");
        // Progress is reported once, with the full size in both arguments, so 500 bytes arrive as
        // (500, 500). The callback may be empty.
        if (on_chunk) on_chunk(bytes_.size(), bytes_.size());
        co_return bytes_;
    }
    // The downloaded bytes are ignored and nothing is written; the version alone is noted. No
    // earlier check or download is required.
    runtime::awaitable<Result<void>> install(UpdateInfo update, std::string) override {
        std::lock_guard lock(record_->mutex);
        record_->installed.push_back(update.version);
        co_return ok();
    }

private:
    std::shared_ptr<RecordingUpdater::Record> record_;
    std::optional<UpdateInfo> available_;
    std::string bytes_;
};

} // namespace

// The record exists from construction on, so the other methods use it without a null check.
RecordingUpdater::RecordingUpdater() : record_(std::make_shared<Record>()) {}
void RecordingUpdater::configure(UpdaterSettings settings) {
    std::lock_guard lock(record_->mutex);
    record_->settings = std::move(settings);
}
// Gives the first configured endpoint, or an empty string before configure or when the list is
// empty.
std::string RecordingUpdater::endpoint() const {
    std::lock_guard lock(record_->mutex);
    return record_->settings.endpoints.empty() ? std::string() : record_->settings.endpoints.front();
}
// Logs the options and hands out a session with a snapshot of the current update. The options do
// not alter the session, and the lock stays held while the snapshot is copied.
Result<std::unique_ptr<UpdateSession>> RecordingUpdater::build(const UpdaterOptions& options) {
    std::lock_guard lock(record_->mutex);
    record_->builds.push_back(options);
    return std::unique_ptr<UpdateSession>(new RecordingSession(record_, record_->available, record_->bytes));
}
// Update and bytes change under one lock, so a concurrent build cannot pair a new version with old
// bytes. Passing nullopt makes later sessions find no update.
void RecordingUpdater::set_available(std::optional<UpdateInfo> update, std::string bytes) {
    std::lock_guard lock(record_->mutex);
    record_->available = std::move(update);
    record_->bytes = std::move(bytes);
}
UpdaterSettings RecordingUpdater::settings() const {
    std::lock_guard lock(record_->mutex);
    return record_->settings;
}
std::vector<UpdaterOptions> RecordingUpdater::builds() const {
    std::lock_guard lock(record_->mutex);
    return record_->builds;
}
std::size_t RecordingUpdater::checks() const {
    std::lock_guard lock(record_->mutex);
    return record_->checks;
}
std::vector<std::string> RecordingUpdater::installed_versions() const {
    std::lock_guard lock(record_->mutex);
    return record_->installed;
}

// ---- ForwardingProcess

void ForwardingProcess::restart() { request_exit_(kRestartExitCode); }
// Both methods end in request_exit_, where the code alone tells them apart: exit(kRestartExitCode)
// is the same request as restart().
void ForwardingProcess::exit(int code) { request_exit_(code); }

// ---- RecordingNotifications

Result<void> RecordingNotifications::show(const Notification& notification) {
    // The observer is copied out and called after the lock is released, so it may call shown() or
    // observe() itself. It runs on the calling thread before show returns, and the notification is
    // already in shown_ by then.
    std::function<void(const Notification&)> observer;
    {
        std::lock_guard lock(mutex_);
        shown_.push_back(notification);
        observer = on_show_;
    }
    if (observer) observer(notification);
    return ok();
}
// Only the latest label is kept, and none clears it. The observer is told even when the label has
// not changed.
Result<void> RecordingNotifications::set_badge(std::optional<std::string> label) {
    std::function<void(const std::optional<std::string>&)> observer;
    {
        std::lock_guard lock(mutex_);
        badge_ = label;
        observer = on_badge_;
    }
    if (observer) observer(label);
    return ok();
}
// Replaces both observers at once; an empty function switches that side off.
void RecordingNotifications::observe(std::function<void(const Notification&)> on_show,
                                     std::function<void(const std::optional<std::string>&)> on_badge) {
    std::lock_guard lock(mutex_);
    on_show_ = std::move(on_show);
    on_badge_ = std::move(on_badge);
}
std::vector<Notification> RecordingNotifications::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}
std::optional<std::string> RecordingNotifications::badge() const {
    std::lock_guard lock(mutex_);
    return badge_;
}

// ---- RecordingAutostart

void RecordingAutostart::configure(AutostartSettings settings) {
    std::lock_guard lock(mutex_);
    settings_ = std::move(settings);
}
// Sets a flag and registers no login launch, so repeating the call is harmless and still succeeds.
Result<void> RecordingAutostart::enable() {
    std::lock_guard lock(mutex_);
    enabled_ = true;
    return ok();
}
Result<void> RecordingAutostart::disable() {
    std::lock_guard lock(mutex_);
    enabled_ = false;
    return ok();
}
Result<bool> RecordingAutostart::is_enabled() {
    std::lock_guard lock(mutex_);
    return enabled_;
}
AutostartSettings RecordingAutostart::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

// ---- RecordingGlobalShortcuts

void RecordingGlobalShortcuts::set_handler(ShortcutHandler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}
// Checks run in a fixed order: a prepared refusal, then a missing key, then a duplicate.
Result<void> RecordingGlobalShortcuts::register_shortcut(const Shortcut& shortcut) {
    auto text = shortcut.text();
    std::lock_guard lock(mutex_);
    // Logged before any check, so calls() also shows attempts that were refused.
    calls_.push_back("register " + text);
    // The refusal serves one call. Moving the text out leaves the optional engaged, so without
    // reset() the next registration would be refused too.
    if (refusal_) {
        auto refusal = std::move(*refusal_);
        refusal_.reset();
        return error(refusal);
    }
    if (shortcut.code.empty()) return error("shortcut without a key");
    // The text is the shortcut's identity. Because text() writes modifiers in a fixed order, Shift
    // plus Control plus KeyM is "Control+Shift+KeyM" however it was typed, and a second insert of
    // it is caught here.
    if (!registered_.insert(text).second) return error("shortcut already registered: " + text);
    return ok();
}
Result<void> RecordingGlobalShortcuts::unregister_shortcut(const Shortcut& shortcut) {
    auto text = shortcut.text();
    std::lock_guard lock(mutex_);
    calls_.push_back("unregister " + text);
    if (registered_.erase(text) == 0) return error("shortcut not registered: " + text);
    return ok();
}
// Succeeds on an empty set too, and adds no entry to calls_.
Result<void> RecordingGlobalShortcuts::unregister_all() {
    std::lock_guard lock(mutex_);
    registered_.clear();
    return ok();
}
bool RecordingGlobalShortcuts::is_registered(const Shortcut& shortcut) {
    std::lock_guard lock(mutex_);
    return registered_.count(shortcut.text()) > 0;
}
std::set<std::string> RecordingGlobalShortcuts::registered() const {
    std::lock_guard lock(mutex_);
    return registered_;
}
std::vector<std::string> RecordingGlobalShortcuts::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}
// A second call before the next registration replaces the pending text; refusals do not queue up.
void RecordingGlobalShortcuts::refuse_next_register(std::string error) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(error);
}
// Plays a key press. False means the accelerator does not parse or is not registered; true means
// it is registered, even if no handler has been set.
bool RecordingGlobalShortcuts::press(const std::string& accelerator) {
    auto shortcut = parse_shortcut(accelerator);
    if (!shortcut) return false;
    ShortcutHandler handler;
    {
        std::lock_guard lock(mutex_);
        if (!registered_.count(shortcut->text())) return false;
        handler = handler_;
    }
    if (handler) {
        // One posted task delivers both states, so Released directly follows Pressed. The handler
        // and shortcut are captured by value and stay valid if set_handler is called meanwhile.
        post_([handler, shortcut = *shortcut] {
            handler(shortcut, ShortcutState::Pressed);
            handler(shortcut, ShortcutState::Released);
        });
    }
    return true;
}

// ---- RecordingPanels

void RecordingPanels::set_window_lookup(std::function<bool(const std::string&)> window_exists) {
    // Without a lookup, to_panel accepts any label.
    std::lock_guard lock(mutex_);
    window_exists_ = std::move(window_exists);
}

Result<void> RecordingPanels::to_panel(const std::string& window_label, const PanelSettings& settings) {
    // The lookup and the sink are foreign code, so each is copied under the lock and called
    // outside it. That is why the method locks three times instead of once.
    std::function<bool(const std::string&)> exists;
    {
        std::lock_guard lock(mutex_);
        exists = window_exists_;
    }
    if (exists && !exists(window_label)) return error("no window " + window_label);
    {
        std::lock_guard lock(mutex_);
        // Turning the same window into a panel again overwrites its settings and logs another
        // operation.
        panels_[window_label] = settings;
        operations_.push_back(window_label + " to_panel " + settings.panel_class);
    }
    std::function<void(const std::string&, const std::string&)> sink;
    {
        std::lock_guard lock(mutex_);
        sink = window_sink_;
    }
    if (sink) sink(window_label, settings.can_become_key ? "to_panel key" : "to_panel nokey");
    return ok();
}

bool RecordingPanels::is_panel(const std::string& window_label) {
    std::lock_guard lock(mutex_);
    return panels_.count(window_label) > 0;
}

// The gate for all later panel operations: a label that never went through to_panel is refused,
// and the refused operation leaves no entry.
Result<void> RecordingPanels::record(const std::string& label, std::string operation) {
    std::lock_guard lock(mutex_);
    if (!panels_.count(label)) return error("no panel " + label);
    operations_.push_back(label + " " + std::move(operation));
    return ok();
}

void RecordingPanels::set_window_sink(std::function<void(const std::string&, const std::string&)> sink) {
    std::lock_guard lock(mutex_);
    window_sink_ = std::move(sink);
}

// A label whose alpha was never set reads as 1.0, fully opaque, whether or not it is a panel.
double RecordingPanels::alpha(const std::string& window_label) const {
    std::lock_guard lock(mutex_);
    auto it = alphas_.find(window_label);
    return it == alphas_.end() ? 1.0 : it->second;
}

// `operation` goes to the log and `told` to the window sink. The sink hears nothing when record
// refuses the label.
Result<void> RecordingPanels::record_and_tell(const std::string& label, std::string operation, const char* told) {
    PM_TRY_VOID(record(label, std::move(operation)));
    std::function<void(const std::string&, const std::string&)> sink;
    {
        std::lock_guard lock(mutex_);
        sink = window_sink_;
    }
    if (sink) sink(label, told);
    return ok();
}

Result<void> RecordingPanels::show(const std::string& l) { return record_and_tell(l, "show", "show"); }
Result<void> RecordingPanels::hide(const std::string& l) { return record_and_tell(l, "hide", "hide"); }
Result<void> RecordingPanels::order_front_regardless(const std::string& l) {
    // The sink gets plain "show" here, while the log keeps the exact operation name.
    return record_and_tell(l, "order_front_regardless", "show");
}
Result<void> RecordingPanels::show_and_make_key(const std::string& l) {
    return record_and_tell(l, "show_and_make_key", "show_and_make_key");
}
Result<void> RecordingPanels::set_alpha(const std::string& l, double alpha) {
    // The two texts differ in form: for 0.5 the stream logs "set_alpha 0.5", while std::to_string
    // below tells the sink "alpha 0.500000".
    std::ostringstream text;
    text << "set_alpha " << alpha;
    PM_TRY_VOID(record(l, text.str()));
    std::function<void(const std::string&, const std::string&)> sink;
    {
        std::lock_guard lock(mutex_);
        // Stored after record has accepted the label, so a refused call does not change what
        // alpha() reports.
        alphas_[l] = alpha;
        sink = window_sink_;
    }
    if (sink) sink(l, "alpha " + std::to_string(alpha));
    return ok();
}
// From here on the setters only log their value; the window sink is not told.
Result<void> RecordingPanels::set_level(const std::string& l, int level) { return record(l, "set_level " + std::to_string(level)); }
Result<void> RecordingPanels::set_style_mask(const std::string& l, std::uint64_t mask) {
    return record(l, "set_style_mask " + std::to_string(mask));
}
Result<void> RecordingPanels::set_collection_behaviour(const std::string& l, std::uint64_t behaviour) {
    return record(l, "set_collection_behaviour " + std::to_string(behaviour));
}
Result<void> RecordingPanels::set_hides_on_deactivate(const std::string& l, bool v) {
    // The first literal must be a std::string, since two character pointers cannot be joined with
    // +.
    return record(l, std::string("set_hides_on_deactivate ") + (v ? "true" : "false"));
}
Result<void> RecordingPanels::set_released_when_closed(const std::string& l, bool v) {
    return record(l, std::string("set_released_when_closed ") + (v ? "true" : "false"));
}
Result<void> RecordingPanels::set_works_when_modal(const std::string& l, bool v) {
    return record(l, std::string("set_works_when_modal ") + (v ? "true" : "false"));
}
std::vector<std::string> RecordingPanels::operations() const {
    std::lock_guard lock(mutex_);
    return operations_;
}

// ---- RecordingTray

Result<void> RecordingTray::create(const TrayOptions& options) {
    std::lock_guard lock(mutex_);
    // A taken id is refused and the existing icon keeps its options and menu.
    if (icons_.count(options.id)) return error("tray icon already exists: " + options.id);
    icons_[options.id] = Icon{options, true};
    return ok();
}
// Common path of the icon setters. `fn` runs with mutex_ held, so it must not call other methods
// of this tray, and the reference it gets must not be kept.
Result<void> RecordingTray::change(const std::string& tray_id, const std::function<void(Icon&)>& fn) {
    std::lock_guard lock(mutex_);
    auto it = icons_.find(tray_id);
    if (it == icons_.end()) return error("no tray icon " + tray_id);
    fn(it->second);
    return ok();
}
Result<void> RecordingTray::set_menu(const std::string& id, std::vector<TrayMenuItem> menu) {
    // Capturing by reference is sound because change runs the function before it returns.
    return change(id, [&](Icon& icon) { icon.options.menu = std::move(menu); });
}
Result<void> RecordingTray::set_tooltip(const std::string& id, const std::string& tooltip) {
    return change(id, [&](Icon& icon) { icon.options.tooltip = tooltip; });
}
Result<void> RecordingTray::set_title(const std::string& id, const std::string& title) {
    return change(id, [&](Icon& icon) { icon.options.title = title; });
}
Result<void> RecordingTray::set_icon(const std::string& id, const std::string& icon_png) {
    return change(id, [&](Icon& icon) { icon.options.icon_png = icon_png; });
}
Result<void> RecordingTray::set_icon_as_template(const std::string& id, bool is_template) {
    return change(id, [&](Icon& icon) { icon.options.icon_is_template = is_template; });
}
Result<void> RecordingTray::change_item(const std::string& tray_id, const std::string& item_id,
                                        const std::function<void(TrayMenuItem&)>& fn) {
    bool found = false;
    PM_TRY_VOID(change(tray_id, [&](Icon& icon) {
        for (auto& item : icon.options.menu) {
            // Separators are skipped even if their id matches; the first other item with the id is
            // the one changed.
            if (item.separator || item.id != item_id) continue;
            fn(item);
            found = true;
            // Leaves the lambda, not change_item, so the result has to travel out through `found`.
            return;
        }
    }));
    // An unknown icon has already returned through PM_TRY_VOID, so this error always means the
    // icon exists but the item does not.
    if (!found) return error("no tray menu item " + item_id);
    return ok();
}
Result<void> RecordingTray::set_item_label(const std::string& tray_id, const std::string& item_id,
                                           const std::string& label) {
    return change_item(tray_id, item_id, [&](TrayMenuItem& item) { item.label = label; });
}
Result<void> RecordingTray::set_item_checked(const std::string& tray_id, const std::string& item_id, bool checked) {
    // The lambda cannot return an error, so it reports the item's type here. A plain item is left
    // untouched and refused afterwards.
    bool is_check = false;
    PM_TRY_VOID(change_item(tray_id, item_id, [&](TrayMenuItem& item) {
        is_check = item.check;
        if (item.check) item.checked = checked;
    }));
    if (!is_check) return error("tray menu item " + item_id + " is not a check item");
    return ok();
}
Result<bool> RecordingTray::item_checked(const std::string& tray_id, const std::string& item_id) {
    // Three outcomes are needed: an empty optional means the item is not a check item, which
    // differs from one that is merely unchecked.
    std::optional<bool> checked;
    PM_TRY_VOID(change_item(tray_id, item_id, [&](TrayMenuItem& item) {
        if (item.check) checked = item.checked;
    }));
    if (!checked) return error("tray menu item " + item_id + " is not a check item");
    return *checked;
}
Result<void> RecordingTray::set_visible(const std::string& id, bool visible) {
    return change(id, [&](Icon& icon) { icon.visible = visible; });
}
// The menu and the count of openings go with the icon, and the id is free for create again.
Result<void> RecordingTray::remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    if (icons_.erase(id) == 0) return error("no tray icon " + id);
    return ok();
}
void RecordingTray::on_menu_item(std::function<void(const std::string&, const std::string&)> handler) {
    std::lock_guard lock(mutex_);
    on_menu_item_ = std::move(handler);
}
void RecordingTray::on_click(std::function<void(const std::string&, TrayClick)> handler) {
    std::lock_guard lock(mutex_);
    on_click_ = std::move(handler);
}
std::optional<RecordingTray::Icon> RecordingTray::icon(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = icons_.find(id);
    if (it == icons_.end()) return std::nullopt;
    return it->second;
}
// Plays a person choosing a menu item. False when the icon is unknown or no enabled, non-separator
// item has the id; true does not depend on a handler being set.
bool RecordingTray::activate(const std::string& tray_id, const std::string& item_id) {
    std::function<void(const std::string&, const std::string&)> handler;
    {
        std::lock_guard lock(mutex_);
        auto it = icons_.find(tray_id);
        if (it == icons_.end()) return false;
        TrayMenuItem* found = nullptr;
        for (auto& item : it->second.options.menu)
            if (!item.separator && item.enabled && item.id == item_id) found = &item;
        if (!found) return false;
        // Flipped before the handler is posted, so a handler that asks item_checked sees the new
        // state.
        if (found->check) found->checked = !found->checked;
        handler = on_menu_item_;
    }
    if (handler) post_([handler, tray_id, item_id] { handler(tray_id, item_id); });
    return true;
}
// Plays a click on the icon; the handler is told of every click on a known icon, including those
// that open the menu.
bool RecordingTray::click(const std::string& tray_id, TrayClick click) {
    std::function<void(const std::string&, TrayClick)> handler;
    {
        std::lock_guard lock(mutex_);
        auto it = icons_.find(tray_id);
        if (it == icons_.end()) return false;
        // Counts the clicks that open the menu. With menu_on_left_click false, one Left, one Right
        // and one Double add 1 in total, for the Right; with it true they add 2. Double never
        // counts.
        if (click == TrayClick::Right || (click == TrayClick::Left && it->second.options.menu_on_left_click))
            ++it->second.menu_openings;
        handler = on_click_;
    }
    if (handler) post_([handler, tray_id, click] { handler(tray_id, click); });
    return true;
}
std::size_t RecordingTray::menu_openings(const std::string& tray_id) const {
    std::lock_guard lock(mutex_);
    auto it = icons_.find(tray_id);
    // Zero stands for an unknown icon as well as for a menu not opened yet.
    return it == icons_.end() ? 0 : it->second.menu_openings;
}

} // namespace pm::shell
