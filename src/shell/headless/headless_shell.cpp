/*
 * Runs a shell without a display: a task queue takes the place of a GUI event loop, and pages talk
 * to it through a server. The thread that calls run() becomes the main thread and works through
 * the tasks one at a time; most page requests arrive on server threads and are queued for it.
 * Other code emits events through a shared link, which can outlive the shell and goes quiet once
 * stop() detaches it. An exit request goes to the handlers, which may prevent it; once accepted,
 * the loop ends, the Exit event fires and stop() tears everything down in a fixed order.
 */
#include "shell/headless/headless_shell.hpp"

#include "core/app_dirs.hpp"
#include "core/app_handle.hpp"
#include "core/utils/file_io.hpp"
#include "pm/ids.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "runtime/runtime.hpp"
#include "shell/asset_scheme.hpp"
#include "shell/exit_signals.hpp"
#include "shell/file_drop.hpp"
#include "shell/headless/facility_natives.hpp"
#include "shell/headless/page_server.hpp"
#include "shell/path_scope.hpp"
#include "shell/headless/windows.hpp"
#include "shell/facility/facilities.hpp"
#include "shell/recording_plugins.hpp"
#include "shell/single_instance.hpp"
#include "shell/shell_parts.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace pm::shell {

namespace fs = std::filesystem;
using pm::Json;
using headless::PageServer;
using headless::WindowTable;

namespace {

// The exit signals reach the shell through a pipe; the handler does nothing else.
std::atomic<int> g_signal_pipe_write{-1};
// Keeps to what a signal handler may do: an atomic load and a write(). The signal number itself is
// the byte sent, so it is never 0, which restore_signal_handlers() uses to end the reading thread.
// A descriptor of -1 means that no shell is listening.
extern "C" void on_exit_signal(int signo) {
    int fd = g_signal_pipe_write.load();
    if (fd >= 0) {
        unsigned char byte = static_cast<unsigned char>(signo);
        [[maybe_unused]] auto n = ::write(fd, &byte, 1);
    }
}

// core's handle: forwards to the shell while it lives, sends nothing afterwards. Emitters share
// the lock, so one serialising a large payload holds up no other.
struct AppHandleLink final : core::AppHandle {
    // Emitters hold this shared for the whole send, and stop() takes it exclusively to clear
    // `pages`. The server therefore can't be detached in the middle of a send.
    std::shared_mutex mutex;
    PageServer* pages = nullptr;

