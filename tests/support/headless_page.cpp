/*
 * Drives a headless shell from a test as a browser tab would, over the shell's WebSocket.
 * RunningHeadless prepares the shell and its window on the calling thread, then starts the loop on
 * another; page() opens a connection to that window. Replies and events arrive on the same socket,
 * so invoke() and event() both read through next() and put aside in kept_ what they were not
 * waiting for. Only event() looks there again.
 */
#include "support/headless_page.hpp"

#include "net/websocket_client.hpp"
#include "support/blocking.hpp"

#include <gtest/gtest.h>

namespace pm::test {

using namespace std::chrono_literals;

// Defaulted here, not in the header, because the unique_ptr member needs the complete
// WebSocketClient type to destroy it.
HeadlessPage::HeadlessPage(HeadlessPage&&) noexcept = default;
HeadlessPage& HeadlessPage::operator=(HeadlessPage&&) noexcept = default;
HeadlessPage::~HeadlessPage() = default;

Result<HeadlessPage> HeadlessPage::open(shell::HeadlessShell& shell, const std::string& label) {
    // Read before connecting: the wait below looks for a count above this one, so pages already
    // open are not mistaken for the new one.
    auto before = shell.connected_pages(label);
    net::WebSocketConnectOptions options;
    options.url = "ws://127.0.0.1:" + std::to_string(shell.port()) + "/__pm/ipc?window=" + label + "&token=" + shell.token();
    options.headers.emplace_back("Origin", shell.frontend().frontend_origin());
    options.connect_timeout = 5000ms;
    auto client = run_sync(net::WebSocketClient::connect(std::move(options)));
    if (!client) return error(client.error());
    if (!eventually([&] { return shell.connected_pages(label) > before; })) return error("the page was not counted");
    HeadlessPage page;
    page.client_ = std::move(*client);
    return page;
}

void HeadlessPage::send(const Json& message) {
    if (!client_) {
        ADD_FAILURE() << "the page is not connected";
        return;
    }
    auto sent = run_sync(client_->send_text(message.dump()));
    EXPECT_TRUE(sent) << (sent ? "" : sent.error());
}

std::optional<Json> HeadlessPage::next(std::chrono::milliseconds limit) {
    if (!client_) return std::nullopt;
    auto message = run_sync(client_->read(limit));
    if (!message || message->kind != net::WsMessage::Kind::text) return std::nullopt;
    // With exceptions off, malformed text gives a discarded value instead of throwing.
    return Json::parse(message->data, nullptr, false);
}

Json HeadlessPage::invoke(const std::string& command, Json args) {
    int id = next_id_++;
    send({{"id", id}, {"cmd", command}, {"args", std::move(args)}});
    // The ten seconds apply to each read, so every unrelated message that arrives starts them
    // afresh.
    for (;;) {
        auto message = next(10s);
        if (!message) {
            ADD_FAILURE() << "no reply to " << command;
            return Json();
        }
        if (message->contains("id") && (*message)["id"] == id) return *message;
        kept_.push_back(std::move(*message));
    }
}

std::optional<Json> HeadlessPage::event(const std::string& name, std::chrono::milliseconds limit) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (it->value("event", "") != name) continue;
        auto found = std::move(*it);
        kept_.erase(it);
        return found;
    }
    // One deadline covers all reads: with a limit of 3 s, an unrelated message after 1 s leaves
    // about 2 s for the next.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return std::nullopt;
        auto message = next(left);
        if (!message) return std::nullopt;
        if (message->value("event", "") == name) return message;
        kept_.push_back(std::move(*message));
    }
}

void HeadlessPage::close() {
    if (client_) (void)run_sync(client_->close());
    // Without a client, a later send() fails the test and next() returns nothing; a second close()
    // does nothing.
    client_.reset();
}

RunningHeadless::RunningHeadless(shell::HeadlessSettings settings, const std::function<void(shell::HeadlessShell&)>& prepare) {
    settings.print_address = false;
    auto started = shell::HeadlessShell::start(std::move(settings));
    if (!started) {
        ADD_FAILURE() << started.error();
        return;
    }
    shell_ = std::move(*started);
    shell_->frontend().set_asset_provider([](std::string_view) { return std::nullopt; });
    shell::WindowOptions window;
    window.label = "main";
    auto created = shell_->windows().create_window(window);
    EXPECT_TRUE(created) << (created ? "" : created.error());
    if (prepare) prepare(*shell_);
    loop_ = std::thread(pm::runtime::entering_this_runtime([this] { shell_->run(); }));
}

RunningHeadless::~RunningHeadless() {
    // When the start failed, no thread was made and shell_ is null, so this check also guards the
    // call below. The exit request must precede the join, which waits for run() to return.
    if (loop_.joinable()) {
        shell_->request_exit(0);
        loop_.join();
    }
}

HeadlessPage RunningHeadless::page() {
    auto opened = HeadlessPage::open(*shell_, "main");
    if (!opened) {
        ADD_FAILURE() << opened.error();
        return HeadlessPage();
    }
    return std::move(*opened);
}

} // namespace pm::test
