#include "shell/gtk/gtk_shell.hpp"

#include "core/app_handle.hpp"
#include "platform/opener.hpp"
#include "pm/json.hpp"
#include "pm/json_write.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/gtk/desktop.hpp"
#include "shell/gtk/facility_natives.hpp"
#include "shell/gtk/keys.hpp"
#include "shell/gtk/main_queue.hpp"
#include "shell/gtk/screen.hpp"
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
#include <cstdlib>
#include <deque>
#include <future>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <list>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <webkit2/webkit2.h>

namespace pm::shell {

namespace fs = std::filesystem;
using pm::Json;
using gtk::MainQueue;

namespace {

constexpr std::string_view kFrontendScheme = "pmapp";
constexpr std::string_view kFrontendOrigin = "pmapp://localhost";
// Largest request body a page may hand a custom scheme.
constexpr std::size_t kMaxSchemeBody = 64u << 20;


std::string no_window(const std::string& label) { return "window not found: " + label; }
std::string no_webview(const std::string& label) { return "webview not found: " + label; }

// "scheme://host[:port]" of a URL; "null" when it has none.
std::string origin_of(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return "null";
    auto end = url.find_first_of("/?#", sep + 3);
    return std::string(url.substr(0, end));
}

bool is_own_frontend(std::string_view url) {
    return url.substr(0, kFrontendOrigin.size() + 1) == std::string(kFrontendOrigin) + "/";
}

struct UrlParts {
    std::string host;
    std::string path;   // "/..." without the query
    std::string query;  // without "?"
};
UrlParts split_url(std::string_view url) {
    UrlParts parts;
    if (auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
    auto sep = url.find("://");
    std::string_view rest = sep == std::string_view::npos ? url.substr(url.find(':') + 1) : url.substr(sep + 3);
    auto slash = rest.find_first_of("/?");
    parts.host = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    auto question = rest.find('?');
    parts.path = std::string(rest.substr(0, question));
    if (parts.path.empty()) parts.path = "/";
    if (question != std::string_view::npos) parts.query = std::string(rest.substr(question + 1));
    return parts;
}

GdkRGBA rgba_of(std::uint32_t rgba) {
    return GdkRGBA{((rgba >> 24) & 0xff) / 255.0, ((rgba >> 16) & 0xff) / 255.0, ((rgba >> 8) & 0xff) / 255.0,
                   (rgba & 0xff) / 255.0};
}

// core's handle: forwards to the shell while it lives, sends nothing afterwards.
struct AppHandleLink final : core::AppHandle {
    std::mutex mutex;
    Shell* shell = nullptr;

    Result<void> emit_all(const std::string& event, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mutex);
        if (!shell) return ok();
        return shell->emit_all(event, payload);
    }
    Result<void> emit_to(const std::string& label, const std::string& event, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mutex);
        if (!shell) return ok();
        return shell->emit_to(label, event, payload);
    }
};

// "plugin:shell|open" through the desktop's handler.
class DesktopOpener final : public ShellOpener {
public:
    Result<void> open(const std::string& target) override { return opener_.open_url(target); }

private:
    platform::XdgOpener opener_;
};

class GtkShellImpl;

// What a signal handler needs to find its view: the shell and the view's label. Kept until the
// shell is gone, so a late signal of a destroyed view finds nothing rather than freed memory.
struct ViewTag {
    GtkShellImpl* shell;
    std::string label;
    bool pane;
};

struct WindowRecord {
    WindowOptions options;
    std::string title;
    GtkWidget* window = nullptr;
    GtkWidget* box = nullptr;  // a page's menu bar, then the overlay
    GtkWidget* overlay = nullptr;
    WebKitWebView* view = nullptr;
    GtkAccelGroup* accel = nullptr;
    GtkCssProvider* css = nullptr;
    ViewTag* tag = nullptr;
    bool focused = false;
    bool minimized = false;
    GdkRectangle last{0, 0, 0, 0};
    std::uint64_t page = 0;  // the document the view shows now; 0 before the first
};

struct PaneRecord {
    WebviewOptions options;
    WebKitWebView* view = nullptr;
    ViewTag* tag = nullptr;
    Position position;
    Size size;
    bool visible = true;
    std::vector<GuardDecision> guard_decisions;
    std::vector<std::string> evaluated_scripts;
};

// The way back of one script message: its reply, answered on the main thread. Dropped unrun when
// the shell has stopped: the objects then stay with the ended page.
ReplyTransport message_reply(std::shared_ptr<MainQueue> queue, WebKitScriptMessageReply* reply, JSCContext* context) {
    return [queue = std::move(queue), reply = webkit_script_message_reply_ref(reply),
            context = JSC_CONTEXT(g_object_ref(context))](std::string text) {
        (void)queue->post([reply, context, text = std::move(text)] {
            JSCValue* value = jsc_value_new_from_json(context, text.c_str());
            if (value) {
                webkit_script_message_reply_return_value(reply, value);
                g_object_unref(value);
            } else {
                webkit_script_message_reply_return_error_message(reply, "unreadable reply");
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    };
}

// A custom-scheme request waiting for its answer, which may come from any thread.
struct PendingScheme {
    WebKitURISchemeRequest* request;
    GWeakRef view;
    std::atomic<bool> done{false};

    PendingScheme(WebKitURISchemeRequest* r, WebKitWebView* v) : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))) {
        g_weak_ref_init(&view, v);
    }
    ~PendingScheme() {
        bool answered = done.load();
        auto* owned = request;
        auto* weak = new GWeakRef;
        g_weak_ref_init(weak, nullptr);
        if (auto* v = g_weak_ref_get(&view)) {
            g_weak_ref_set(weak, v);
            g_object_unref(v);
        }
        g_weak_ref_clear(&view);
        // The request is finished and released on the main thread, whichever thread drops it.
        gtk::post_to_main_context([owned, weak, answered] {
            if (!answered) {
                if (auto* v = g_weak_ref_get(weak)) {
                    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the scheme handler did not answer");
                    webkit_uri_scheme_request_finish_error(owned, err);
                    g_error_free(err);
                    g_object_unref(v);
                }
            }
            g_weak_ref_clear(weak);
            delete weak;
            g_object_unref(owned);
        });
    }
};

void finish_scheme(WebKitURISchemeRequest* request, WebKitWebView* view_alive, SchemeResponse response) {
    if (!view_alive) return;  // the page is gone: nobody waits for the answer
    std::string content_type;
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers) {
        if (g_ascii_strcasecmp(name.c_str(), "content-type") == 0) content_type = value;
        if (g_ascii_strcasecmp(name.c_str(), "content-length") == 0) continue;
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    auto size = static_cast<gint64>(response.body.size());
    GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
    if (!content_type.empty()) webkit_uri_scheme_response_set_content_type(answer, content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(answer, headers);
    webkit_uri_scheme_request_finish_with_response(request, answer);
    g_object_unref(answer);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

SchemeResponse text_response(int status, std::string text) {
    return SchemeResponse{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(text)};
}

std::string read_stream(GInputStream* stream) {
    std::string out;
    if (!stream) return out;
    char buffer[16384];
    for (;;) {
        gsize got = 0;
        if (!g_input_stream_read_all(stream, buffer, sizeof buffer, &got, nullptr, nullptr) || got == 0) break;
        out.append(buffer, got);
        if (out.size() > kMaxSchemeBody || got < sizeof buffer) break;
    }
    return out;
}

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
        auto* security = webkit_web_context_get_security_manager(context_);
        webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kFrontendScheme).c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kFrontendScheme).c_str());
        webkit_web_context_register_uri_scheme(context_, std::string(kFrontendScheme).c_str(), &GtkShellImpl::on_frontend_request,
                                               this, nullptr);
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
    void set_asset_provider(AssetProvider provider) override { locked([&] { assets_ = std::move(provider); }); }
    void set_initialization_script(std::string script) override { init_script_ = std::move(script); }
    void set_authoriser(Authoriser authoriser) override { handlers_.set_authoriser(std::move(authoriser)); }
    void set_dispatcher(Dispatcher dispatcher) override { handlers_.set_dispatcher(std::move(dispatcher)); }

    Result<void> register_uri_scheme(const std::string& scheme, SchemeHandler handler) override {
        if (scheme.empty() || scheme == kFrontendScheme || scheme == "http" || scheme == "https" || scheme == "file" ||
            scheme == "about" || scheme == "data" || scheme == "blob")
            return error("the scheme " + scheme + " cannot be registered");
        for (char c : scheme)
            if (!(g_ascii_isalnum(c) || c == '+' || c == '-' || c == '.')) return error("invalid scheme name: " + scheme);
        if (!on_main_thread()) return error("custom schemes are registered on the main thread");
        {
            std::lock_guard lock(mutex_);
            if (schemes_.count(scheme)) return error("the scheme " + scheme + " is already registered");
            schemes_.emplace(scheme, std::make_shared<SchemeHandler>(std::move(handler)));
        }
        auto* security = webkit_web_context_get_security_manager(context_);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
        webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &GtkShellImpl::on_custom_request, this, nullptr);
        return ok();
    }

    std::string frontend_origin() const override { return std::string(kFrontendOrigin); }

    std::string frontend_url(std::string_view path) const override {
        if (path.find("://") != std::string_view::npos) return std::string(path);
        while (!path.empty() && path.front() == '/') path.remove_prefix(1);
        return std::string(kFrontendOrigin) + "/" + std::string(path);
    }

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

        rec->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(rec->window), options.title.c_str());
        if (options.resizable) {
            gtk_window_set_default_size(GTK_WINDOW(rec->window), static_cast<gint>(options.inner_size.width),
                                        static_cast<gint>(options.inner_size.height));
        }
        gtk_window_set_resizable(GTK_WINDOW(rec->window), options.resizable);
        if (options.min_inner_size) {
            GdkGeometry hints{};
            hints.min_width = static_cast<gint>(options.min_inner_size->width);
            hints.min_height = static_cast<gint>(options.min_inner_size->height);
            gtk_window_set_geometry_hints(GTK_WINDOW(rec->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
        }
        if (options.position)
            gtk_window_move(GTK_WINDOW(rec->window), static_cast<gint>(options.position->x), static_cast<gint>(options.position->y));
        else
            gtk_window_set_position(GTK_WINDOW(rec->window), GTK_WIN_POS_CENTER);
        gtk_window_set_decorated(GTK_WINDOW(rec->window), options.decorations);
        gtk_window_set_keep_above(GTK_WINDOW(rec->window), options.always_on_top);
        gtk_window_set_focus_on_map(GTK_WINDOW(rec->window), options.focused);
        if (options.transparent) {
            if (auto* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(rec->window)))
                gtk_widget_set_visual(rec->window, visual);
            gtk_widget_set_app_paintable(rec->window, TRUE);
        }

        rec->overlay = gtk_overlay_new();
        if (!options.resizable)
            gtk_widget_set_size_request(rec->overlay, static_cast<gint>(options.inner_size.width),
                                        static_cast<gint>(options.inner_size.height));
        g_signal_connect(rec->overlay, "get-child-position", G_CALLBACK(&GtkShellImpl::on_child_position), this);
        rec->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_box_pack_end(GTK_BOX(rec->box), rec->overlay, TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(rec->window), rec->box);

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
        if (background) apply_background(*rec, *background);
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
            WindowState state;
            state.label = label;
            if (const char* uri = webkit_web_view_get_uri(rec->view)) state.url = uri;
            state.title = rec->title;
            auto* win = GTK_WINDOW(rec->window);
            gint w = 0, h = 0, x = 0, y = 0;
            gtk_window_get_size(win, &w, &h);
            gtk_window_get_position(win, &x, &y);
            state.inner_size = {double(w), double(h)};
            state.outer_size = state.inner_size;
            state.outer_position = {double(x), double(y)};
            state.inner_position = state.outer_position;
            if (auto* gdk = gtk_widget_get_window(rec->window)) {
                gint ix = 0, iy = 0;
                gdk_window_get_origin(gdk, &ix, &iy);
                state.inner_position = {double(ix), double(iy)};
                GdkRectangle frame{};
                gdk_window_get_frame_extents(gdk, &frame);
                state.outer_position = {double(frame.x), double(frame.y)};
                state.outer_size = {double(frame.width), double(frame.height)};
            }
            state.scale_factor = gtk_widget_get_scale_factor(rec->window);
            // Physical pixels, as every shell reports them: GTK's own values are logical.
            double s = state.scale_factor > 0 ? state.scale_factor : 1;
            state.scale_factor = s;
            for (auto* p : {&state.inner_position, &state.outer_position}) *p = {p->x * s, p->y * s};
            for (auto* z : {&state.inner_size, &state.outer_size}) *z = {z->width * s, z->height * s};
            state.visible = gtk_widget_get_visible(rec->window);
            state.focused = gtk_window_is_active(win);
            state.minimized = rec->minimized;
            state.decorations = gtk_window_get_decorated(win);
            state.resizable = gtk_window_get_resizable(win);
            return state;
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
        return with_window(label, [size](WindowRecord& w) {
            if (gtk_window_get_resizable(GTK_WINDOW(w.window)))
                gtk_window_resize(GTK_WINDOW(w.window), static_cast<gint>(size.width), static_cast<gint>(size.height));
            else
                gtk_widget_set_size_request(w.overlay, static_cast<gint>(size.width), static_cast<gint>(size.height));
        });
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
        return with_window(label, [this, rgba](WindowRecord& w) { apply_background(w, rgba); });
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
            // A pane shows a foreign site: a user content manager without the message handler, and
            // a web process of its own (never related to the front end's).
            WebKitUserContentManager* content = webkit_user_content_manager_new();
            if (!options.initialization_script.empty()) add_script(content, options.initialization_script);
            WebKitSettings* view_settings = webkit_settings_new();
            if (!options.user_agent.empty()) webkit_settings_set_user_agent(view_settings, options.user_agent.c_str());
            pane->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                                      content, "settings", view_settings, nullptr));
            g_object_unref(content);
            g_object_unref(view_settings);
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
            const auto& p = *it->second;
            WebviewState state;
            state.label = label;
            state.window_label = p.options.window_label;
            if (const char* uri = webkit_web_view_get_uri(p.view)) state.url = uri;
            state.position = p.position;
            state.size = p.size;
            state.visible = p.visible;
            auto* list = webkit_web_view_get_back_forward_list(p.view);
            GList* back = webkit_back_forward_list_get_back_list(list);
            for (GList* i = g_list_last(back); i; i = i->prev)
                state.history.emplace_back(webkit_back_forward_list_item_get_uri(WEBKIT_BACK_FORWARD_LIST_ITEM(i->data)));
            g_list_free(back);
            if (auto* current = webkit_back_forward_list_get_current_item(list)) {
                state.history_index = state.history.size();
                state.history.emplace_back(webkit_back_forward_list_item_get_uri(current));
            }
            GList* forward = webkit_back_forward_list_get_forward_list(list);
            for (GList* i = forward; i; i = i->next)
                state.history.emplace_back(webkit_back_forward_list_item_get_uri(WEBKIT_BACK_FORWARD_LIST_ITEM(i->data)));
            g_list_free(forward);
            state.user_agent = p.options.user_agent;
            state.initialization_script = p.options.initialization_script;
            state.guard_decisions = p.guard_decisions;
            state.evaluated_scripts = p.evaluated_scripts;
            return state;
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
                for (auto& [label, rec] : windows_) deliver_event(rec->view, event, text);
            }))
            return error("the window shell has stopped");
        return ok();
    }

    Result<void> emit_to(const std::string& window_label, const std::string& event,
                         const nlohmann::ordered_json& payload) override {
        PM_TRY_VOID(check_event_name(event));
        auto text = dump_compact(payload);
        if (!queue_->post([this, window_label, event, text] {
                if (auto* rec = find_window(window_label)) deliver_event(rec->view, event, text);
            }))
            return error("the window shell has stopped");
        return ok();
    }

    ListenerId listen(const std::string& event, EventListener listener) override {
        return listeners_.add(event, std::move(listener));
    }

    void unlisten(ListenerId id) override { listeners_.remove(id); }

    // ---- Menus
    Result<void> set_app_menu(std::vector<MenuItem> menu) override {
        for (const auto& item : menu_items(menu)) {
            if (item.accelerator.empty()) continue;
            auto shortcut = parse_shortcut(item.accelerator);
            if (!shortcut) return error("menu item " + item.id + ": " + shortcut.error());
            if (auto text = gtk::accelerator_text(*shortcut); !text) return error("menu item " + item.id + ": " + text.error());
        }
        handlers_.set_menu(std::move(menu));
        for (auto& [label, rec] : windows_) install_accelerators(*rec);
        return ok();
    }

    // ---- Add-on facilities
    Result<InstanceRole> register_single_instance(const fs::path& data_dir, SecondInstanceHandler handler) override {
        auto claim = PM_TRY(claim_single_instance_for(*this, data_dir, std::move(handler)));
        register_plugin(PluginKind::SingleInstance);
        single_instance_ = std::move(claim.listener);
        return claim.role;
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
                if (rec->page == page) deliver_event(rec->view, event, text);
        });
    }

