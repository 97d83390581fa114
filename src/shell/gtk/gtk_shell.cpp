/*
 * Assembles the GTK shell from its parts and passes control between them. start() opens the
 * display, then the views, the schemes and the desktop services; run() turns the main loop and
 * ends in stop(), which takes them down once. Signals from the views arrive through ViewEvents,
 * and page messages go through route_page_message() and come back as PageHost calls. Facilities
 * reach the shell as facility::Host. The parts refer to one another, so the order of the data
 * members is also their order of construction and matters.
 */
#include "shell/gtk/gtk_shell.hpp"

#include "core/app_handle.hpp"
#include "platform/opener.hpp"
#include "shell/gtk/app_menu.hpp"
#include "shell/gtk/desktop.hpp"
#include "shell/gtk/facility_natives.hpp"
#include "shell/gtk/main_loop.hpp"
#include "shell/gtk/page_channel.hpp"
#include "shell/gtk/page_events.hpp"
#include "shell/gtk/pane_control.hpp"
#include "shell/gtk/schemes.hpp"
#include "shell/gtk/screen.hpp"
#include "shell/gtk/views.hpp"
#include "shell/gtk/window_control.hpp"
#include "shell/asset_scheme.hpp"
#include "shell/file_drop.hpp"
#include "shell/facility/facilities.hpp"
#include "shell/path_scope.hpp"
#include "shell/desktop_facility.hpp"
#include "shell/page_protocol.hpp"
#include "shell/recording_plugins.hpp"
#include "shell/single_instance.hpp"
#include "shell/shell_parts.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace pm::shell {

using gtk::WindowRecord;

namespace {

// "plugin:shell|open" through the desktop's handler.
class DesktopOpener final : public ShellOpener {
public:
    Result<void> open(const std::string& target) override { return opener_.open_url(target); }

private:
    platform::XdgOpener opener_;
};

// Ties the parts together: the main thread (main_loop.hpp), the windows and panes with their
// views' signals (views.hpp), the faces that do their own work (the scheme server, the window and
// pane controls, the page events), page calls (page_protocol.hpp), the program's menu
// (app_menu.hpp) and the facilities with their natives.
class GtkShellImpl final : public ShellAddOns<GtkShell>, public facility::Host, private PageHost, private gtk::ViewEvents {
public:
    // settings_ is the first member, so it is filled before updater_ reads it. Without an updater
    // in the settings a RecordingUpdater stands in, so updater() has an object to return.
    explicit GtkShellImpl(GtkShellSettings settings)
        : settings_(std::move(settings)),
          process_([this](int code) { request_exit(code); }),
          updater_(settings_.updater ? settings_.updater : std::make_shared<RecordingUpdater>()) {
        // Panels know windows by label alone; these two callbacks let them test for a window and
        // act on it. An operation on a window that has gone is dropped without an error.
        panels_.set_window_lookup([this](const std::string& label) { return windows_.has_window(label); });
        panels_.set_window_sink([this](const std::string& label, const std::string& operation) {
            (void)windows_.with_window(label, [operation](WindowRecord& w) { gtk::apply_panel_operation(w, operation); });
        });
    }

    // Covers a shell that never ran and one whose start() failed; after run() it finds the work
    // done and returns at once.
    ~GtkShellImpl() override { stop(); }

    // The order counts: GTK needs its display before any view exists, and the schemes attach to
    // the web context that views_ provides. A failure returns early and leaves the cleanup to the
    // destructor.
    Result<void> start() {
        PM_TRY_VOID(main_.open_display(settings_.display));
        views_.start(settings_.data_dir, settings_.devtools);
        schemes_.attach(views_.context());
        desktop_ = gtk::make_desktop(main_.queue(), settings_.data_dir,
                                     gtk::DesktopHooks{[this](const std::string& badge) { views_.set_badge(badge); },
                                                       [this] { fire_reopen(); }});
        // Off by default, so a program embedding the shell keeps its own signal handling unless it
        // asks for this.
        if (settings_.handle_signals) main_.catch_signals();
        return schemes_.register_uri_scheme(std::string(kAssetScheme), asset_scheme_handler(asset_scope()));
    }

