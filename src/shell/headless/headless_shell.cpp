#include "shell/headless/headless_shell.hpp"

#include "core/app_handle.hpp"
#include "net/http_server.hpp"
#include "pm/base64.hpp"
#include "pm/crypto.hpp"
#include "pm/ids.hpp"
#include "pm/json.hpp"
#include "runtime/runtime.hpp"
#include "shell/headless/page_bridge.hpp"
#include "shell/plugin_calls.hpp"
#include "shell/recording_plugins.hpp"
#include "shell/single_instance.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace pm::shell {

namespace fs = std::filesystem;
using pm::Json;
using runtime::awaitable;

namespace {

constexpr auto kSchemeTimeout = std::chrono::seconds(60);
constexpr std::string_view kIpcPath = "/__pm/ipc";
constexpr std::string_view kSchemePrefix = "/__pm/scheme/";

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump(const OrderedJson& value) { return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

std::optional<std::string> cookie_value(const net::HttpRequest& request, std::string_view name) {
    for (const auto& header : net::find_headers(request.headers, "Cookie")) {
        std::string_view rest = header;
        while (!rest.empty()) {
            auto end = rest.find(';');
            auto pair = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
            while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
            auto eq = pair.find('=');
            if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
        }
    }
    return std::nullopt;
}

bool is_html(std::string_view content_type) {
    return content_type.substr(0, 9) == "text/html";
}

// One page's WebSocket, with an outbox so messages leave in the order they were queued.
struct Page {
    std::uint64_t id = 0;
    std::string window_label;
    std::shared_ptr<net::WebSocketConnection> socket;
    std::mutex mutex;
    std::deque<std::string> outbox;
    bool draining = false;
    bool closed = false;
};

awaitable<void> drain_page(std::shared_ptr<Page> page) {
    for (;;) {
        std::string next;
        {
            std::lock_guard lock(page->mutex);
            if (page->outbox.empty() || page->closed) {
                page->draining = false;
                page->outbox.clear();
                co_return;
            }
            next = std::move(page->outbox.front());
            page->outbox.pop_front();
        }
        auto sent = co_await page->socket->send(std::move(next));
        if (!sent) {
            std::lock_guard lock(page->mutex);
            page->closed = true;
        }
    }
}

void send_to_page(const std::shared_ptr<Page>& page, std::string text) {
    {
        std::lock_guard lock(page->mutex);
        if (page->closed) return;
        page->outbox.push_back(std::move(text));
        if (page->draining) return;
        page->draining = true;
    }
    runtime::spawn(drain_page(page), "headless-page-send");
}

awaitable<void> close_socket(std::shared_ptr<net::WebSocketConnection> socket) { co_await socket->close(); }

// The reply route of one call: answered at most once; a call dropped unanswered still gets an
// error, so no page waits forever on a promise.
struct ReplyRoute {
    std::weak_ptr<Page> page;
    Json id;
    std::string command;
    std::atomic<bool> used{false};

    void send(const ipc::Reply& reply) {
        if (used.exchange(true)) return;
        auto target = page.lock();
        if (!target) return;
        std::string text = "{\"id\":" + dump(id);
        switch (reply.kind) {
        case ipc::Reply::Kind::Ok:
            text += ",\"ok\":true,\"result\":" + (reply.value ? dump(*reply.value) : std::string("null"));
            break;
        case ipc::Reply::Kind::Error:
            text += ",\"ok\":false,\"error\":" + (reply.value ? dump(*reply.value) : std::string("null"));
            break;
        case ipc::Reply::Kind::Bytes:
            text += ",\"ok\":true,\"bytes\":\"" + pm::base64_encode(reply.bytes) + "\"";
            break;
        }
        text += "}";
        send_to_page(target, std::move(text));
    }

    ~ReplyRoute() {
        if (!used.load()) send(ipc::Reply::error_text("Command " + command + " was dropped without a reply"));
    }
};

// SIGINT and SIGTERM reach the shell through a pipe; the handler does nothing else.
std::atomic<int> g_signal_pipe_write{-1};
extern "C" void on_exit_signal(int signo) {
    int fd = g_signal_pipe_write.load();
    if (fd >= 0) {
        unsigned char byte = static_cast<unsigned char>(signo);
        [[maybe_unused]] auto n = ::write(fd, &byte, 1);
    }
}

struct WindowRecord {
    WindowOptions options;
    WindowState state;
};

struct WebviewRecord {
    WebviewOptions options;
    WebviewState state;
};

class HeadlessShellImpl;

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

class HeadlessShellImpl final : public HeadlessShell, public PluginHost {
public:
    explicit HeadlessShellImpl(HeadlessSettings settings)
        : settings_(std::move(settings)),
          token_(pm::random_token(24)),
          process_([this](int code) { request_exit(code); }),
          shortcuts_([this](std::function<void()> fn) { run_on_main_thread(std::move(fn)); }),
          tray_([this](std::function<void()> fn) { run_on_main_thread(std::move(fn)); }),
          link_(std::make_shared<AppHandleLink>()) {
        link_->shell = this;
        panels_.set_window_lookup([this](const std::string& label) { return has_window(label); });
    }

    ~HeadlessShellImpl() override { stop(); }

    Result<void> start() {
        runtime::start();
        server_ = std::make_unique<net::HttpServer>();
        server_->set_filter([this](const net::HttpRequest& request) { return filter(request); });
        server_->websocket_route(std::string(kIpcPath), [this](std::shared_ptr<net::WebSocketConnection> socket) {
            return serve_page_socket(std::move(socket));
        });
        server_->route_prefix("*", std::string(kSchemePrefix), [this](net::HttpRequest& request) {
            return serve_scheme(request);
        });
        server_->set_fallback([this](net::HttpRequest& request) { return serve_frontend(request); });
        port_ = PM_TRY(server_->start());
        origin_ = "http://127.0.0.1:" + std::to_string(port_);
        cookie_name_ = "pm_token_" + std::to_string(port_);
        if (settings_.handle_signals) install_signal_handlers();
        return ok();
    }

    // ---- HeadlessShell
    std::uint16_t port() const override { return port_; }
    const std::string& token() const override { return token_; }
    std::string address() const override { return origin_ + "/?token=" + token_; }

    std::string window_address(const std::string& label) const override {
        std::string url;
        {
            std::lock_guard lock(mutex_);
            auto it = windows_.find(label);
            url = frontend_url(it == windows_.end() ? std::string("index.html") : it->second.options.url);
        }
        std::string fragment;
        if (auto hash = url.find('#'); hash != std::string::npos) {
            fragment = url.substr(hash);
            url.resize(hash);
        }
        url += url.find('?') == std::string::npos ? '?' : '&';
        url += "token=" + token_ + "&window=" + label;
        return url + fragment;
    }

    std::size_t connected_pages(const std::string& label) const override {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& [id, page] : pages_) n += page->window_label == label;
        return n;
    }

    void stop() override {
        if (stopped_.exchange(true)) return;
        {
            std::lock_guard lock(link_->mutex);
            link_->shell = nullptr;
        }
        restore_signal_handlers();
        single_instance_.reset();
        std::vector<std::shared_ptr<Page>> pages;
        {
            std::lock_guard lock(mutex_);
            for (auto& [id, page] : pages_) pages.push_back(page);
            pages_.clear();
        }
        for (auto& page : pages) {
            std::lock_guard lock(page->mutex);
            page->closed = true;
        }
        // Work nobody will run any more: dropping it ends the waits of scheme requests at once.
        std::deque<std::function<void()>> abandoned;
        {
            std::lock_guard lock(loop_mutex_);
            abandoned.swap(tasks_);
        }
        abandoned.clear();
        if (server_) server_->stop_blocking();
        remove_address_file();
    }

    // ---- Shell: set-up
    std::string_view kind() const override { return "headless"; }
    void set_asset_provider(AssetProvider provider) override { locked([&] { asset_provider_ = std::move(provider); }); }
    void set_initialization_script(std::string script) override { locked([&] { init_script_ = std::move(script); }); }
    void set_authoriser(Authoriser authoriser) override { locked([&] { authoriser_ = std::move(authoriser); }); }
    void set_dispatcher(Dispatcher dispatcher) override { locked([&] { dispatcher_ = std::move(dispatcher); }); }

    Result<void> register_uri_scheme(const std::string& scheme, SchemeHandler handler) override {
        if (scheme.empty() || scheme.find_first_of("/:?#") != std::string::npos) return error("invalid URI scheme name: " + scheme);
        std::lock_guard lock(mutex_);
        if (schemes_.count(scheme)) return error("URI scheme already registered: " + scheme);
        schemes_[scheme] = std::make_shared<SchemeHandler>(std::move(handler));
        return ok();
    }

    std::string frontend_origin() const override { return origin_; }

    std::string frontend_url(std::string_view path) const override {
        if (path.find("://") != std::string_view::npos) return std::string(path);
        while (!path.empty() && path.front() == '/') path.remove_prefix(1);
        return origin_ + "/" + std::string(path);
    }

    void set_run_event_handler(RunEventHandler h) override { locked([&] { run_event_ = std::move(h); }); }
    void set_window_event_handler(WindowEventHandler h) override { locked([&] { window_event_ = std::move(h); }); }
    void set_menu_event_handler(MenuEventHandler h) override { locked([&] { menu_event_ = std::move(h); }); }
    void set_web_content_terminated_handler(std::function<void(const std::string&)> h) override {
        locked([&] { web_content_terminated_ = std::move(h); });
    }

    // ---- Run loop
    int run() override {
        main_thread_ = std::this_thread::get_id();
        publish_address();
        {
            std::lock_guard lock(loop_mutex_);
            tasks_.push_front([this] {
                RunEvent ready{RunEvent::Kind::Ready, std::nullopt, false};
                fire_run_event(ready);
            });
        }
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(loop_mutex_);
                loop_cv_.wait(lock, [this] { return !tasks_.empty() || exit_accepted_; });
                if (exit_accepted_) break;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
        RunEvent exit{RunEvent::Kind::Exit, exit_code_, false};
        fire_run_event(exit);
        stop();
        return exit_code_;
    }

    void request_exit(std::optional<int> code) override {
        run_on_main_thread([this, code] { handle_exit_request(code); });
    }

    void run_on_main_thread(std::function<void()> fn) override {
        {
            std::lock_guard lock(loop_mutex_);
            tasks_.push_back(std::move(fn));
        }
        loop_cv_.notify_one();
    }

    bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_.load(); }

