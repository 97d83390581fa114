#include "shell/gtk/gtk_shell.hpp"

#include "core/app_handle.hpp"
#include "platform/opener.hpp"
#include "shell/gtk/app_menu.hpp"
#include "shell/gtk/desktop.hpp"
#include "shell/gtk/facility_natives.hpp"
#include "shell/gtk/main_loop.hpp"
#include "shell/gtk/page_channel.hpp"
#include "shell/gtk/page_events.hpp"
#include "shell/gtk/schemes.hpp"
#include "shell/gtk/screen.hpp"
#include "shell/gtk/views.hpp"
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

using gtk::PaneRecord;
using gtk::WindowRecord;
using gtk::no_webview;
using gtk::no_window;

namespace {

// "plugin:shell|open" through the desktop's handler.
class DesktopOpener final : public ShellOpener {
public:
    Result<void> open(const std::string& target) override { return opener_.open_url(target); }

private:
    platform::XdgOpener opener_;
};

// Ties the parts to the Shell interface: the main thread (main_loop.hpp), the windows and panes
// with their views' signals (views.hpp), the front end and schemes (schemes.hpp), events to the
// pages (page_events.hpp), page calls (page_protocol.hpp), the program's menu (app_menu.hpp) and
// the facilities with their natives.
class GtkShellImpl final : public GtkShell, public facility::Host, private PageHost, private gtk::ViewEvents {
public:
    explicit GtkShellImpl(GtkShellSettings settings)
        : settings_(std::move(settings)),
          process_([this](int code) { request_exit(code); }),
          updater_(settings_.updater ? settings_.updater : std::make_shared<RecordingUpdater>()) {
        panels_.set_window_lookup([this](const std::string& label) { return has_window(label); });
        panels_.set_window_sink([this](const std::string& label, const std::string& operation) {
            (void)with_window(label, [operation](WindowRecord& w) { gtk::apply_panel_operation(w, operation); });
        });
    }

    ~GtkShellImpl() override { stop(); }

    Result<void> start() {
        PM_TRY_VOID(main_.open_display());
        views_.start(settings_.data_dir);
        schemes_.attach(views_.context());
        desktop_ = gtk::make_desktop(main_.queue(), settings_.data_dir,
                                     gtk::DesktopHooks{[this](const std::string& badge) { views_.set_badge(badge); },
                                                       [this] { fire_reopen(); }});
        if (settings_.handle_signals) main_.catch_signals();
        return register_uri_scheme(std::string(kAssetScheme), asset_scheme_handler(asset_scope_));
    }

    void stop() {
        if (stopped_.exchange(true)) return;
        facilities_.shutdown();
        events_.detach();
        main_.release_signals();
        single_instance_.reset();
        main_.queue().close();
        desktop_.reset();
        views_.destroy_all();
        for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
        }
    }

    // ---- Shell: set-up
    std::string_view kind() const override { return "gtk"; }
    void set_asset_provider(AssetProvider provider) override { schemes_.set_asset_provider(std::move(provider)); }
    void set_initialization_script(std::string script) override { init_script_ = std::move(script); }
    void set_authoriser(Authoriser authoriser) override { handlers_.set_authoriser(std::move(authoriser)); }
    void set_dispatcher(Dispatcher dispatcher) override { handlers_.set_dispatcher(std::move(dispatcher)); }

    Result<void> register_uri_scheme(const std::string& scheme, SchemeHandler handler) override {
        PM_TRY_VOID(gtk::SchemeServer::check_name(scheme));
        if (!on_main_thread()) return error("custom schemes are registered on the main thread");
        return schemes_.add(scheme, std::move(handler));
    }

    std::string frontend_origin() const override { return std::string(gtk::kFrontendOrigin); }
    std::string frontend_url(std::string_view path) const override { return gtk::frontend_url(path); }

    void set_run_event_handler(RunEventHandler h) override { handlers_.set_run_event_handler(std::move(h)); }
    void set_window_event_handler(WindowEventHandler h) override { handlers_.set_window_event_handler(std::move(h)); }
    void set_menu_event_handler(MenuEventHandler h) override { handlers_.set_menu_event_handler(std::move(h)); }
    void set_web_content_terminated_handler(std::function<void(const std::string&)> h) override {
        handlers_.set_web_content_terminated_handler(std::move(h));
    }

    // ---- Run loop
    int run() override {
        int code = main_.run();
        stop();
        return code;
    }
    void request_exit(std::optional<int> code) override { main_.request_exit(code); }
    void run_on_main_thread(std::function<void()> fn) override { (void)main_.queue().post(std::move(fn)); }
    Result<void> post_to_main_thread(std::function<void()> fn) override { return main_.post(std::move(fn)); }
    bool on_main_thread() const override { return main_.on_main_thread(); }