    Result<void> emit_all(const std::string& event, const nlohmann::ordered_json& payload) override {
        std::shared_lock lock(mutex);
        // An emit after the shell has stopped reports success, so late background work doesn't
        // have to treat shutdown as an error.
        if (!pages) return ok();
        return pages->emit_all(event, payload);
    }
    Result<void> emit_to(const std::string& label, const std::string& event, const nlohmann::ordered_json& payload) override {
        std::shared_lock lock(mutex);
        if (!pages) return ok();
        return pages->emit_to(label, event, payload);
    }
    // Preparing uses static functions of the server alone, so it needs neither the lock nor a
    // living shell.
    core::PreparedEvent prepare_event(const std::string& event, const nlohmann::ordered_json& payload) override {
        return core::PreparedEvent{event, PageServer::prepare_event(event, payload), nullptr};
    }
    core::PreparedEvent prepare_event_text(const std::string& event, std::string_view payload_json) override {
        return core::PreparedEvent{event, PageServer::prepare_event_text(event, payload_json), nullptr};
    }
    Result<void> queue_prepared_all(const core::PreparedEvent& event, core::EventWake& wake) override {
        // The same names are refused as by emit_all; the check allocates nothing when it passes.
        PM_TRY_VOID(check_event_name(event.name));
        std::shared_lock lock(mutex);
        if (!pages) return ok();
        // Without a ready-made frame there is nothing to queue directly, so the base class's
        // general path handles the event.
        if (!event.frame) return core::AppHandle::queue_prepared_all(event, wake);
        pages->queue_all(event.frame, wake);
        return ok();
    }
    Result<void> add_batch_event(core::EventBatch& batch, std::string_view event,
                                 std::span<const std::string_view> payload) override {
        PM_TRY_VOID(accept_batch_name(batch, event));
        PageServer::add_batch_event(batch, payload);
        return ok();
    }
    Result<void> add_batch_events(core::EventBatch& batch, std::string_view event, std::string_view head,
                                  std::span<const std::string_view> data, std::string_view tail) override {
        PM_TRY_VOID(accept_batch_name(batch, event));
        PageServer::add_batch_events(batch, head, data, tail);
        return ok();
    }
    // The name is checked once for a run of events that carry it.
    static Result<void> accept_batch_name(core::EventBatch& batch, std::string_view event) {
        // A run of events named alike pays for one check: the first is checked and remembered, the
        // next ones return here. The prefix test matters after a refusal, which leaves the
        // accepted name empty: an empty event name would equal it and slip past the check.
        if (event == batch.accepted_name && !batch.prefix.empty()) return ok();
        batch.accepted_name.assign(event);
        if (auto checked = check_event_name(batch.accepted_name); !checked) {
            // Forgetting the refused name makes its next use go through the check again instead of
            // matching the remembered one.
            batch.accepted_name.clear();
            batch.prefix.clear();
            return error(checked.error());
        }
        PageServer::name_batch(batch);
        return ok();
    }
    void queue_batch_all(std::shared_ptr<const core::EventBatch> batch, core::EventWake& wake,
                         const RefusedEvent&) override {
        std::shared_lock lock(mutex);
        if (!pages || !batch || batch->events == 0) return;
        pages->queue_batch(std::move(batch), wake);
    }
    runtime::Loop event_loop() const override { return loop; }
    runtime::Loop loop;   // the pages', set once they serve
};

// The run loop, the handlers, menus and facilities. Windows and panes live in the WindowTable,
// pages, their HTTP door and the events to them in the PageServer, which are the shell's faces.
class HeadlessShellImpl final : public ShellAddOns<HeadlessShell>, public facility::Host, private headless::ServerHost {
public:
    // Members are built in the order of their declaration, not of this list. The window table and
    // the page server refer to each other, and the table comes first, so its constructor is handed
    // a server that doesn't exist yet and may do no more than keep the reference and the URL
    // callback. When the settings bring no updater, a recording one is used.
    explicit HeadlessShellImpl(HeadlessSettings settings)
        : settings_(std::move(settings)),
          windows_([this](std::string_view path) { return pages_.frontend_url(path); }, handlers_, pages_),
          pages_(windows_, *this, pm::random_token(24), settings_.door),
          process_([this](int code) { request_exit(code); }),
          shortcuts_([this](std::function<void()> fn) { run_on_main_thread(std::move(fn)); }),
          tray_([this](std::function<void()> fn) { run_on_main_thread(std::move(fn)); }),
          updater_(settings_.updater ? settings_.updater : std::make_shared<RecordingUpdater>()),
          desktop_([this] { return on_main_thread(); }, [this] { windows_.rescale(); }),
          link_(std::make_shared<AppHandleLink>()),
          natives_(windows_, [this](const facility::MenuNode& item) { facilities_.menu_item_activated(item); }),
          facilities_(*this, [this]() -> Tray& { return tray_; }) {
        link_->pages = &pages_;
        windows_.set_scale_lookup([this](double x, double y) { return desktop_.scale_at(x, y); });
        panels_.set_window_lookup([this](const std::string& label) { return windows_.has_window(label); });
        // Of the panel operations, just these three change the window table; the rest have no
        // effect on the window here. The results are dropped, so an operation on a window that has
        // gone does nothing.
        panels_.set_window_sink([this](const std::string& label, const std::string& operation) {
            if (operation == "hide") {
                (void)windows_.hide_window(label);
            } else if (operation == "show" || operation == "show_and_make_key") {
                (void)windows_.show_window(label);
                if (operation == "show_and_make_key") (void)windows_.focus_window(label);
            }
        });
        // Toasts and badge changes become messages to the page of the window labelled "main",
        // whichever window is focused.
        notifications_.observe(
            [this](const Notification& toast) {
                Json message{{"toast",
                               {{"title", toast.title}, {"body", json_or_null(toast.body)}, {"sound", json_or_null(toast.sound)}}}};
                pages_.send_to_window("main", dump_compact(message));
            },
            [this](const std::optional<std::string>& label) {
                pages_.send_to_window("main", dump_compact(Json{{"badge", json_or_null(label)}}));
            });
    }

