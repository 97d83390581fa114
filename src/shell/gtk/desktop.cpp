/*
 * Gives the shell its dialogs, notifications, global shortcuts and tray on GTK, libnotify, X11 and
 * the appindicator library. Calls may arrive on other threads, while the toolkit is used on the
 * main one. Notifications and shortcuts run there through on_main and bring its result back; the
 * tray changes a locked model first and posts the matching widget work without waiting. Events
 * travel the other way: shortcut and tray callbacks copy the handler under the lock and call it
 * with the lock released. DesktopImpl owns the four parts and the hooks the notifications call.
 */
#include "shell/gtk/desktop.hpp"

#include "core/utils/file_io.hpp"

#include "shell/gtk/dialogs.hpp"
#include "shell/gtk/keys.hpp"

#include <fcntl.h>
#include <future>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#endif

namespace pm::shell::gtk {

namespace {

// ---- Toasts through the desktop's notification daemon.
class GtkNotifications final : public Notifications {
public:
    // The constructing thread is remembered as the main one, so the object has to be built there.
    GtkNotifications(MainQueue& queue, DesktopHooks& hooks) : queue_(queue), hooks_(hooks), main_(std::this_thread::get_id()) {}

    ~GtkNotifications() override {
        // Disconnected before released: a toast that something else still references could
        // otherwise call on_closed with this object gone.
        for (auto* n : live_) {
            g_signal_handlers_disconnect_by_data(n, this);
            g_object_unref(n);
        }
        if (initialised_) notify_uninit();
    }

    Result<void> show(const Notification& notification) override {
        return on_main<Result<void>>(queue_, main_, [this, notification]() -> Result<void> {
            // Started with the first toast. A failed start leaves the flag down, so the next toast
            // tries again and the destructor does not shut down what did not start.
            if (!initialised_) {
                if (!notify_init("Pellomarix")) return error("the notification daemon is not reachable");
                initialised_ = true;
            }
            NotifyNotification* toast = notify_notification_new(notification.title.c_str(),
                                                                 notification.body ? notification.body->c_str() : nullptr, nullptr);
            // The daemon plays its default sound unless told to keep quiet.
            if (!notification.sound) notify_notification_set_hint(toast, "suppress-sound", g_variant_new_boolean(TRUE));
            // Activating the toast brings the application back, as a click on it does elsewhere.
            notify_notification_add_action(toast, "default", "Open", &GtkNotifications::on_action, this, nullptr);
            // The closing signal is what ends a toast's stay in live_; the reference from its
            // creation is kept until then.
            g_signal_connect(toast, "closed", G_CALLBACK(&GtkNotifications::on_closed), this);
            GError* failure = nullptr;
            // A toast that was not shown is not yet in live_, so its handler and its reference are
            // given up here. The error may be unset, hence the default text.
            if (!notify_notification_show(toast, &failure)) {
                std::string text = failure ? failure->message : "unknown error";
                if (failure) g_error_free(failure);
                g_signal_handlers_disconnect_by_data(toast, this);
                g_object_unref(toast);
                return error("cannot show the notification: " + text);
            }
            live_.insert(toast);
            return ok();
        });
    }

    bool permission_granted() override { return true; }

    Result<void> set_badge(std::optional<std::string> label) override {
        // Waits for nothing: success means the change is queued. No label and an empty one reach
        // the hook alike, as an empty text.
        if (!queue_.post([this, text = label.value_or("")] {
                if (hooks_.show_badge) hooks_.show_badge(text);
            }))
            return error("the window shell has stopped");
        return ok();
    }

private:
    static void on_action(NotifyNotification*, char*, gpointer data) {
        auto* self = static_cast<GtkNotifications*>(data);
        if (self->hooks_.reopen) self->hooks_.reopen();
    }

    static void on_closed(NotifyNotification* toast, gpointer data) {
        auto* self = static_cast<GtkNotifications*>(data);
        // Releases only what the set still held, so the reference is given up once even if the
        // signal came again.
        if (self->live_.erase(toast)) {
            g_signal_handlers_disconnect_by_data(toast, self);
            g_object_unref(toast);
        }
    }

