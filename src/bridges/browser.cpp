// bridges/browser.cpp: the pane map, its commands, the pane hooks and the external opener.
#include "bridges/browser.hpp"

#include "core/app_handle.hpp"
#include "core/logger.hpp"
#include "ipc/registry.hpp"
#include "net/http_types.hpp"
#include "platform/opener.hpp"
#include "pm/json.hpp"
#include "pm/strings.hpp"
#include "shell/shell.hpp"
#include "sidecar/shutdown.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <charconv>
#include <cmath>

namespace pm::bridges {

namespace {

using core::LogLevel;
using core::unified_log;
using runtime::awaitable;

void info(const std::string& line) { unified_log(LogLevel::Info, line); }
void warn(const std::string& line) { unified_log(LogLevel::Warn, line); }


// A pane in the map whose web view the shell no longer has.
Result<void> webview_present(const shell::Webviews& panes, const std::string& label) {
    // The commands call this after pane_for, so a tab that was never opened ("No browser for tab
    // ...") and a pane whose view is gone ("Webview not found") give different errors.
    if (!panes.has_webview(label)) return error("Webview not found");
    return ok();
}

// Written as "not (finite and positive)" so that NaN, infinity, zero and negative sizes all count:
// 0x600 is degenerate, 0.5x10 is not. create_pane clamps such bounds, resize ignores them.
bool degenerate(double width, double height) {
    return !(std::isfinite(width) && width > 0) || !(std::isfinite(height) && height > 0);
}

// At least 1; a value that is not a number becomes 1.
double raise_to_one(double v) { return std::isnan(v) ? 1.0 : std::max(v, 1.0); }

// Used for log lines; 0, 40, 800, 600.5 gives "pos=(0,40) size=800x600.5".
std::string bounds_text(double x, double y, double width, double height) {
    return "pos=(" + format_pane_number(x) + "," + format_pane_number(y) + ") size=" + format_pane_number(width) + "x" +
           format_pane_number(height);
}

// The URI grammar for schemes: a letter first, then letters, digits, '+', '-' or '.'. Plain ASCII
// comparisons keep the answer independent of the locale.
bool is_scheme_char(char c, bool first) {
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return alpha;
    return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The scheme before the first ':', lower case; empty when the text has none.
std::string scheme_of(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    // A character outside the grammar before the colon means the colon belongs to something else:
    // "/a:b" has no scheme. "localhost:3000" does pass the test and yields "localhost".
    for (std::size_t i = 0; i < colon; ++i)
        if (!is_scheme_char(url[i], i == 0)) return {};
    return lower_ascii(url.substr(0, colon));
}

// Compares exact lower-case names, so the argument must come from scheme_of. For these schemes
// parse_absolute_url also normalizes the authority and fills in an empty path.
bool special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// Leading and trailing C0 controls and spaces go, tabs and line breaks anywhere go, and what a
// browser would percent-encode on its way (spaces, quotes, non-ASCII bytes) is encoded.
std::string clean_url_text(std::string_view input) {
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    std::string out;
    for (char ch : input) {
        auto c = static_cast<unsigned char>(ch);
        // Must come before the control-character test below, which would otherwise encode tabs and
        // line breaks instead of dropping them.
        if (c == '\t' || c == '\n' || c == '\r') continue;
        if (c < 0x20 || c >= 0x7F || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
            c == '}' || c == '|' || c == '\\' || c == '^')
            net::append_percent_escaped(out, ch);
        else
            out += ch;
    }
    return out;
}

Result<std::string> parse_absolute_url(std::string_view input) {
    auto text = clean_url_text(input);
    auto scheme = scheme_of(text);
    if (scheme.empty()) return error("relative URL without a base");
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return error(parsed.error().message());
    // The parse result is a read-only view into `text`; normalizing needs a copy that owns its
    // characters.
    boost::urls::url url(*parsed);
    url.normalize_scheme();
    if (special_scheme(scheme)) {
        if (scheme != "file" && (!url.has_authority() || url.encoded_host().empty())) return error("empty host");
        url.normalize_authority();
        if (url.has_authority() && url.encoded_path().empty()) {
            std::string out = std::string(url.scheme()) + "://" + std::string(url.encoded_authority()) + "/";
            if (url.has_query()) out += "?" + std::string(url.encoded_query());
            if (url.has_fragment()) out += "#" + std::string(url.encoded_fragment());
            return out;
        }
    }
    return std::string(url.buffer());
}

// The first "url" pair of a form-encoded query.
std::optional<std::string> query_url_value(std::string_view query) {
    for (const auto& pair : split(query, '&')) {
        auto eq = pair.find('=');
        auto key = net::percent_decode(pair.substr(0, eq), true);
        if (key != "url") continue;
        // A bare "url" without '=' counts as present but empty. The caller then drops it, since
        // empty text has no scheme.
        return eq == std::string::npos ? std::string() : net::percent_decode(pair.substr(eq + 1), true);
    }
    return std::nullopt;
}

// Takes the target out of the internal open-external URL that the pane script builds. A missing
// query, a missing "url" pair or an unparsable target ends the request without a log line; a
// scheme outside the list is logged. The list is narrower than that of spawn_external_open: a
// page's "tel:" link is not passed on from here.
void open_external_request(platform::Opener& opener, const std::string& url) {
    auto query_start = url.find('?');
    if (query_start == std::string::npos) return;
    auto query = std::string_view(url).substr(query_start + 1);
    // Cuts the fragment off; without a '#', find gives npos and the substr keeps the whole query.
    query = query.substr(0, query.find('#'));
    auto value = query_url_value(query);
    if (!value) return;
    auto target = parse_absolute_url(*value);
    if (!target) return;
    auto scheme = scheme_of(*target);
    if (scheme == "http" || scheme == "https" || scheme == "mailto") {
        info("[browser] open-external (Cmd/Ctrl/middle-click): " + *target);
        spawn_external_open(opener, *target);
        return;
    }
    info("[browser] open-external rejected non-allowlisted scheme: " + scheme);
}

std::string host_of(std::string_view url) {
    auto text = clean_url_text(url);
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed || !parsed->has_authority()) return {};
    return lower_ascii(std::string(parsed->encoded_host()));
}

// The window flag keeps a second run from wrapping window.open twice. http(s) window.open calls
// load in the same page; others go to the previous function. Clicks with Cmd, Ctrl or the middle
// button are caught in the capture phase, ahead of the link's own handlers; middle clicks arrive
// as "auxclick". The target travels as the address of a short-lived hidden iframe, which
// pane_navigation_check recognizes and refuses to load. encodeURIComponent keeps a '&' or '#' of
// the link from cutting the "url" value short. The scheme and host here must match those tested
// there.
constexpr std::string_view kInitScript = R"JS((function () {
  if (window.__brantovoBrowserShimInstalled) return;
  window.__brantovoBrowserShimInstalled = true;
  var web = /^https?:/i;
  var previousOpen = window.open;
  window.open = function (url, target, features) {
    if (url && web.test(String(url))) {
      window.location.href = String(url);
      return window;
    }
    return previousOpen ? previousOpen.call(this, url, target, features) : null;
  };
  function onClick(event) {
    var start = event.target;
    var link = start && start.closest ? start.closest('a[href]') : null;
    if (!link) return;
    var href = link.href;
    if (!href || !web.test(String(href))) return;
    if (!(event.metaKey || event.ctrlKey || event.button === 1)) return;
    event.preventDefault();
    event.stopPropagation();
    var frame = document.createElement('iframe');
    frame.style.display = 'none';
    frame.src = 'brantovo-internal://open-external/?url=' + encodeURIComponent(String(href));
    (document.documentElement || document.body).appendChild(frame);
    setTimeout(function () { frame.remove(); }, 100);
  }
  document.addEventListener('click', onClick, true);
  document.addEventListener('auxclick', onClick, true);
})();
)JS";