    ~HeadlessShellImpl() override { stop(); }

    // The server starts first, because the loop handed to the link comes from it. Signal handlers
    // go in last, so a failure in an earlier step leaves the process's signal handling untouched.
    Result<void> start() {
        PM_TRY_VOID(pages_.start(settings_.loop));
        link_->loop = pages_.loop();
        PM_TRY_VOID(pages_.register_uri_scheme(std::string(kAssetScheme), asset_scheme_handler(asset_scope())));
        if (settings_.handle_signals) install_signal_handlers();
        return ok();
    }

    // ---- HeadlessShell
    std::uint16_t port() const override { return pages_.port(); }
    const std::string& token() const override { return pages_.token(); }
    std::string address() const override { return pages_.origin() + "/?token=" + pages_.token(); }
    std::optional<std::string> served_page() const override { return address(); }

    // The query has to stand before the fragment, so the fragment is cut off and put back at the
    // end. For the window "main", "index.html?x=1#top" becomes
    // "index.html?x=1&token=T&window=main#top", where T is the token; without a query of its own,
    // the URL gets "?" instead of "&". A window without a URL option gets index.html.
    std::string window_address(const std::string& label) const override {
        std::string url = pages_.frontend_url(windows_.window_url_option(label).value_or("index.html"));
        std::string fragment;
        if (auto hash = url.find('#'); hash != std::string::npos) {
            fragment = url.substr(hash);
            url.resize(hash);
        }
        url += url.find('?') == std::string::npos ? '?' : '&';
        url += "token=" + pages_.token() + "&window=" + label;
        return url + fragment;
    }

    std::size_t connected_pages(const std::string& label) const override { return pages_.connected_pages(label); }

    void stop() override {
        // run(), the destructor and outside callers may each call stop(); the exchange lets the
        // first one do the work, and later calls return at once.
        if (stopped_.exchange(true)) return;
        facilities_.shutdown();
        {
            // Waits for the emitters now sending; those that come later find no server. This must
            // happen before the server is stopped or destroyed, because holders of app_handle()
            // can keep the link longer than the shell lives.
            std::unique_lock lock(link_->mutex);
            link_->pages = nullptr;
        }
        restore_signal_handlers();
        release_single_instance();
        pages_.close_pages();
        // Work nobody will run any more: dropping it ends the waits of scheme requests at once.
        std::deque<std::function<void()>> abandoned;
        {
            // The tasks are swapped out under the lock but destroyed after it is released, since
            // destroying what a task captured may run code that needs this mutex.
            std::lock_guard lock(loop_mutex_);
            abandoned.swap(tasks_);
        }
        abandoned.clear();
        pages_.stop();
        remove_address_file();
    }

    // ---- Shell
    std::string_view kind() const override { return "headless"; }
    Frontend& frontend() override { return pages_; }
    Windows& windows() override { return windows_; }
    Webviews& webviews() override { return windows_; }
    PageEvents& page_events() override { return pages_; }
    void set_run_event_handler(RunEventHandler h) override { handlers_.set_run_event_handler(std::move(h)); }
    void set_menu_event_handler(MenuEventHandler h) override { handlers_.set_menu_event_handler(std::move(h)); }