    // ---- Windows
    Result<void> create_window(WindowOptions options) override {
        if (options.label.empty()) return error("a window needs a label");
        bool focus = false;
        std::string label = options.label;
        {
            std::lock_guard lock(mutex_);
            if (windows_.count(options.label)) return error("a window with label " + options.label + " already exists");
            WindowState state;
            state.label = options.label;
            state.url = frontend_url(options.url);
            state.title = options.title;
            state.inner_size = options.inner_size;
            state.outer_size = options.inner_size;
            auto position = options.position.value_or(Position{(1920 - options.inner_size.width) / 2,
                                                               (1080 - options.inner_size.height) / 2});
            state.inner_position = position;
            state.outer_position = position;
            state.visible = options.visible;
            state.decorations = options.decorations;
            state.resizable = options.resizable;
            focus = options.visible && options.focused;
            windows_.emplace(label, WindowRecord{std::move(options), std::move(state)});
        }
        if (focus) PM_TRY_VOID(focus_window(label));
        return ok();
    }

    bool has_window(const std::string& label) const override {
        std::lock_guard lock(mutex_);
        return windows_.count(label) > 0;
    }

    std::vector<std::string> window_labels() const override {
        std::lock_guard lock(mutex_);
        std::vector<std::string> labels;
        for (const auto& [label, record] : windows_) labels.push_back(label);
        return labels;
    }