    MainQueue& queue_;
    DesktopHooks& hooks_;
    std::thread::id main_;
    bool initialised_ = false;
    // Main thread only; holds one reference for each toast on show.
    std::set<NotifyNotification*> live_;
};

// ---- Global shortcuts as passive key grabs on the X root window. A grab names a keycode and the
// exact modifiers, so Shift with a letter, digit or punctuation key matches as typed (a grab by
// key symbol would see Shift as part of the symbol). Caps Lock and Num Lock are grabbed as
// variants and ignored when matching, so either being on does not stop the shortcut.
class GtkShortcuts final : public GlobalShortcuts {
public:
    GtkShortcuts(MainQueue& queue) : queue_(queue), main_(std::this_thread::get_id()) {}

    ~GtkShortcuts() override {
#ifdef GDK_WINDOWING_X11
        // Entries exist only after ensure_x11 has set the display, so ungrab has one to talk to.
        // The filter below holds a raw pointer to this object and has to go with it.
        for (auto& [text, grab] : bound_) ungrab(grab);
        if (filtering_) gdk_window_remove_filter(nullptr, &GtkShortcuts::on_xevent, this);
#endif
    }

    void set_handler(ShortcutHandler handler) override {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }

    Result<void> register_shortcut(const Shortcut& shortcut) override {
        return on_main<Result<void>>(queue_, main_, [this, shortcut]() -> Result<void> {
            // Comes before the rest: it also fills in the display, the root window and the
            // modifier masks that grab_for and take use.
            PM_TRY_VOID(ensure_x11());
            if (bound_.count(shortcut.text()))
                return error("[global-shortcut] " + shortcut.text() + " is already registered");
#ifdef GDK_WINDOWING_X11
            auto grab = PM_TRY(grab_for(shortcut));
            // Recorded after the server has agreed, so a refused grab leaves no entry in bound_.
            if (!take(grab)) return error("[global-shortcut] " + shortcut.text() + " is held by another program");
            bound_.emplace(shortcut.text(), grab);
#endif
            return ok();
        });
    }

    Result<void> unregister_shortcut(const Shortcut& shortcut) override {
        return on_main<Result<void>>(queue_, main_, [this, shortcut]() -> Result<void> {
            auto it = bound_.find(shortcut.text());
            if (it == bound_.end()) return error("[global-shortcut] " + shortcut.text() + " is not registered");
            // Copied out and erased first, so the search below sees the other shortcuts alone. If
            // Command+K and Control+K are both bound, they share one keycode and ControlMask, and
            // dropping one must leave the grab for the other.
            Grab gone = it->second;
            bound_.erase(it);
            // Command and Control are one modifier here: another shortcut may share the grab.
            bool shared = false;
            for (const auto& [text, grab] : bound_) shared = shared || (grab.keycode == gone.keycode && grab.modifiers == gone.modifiers);
            if (!shared) ungrab(gone);
            return ok();
        });
    }

    Result<void> unregister_all() override {
        return on_main<Result<void>>(queue_, main_, [this]() -> Result<void> {
            for (auto& [text, grab] : bound_) ungrab(grab);
            bound_.clear();
            return ok();
        });
    }

    bool is_registered(const Shortcut& shortcut) override {
        auto found = on_main<Result<bool>>(queue_, main_, [this, shortcut]() -> Result<bool> { return bound_.count(shortcut.text()) > 0; });
        return found && *found;
    }

private:
    struct Grab {
        // Kept because the handler is given the shortcut as registered, and the keycode and mask
        // cannot tell Command from Control.
        Shortcut shortcut;
        unsigned keycode = 0;
        unsigned modifiers = 0;
    };