    // ---- Run loop
    int run() override {
        // Whichever thread calls run() is the main thread from here on. Before that the stored id
        // is the empty one, which equals no running thread's, so on_main_thread() is false
        // everywhere.
        main_thread_ = std::this_thread::get_id();
        {
            std::lock_guard lock(loop_mutex_);
            // Put at the front so that Ready reaches the handlers before any task queued ahead of
            // run().
            tasks_.push_front([this] {
                RunEvent ready{RunEvent::Kind::Ready, std::nullopt, false};
                fire_run_event(ready);
                // After the start-up, so that the address is what stays on screen and the window
                // it names exists once the address file does.
                publish_address();
            });
        }
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(loop_mutex_);
                loop_cv_.wait(lock, [this] { return !tasks_.empty() || exit_accepted_; });
                // An accepted exit wins over waiting tasks: they stay in the queue and stop()
                // discards them unrun.
                if (exit_accepted_) break;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            // Runs without the lock, so a task may queue further tasks or ask for an exit.
            task();
        }
        // Fired before stop(), while handlers can still use windows, pages and facilities. The
        // exit code is settled by now, since handle_exit_request() changes nothing after
        // acceptance.
        RunEvent exit{RunEvent::Kind::Exit, exit_code_, false};
        fire_run_event(exit);
        stop();
        return exit_code_;
    }

    // Queued even when called on the main thread, so the handlers hear of the request after the
    // current task has finished. An empty code is passed on to them as empty and becomes 0 if the
    // exit is accepted.
    void request_exit(std::optional<int> code) override {
        run_on_main_thread([this, code] { handle_exit_request(code); });
    }

    // Always queues, never runs `fn` in place, and gives no sign if the loop has already ended.
    // Use post_to_main_thread() where the caller must know that.
    void run_on_main_thread(std::function<void()> fn) override {
        {
            std::lock_guard lock(loop_mutex_);
            tasks_.push_back(std::move(fn));
        }
        loop_cv_.notify_one();
    }

    bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_.load(); }

    Result<void> post_to_main_thread(std::function<void()> fn) override {
        {
            std::lock_guard lock(loop_mutex_);
            // Refused once an exit is accepted, because the loop takes no further task and a
            // caller waiting for `fn` would wait in vain.
            if (exit_accepted_ || stopped_) return error("the event loop has ended");
        }
        // On the main thread `fn` runs in place: a caller there that queued it and waited would
        // block the very loop that has to run it. The lock is already released, so `fn` may queue
        // tasks.
        if (on_main_thread()) {
            fn();
            return ok();
        }
        run_on_main_thread(std::move(fn));
        return ok();
    }

    Result<bool> page_navigates(const std::string& label, const std::string& url, bool main_frame) override {
        return windows_.page_navigates(label, url, main_frame);
    }
    Result<bool> page_opens_window(const std::string& label, const std::string& url) override {
        return windows_.page_opens_window(label, url);
    }

    // ---- Menus
    Result<void> set_app_menu(std::vector<MenuItem> menu) override {
        handlers_.set_menu(std::move(menu));
        return ok();
    }

    // ---- Facilities
    Dialogs& dialogs() override { return dialogs_; }
    ShellOpener& opener() override { return opener_; }
    UpdateService& updater() override { return *updater_; }
    ProcessControl& process() override { return process_; }
    Notifications& notifications() override { return notifications_; }
    Autostart& autostart() override { return autostart_; }
    GlobalShortcuts& global_shortcuts() override { return shortcuts_; }
    Panels& panels() override { return panels_; }
    Tray& tray() override { return facilities_.tray(); }
    RecordingTray& recorded_tray() override { return tray_; }
    DesktopFacility& desktop() override { return desktop_; }
    facility::Facilities& facilities() override { return facilities_; }
    ScriptedDesktop& scripted_desktop() override { return desktop_; }
    std::vector<std::string> panel_operations() const override { return panels_.operations(); }
    double panel_alpha(const std::string& label) const override { return panels_.alpha(label); }
    std::vector<std::string> display_operations() const override { return natives_.operations(); }

    std::shared_ptr<core::AppHandle> app_handle() override { return link_; }

    // ---- facility::Host
    Shell& host_shell() override { return *this; }
    bool plugin_registered(PluginKind kind) const override { return has_plugin(kind); }
    Result<void> deliver_page_event(PageEvent event) override { return pages_.deliver_page_emit(event); }
    void emit_to_page(facility::PageId page, const std::string& event, const nlohmann::ordered_json& payload) override {
        // An event whose name is refused is dropped without a report, since this call has no
        // result to return.
        if (check_event_name(event)) pages_.emit_to_page(page, event, payload);
    }
    facility::Natives& natives() override { return natives_; }

