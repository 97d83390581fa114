#include "shell/gtk/gtk_shell.hpp"

#include "core/app_handle.hpp"
#include "platform/opener.hpp"
#include "pm/json.hpp"
#include "pm/json_write.hpp"
#include "shell/gtk/app_menu.hpp"
#include "shell/gtk/desktop.hpp"
#include "shell/gtk/facility_natives.hpp"
#include "shell/gtk/main_queue.hpp"
#include "shell/gtk/page_channel.hpp"
#include "shell/gtk/schemes.hpp"
#include "shell/gtk/screen.hpp"
#include "shell/gtk/windows.hpp"
#include "shell/asset_scheme.hpp"
#include "shell/file_drop.hpp"
#include "shell/facility/facilities.hpp"
#include "shell/path_scope.hpp"
#include "shell/desktop_facility.hpp"
#include "shell/page_protocol.hpp"
#include "shell/recording_plugins.hpp"
#include "shell/single_instance.hpp"
#include "shell/shell_parts.hpp"

#include <csignal>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <webkit2/webkit2.h>

namespace pm::shell {

namespace {
class GtkShellImpl;
}

namespace gtk {

// What a signal handler needs to find its view: the shell and the view's label. Kept until the
// shell is gone, so a late signal of a destroyed view finds nothing rather than freed memory.
struct ViewTag {
    GtkShellImpl* shell;
    std::string label;
    bool pane;
};

} // namespace gtk

namespace fs = std::filesystem;
using pm::Json;
using gtk::MainQueue;
using gtk::PaneRecord;
using gtk::ViewTag;
using gtk::WindowRecord;
using gtk::no_webview;
using gtk::no_window;

namespace {

class GtkShellImpl;

// core's handle: forwards to the shell while it lives, sends nothing afterwards.
struct AppHandleLink final : core::AppHandle {
    mutable std::mutex mutex;
    GtkShellImpl* shell = nullptr;
    mutable runtime::Loop relays;   // guarded by `mutex`: the loop of the first relay that asked

    Result<void> emit_all(const std::string& event, const nlohmann::ordered_json& payload) override;
    Result<void> emit_to(const std::string& label, const std::string& event, const nlohmann::ordered_json& payload) override;
    // A batch goes to the main thread whole, as the text it was written in.
    void queue_batch_all(std::shared_ptr<const core::EventBatch> batch, core::EventWake& wake,
                         const RefusedEvent& refused) override;
    // The pages are reached from the main thread only, so no loop holds them; the relays share
    // one all the same, so that their events reach the main thread from one thread.
    runtime::Loop event_loop() const override {
        std::lock_guard lock(mutex);
        if (!relays) relays = runtime::current_loop();
        return relays;
    }
};

// "plugin:shell|open" through the desktop's handler.
class DesktopOpener final : public ShellOpener {
public:
    Result<void> open(const std::string& target) override { return opener_.open_url(target); }

private:
    platform::XdgOpener opener_;
};

bool g_initialised = false;

class GtkShellImpl final : public GtkShell, public facility::Host, private PageHost {
public:
    explicit GtkShellImpl(GtkShellSettings settings)
        : settings_(std::move(settings)),
          queue_(std::make_shared<MainQueue>()),
          process_([this](int code) { request_exit(code); }),
          link_(std::make_shared<AppHandleLink>()),
          updater_(settings_.updater ? settings_.updater : std::make_shared<RecordingUpdater>()) {
        link_->shell = this;
        panels_.set_window_lookup([this](const std::string& label) { return has_window(label); });
        panels_.set_window_sink([this](const std::string& label, const std::string& operation) { panel_window(label, operation); });
    }

    ~GtkShellImpl() override { stop(); }

