// The management server answering GET /api/task/list against a bare Node.js server answering the
// same JSON, side by side: rounds alternate which side goes first, and the figures are the
// medians of the rounds. One client on a kept-alive connection (requests per second, p50 and p99),
// and 32 concurrent kept-alive clients (requests per second). The same HTTP server with a bare
// route that answers the same JSON shows what the server's front (caller check, route gate, query
// reading, the store's list) adds, and a fresh connection per request what the caller check's one
// scan of /proc for a new peer costs.
#include "pm/json.hpp"
#include "core/process_cmd.hpp"
#include "management_api/envelope.hpp"
#include "management_api/server.hpp"
#include "net/http_server.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/spawn.hpp"
#include "support/temp_home.hpp"
#include "tasks/scheduler_controller.hpp"
#include "tasks/task_store.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace rt = pm::runtime;
namespace net = pm::net;
namespace mgmt = pm::management_api;
using Clock = std::chrono::steady_clock;

namespace {

// Both the client's request line and the bare route use this constant, so the two cannot drift
// apart and leave the bare server answering a different path.
constexpr const char* kTarget = "/api/task/list";

// A blocking HTTP/1.1 client on one kept-alive connection.
class KeptAliveClient {
public:
    // The request text is built once and sent unchanged for every GET, so no string building falls
    // inside a timed request. The constructor returns with the connection already open, or throws.
    explicit KeptAliveClient(std::uint16_t port) : port_(port) {
        request_ = std::string("GET ") + kTarget + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
        connect_now();
    }
    ~KeptAliveClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The object owns its socket and closes it on destruction, so a copy would close the same
    // descriptor twice.
    KeptAliveClient(const KeptAliveClient&) = delete;
    KeptAliveClient& operator=(const KeptAliveClient&) = delete;