private:
    // ---- ServerHost: what pages ask, on the server's threads; it runs on the main thread, but
    // for the tray and the shortcut, whose facilities hand over to it themselves.
    void page_call(ipc::Call call, bool own_frontend) override {
        // The call is moved into the task and from there on to the door, which is why the lambda
        // is mutable.
        run_on_main_thread([this, call = std::move(call), own_frontend]() mutable {
            pages_.door().answer_call(facilities_, std::move(call), own_frontend);
        });
    }
    void page_event(PageEvent event) override {
        run_on_main_thread([this, event = std::move(event)] { (void)pages_.deliver_page_emit(event); });
    }
    // After the page's WebSocket has ended (it closed, reloaded or lost its connection); main thread.
    void page_closed(std::uint64_t page) override { facilities_.page_closed(page); }
    void page_closes_window(const std::string& label) override {
        run_on_main_thread([this, label] { windows_.person_closes(label); });
    }
    void page_focuses_window(const std::string& label) override {
        run_on_main_thread([this, label] { (void)windows_.focus_window(label); });
    }
    // The program's own menu first, then what the window shows of the pages' menus.
    void page_menu(const std::string& label, const std::string& item_id) override {
        run_on_main_thread([this, label, item_id] {
            if (!activate_menu_item(item_id)) (void)natives_.pick(label, item_id);
        });
    }
    void page_tray(const std::string& item_id) override { (void)tray_.activate("main", item_id); }
    void page_tray_click(const std::string& which) override {
        // Any value other than "left" or "right" is ignored.
        if (which == "left") (void)tray_.click("main", TrayClick::Left);
        else if (which == "right") (void)tray_.click("main", TrayClick::Right);
    }
    void page_shortcut(const std::string& accelerator) override { (void)shortcuts_.press(accelerator); }
    void page_desktop(const Json& script) override {
        run_on_main_thread([this, script] {
            if (auto applied = desktop_.apply(script); !applied)
                std::fprintf(stderr, "headless shell: desktop script refused: %s\n", applied.error().c_str());
        });
    }
    void page_drop(const std::string& label, const Json& drop) override {
        run_on_main_thread([this, label, drop] { drop_files(label, drop); });
    }
    // Reads what it can and skips the rest: entries that aren't strings are left out, and a
    // missing or non-numeric coordinate counts as 0. So {"paths": ["/a", 3], "position": {"x": 5}}
    // drops the one path "/a" at (5, 0).
    void drop_files(const std::string& label, const Json& drop) {
        std::vector<std::string> paths;
        if (auto list = drop.find("paths"); list != drop.end() && list->is_array())
            for (const auto& p : *list)
                if (p.is_string()) paths.push_back(p.get<std::string>());
        Position at;
        if (auto pos = drop.find("position"); pos != drop.end() && pos->is_object()) {
            auto coordinate = [&](const char* key) {
                auto it = pos->find(key);
                return it != pos->end() && it->is_number() ? it->get<double>() : 0.0;
            };
            at = {coordinate("x"), coordinate("y")};
        }
        accept_dropped_paths(*this, label, paths, at);
    }
    void page_toast_click() override {
        run_on_main_thread([this] {
            // With no toast shown there is nothing to click. Otherwise the click reaches the
            // program as a Reopen event.
            if (notifications_.shown().empty()) return;
            RunEvent event{RunEvent::Kind::Reopen, std::nullopt, false};
            fire_run_event(event);
        });
    }

    void fire_run_event(RunEvent& event) { handlers_.fire_run_event(event); }

    // Runs on the main thread, either as a queued task or straight from a menu's "quit". The first
    // accepted request decides the code: after an accepted 3, a later request with 0 returns early
    // and the 3 stays.
    void handle_exit_request(std::optional<int> code) {
        {
            std::lock_guard lock(loop_mutex_);
            if (exit_accepted_) return;
        }
        RunEvent event{RunEvent::Kind::ExitRequested, code, false};
        // The mutex is free while the handlers run, so they may queue tasks. They receive the
        // event by reference and keep the loop running by setting prevent_exit.
        fire_run_event(event);
        if (event.prevent_exit) return;
        {
            std::lock_guard lock(loop_mutex_);
            exit_accepted_ = true;
            exit_code_ = code.value_or(0);
        }
        loop_cv_.notify_all();
    }

    // False when the program's menu has no such item.
    bool activate_menu_item(const std::string& id) {
        // The callback does the work of predefined items. "quit" skips the queue, as this already
        // runs on the main thread, but handlers can still prevent it. Closing and minimizing act
        // on the focused window, not on the one whose page sent the pick; other predefined names
        // do nothing here.
        return handlers_.activate_menu_item(id, [this](const std::string& predefined) {
            if (predefined == "quit") {
                handle_exit_request(std::nullopt);
            } else if (predefined == "close-window") {
                if (auto focused = windows_.focused()) windows_.person_closes(*focused);
            } else if (predefined == "minimize") {
                windows_.minimize_focused();
            }
        });
    }

    // ---- Address file and signals
    void publish_address() {
        if (settings_.print_address) {
            std::printf("Pellomarix headless shell: open %s\n", address().c_str());
            // When stdout is a pipe or a file, the line would otherwise sit in the buffer, and a
            // program waiting to read the address would not see it.
            std::fflush(stdout);
        }
        // Without a data folder the address is at most printed, and no file is written.
        if (settings_.data_dir.empty()) return;
        Json record{{"url", address()}, {"port", pages_.port()}, {"token", pages_.token()}};
        auto text = to_pretty_sorted(record) + "\n";
        (void)core::utils::create_private_folders(settings_.data_dir);
        auto path = headless_address_file(settings_.data_dir);
        // The record holds the token that opens the shell, so the file is readable by its owner
        // alone. A failed write is reported, and the shell runs on without the file.
        if (auto written = core::utils::replace_file(path, text, {.mode = 0600}); !written) {
            std::fprintf(stderr, "headless shell: cannot write %s: %s\n", path.c_str(), written.error().text().c_str());
            return;
        }
        // Remembered only after a successful write, so that remove_address_file() doesn't touch a
        // file this run never wrote.
        address_file_ = path;
    }

    void remove_address_file() {
        if (address_file_.empty()) return;
        // Only our own record: a later run may have replaced it.
        auto text = core::utils::read_whole_file(address_file_);
        // A file that can't be read or parsed becomes a null value, fails the object test below
        // and is left in place.
        auto record = text ? parse_json(*text).value_or(Json()) : Json();
        if (record.is_object() && record.value("token", std::string()) == pages_.token()) {
            std::error_code ec;
            fs::remove(address_file_, ec);
        }
        address_file_.clear();
    }

    void install_signal_handlers() {
        int fds[2];
        // Without a pipe the handlers are not installed: the signals keep their earlier actions
        // and the shell still starts.
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        signal_read_ = fds[0];
        signal_write_ = fds[1];
        ::fcntl(signal_write_, F_SETFL, O_NONBLOCK);
        // Set before the handlers are installed, so the first signal already finds the pipe. Its
        // write end is non-blocking, so a full pipe can't hang the handler.
        g_signal_pipe_write = signal_write_;
        struct sigaction action {};
        action.sa_handler = on_exit_signal;
        sigemptyset(&action.sa_mask);
        // System calls that a signal interrupts are restarted where the system allows it, rather
        // than failing with EINTR in unrelated code.
        action.sa_flags = SA_RESTART;
        for (std::size_t i = 0; i < kExitSignals.size(); ++i) ::sigaction(kExitSignals[i], &action, &previous_actions_[i]);
        signals_installed_ = true;
        // Turns bytes from the pipe into ordinary exit requests, outside the signal handler, where
        // locking and allocating are allowed. Whichever signal came, the requested code is 0, and
        // the program's handlers may still prevent the exit.
        signal_thread_ = std::thread(runtime::entering_this_runtime([this] {
            for (;;) {
                unsigned char byte = 0;
                auto n = ::read(signal_read_, &byte, 1);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0 || byte == 0) return;  // 0: the shell is stopping
                request_exit(0);
            }
        }));
    }

    void restore_signal_handlers() {
        if (!signals_installed_) return;
        // The order matters: the earlier actions come back first, then the handler's descriptor is
        // withdrawn, then the 0 byte wakes the thread out of its blocking read. The pipe is closed
        // only after the join, as the thread could otherwise read from a closed or reused
        // descriptor.
        for (std::size_t i = 0; i < kExitSignals.size(); ++i) ::sigaction(kExitSignals[i], &previous_actions_[i], nullptr);
        g_signal_pipe_write = -1;
        unsigned char stop_byte = 0;
        [[maybe_unused]] auto n = ::write(signal_write_, &stop_byte, 1);
        if (signal_thread_.joinable()) signal_thread_.join();
        ::close(signal_read_);
        ::close(signal_write_);
        signals_installed_ = false;
    }

    // The declaration order is part of the design. The settings come first because later members
    // are built from them; the facilities come last, so they are destroyed before the natives, the
    // tray and the windows they work with.
    HeadlessSettings settings_;
    std::atomic<bool> stopped_{false};
    ShellHandlers handlers_;
    WindowTable windows_;
    PageServer pages_;

    // Guards the task queue, the accepted flag and the exit code. It is not recursive, so nothing
    // that may queue a task can be called while it is held.
    std::mutex loop_mutex_;
    std::condition_variable loop_cv_;
    std::deque<std::function<void()>> tasks_;
    bool exit_accepted_ = false;
    int exit_code_ = 0;
    // Atomic because other threads compare themselves with it while run() may be setting it.
    std::atomic<std::thread::id> main_thread_{};

    RecordingDialogs dialogs_;
    RecordingOpener opener_;
    ForwardingProcess process_;
    RecordingNotifications notifications_;
    RecordingAutostart autostart_;
    RecordingGlobalShortcuts shortcuts_;
    RecordingPanels panels_;
    RecordingTray tray_;
    std::shared_ptr<UpdateService> updater_;
    ScriptedDesktop desktop_;
    std::shared_ptr<AppHandleLink> link_;
    headless::HeadlessNatives natives_;
    facility::Facilities facilities_;

    fs::path address_file_;
    bool signals_installed_ = false;
    int signal_read_ = -1;
    int signal_write_ = -1;
    // The actions in force before installation, at the same index as their signal in kExitSignals.
    std::array<struct sigaction, kExitSignals.size()> previous_actions_{};
    std::thread signal_thread_;
};

} // namespace

// If starting fails, the half-started shell is destroyed on return and its destructor calls
// stop(). So stop() has to cope with a server that never came up and with signal handlers that
// were never installed.
Result<std::unique_ptr<HeadlessShell>> HeadlessShell::start(HeadlessSettings settings) {
    auto shell = std::make_unique<HeadlessShellImpl>(std::move(settings));
    PM_TRY_VOID(shell->start());
    return std::unique_ptr<HeadlessShell>(std::move(shell));
}

} // namespace pm::shell
