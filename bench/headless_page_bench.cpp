// One IPC call over a page's WebSocket to the headless shell and back, with and without an event
// frame sent to the page just before the reply (a command that logs a line does that). Without
// TCP_NODELAY on the accepted socket the reply waits for the page's delayed ACK (about 40 ms).
#include "net/websocket_client.hpp"
#include "pm/json.hpp"
#include "runtime/runtime.hpp"
#include "shell/headless/headless_shell.hpp"

#include <benchmark/benchmark.h>
#include <memory>
#include <stdexcept>
#include <thread>

namespace rt = pm::runtime;
namespace net = pm::net;
namespace shell = pm::shell;
using namespace std::chrono_literals;

namespace {

// A headless shell, the thread that runs its loop and one page connected to it. The constructor
// returns only once the page is connected, so the benchmarks time calls alone.
struct Fixture {
    std::unique_ptr<shell::HeadlessShell> shell;
    std::thread loop;
    std::unique_ptr<net::WebSocketClient> page;

    Fixture() {
        shell::HeadlessSettings settings;
        settings.print_address = false;
        auto started = shell::HeadlessShell::start(settings);
        if (!started) throw std::runtime_error(started.error());
        shell = std::move(*started);
        shell::WindowOptions main;
        // The page's address below asks for `window=main`, so the label must match and the window
        // is made before connecting.
        main.label = "main";
        (void)shell->windows().create_window(main);
        // Set before the loop starts, so no call can arrive ahead of it. `cmd_log_line` emits its
        // event and then goes on to the shared reply, which puts the event first. Other commands
        // are refused with false.
        shell->frontend().set_dispatcher([this](pm::ipc::Call call) {
            if (call.command == "cmd_log_line") {
                (void)shell->page_events().emit_all("log", pm::OrderedJson{{"level", "info"}, {"message", "a line"}});
            } else if (call.command != "cmd_plain") {
                return false;
            }
            call.reply(pm::ipc::Reply::ok(pm::OrderedJson(nullptr)));
            return true;
        });
        loop = std::thread(pm::runtime::entering_this_runtime([this] { shell->run(); }));
        net::WebSocketConnectOptions options;
        options.url = "ws://127.0.0.1:" + std::to_string(shell->port()) + "/__pm/ipc?window=main&token=" + shell->token();
        options.headers = {{"Origin", shell->frontend().frontend_origin()}};
        // The coroutine captures by reference; that holds because block_on waits for it within
        // this same statement.
        rt::block_on([&]() -> rt::awaitable<void> {
            auto connected = co_await net::WebSocketClient::connect(options);
            if (!connected) throw std::runtime_error(connected.error());
            page = std::move(*connected);
        }());
    }
    // The order matters: the page goes first, then the loop is asked to stop and joined, and only
    // then is the shell destroyed, since the thread is inside its `run` until the join.
    ~Fixture() {
        page.reset();
        shell->request_exit(0);
        loop.join();
        shell.reset();
    }

    // Sends one call and reads until its reply.
    void round_trip(const std::string& command, int id) {
        rt::block_on([&]() -> rt::awaitable<void> {
            // For id 7 this gives `{"id":7,"cmd":"cmd_plain","args":{}}`. The command is not
            // escaped, so it must hold no quotes or backslashes.
            std::string text = R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + command + R"(","args":{}})";
            if (!co_await page->send_text(text)) throw std::runtime_error("send failed");
            // The event frame comes before the reply, so frames that lack this id are read and
            // dropped. The five seconds apply to each read, not to the whole call.
            for (;;) {
                auto message = co_await page->read(5s);
                if (!message) throw std::runtime_error("no reply");
                // Text that does not parse gives a discarded value, which is no object and is
                // passed over like an event.
                auto value = pm::Json::parse(message->data, nullptr, false);
                if (value.is_object() && value.contains("id") && value["id"] == id) co_return;
            }
        }());
    }
};

// Ids rise from 1 and are not reused within a fixture, so a reply can only match its own call.
void run_calls(benchmark::State& state, const char* command) {
    Fixture fixture;
    int id = 0;
    for (auto _ : state) fixture.round_trip(command, ++id);
}

void BM_PageCallPlain(benchmark::State& state) { run_calls(state, "cmd_plain"); }
void BM_PageCallAfterAnEvent(benchmark::State& state) { run_calls(state, "cmd_log_line"); }

// Real time, because the call is answered on other threads and this thread's CPU time would miss
// the waiting.
BENCHMARK(BM_PageCallPlain)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PageCallAfterAnEvent)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