private:
    template <class F>
    void locked(F&& fn) {
        std::lock_guard lock(mutex_);
        fn();
    }

    // What a panel operation means for its GTK window: an undecorated window above the others on
    // every workspace, off the taskbar and pager, that takes the keyboard only when allowed.
    void panel_window(const std::string& label, const std::string& operation) {
        (void)with_window(label, [operation](WindowRecord& w) {
            auto* win = GTK_WINDOW(w.window);
            if (operation.rfind("to_panel", 0) == 0) {
                bool key = operation == "to_panel key";
                gtk_window_set_decorated(win, FALSE);
                gtk_window_set_keep_above(win, TRUE);
                gtk_window_stick(win);
                gtk_window_set_skip_taskbar_hint(win, TRUE);
                gtk_window_set_skip_pager_hint(win, TRUE);
                gtk_window_set_accept_focus(win, key);
                gtk_window_set_focus_on_map(win, FALSE);
            } else if (operation == "show") {
                gtk_widget_show(w.window);
                if (auto* gdk = gtk_widget_get_window(w.window)) gdk_window_raise(gdk);
            } else if (operation == "show_and_make_key") {
                gtk_widget_show(w.window);
                gtk_window_present(win);
            } else if (operation == "hide") {
                gtk_widget_hide(w.window);
            } else if (operation.rfind("alpha ", 0) == 0) {
                gtk_widget_set_opacity(w.window, std::strtod(operation.c_str() + 6, nullptr));
            }
        });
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

    static void add_script(WebKitUserContentManager* content, const std::string& source) {
        if (source.empty()) return;
        WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }

    // A view of the front end: the bridge and both initialisation scripts in its top frame, its own
    // user content manager (so a message names its view), sharing a web process with the other
    // views of the front end.
    WebKitWebView* own_view(const std::string& label, const std::string& window_script, ViewTag* tag) {
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        add_script(content, gtk::bridge_script(label));
        add_script(content, init_script_);
        add_script(content, window_script);
        g_signal_connect(content, (std::string("script-message-with-reply-received::") + gtk::kMessageHandler).c_str(),
                         G_CALLBACK(&GtkShellImpl::on_script_message), tag);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, gtk::kMessageHandler, nullptr);
        WebKitSettings* view_settings = webkit_settings_new();
        webkit_settings_set_enable_developer_extras(view_settings, g_getenv("PELLOMARIX_DEVTOOLS") != nullptr);
        webkit_settings_set_enable_write_console_messages_to_stdout(view_settings, g_getenv("PELLOMARIX_DEVTOOLS") != nullptr);
        WebKitWebView* related = windows_.empty() ? nullptr : windows_.begin()->second->view;
        GObject* view = related ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                                        content, "settings", view_settings, nullptr))
                                : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                                        content, "settings", view_settings, nullptr));
        g_object_unref(content);
        g_object_unref(view_settings);
        connect_view(WEBKIT_WEB_VIEW(view), tag);
        // Files dropped onto the front end become reachable; WebKit still hands the page its drop.
        g_signal_connect(view, "drag-data-received", G_CALLBACK(&GtkShellImpl::on_drag_data), tag);
        g_signal_connect(view, "drag-drop", G_CALLBACK(&GtkShellImpl::on_drag_drop), tag);
        return WEBKIT_WEB_VIEW(view);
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

    void deliver_event(WebKitWebView* view, const std::string& event, const std::string& payload_text) {
        if (!g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr)) return;
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(event.c_str()));
        g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload_text.c_str()));
        auto body = gtk::event_delivery_body();
        webkit_web_view_call_async_javascript_function(view, body.data(), static_cast<gssize>(body.size()),
                                                       g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr,
                                                       nullptr);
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

    void apply_background(WindowRecord& w, std::uint32_t rgba) {
        auto colour = rgba_of(rgba);
        webkit_web_view_set_background_color(w.view, &colour);
        if (!w.css) {
            w.css = gtk_css_provider_new();
            gtk_style_context_add_provider(gtk_widget_get_style_context(w.window), GTK_STYLE_PROVIDER(w.css),
                                           GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        }
        char css[128];
        g_snprintf(css, sizeof css, "window { background-color: rgba(%u,%u,%u,%.4f); }", (rgba >> 24) & 0xff,
                   (rgba >> 16) & 0xff, (rgba >> 8) & 0xff, (rgba & 0xff) / 255.0);
        gtk_css_provider_load_from_data(w.css, css, -1, nullptr);
    }

    // ---- Menus: the application menu's accelerators work in every window; no menu bar is drawn.
    struct AccelTarget {
        GtkShellImpl* shell;
        std::string id;
    };

    void install_accelerators(WindowRecord& w) {
        if (w.accel) {
            gtk_window_remove_accel_group(GTK_WINDOW(w.window), w.accel);
            g_object_unref(w.accel);
        }
        w.accel = gtk_accel_group_new();
        gtk_window_add_accel_group(GTK_WINDOW(w.window), w.accel);
        for (const auto& item : menu_items(handlers_.menu())) {
            if (item.accelerator.empty() || !item.enabled) continue;
            auto shortcut = parse_shortcut(item.accelerator);
            if (!shortcut) continue;
            auto text = gtk::accelerator_text(*shortcut);
            if (!text) continue;
            guint key = 0;
            GdkModifierType mods{};
            gtk_accelerator_parse(text->c_str(), &key, &mods);
            if (!key) continue;
            auto* target = new AccelTarget{this, item.id};
            GClosure* closure = g_cclosure_new(G_CALLBACK(&GtkShellImpl::on_accel), target,
                                               [](gpointer data, GClosure*) { delete static_cast<AccelTarget*>(data); });
            gtk_accel_group_connect(w.accel, key, mods, GTK_ACCEL_VISIBLE, closure);
        }
    }

    static gboolean on_accel(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
        auto* target = static_cast<AccelTarget*>(data);
        target->shell->activate_menu_item(target->id);
        return TRUE;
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
        JSCContext* js = jsc_value_get_context(value);
        // WebKit lends message values one context, which it drops after a quiet second unless
        // someone else holds it; its JavaScript VM then goes down, and in the sanitized build that
        // teardown fails UBSan's vptr check inside JavaScriptCore (built without RTTI). Held for
        // the process's life, the context stays and WebKit keeps using it.
        static JSCContext* const kept_context = JSC_CONTEXT(g_object_ref(js));
        (void)kept_context;
        auto transport = message_reply(queue_, reply, js);
        if (!rec || rec->tag != tag) {
            transport("{\"ok\":false,\"error\":\"the window is gone\"}");
            return;
        }
        char* json = jsc_value_to_json(value, 0);
        std::string text = json ? json : "null";
        g_free(json);
        std::string url;
        if (const char* uri = webkit_web_view_get_uri(rec->view)) url = uri;
        route_page_message(*this, text, PageSender{tag->label, origin_of(url), is_own_frontend(url), rec->page},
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

    // ---- Schemes
    static void on_frontend_request(WebKitURISchemeRequest* request, gpointer data) {
        static_cast<GtkShellImpl*>(data)->serve_frontend(request);
    }

    void serve_frontend(WebKitURISchemeRequest* request) {
        auto* view = webkit_uri_scheme_request_get_web_view(request);
        auto* tag = tag_of(view);
        auto parts = split_url(webkit_uri_scheme_request_get_uri(request));
        auto answer = [&](SchemeResponse response) { finish_scheme(request, view, std::move(response)); };
        // Only the shell's own views see the front end; a pane asking gets nothing.
        if (!tag || tag->pane || !tag_live(tag)) return answer(text_response(403, "forbidden"));
        if (parts.host != "localhost") return answer(text_response(404, "not found"));
        std::string method = webkit_uri_scheme_request_get_http_method(request) ? webkit_uri_scheme_request_get_http_method(request) : "GET";
        if (method != "GET" && method != "HEAD") return answer(text_response(405, "method not allowed"));
        AssetProvider provider;
        {
            std::lock_guard lock(mutex_);
            provider = assets_;
        }
        auto asset = provider ? provider(parts.path) : std::nullopt;
        if (!asset) return answer(text_response(404, "not found"));
        SchemeResponse response;
        response.headers = asset->headers;
        response.headers.emplace_back("Content-Type", asset->content_type.empty() ? "application/octet-stream" : asset->content_type);
        if (asset->content_type.rfind("text/html", 0) == 0) response.headers.emplace_back("Cache-Control", "no-store");
        if (method == "GET") response.body = std::move(asset->bytes);
        answer(std::move(response));
    }

    static void on_custom_request(WebKitURISchemeRequest* request, gpointer data) {
        static_cast<GtkShellImpl*>(data)->serve_custom(request);
    }

    void serve_custom(WebKitURISchemeRequest* request) {
        auto* view = webkit_uri_scheme_request_get_web_view(request);
        auto* tag = tag_of(view);
        // A pane shows somebody else's site: the program's schemes are not for it.
        if (!tag || tag->pane || !tag_live(tag)) return finish_scheme(request, view, text_response(403, "forbidden"));
        SchemeRequest out;
        out.scheme = webkit_uri_scheme_request_get_scheme(request);
        std::shared_ptr<SchemeHandler> handler;
        {
            std::lock_guard lock(mutex_);
            if (auto it = schemes_.find(out.scheme); it != schemes_.end()) handler = it->second;
        }
        if (!handler) return finish_scheme(request, view, text_response(404, "unknown scheme: " + out.scheme));
        std::string uri = webkit_uri_scheme_request_get_uri(request);
        auto parts = split_url(uri);
        out.method = webkit_uri_scheme_request_get_http_method(request) ? webkit_uri_scheme_request_get_http_method(request) : "GET";
        out.path = parts.path;
        out.query = parts.query;
        out.uri = out.scheme + "://" + (parts.host.empty() ? std::string("localhost") : parts.host) + parts.path +
                  (parts.query.empty() ? "" : "?" + parts.query);
        if (auto* headers = webkit_uri_scheme_request_get_http_headers(request)) {
            soup_message_headers_foreach(
                headers,
                [](const char* name, const char* value, gpointer list) {
                    static_cast<Headers*>(list)->emplace_back(name, value);
                },
                &out.headers);
        }
        if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
            out.body = read_stream(body);
            g_object_unref(body);
            if (out.body.size() > kMaxSchemeBody) return finish_scheme(request, view, text_response(413, "request body too large"));
        }
        out.window_label = tag->label;
        auto pending = std::make_shared<PendingScheme>(request, view);
        SchemeResponder respond = [pending](SchemeResponse response) {
            if (pending->done.exchange(true)) return;
            gtk::post_to_main_context([pending, response = std::move(response)]() mutable {
                auto* alive = static_cast<WebKitWebView*>(g_weak_ref_get(&pending->view));
                finish_scheme(pending->request, alive, std::move(response));
                if (alive) g_object_unref(alive);
            });
        };
        (*handler)(std::move(out), std::move(respond));
    }

    // ---- Navigation
    bool guard(ViewTag* tag, const std::string& url, bool main_frame) {
        NavigationGuard hook;
        std::string window_label = tag->label;
        if (tag->pane) {
            auto* p = find_pane(tag->label);
            if (!p || p->tag != tag) return false;
            hook = p->options.navigation_guard;
            window_label = p->options.window_label;
        } else {
            auto* w = find_window(tag->label);
            if (!w || w->tag != tag) return false;
            hook = w->options.navigation_guard;
        }
        bool allowed = hook ? hook(NavigationRequest{window_label, tag->label, url, main_frame}) : true;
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
        NewWindowHandler hook;
        std::string window_label = tag->label;
        if (tag->pane) {
            if (auto* p = self->find_pane(tag->label); p && p->tag == tag) {
                hook = p->options.new_window_handler;
                window_label = p->options.window_label;
            }
        } else if (auto* w = self->find_window(tag->label); w && w->tag == tag) {
            hook = w->options.new_window_handler;
        }
        if (hook) (void)hook(NavigationRequest{window_label, tag->label, uri ? uri : "", true});
        return nullptr;
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* tag = static_cast<ViewTag*>(data);
        auto* self = tag->shell;
        if (event == WEBKIT_LOAD_COMMITTED && !tag->pane && self->tag_live(tag)) self->new_page(*self->find_window(tag->label));
        if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
        if (!self->tag_live(tag)) return;
        PageLoadHandler hook;
        std::string window_label = tag->label;
        if (tag->pane) {
            auto* p = self->find_pane(tag->label);
            hook = p->options.page_load_handler;
            window_label = p->options.window_label;
        } else {
            hook = self->find_window(tag->label)->options.page_load_handler;
        }
        if (!hook) return;
        const char* uri = webkit_web_view_get_uri(view);
        hook(PageLoadEvent{window_label, tag->label, uri ? uri : "",
                           event == WEBKIT_LOAD_STARTED ? PageLoadStage::Started : PageLoadStage::Finished});
    }

    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
        auto* tag = static_cast<ViewTag*>(data);
        auto* self = tag->shell;
        if (!self->tag_live(tag)) return;
        self->handlers_.web_content_terminated(tag->label);
    }

    // ---- Drops: WebKit may fetch a drag's data before the drop (while it moves) or after it;
    // the paths are taken once both the data and the drop are there.
    struct PendingDrop {
        const void* context = nullptr;
        std::optional<std::vector<std::string>> paths;
        std::optional<Position> dropped_at;
    };

    static void on_drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                             gpointer tag_data) {
        auto* tag = static_cast<ViewTag*>(tag_data);
        auto& pending = tag->shell->pending_drop_;
        if (pending.context != context) pending = PendingDrop{context, std::nullopt, std::nullopt};
        std::vector<std::string> paths;
        if (gchar** uris = gtk_selection_data_get_uris(data)) {
            for (gchar** uri = uris; *uri; ++uri) {
                if (gchar* file = g_filename_from_uri(*uri, nullptr, nullptr)) {
                    paths.emplace_back(file);
                    g_free(file);
                }
            }
            g_strfreev(uris);
        }
        pending.paths = std::move(paths);
        tag->shell->take_drop(tag);
    }

    static gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint, gpointer tag_data) {
        auto* tag = static_cast<ViewTag*>(tag_data);
        auto& pending = tag->shell->pending_drop_;
        if (pending.context != context) pending = PendingDrop{context, std::nullopt, std::nullopt};
        pending.dropped_at = Position{double(x), double(y)};
        tag->shell->take_drop(tag);
        return FALSE;  // WebKit goes on with the drop
    }

    void take_drop(ViewTag* tag) {
        if (!pending_drop_.paths || !pending_drop_.dropped_at || !tag_live(tag)) return;
        auto paths = std::move(*pending_drop_.paths);
        auto at = *pending_drop_.dropped_at;
        pending_drop_ = PendingDrop{};
        accept_dropped_paths(*this, tag->label, paths, at);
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
    PendingDrop pending_drop_;

    mutable std::mutex mutex_;
    std::set<std::string> window_labels_;
    AssetProvider assets_;
    std::map<std::string, std::shared_ptr<SchemeHandler>> schemes_;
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

} // namespace

Result<std::unique_ptr<GtkShell>> GtkShell::start(GtkShellSettings settings) {
    auto shell = std::make_unique<GtkShellImpl>(std::move(settings));
    PM_TRY_VOID(shell->start());
    return std::unique_ptr<GtkShell>(std::move(shell));
}

} // namespace pm::shell
