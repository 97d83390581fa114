// One page of a headless shell's window, as a browser tab would be: the bridge's WebSocket. Calls
// get their replies in turn; events that arrive meanwhile are kept for event().
#pragma once
#include "pm/json.hpp"
#include "pm/result.hpp"
#include "shell/headless/headless_shell.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pm::net {
class WebSocketClient;
}

namespace pm::test {

class HeadlessPage {
public:
    // Connects and waits until the shell counts the page.
    static Result<HeadlessPage> open(const shell::HeadlessShell& shell, const std::string& label);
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
    HeadlessPage() = default;
    std::optional<Json> next(std::chrono::milliseconds limit);
    std::unique_ptr<net::WebSocketClient> client_;
    std::vector<Json> kept_;
    int next_id_ = 1;
};

} // namespace pm::test