    Result<void> ensure_x11() {
#ifdef GDK_WINDOWING_X11
        GdkDisplay* display = gdk_display_get_default();
        if (display && GDK_IS_X11_DISPLAY(display)) {
            // Done once. The filter goes in last, as on_xevent reads the root window and the
            // masks; a null window makes it see the events of the whole application.
            if (!filtering_) {
                xdisplay_ = GDK_DISPLAY_XDISPLAY(display);
                root_ = DefaultRootWindow(xdisplay_);
                read_modifier_map();
                gdk_window_add_filter(nullptr, &GtkShortcuts::on_xevent, this);
                filtering_ = true;
            }
            return ok();
        }
#endif
        return error("[global-shortcut] global shortcuts need an X11 session; this display is not X11");
    }

#ifdef GDK_WINDOWING_X11
    // Which of Mod1..Mod5 carry Alt and Num Lock on this server (Mod1 and Mod2 when unreadable).
    void read_modifier_map() {
        // The map is a flat table with max_keypermod keycodes for each of eight modifiers, and a
        // modifier's row number is its bit: Mod1 is row 3, so its mask is 1 << 3, that is 8.
        XModifierKeymap* map = XGetModifierMapping(xdisplay_);
        if (!map) return;
        // Cleared so that a keyboard without Num Lock ends with no mask and variants makes two
        // entries; Alt keeps its Mod1 default when it is not found.
        num_lock_mask_ = 0;
        KeyCode alt = XKeysymToKeycode(xdisplay_, XK_Alt_L);
        KeyCode num_lock = XKeysymToKeycode(xdisplay_, XK_Num_Lock);
        for (int modifier = Mod1MapIndex; modifier <= Mod5MapIndex; ++modifier)
            for (int i = 0; i < map->max_keypermod; ++i) {
                KeyCode code = map->modifiermap[modifier * map->max_keypermod + i];
                // Unused slots hold 0, and so do alt and num_lock when the server has no such key;
                // without this test the two would match.
                if (code == 0) continue;
                if (code == alt) alt_mask_ = 1u << modifier;
                if (code == num_lock) num_lock_mask_ = 1u << modifier;
            }
        XFreeModifiermap(map);
    }

    // Goes from the code to a key name, to a key symbol, to a keycode on the present keyboard, and
    // fails where a step finds nothing. Command+Shift+K gets ControlMask | ShiftMask, 4 | 1 = 5.
    Result<Grab> grab_for(const Shortcut& shortcut) {
        auto name = key_name(shortcut.code);
        if (!name) return error("[global-shortcut] no key name for the code '" + shortcut.code + "'");
        KeySym symbol = XStringToKeysym(name->c_str());
        KeyCode keycode = symbol == NoSymbol ? 0 : XKeysymToKeycode(xdisplay_, symbol);
        if (keycode == 0) return error("[global-shortcut] no key for " + shortcut.text() + " on this keyboard");
        Grab grab{shortcut, keycode, 0};
        if (shortcut.command || shortcut.control) grab.modifiers |= ControlMask;
        if (shortcut.option) grab.modifiers |= alt_mask_;
        if (shortcut.shift) grab.modifiers |= ShiftMask;
        return grab;
    }

    // A grab matches its modifiers exactly, so each lock state needs its own. For Control alone,
    // 4, with Num Lock on Mod2, 16, the list is 4, 6, 20 and 22.
    std::vector<unsigned> variants(unsigned modifiers) const {
        std::vector<unsigned> out{modifiers, modifiers | LockMask};
        if (num_lock_mask_) {
            out.push_back(modifiers | num_lock_mask_);
            out.push_back(modifiers | LockMask | num_lock_mask_);
        }
        return out;
    }

    // False when another client holds one of the variants (nothing is kept then).
    bool take(const Grab& grab) {
        // X reports a refused grab asynchronously, and an untrapped error would end the program.
        // XSync waits until the server has answered for all the variants, so the trap's result
        // covers them.
        GdkDisplay* display = gdk_display_get_default();
        gdk_x11_display_error_trap_push(display);
        // owner_events is False, so the key is reported for the root window even when one of the
        // program's own windows has the focus; on_xevent relies on that.
        for (unsigned modifiers : variants(grab.modifiers))
            XGrabKey(xdisplay_, static_cast<int>(grab.keycode), modifiers, root_, False, GrabModeAsync, GrabModeAsync);
        XSync(xdisplay_, False);
        if (gdk_x11_display_error_trap_pop(display) == 0) return true;
        // Some variants may have been granted although another was refused; ungrabbing the whole
        // list clears them.
        ungrab(grab);
        return false;
    }