    // ---- Windows
    Result<void> create_window(WindowOptions options) override {
        auto* rec = PM_TRY(views_.open_window(options, init_script_));
        const auto& label = options.label;
        install_accelerators(*rec);
        if (options.background_rgba) gtk::apply_background(*rec, *options.background_rgba);
        if (options.fullscreen) gtk_window_fullscreen(GTK_WINDOW(rec->window));
        gtk_widget_show(GTK_WIDGET(rec->view));
        gtk_widget_show(rec->overlay);
        gtk_widget_show(rec->box);
        natives_->window_created(label);
        gtk_widget_grab_focus(GTK_WIDGET(rec->view));
        webkit_web_view_load_uri(rec->view, frontend_url(options.url).c_str());
        if (options.visible) {
            gtk_widget_show(rec->window);
            if (options.focused) gtk_window_present(GTK_WINDOW(rec->window));
        }
        return ok();
    }

    bool has_window(const std::string& label) const override { return views_.has_window(label); }
    std::vector<std::string> window_labels() const override { return views_.window_labels(); }

    Result<WindowState> window_state(const std::string& label) const override {
        return main_loop().on_main([this, label]() -> Result<WindowState> {
            auto* rec = views_.find_window(label);
            if (!rec) return error(no_window(label));
            return gtk::read_window_state(label, *rec);
        });
    }

