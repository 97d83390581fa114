// A headless shell whose loop runs on a thread of its own, and one page of its window as a browser
// tab would be: the bridge's WebSocket. Calls get their replies in turn; events that arrive
// meanwhile are kept for event().
#pragma once
#include "pm/json.hpp"
#include "pm/result.hpp"
#include "shell/headless/headless_shell.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pm::net {
class WebSocketClient;
}

namespace pm::test {

class HeadlessPage {
public:
    // Connects and waits until the shell counts the page.
    static Result<HeadlessPage> open(shell::HeadlessShell& shell, const std::string& label);
    HeadlessPage() = default;  // not connected: every call fails the test
    HeadlessPage(HeadlessPage&&) noexcept;
    HeadlessPage& operator=(HeadlessPage&&) noexcept;
    ~HeadlessPage();

    void send(const Json& message);
    // The reply message ({"id", "ok", "result" | "bytes" | "error"}); null when none came.
    Json invoke(const std::string& command, Json args = Json::object());
    // The next event of that name (kept ones first), or none within `limit`.
    std::optional<Json> event(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(3));
    // Closes the WebSocket: the page has ended.
    void close();

private:
    std::optional<Json> next(std::chrono::milliseconds limit);
    std::unique_ptr<net::WebSocketClient> client_;
    std::vector<Json> kept_;
    int next_id_ = 1;
};

// The shell with a "main" window, running until destroyed (an exit request, then the join).
class RunningHeadless {
public:
    // `prepare` runs before the loop starts (plugins, scopes, more windows).
    explicit RunningHeadless(shell::HeadlessSettings settings = {},
                             const std::function<void(shell::HeadlessShell&)>& prepare = {});
    ~RunningHeadless();
    RunningHeadless(const RunningHeadless&) = delete;
    RunningHeadless& operator=(const RunningHeadless&) = delete;
    shell::HeadlessShell& operator*() const { return *shell_; }
    shell::HeadlessShell* operator->() const { return shell_.get(); }
    // A new page of the main window (a failed test when it cannot connect).
    HeadlessPage page();

private:
    std::unique_ptr<shell::HeadlessShell> shell_;
    std::thread loop_;
};

} // namespace pm::test
