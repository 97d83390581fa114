#include "app/main_window.hpp"

#include "app/app_context.hpp"
#include "core/config_io.hpp"
#include "core/logger.hpp"
#include "desktop/macos_fixes.hpp"
#include "pm/json.hpp"
#include "pm/json_write.hpp"
#include "pm/strings.hpp"

#include <algorithm>
#include <vector>

namespace pm::app {

using core::LogLevel;
using core::unified_log;

namespace {

constexpr std::string_view kInitScript = R"JS((function () {
  var label = __BRANTOVO_WINDOW_LABEL__;
  var appearanceMode = __BRANTOVO_APPEARANCE_MODE__;
  var runId = __BRANTOVO_BOOTSTRAP_RUN_ID__;
  function formatError(value) {
    try {
      var text;
      if (value && typeof value === 'object') {
        var name = value.name || 'Error';
        var message = value.message !== undefined ? value.message : String(value);
        text = name + ': ' + message;
        if (value.stack) text += '\n' + value.stack;
      } else {
        text = String(value);
      }
      return text.slice(0, 2000);
    } catch (e) {
      return 'unprintable error';
    }
  }
  function report(stage, detail) {
    try {
      var bridge = window.__PM__;
      if (!bridge || typeof bridge.invoke !== 'function') return;
      var args = { stage: stage, windowLabel: label };
      if (detail !== undefined) args.detail = detail;
      var pending = bridge.invoke('cmd_record_renderer_boot_event', args);
      if (pending && typeof pending.catch === 'function') pending.catch(function () {});
    } catch (e) {}
  }
  if (!window.__BRANTOVO_BOOT_OBSERVABILITY_INSTALLED__) {
    window.__BRANTOVO_BOOT_OBSERVABILITY_INSTALLED__ = true;
    window.addEventListener('error', function (event) {
      var detail = '';
      if (event && event.filename) detail += ' source=' + event.filename + ':' + event.lineno + ':' + event.colno;
      detail += ' error=' + formatError(event && event.error !== undefined ? event.error : event && event.message);
      report('renderer-uncaught-error', detail);
    });
    window.addEventListener('unhandledrejection', function (event) {
      report('renderer-unhandled-rejection', 'error=' + formatError(event && event.reason));
    });
  }
  report('native-init-script');
  try {
    var storage = window.localStorage;
    if (storage.getItem('brantovo:theme-native-bootstrap-run') === runId) {
      report('theme-native-bootstrap-skipped');
      return;
    }
    var themeId = 'codex';
    var explicit = false;
    try {
      var record = JSON.parse(storage.getItem('brantovo:theme-bootstrap') || 'null');
      if (record && (record.version === 1 || record.version === 2)) {
        var id = typeof record.themeId === 'string' ? record.themeId.trim() : '';
        if (record.version === 2) explicit = record.themeSelectionExplicit === true && id !== '';
        else explicit = id !== '' && id !== 'brantovo-default';
        if (explicit) themeId = id;
      }
    } catch (e) {}
    storage.setItem('brantovo:theme-bootstrap', JSON.stringify({
      version: 2, themeId: themeId, appearanceMode: appearanceMode, themeSelectionExplicit: explicit
    }));
    storage.setItem('brantovo:theme-native-bootstrap-run', runId);
    storage.removeItem('theme');
    report('theme-native-bootstrap-complete');
  } catch (e) {
    report('theme-native-bootstrap-failed', 'error=' + formatError(e));
  }
})();)JS";

std::string json_string(std::string_view value) {
    std::string out;
    append_json_string(out, value);
    return out;
}

bool is_local_host(std::string_view host, std::string_view frontend_host) {
    return host == "localhost" || host == "127.0.0.1" || host == "ipc.localhost" ||
           (!frontend_host.empty() && host == frontend_host);
}

} // namespace

ParsedUrl parse_url(std::string_view url) {
    ParsedUrl out;
    auto colon = url.find(':');
    if (colon == std::string_view::npos) return out;
    auto scheme = url.substr(0, colon);
    for (char c : scheme) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                  c == '-' || c == '.';
        if (!ok) return out;
    }
    out.scheme = lower_ascii(scheme);
    auto rest = url.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return out;
    rest.remove_prefix(2);
    auto authority = rest.substr(0, rest.find_first_of("/?#\\"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        out.host = std::string(authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1));
    } else {
        out.host = lower_ascii(authority.substr(0, authority.find(':')));
    }
    return out;
}