    // Walks the same variants as take. Errors are ignored, since take also calls this when it did
    // not get them all.
    void ungrab(const Grab& grab) {
        GdkDisplay* display = gdk_display_get_default();
        gdk_x11_display_error_trap_push(display);
        for (unsigned modifiers : variants(grab.modifiers)) XUngrabKey(xdisplay_, static_cast<int>(grab.keycode), modifiers, root_);
        XSync(xdisplay_, False);
        gdk_x11_display_error_trap_pop_ignored(display);
    }

    // Sees X events before GDK handles them. Key presses and releases on the root window that
    // belong to a bound shortcut are answered here and removed; the others go on to GDK.
    static GdkFilterReturn on_xevent(GdkXEvent* native, GdkEvent*, gpointer data) {
        auto* self = static_cast<GtkShortcuts*>(data);
        auto* event = static_cast<XEvent*>(native);
        if ((event->type != KeyPress && event->type != KeyRelease) || event->xkey.window != self->root_)
            return GDK_FILTER_CONTINUE;
        std::vector<Shortcut> fired;
        ShortcutState state = ShortcutState::Pressed;
        if (event->type == KeyPress) {
            // The core modifier bits only: pointer buttons and the keyboard group are no part of a shortcut.
            unsigned held = event->xkey.state & 0xFF & ~(LockMask | self->num_lock_mask_);
            // The locks are masked out by now, so Control with both locks on, 22, compares as 4.
            // More than one entry can match, since Command and Control share a mask.
            for (const auto& [text, grab] : self->bound_)
                if (grab.keycode == event->xkey.keycode && grab.modifiers == held) fired.push_back(grab.shortcut);
            // Remembered by keycode so the release can be matched; a repeated press overwrites the
            // entry.
            if (!fired.empty()) self->down_[event->xkey.keycode] = fired;
        } else if (auto down = self->down_.find(event->xkey.keycode); down != self->down_.end()) {
            // The release belongs to the press, whichever modifiers were let go first.
            fired = std::move(down->second);
            state = ShortcutState::Released;
            self->down_.erase(down);
        }
        // Also the way out for a release whose press matched no shortcut.
        if (fired.empty()) return GDK_FILTER_CONTINUE;
        ShortcutHandler handler;
        {
            // Copied so that it runs without the lock and may itself call set_handler.
            std::lock_guard lock(self->mutex_);
            handler = self->handler_;
        }
        if (handler)
            for (const auto& shortcut : fired) handler(shortcut, state);
        return GDK_FILTER_REMOVE;
    }

    Display* xdisplay_ = nullptr;
    Window root_ = 0;
    unsigned alt_mask_ = Mod1Mask;
    unsigned num_lock_mask_ = Mod2Mask;
#else
    // Without X11 support nothing gets bound, as ensure_x11 fails; this lets the shared code
    // compile.
    void ungrab(const Grab&) {}
#endif

    MainQueue& queue_;
    std::thread::id main_;
    bool filtering_ = false;
    // Guards handler_ alone; the other state here is used on the main thread.
    std::mutex mutex_;
    ShortcutHandler handler_;
    std::map<std::string, Grab> bound_;     // main thread
    std::map<unsigned, std::vector<Shortcut>> down_;  // pressed shortcuts by keycode, until released
};

// ---- The tray icon through a StatusNotifierItem (ayatana appindicator). The model answers at
// once on any thread; the indicator follows on the main thread, in the order of the changes.
class GtkTray final : public Tray {
public:
    GtkTray(MainQueue& queue, std::filesystem::path icon_dir) : queue_(queue), icon_dir_(std::move(icon_dir)) {}

    ~GtkTray() override {
        for (auto& [id, icon] : icons_) drop(icon);
    }

    Result<void> create(const TrayOptions& options) override {
        {
            std::lock_guard lock(mutex_);
            // The id is taken in the model before the indicator exists, so a second create is
            // refused at once and later changes find their entry even while build is still queued.
            if (model_.count(options.id)) return error("tray " + options.id + " already exists");
            model_[options.id] = Model{options, true};
        }
        return apply([this, options] { build(options); });
    }