    Result<void> start() {
        if (!g_initialised) {
            if (!gtk_init_check(nullptr, nullptr))
                return error("cannot open the display (DISPLAY=" + std::string(g_getenv("DISPLAY") ? g_getenv("DISPLAY") : "") +
                             "): the GTK shell needs a desktop session");
            g_initialised = true;
        }
        main_thread_ = std::this_thread::get_id();
        WebKitWebsiteDataManager* data = nullptr;
        if (!settings_.data_dir.empty()) {
            auto base = settings_.data_dir / "webkit";
            std::error_code ec;
            fs::create_directories(base / "data", ec);
            fs::create_directories(base / "cache", ec);
            ::chmod(base.c_str(), 0700);
            data = webkit_website_data_manager_new("base-data-directory", (base / "data").c_str(), "base-cache-directory",
                                                   (base / "cache").c_str(), nullptr);
        } else {
            data = webkit_website_data_manager_new_ephemeral();
        }
        context_ = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
        webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        schemes_.attach(context_);
        desktop_ = gtk::make_desktop(*queue_, settings_.data_dir,
                                     gtk::DesktopHooks{[this](const std::string& badge) { show_badge(badge); },
                                                       [this] { fire_reopen(); }});
        if (settings_.handle_signals) {
            sigint_source_ = g_unix_signal_add(SIGINT, &GtkShellImpl::on_signal, this);
            sigterm_source_ = g_unix_signal_add(SIGTERM, &GtkShellImpl::on_signal, this);
        }
        return register_uri_scheme(std::string(kAssetScheme), asset_scheme_handler(asset_scope_));
    }

    void stop() {
        if (stopped_.exchange(true)) return;
        facilities_.shutdown();
        {
            std::lock_guard lock(link_->mutex);
            link_->shell = nullptr;
        }
        if (sigint_source_) g_source_remove(sigint_source_);
        if (sigterm_source_) g_source_remove(sigterm_source_);
        sigint_source_ = sigterm_source_ = 0;
        single_instance_.reset();
        queue_->close();
        desktop_.reset();
        // Destroying a window fires its destroy handler, which forgets it.
        while (!windows_.empty()) gtk_widget_destroy(windows_.begin()->second->window);
        panes_.clear();
        if (context_) g_object_unref(context_);
        context_ = nullptr;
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
        main_thread_ = std::this_thread::get_id();
        loop_ = g_main_loop_new(nullptr, FALSE);
        queue_->post_front([this] {
            RunEvent ready{RunEvent::Kind::Ready, std::nullopt, false};
            fire_run_event(ready);
        });
        if (!exit_accepted_) g_main_loop_run(loop_);
        g_main_loop_unref(loop_);
        loop_ = nullptr;
        RunEvent exit{RunEvent::Kind::Exit, exit_code_, false};
        fire_run_event(exit);
        stop();
        return exit_code_;
    }

    void request_exit(std::optional<int> code) override {
        (void)queue_->post([this, code] { handle_exit_request(code); });
    }

    void run_on_main_thread(std::function<void()> fn) override { (void)queue_->post(std::move(fn)); }

    Result<void> post_to_main_thread(std::function<void()> fn) override {
        if (on_main_thread()) {
            fn();
            return ok();
        }
        if (!queue_->post(std::move(fn))) return error("the event loop has ended");
        return ok();
    }

    bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_.load(); }

    // ---- Windows
    Result<void> create_window(WindowOptions options) override {
        if (options.label.empty()) return error("a window needs a label");
        if (windows_.count(options.label) || panes_.count(options.label))
            return error("a window with label " + options.label + " already exists");
        auto record = std::make_unique<WindowRecord>();
        auto* rec = record.get();
        rec->title = options.title;
        rec->tag = new_tag(options.label, false);
        rec->window = gtk::new_toplevel(options);
        gtk::lay_out_window(*rec, options, G_CALLBACK(&GtkShellImpl::on_child_position), this);

        rec->view = own_view(options.label, options.initialization_script, rec->tag);
        gtk_container_add(GTK_CONTAINER(rec->overlay), GTK_WIDGET(rec->view));
        if (options.transparent) {
            GdkRGBA clear{0, 0, 0, 0};
            webkit_web_view_set_background_color(rec->view, &clear);
        }

        g_signal_connect(rec->window, "delete-event", G_CALLBACK(&GtkShellImpl::on_delete), rec->tag);
        g_signal_connect(rec->window, "destroy", G_CALLBACK(&GtkShellImpl::on_destroy), rec->tag);
        g_signal_connect(rec->window, "focus-in-event", G_CALLBACK(&GtkShellImpl::on_focus_in), rec->tag);
        g_signal_connect(rec->window, "focus-out-event", G_CALLBACK(&GtkShellImpl::on_focus_out), rec->tag);
        g_signal_connect(rec->window, "configure-event", G_CALLBACK(&GtkShellImpl::on_configure), rec->tag);
        g_signal_connect(rec->window, "window-state-event", G_CALLBACK(&GtkShellImpl::on_window_state), rec->tag);

        rec->accel = gtk_accel_group_new();
        gtk_window_add_accel_group(GTK_WINDOW(rec->window), rec->accel);

        std::string label = options.label;
        std::string url = frontend_url(options.url);
        auto background = options.background_rgba;
        bool fullscreen = options.fullscreen, visible = options.visible, focused = options.focused;
        rec->options = std::move(options);
        windows_.emplace(label, std::move(record));
        {
            std::lock_guard lock(mutex_);
            window_labels_.insert(label);
        }
        install_accelerators(*rec);
        if (background) gtk::apply_background(*rec, *background);
        if (fullscreen) gtk_window_fullscreen(GTK_WINDOW(rec->window));
        gtk_widget_show(GTK_WIDGET(rec->view));
        gtk_widget_show(rec->overlay);
        gtk_widget_show(rec->box);
        natives_->window_created(label);
        gtk_widget_grab_focus(GTK_WIDGET(rec->view));
        webkit_web_view_load_uri(rec->view, url.c_str());
        if (visible) {
            gtk_widget_show(rec->window);
            if (focused) gtk_window_present(GTK_WINDOW(rec->window));
        }
        return ok();
    }