    // One GET; the status. Reconnects when the server closed the connection.
    int get() {
        // A failed send gets one reconnect and one more try; a second failure throws. A connection
        // that ends while the response is being read throws from read_response instead.
        if (!send_all(request_)) {
            connect_now();
            if (!send_all(request_)) throw std::runtime_error("send failed");
        }
        return read_response();
    }
    // Holds the body of the latest response only; the next get overwrites it, so a caller that
    // needs it longer must copy it.
    const std::string& last_body() const { return body_; }

private:
    // Serves both the first connect and a reconnect, which is why it closes any earlier socket
    // first.
    void connect_now() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Turns Nagle's algorithm off, so the kernel does not hold back a small request while it
        // waits for an earlier acknowledgement, which would distort the latencies.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port_);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect failed");
        // Bytes left from the old connection would otherwise be parsed as the start of the new
        // connection's first response.
        buffer_.clear();
    }
    // send may accept only part of the data, so the loop goes on from `done` until everything is
    // written. MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
    // SIGPIPE would end the process.
    bool send_all(const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            auto n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Does one blocking recv and appends whatever arrived, which may be part of a response. False
    // means the peer closed the connection or the read failed.
    bool fill() {
        char chunk[16384];
        auto n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    // Reads exactly one response: first up to the blank line that ends the headers, then as many
    // body bytes as Content-Length announces. It understands no other framing, so a response
    // without that header counts as having an empty body.
    int read_response() {
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) throw std::runtime_error("connection closed");
        std::string head = buffer_.substr(0, end);
        // "HTTP/1.1 " is nine characters long, so the three digits of the status start at offset
        // 9.
        int status = std::stoi(head.substr(9, 3));
        std::size_t length = 0;
        // Only these two spellings are recognised. Both are 16 characters long with the colon and
        // space, hence `at + 16`; stoul stops at the first character that is not a digit.
        for (const char* name : {"Content-Length: ", "content-length: "})
            if (auto at = head.find(name); at != std::string::npos) length = std::stoul(head.substr(at + 16));
        // The 4 is the length of the blank-line marker. With headers ending at 100 and a length of
        // 20, the loop reads until 124 bytes are buffered.
        while (buffer_.size() < end + 4 + length)
            if (!fill()) throw std::runtime_error("connection closed");
        body_.assign(buffer_, end + 4, length);
        // Removes only this response, so the next read starts at its own status line and anything
        // received beyond this one is kept.
        buffer_.erase(0, end + 4 + length);
        return status;
    }

    std::uint16_t port_;
    // -1 means no socket has been opened yet; connect_now and the destructor both test for it
    // before closing.
    int fd_ = -1;
    std::string request_;
    std::string buffer_;
    std::string body_;
};

// sin_port stays zero, which asks the kernel to choose a free port; getsockname then reads the
// choice back. The socket is closed before returning so that another process can bind the number.
std::uint16_t free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
        throw std::runtime_error("no free port");
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Node.js's own http module answering every request with `body` as application/json: the anchor.
class NodeServer {
public:
    explicit NodeServer(const std::string& body) {
        port_ = free_loopback_port();
        // The body and the port reach the script through environment variables, so the JSON needs
        // no escaping inside JavaScript source. Content-Length is set explicitly, which is the
        // framing KeptAliveClient reads.
        const std::string script =
            "const body = Buffer.from(process.env.PM_BENCH_BODY);"
            "require('http').createServer((req, res) => {"
            "  res.writeHead(200, {'Content-Type': 'application/json', 'Content-Length': body.length});"
            "  res.end(body);"
            "}).listen(Number(process.env.PM_BENCH_PORT), '127.0.0.1', () => console.log('listening'));";
        pm::core::ChildSpawnOptions options;
        options.argv = {pm::sidecar::node_path_in_resources(pm::test::build_dir() / "Resources").string(), "-e", script};
        options.env.set("PM_BENCH_BODY", body);
        options.env.set("PM_BENCH_PORT", std::to_string(port_));
        // The pipe carries the script's "listening" line, which the constructor waits for below.
        options.pipe_stdout = true;
        options.null_unpiped = true;
        auto child = pm::core::ChildTree::spawn(options);
        if (!child) throw std::runtime_error("node: " + child.error());
        child_ = std::make_unique<pm::core::ChildTree>(std::move(*child));
        // Reads byte by byte until the script reports that it is listening, so the first client
        // does not connect too early. If the output ends first, the loop stops and the check after
        // it throws.
        std::string line;
        char c;
        while (line.find("listening") == std::string::npos && ::read(child_->stdout_fd(), &c, 1) == 1) line += c;
        if (line.find("listening") == std::string::npos) throw std::runtime_error("node did not listen");
    }
    ~NodeServer() {
        (void)child_->terminate_forced();
        // Waits for the killed child so that it does not remain as a zombie.
        int status = 0;
        ::waitpid(child_->pid(), &status, 0);
    }
    std::uint16_t port() const { return port_; }

private:
    std::unique_ptr<pm::core::ChildTree> child_;
    std::uint16_t port_ = 0;
};

// The three servers under comparison and what they need, built once for the whole run. `home` is
// declared first and so destroyed last, after the store that was opened on its data folder.
struct Servers {
    pm::test::TempHome home;
    std::shared_ptr<pm::tasks::TaskSchedulerController> scheduler;
    std::shared_ptr<pm::tasks::TaskStore> store;
    std::unique_ptr<mgmt::ManagementServer> management;
    std::unique_ptr<net::HttpServer> bare;
    std::unique_ptr<NodeServer> node;
    std::uint16_t management_port = 0;
    std::uint16_t bare_port = 0;