    Result<void> set_menu(const std::string& tray_id, std::vector<TrayMenuItem> menu) override {
        std::string click_label, click_id;
        PM_TRY_VOID(change(tray_id, [&](Model& m) {
            m.options.menu = menu;
            // Worked out inside change, as it reads the title and tooltip under the lock; the
            // queued work gets copies.
            click_label = click_item_label(m.options);
            click_id = m.options.click_item_id;
        }));
        return apply([this, tray_id, menu, click_label, click_id] {
            // May find nothing if a remove from another thread was queued in between.
            if (auto* icon = find(tray_id)) fill_menu(*icon, menu, click_label, click_id);
        });
    }

    Result<void> set_tooltip(const std::string& tray_id, const std::string& tooltip) override {
        return rename(tray_id, &TrayOptions::tooltip, tooltip,
                      [tooltip](AppIndicator* indicator) { app_indicator_set_title(indicator, tooltip.c_str()); });
    }

    Result<void> set_title(const std::string& tray_id, const std::string& title) override {
        return rename(tray_id, &TrayOptions::title, title,
                      [title](AppIndicator* indicator) { app_indicator_set_label(indicator, title.c_str(), ""); });
    }

    Result<void> set_icon(const std::string& tray_id, const std::string& icon_png) override {
        PM_TRY_VOID(change(tray_id, [&](Model& m) { m.options.icon_png = icon_png; }));
        return apply([this, tray_id, icon_png] {
            if (auto* icon = find(tray_id)) show_icon(*icon, icon_png);
        });
    }

    Result<void> set_icon_as_template(const std::string& tray_id, bool is_template) override {
        // A template image is a macOS notion; the panel draws the icon as it is.
        return change(tray_id, [&](Model& m) { m.options.icon_is_template = is_template; });
    }

    Result<void> set_visible(const std::string& tray_id, bool visible) override {
        PM_TRY_VOID(change(tray_id, [&](Model& m) { m.visible = visible; }));
        return apply([this, tray_id, visible] {
            if (auto* icon = find(tray_id))
                app_indicator_set_status(icon->indicator, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
        });
    }

    Result<void> remove(const std::string& tray_id) override {
        {
            std::lock_guard lock(mutex_);
            // The model forgets the tray at once, so callers get "not found" from here on, while
            // the indicator still waits for its turn in the queue.
            if (!model_.erase(tray_id)) return error("tray " + tray_id + " not found");
        }
        return apply([this, tray_id] {
            auto it = icons_.find(tray_id);
            if (it == icons_.end()) return;
            drop(it->second);
            icons_.erase(it);
        });
    }

    Result<void> set_item_label(const std::string& tray_id, const std::string& item_id, const std::string& label) override {
        PM_TRY_VOID(change_item(tray_id, item_id, [&](TrayMenuItem& item) { item.label = label; }));
        return apply([this, tray_id, item_id, label] {
            if (auto* widget = item_widget(tray_id, item_id)) gtk_menu_item_set_label(GTK_MENU_ITEM(widget), label.c_str());
        });
    }

    Result<void> set_item_checked(const std::string& tray_id, const std::string& item_id, bool checked) override {
        PM_TRY_VOID(change_item(tray_id, item_id, [&](TrayMenuItem& item) { item.checked = checked; }));
        return apply([this, tray_id, item_id, checked] {
            auto* icon = find(tray_id);
            auto* widget = item_widget(tray_id, item_id);
            // A plain item keeps the flag in the model alone; it has no tick to show.
            if (!icon || !widget || !GTK_IS_CHECK_MENU_ITEM(widget)) return;
            // The program's own tick is no click: the handler stays quiet meanwhile.
            auto handler = icon->toggled_handlers[item_id];
            if (handler) g_signal_handler_block(widget, handler);
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), checked);
            if (handler) g_signal_handler_unblock(widget, handler);
        });
    }

    Result<bool> item_checked(const std::string& tray_id, const std::string& item_id) override {
        // Answers from the model, so a change still queued for the widget already counts.
        std::lock_guard lock(mutex_);
        auto it = model_.find(tray_id);
        if (it == model_.end()) return error("tray " + tray_id + " not found");
        for (const auto& item : it->second.options.menu)
            if (item.id == item_id) return item.checked;
        return error("tray item " + item_id + " not found");
    }

