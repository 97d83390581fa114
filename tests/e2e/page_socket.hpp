// The page side of the headless shell for end-to-end tests: how a page connects its IPC socket,
// and waiting for the message a test expects.
#pragma once
#include "e2e/program.hpp"
#include "net/websocket_client.hpp"
#include "pm/json.hpp"
#include "runtime/runtime.hpp"
#include "support/blocking.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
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

struct PageAddress {
    int port = 0;
    std::string token;
};

// The address the headless shell publishes in `headless-shell.json` once it listens (a token other
// than `not_token`, so a restarted program's own is told from the first one's).
inline std::optional<PageAddress> wait_for_page_address(const std::filesystem::path& data_dir,
                                                        const std::string& not_token = {}) {
    using namespace std::chrono_literals;
    PageAddress address;
    bool found = wait_until([&] {
        auto value = Json::parse(read_file(data_dir / "headless-shell.json"), nullptr, false);
        if (!value.is_object() || value.value("token", "").empty() || value.value("token", "") == not_token) return false;
        address = {value["port"].get<int>(), value["token"].get<std::string>()};
        return true;
    }, 30s);
    if (!found) return std::nullopt;
    return address;
}

// Invokes commands over a connected page socket and waits for each reply.
class PageCaller {
public:
    explicit PageCaller(net::WebSocketClient& ws) : ws_(ws) {}

    runtime::awaitable<Json> call(std::string cmd, Json args) {
        int id = ++next_id_;
        Json message = {{"id", id}, {"cmd", std::move(cmd)}, {"args", std::move(args)}};
        EXPECT_TRUE(co_await ws_.send_text(message.dump()));
        co_return co_await read_until(ws_, [id](const Json& m) { return m.contains("id") && m["id"] == id; });
    }

private:
    net::WebSocketClient& ws_;
    int next_id_ = 0;
};

// A page connected to the program with a caller on its socket; held by pointer, as the caller
// refers to the socket.
struct PageConnection {
    explicit PageConnection(std::unique_ptr<net::WebSocketClient> s) : socket(std::move(s)) {}
    std::unique_ptr<net::WebSocketClient> socket;
    PageCaller page{*socket};
};

// One window's page as a blocking test drives it: each call answered by id, other messages passed
// over (or waited for).
class WindowPage {
public:
    // `document`: the name of the document the page speaks for, as the bridge gives it (none: the
    // socket speaks for no document).
    WindowPage(const PageAddress& a, const std::string& label, const std::string& document = {}) {
        auto options = page_socket_options(a.port, a.token);
        options.url = "ws://127.0.0.1:" + std::to_string(a.port) + "/__pm/ipc?token=" + a.token + "&window=" + label;
        if (!document.empty()) options.url += "&document=" + document;
        auto connected = run_sync(net::WebSocketClient::connect(options));
        EXPECT_TRUE(connected) << (connected ? "" : connected.error());
        if (connected) ws_ = std::move(*connected);
    }
    // Null JSON when the page has no socket or no reply came.
    Json call(const std::string& cmd, Json args = Json::object()) {
        int id = ++next_;
        send({{"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
        return wait([id](const Json& m) { return m.value("id", 0) == id; });
    }
    void send(const Json& message) {
        if (ws_) EXPECT_TRUE(run_sync(ws_->send_text(message.dump())));
    }
    Json wait(std::function<bool(const Json&)> want) {
        if (!ws_) return Json();
        return run_sync(read_until(*ws_, std::move(want)));
    }

private:
    std::unique_ptr<net::WebSocketClient> ws_;
    int next_ = 0;
};

// Connects as the page served at `port` does; a failed connect fails the test and gives nullptr.
inline runtime::awaitable<std::unique_ptr<PageConnection>> connect_page(int port, const std::string& token) {
    auto connected = co_await net::WebSocketClient::connect(page_socket_options(port, token));
    EXPECT_TRUE(connected) << (connected ? "" : connected.error());
    if (!connected) co_return nullptr;
    co_return std::make_unique<PageConnection>(std::move(*connected));
}

} // namespace pm::test