    Result<WindowState> window_state(const std::string& label) const override {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return error(no_window(label));
        return it->second.state;
    }

    Result<void> show_window(const std::string& label) override {
        return change_window(label, [](WindowRecord& w) { w.state.visible = true; });
    }

    Result<void> hide_window(const std::string& label) override {
        PM_TRY_VOID(change_window(label, [](WindowRecord& w) { w.state.visible = false; }));
        bool was_focused = false;
        {
            std::lock_guard lock(mutex_);
            if (focused_ == label) {
                focused_.reset();
                if (auto it = windows_.find(label); it != windows_.end()) it->second.state.focused = false;
                was_focused = true;
            }
        }
        if (was_focused) fire_window_event(WindowEvent::Kind::Focused, label, false);
        return ok();
    }

    Result<void> focus_window(const std::string& label) override {
        std::optional<std::string> previous;
        {
            std::lock_guard lock(mutex_);
            auto it = windows_.find(label);
            if (it == windows_.end()) return error(no_window(label));
            if (focused_ == label) return ok();
            previous = focused_;
            if (previous)
                if (auto before = windows_.find(*previous); before != windows_.end()) before->second.state.focused = false;
            it->second.state.focused = true;
            it->second.state.minimized = false;
            focused_ = label;
        }
        if (previous) fire_window_event(WindowEvent::Kind::Focused, *previous, false);
        fire_window_event(WindowEvent::Kind::Focused, label, true);
        return ok();
    }

    Result<void> unminimize_window(const std::string& label) override {
        return change_window(label, [](WindowRecord& w) { w.state.minimized = false; });
    }

    Result<void> close_window(const std::string& label) override { return destroy_window(label); }

    Result<void> set_window_size(const std::string& label, Size size) override {
        PM_TRY_VOID(change_window(label, [&](WindowRecord& w) { w.state.inner_size = w.state.outer_size = size; }));
        fire_window_event(WindowEvent::Kind::Resized, label, false);
        return ok();
    }

    Result<void> set_window_position(const std::string& label, Position position) override {
        PM_TRY_VOID(change_window(label, [&](WindowRecord& w) { w.state.inner_position = w.state.outer_position = position; }));
        fire_window_event(WindowEvent::Kind::Moved, label, false);
        return ok();
    }

    Result<void> set_window_title(const std::string& label, const std::string& title) override {
        return change_window(label, [&](WindowRecord& w) { w.state.title = title; });
    }

    Result<void> set_window_background(const std::string& label, std::uint32_t rgba) override {
        return change_window(label, [&](WindowRecord& w) { w.options.background_rgba = rgba; });
    }

    Result<void> navigate_window(const std::string& label, const std::string& url) override {
        NavigationGuard guard;
        {
            std::lock_guard lock(mutex_);
            auto it = windows_.find(label);
            if (it == windows_.end()) return error(no_window(label));
            guard = it->second.options.navigation_guard;
        }
        auto absolute = frontend_url(url);
        if (guard && !guard(NavigationRequest{label, label, absolute, true})) return ok();
        PM_TRY_VOID(change_window(label, [&](WindowRecord& w) { w.state.url = absolute; }));
        Json message{{"navigate", absolute}};
        send_to_window(label, dump(message));
        return ok();
    }

    Result<void> reload_window(const std::string& label) override {
        if (!has_window(label)) return error(no_window(label));
        send_to_window(label, dump(Json{{"reload", true}}));
        return ok();
    }

    // ---- Child web views: records with a history; no page is served for them.
    Result<void> create_webview(WebviewOptions options) override {
        if (options.label.empty()) return error("a web view needs a label");
        std::string label = options.label;
        std::string url = options.url;
        {
            std::lock_guard lock(mutex_);
            if (!windows_.count(options.window_label)) return error(no_window(options.window_label));
            if (webviews_.count(label) || windows_.count(label)) return error("a web view with label " + label + " already exists");
            WebviewState state;
            state.label = label;
            state.window_label = options.window_label;
            state.position = options.position;
            state.size = options.size;
            state.visible = true;
            state.user_agent = options.user_agent;
            state.initialization_script = options.initialization_script;
            webviews_.emplace(label, WebviewRecord{std::move(options), std::move(state)});
        }
        return load_in_webview(label, url, /*push=*/true);
    }

    bool has_webview(const std::string& label) const override {
        std::lock_guard lock(mutex_);
        return webviews_.count(label) > 0;
    }

    Result<WebviewState> webview_state(const std::string& label) const override {
        std::lock_guard lock(mutex_);
        auto it = webviews_.find(label);
        if (it == webviews_.end()) return error(no_webview(label));
        return it->second.state;
    }

    Result<void> navigate_webview(const std::string& label, const std::string& url) override {
        if (!has_webview(label)) return error(no_webview(label));
        return load_in_webview(label, url, true);
    }

    Result<void> reload_webview(const std::string& label) override {
        std::string url;
        {
            std::lock_guard lock(mutex_);
            auto it = webviews_.find(label);
            if (it == webviews_.end()) return error(no_webview(label));
            url = it->second.state.url;
        }
        fire_page_load_for_webview(label, url);
        return ok();
    }