    void on_menu_item(std::function<void(const std::string&, const std::string&)> handler) override {
        std::lock_guard lock(mutex_);
        on_menu_item_ = std::move(handler);
    }

    void on_click(std::function<void(const std::string&, TrayClick)> handler) override {
        std::lock_guard lock(mutex_);
        on_click_ = std::move(handler);
    }

private:
    struct Model {
        TrayOptions options;
        bool visible = true;
    };
    struct Icon;
    // What a signal handler needs to know, as it gets a single pointer. Held by unique_ptr in
    // Icon::tags, so the address stays put while the vector grows.
    struct ItemTag {
        GtkTray* tray;
        std::string tray_id;
        std::string item_id;
    };
    // The GTK side of a tray. The widget pointers and handler ids belong to the current menu, and
    // fill_menu replaces them together.
    struct Icon {
        AppIndicator* indicator = nullptr;
        GtkWidget* menu = nullptr;
        std::map<std::string, GtkWidget*> items;
        std::map<std::string, gulong> toggled_handlers;
        std::vector<std::unique_ptr<ItemTag>> tags;
        GtkWidget* click_item = nullptr;  // the first item, standing for a click on the icon
        int icon_serial = 0;
        bool menu_on_left_click = true;
    };

    // The indicator has no left click: its panels open the menu, and a middle click activates
    // one visible item of it. An icon whose clicks matter gets that item first, named after it.
    static std::string click_item_label(const TrayOptions& options) {
        // Empty means no click item. Otherwise title, tooltip and id are tried in turn: with no
        // title and the tooltip Ready, the item reads Ready.
        if (!options.click_item) return {};
        if (!options.title.empty()) return options.title;
        if (!options.tooltip.empty()) return options.tooltip;
        return options.id;
    }

    static void name_click_item(Icon& icon, const std::string& label) {
        if (icon.click_item && !label.empty()) gtk_menu_item_set_label(GTK_MENU_ITEM(icon.click_item), label.c_str());
    }

    // A new tooltip or title: the indicator shows it, and the click item may be named after it.
    Result<void> rename(const std::string& tray_id, std::string TrayOptions::*field, const std::string& text,
                        std::function<void(AppIndicator*)> show) {
        std::string click_label;
        PM_TRY_VOID(change(tray_id, [&](Model& m) {
            m.options.*field = text;
            // Worked out afresh from all the options: a new tooltip alters the name only while the
            // title is empty.
            click_label = click_item_label(m.options);
        }));
        return apply([this, tray_id, show = std::move(show), click_label] {
            if (auto* icon = find(tray_id)) {
                show(icon->indicator);
                name_click_item(*icon, click_label);
            }
        });
    }

    Result<void> apply(std::function<void()> fn) {
        // Success means queued, not done, so fn has to own what it uses; the callers capture
        // copies.
        if (!queue_.post(std::move(fn))) return error("the window shell has stopped");
        return ok();
    }

    Result<void> change(const std::string& tray_id, const std::function<void(Model&)>& fn) {
        std::lock_guard lock(mutex_);
        auto it = model_.find(tray_id);
        if (it == model_.end()) return error("tray " + tray_id + " not found");
        // fn runs with the lock held and must not call back into a method that takes it, as the
        // mutex is not recursive.
        fn(it->second);
        return ok();
    }

    Result<void> change_item(const std::string& tray_id, const std::string& item_id, const std::function<void(TrayMenuItem&)>& fn) {
        std::lock_guard lock(mutex_);
        auto it = model_.find(tray_id);
        if (it == model_.end()) return error("tray " + tray_id + " not found");
        for (auto& item : it->second.options.menu)
            if (item.id == item_id && !item.separator) {
                fn(item);
                return ok();
            }
        return error("tray item " + item_id + " not found");
    }

    Icon* find(const std::string& tray_id) {
        auto it = icons_.find(tray_id);
        return it == icons_.end() ? nullptr : &it->second;
    }

    GtkWidget* item_widget(const std::string& tray_id, const std::string& item_id) {
        auto* icon = find(tray_id);
        if (!icon) return nullptr;
        auto it = icon->items.find(item_id);
        return it == icon->items.end() ? nullptr : it->second;
    }