    // The order matters: the management server must be running before the probe can fetch its
    // answer, and both anchors are built from that answer.
    Servers() {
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
        // The anchors answer exactly what the management server answers.
        KeptAliveClient probe(management_port);
        if (probe.get() != 200) throw std::runtime_error("the management server did not answer 200");
        // Copied out of the probe, because the bare route's handler keeps its own copy for as long
        // as that server lives, well past this constructor.
        const std::string body = probe.last_body();
        net::HttpServerOptions options;
        options.max_body_bytes = mgmt::kManagementBodyLimit;
        bare = std::make_unique<net::HttpServer>(options);
        bare->route("GET", kTarget, [body](net::HttpRequest&) -> rt::awaitable<net::HttpResponse> {
            co_return net::HttpResponse::json(200, body);
        });
        auto started = bare->start();
        if (!started) throw std::runtime_error(started.error());
        bare_port = *started;
        node = std::make_unique<NodeServer>(body);
    }
    ~Servers() {
        // Members are destroyed only after this body has run, so all three servers are shut down
        // while the store, the scheduler and the home folder still exist.
        node.reset();
        bare->stop_blocking();
        management->stop();
    }
};

// Built on the first call and destroyed at program exit. Initialisation of a local static is
// thread-safe, so client threads may call this through port_of.
Servers& servers() {
    static Servers s;
    return s;
}

enum class Side { ours, node, bare };
std::uint16_t port_of(Side side) {
    switch (side) {
    case Side::ours: return servers().management_port;
    case Side::node: return servers().node->port();
    case Side::bare: return servers().bare_port;
    }
    // Reached only for a value outside the enumerators; it also gives every path a return value.
    return 0;
}

// Takes its argument by value because sorting must not reorder the caller's figures, which
// median_ratio pairs by position. For an even count it returns the upper of the two middle values:
// with four values, the third.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
// The median of the rounds' own ratios: each round's sides ran next to each other.
double median_ratio(const std::vector<double>& ours, const std::vector<double>& anchor) {
    std::vector<double> ratios;
    // Index i is the same round on both sides because alternate adds one figure per side per
    // round. Slowness that hits a whole round therefore largely cancels out in its ratio.
    for (std::size_t i = 0; i < ours.size() && i < anchor.size(); ++i) ratios.push_back(ours[i] / anchor[i]);
    return median(ratios);
}
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // The index is p times the count, rounded down. With 31000 samples, 0.5 gives index 15500 and
    // 0.99 gives 30690; the clamp keeps a p of 1.0 on the last element.
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// An odd count gives the median a true middle: index 15 of 31, with 15 rounds on either side.
constexpr int kRounds = 31;

// One round of one client: its requests per second; each request's latency is added to `micros`.
double one_client_round(Side side, int requests, std::vector<double>& micros) {
    // Each round opens its own connection. Connecting and the warm-up requests happen before
    // `begun`, so neither counts towards the rate or the latencies.
    KeptAliveClient client(port_of(side));
    for (int i = 0; i < 50; ++i) client.get();  // warm: the connection's first requests
    auto begun = Clock::now();
    for (int i = 0; i < requests; ++i) {
        auto start = Clock::now();
        if (client.get() != 200) throw std::runtime_error("not 200");
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return requests / std::chrono::duration<double>(Clock::now() - begun).count();
}

// One round of `clients` concurrent clients: the requests per second of all of them.
double many_clients_round(Side side, int clients, int each) {
    // `ready` and `go` form a starting gate: each thread connects, makes one untimed request,
    // reports ready and spins. The clock starts once all have reported, so thread creation and
    // connecting stay out of the figure.
    std::atomic<int> failures{0};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            KeptAliveClient client(port_of(side));
            client.get();
            ++ready;
            while (!go) std::this_thread::yield();
            // A wrong status is counted rather than thrown, because an exception that leaves a
            // thread's function ends the process. The count is checked after the joins.
            for (int i = 0; i < each; ++i)
                if (client.get() != 200) ++failures;
        });
    }
    while (ready < clients) std::this_thread::yield();
    auto begun = Clock::now();
    go = true;
    for (auto& t : threads) t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
    if (failures) throw std::runtime_error("not 200");
    // The rate covers all clients together: 32 clients with 100 requests each make 3200 requests,
    // divided by the time until the last thread has finished.
    return clients * each / seconds;
}

// Runs `round(side)` for each side, kRounds times, the first side alternating.
template <class Round>
std::vector<std::vector<double>> alternate(const std::vector<Side>& sides, Round round) {
    std::vector<std::vector<double>> figures(sides.size());
    for (int r = 0; r < kRounds; ++r)
        for (std::size_t k = 0; k < sides.size(); ++k) {
            // k is the position within the round and i the side that runs there. With three sides,
            // round 0 runs 0, 1, 2, round 1 runs 1, 2, 0 and round 2 runs 2, 0, 1. Results are
            // filed under i, so figures[i] matches sides[i] whatever the running order.
            std::size_t i = (k + static_cast<std::size_t>(r)) % sides.size();
            figures[i].push_back(round(sides[i], i));
        }
    return figures;
}

