// Replies to one page of the headless shell while a thousand more pages of its window connect.
// Each page that connects logs the page-load line, which the logger sends to every open page as an
// event (the program's own page-load handler, logger and application handle, in a temporary
// HOME): the reply times show what that fan-out costs the pages' calls.
// Reported: p50 and p99 (µs) of one page's call round trips with that page alone, and while the
// pages connect and until the calling page has seen the last one's page-load line, half a second
// longer; and the ratio of the two p99s. Five rounds, alone and connecting in turn (the pages leave
// after each), are pooled, so that both see the machine alike. The pages read everything they are
// sent, as browsers do.
#include "app/main_window.hpp"
#include "core/app_handle.hpp"
#include "core/logger.hpp"
#include "net/raw_socket.hpp"
#include "net/websocket_client.hpp"
#include "pm/json.hpp"
#include "runtime/runtime.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/temp_home.hpp"

#include <algorithm>
#include <functional>
#include <atomic>
#include <benchmark/benchmark.h>
#include <stdexcept>
#include <sys/epoll.h>
#include <thread>

namespace rt = pm::runtime;
namespace net = pm::net;
namespace shell = pm::shell;
namespace test = pm::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPages = 1000;
constexpr int kRounds = 5;

// Pages of the main window that never call: their WebSockets opened by hand, read on one thread
// that drops what arrives.
class SilentPages {
public:
    SilentPages(std::uint16_t port, std::string token)
        : port_(port), token_(std::move(token)), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
        reader_ = std::thread([this] { read_all(); });
    }
    ~SilentPages() {
        stop_ = true;
        reader_.join();
        ::close(epoll_);
    }

    void open_one() {
        auto socket = test::RawSocket::connect(port_);
        auto port = std::to_string(port_);
        if (!socket.ok() || !socket.send_all("GET /__pm/ipc?window=main&token=" + token_ + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                             port + "\r\nOrigin: http://127.0.0.1:" + port +
                                             "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13"
                                             "\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"))
            throw std::runtime_error("a page could not connect");
        if (socket.read_until("\r\n\r\n").rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("a page was refused");
        epoll_event interest{};
        interest.events = EPOLLIN;
        interest.data.fd = socket.fd();
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, socket.fd(), &interest);
        sockets_.push_back(std::move(socket));
    }

private:
    void read_all() {
        std::vector<char> buffer(1 << 18);
        epoll_event ready[64];
        while (!stop_) {
            int n = ::epoll_wait(epoll_, ready, 64, 50);
            for (int i = 0; i < n; ++i) (void)::recv(ready[i].data.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        }
    }

    std::uint16_t port_;
    std::string token_;
    int epoll_;
    std::vector<test::RawSocket> sockets_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// The calling page: one call at a time, each timed, while `timing` holds.
class CallingPage {
public:
    CallingPage(std::uint16_t port, const std::string& token, const std::string& origin) {
        net::WebSocketConnectOptions options;
        options.url = "ws://127.0.0.1:" + std::to_string(port) + "/__pm/ipc?window=main&token=" + token;
        options.headers = {{"Origin", origin}};
        rt::block_on([&]() -> rt::awaitable<void> {
            auto connected = co_await net::WebSocketClient::connect(options);
            if (!connected) throw std::runtime_error(connected.error());
            socket_ = std::move(*connected);
        }());
    }

    // Round trips in µs, until `timing` is cleared.
    std::vector<double> call_while(const std::atomic<bool>& timing) {
        std::vector<double> round_trips;
        rt::block_on([&]() -> rt::awaitable<void> {
            while (timing) {
                const std::string head = "{\"id\":" + std::to_string(++id_) + ",";
                auto sent_at = Clock::now();
                if (!co_await socket_->send_text(head + "\"cmd\":\"cmd_get_platform\",\"args\":{}}"))
                    throw std::runtime_error("a call could not be sent");
                for (;;) {
                    auto message = co_await socket_->read(60s);
                    if (!message) throw std::runtime_error("no reply: " + message.error());
                    if (message->data.rfind(head, 0) == 0) break;
                    if (message->data.find("native-page-load-finished") != std::string::npos) ++loads_seen;
                }
                round_trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent_at).count());
            }
        }());
        return round_trips;
    }

    std::atomic<int> loads_seen{0};

private:
    std::unique_ptr<net::WebSocketClient> socket_;
    int id_ = 0;
};

void BM_RepliesWhileAThousandPagesConnect(benchmark::State& state) {
    test::TempHome home;
    pm::core::set_diagnostic_sink([](pm::core::LogLevel, std::string_view) {});
    pm::core::init_buffered_writer(home.dirs());
    shell::HeadlessSettings settings;
    settings.data_dir = home.data_dir();
    settings.print_address = false;
    auto started = shell::HeadlessShell::start(settings);
    if (!started) throw std::runtime_error(started.error());
    auto& headless = **started;
    pm::core::forward_logs_to(headless.app_handle());
    headless.frontend().set_dispatcher([](pm::ipc::Call call) {
        if (call.command != "cmd_get_platform") return false;
        call.reply(pm::ipc::Reply::ok("linux-x86_64"));
        return true;
    });
    shell::WindowOptions main;
    main.label = "main";
    main.page_load_handler = [](const shell::PageLoadEvent& event) { pm::app::log_page_load(event); };
    if (auto made = headless.windows().create_window(main); !made) throw std::runtime_error(made.error());
    std::thread loop(pm::runtime::entering_this_runtime([&] { headless.run(); }));

    for (auto _ : state) {
        CallingPage caller(headless.port(), headless.token(), headless.frontend().frontend_origin());
        std::this_thread::sleep_for(500ms);
        std::vector<double> alone, connecting;
        auto time_calls = [&caller](std::vector<double>& into, const std::function<void()>& meanwhile) {
            std::atomic<bool> timing{true};
            std::vector<double> round_trips;
            std::thread calls(pm::runtime::entering_this_runtime([&] { round_trips = caller.call_while(timing); }));
            meanwhile();
            timing = false;
            calls.join();
            into.insert(into.end(), round_trips.begin(), round_trips.end());
        };
        for (int round = 0; round < kRounds; ++round) {
            time_calls(alone, [] { std::this_thread::sleep_for(1s); });
            const int before = caller.loads_seen;
            {
                SilentPages pages(headless.port(), headless.token());
                time_calls(connecting, [&] {
                    for (int i = 0; i < kPages; ++i) pages.open_one();
                    while (caller.loads_seen < before + kPages) std::this_thread::sleep_for(5ms);
                    std::this_thread::sleep_for(500ms);
                });
            }
            while (headless.connected_pages("main") > 1) std::this_thread::sleep_for(10ms);
        }
        state.counters["alone_p50_us"] = percentile(alone, 0.50);
        state.counters["alone_p99_us"] = percentile(alone, 0.99);
        state.counters["connecting_p50_us"] = percentile(connecting, 0.50);
        state.counters["connecting_p99_us"] = percentile(connecting, 0.99);
        state.counters["connecting_replies"] = static_cast<double>(connecting.size());
        state.counters["p99_ratio"] = percentile(connecting, 0.99) / std::max(1.0, percentile(alone, 0.99));
    }

    headless.request_exit(0);
    loop.join();
    started->reset();
}

BENCHMARK(BM_RepliesWhileAThousandPagesConnect)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

} // namespace

BENCHMARK_MAIN();