    Result<void> show_window(const std::string& label) override {
        return with_window(label, [](WindowRecord& w) { gtk_widget_show(w.window); });
    }
    Result<void> hide_window(const std::string& label) override {
        return with_window(label, [](WindowRecord& w) { gtk_widget_hide(w.window); });
    }
    Result<void> focus_window(const std::string& label) override {
        return with_window(label, [](WindowRecord& w) {
            gtk_window_present(GTK_WINDOW(w.window));
            gtk_widget_grab_focus(GTK_WIDGET(w.view));
        });
    }
    Result<void> unminimize_window(const std::string& label) override {
        return with_window(label, [](WindowRecord& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
    }
    Result<void> close_window(const std::string& label) override {
        return with_window(label, [](WindowRecord& w) { gtk_widget_destroy(w.window); });
    }
    Result<void> set_window_size(const std::string& label, Size size) override {
        return with_window(label, [size](WindowRecord& w) { gtk::resize_window(w, size); });
    }
    Result<void> set_window_position(const std::string& label, Position position) override {
        return with_window(label, [position](WindowRecord& w) {
            gtk_window_move(GTK_WINDOW(w.window), static_cast<gint>(position.x), static_cast<gint>(position.y));
        });
    }
    Result<void> set_window_title(const std::string& label, const std::string& title) override {
        return with_window(label, [this, title](WindowRecord& w) { views_.set_title(w, title); });
    }
    Result<void> set_window_background(const std::string& label, std::uint32_t rgba) override {
        return with_window(label, [rgba](WindowRecord& w) { gtk::apply_background(w, rgba); });
    }
    Result<void> navigate_window(const std::string& label, const std::string& url) override {
        return with_window(label, [this, url](WindowRecord& w) { webkit_web_view_load_uri(w.view, frontend_url(url).c_str()); });
    }
    Result<void> reload_window(const std::string& label) override {
        return with_window(label, [](WindowRecord& w) { webkit_web_view_reload(w.view); });
    }

    // ---- Child web views
    Result<void> create_webview(WebviewOptions options) override {
        return main_.on_main([this, options = std::move(options)]() mutable -> Result<void> {
            return views_.open_pane(std::move(options));
        });
    }

    bool has_webview(const std::string& label) const override {
        auto found = main_loop().on_main([this, label]() -> Result<bool> { return views_.find_pane(label) != nullptr; });
        return found && *found;
    }

    Result<WebviewState> webview_state(const std::string& label) const override {
        return main_loop().on_main([this, label]() -> Result<WebviewState> {
            auto* pane = views_.find_pane(label);
            if (!pane) return error(no_webview(label));
            return gtk::read_webview_state(label, *pane);
        });
    }

    Result<void> navigate_webview(const std::string& label, const std::string& url) override {
        return with_pane(label, [url](PaneRecord& p) { webkit_web_view_load_uri(p.view, url.c_str()); });
    }
    Result<void> reload_webview(const std::string& label) override {
        return with_pane(label, [](PaneRecord& p) { webkit_web_view_reload(p.view); });
    }
    Result<void> webview_go_back(const std::string& label) override {
        return with_pane(label, [](PaneRecord& p) { webkit_web_view_go_back(p.view); });
    }
    Result<void> webview_go_forward(const std::string& label) override {
        return with_pane(label, [](PaneRecord& p) { webkit_web_view_go_forward(p.view); });
    }
    Result<void> set_webview_bounds(const std::string& label, Position position, Size size) override {
        return with_pane(label, [position, size](PaneRecord& p) {
            p.position = position;
            p.size = size;
            gtk_widget_queue_resize(GTK_WIDGET(p.view));
        });
    }
    Result<void> set_webview_position(const std::string& label, Position position) override {
        return with_pane(label, [position](PaneRecord& p) {
            p.position = position;
            gtk_widget_queue_resize(GTK_WIDGET(p.view));
        });
    }
    Result<void> set_webview_size(const std::string& label, Size size) override {
        return with_pane(label, [size](PaneRecord& p) {
            p.size = size;
            gtk_widget_queue_resize(GTK_WIDGET(p.view));
        });
    }
    Result<void> show_webview(const std::string& label) override {
        return with_pane(label, [](PaneRecord& p) {
            p.visible = true;
            gtk_widget_show(GTK_WIDGET(p.view));
        });
    }
    Result<void> hide_webview(const std::string& label) override {
        return with_pane(label, [](PaneRecord& p) {
            p.visible = false;
            gtk_widget_hide(GTK_WIDGET(p.view));
        });
    }
    Result<void> close_webview(const std::string& label) override {
        return main_.on_main([this, label]() -> Result<void> { return views_.close_pane(label); });
    }
    Result<void> eval_in_webview(const std::string& label, const std::string& script) override {
        return with_pane(label, [script](PaneRecord& p) {
            p.evaluated_scripts.push_back(script);
            webkit_web_view_evaluate_javascript(p.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                                nullptr, nullptr, nullptr);
        });
    }

    // ---- Events
    Result<void> emit_all(const std::string& event, const nlohmann::ordered_json& payload) override {
        return events_.emit_all(event, payload);
    }
    Result<void> emit_to(const std::string& window_label, const std::string& event,
                         const nlohmann::ordered_json& payload) override {
        return events_.emit_to(window_label, event, payload);
    }
    ListenerId listen(const std::string& event, EventListener listener) override {
        return listeners_.add(event, std::move(listener));
    }
    void unlisten(ListenerId id) override { listeners_.remove(id); }

    // ---- Menus
    Result<void> set_app_menu(std::vector<MenuItem> menu) override {
        PM_TRY_VOID(gtk::check_menu_accelerators(menu));
        handlers_.set_menu(std::move(menu));
        for (auto& [label, rec] : views_.windows()) install_accelerators(*rec);
        return ok();
    }

    // ---- Add-on facilities
    void register_single_instance(std::unique_ptr<SingleInstanceListener> listener,
                                  SecondInstanceHandler handler) override {
        if (listener) hand_later_launches_to(*this, *listener, std::move(handler));
        register_plugin(PluginKind::SingleInstance);
        single_instance_ = std::move(listener);
    }

    void register_plugin(PluginKind kind) override { plugins_.add(kind); }
    std::vector<PluginKind> registered_plugins() const override { return plugins_.list(); }

    FileSystemScope& file_system() override { return scope_; }
    FileSystemScope& asset_scope() override { return asset_scope_; }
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
    bool plugin_registered(PluginKind kind) const override { return plugins_.contains(kind); }
    Result<void> deliver_page_event(PageEvent event) override { return deliver_page_emit(*this, listeners_, event); }
    facility::Natives& natives() override { return *natives_; }
    void emit_to_page(facility::PageId page, const std::string& event, const nlohmann::ordered_json& payload) override {
        events_.emit_to_page(page, event, payload);
    }

private:
    // The main thread hand-off, for the queries that are const.
    gtk::MainLoop& main_loop() const { return const_cast<gtk::MainLoop&>(main_); }

    template <class F>
    Result<void> with_window(const std::string& label, F fn) {
        return main_.on_main([this, label, fn = std::move(fn)]() mutable -> Result<void> {
            auto* rec = views_.find_window(label);
            if (!rec) return error(no_window(label));
            fn(*rec);
            return ok();
        });
    }

    template <class F>
    Result<void> with_pane(const std::string& label, F fn) {
        return main_.on_main([this, label, fn = std::move(fn)]() mutable -> Result<void> {
            auto* pane = views_.find_pane(label);
            if (!pane) return error(no_webview(label));
            fn(*pane);
            return ok();
        });
    }

    // ---- Menus: the program's menu has accelerators in every window and no menu bar.
    void install_accelerators(WindowRecord& w) {
        gtk::install_menu_accelerators(GTK_WINDOW(w.window), w.accel, handlers_.menu(),
                                       [this](const std::string& id) { activate_menu_item(id); });
    }

    void activate_menu_item(const std::string& id) {
        handlers_.activate_menu_item(id, [this](const std::string& predefined) {
            WindowRecord* active = views_.active_window();
            if (predefined == "quit") main_.exit_requested(std::nullopt);
            else if (predefined == "close-window" && active) close_requested(active->options.label);
            else if (predefined == "minimize" && active) gtk_window_iconify(GTK_WINDOW(active->window));
        });
    }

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
    void page_committed(WindowRecord& w) override {
        auto ended = w.page;
        w.page = next_page_++;
        if (ended) facilities_.page_closed(ended);
    }

    void web_content_terminated(const std::string& label) override { handlers_.web_content_terminated(label); }

    // Each script message has a reply of its own.
    void script_message(WindowRecord* rec, const std::string& label, JSCValue* value, WebKitScriptMessageReply* reply) override {
        auto transport = gtk::message_reply(main_.shared_queue(), reply, value);
        if (!rec) {
            transport("{\"ok\":false,\"error\":\"the window is gone\"}");
            return;
        }
        auto text = gtk::message_text(value);
        std::string url;
        if (const char* uri = webkit_web_view_get_uri(rec->view)) url = uri;
        route_page_message(*this, text, PageSender{label, gtk::origin_of(url), gtk::is_own_frontend(url), rec->page},
                           ReplyAddressing::PerMessage, transport);
    }

    void files_dropped(const std::string& label, gtk::DropCollector::Drop drop) override {
        accept_dropped_paths(*this, label, drop.paths, drop.at);
    }

    void close_requested(const std::string& label) override {
        if (!views_.find_window(label) || !handlers_.close_requested(label)) return;
        if (auto* rec = views_.find_window(label)) gtk_widget_destroy(rec->window);
    }

    void window_destroyed(WindowRecord& w) override {
        const auto& label = w.options.label;
        if (w.page) facilities_.page_closed(w.page);
        natives_->window_destroyed(label);
        if (stopped_) return;
        if (w.focused) window_event(WindowEvent::Kind::Focused, label, false);
        window_event(WindowEvent::Kind::Destroyed, label, false);
    }

    void window_event(WindowEvent::Kind kind, const std::string& label, bool focused) override {
        handlers_.fire_window_event(kind, label, focused);
    }

    // ---- PageHost: on the main thread already.
    void page_call(ipc::Call call, bool own_frontend) override { handlers_.answer_call(facilities_, std::move(call), own_frontend); }
    void page_event(PageEvent event) override { (void)deliver_page_emit(*this, listeners_, event); }
    void page_closes_window(const std::string& label) override { close_requested(label); }
    void page_focuses_window(const std::string& label) override { (void)focus_window(label); }
    // GTK draws the pages' menus itself: only the program's menu is picked this way.
    void page_menu(const std::string&, const std::string& item_id) override { activate_menu_item(item_id); }

    GtkShellSettings settings_;
    std::atomic<bool> stopped_{false};
    ShellHandlers handlers_;
    gtk::MainLoop main_{[this](RunEvent& event) { handlers_.fire_run_event(event); }};

    std::string init_script_;
    gtk::Views views_{static_cast<gtk::ViewEvents&>(*this)};
    gtk::SchemeServer schemes_{[this](WebKitWebView* view) { return views_.window_of_view(view); }};
    gtk::PageEvents events_{main_, views_};
    PageEventListeners listeners_;
    RegisteredPlugins plugins_;

    PathScope scope_;
    PathScope asset_scope_;
    DesktopOpener opener_;
    ForwardingProcess process_;
    RecordingAutostart autostart_;
    RecordingPanels panels_;
    std::unique_ptr<gtk::Desktop> desktop_;
    std::unique_ptr<DesktopFacility> screen_ = gtk::make_screen(
        [this](std::function<void()> fn) { return bool(main_.on_main([fn]() -> Result<void> { fn(); return ok(); })); },
        [this] { return on_main_thread(); });
    std::unique_ptr<SingleInstanceListener> single_instance_;
    std::shared_ptr<UpdateService> updater_;
    std::uint64_t next_page_ = 1;  // main thread
    std::unique_ptr<gtk::GtkNatives> natives_ = gtk::make_natives(native_access());
    facility::Facilities facilities_{*this, [this]() -> Tray& { return desktop_->tray(); }};
};

} // namespace

Result<std::unique_ptr<GtkShell>> GtkShell::start(GtkShellSettings settings) {
    auto shell = std::make_unique<GtkShellImpl>(std::move(settings));
    PM_TRY_VOID(shell->start());
    return std::unique_ptr<GtkShell>(std::move(shell));
}

} // namespace pm::shell