    void stop() {
        // The exchange lets just the first caller through. The flag also tells window_destroyed()
        // that the windows are going because of the shutdown.
        if (stopped_.exchange(true)) return;
        // First, while desktop_ still exists: the facilities take their tray from it.
        facilities_.shutdown();
        events_.detach();
        main_.release_signals();
        release_single_instance();
        // Closed before the desktop services and views go, so that queued work doesn't meet them
        // half taken down.
        main_.queue().close();
        desktop_.reset();
        views_.destroy_all();
        // Lets GTK and WebKit finish what the destroyed widgets left pending. It never blocks and
        // ends at the first turn with nothing to do; the limit of 100 turns keeps a source that is
        // always ready from holding up the exit.
        for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
        }
    }

    // ---- Shell
    std::string_view kind() const override { return "gtk"; }
    Frontend& frontend() override { return schemes_; }
    Windows& windows() override { return windows_; }
    Webviews& webviews() override { return panes_; }
    PageEvents& page_events() override { return events_; }
    void set_run_event_handler(RunEventHandler h) override { handlers_.set_run_event_handler(std::move(h)); }
    void set_menu_event_handler(MenuEventHandler h) override { handlers_.set_menu_event_handler(std::move(h)); }

    // ---- Run loop
    int run() override {
        // The exit code is kept first, since the parts are torn down before it is returned.
        int code = main_.run();
        stop();
        return code;
    }
    void request_exit(std::optional<int> code) override { main_.request_exit(code); }
    // Drops the result, so a caller that must know whether the work was taken uses
    // post_to_main_thread() instead.
    void run_on_main_thread(std::function<void()> fn) override { (void)main_.queue().post(std::move(fn)); }
    Result<void> post_to_main_thread(std::function<void()> fn) override { return main_.post(std::move(fn)); }
    bool on_main_thread() const override { return main_.on_main_thread(); }

    // ---- Menus
    Result<void> set_app_menu(std::vector<MenuItem> menu) override {
        // Checked before anything is stored, so a menu with a bad accelerator leaves the present
        // one in force. Windows opened later get the menu through the hook given to windows_.
        PM_TRY_VOID(gtk::check_menu_accelerators(menu));
        handlers_.set_menu(std::move(menu));
        for (auto& [label, rec] : views_.windows()) install_accelerators(*rec);
        return ok();
    }

    // ---- Add-on facilities
    Dialogs& dialogs() override { return desktop_->dialogs(); }
    ShellOpener& opener() override { return opener_; }
    UpdateService& updater() override { return *updater_; }
    ProcessControl& process() override { return process_; }
    Notifications& notifications() override { return desktop_->notifications(); }
    Autostart& autostart() override { return autostart_; }
    GlobalShortcuts& global_shortcuts() override { return desktop_->shortcuts(); }
    Panels& panels() override { return panels_; }
    DesktopFacility& desktop() override { return *screen_; }
    Tray& tray() override { return facilities_.tray(); }
    facility::Facilities& facilities() override { return facilities_; }

    std::shared_ptr<core::AppHandle> app_handle() override { return events_.app_handle(); }

    // ---- facility::Host
    Shell& host_shell() override { return *this; }
    bool plugin_registered(PluginKind kind) const override { return has_plugin(kind); }
    Result<void> deliver_page_event(PageEvent event) override { return events_.deliver_page_emit(event); }
    facility::Natives& natives() override { return *natives_; }
    void emit_to_page(facility::PageId page, const std::string& event, const nlohmann::ordered_json& payload) override {
        events_.emit_to_page(page, event, payload);
    }

private:
    // ---- Menus: the program's menu has accelerators in every window and no menu bar.
    void install_accelerators(WindowRecord& w) {
        gtk::install_menu_accelerators(GTK_WINDOW(w.window), w.accel, handlers_.menu(),
                                       [this](const std::string& id) { activate_menu_item(id); });
    }