    void build(const TrayOptions& options) {
        Icon icon;
        icon.indicator = app_indicator_new(("pellomarix-" + options.id).c_str(), "application-x-executable",
                                           APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        icon.menu_on_left_click = options.menu_on_left_click;
        app_indicator_set_status(icon.indicator, APP_INDICATOR_STATUS_ACTIVE);
        if (!options.tooltip.empty()) app_indicator_set_title(icon.indicator, options.tooltip.c_str());
        if (!options.title.empty()) app_indicator_set_label(icon.indicator, options.title.c_str(), "");
        // Placed in the map before the menu is filled: fill_menu learns the tray's id by looking
        // for this very address in icons_, and a local Icon would leave the tags without an id.
        auto& placed = icons_[options.id] = std::move(icon);
        if (!options.icon_png.empty()) show_icon(placed, options.icon_png);
        fill_menu(placed, options.menu, click_item_label(options), options.click_item_id);
    }

    void fill_menu(Icon& icon, const std::vector<TrayMenuItem>& items, const std::string& click_label,
                   const std::string& click_id) {
        std::string tray_id;
        for (auto& [id, candidate] : icons_)
            if (&candidate == &icon) tray_id = id;
        GtkWidget* menu = gtk_menu_new();
        icon.items.clear();
        icon.toggled_handlers.clear();
        icon.tags.clear();
        icon.click_item = nullptr;
        if (!click_label.empty()) {
            icon.click_item = gtk_menu_item_new_with_label(click_label.c_str());
            icon.tags.push_back(std::make_unique<ItemTag>(ItemTag{this, tray_id, {}}));
            g_signal_connect(icon.click_item, "activate", G_CALLBACK(&GtkTray::on_click_item), icon.tags.back().get());
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), icon.click_item);
            if (!items.empty()) gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        }
        for (const auto& item : items) {
            if (item.separator) {
                gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
                continue;
            }
            GtkWidget* widget = item.check ? gtk_check_menu_item_new_with_label(item.label.c_str())
                                           : gtk_menu_item_new_with_label(item.label.c_str());
            gtk_widget_set_sensitive(widget, item.enabled);
            icon.tags.push_back(std::make_unique<ItemTag>(ItemTag{this, tray_id, item.id}));
            auto* tag = icon.tags.back().get();
            if (item.check) {
                // Set before the handler is connected, so the starting tick is not reported as a
                // click.
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
                icon.toggled_handlers[item.id] = g_signal_connect(widget, "toggled", G_CALLBACK(&GtkTray::on_toggled), tag);
            } else {
                g_signal_connect(widget, "activate", G_CALLBACK(&GtkTray::on_activate), tag);
            }
            icon.items[item.id] = widget;
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
        }
        // GTK 3 widgets start hidden, the items and separators included.
        gtk_widget_show_all(menu);
        app_indicator_set_menu(icon.indicator, GTK_MENU(menu));
        // Prefers the click item, then the item named by click_id, then none. Set with each new
        // menu, as the earlier target was part of the old one.
        GtkWidget* click_target = icon.click_item;
        if (!click_target && !click_id.empty())
            if (auto it = icon.items.find(click_id); it != icon.items.end()) click_target = it->second;
        app_indicator_set_secondary_activate_target(icon.indicator, click_target);
        icon.menu = menu;
    }

    void show_icon(Icon& icon, const std::string& png) {
        // The icon is handed to the panel as a file, in a folder only this user can read.
        std::error_code ec;
        std::filesystem::create_directories(icon_dir_, ec);
        ::chmod(icon_dir_.c_str(), 0700);
        auto path = icon_dir_ / ("icon-" + std::to_string(++icon.icon_serial) + ".png");
        // On a failed write the indicator keeps the picture it had.
        if (!core::utils::replace_file(path, png, {.mode = 0600})) return;
        app_indicator_set_icon_full(icon.indicator, path.c_str(), "Pellomarix");
        if (icon.icon_serial > 1)
            std::filesystem::remove(icon_dir_ / ("icon-" + std::to_string(icon.icon_serial - 1) + ".png"), ec);
    }