    Result<void> webview_go_back(const std::string& label) override { return step_history(label, -1); }
    Result<void> webview_go_forward(const std::string& label) override { return step_history(label, +1); }

    Result<void> set_webview_bounds(const std::string& label, Position position, Size size) override {
        return change_webview(label, [&](WebviewRecord& w) {
            w.state.position = position;
            w.state.size = size;
        });
    }
    Result<void> set_webview_position(const std::string& label, Position position) override {
        return change_webview(label, [&](WebviewRecord& w) { w.state.position = position; });
    }
    Result<void> set_webview_size(const std::string& label, Size size) override {
        return change_webview(label, [&](WebviewRecord& w) { w.state.size = size; });
    }
    Result<void> show_webview(const std::string& label) override {
        return change_webview(label, [](WebviewRecord& w) { w.state.visible = true; });
    }
    Result<void> hide_webview(const std::string& label) override {
        return change_webview(label, [](WebviewRecord& w) { w.state.visible = false; });
    }
    Result<void> close_webview(const std::string& label) override {
        std::lock_guard lock(mutex_);
        if (webviews_.erase(label) == 0) return error(no_webview(label));
        return ok();
    }
    // No script engine runs here: the script is recorded, and the two history steps the panes
    // use take effect as a page would make them.
    Result<void> eval_in_webview(const std::string& label, const std::string& script) override {
        PM_TRY_VOID(change_webview(label, [&](WebviewRecord& w) { w.state.evaluated_scripts.push_back(script); }));
        if (script == "window.history.back()") return step_history(label, -1);
        if (script == "window.history.forward()") return step_history(label, +1);
        return ok();
    }

    Result<bool> page_navigates(const std::string& label, const std::string& url, bool main_frame) override {
        if (main_frame) {
            PM_TRY_VOID(load_in_webview(label, url, true));
            auto state = PM_TRY(webview_state(label));
            return !state.guard_decisions.empty() && state.guard_decisions.back().allowed;
        }
        return guard_webview(label, url, false);
    }

    Result<bool> page_opens_window(const std::string& label, const std::string& url) override {
        auto hook = PM_TRY(webview_hook(label, &WebviewOptions::new_window_handler));
        // The shell never opens a window itself, whatever the handler answers.
        return hook.call ? hook.call(NavigationRequest{hook.window_label, label, url, true}) : false;
    }

    // ---- Events
    Result<void> emit_all(const std::string& event, const nlohmann::ordered_json& payload) override {
        auto text = event_message(event, payload);
        for (auto& page : pages_where([](const Page&) { return true; })) send_to_page(page, text);
        return ok();
    }

    Result<void> emit_to(const std::string& label, const std::string& event, const nlohmann::ordered_json& payload) override {
        send_to_window(label, event_message(event, payload));
        return ok();
    }

    ListenerId listen(const std::string& event, EventListener listener) override {
        std::lock_guard lock(mutex_);
        auto id = next_listener_++;
        listeners_[id] = {event, std::make_shared<EventListener>(std::move(listener))};
        return id;
    }

    void unlisten(ListenerId id) override {
        std::lock_guard lock(mutex_);
        listeners_.erase(id);
    }

    // ---- Menus
    Result<void> set_app_menu(std::vector<MenuItem> menu) override {
        std::lock_guard lock(mutex_);
        menu_ = std::move(menu);
        return ok();
    }

    // ---- Facilities
    Result<InstanceRole> register_single_instance(const fs::path& data_dir, SecondInstanceHandler handler) override {
        auto shared = std::make_shared<SecondInstanceHandler>(std::move(handler));
        auto claim = PM_TRY(claim_single_instance(single_instance_socket_path(data_dir), current_launch(),
                                                  [this, shared](SecondInstance second) {
                                                      run_on_main_thread([shared, second = std::move(second)] {
                                                          if (*shared) (*shared)(second);
                                                      });
                                                  }));
        register_plugin(PluginKind::SingleInstance);
        single_instance_ = std::move(claim.listener);
        return claim.role;
    }

    void register_plugin(PluginKind kind) override {
        std::lock_guard lock(mutex_);
        for (auto k : plugins_)
            if (k == kind) return;
        plugins_.push_back(kind);
    }

    std::vector<PluginKind> registered_plugins() const override {
        std::lock_guard lock(mutex_);
        return plugins_;
    }

    FileSystemScope& file_system() override { return scope_; }
    Dialogs& dialogs() override { return dialogs_; }
    ShellOpener& opener() override { return opener_; }
    Updater& updater() override { return updater_; }
    ProcessControl& process() override { return process_; }
    Notifications& notifications() override { return notifications_; }
    Autostart& autostart() override { return autostart_; }
    GlobalShortcuts& global_shortcuts() override { return shortcuts_; }
    Panels& panels() override { return panels_; }
    Tray& tray() override { return tray_; }

    std::shared_ptr<core::AppHandle> app_handle() override { return link_; }

    // ---- PluginHost
    Shell& host_shell() override { return *this; }
    bool plugin_registered(PluginKind kind) const override {
        std::lock_guard lock(mutex_);
        for (auto k : plugins_)
            if (k == kind) return true;
        return false;
    }
    void deliver_page_event(PageEvent event) override { dispatch_page_event(std::move(event)); }

private:
    template <class F>
    void locked(F&& fn) {
        std::lock_guard lock(mutex_);
        fn();
    }

    static std::string no_window(const std::string& label) { return "window not found: " + label; }
    static std::string no_webview(const std::string& label) { return "webview not found: " + label; }

    Result<void> change_window(const std::string& label, const std::function<void(WindowRecord&)>& fn) {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return error(no_window(label));
        fn(it->second);
        return ok();
    }