    // The active window is looked up when the item is picked, not when the menu is installed. With
    // no active window, close and minimize do nothing, while quit still works. The names here are
    // spelled with a hyphen, unlike "close_window" in the pages' menus.
    void activate_menu_item(const std::string& id) {
        handlers_.activate_menu_item(id, [this](const std::string& predefined) {
            WindowRecord* active = views_.active_window();
            if (predefined == "quit") main_.exit_requested(std::nullopt);
            else if (predefined == "close-window" && active) close_requested(active->options.label);
            else if (predefined == "minimize" && active) gtk_window_iconify(GTK_WINDOW(active->window));
        });
    }

    // views_ supplies the lookups of windows and panes; the two callbacks added here need parts
    // that views_ doesn't know. It runs while the members are being built, so facilities_ may be
    // captured through this but not used yet.
    gtk::NativeAccess native_access() {
        auto access = views_.native_access();
        access.quit = [this] { main_.exit_requested(std::nullopt); };
        access.activated = [this](const facility::MenuNode& item) { facilities_.menu_item_activated(item); };
        return access;
    }

    void fire_reopen() {
        RunEvent event{RunEvent::Kind::Reopen, std::nullopt, false};
        handlers_.fire_run_event(event);
    }

    // ---- ViewEvents
    // A view shows one document per page: the page that ended is the document that ended.
    void page_committed(WindowRecord& w) override {
        // Ids start at 1, and 0 means that no page was committed yet. The first commit gives a
        // window page 1 and returns; if the next one gives it page 2, page 1 is reported as ended.
        // The new id is set before the reports, so whoever looks at the window during them sees
        // the new page.
        auto ended = w.page;
        w.page = next_page_++;
        if (!ended) return;
        facilities_.page_closed(ended);
        schemes_.door().document_ended({w.options.label, ended});
    }

    void web_content_terminated(const std::string& label) override { handlers_.web_content_terminated(label); }

    // Each script message has a reply of its own.
    void script_message(WindowRecord* rec, const std::string& label, JSCValue* value, WebKitScriptMessageReply* reply) override {
        // Made before the window is checked, so that a message whose window has gone still gets an
        // answer and the page's promise doesn't hang.
        auto transport = gtk::message_reply(main_.shared_queue(), reply, value);
        if (!rec) {
            transport("{\"ok\":false,\"error\":\"the window is gone\"}");
            return;
        }
        auto text = gtk::message_text(value);
        std::string url;
        // WebKit returns null for a view that has loaded nothing; the URL then stays empty. The
        // sender's origin comes from this URI and not from the message's own text.
        if (const char* uri = webkit_web_view_get_uri(rec->view)) url = uri;
        route_page_message(*this, text,
                           PageSender{label, gtk::origin_of(url), gtk::is_own_frontend(url), rec->page, rec->page},
                           ReplyAddressing::PerMessage, transport);
    }

    void files_dropped(const std::string& label, gtk::DropCollector::Drop drop) override {
        accept_dropped_paths(*this, label, drop.paths, drop.at);
    }

    void close_requested(const std::string& label) override {
        // The handlers decide whether the window may close. The record is looked up again
        // afterwards because they may have closed the window themselves, which would leave an
        // earlier pointer dangling.
        if (!views_.find_window(label) || !handlers_.close_requested(label)) return;
        if (auto* rec = views_.find_window(label)) gtk_widget_destroy(rec->window);
    }

    void window_destroyed(WindowRecord& w) override {
        const auto& label = w.options.label;
        if (w.page) facilities_.page_closed(w.page);
        // Done during a shutdown as well, because the natives must release the accelerator group
        // of the window's bar. The steps after the check on stopped_ are left out then, so no
        // window events reach the program while the shell is being taken down.
        natives_->window_destroyed(label);
        if (stopped_) return;
        if (w.page) schemes_.door().document_ended({label, w.page});
        // A focused window reports the loss of focus before its end, so a program that tracks the
        // focus isn't left with a window that no longer exists.
        if (w.focused) window_event(WindowEvent::Kind::Focused, label, false);
        window_event(WindowEvent::Kind::Destroyed, label, false);
    }

