// shell/shell.hpp: the window shell as the rest of the program sees it, as faces: the front end
// (assets, custom URI schemes, the IPC door), windows and their web views, child web views
// (browser panes), events to and from pages; and the shell itself with the run loop, menus and the
// add-on facilities. Implementations: shell/headless (loopback browser bridge) and shell/gtk.
// Nothing here is tied to a particular toolkit.
#pragma once
#include "ipc/call.hpp"
#include "pm/result.hpp"
#include "shell/plugins.hpp"
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pm::core {
class AppHandle;
}

namespace pm::shell {

class UpdateService;
class DesktopFacility;
class SingleInstanceListener;
namespace facility {
class Facilities;
}

// The exit code with which an exit request asks for a restart.
inline constexpr int kRestartExitCode = 2147483647;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Size {
    double width = 0;
    double height = 0;
};
struct Position {
    double x = 0;
    double y = 0;
};

// ---- Navigation, page loads, new windows (shared by windows and child web views).
struct NavigationRequest {
    std::string window_label;
    std::string webview_label;  // equals window_label for a window's own web view
    std::string url;
    bool main_frame = true;
};
// true lets the navigation proceed, false cancels it. Runs on the main thread; must not block.
using NavigationGuard = std::function<bool(const NavigationRequest&)>;

enum class PageLoadStage { Started, Finished };
struct PageLoadEvent {
    std::string window_label;
    std::string webview_label;
    std::string url;
    PageLoadStage stage = PageLoadStage::Started;
};
using PageLoadHandler = std::function<void(const PageLoadEvent&)>;

// A page asks for a new window (window.open, a link with a target). The shell never opens one
// itself: returning false refuses it, which is all a handler of this program does.
using NewWindowHandler = std::function<bool(const NavigationRequest&)>;

// ---- Windows.
struct WindowOptions {
    std::string label;                 // "main", "fb-ball", "fb-companion", "fb-shield"
    std::string url = "index.html";    // a path of the front end, or an absolute URL
    std::string title;
    Size inner_size{800, 600};
    std::optional<Size> min_inner_size;
    std::optional<Position> position;  // none: centred
    bool resizable = true;
    bool fullscreen = false;
    bool decorations = true;
    bool visible = true;
    bool focused = true;               // take focus when shown
    bool transparent = false;
    bool shadow = true;
    bool always_on_top = false;
    bool accept_first_mouse = false;
    std::optional<std::uint32_t> background_rgba;  // 0xRRGGBBAA, window and web view
    std::string initialization_script;  // after the shell-wide one, before any page script
    NavigationGuard navigation_guard;   // none: everything allowed
    PageLoadHandler page_load_handler;
    NewWindowHandler new_window_handler;  // none: refused
};

struct WindowState {
    std::string label;
    std::string url;
    std::string title;
    Position inner_position;
    Position outer_position;
    Size inner_size;
    Size outer_size;
    double scale_factor = 1.0;
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    bool decorations = true;
    bool resizable = true;
};

// ---- Child web views (browser panes laid over a window's content).
struct WebviewOptions {
    std::string label;
    std::string window_label;   // the window it lies in
    std::string url;            // an external URL
    Position position;          // logical, relative to the window's content
    Size size;
    std::string user_agent;     // empty: the shell's default
    std::string initialization_script;  // top-level documents only
    NavigationGuard navigation_guard;   // also sees sub-frame navigations
    PageLoadHandler page_load_handler;
    NewWindowHandler new_window_handler;  // none: refused
};

// One answer of a web view's navigation guard.
struct GuardDecision {
    std::string url;
    bool main_frame = true;
    bool allowed = true;
};

struct WebviewState {
    std::string label;
    std::string window_label;
    std::string url;
    Position position;
    Size size;
    bool visible = true;
    std::vector<std::string> history;  // visited URLs, oldest first
    std::size_t history_index = 0;     // the entry shown
    std::string user_agent;
    std::string initialization_script;
    std::vector<GuardDecision> guard_decisions;  // oldest first
    std::vector<std::string> evaluated_scripts;  // handed over by eval_in_webview, oldest first
};

// ---- Events.
// Something a page emitted: {"emit": name, "payload": ...} or the event facility's emit. The
// program's listeners hear it, and so do the pages.
struct PageEvent {
    std::string event;
    std::shared_ptr<const nlohmann::json> payload;  // never null; JSON null when absent
    std::string window_label;                       // the page that sent it
};
using EventListener = std::function<void(const PageEvent&)>;
using ListenerId = std::uint64_t;

// Run-loop events; handlers run on the main thread.
struct RunEvent {
    enum class Kind {
        Ready,          // the loop has started; the set-up hook runs here
        ExitRequested,  // request_exit, the Quit menu item, a signal; may be prevented
        Reopen,         // the person activated the running application again
        Exit,           // the loop is ending; nothing can be prevented any more
    };
    Kind kind = Kind::Ready;
    std::optional<int> exit_code;  // ExitRequested: the requested code, none when not given
    bool prevent_exit = false;     // ExitRequested: set to keep running
};
using RunEventHandler = std::function<void(RunEvent&)>;

struct WindowEvent {
    enum class Kind { CloseRequested, Destroyed, Focused, Resized, Moved };
    Kind kind = Kind::Focused;
    std::string label;
    bool focused = false;       // Focused: gained (true) or lost (false)
    bool prevent_close = false;  // CloseRequested: set to keep the window
};
using WindowEventHandler = std::function<void(WindowEvent&)>;

// ---- Menus.
struct MenuItem {
    enum class Kind { Normal, Separator, Submenu, Predefined };
    Kind kind = Kind::Normal;
    std::string id;           // Normal: the id the menu handler gets; Predefined: "quit", "copy",
                              // "paste", "cut", "select-all", "undo", "redo", "minimize",
                              // "close-window", "hide", "about"
    std::string label;
    std::string accelerator;  // "CmdOrCtrl+W"
    bool enabled = true;
    std::vector<MenuItem> items;  // Submenu
};
using MenuEventHandler = std::function<void(const std::string& item_id)>;

// ---- Custom URI schemes.
struct SchemeRequest {
    std::string scheme;
    std::string method;
    std::string uri;    // "<scheme>://localhost/<path>[?query]"
    std::string path;   // "/<path>", not decoded, without the query
    std::string query;  // without "?"
    Headers headers;
    std::string body;
    std::string window_label;
};
struct SchemeResponse {
    int status = 200;
    Headers headers;
    std::string body;
};
// Call exactly once, from any thread.
using SchemeResponder = std::function<void(SchemeResponse)>;
// Runs on the main thread; may answer at once or later from elsewhere.
using SchemeHandler = std::function<void(SchemeRequest, SchemeResponder)>;
// The synchronous form, for handlers that answer at once.
using SyncSchemeHandler = std::function<SchemeResponse(const SchemeRequest&)>;

// ---- The front-end assets.
struct Asset {
    std::string bytes;
    std::string content_type;
    Headers headers;  // e.g. "Content-Security-Policy" for documents
};
// Given the request's path (leading "/", no query, not decoded); none when nothing is served.
// May be called from any thread and concurrently.
using AssetProvider = std::function<std::optional<Asset>(std::string_view path)>;

// ---- The IPC door.
// Everything the permission check needs about one call.
struct CallContext {
    std::string command;
    std::string window_label;
    std::string webview_label;
    std::string origin;  // the calling page's origin, e.g. "http://127.0.0.1:43111"
    bool own_frontend = false;  // the page was served by this shell's front-end scheme
};
// ok lets the call through; an error text is the reply ("Command <op> not allowed by ACL").
using Authoriser = std::function<Result<void>(const CallContext&)>;
// Returns false for an unknown command; the shell then answers "Command <name> not found".
// Runs on the main thread.
using Dispatcher = std::function<bool(ipc::Call)>;
// A document whose calls carried `document` (ipc::Call::document) is over: its window was
// destroyed, another document was loaded in its place, or (headless) its page went and did not
// come back. Main thread; not while the shell stops.
struct DocumentEnd {
    std::string window_label;
    std::uint64_t document = 0;
};
using DocumentEndHandler = std::function<void(const DocumentEnd&)>;

// ---- Single instance.
struct SecondInstance {
    std::vector<std::string> args;
    std::string cwd;
};
// What the running instance made of a later launch, which that launch is told: its window is in
// front, it has none to show, it serves a page to open in a browser (a headless shell, which has
// no window to bring forward), or nothing was said (an instance that does not tell, or one that
// ended first).
enum class HandOverOutcome { Unknown, WindowShown, NoWindow, PageServed };
struct HandOverAnswer {
    HandOverAnswer(HandOverOutcome o = HandOverOutcome::Unknown, std::string address = {})
        : outcome(o), page(std::move(address)) {}
    HandOverOutcome outcome;
    std::string page;  // PageServed: the page's address
};
using SecondInstanceHandler = std::function<HandOverOutcome(const SecondInstance&)>;
enum class InstanceRole {
    Primary,        // this process runs the application; later launches hand over to it
    HandedOver,     // another instance runs and got our arguments: exit now
};

// ---- The faces of a shell. Each family is an interface of its own, so a caller takes the one it
// needs and a shell lets the object that does the work implement it.

// The front end as the shell serves it: its assets, the script every page gets first, the custom
// schemes, where it is served from, and the door every page call passes. Set-up, before or while
// running.
class Frontend {
public:
    virtual ~Frontend() = default;
    virtual void set_asset_provider(AssetProvider provider) = 0;
    // Shell-wide script, injected into every page of the own front end before its own scripts.
    virtual void set_initialization_script(std::string script) = 0;
    virtual void set_authoriser(Authoriser authoriser) = 0;
    virtual void set_dispatcher(Dispatcher dispatcher) = 0;
    virtual void set_document_end_handler(DocumentEndHandler handler) = 0;
    virtual Result<void> register_uri_scheme(const std::string& scheme, SchemeHandler handler) = 0;
    Result<void> register_uri_scheme_sync(const std::string& scheme, SyncSchemeHandler handler);
    // The origin under which the own front end is served (for the permission check).
    virtual std::string frontend_origin() const = 0;
    // Absolute URL of a front-end path (`url` of WindowOptions) in this shell.
    virtual std::string frontend_url(std::string_view path) const = 0;
};

// The windows and their own web views. Main thread.
class Windows {
public:
    virtual ~Windows() = default;
    virtual Result<void> create_window(WindowOptions options) = 0;
    virtual bool has_window(const std::string& label) const = 0;
    virtual std::vector<std::string> window_labels() const = 0;
    virtual Result<WindowState> window_state(const std::string& label) const = 0;
    virtual Result<void> show_window(const std::string& label) = 0;
    virtual Result<void> hide_window(const std::string& label) = 0;
    virtual Result<void> focus_window(const std::string& label) = 0;
    virtual Result<void> unminimize_window(const std::string& label) = 0;
    // Destroys the window (no close request; WindowEvent::Destroyed follows).
    virtual Result<void> close_window(const std::string& label) = 0;
    virtual Result<void> set_window_size(const std::string& label, Size inner_size) = 0;
    virtual Result<void> set_window_position(const std::string& label, Position outer_position) = 0;
    virtual Result<void> set_window_title(const std::string& label, const std::string& title) = 0;
    virtual Result<void> set_window_background(const std::string& label, std::uint32_t rgba) = 0;
    virtual Result<void> navigate_window(const std::string& label, const std::string& url) = 0;
    virtual Result<void> reload_window(const std::string& label) = 0;
    // Close requests, destruction, focus, resizes and moves; on the main thread.
    virtual void set_window_event_handler(WindowEventHandler handler) = 0;
};

// Child web views (browser panes). From any thread: the shell does the work on its UI thread and
// returns once it is done (at once when called there). Create fails for a label already in use.
class Webviews {
public:
    virtual ~Webviews() = default;
    virtual Result<void> create_webview(WebviewOptions options) = 0;
    virtual bool has_webview(const std::string& label) const = 0;
    virtual Result<WebviewState> webview_state(const std::string& label) const = 0;
    virtual Result<void> navigate_webview(const std::string& label, const std::string& url) = 0;
    virtual Result<void> reload_webview(const std::string& label) = 0;
    virtual Result<void> webview_go_back(const std::string& label) = 0;
    virtual Result<void> webview_go_forward(const std::string& label) = 0;
    virtual Result<void> set_webview_bounds(const std::string& label, Position position, Size size) = 0;
    virtual Result<void> set_webview_position(const std::string& label, Position position) = 0;
    virtual Result<void> set_webview_size(const std::string& label, Size size) = 0;
    virtual Result<void> show_webview(const std::string& label) = 0;
    virtual Result<void> hide_webview(const std::string& label) = 0;
    virtual Result<void> close_webview(const std::string& label) = 0;
    // Hands a script to the web view without awaiting its effect.
    virtual Result<void> eval_in_webview(const std::string& label, const std::string& script) = 0;
    // Called when the content process of a web view, a window's own or a child's, has died (to
    // reload it).
    virtual void set_web_content_terminated_handler(std::function<void(const std::string& webview_label)> handler) = 0;
};

// Events to the pages and from them. From any thread. A name that check_event_name refuses is
// refused with its text.
class PageEvents {
public:
    virtual ~PageEvents() = default;
    virtual Result<void> emit_all(const std::string& event, const nlohmann::ordered_json& payload) = 0;
    virtual Result<void> emit_to(const std::string& window_label, const std::string& event,
                                 const nlohmann::ordered_json& payload) = 0;
    // Page-to-backend events; the listener runs on the main thread.
    virtual ListenerId listen(const std::string& event, EventListener listener) = 0;
    virtual void unlisten(ListenerId id) = 0;
};

// ---- The shell: the run loop, the program's menu and the faces.
class Shell {
public:
    virtual ~Shell() = default;

