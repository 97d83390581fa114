// bridges/browser.hpp: embedded browser panes. One child web view of the main window per front-end
// tab, laid over the window's content at bounds the front end computes; the panes' navigations
// are checked, modified clicks go to the system opener, new windows load in the same pane.
#pragma once
#include "core/app_handle.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pm::ipc {
class Registry;
}
namespace pm::platform {
class Opener;
}
namespace pm::shell {
class Webviews;
class Windows;
}
namespace pm::sidecar {
class SpawnGate;
}

namespace pm::bridges {

inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/147.0.0.0 Safari/537.36";

// What is known of one pane. The web view itself is always found in the shell by `label`.
struct BrowserSession {
    std::string label;   // "browser-<tab id>"
    std::string tab_id;
    double x = 0, y = 0, width = 1, height = 1;  // logical pixels; width and height > 0
    bool visible = true;
};

class BrowserManager {
public:
    // The panes' events go through `app`; each pane is made under a permit of `spawn_gate`;
    // `opener` takes the external opens of the panes and the main window; null: xdg-open.
    static std::shared_ptr<BrowserManager> create(core::SharedAppHandle app, std::shared_ptr<sidecar::SpawnGate> spawn_gate,
                                                  std::shared_ptr<platform::Opener> opener = nullptr);
    BrowserManager(core::SharedAppHandle app, std::shared_ptr<sidecar::SpawnGate> spawn_gate,
                   std::shared_ptr<platform::Opener> opener);

    // The system opener, never null.
    const std::shared_ptr<platform::Opener>& opener() const { return opener_; }

    // The commands. Each answers ok or the error text the front end shows.
    runtime::awaitable<Result<void>> create_pane(const shell::Windows& windows, shell::Webviews& panes, std::string tab_id,
                                                 std::string url, double x, double y, double width, double height);
    runtime::awaitable<Result<void>> navigate(shell::Webviews& panes, std::string tab_id, std::string url);
    runtime::awaitable<Result<void>> reload(shell::Webviews& panes, std::string tab_id);
    runtime::awaitable<Result<void>> go_back(shell::Webviews& panes, std::string tab_id);
    runtime::awaitable<Result<void>> go_forward(shell::Webviews& panes, std::string tab_id);
    runtime::awaitable<Result<void>> resize(shell::Webviews& panes, std::string tab_id, double x, double y, double width,
                                            double height);
    runtime::awaitable<Result<void>> hide(shell::Webviews& panes, std::string tab_id);
    runtime::awaitable<Result<void>> show(shell::Webviews& panes, std::string tab_id);
    runtime::awaitable<void> close(shell::Webviews& panes, std::string tab_id);
    // Closes every pane and empties the map; queues for the map like a command.
    runtime::awaitable<void> close_all(shell::Webviews& panes);

    runtime::awaitable<std::optional<BrowserSession>> session(std::string tab_id);
    runtime::awaitable<std::size_t> count();

private:
    enum class PaneStep { Reload, Back, Forward };
    runtime::awaitable<Result<void>> step_pane(shell::Webviews& panes, std::string tab_id, PaneStep step);
    // The tab's pane, or "No browser for tab <id>"; the caller holds the map's lock.
    Result<BrowserSession*> pane_for(const std::string& tab_id);

    core::SharedAppHandle app_;
    std::shared_ptr<sidecar::SpawnGate> spawn_gate_;
    std::shared_ptr<platform::Opener> opener_;
    runtime::AsyncMutex panes_mutex_;
    std::unordered_map<std::string, BrowserSession> panes_;
};

// The exit step: closes every pane. The exit sequence waits for it.
runtime::awaitable<void> close_all_browsers(BrowserManager& manager, shell::Webviews& panes);

// Binds the nine cmd_browser_* commands. The manager and the shell must outlive the calls.
void register_browser_commands(ipc::Registry& r, std::shared_ptr<BrowserManager> manager, const shell::Windows& windows,
                               shell::Webviews& panes);

// Hands a URL to the system opener without waiting for it. Only http, https, mailto and tel
// targets are passed on; anything else is refused and logged, and so is a failed start.
void spawn_external_open(platform::Opener& opener, const std::string& target);

// An absolute path becomes a file URL; anything else must be an absolute URL.
// Errors: "Invalid file path: <input>", "Invalid URL: <reason>".
Result<std::string> parse_url_or_path(std::string_view input);

// The pane's hooks, bound to one tab at creation (they never take the map's lock).
bool pane_navigation_check(const core::AppHandleSlot& app, platform::Opener& opener, const std::string& tab_id,
                           const std::string& url);
void pane_page_load(const core::AppHandleSlot& app, const std::string& tab_id, const std::string& url, bool finished);
// The script every top-level document of a pane runs before its own scripts.
std::string_view pane_initialization_script();

// Shortest decimal form, no fraction for whole values ("1", "0.5", "-3").
std::string format_pane_number(double value);

} // namespace pm::bridges