    bool has_window(const std::string& label) const override {
        std::lock_guard lock(mutex_);
        return window_labels_.count(label) > 0;
    }

    std::vector<std::string> window_labels() const override {
        std::lock_guard lock(mutex_);
        return {window_labels_.begin(), window_labels_.end()};
    }

    Result<WindowState> window_state(const std::string& label) const override {
        return const_cast<GtkShellImpl*>(this)->on_main([this, label]() -> Result<WindowState> {
            auto* rec = find_window(label);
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
        return with_window(label, [this, title](WindowRecord& w) {
            w.title = title;
            apply_title(w);
        });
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
        return on_main([this, options = std::move(options)]() mutable -> Result<void> {
            if (options.label.empty()) return error("a web view needs a label");
            auto* win = find_window(options.window_label);
            if (!win) return error(no_window(options.window_label));
            if (panes_.count(options.label) || windows_.count(options.label))
                return error("a web view with label " + options.label + " already exists");
            auto pane = std::make_unique<PaneRecord>();
            pane->tag = new_tag(options.label, true);
            pane->position = options.position;
            pane->size = options.size;
            pane->view = gtk::new_pane_view(context_, options);
            connect_view(pane->view, pane->tag);
            gtk_overlay_add_overlay(GTK_OVERLAY(win->overlay), GTK_WIDGET(pane->view));
            gtk_widget_show(GTK_WIDGET(pane->view));
            std::string url = options.url;
            std::string label = options.label;
            pane->options = std::move(options);
            auto* view = pane->view;
            panes_.emplace(label, std::move(pane));
            webkit_web_view_load_uri(view, url.c_str());
            return ok();
        });
    }

    bool has_webview(const std::string& label) const override {
        auto found = const_cast<GtkShellImpl*>(this)->on_main([this, label]() -> Result<bool> { return panes_.count(label) > 0; });
        return found && *found;
    }

    Result<WebviewState> webview_state(const std::string& label) const override {
        return const_cast<GtkShellImpl*>(this)->on_main([this, label]() -> Result<WebviewState> {
            auto it = panes_.find(label);
            if (it == panes_.end()) return error(no_webview(label));
            return gtk::read_webview_state(label, *it->second);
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
        return on_main([this, label]() -> Result<void> {
            auto it = panes_.find(label);
            if (it == panes_.end()) return error(no_webview(label));
            auto* view = it->second->view;
            panes_.erase(it);
            gtk_widget_destroy(GTK_WIDGET(view));
            return ok();
        });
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
        PM_TRY_VOID(check_event_name(event));
        auto text = dump_compact(payload);
        if (!queue_->post([this, event, text] {
                for (auto& [label, rec] : windows_) gtk::deliver_event(rec->view, event, text);
            }))
            return error("the window shell has stopped");
        return ok();
    }

    Result<void> emit_to(const std::string& window_label, const std::string& event,
                         const nlohmann::ordered_json& payload) override {
        PM_TRY_VOID(check_event_name(event));
        auto text = dump_compact(payload);
        if (!queue_->post([this, window_label, event, text] {
                if (auto* rec = find_window(window_label)) gtk::deliver_event(rec->view, event, text);
            }))
            return error("the window shell has stopped");
        return ok();
    }

    // The events of a relay's batch in one task for the main thread, each as the compact JSON
    // text it was written in: one post per batch, no payload parsed and written again.
    void emit_batch(std::shared_ptr<const core::EventBatch> batch, const core::AppHandle::RefusedEvent& refused) {
        auto kept = std::make_shared<std::vector<std::size_t>>();
        auto& accepted = *kept;
        accepted.reserve(batch->entries.size());
        const std::string* checked = nullptr;   // the last name that passed
        for (std::size_t i = 0; i < batch->entries.size(); ++i) {
            const auto& name = batch->entries[i].name;
            if (checked && *checked == name) {
                accepted.push_back(i);
                continue;
            }
            if (auto ok_name = check_event_name(name); !ok_name) {
                if (refused) refused(name, ok_name.error());
                continue;
            }
            checked = &name;
            accepted.push_back(i);
        }
        if (accepted.empty()) return;
        const bool posted = queue_->post([this, batch, kept] {
            const std::string_view text = batch->text;
            for (std::size_t i : *kept) {
                const auto& entry = batch->entries[i];
                const std::string payload(text.substr(entry.at, entry.size));
                for (auto& [label, rec] : windows_) gtk::deliver_event(rec->view, entry.name, payload);
            }
        });
        if (!posted && refused) {
            for (std::size_t i : accepted) refused(batch->entries[i].name, "the window shell has stopped");
        }
    }

    ListenerId listen(const std::string& event, EventListener listener) override {
        return listeners_.add(event, std::move(listener));
    }

    void unlisten(ListenerId id) override { listeners_.remove(id); }

    // ---- Menus
    Result<void> set_app_menu(std::vector<MenuItem> menu) override {
        PM_TRY_VOID(gtk::check_menu_accelerators(menu));
        handlers_.set_menu(std::move(menu));
        for (auto& [label, rec] : windows_) install_accelerators(*rec);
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

    std::shared_ptr<core::AppHandle> app_handle() override { return link_; }

    // ---- facility::Host
    Shell& host_shell() override { return *this; }
    bool plugin_registered(PluginKind kind) const override { return plugins_.contains(kind); }
    void deliver_page_event(PageEvent event) override { dispatch_page_event(std::move(event)); }
    facility::Natives& natives() override { return *natives_; }
    void emit_to_page(facility::PageId page, const std::string& event, const nlohmann::ordered_json& payload) override {
        if (!check_event_name(event)) return;
        auto text = dump_compact(payload);
        (void)post_to_main_thread([this, page, event, text] {
            for (auto& [label, rec] : windows_)
                if (rec->page == page) gtk::deliver_event(rec->view, event, text);
        });
    }

private:
    void panel_window(const std::string& label, const std::string& operation) {
        (void)with_window(label, [operation](WindowRecord& w) { gtk::apply_panel_operation(w, operation); });
    }

    template <class F>
    auto on_main(F fn) -> decltype(fn()) {
        return gtk::on_main<decltype(fn())>(*queue_, main_thread_.load(), std::move(fn));
    }

    template <class F>
    Result<void> with_window(const std::string& label, F fn) {
        return on_main([this, label, fn = std::move(fn)]() mutable -> Result<void> {
            auto* rec = find_window(label);
            if (!rec) return error(no_window(label));
            fn(*rec);
            return ok();
        });
    }

    template <class F>
    Result<void> with_pane(const std::string& label, F fn) {
        return on_main([this, label, fn = std::move(fn)]() mutable -> Result<void> {
            auto it = panes_.find(label);
            if (it == panes_.end()) return error(no_webview(label));
            fn(*it->second);
            return ok();
        });
    }

    WindowRecord* find_window(const std::string& label) const {
        auto it = windows_.find(label);
        return it == windows_.end() ? nullptr : it->second.get();
    }

    PaneRecord* find_pane(const std::string& label) const {
        auto it = panes_.find(label);
        return it == panes_.end() ? nullptr : it->second.get();
    }

    ViewTag* new_tag(const std::string& label, bool pane) {
        tags_.push_back(std::make_unique<ViewTag>(ViewTag{this, label, pane}));
        return tags_.back().get();
    }

    // Is this tag's record still the live one of its label?
    bool tag_live(const ViewTag* tag) const {
        if (tag->pane) {
            auto* p = find_pane(tag->label);
            return p && p->tag == tag;
        }
        auto* w = find_window(tag->label);
        return w && w->tag == tag;
    }

    // The window whose live front-end view this is; none for a pane or a view that is gone.
    std::optional<std::string> window_of_view(WebKitWebView* view) const {
        auto* tag = tag_of(view);
        if (!tag || tag->pane || !tag_live(tag)) return std::nullopt;
        return tag->label;
    }

    // A view of the front end: the bridge and both initialisation scripts in its top frame, its own
    // user content manager (so a message names its view), sharing a web process with the other
    // views of the front end.
    WebKitWebView* own_view(const std::string& label, const std::string& window_script, ViewTag* tag) {
        WebKitUserContentManager* content =
            gtk::frontend_content(label, {init_script_, window_script}, G_CALLBACK(&GtkShellImpl::on_script_message), tag);
        WebKitWebView* related = windows_.empty() ? nullptr : windows_.begin()->second->view;
        WebKitWebView* view = gtk::new_frontend_view(context_, related, content);
        g_object_unref(content);
        connect_view(view, tag);
        // Files dropped onto the front end become reachable; WebKit still hands the page its drop.
        g_signal_connect(view, "drag-data-received", G_CALLBACK(&GtkShellImpl::on_drag_data), tag);
        g_signal_connect(view, "drag-drop", G_CALLBACK(&GtkShellImpl::on_drag_drop), tag);
        return view;
    }

    void connect_view(WebKitWebView* view, ViewTag* tag) {
        g_object_set_data(G_OBJECT(view), "pm-view-tag", tag);
        g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkShellImpl::on_decide_policy), tag);
        g_signal_connect(view, "create", G_CALLBACK(&GtkShellImpl::on_create), tag);
        g_signal_connect(view, "load-changed", G_CALLBACK(&GtkShellImpl::on_load_changed), tag);
        g_signal_connect(view, "web-process-terminated", G_CALLBACK(&GtkShellImpl::on_web_process_terminated), tag);
    }

    static ViewTag* tag_of(WebKitWebView* view) {
        return view ? static_cast<ViewTag*>(g_object_get_data(G_OBJECT(view), "pm-view-tag")) : nullptr;
    }

    void apply_title(WindowRecord& w) {
        std::string shown = w.title;
        if (w.options.label == "main" && !badge_.empty()) shown += " (" + badge_ + ")";
        gtk_window_set_title(GTK_WINDOW(w.window), shown.c_str());
    }

    void show_badge(const std::string& badge) {
        badge_ = badge;
        if (auto* main = find_window("main")) apply_title(*main);
    }

    // ---- Menus: the program's menu has accelerators in every window and no menu bar.
    void install_accelerators(WindowRecord& w) {
        gtk::install_menu_accelerators(GTK_WINDOW(w.window), w.accel, handlers_.menu(),
                                       [this](const std::string& id) { activate_menu_item(id); });
    }

    void activate_menu_item(const std::string& id) {
        handlers_.activate_menu_item(id, [this](const std::string& predefined) {
            WindowRecord* active = nullptr;
            for (auto& [label, rec] : windows_)
                if (gtk_window_is_active(GTK_WINDOW(rec->window))) active = rec.get();
            if (predefined == "quit") handle_exit_request(std::nullopt);
            else if (predefined == "close-window" && active) person_closes(active->options.label);
            else if (predefined == "minimize" && active) gtk_window_iconify(GTK_WINDOW(active->window));
        });
    }

    // ---- What the facility natives reach of the windows and panes.
    gtk::NativeAccess native_access() {
        gtk::NativeAccess access;
        access.window = [this](const std::string& label) -> std::optional<gtk::NativeWindow> {
            auto* rec = find_window(label);
            if (!rec) return std::nullopt;
            return gtk::NativeWindow{GTK_WINDOW(rec->window), GTK_BOX(rec->box), rec->view};
        };
        access.window_labels = [this] {
            std::vector<std::string> labels;
            for (auto& [label, rec] : windows_) labels.push_back(label);
            return labels;
        };
        access.panes = [this] {
            std::vector<facility::WebviewEntry> out;
            for (auto& [label, pane] : panes_) {
                double scale = 1;
                if (auto* win = find_window(pane->options.window_label)) scale = gtk_widget_get_scale_factor(win->window);
                out.push_back({label, pane->options.window_label, {pane->position.x * scale, pane->position.y * scale},
                               {pane->size.width * scale, pane->size.height * scale}});
            }
            return out;
        };
        access.pane_view = [this](const std::string& label) -> WebKitWebView* {
            auto* pane = find_pane(label);
            return pane ? pane->view : nullptr;
        };
        access.close_requested = [this](const std::string& label) { person_closes(label); };
        access.quit = [this] { handle_exit_request(std::nullopt); };
        access.activated = [this](const facility::MenuNode& item) { facilities_.menu_item_activated(item); };
        return access;
    }

    // ---- Pages: each script message has a reply of its own.
    void page_message(ViewTag* tag, JSCValue* value, WebKitScriptMessageReply* reply) {
        auto* rec = tag->pane ? nullptr : find_window(tag->label);
        auto transport = gtk::message_reply(queue_, reply, value);
        if (!rec || rec->tag != tag) {
            transport("{\"ok\":false,\"error\":\"the window is gone\"}");
            return;
        }
        auto text = gtk::message_text(value);
        std::string url;
        if (const char* uri = webkit_web_view_get_uri(rec->view)) url = uri;
        route_page_message(*this, text, PageSender{tag->label, gtk::origin_of(url), gtk::is_own_frontend(url), rec->page},
                           ReplyAddressing::PerMessage, transport);
    }

    // ---- PageHost: on the main thread already.
    void page_call(ipc::Call call, bool own_frontend) override { handlers_.answer_call(facilities_, std::move(call), own_frontend); }
    void page_event(PageEvent event) override { dispatch_page_event(std::move(event)); }
    void page_closes_window(const std::string& label) override { person_closes(label); }
    void page_focuses_window(const std::string& label) override { (void)focus_window(label); }
    // GTK draws the pages' menus itself: only the program's menu is picked this way.
    void page_menu(const std::string&, const std::string& item_id) override { activate_menu_item(item_id); }

    void dispatch_page_event(PageEvent event) { listeners_.dispatch(event); }

    // ---- Navigation
    // The program's hooks on the view `tag` names while it is the live one of its label.
    std::optional<gtk::ViewHooks> live_hooks(const ViewTag* tag) const {
        if (tag->pane) {
            auto* p = find_pane(tag->label);
            if (!p || p->tag != tag) return std::nullopt;
            return gtk::hooks_of(*p);
        }
        auto* w = find_window(tag->label);
        if (!w || w->tag != tag) return std::nullopt;
        return gtk::hooks_of(*w);
    }

    bool guard(ViewTag* tag, const std::string& url, bool main_frame) {
        auto hooks = live_hooks(tag);
        if (!hooks) return false;
        bool allowed = hooks->guard ? hooks->guard(NavigationRequest{hooks->window_label, tag->label, url, main_frame}) : true;
        // Looked up again: the guard may have closed the pane.
        if (tag->pane)
            if (auto* p = find_pane(tag->label)) p->guard_decisions.push_back(GuardDecision{url, main_frame, allowed});
        return allowed;
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        auto* tag = static_cast<ViewTag*>(data);
        auto* self = tag->shell;
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (self->guard(tag, uri ? uri : "", true)) webkit_policy_decision_use(decision);
            else webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            // The navigation of a sub-frame: its document also faces the guard.
            if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) {
                const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
                if (!self->guard(tag, uri ? uri : "", false)) {
                    webkit_policy_decision_ignore(decision);
                    return TRUE;
                }
            }
        }
        return FALSE;
    }

    // window.open and links with a target: the handler is asked, no window is ever made.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
        auto* tag = static_cast<ViewTag*>(data);
        auto* self = tag->shell;
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (auto hooks = self->live_hooks(tag); hooks && hooks->new_window)
            (void)hooks->new_window(NavigationRequest{hooks->window_label, tag->label, uri ? uri : "", true});
        return nullptr;
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* tag = static_cast<ViewTag*>(data);
        auto* self = tag->shell;
        if (event == WEBKIT_LOAD_COMMITTED && !tag->pane && self->tag_live(tag)) self->new_page(*self->find_window(tag->label));
        if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
        auto hooks = self->live_hooks(tag);
        if (!hooks || !hooks->page_load) return;
        const char* uri = webkit_web_view_get_uri(view);
        hooks->page_load(PageLoadEvent{hooks->window_label, tag->label, uri ? uri : "",
                                       event == WEBKIT_LOAD_STARTED ? PageLoadStage::Started : PageLoadStage::Finished});
    }

    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
        auto* tag = static_cast<ViewTag*>(data);
        auto* self = tag->shell;
        if (!self->tag_live(tag)) return;
        self->handlers_.web_content_terminated(tag->label);
    }