    // "headless", "gtk".
    virtual std::string_view kind() const = 0;
    // The address of the page this shell serves for a browser, where it has no windows of its own
    // (headless): what a later launch is told to open. None for a shell with windows.
    virtual std::optional<std::string> served_page() const { return std::nullopt; }

    virtual Frontend& frontend() = 0;
    virtual Windows& windows() = 0;
    virtual Webviews& webviews() = 0;
    virtual PageEvents& page_events() = 0;

    // -- Run loop. run() is called once, on the thread that becomes the main thread; it returns
    // the exit code once an exit request was not prevented.
    virtual void set_run_event_handler(RunEventHandler handler) = 0;
    virtual int run() = 0;
    // From any thread. Produces RunEvent::ExitRequested on the main thread.
    virtual void request_exit(std::optional<int> code) = 0;
    // Queues fn for the main thread; from any thread, before or while running.
    virtual void run_on_main_thread(std::function<void()> fn) = 0;
    virtual bool on_main_thread() const = 0;
    // run_on_main_thread that tells whether the work was taken: refused once the loop has ended
    // (the work is dropped unrun). At once when called on the main thread while running.
    virtual Result<void> post_to_main_thread(std::function<void()> fn);

    // -- The program's menu. Main thread.
    virtual void set_menu_event_handler(MenuEventHandler handler) = 0;
    virtual Result<void> set_app_menu(std::vector<MenuItem> menu) = 0;

