// The management server's front (caller check, route gate, query reading) against a bare route
// of the same HTTP server: GET /api/task/list over a kept-alive connection (p50 and p99), from
// 50 concurrent keep-alive clients (throughput), and on a fresh connection per request, where
// the caller check scans /proc once for the new peer.
#include "pm/json.hpp"
#include "management_api/envelope.hpp"
#include "management_api/server.hpp"
#include "net/http_server.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_home.hpp"
#include "tasks/task_scheduler.hpp"
#include "tasks/task_store.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace rt = pm::runtime;
namespace net = pm::net;
namespace mgmt = pm::management_api;
using Clock = std::chrono::steady_clock;

namespace {

// A blocking HTTP/1.1 client on one kept-alive connection.
class KeptAliveClient {
public:
    explicit KeptAliveClient(std::uint16_t port) : port_(port) { connect_now(); }
    ~KeptAliveClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    KeptAliveClient(const KeptAliveClient&) = delete;
    KeptAliveClient& operator=(const KeptAliveClient&) = delete;

    // One GET; the status. Reconnects when the server closed the connection.
    int get(const std::string& target) {
        std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
        if (!send_all(request)) {
            connect_now();
            if (!send_all(request)) throw std::runtime_error("send failed");
        }
        return read_response();
    }

    void reconnect() {
        if (fd_ >= 0) ::close(fd_);
        connect_now();
    }

private:
    void connect_now() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port_);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect failed");
        buffer_.clear();
    }
    bool send_all(const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            auto n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool fill() {
        char chunk[16384];
        auto n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    int read_response() {
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) throw std::runtime_error("connection closed");
        std::string head = buffer_.substr(0, end);
        int status = std::stoi(head.substr(9, 3));
        std::size_t length = 0;
        auto at = head.find("Content-Length: ");
        if (at == std::string::npos) at = head.find("content-length: ");
        if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
        while (buffer_.size() < end + 4 + length)
            if (!fill()) throw std::runtime_error("connection closed");
        buffer_.erase(0, end + 4 + length);
        return status;
    }

    std::uint16_t port_;
    int fd_ = -1;
    std::string buffer_;
};

struct Servers {
    pm::test::TempHome home;
    std::shared_ptr<pm::tasks::TaskSchedulerController> scheduler;
    std::shared_ptr<pm::tasks::TaskStore> store;
    std::unique_ptr<mgmt::ManagementServer> management;
    std::unique_ptr<net::HttpServer> bare;
    std::uint16_t management_port = 0;
    std::uint16_t bare_port = 0;

    Servers() {
        rt::start();
        scheduler = std::make_shared<pm::tasks::TaskSchedulerController>();
        pm::tasks::TaskNeighbours n;
        n.scheduler = scheduler;
        store = pm::tasks::TaskStore::open(home.data_dir(), std::move(n));
        mgmt::ManagementServices services;
        services.tasks = store;
        services.scheduler = scheduler;
        management = std::make_unique<mgmt::ManagementServer>(std::move(services));
        auto bound = management->start_management_api();
        if (!bound) throw std::runtime_error(bound.error());
        management_port = *bound;
        net::HttpServerOptions options;
        options.max_body_bytes = mgmt::kManagementBodyLimit;
        bare = std::make_unique<net::HttpServer>(options);
        bare->route("GET", "/api/task/list", [](net::HttpRequest&) -> rt::awaitable<net::HttpResponse> {
            co_return net::HttpResponse::json(200, R"({"ok":true,"tasks":[]})");
        });
        auto started = bare->start();
        if (!started) throw std::runtime_error(started.error());
        bare_port = *started;
    }
    ~Servers() {
        bare->stop_blocking();
        management->stop();
    }
};

Servers& servers() {
    static Servers s;
    return s;
}

std::uint16_t port_of(bool management) { return management ? servers().management_port : servers().bare_port; }

void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_KeptAlive(benchmark::State& state, bool management) {
    KeptAliveClient client(port_of(management));
    std::vector<double> micros;
    micros.reserve(1 << 16);
    for (auto _ : state) {
        auto start = Clock::now();
        if (client.get("/api/task/list") != 200) state.SkipWithError("not 200");
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    report_percentiles(state, micros);
}

void BM_FiftyClients(benchmark::State& state, bool management) {
    constexpr int kClients = 50;
    constexpr int kEach = 200;
    for (auto _ : state) {
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        auto start = Clock::now();
        for (int c = 0; c < kClients; ++c) {
            threads.emplace_back([&] {
                KeptAliveClient client(port_of(management));
                for (int i = 0; i < kEach; ++i)
                    if (client.get("/api/task/list") != 200) ++failures;
            });
        }
        for (auto& t : threads) t.join();
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["requests_per_s"] = kClients * kEach / seconds;
        if (failures) state.SkipWithError("not 200");
    }
}

void BM_FreshConnection(benchmark::State& state, bool management) {
    std::vector<double> micros;
    for (auto _ : state) {
        auto start = Clock::now();
        KeptAliveClient client(port_of(management));
        if (client.get("/api/task/list") != 200) state.SkipWithError("not 200");
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    report_percentiles(state, micros);
}

BENCHMARK_CAPTURE(BM_KeptAlive, management_task_list, true)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_KeptAlive, bare_route, false)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_FiftyClients, management_task_list, true)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK_CAPTURE(BM_FiftyClients, bare_route, false)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK_CAPTURE(BM_FreshConnection, management_task_list, true)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_FreshConnection, bare_route, false)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