NavigationClass classify_navigation(std::string_view url, std::string_view frontend_host) {
    auto parsed = parse_url(url);
    const auto& s = parsed.scheme;
    if (s.empty()) return NavigationClass::Block;
    if (s == "ipc" || s == "asset" || s == "about" || s == "pellomarix" || s == "brantovo-internal" ||
        s + ":" == kFrontendSchemeSource)
        return NavigationClass::Allow;
    if (s == "http" || s == "https")
        return is_local_host(parsed.host, frontend_host) ? NavigationClass::Allow : NavigationClass::OpenExternally;
    if (s == "tel" || s == "mailto") return NavigationClass::OpenExternally;
    return NavigationClass::Block;
}

bool navigation_guard(std::string_view url, std::string_view frontend_host, const ExternalOpener& open) {
    switch (classify_navigation(url, frontend_host)) {
    case NavigationClass::Allow: return true;
    case NavigationClass::OpenExternally:
        unified_log(LogLevel::Info, "[main-window] BLOCKED external nav → system browser: " + std::string(url));
        if (open) open(std::string(url));
        return false;
    case NavigationClass::Block:
        unified_log(LogLevel::Warn, "[main-window] BLOCKED nav with scheme " + parse_url(url).scheme + ": " +
                                        std::string(url));
        return false;
    }
    return false;
}

void log_page_load(const shell::PageLoadEvent& event) {
    const char* stage = event.stage == shell::PageLoadStage::Started ? "native-page-load-started"
                                                                     : "native-page-load-finished";
    unified_log(LogLevel::Info, std::string("[boot] stage=") + stage + " window=" + event.window_label +
                                    " url=" + event.url);
}

std::string render_init_script(std::string_view appearance_mode, std::string_view run_id, std::string_view label) {
    // Placeholders are found in the template only, so a value that happens to hold another
    // placeholder's name is never substituted into.
    std::string script(kInitScript);
    struct Slot {
        std::size_t at;
        std::string_view placeholder;
        std::string value;
    };
    std::vector<Slot> slots = {
        {script.find("__BRANTOVO_APPEARANCE_MODE__"), "__BRANTOVO_APPEARANCE_MODE__", json_string(appearance_mode)},
        {script.find("__BRANTOVO_BOOTSTRAP_RUN_ID__"), "__BRANTOVO_BOOTSTRAP_RUN_ID__", json_string(run_id)},
        {script.find("__BRANTOVO_WINDOW_LABEL__"), "__BRANTOVO_WINDOW_LABEL__", json_string(label)},
    };
    std::sort(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) { return a.at > b.at; });
    for (const auto& slot : slots)
        if (slot.at != std::string::npos) script.replace(slot.at, slot.placeholder.size(), slot.value);
    return script;
}

std::uint32_t startup_surface(std::string_view appearance_mode) {
    return appearance_mode == "dark" ? kDarkSurface : kLightSurface;
}

Result<void> open_main_window(shell::Windows& windows, const MainWindowSource& source) {
    // The theme paints the window's first surface before the page can; a window opened again
    // paints the theme chosen since. The run id stays the process's: its page skips the bootstrap.
    std::string appearance = source.config ? core::read_theme_bootstrap_selection(*source.config) : "system";
    shell::WindowOptions main;
    main.label = "main";
    main.url = "index.html";
    main.title = "Pellomarix";
    main.inner_size = {1200, 800};
    main.min_inner_size = shell::Size{800, 600};
    main.visible = false;
    main.background_rgba = startup_surface(appearance);
    main.initialization_script = render_init_script(appearance, source.run_id, "main");
    main.navigation_guard = [host = source.frontend_host,
                             open = source.open_externally](const shell::NavigationRequest& request) {
        return navigation_guard(request.url, host, open);
    };
    main.page_load_handler = [](const shell::PageLoadEvent& event) { log_page_load(event); };
    PM_TRY_VOID(windows.create_window(std::move(main)));
    // The macOS window buttons' layout: there are none on Linux, so nothing is wrong when it
    // cannot be installed and a first run should not warn of it.
    if (auto owner = desktop::install_native_layout_owner("main", 15.0, 20.0); !owner)
        unified_log(LogLevel::Debug, "[main-window] Failed to install traffic-light layout owner: " + owner.error());
    // A theme that follows the system has no system answer here: the light surface.
    if (auto painted = windows.set_window_background("main", startup_surface(appearance)); !painted)
        unified_log(LogLevel::Warn, "[main-window] Failed to set Theme startup surface: " + painted.error());
    return ok();
}

} // namespace pm::app