    Result<void> change_webview(const std::string& label, const std::function<void(WebviewRecord&)>& fn) {
        std::lock_guard lock(mutex_);
        auto it = webviews_.find(label);
        if (it == webviews_.end()) return error(no_webview(label));
        fn(it->second);
        return ok();
    }

    // A pane's hook and its window, copied out: hooks run without the shell's lock.
    struct WebviewHook {
        NavigationGuard call;
        std::string window_label;
    };
    Result<WebviewHook> webview_hook(const std::string& label, NavigationGuard WebviewOptions::*which) {
        std::lock_guard lock(mutex_);
        auto it = webviews_.find(label);
        if (it == webviews_.end()) return error(no_webview(label));
        return WebviewHook{it->second.options.*which, it->second.state.window_label};
    }

    // Asks the pane's guard and records its answer.
    Result<bool> guard_webview(const std::string& label, const std::string& url, bool main_frame) {
        auto hook = PM_TRY(webview_hook(label, &WebviewOptions::navigation_guard));
        bool allowed = !hook.call || hook.call(NavigationRequest{hook.window_label, label, url, main_frame});
        (void)change_webview(label, [&](WebviewRecord& w) { w.state.guard_decisions.push_back({url, main_frame, allowed}); });
        return allowed;
    }

    Result<void> load_in_webview(const std::string& label, const std::string& url, bool push) {
        if (!PM_TRY(guard_webview(label, url, true))) return ok();
        PM_TRY_VOID(change_webview(label, [&](WebviewRecord& w) {
            if (push) {
                auto& history = w.state.history;
                if (!history.empty()) history.resize(w.state.history_index + 1);
                history.push_back(url);
                w.state.history_index = history.size() - 1;
            }
            w.state.url = url;
        }));
        fire_page_load_for_webview(label, url);
        return ok();
    }

    Result<void> step_history(const std::string& label, int step) {
        std::string url;
        {
            std::lock_guard lock(mutex_);
            auto it = webviews_.find(label);
            if (it == webviews_.end()) return error(no_webview(label));
            auto& state = it->second.state;
            auto target = static_cast<long>(state.history_index) + step;
            if (target < 0 || target >= static_cast<long>(state.history.size())) return ok();
            url = state.history[static_cast<std::size_t>(target)];
        }
        if (!PM_TRY(guard_webview(label, url, true))) return ok();
        PM_TRY_VOID(change_webview(label, [&](WebviewRecord& w) {
            w.state.history_index = static_cast<std::size_t>(static_cast<long>(w.state.history_index) + step);
            w.state.url = url;
        }));
        fire_page_load_for_webview(label, url);
        return ok();
    }

    void fire_page_load_for_webview(const std::string& label, const std::string& url) {
        PageLoadHandler handler;
        std::string window_label;
        {
            std::lock_guard lock(mutex_);
            auto it = webviews_.find(label);
            if (it == webviews_.end()) return;
            handler = it->second.options.page_load_handler;
            window_label = it->second.state.window_label;
        }
        if (!handler) return;
        handler(PageLoadEvent{window_label, label, url, PageLoadStage::Started});
        handler(PageLoadEvent{window_label, label, url, PageLoadStage::Finished});
    }

    void fire_window_page_load(const std::string& label, const std::string& url, PageLoadStage stage) {
        PageLoadHandler handler;
        {
            std::lock_guard lock(mutex_);
            auto it = windows_.find(label);
            if (it == windows_.end()) return;
            handler = it->second.options.page_load_handler;
        }
        if (handler) handler(PageLoadEvent{label, label, url, stage});
    }

    Result<void> destroy_window(const std::string& label) {
        std::vector<std::shared_ptr<Page>> pages;
        bool was_focused = false;
        {
            std::lock_guard lock(mutex_);
            if (windows_.erase(label) == 0) return error(no_window(label));
            for (auto it = webviews_.begin(); it != webviews_.end();) {
                if (it->second.state.window_label == label) it = webviews_.erase(it);
                else ++it;
            }
            for (auto it = pages_.begin(); it != pages_.end();) {
                if (it->second->window_label == label) {
                    pages.push_back(it->second);
                    it = pages_.erase(it);
                } else {
                    ++it;
                }
            }
            if (focused_ == label) {
                focused_.reset();
                was_focused = true;
            }
        }
        for (auto& page : pages) runtime::spawn(close_socket(page->socket), "headless-page-close");
        if (was_focused) fire_window_event(WindowEvent::Kind::Focused, label, false);
        fire_window_event(WindowEvent::Kind::Destroyed, label, false);
        return ok();
    }