void BM_OneClientAgainstNode(benchmark::State& state) {
    // The order fixes the meaning of the indexes below: 0 is ours, 1 is node and 2 is the bare
    // route, in both `rps` and `micros`.
    const std::vector<Side> sides = {Side::ours, Side::node, Side::bare};
    for (auto _ : state) {
        std::vector<std::vector<double>> micros(sides.size());
        // Each side's latencies from all rounds collect in one vector, 31000 samples per side, so
        // the percentiles cover every timed request rather than single rounds.
        auto rps = alternate(sides, [&](Side side, std::size_t i) { return one_client_round(side, 1000, micros[i]); });
        state.counters["ours_rps"] = median(rps[0]);
        state.counters["node_rps"] = median(rps[1]);
        state.counters["bare_route_rps"] = median(rps[2]);
        state.counters["ratio"] = median_ratio(rps[0], rps[1]);  // goal >= 1.0
        state.counters["ours_p50_us"] = percentile(micros[0], 0.5);
        state.counters["node_p50_us"] = percentile(micros[1], 0.5);
        state.counters["bare_route_p50_us"] = percentile(micros[2], 0.5);
        state.counters["ours_p99_us"] = percentile(micros[0], 0.99);
        state.counters["node_p99_us"] = percentile(micros[1], 0.99);
        std::printf("one client: ours %.0f req/s (p50 %.1f us), node %.0f req/s (p50 %.1f us), ratio %.2f\n",
                    median(rps[0]), percentile(micros[0], 0.5), median(rps[1]), percentile(micros[1], 0.5),
                    median_ratio(rps[0], rps[1]));
    }
}
// A single iteration already holds all 31 rounds of every side, so the library must not repeat it
// to reach a minimum time.
BENCHMARK(BM_OneClientAgainstNode)->Unit(benchmark::kSecond)->Iterations(1);

void BM_ThirtyTwoClientsAgainstNode(benchmark::State& state) {
    const std::vector<Side> sides = {Side::ours, Side::node, Side::bare};
    for (auto _ : state) {
        // The side index goes unused because this benchmark reports throughput only and records no
        // latencies.
        auto rps = alternate(sides, [](Side side, std::size_t) { return many_clients_round(side, 32, 100); });
        state.counters["ours_rps"] = median(rps[0]);
        state.counters["node_rps"] = median(rps[1]);
        state.counters["bare_route_rps"] = median(rps[2]);
        state.counters["ratio"] = median_ratio(rps[0], rps[1]);
        std::printf("32 clients: ours %.0f req/s, node %.0f req/s, ratio %.2f\n", median(rps[0]), median(rps[1]),
                    median_ratio(rps[0], rps[1]));
    }
}
BENCHMARK(BM_ThirtyTwoClientsAgainstNode)->Unit(benchmark::kSecond)->Iterations(1);

// One side alone on a kept-alive connection, for a profiler.
void BM_KeptAlive(benchmark::State& state, Side side) {
    // Connecting here, ahead of the loop, also starts the servers if no earlier benchmark did, so
    // neither cost enters the measurements.
    KeptAliveClient client(port_of(side));
    std::vector<double> micros;
    for (auto _ : state) {
        auto start = Clock::now();
        if (client.get() != 200) state.SkipWithError("not 200");
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    state.counters["p50_us"] = percentile(micros, 0.5);
    state.counters["p99_us"] = percentile(micros, 0.99);
}
// Real time is used because the client mostly waits in recv, and its own CPU time would leave out
// that wait.
BENCHMARK_CAPTURE(BM_KeptAlive, management_task_list, Side::ours)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_KeptAlive, bare_route, Side::bare)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

// A fresh connection per request: the caller check looks the new peer up in /proc each time.
void BM_FreshConnection(benchmark::State& state, Side side) {
    std::vector<double> micros;
    for (auto _ : state) {
        auto start = Clock::now();
        // The client is created inside the timed span, so connecting is part of each sample. It is
        // closed at the end of the iteration, after the sample was taken; the library's own time
        // per iteration includes that close.
        KeptAliveClient client(port_of(side));
        if (client.get() != 200) state.SkipWithError("not 200");
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    state.counters["p50_us"] = percentile(micros, 0.5);
    state.counters["p99_us"] = percentile(micros, 0.99);
}
BENCHMARK_CAPTURE(BM_FreshConnection, management_task_list, Side::ours)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
// Node gives the cost of a new connection to a server without the caller check, for comparison
// with the management figure.
BENCHMARK_CAPTURE(BM_FreshConnection, node, Side::node)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