    // ---- Drops: the paths become reachable once both the drag's data and the drop are there.
    static void on_drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                             gpointer tag_data) {
        auto* tag = static_cast<ViewTag*>(tag_data);
        tag->shell->drops_.data(context, data);
        tag->shell->take_drop(tag);
    }

    static gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint, gpointer tag_data) {
        auto* tag = static_cast<ViewTag*>(tag_data);
        tag->shell->drops_.dropped(context, Position{double(x), double(y)});
        tag->shell->take_drop(tag);
        return FALSE;  // WebKit goes on with the drop
    }

    void take_drop(ViewTag* tag) {
        if (!drops_.ready() || !tag_live(tag)) return;
        auto drop = drops_.take();
        accept_dropped_paths(*this, tag->label, drop.paths, drop.at);
    }

    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer data) {
        auto* tag = static_cast<ViewTag*>(data);
        tag->shell->page_message(tag, value, reply);
        return TRUE;
    }

    // ---- Panes lie over the window's view at their logical bounds.
    static gboolean on_child_position(GtkOverlay*, GtkWidget* child, GdkRectangle* allocation, gpointer data) {
        auto* self = static_cast<GtkShellImpl*>(data);
        auto* tag = WEBKIT_IS_WEB_VIEW(child) ? tag_of(WEBKIT_WEB_VIEW(child)) : nullptr;
        if (!tag || !tag->pane) return FALSE;
        auto* p = self->find_pane(tag->label);
        if (!p) return FALSE;
        allocation->x = static_cast<int>(p->position.x);
        allocation->y = static_cast<int>(p->position.y);
        allocation->width = std::max(1, static_cast<int>(p->size.width));
        allocation->height = std::max(1, static_cast<int>(p->size.height));
        return TRUE;
    }

    // ---- Window events
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* tag = static_cast<ViewTag*>(data);
        tag->shell->person_closes(tag->label);
        return TRUE;  // the window is destroyed by person_closes when nobody kept it
    }

    void person_closes(const std::string& label) {
        if (!find_window(label) || !handlers_.close_requested(label)) return;
        if (auto* rec = find_window(label)) gtk_widget_destroy(rec->window);
    }

    static void on_destroy(GtkWidget* widget, gpointer data) {
        auto* tag = static_cast<ViewTag*>(data);
        tag->shell->window_destroyed(tag, widget);
    }

    // A window's view shows a new document: what the old one held goes.
    void new_page(WindowRecord& w) {
        auto ended = w.page;
        w.page = next_page_++;
        if (ended) facilities_.page_closed(ended);
    }

    void window_destroyed(ViewTag* tag, GtkWidget* widget) {
        auto it = windows_.find(tag->label);
        if (it == windows_.end() || it->second->window != widget) return;
        auto record = std::move(it->second);
        windows_.erase(it);
        if (record->page) facilities_.page_closed(record->page);
        natives_->window_destroyed(tag->label);
        {
            std::lock_guard lock(mutex_);
            window_labels_.erase(tag->label);
        }
        for (auto p = panes_.begin(); p != panes_.end();) {
            if (p->second->options.window_label == tag->label) p = panes_.erase(p);
            else ++p;
        }
        if (record->css) g_object_unref(record->css);
        if (record->accel) g_object_unref(record->accel);
        if (stopped_) return;
        if (record->focused) fire_window_event(WindowEvent::Kind::Focused, tag->label, false);
        fire_window_event(WindowEvent::Kind::Destroyed, tag->label, false);
    }

    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
        static_cast<ViewTag*>(data)->shell->focus_changed(static_cast<ViewTag*>(data), true);
        return FALSE;
    }
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
        static_cast<ViewTag*>(data)->shell->focus_changed(static_cast<ViewTag*>(data), false);
        return FALSE;
    }

    void focus_changed(ViewTag* tag, bool focused) {
        auto* rec = find_window(tag->label);
        if (!rec || rec->tag != tag || rec->focused == focused) return;
        rec->focused = focused;
        fire_window_event(WindowEvent::Kind::Focused, tag->label, focused);
    }

    static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
        auto* tag = static_cast<ViewTag*>(data);
        auto* self = tag->shell;
        auto* rec = self->find_window(tag->label);
        if (!rec || rec->tag != tag) return FALSE;
        GdkRectangle now{event->x, event->y, event->width, event->height};
        bool moved = now.x != rec->last.x || now.y != rec->last.y;
        bool resized = now.width != rec->last.width || now.height != rec->last.height;
        rec->last = now;
        if (resized) self->fire_window_event(WindowEvent::Kind::Resized, tag->label, rec->focused);
        if (moved) self->fire_window_event(WindowEvent::Kind::Moved, tag->label, rec->focused);
        return FALSE;
    }

    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        auto* tag = static_cast<ViewTag*>(data);
        if (auto* rec = tag->shell->find_window(tag->label); rec && rec->tag == tag)
            rec->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        return FALSE;
    }

    void fire_window_event(WindowEvent::Kind kind, const std::string& label, bool focused) {
        handlers_.fire_window_event(kind, label, focused);
    }

    void fire_run_event(RunEvent& event) { handlers_.fire_run_event(event); }

    void fire_reopen() {
        RunEvent event{RunEvent::Kind::Reopen, std::nullopt, false};
        fire_run_event(event);
    }

    void handle_exit_request(std::optional<int> code) {
        if (exit_accepted_) return;
        RunEvent event{RunEvent::Kind::ExitRequested, code, false};
        fire_run_event(event);
        if (event.prevent_exit) return;
        exit_accepted_ = true;
        exit_code_ = code.value_or(0);
        if (loop_) g_main_loop_quit(loop_);
    }

    static gboolean on_signal(gpointer data) {
        static_cast<GtkShellImpl*>(data)->request_exit(0);
        return G_SOURCE_CONTINUE;
    }

    GtkShellSettings settings_;
    std::shared_ptr<MainQueue> queue_;
    std::atomic<bool> stopped_{false};
    std::atomic<std::thread::id> main_thread_{};
    GMainLoop* loop_ = nullptr;
    bool exit_accepted_ = false;
    int exit_code_ = 0;
    guint sigint_source_ = 0;
    guint sigterm_source_ = 0;

    WebKitWebContext* context_ = nullptr;
    std::string init_script_;
    std::map<std::string, std::unique_ptr<WindowRecord>> windows_;  // main thread
    std::map<std::string, std::unique_ptr<PaneRecord>> panes_;      // main thread
    std::list<std::unique_ptr<ViewTag>> tags_;
    std::string badge_;
    gtk::DropCollector drops_;

    mutable std::mutex mutex_;
    std::set<std::string> window_labels_;
    gtk::SchemeServer schemes_{[this](WebKitWebView* view) { return window_of_view(view); }};
    ShellHandlers handlers_;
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
        [this](std::function<void()> fn) { return bool(on_main([fn]() -> Result<void> { fn(); return ok(); })); },
        [this] { return on_main_thread(); });
    std::unique_ptr<SingleInstanceListener> single_instance_;
    std::shared_ptr<AppHandleLink> link_;
    std::shared_ptr<UpdateService> updater_;
    std::uint64_t next_page_ = 1;  // main thread
    std::unique_ptr<gtk::GtkNatives> natives_ = gtk::make_natives(native_access());
    facility::Facilities facilities_{*this, [this]() -> Tray& { return desktop_->tray(); }};
};

Result<void> AppHandleLink::emit_all(const std::string& event, const nlohmann::ordered_json& payload) {
    std::lock_guard lock(mutex);
    if (!shell) return ok();
    return shell->emit_all(event, payload);
}

Result<void> AppHandleLink::emit_to(const std::string& label, const std::string& event,
                                    const nlohmann::ordered_json& payload) {
    std::lock_guard lock(mutex);
    if (!shell) return ok();
    return shell->emit_to(label, event, payload);
}

void AppHandleLink::queue_batch_all(std::shared_ptr<const core::EventBatch> batch, core::EventWake&,
                                    const RefusedEvent& refused) {
    std::lock_guard lock(mutex);
    if (!shell || !batch || batch->entries.empty()) return;
    shell->emit_batch(std::move(batch), refused);
}

} // namespace

Result<std::unique_ptr<GtkShell>> GtkShell::start(GtkShellSettings settings) {
    auto shell = std::make_unique<GtkShellImpl>(std::move(settings));
    PM_TRY_VOID(shell->start());
    return std::unique_ptr<GtkShell>(std::move(shell));
}

} // namespace pm::shell