    // -- Add-on facilities. The application registers them once, in its order; a facility
    // answers its "plugin:" page calls only once registered.
    // The launch claimed the instance (single_instance.hpp) before it built anything; the shell
    // keeps the listener and hands later launches to `handler` on the main thread.
    virtual void register_single_instance(std::unique_ptr<SingleInstanceListener> listener,
                                          SecondInstanceHandler handler) = 0;
    virtual void register_plugin(PluginKind kind) = 0;
    virtual std::vector<PluginKind> registered_plugins() const = 0;
    virtual FileSystemScope& file_system() = 0;
    // What the "asset" scheme, which the shell serves to every web view, may hand out.
    virtual FileSystemScope& asset_scope() = 0;
    virtual Dialogs& dialogs() = 0;
    virtual ShellOpener& opener() = 0;
    virtual UpdateService& updater() = 0;
    virtual ProcessControl& process() = 0;
    virtual Notifications& notifications() = 0;
    virtual Autostart& autostart() = 0;
    virtual GlobalShortcuts& global_shortcuts() = 0;
    virtual Panels& panels() = 0;
    virtual Tray& tray() = 0;
    // Monitors, pointer, activation, the front-most window, the selection (desktop_facility.hpp).
    virtual DesktopFacility& desktop() = 0;
    // The facility operations the pages call ("plugin:<facility>|<operation>"), with the handles
    // pages hold (shell/facility/facilities.hpp).
    virtual facility::Facilities& facilities() = 0;

    // The handle core uses to emit events; it forwards to the page events and stays valid
    // (sending nothing) after the shell is gone.
    virtual std::shared_ptr<core::AppHandle> app_handle() = 0;
};

} // namespace pm::shell
