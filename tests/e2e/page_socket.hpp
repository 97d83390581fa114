// The page side of the headless shell for end-to-end tests: how a page connects its IPC socket,
// and waiting for the message a test expects.
#pragma once
#include "net/websocket_client.hpp"
#include "pm/json.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <functional>
#include <string>

namespace pm::test {

// The main window's IPC socket, as the page served at `port` opens it.
inline net::WebSocketConnectOptions page_socket_options(int port, const std::string& token) {
    net::WebSocketConnectOptions options;
    options.url = "ws://127.0.0.1:" + std::to_string(port) + "/__pm/ipc?token=" + token + "&window=main";
    options.headers = {{"Origin", "http://127.0.0.1:" + std::to_string(port)}};
    return options;
}

// Reads messages until one satisfies `want`; returns it (or null JSON after the time-out).
inline runtime::awaitable<Json> read_until(net::WebSocketClient& ws, std::function<bool(const Json&)> want) {
    using namespace std::chrono_literals;
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto message = co_await ws.read(2s);
        if (!message) continue;
        if (message->kind != net::WsMessage::Kind::text) co_return Json();
        auto value = Json::parse(message->data, nullptr, false);
        if (!value.is_discarded() && want(value)) co_return value;
    }
    co_return Json();
}

} // namespace pm::test