    void window_event(WindowEvent::Kind kind, const std::string& label, bool focused) override {
        handlers_.fire_window_event(kind, label, focused);
    }

    // ---- PageHost: on the main thread already.
    void page_call(ipc::Call call, bool own_frontend) override {
        schemes_.door().answer_call(facilities_, std::move(call), own_frontend);
    }
    void page_event(PageEvent event) override { (void)events_.deliver_page_emit(event); }
    // Takes the same path as a person's close, so the program can refuse this one too.
    void page_closes_window(const std::string& label) override { close_requested(label); }
    void page_focuses_window(const std::string& label) override { (void)windows_.focus_window(label); }
    // GTK draws the pages' menus itself: only the program's menu is picked this way.
    void page_menu(const std::string&, const std::string& item_id) override { activate_menu_item(item_id); }

    GtkShellSettings settings_;
    std::atomic<bool> stopped_{false};
    ShellHandlers handlers_;
    // Declared before the parts below that hold a reference to it, and so destroyed after them.
    gtk::MainLoop main_{[this](RunEvent& event) { handlers_.fire_run_event(event); }};

    // ViewEvents is a private base, so the conversion has to happen inside this class.
    gtk::Views views_{static_cast<gtk::ViewEvents&>(*this)};
    gtk::SchemeServer schemes_{[this](WebKitWebView* view) { return views_.window_of_view(view); }, main_};
    gtk::PageEvents events_{main_, views_};
    gtk::PaneControl panes_{main_, views_, handlers_};
    // The hooks run when a window opens, after construction, which is why the second may use
    // natives_ although it is declared further down.
    gtk::WindowControl windows_{main_, views_, schemes_, handlers_,
                                gtk::OpenedWindowHooks{[this](WindowRecord& w) { install_accelerators(w); },
                                                       [this](const std::string& label) { natives_->window_created(label); }}};

    DesktopOpener opener_;
    ForwardingProcess process_;
    RecordingAutostart autostart_;
    RecordingPanels panels_;
    // Null before start() and after stop(). dialogs(), notifications(), global_shortcuts() and the
    // tray all go through it, so they may be used only in between.
    std::unique_ptr<gtk::Desktop> desktop_;
    // The screen wants a plain function and a yes or no, while on_main() takes one that returns a
    // Result; the lambda wraps the one into the other.
    std::unique_ptr<DesktopFacility> screen_ = gtk::make_screen(
        [this](std::function<void()> fn) { return bool(main_.on_main([fn]() -> Result<void> { fn(); return ok(); })); },
        [this] { return on_main_thread(); });
    std::shared_ptr<UpdateService> updater_;
    // Shared by all windows and never reset, so an id isn't used again for a later page.
    std::uint64_t next_page_ = 1;  // main thread
    // native_access() reads views_ at this point, so this member has to stay below it.
    std::unique_ptr<gtk::GtkNatives> natives_ = gtk::make_natives(native_access());
    // Last, so it is destroyed first, while the natives and the rest of the host still exist. The
    // tray is fetched through a function because desktop_ is still null here.
    facility::Facilities facilities_{*this, [this]() -> Tray& { return desktop_->tray(); }};
};

} // namespace

// If start() fails, the error is returned and the half-started shell is destroyed on the way out,
// which runs stop().
Result<std::unique_ptr<GtkShell>> GtkShell::start(GtkShellSettings settings) {
    auto shell = std::make_unique<GtkShellImpl>(std::move(settings));
    PM_TRY_VOID(shell->start());
    return std::unique_ptr<GtkShell>(std::move(shell));
}

} // namespace pm::shell