// Runs as its own task after the new-window hook has returned, so the label and URL are parameters
// by value, kept in the coroutine's frame. The pane may have been closed meanwhile, hence the
// test. `panes` is a bare pointer: the shell must outlive the task.
awaitable<void> load_in_pane(shell::Webviews* panes, std::string label, std::string url) {
    if (!panes->has_webview(label)) co_return;
    (void)panes->navigate_webview(label, url);
}

} // namespace

std::string format_pane_number(double value) {
    // NaN and infinity are dealt with first because converting them to an integer below would be
    // undefined.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Below 1e15 a whole double converts to long long exactly, so 800.0 prints as "800". Larger
    // values take the general form: 1e15 prints as "1e+15".
    if (value == std::trunc(value) && std::fabs(value) < 1e15) return std::to_string(static_cast<long long>(value));
    char buffer[64];
    // to_chars writes no terminating NUL, so result.ptr marks the end. The shortest form of a
    // double fits the buffer with room to spare.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

Result<std::string> parse_url_or_path(std::string_view input) {
    // The slash must be the very first character. " /tmp/a" goes to the URL parser instead, which
    // trims it and fails for want of a scheme.
    if (!input.empty() && input.front() == '/') {
        if (input.find('\0') != std::string_view::npos) return error("Invalid file path: " + std::string(input));
        std::string out = "file://";
        for (char ch : input) {
            auto c = static_cast<unsigned char>(ch);
            if (c <= 0x20 || c >= 0x7F || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
                c == '{' || c == '}' || c == '%')
                net::append_percent_escaped(out, ch);
            else
                out += ch;
        }
        return out;
    }
    auto url = parse_absolute_url(input);
    if (!url) return error("Invalid URL: " + url.error());
    return url;
}

// Runs as the pane's navigation guard: true lets the load go ahead, false stops it. The branches
// split URLs into pages the front end is told about, script URLs that are refused, the pane
// script's open-external signal, and the rest, such as about:blank, which load without an event.
bool pane_navigation_check(const core::AppHandleSlot& app, platform::Opener& opener, const std::string& tab_id,
                           const std::string& url) {
    auto scheme = scheme_of(url);
    if (scheme == "http" || scheme == "https" || scheme == "file") {
        info("[browser] on_navigation ALLOW: " + url);
        // Sent before the page loads; pane_page_load sends the same event again once it has
        // finished. The tab id is part of the event name, so a listener hears one tab.
        app.emit_all("browser:url-changed:" + tab_id, Json(url));
        return true;
    }
    if (scheme == "javascript") {
        info("[browser] on_navigation BLOCKED: " + url + " (scheme: " + scheme + ")");
        return false;
    }
    // The URL is a signal, not a page: false is the answer whether or not the target was opened.
    if (scheme == "brantovo-internal" && host_of(url) == "open-external") {
        open_external_request(opener, url);
        return false;
    }
    info("[browser] on_navigation ALLOW (internal): " + url + " (scheme: " + scheme + ")");
    return true;
}

// A load gives "loading" true at its start, then "loading" false followed by the URL the shell
// reports for the finished page.
void pane_page_load(const core::AppHandleSlot& app, const std::string& tab_id, const std::string& url, bool finished) {
    if (!finished) {
        info("[browser] on_page_load STARTED: " + url);
        app.emit_all("browser:loading:" + tab_id, Json(true));
        return;
    }
    info("[browser] on_page_load FINISHED: " + url);
    app.emit_all("browser:loading:" + tab_id, Json(false));
    app.emit_all("browser:url-changed:" + tab_id, Json(url));
}

std::string_view pane_initialization_script() { return kInitScript; }

// Parses the target itself, even when open_external_request has already done so, so the scheme
// test holds for direct callers too. "example.com" is refused for lack of a scheme, "tel:123" goes
// through. Callers get no result; a refusal or a failed start shows up in the log.
void spawn_external_open(platform::Opener& opener, const std::string& target) {
    auto parsed = parse_absolute_url(target);
    auto scheme = parsed ? scheme_of(*parsed) : std::string();
    if (!parsed || (scheme != "http" && scheme != "https" && scheme != "mailto" && scheme != "tel")) {
        info("[browser] spawn_external_open refused " + target + ": only http, https, mailto and tel are opened");
        return;
    }
    // The parsed form: nothing the parser would have encoded reaches the opener raw.
    if (auto opened = opener.open_url(*parsed); !opened)
        info("[browser] spawn_external_open failed for " + target + ": " + opened.error());
}

// ---- BrowserManager

BrowserManager::BrowserManager(core::SharedAppHandle app, std::shared_ptr<sidecar::SpawnGate> spawn_gate,
                               std::shared_ptr<platform::Opener> opener)
    : app_(app ? std::move(app) : std::make_shared<core::AppHandleSlot>()),
      spawn_gate_(spawn_gate ? std::move(spawn_gate) : sidecar::SpawnGate::create()),
      opener_(opener ? std::move(opener) : std::make_shared<platform::XdgOpener>()) {}

// The constructor replaces null arguments with defaults, so the manager's methods and hooks use
// app_, spawn_gate_ and opener_ without null tests.
std::shared_ptr<BrowserManager> BrowserManager::create(core::SharedAppHandle app,
                                                       std::shared_ptr<sidecar::SpawnGate> spawn_gate,
                                                       std::shared_ptr<platform::Opener> opener) {
    return std::make_shared<BrowserManager>(std::move(app), std::move(spawn_gate), std::move(opener));
}

// Steps in order: permit, bounds, duplicate test, URL, options, main window, web view, map entry.
// An early return leaves no entry in the map. `windows` and `panes` are references held across
// suspensions, so both must outlive the call; the strings are owned copies.
awaitable<Result<void>> BrowserManager::create_pane(const shell::Windows& windows, shell::Webviews& panes, std::string tab_id,
                                                    std::string url, double x, double y, double width, double height) {
    // The permit lives in the coroutine's frame until it ends, so it covers the work up to the
    // stored session. If the gate refuses, its error is the command's answer.
    PM_CO_TRY(auto permit, spawn_gate_->begin_spawn_permit());
    std::string label = "browser-" + tab_id;
    info("[browser] cmd_browser_create: tab=" + tab_id + " url=" + url + " " + bounds_text(x, y, width, height));
    if (degenerate(width, height)) {
        info("[browser] cmd_browser_create: clamping degenerate bounds " + format_pane_number(width) + "x" +
             format_pane_number(height) + " to 1px floor for tab " + tab_id);
        // Both sides are raised once either is degenerate: 0x600 becomes 1x600 and 0.5x0 becomes
        // 1x1, while 0.5x10 does not come here and stays as it is.
        width = raise_to_one(width);
        height = raise_to_one(height);
    }
    {
        // The guard ends with this block, before the mutex is locked again further down in the
        // same coroutine.
        auto guard = co_await panes_mutex_.lock();
        if (panes_.count(tab_id)) {
            info("[browser] Duplicate creation blocked for tab " + tab_id);
            co_return error("Browser already exists for tab " + tab_id);
        }
    }
    // Resolved before the options are built, so a bad URL fails without a web view having been
    // made.
    PM_CO_TRY(auto resolved, parse_url_or_path(url));

    shell::WebviewOptions options;
    options.label = label;
    options.window_label = "main";
    options.url = resolved;
    options.position = {x, y};
    options.size = {width, height};
    options.user_agent = std::string(kBrowserUserAgent);
    options.initialization_script = std::string(kInitScript);
    // The hooks capture shared pointers and copies, not `this`, so they stay valid without the
    // manager and have no way to the pane map.
    options.navigation_guard = [app = app_, opener = opener_, tab_id](const shell::NavigationRequest& request) {
        return pane_navigation_check(*app, *opener, tab_id, request.url);
    };
    options.page_load_handler = [app = app_, tab_id](const shell::PageLoadEvent& event) {
        // A stage other than Finished is reported as the start of a load.
        pane_page_load(*app, tab_id, event.url, event.stage == shell::PageLoadStage::Finished);
    };
    shell::Webviews* panes_ptr = &panes;
    options.new_window_handler = [label, panes_ptr](const shell::NavigationRequest& request) {
        info("[browser] on_new_window: " + request.url + " — redirecting to current webview");
        // The load runs as a separate task, so the hook can answer at once. The false below
        // refuses the new window itself.
        runtime::spawn(load_in_pane(panes_ptr, label, request.url), "browser-new-window");
        return false;
    };

    if (!windows.has_window("main")) co_return error("Main window not found");
    info("[browser] Calling window.add_child for label='" + label + "' url=" + resolved);
    // On failure nothing has been stored, so the front end can try the same tab again.
    if (auto created = panes.create_webview(std::move(options)); !created) {
        info("[browser] add_child FAILED: " + created.error());
        co_return error("Failed to create browser webview: " + created.error());
    }
    info("[browser] add_child SUCCESS for label='" + label + "'");
    auto guard = co_await panes_mutex_.lock();
    // Stored after the web view exists; until then the other commands answer "No browser for tab
    // ...". The bounds kept are the clamped ones, and the pane starts out visible.
    panes_[tab_id] = BrowserSession{label, tab_id, x, y, width, height, true};
    info("[browser] Created webview '" + label + "' for tab " + tab_id + " — session stored");
    co_return ok();
}

awaitable<Result<void>> BrowserManager::navigate(shell::Webviews& panes, std::string tab_id, std::string url) {
    info("[browser] cmd_browser_navigate: tab=" + tab_id + " url=" + url);
    // Held until the command ends, so close cannot take the pane away between the lookup and the
    // navigation. An unknown tab is reported before a bad URL.
    auto guard = co_await panes_mutex_.lock();
    PM_CO_TRY(auto pane, pane_for(tab_id));
    PM_CO_TRY(auto resolved, parse_url_or_path(url));
    PM_CO_TRY_VOID(webview_present(panes, pane->label));
    if (auto loaded = panes.navigate_webview(pane->label, resolved); !loaded)
        co_return error("Navigation failed: " + loaded.error());
    co_return ok();
}

// The pointer refers into the map. Inserting other tabs does not move the entry, but erasing it
// does end it, so the pointer must not be used once the lock is released.
Result<BrowserSession*> BrowserManager::pane_for(const std::string& tab_id) {
    auto it = panes_.find(tab_id);
    if (it == panes_.end()) return error("No browser for tab " + tab_id);
    return &it->second;
}

// Shared body of reload, go_back and go_forward. Reload is a shell call; the other two are scripts
// run in the page, so their ok means the script was handed over, not that the page moved. With no
// history in that direction the script does nothing.
awaitable<Result<void>> BrowserManager::step_pane(shell::Webviews& panes, std::string tab_id, PaneStep step) {
    auto guard = co_await panes_mutex_.lock();
    PM_CO_TRY(auto pane, pane_for(tab_id));
    PM_CO_TRY_VOID(webview_present(panes, pane->label));
    if (step == PaneStep::Reload) {
        if (auto reloaded = panes.reload_webview(pane->label); !reloaded)
            co_return error("Reload failed: " + reloaded.error());
        co_return ok();
    }
    bool back = step == PaneStep::Back;
    auto handed = panes.eval_in_webview(pane->label, back ? "window.history.back()" : "window.history.forward()");
    if (!handed) co_return error(std::string(back ? "Go back failed: " : "Go forward failed: ") + handed.error());
    co_return ok();
}

// Picks the step; the locking and the pane checks take place in step_pane. go_back and go_forward
// work the same way.
awaitable<Result<void>> BrowserManager::reload(shell::Webviews& panes, std::string tab_id) {
    auto task = step_pane(panes, std::move(tab_id), PaneStep::Reload);
    co_return co_await std::move(task);
}

awaitable<Result<void>> BrowserManager::go_back(shell::Webviews& panes, std::string tab_id) {
    auto task = step_pane(panes, std::move(tab_id), PaneStep::Back);
    co_return co_await std::move(task);
}

awaitable<Result<void>> BrowserManager::go_forward(shell::Webviews& panes, std::string tab_id) {
    auto task = step_pane(panes, std::move(tab_id), PaneStep::Forward);
    co_return co_await std::move(task);
}

awaitable<Result<void>> BrowserManager::resize(shell::Webviews& panes, std::string tab_id, double x, double y,
                                               double width, double height) {
    // Ignored rather than clamped, and answered ok: a collapsed layout, say 0x0, leaves the last
    // good bounds in the map for show to restore.
    if (degenerate(width, height)) {
        info("[browser] cmd_browser_resize: ignoring degenerate bounds for tab " + tab_id + " — " +
             bounds_text(x, y, width, height));
        co_return ok();
    }
    auto guard = co_await panes_mutex_.lock();
    PM_CO_TRY(auto pane_ptr, pane_for(tab_id));
    auto& pane = *pane_ptr;
    // Stored before the view is checked or moved, so the new bounds are remembered even if a later
    // step fails; show applies them again.
    pane.x = x;
    pane.y = y;
    pane.width = width;
    pane.height = height;
    PM_CO_TRY_VOID(webview_present(panes, pane.label));
    // Position first, then size; if the position fails the size is not tried, though the map
    // already holds both.
    if (auto moved = panes.set_webview_position(pane.label, {x, y}); !moved) {
        warn("[browser] set_position(" + format_pane_number(x) + ", " + format_pane_number(y) + ") failed for tab " +
             tab_id + ": " + moved.error());
        co_return error("set_position failed: " + moved.error());
    }
    if (auto sized = panes.set_webview_size(pane.label, {width, height}); !sized) {
        warn("[browser] set_size(" + format_pane_number(width) + "x" + format_pane_number(height) +
             ") failed for tab " + tab_id + ": " + sized.error());
        co_return error("set_size failed: " + sized.error());
    }
    co_return ok();
}

awaitable<Result<void>> BrowserManager::hide(shell::Webviews& panes, std::string tab_id) {
    auto guard = co_await panes_mutex_.lock();
    PM_CO_TRY(auto pane_ptr, pane_for(tab_id));
    auto& pane = *pane_ptr;
    // Tested before the web view is looked up, so hiding a hidden pane is ok even if its view is
    // gone. show has the same rule for visible panes.
    if (!pane.visible) co_return ok();
    PM_CO_TRY_VOID(webview_present(panes, pane.label));
    (void)panes.hide_webview(pane.label);
    // Changed after the presence test: a missing view leaves the flag as it was. The shell's own
    // answer to the hide is not taken into account.
    pane.visible = false;
    info("[browser] HIDE webview '" + pane.label + "'");
    co_return ok();
}

awaitable<Result<void>> BrowserManager::show(shell::Webviews& panes, std::string tab_id) {
    auto guard = co_await panes_mutex_.lock();
    PM_CO_TRY(auto pane_ptr, pane_for(tab_id));
    auto& pane = *pane_ptr;
    if (pane.visible) co_return ok();
    PM_CO_TRY_VOID(webview_present(panes, pane.label));
    // The stored bounds go to the view before it is shown, so it appears where the last accepted
    // resize put it. Unlike in resize, a failure here is logged and the pane is shown all the
    // same.
    if (auto moved = panes.set_webview_position(pane.label, {pane.x, pane.y}); !moved)
        warn("[browser] SHOW set_position failed for tab " + tab_id + ": " + moved.error());
    if (auto sized = panes.set_webview_size(pane.label, {pane.width, pane.height}); !sized)
        warn("[browser] SHOW set_size failed for tab " + tab_id + ": " + sized.error());
    (void)panes.show_webview(pane.label);
    pane.visible = true;
    info("[browser] SHOW webview '" + pane.label + "' at (" + format_pane_number(pane.x) + "," +
         format_pane_number(pane.y) + ") " + format_pane_number(pane.width) + "x" + format_pane_number(pane.height));
    co_return ok();
}

awaitable<void> BrowserManager::close(shell::Webviews& panes, std::string tab_id) {
    auto guard = co_await panes_mutex_.lock();
    // extract takes the entry out of the map but keeps it alive in `node`, so the label can still
    // be used below. The tab is free again even if the shell fails to close the view. An unknown
    // tab is no error.
    auto node = panes_.extract(tab_id);
    if (node.empty()) co_return;
    (void)panes.close_webview(node.mapped().label);
    info("[browser] Closed webview '" + node.mapped().label + "' for tab " + tab_id);
}

awaitable<void> BrowserManager::close_all(shell::Webviews& panes) {
    auto guard = co_await panes_mutex_.lock();
    // Read before the move, since a moved-from map has no specified contents; the clear below
    // makes it definitely empty. The lock is held while the views close, so commands that waited
    // for it find no panes.
    auto count = panes_.size();
    auto closing = std::move(panes_);
    panes_.clear();
    for (const auto& [tab_id, pane] : closing) (void)panes.close_webview(pane.label);
    if (count != 0) info("[browser] Closed " + std::to_string(count) + " browser(s) on shutdown");
}

awaitable<std::optional<BrowserSession>> BrowserManager::session(std::string tab_id) {
    auto guard = co_await panes_mutex_.lock();
    auto it = panes_.find(tab_id);
    if (it == panes_.end()) co_return std::nullopt;
    // A copy, which stays valid after the lock is released but does not follow later changes to
    // the pane.
    co_return it->second;
}

awaitable<std::size_t> BrowserManager::count() {
    auto guard = co_await panes_mutex_.lock();
    // Hidden panes count; one still being created does not until its session is stored.
    co_return panes_.size();
}

awaitable<void> close_all_browsers(BrowserManager& manager, shell::Webviews& panes) { co_await manager.close_all(panes); }

namespace {

// The commands whose one argument is the tab.
using TabCommand = awaitable<Result<void>> (BrowserManager::*)(shell::Webviews&, std::string);

// `command` is a member pointer, so one handler body serves reload, back, forward, hide and show.
// The lambda copies the shared pointer and so keeps the manager alive; the shell is held by a bare
// pointer.
void register_tab_command(ipc::Registry& r, const char* name, const std::shared_ptr<BrowserManager>& m,
                          shell::Webviews* s, TabCommand command) {
    // A coroutine lambda reads its captures through the lambda object, not from its own frame, so
    // the registered handler must stay alive until the call has finished.
    r.async(name, ipc::args(ipc::str("tabId")), [m, s, command](std::string tab_id) -> awaitable<Result<void>> {
        auto task = (*m.*command)(*s, std::move(tab_id));
        co_return co_await std::move(task);
    });
}

} // namespace

void register_browser_commands(ipc::Registry& r, std::shared_ptr<BrowserManager> manager, const shell::Windows& windows,
                               shell::Webviews& panes) {
    using ipc::number;
    using ipc::str;
    std::shared_ptr<BrowserManager> m = std::move(manager);
    // Taken as pointers so that the handlers can copy them; capturing them adds no ownership of
    // the shell.
    shell::Webviews* s = &panes;
    const shell::Windows* w = &windows;
    // The argument list must match the lambda's parameters in order. The last four are all
    // doubles, so swapping two of them would still compile and misplace the pane.
    r.async("cmd_browser_create",
            ipc::args(str("tabId"), str("url"), number("x"), number("y"), number("width"), number("height")),
            [m, w, s](std::string tab_id, std::string url, double x, double y, double width,
                      double height) -> awaitable<Result<void>> {
                auto task = m->create_pane(*w, *s, std::move(tab_id), std::move(url), x, y, width, height);
                co_return co_await std::move(task);
            });
    r.async("cmd_browser_navigate", ipc::args(str("tabId"), str("url")),
            [m, s](std::string tab_id, std::string url) -> awaitable<Result<void>> {
                auto task = m->navigate(*s, std::move(tab_id), std::move(url));
                co_return co_await std::move(task);
            });
    register_tab_command(r, "cmd_browser_reload", m, s, &BrowserManager::reload);
    register_tab_command(r, "cmd_browser_go_back", m, s, &BrowserManager::go_back);
    register_tab_command(r, "cmd_browser_go_forward", m, s, &BrowserManager::go_forward);
    r.async("cmd_browser_resize", ipc::args(str("tabId"), number("x"), number("y"), number("width"), number("height")),
            [m, s](std::string tab_id, double x, double y, double width, double height) -> awaitable<Result<void>> {
                auto task = m->resize(*s, std::move(tab_id), x, y, width, height);
                co_return co_await std::move(task);
            });
    register_tab_command(r, "cmd_browser_hide", m, s, &BrowserManager::hide);
    register_tab_command(r, "cmd_browser_show", m, s, &BrowserManager::show);
    // Registered on its own because close returns no Result, which the TabCommand type requires.
    // The front end therefore gets no error for a tab without a pane.
    r.async("cmd_browser_close", ipc::args(str("tabId")), [m, s](std::string tab_id) -> awaitable<void> {
        auto task = m->close(*s, std::move(tab_id));
        co_await std::move(task);
    });
}

} // namespace pm::bridges