    // A person used the window's close button.
    void person_closes(const std::string& label) {
        if (!has_window(label)) return;
        WindowEvent event{WindowEvent::Kind::CloseRequested, label, false, false};
        WindowEventHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = window_event_;
        }
        if (handler) handler(event);
        if (!event.prevent_close) (void)destroy_window(label);
    }

    void fire_window_event(WindowEvent::Kind kind, const std::string& label, bool focused) {
        WindowEventHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = window_event_;
        }
        if (!handler) return;
        WindowEvent event{kind, label, focused, false};
        handler(event);
    }

    void fire_run_event(RunEvent& event) {
        RunEventHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = run_event_;
        }
        if (handler) handler(event);
    }

    void handle_exit_request(std::optional<int> code) {
        {
            std::lock_guard lock(loop_mutex_);
            if (exit_accepted_) return;
        }
        RunEvent event{RunEvent::Kind::ExitRequested, code, false};
        fire_run_event(event);
        if (event.prevent_exit) return;
        {
            std::lock_guard lock(loop_mutex_);
            exit_accepted_ = true;
            exit_code_ = code.value_or(0);
        }
        loop_cv_.notify_all();
    }

    void activate_menu_item(const std::string& id) {
        std::optional<MenuItem> item;
        MenuEventHandler handler;
        {
            std::lock_guard lock(mutex_);
            item = find_menu_item(menu_, id);
            handler = menu_event_;
        }
        if (!item || !item->enabled) return;
        if (item->kind == MenuItem::Kind::Predefined) {
            if (id == "quit") handle_exit_request(std::nullopt);
            else if (id == "close-window") {
                std::optional<std::string> focused;
                {
                    std::lock_guard lock(mutex_);
                    focused = focused_;
                }
                if (focused) person_closes(*focused);
            } else if (id == "minimize") {
                std::lock_guard lock(mutex_);
                if (focused_)
                    if (auto it = windows_.find(*focused_); it != windows_.end()) it->second.state.minimized = true;
            }
            return;
        }
        if (item->kind == MenuItem::Kind::Normal && handler) handler(id);
    }

    static std::optional<MenuItem> find_menu_item(const std::vector<MenuItem>& items, const std::string& id) {
        for (const auto& item : items) {
            if (item.kind == MenuItem::Kind::Submenu) {
                if (auto found = find_menu_item(item.items, id)) return found;
            } else if ((item.kind == MenuItem::Kind::Normal || item.kind == MenuItem::Kind::Predefined) && item.id == id) {
                return item;
            }
        }
        return std::nullopt;
    }

    void dispatch_page_event(PageEvent event) {
        std::vector<std::shared_ptr<EventListener>> targets;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [id, entry] : listeners_)
                if (entry.first == event.event) targets.push_back(entry.second);
        }
        for (const auto& listener : targets) (*listener)(event);
    }

    static std::string event_message(const std::string& event, const nlohmann::ordered_json& payload) {
        return "{\"event\":" + dump(Json(event)) + ",\"payload\":" + dump(payload) + "}";
    }

    template <class Pred>
    std::vector<std::shared_ptr<Page>> pages_where(Pred pred) const {
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<Page>> out;
        for (const auto& [id, page] : pages_)
            if (pred(*page)) out.push_back(page);
        return out;
    }

    void send_to_window(const std::string& label, const std::string& text) {
        for (auto& page : pages_where([&](const Page& p) { return p.window_label == label; })) send_to_page(page, text);
    }

    // ---- HTTP side (runs on the runtime's workers)
    std::optional<net::HttpResponse> filter(const net::HttpRequest& request) {
        auto origin = request.header("Origin");
        if (origin && *origin != origin_) return net::HttpResponse::text(403, "forbidden origin");
        if (request.path == kIpcPath && !origin) return net::HttpResponse::text(403, "origin required");
        auto query_token = request.query_param("token");
        auto cookie_token = cookie_value(request, cookie_name_);
        bool authorised = (query_token && constant_time_equal(*query_token, token_)) ||
                          (cookie_token && constant_time_equal(*cookie_token, token_));
        if (!authorised) return net::HttpResponse::text(403, "forbidden");
        return std::nullopt;
    }

    void add_cookie(const net::HttpRequest& request, net::HttpResponse& response) const {
        if (request.query_param("token"))
            response.with_header("Set-Cookie", cookie_name_ + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
    }

    awaitable<net::HttpResponse> serve_frontend(net::HttpRequest& request) {
        if (request.method != "GET" && request.method != "HEAD") co_return net::HttpResponse::text(405, "method not allowed");
        if (request.path.rfind("/__pm/", 0) == 0) co_return net::HttpResponse::text(404, "not found");
        auto label = request.query_param("window").value_or("main");
        AssetProvider provider;
        std::vector<std::string> scripts;
        {
            std::lock_guard lock(mutex_);
            auto it = windows_.find(label);
            if (it == windows_.end()) co_return net::HttpResponse::text(404, no_window(label));
            provider = asset_provider_;
            scripts = {headless::bridge_script(label, token_), init_script_, it->second.options.initialization_script};
        }
        if (!provider) co_return net::HttpResponse::text(404, "not found");
        auto asset = provider(request.path);
        if (!asset) co_return net::HttpResponse::text(404, "not found");
        net::HttpResponse response;
        response.status = 200;
        response.headers = asset->headers;
        bool html = is_html(asset->content_type);
        if (html) {
            response.body = headless::inject_scripts(asset->bytes, scripts);
            response.with_header("Cache-Control", "no-store");
        } else {
            response.body = std::move(asset->bytes);
        }
        response.with_header("Content-Type", asset->content_type.empty() ? "application/octet-stream" : asset->content_type);
        add_cookie(request, response);
        if (html) {
            auto url = origin_ + request.path;
            run_on_main_thread([this, label, url] { fire_window_page_load(label, url, PageLoadStage::Started); });
        }
        co_return response;
    }

    awaitable<net::HttpResponse> serve_scheme(net::HttpRequest& request) {
        std::string_view rest(request.path);
        rest.remove_prefix(kSchemePrefix.size());
        auto slash = rest.find('/');
        std::string scheme(rest.substr(0, slash));
        std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
        std::shared_ptr<SchemeHandler> handler;
        {
            std::lock_guard lock(mutex_);
            if (auto it = schemes_.find(scheme); it != schemes_.end()) handler = it->second;
        }
        if (!handler) co_return net::HttpResponse::text(404, "unknown scheme: " + scheme);
        if (stopped_) co_return net::HttpResponse::text(503, "shutting down");

        SchemeRequest scheme_request;
        scheme_request.scheme = scheme;
        scheme_request.method = request.method;
        scheme_request.path = path;
        scheme_request.query = without_shell_params(request.query);
        scheme_request.uri = scheme + "://localhost" + path + (scheme_request.query.empty() ? "" : "?" + scheme_request.query);
        scheme_request.headers = request.headers;
        scheme_request.body = std::move(request.body);
        scheme_request.window_label = request.query_param("window").value_or("main");

        auto promise = std::make_shared<std::promise<SchemeResponse>>();
        auto answered = std::make_shared<std::atomic<bool>>(false);
        auto future = promise->get_future();
        SchemeResponder respond = [promise, answered](SchemeResponse response) {
            if (!answered->exchange(true)) promise->set_value(std::move(response));
        };
        run_on_main_thread([handler, scheme_request = std::move(scheme_request), respond]() mutable {
            (*handler)(std::move(scheme_request), respond);
        });
        auto outcome = co_await runtime::blocking([&future]() -> std::optional<SchemeResponse> {
            if (future.wait_for(kSchemeTimeout) != std::future_status::ready) return std::nullopt;
            try {
                return future.get();
            } catch (const std::future_error&) {
                return std::nullopt;  // the responder was dropped unanswered (the loop ended)
            }
        });
        if (!outcome) co_return net::HttpResponse::text(504, "scheme handler did not answer");
        net::HttpResponse response;
        response.status = outcome->status;
        response.headers = std::move(outcome->headers);
        response.body = std::move(outcome->body);
        add_cookie(request, response);
        co_return response;
    }

    // The query as the page wrote it, less the shell's own token and window parameters.
    static std::string without_shell_params(std::string_view query) {
        std::string out;
        while (!query.empty()) {
            auto end = query.find('&');
            auto part = query.substr(0, end);
            query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
            auto key = part.substr(0, part.find('='));
            if (key == "token" || key == "window" || part.empty()) continue;
            if (!out.empty()) out += '&';
            out += part;
        }
        return out;
    }

    awaitable<void> serve_page_socket(std::shared_ptr<net::WebSocketConnection> socket) {
        auto label = socket->request().query_param("window");
        std::shared_ptr<Page> page;
        std::string url;
        {
            std::lock_guard lock(mutex_);
            auto it = label ? windows_.find(*label) : windows_.end();
            if (it != windows_.end() && !stopped_) {
                page = std::make_shared<Page>();
                page->id = next_page_++;
                page->window_label = *label;
                page->socket = socket;
                pages_[page->id] = page;
                url = it->second.state.url;
            }
        }
        if (!page) {
            co_await socket->close();
            co_return;
        }
        run_on_main_thread([this, label = *label, url] { fire_window_page_load(label, url, PageLoadStage::Finished); });
        for (;;) {
            auto message = co_await socket->read();
            if (!message) break;
            handle_page_message(page, *message);
        }
        {
            std::lock_guard lock(page->mutex);
            page->closed = true;
        }
        std::lock_guard lock(mutex_);
        pages_.erase(page->id);
    }

    void handle_page_message(const std::shared_ptr<Page>& page, const std::string& text) {
        auto message = Json::parse(text, nullptr, false);
        if (!message.is_object()) return;
        const auto& label = page->window_label;
        if (auto cmd = message.find("cmd"); cmd != message.end() && cmd->is_string()) {
            auto id = message.find("id");
            if (id == message.end() || !(id->is_number() || id->is_string())) return;
            auto route = std::make_shared<ReplyRoute>();
            route->page = page;
            route->id = *id;
            route->command = cmd->get<std::string>();
            ipc::Call call;
            call.command = route->command;
            call.window_label = label;
            call.origin = origin_;
            if (auto bytes = message.find("bytes"); bytes != message.end() && bytes->is_string()) {
                auto decoded = pm::base64_decode(bytes->get_ref<const std::string&>());
                if (!decoded) {
                    route->send(ipc::Reply::error_text("invalid base64 in the call's bytes"));
                    return;
                }
                call.raw_body = std::move(*decoded);
            } else {
                auto args = message.find("args");
                call.args = std::make_shared<const Json>(args == message.end() || args->is_null() ? Json::object() : *args);
            }
            call.reply = [route](ipc::Reply reply) { route->send(reply); };
            run_on_main_thread([this, call = std::move(call), route]() mutable { dispatch_call(std::move(call), route); });
        } else if (auto emit = message.find("emit"); emit != message.end() && emit->is_string()) {
            auto payload = message.find("payload");
            PageEvent event{emit->get<std::string>(),
                            std::make_shared<const Json>(payload == message.end() ? Json() : *payload), label};
            run_on_main_thread([this, event = std::move(event)]() mutable { dispatch_page_event(std::move(event)); });
        } else if (auto action = message.find("window"); action != message.end() && action->is_string()) {
            auto what = action->get<std::string>();
            if (what == "close") run_on_main_thread([this, label] { person_closes(label); });
            else if (what == "focus") run_on_main_thread([this, label] { (void)focus_window(label); });
        } else if (auto menu = message.find("menu"); menu != message.end() && menu->is_string()) {
            run_on_main_thread([this, id = menu->get<std::string>()] { activate_menu_item(id); });
        } else if (auto item = message.find("tray"); item != message.end() && item->is_string()) {
            (void)tray_.activate("main", item->get<std::string>());
        } else if (auto click = message.find("tray-click"); click != message.end() && click->is_string()) {
            const auto& which = click->get_ref<const std::string&>();
            if (which == "left") (void)tray_.click("main", TrayClick::Left);
            else if (which == "right") (void)tray_.click("main", TrayClick::Right);
        } else if (auto shortcut = message.find("shortcut"); shortcut != message.end() && shortcut->is_string()) {
            (void)shortcuts_.press(shortcut->get<std::string>());
        }
    }

    void dispatch_call(ipc::Call call, const std::shared_ptr<ReplyRoute>& route) {
        Authoriser authoriser;
        Dispatcher dispatcher;
        {
            std::lock_guard lock(mutex_);
            authoriser = authoriser_;
            dispatcher = dispatcher_;
        }
        CallContext context{call.command, call.window_label, call.window_label, call.origin, true};
        if (authoriser) {
            if (auto allowed = authoriser(context); !allowed) {
                route->send(ipc::Reply::error_text(allowed.error()));
                return;
            }
        }
        if (call.command.rfind("plugin:", 0) == 0) {
            if (!answer_plugin_call(*this, call)) route->send(ipc::Reply::error_text("Command " + call.command + " not found"));
            return;
        }
        std::string name = call.command;
        if (!dispatcher || !dispatcher(std::move(call))) route->send(ipc::Reply::error_text("Command " + name + " not found"));
    }

    // ---- Address file and signals
    void publish_address() {
        if (settings_.print_address) {
            std::printf("Pellomarix headless shell: open %s\n", address().c_str());
            std::fflush(stdout);
        }
        if (settings_.data_dir.empty()) return;
        Json record{{"url", address()}, {"port", port_}, {"token", token_}};
        auto text = record.dump(2) + "\n";
        std::error_code ec;
        fs::create_directories(settings_.data_dir, ec);
        auto path = settings_.data_dir / "headless-shell.json";
        auto temp = settings_.data_dir / ("headless-shell.json.tmp-" + std::to_string(::getpid()));
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            std::fprintf(stderr, "headless shell: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
            return;
        }
        ::fchmod(fd, 0600);
        bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
            ::unlink(temp.c_str());
            std::fprintf(stderr, "headless shell: cannot write %s\n", path.c_str());
            return;
        }
        address_file_ = path;
    }

    void remove_address_file() {
        if (address_file_.empty()) return;
        // Only our own record: a later run may have replaced it.
        std::ifstream in(address_file_);
        auto record = Json::parse(in, nullptr, false);
        in.close();
        if (record.is_object() && record.value("token", std::string()) == token_) {
            std::error_code ec;
            fs::remove(address_file_, ec);
        }
        address_file_.clear();
    }

    void install_signal_handlers() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        signal_read_ = fds[0];
        signal_write_ = fds[1];
        ::fcntl(signal_write_, F_SETFL, O_NONBLOCK);
        g_signal_pipe_write = signal_write_;
        struct sigaction action {};
        action.sa_handler = on_exit_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &action, &previous_sigint_);
        ::sigaction(SIGTERM, &action, &previous_sigterm_);
        signals_installed_ = true;
        signal_thread_ = std::thread([this] {
            for (;;) {
                unsigned char byte = 0;
                auto n = ::read(signal_read_, &byte, 1);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0 || byte == 0) return;  // 0: the shell is stopping
                request_exit(0);
            }
        });
    }

    void restore_signal_handlers() {
        if (!signals_installed_) return;
        ::sigaction(SIGINT, &previous_sigint_, nullptr);
        ::sigaction(SIGTERM, &previous_sigterm_, nullptr);
        g_signal_pipe_write = -1;
        unsigned char stop_byte = 0;
        [[maybe_unused]] auto n = ::write(signal_write_, &stop_byte, 1);
        if (signal_thread_.joinable()) signal_thread_.join();
        ::close(signal_read_);
        ::close(signal_write_);
        signals_installed_ = false;
    }

    HeadlessSettings settings_;
    std::string token_;
    std::uint16_t port_ = 0;
    std::string origin_;
    std::string cookie_name_;
    std::unique_ptr<net::HttpServer> server_;
    std::atomic<bool> stopped_{false};

    mutable std::mutex mutex_;
    std::map<std::string, WindowRecord> windows_;
    std::map<std::string, WebviewRecord> webviews_;
    std::map<std::uint64_t, std::shared_ptr<Page>> pages_;
    std::uint64_t next_page_ = 1;
    std::optional<std::string> focused_;
    AssetProvider asset_provider_;
    std::string init_script_;
    Authoriser authoriser_;
    Dispatcher dispatcher_;
    std::map<std::string, std::shared_ptr<SchemeHandler>> schemes_;
    RunEventHandler run_event_;
    WindowEventHandler window_event_;
    MenuEventHandler menu_event_;
    std::function<void(const std::string&)> web_content_terminated_;
    std::map<ListenerId, std::pair<std::string, std::shared_ptr<EventListener>>> listeners_;
    ListenerId next_listener_ = 1;
    std::vector<MenuItem> menu_;
    std::vector<PluginKind> plugins_;

    std::mutex loop_mutex_;
    std::condition_variable loop_cv_;
    std::deque<std::function<void()>> tasks_;
    bool exit_accepted_ = false;
    int exit_code_ = 0;
    std::atomic<std::thread::id> main_thread_{};

    PathScope scope_;
    RecordingDialogs dialogs_;
    RecordingOpener opener_;
    RecordingUpdater updater_;
    ForwardingProcess process_;
    RecordingNotifications notifications_;
    RecordingAutostart autostart_;
    RecordingGlobalShortcuts shortcuts_;
    RecordingPanels panels_;
    RecordingTray tray_;
    std::unique_ptr<SingleInstanceListener> single_instance_;
    std::shared_ptr<AppHandleLink> link_;

    fs::path address_file_;
    bool signals_installed_ = false;
    int signal_read_ = -1;
    int signal_write_ = -1;
    struct sigaction previous_sigint_ {};
    struct sigaction previous_sigterm_ {};
    std::thread signal_thread_;
};

} // namespace

Result<std::unique_ptr<HeadlessShell>> HeadlessShell::start(HeadlessSettings settings) {
    auto shell = std::make_unique<HeadlessShellImpl>(std::move(settings));
    PM_TRY_VOID(shell->start());
    return std::unique_ptr<HeadlessShell>(std::move(shell));
}

} // namespace pm::shell