    void drop(Icon& icon) {
        if (icon.indicator) {
            // Hidden before released, so the panel stops showing it; the null below makes a second
            // drop do nothing.
            app_indicator_set_status(icon.indicator, APP_INDICATOR_STATUS_PASSIVE);
            g_object_unref(icon.indicator);
        }
        icon.indicator = nullptr;
    }

    static void on_toggled(GtkCheckMenuItem* widget, gpointer data) {
        auto* tag = static_cast<ItemTag*>(data);
        // GTK has already flipped the tick. The model is updated before the handler is told, so
        // item_checked called from it gives the new state.
        bool now = gtk_check_menu_item_get_active(widget);
        (void)tag->tray->change_item(tag->tray_id, tag->item_id, [now](TrayMenuItem& item) { item.checked = now; });
        tag->tray->fire_item(tag->tray_id, tag->item_id);
    }

    static void on_activate(GtkMenuItem*, gpointer data) {
        auto* tag = static_cast<ItemTag*>(data);
        tag->tray->fire_item(tag->tray_id, tag->item_id);
    }

    static void on_click_item(GtkMenuItem*, gpointer data) {
        auto* tag = static_cast<ItemTag*>(data);
        std::function<void(const std::string&, TrayClick)> handler;
        {
            std::lock_guard lock(tag->tray->mutex_);
            handler = tag->tray->on_click_;
        }
        // Whatever activated the item, it is reported as a left click.
        if (handler) handler(tag->tray_id, TrayClick::Left);
    }

    void fire_item(const std::string& tray_id, const std::string& item_id) {
        std::function<void(const std::string&, const std::string&)> handler;
        {
            // The handler is copied and called unlocked, so it may change the tray, which takes
            // the same lock.
            std::lock_guard lock(mutex_);
            handler = on_menu_item_;
        }
        if (handler) handler(tray_id, item_id);
    }

    MainQueue& queue_;
    std::filesystem::path icon_dir_;
    // Guards model_ and the two handlers; icons_ goes without it, being kept to the main thread.
    std::mutex mutex_;
    std::map<std::string, Model> model_;
    std::map<std::string, Icon> icons_;  // main thread
    std::function<void(const std::string&, const std::string&)> on_menu_item_;
    std::function<void(const std::string&, TrayClick)> on_click_;
};

class DesktopImpl final : public Desktop {
public:
    DesktopImpl(MainQueue& queue, const std::filesystem::path& data_dir, DesktopHooks hooks)
        : hooks_(std::move(hooks)),
          dialogs_(queue),
          notifications_(queue, hooks_),
          shortcuts_(queue),
          tray_(queue, tray_folder(data_dir)) {}

    Dialogs& dialogs() override { return dialogs_; }
    Notifications& notifications() override { return notifications_; }
    GlobalShortcuts& shortcuts() override { return shortcuts_; }
    Tray& tray() override { return tray_; }

private:
    static std::filesystem::path tray_folder(const std::filesystem::path& data_dir) {
        // Without a data folder, user 1000 typically gets /run/user/1000/pellomarix-tray-1000; the
        // number in the name keeps users apart should /tmp be used.
        if (!data_dir.empty()) return data_dir / "tray";
        const char* runtime = g_get_user_runtime_dir();
        return std::filesystem::path(runtime ? runtime : "/tmp") / ("pellomarix-tray-" + std::to_string(::getuid()));
    }

    // Declared first, so it is built before notifications_, which keeps a reference to it, and
    // destroyed after.
    DesktopHooks hooks_;
    GtkDialogs dialogs_;
    GtkNotifications notifications_;
    GtkShortcuts shortcuts_;
    GtkTray tray_;
};

} // namespace

// The queue is kept by reference in the parts, so it has to outlive the returned desktop; the
// hooks are moved in and owned by it.
std::unique_ptr<Desktop> make_desktop(MainQueue& queue, const std::filesystem::path& data_dir, DesktopHooks hooks) {
    return std::make_unique<DesktopImpl>(queue, data_dir, std::move(hooks));
}

} // namespace pm::shell::gtk
