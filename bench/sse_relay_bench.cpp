// One server-sent-event stream from http_server through loopback_client streaming to a reader
// that parses it, against a plain loopback socket copy of the same bytes in the same writes.
// Then the chat relay end to end: a real session sidecar (the stand-in runtime started by the
// supervisor) relayed by start_sse_proxy through the headless shell to a page's WebSocket,
// against reading the same /chat/stream directly: events per second, the latency the relay adds
// at the 50th and 99th percentiles, how often the program's threads went to sleep and were
// woken again for each batch, how often other load took their cores from them, how long they ran
// and how long they waited for a core while ready, and the same two times of each reader.
#include "bridges/sse_proxy.hpp"
#include "core/app_handle.hpp"
#include "shell/headless/headless_shell.hpp"
#include "pm/json.hpp"
#include "sidecar/session_lifecycle.hpp"
#include "support/temp_home.hpp"
#include "net/http_server.hpp"
#include "net/loopback_client.hpp"
#include "net/raw_socket.hpp"
#include "net/sse_parser.hpp"
#include "runtime/runtime.hpp"

#include <benchmark/benchmark.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sys/epoll.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <cstdlib>
#include <sys/socket.h>
#include <optional>
#include <thread>
#include <vector>

namespace rt = pm::runtime;
namespace net = pm::net;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kEvents = 20000;

std::string event_bytes_named(std::string_view name) { return net::format_sse_event(name, std::string(96, 'x'), ""); }

const std::string& event_bytes() {
    static const std::string e = event_bytes_named("delta");
    return e;
}

double relay_seconds(uint16_t port) {
    long parsed = 0;
    auto began = Clock::now();
    rt::block_on([&]() -> rt::awaitable<void> {
        net::SseParser parser;
        auto done = co_await net::LoopbackClient().stream(port, "GET", "/events", {}, {}, nullptr,
                                                          [&](std::string_view chunk) {
                                                              parser.feed(chunk, [&](const net::SseEvent&) { ++parsed; });
                                                              return true;
                                                          });
        if (!done) throw std::runtime_error(done.error());
    }());
    double s = std::chrono::duration<double>(Clock::now() - began).count();
    if (parsed != kEvents) throw std::runtime_error("relay lost events");
    return s;
}

double socket_copy_seconds() {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    uint16_t port = ntohs(addr.sin_port);
    auto began = Clock::now();
    std::thread writer([listener] {
        pm::test::RawSocket peer(::accept(listener, nullptr, nullptr));
        int one = 1;
        ::setsockopt(peer.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        for (int i = 0; i < kEvents; ++i) peer.send_all(event_bytes());
    });
    pm::test::RawSocket reader = pm::test::RawSocket::connect(port);
    std::size_t expected = event_bytes().size() * kEvents, got = 0;
    std::string buffer;
    while (got < expected) {
        buffer.clear();
        if (!reader.read_some(buffer, std::chrono::milliseconds(5000))) break;
        got += buffer.size();
    }
    writer.join();
    ::close(listener);
    return std::chrono::duration<double>(Clock::now() - began).count();
}

void BM_SseRelay(benchmark::State& state) {
    net::HttpServer server;
    server.stream_route("GET", "/events", [](net::HttpRequest&, net::ResponseStream& out) -> rt::awaitable<void> {
        if (!co_await out.start_sse()) co_return;
        for (int i = 0; i < kEvents; ++i) {
            if (!co_await out.write(event_bytes())) co_return;
        }
        (void)co_await out.finish();  // a reader that left early only shortens the run
    });
    auto port = server.start();
    if (!port) {
        state.SkipWithError(port.error().c_str());
        return;
    }
    double relay_total = 0, socket_total = 0;
    for (auto _ : state) {
        double relay = relay_seconds(*port);
        state.SetIterationTime(relay);
        relay_total += relay;
        socket_total += socket_copy_seconds();
    }
    double n = static_cast<double>(state.iterations()) * kEvents;
    state.counters["events_per_s"] = n / relay_total;
    state.counters["socket_events_per_s"] = n / socket_total;
    state.counters["ratio_vs_socket"] = socket_total / relay_total;
    state.SetBytesProcessed(static_cast<int64_t>(n * static_cast<double>(event_bytes().size())));
    server.stop_blocking();
}
BENCHMARK(BM_SseRelay)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

// ---- The chat relay against the stand-in runtime ----
//
// A real session sidecar (the stand-in runtime) relayed by start_sse_proxy through the headless
// shell to a page's WebSocket, against reading the same /chat/stream directly. With n
// subscriptions there are n direct streams too, each opened right after a relayed one, so the
// sidecar writes every relayed copy and a direct one at the same moment, in one pass over its
// streams. The readers are plain blocking sockets on a thread each that only count (the direct
// one event delimiters on all its streams, the page one WebSocket frames of relayed events), so
// neither adds work of its own.

using PlainClock = std::chrono::steady_clock;

// Threads of this process that are the bench's own (main, readers): their sleeps are not counted.
std::mutex g_bench_threads_mutex;
std::set<pid_t> g_bench_threads;

void mark_bench_thread() {
    std::lock_guard lock(g_bench_threads_mutex);
    g_bench_threads.insert(static_cast<pid_t>(::gettid()));
}

// What threads of this process did so far, from /proc/self/task: how often they went to sleep of
// their own accord (each such sleep ends with a wake-up), how often the kernel took their core
// from them instead, how long they ran, and how long they were ready to run but waited for a core
// (the cost of sharing the cores with other threads, whoever's they are).
struct ThreadUse {
    long wakeups = 0, preemptions = 0;
    double cpu_us = 0, waited_us = 0;
    ThreadUse operator-(const ThreadUse& o) const {
        return {wakeups - o.wakeups, preemptions - o.preemptions, cpu_us - o.cpu_us, waited_us - o.waited_us};
    }
    ThreadUse& operator+=(const ThreadUse& o) {
        wakeups += o.wakeups;
        preemptions += o.preemptions;
        cpu_us += o.cpu_us;
        waited_us += o.waited_us;
        return *this;
    }
};

void add_thread_use(pid_t tid, ThreadUse& total) {
    const std::string dir = "/proc/self/task/" + std::to_string(tid);
    std::ifstream status(dir + "/status");
    std::string line;
    auto field = [&](std::string_view name, long& into) {
        if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
            into += std::atol(line.c_str() + name.size() + 1);
    };
    while (std::getline(status, line)) {
        field("voluntary_ctxt_switches", total.wakeups);
        field("nonvoluntary_ctxt_switches", total.preemptions);
    }
    std::ifstream schedstat(dir + "/schedstat");   // nanoseconds on a core, waiting for one
    double ran = 0, waited = 0;
    if (schedstat >> ran >> waited) {
        total.cpu_us += ran / 1000;
        total.waited_us += waited / 1000;
    }
}

// Every thread but the bench's own (main, readers): the program's.
ThreadUse program_use() {
    std::set<pid_t> bench;
    {
        std::lock_guard lock(g_bench_threads_mutex);
        bench = g_bench_threads;
    }
    ThreadUse total;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return total;
    while (dirent* entry = ::readdir(dir)) {
        const pid_t tid = static_cast<pid_t>(std::atol(entry->d_name));
        if (tid > 0 && !bench.count(tid)) add_thread_use(tid, total);
    }
    ::closedir(dir);
    return total;
}

// Counts events on its sockets and stamps the arrival of the latest bytes that changed the count.
class PlainReader {
public:
    virtual ~PlainReader() { close(); }
    long count() const { return count_.load(std::memory_order_acquire); }
    // What the reading thread did so far.
    ThreadUse use() const {
        ThreadUse out;
        if (const pid_t tid = tid_.load(std::memory_order_acquire); tid > 0) add_thread_use(tid, out);
        return out;
    }
    // Sleeps until `n` events have arrived; the arrival time of the last bytes counted, or none
    // after 60 s. The reader stamps the arrival itself, so the waiter's wake-up adds nothing to the
    // figure and it takes no CPU from the relay meanwhile.
    std::optional<PlainClock::time_point> wait_for(long n) const {
        std::unique_lock lock(mutex_);
        awaited_ = n;
        const bool arrived = arrived_.wait_for(lock, std::chrono::seconds(60), [&] { return count() >= n; });
        awaited_ = 0;
        if (!arrived) return std::nullopt;
        return PlainClock::time_point(PlainClock::duration(stamp_.load(std::memory_order_acquire)));
    }

protected:
    // Ends the reading thread. Each reader calls it first in its own destructor: the thread calls
    // its feed(), which must not outlive the reader's members.
    void close() {
        stop_ = true;
        for (auto& socket : sockets_)
            if (socket.ok()) ::shutdown(socket.fd(), SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
    }
    // Each read is stamped with the time the kernel took in its last bytes, so that neither
    // reader's own wake-up after they arrived counts: the relay's wake-ups on the way still do.
    void start(std::vector<pm::test::RawSocket> sockets, std::vector<std::string> leftovers) {
        sockets_ = std::move(sockets);
        for (auto& socket : sockets_) {
            int one = 1;
            ::setsockopt(socket.fd(), SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
        }
        thread_ = std::thread([this, leftovers = std::move(leftovers)] {
            mark_bench_thread();
            tid_.store(static_cast<pid_t>(::gettid()), std::memory_order_release);
            arrival_ = PlainClock::now();
            for (std::size_t i = 0; i < leftovers.size(); ++i) feed(i, leftovers[i]);
            const int poller = ::epoll_create1(EPOLL_CLOEXEC);
            for (std::size_t i = 0; i < sockets_.size(); ++i) {
                epoll_event want{};
                want.events = EPOLLIN;
                want.data.u64 = i;
                ::epoll_ctl(poller, EPOLL_CTL_ADD, sockets_[i].fd(), &want);
            }
            std::vector<char> buffer(256 * 1024);
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
            std::size_t open = sockets_.size();
            std::array<epoll_event, 64> ready;
            while (!stop_ && open > 0) {
                const int n = ::epoll_wait(poller, ready.data(), static_cast<int>(ready.size()), 100);
                for (int k = 0; k < n; ++k) {
                    const std::size_t i = ready[k].data.u64;
                    iovec io{buffer.data(), buffer.size()};
                    msghdr message{};
                    message.msg_iov = &io;
                    message.msg_iovlen = 1;
                    message.msg_control = control;
                    message.msg_controllen = sizeof control;
                    const ssize_t got = ::recvmsg(sockets_[i].fd(), &message, MSG_DONTWAIT);
                    if (got < 0 && errno == EAGAIN) continue;
                    if (got <= 0) {
                        ::epoll_ctl(poller, EPOLL_CTL_DEL, sockets_[i].fd(), nullptr);
                        --open;
                        continue;
                    }
                    // Streams are read in turn: the count is reached by the latest of them.
                    arrival_ = std::max(arrival_, arrival_of(message));
                    feed(i, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
                }
            }
            ::close(poller);
        });
    }
    // The kernel's stamp (the wall clock) on the steady clock; the time of the read without one.
    static PlainClock::time_point arrival_of(msghdr& message) {
        const auto now = PlainClock::now();
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
            timespec stamp;
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            const auto kernel = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
            const auto age = std::chrono::system_clock::now() - kernel;
            if (age < std::chrono::system_clock::duration::zero()) return now;
            return now - std::chrono::duration_cast<PlainClock::duration>(age);
        }
        return now;
    }
    void counted(long n) {
        if (n == 0) return;
        stamp_.store(arrival_.time_since_epoch().count(), std::memory_order_release);
        bool reached = false;
        {
            std::lock_guard lock(mutex_);
            const long now = count_.fetch_add(n, std::memory_order_acq_rel) + n;
            reached = awaited_ != 0 && now >= awaited_;
        }
        // Only the read that completes the awaited count wakes the waiter, which would otherwise
        // take a core from the relay at every read.
        if (reached) arrived_.notify_all();
    }
    // The bytes read from socket `i`.
    virtual void feed(std::size_t i, std::string_view bytes) = 0;

private:
    std::vector<pm::test::RawSocket> sockets_;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    mutable long awaited_ = 0;   // guarded by mutex_: the count wait_for sleeps until, 0 when none
    std::atomic<long> count_{0};
    std::atomic<PlainClock::rep> stamp_{0};
    std::atomic<bool> stop_{false};
    std::atomic<pid_t> tid_{0};   // the reading thread's
    PlainClock::time_point arrival_;   // of the latest bytes read; the reading thread's own
    std::thread thread_;
};

// Sends `request` and reads up to the end of the response head; the bytes after it come back.
std::optional<std::string> open_plain(pm::test::RawSocket& socket, const std::string& request) {
    if (!socket.ok() || !socket.send_all(request)) return std::nullopt;
    std::string got;
    char buffer[4096];
    for (;;) {
        if (auto end = got.find("\r\n\r\n"); end != std::string::npos) return got.substr(end + 4);
        ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
        if (n <= 0) return std::nullopt;
        got.append(buffer, static_cast<std::size_t>(n));
    }
}

// GET /chat/stream on plain sockets, counting the bench's own events on each: a line "data: x"
// starts each (and nothing else the stream carries, such as the status event every stream opens
// with, which would otherwise be counted at a moment that races the bench's first event).
class DirectReader final : public PlainReader {
public:
    ~DirectReader() override { close(); }
    // One more stream, read once start() is called.
    bool open(std::uint16_t port) {
        auto socket = pm::test::RawSocket::connect(port);
        auto rest = open_plain(socket, "GET /chat/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n");
        if (!rest) return false;
        opened_.push_back(std::move(socket));
        leftovers_.push_back(std::move(*rest));
        return true;
    }
    void start() {
        tails_.assign(opened_.size(), std::string());
        PlainReader::start(std::move(opened_), std::move(leftovers_));
    }

private:
    static constexpr std::string_view kMark = "\ndata: x";

    static long marks(std::string_view bytes) {
        long n = 0;
        const char* p = bytes.data();
        const char* end = p + bytes.size();
        while (const void* hit = ::memmem(p, static_cast<std::size_t>(end - p), kMark.data(), kMark.size())) {
            ++n;
            p = static_cast<const char*>(hit) + kMark.size();
        }
        return n;
    }
    // A mark cut by the end of a read is found in the last bytes of it joined to the first of the next.
    void feed(std::size_t i, std::string_view bytes) override {
        if (bytes.empty()) return;
        std::string& tail = tails_[i];
        long n = 0;
        if (!tail.empty()) {
            const std::string joined = tail + std::string(bytes.substr(0, kMark.size() - 1));
            n += marks(joined);
        }
        n += marks(bytes);
        constexpr std::size_t keep = kMark.size() - 1;
        if (bytes.size() >= keep) {
            tail.assign(bytes.substr(bytes.size() - keep));
        } else {
            tail.append(bytes);
            if (tail.size() > keep) tail.erase(0, tail.size() - keep);
        }
        counted(n);
    }
    std::vector<pm::test::RawSocket> opened_;
    std::vector<std::string> leftovers_;
    std::vector<std::string> tails_;   // the last bytes of each stream's latest read
};

// A page of the main window: the bridge's WebSocket, counting the text frames of relayed events.
class PageReader final : public PlainReader {
public:
    ~PageReader() override { close(); }
    static std::unique_ptr<PageReader> open(pm::shell::HeadlessShell& shell) {
        auto socket = pm::test::RawSocket::connect(shell.port());
        const std::string host = "127.0.0.1:" + std::to_string(shell.port());
        auto rest = open_plain(socket, "GET /__pm/ipc?window=main&token=" + shell.token() + " HTTP/1.1\r\nHost: " +
                                           host + "\r\nOrigin: " + shell.frontend().frontend_origin() +
                                           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                           "Sec-WebSocket-Version: 13\r\n\r\n");
        if (!rest) return nullptr;
        auto reader = std::unique_ptr<PageReader>(new PageReader);
        std::vector<pm::test::RawSocket> sockets;
        sockets.push_back(std::move(socket));
        reader->start(std::move(sockets), {std::move(*rest)});
        return reader;
    }

private:
    // Frames are read where they arrived; only a frame cut by the end of a read is kept for the next.
    void feed(std::size_t, std::string_view bytes) override {
        long n = 0;
        while (!pending_.empty() && !bytes.empty()) {
            const std::size_t need = frame_size(pending_);   // 0 while its head is incomplete
            const std::size_t take = std::min(bytes.size(), need == 0 ? 1 : need - pending_.size());
            pending_.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
            if (need != 0 && pending_.size() == need) {
                n += frames(pending_);
                pending_.clear();
            }
        }
        if (pending_.empty()) {
            std::size_t used = 0;
            n += frames(bytes, &used);
            pending_.assign(bytes.substr(used));
        }
        counted(n);
    }

    // The whole size of the frame that starts `bytes`, or 0 while its head is incomplete.
    static std::size_t frame_size(std::string_view bytes) {
        std::uint64_t length = 0;
        std::size_t head = 0;
        return frame_head(bytes, length, head) ? head + length : 0;
    }
    static bool frame_head(std::string_view bytes, std::uint64_t& length, std::size_t& head) {
        if (bytes.size() < 2) return false;
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
        length = p[1] & 0x7F;
        head = 2;
        if (length == 126) {
            if (bytes.size() < 4) return false;
            length = (std::uint64_t{p[2]} << 8) | p[3];
            head = 4;
        } else if (length == 127) {
            if (bytes.size() < 10) return false;
            length = 0;
            for (int i = 0; i < 8; ++i) length = (length << 8) | p[2 + i];
            head = 10;
        }
        return true;
    }
    // {"event":"sse:bench:<n>:message",...: compared where the name's parts lie rather than
    // searched for, so that counting costs the reader little next to the direct one's.
    static bool is_relayed_event(std::string_view payload) {
        constexpr std::string_view head = R"({"event":"sse:bench:)", tail = R"(:message",)";
        if (!payload.starts_with(head)) return false;
        std::size_t at = head.size();
        while (at < payload.size() && payload[at] >= '0' && payload[at] <= '9') ++at;
        return payload.substr(at).starts_with(tail);
    }
    // The relayed events among the whole frames at the front of `bytes`; `used` gets their size.
    static long frames(std::string_view bytes, std::size_t* used = nullptr) {
        long n = 0;
        std::size_t at = 0;
        for (;;) {
            std::uint64_t length = 0;
            std::size_t head = 0;
            if (!frame_head(bytes.substr(at), length, head) || bytes.size() - at < head + length) break;
            if (is_relayed_event(bytes.substr(at + head, length))) ++n;
            at += head + length;
        }
        if (used) *used = at;
        return n;
    }
    std::string pending_;
};

struct ChatRig {
    pm::test::TempHome home;
    pm::sidecar::SharedSidecarState sidecars = pm::sidecar::create_sidecar_state();
    std::shared_ptr<pm::bridges::SseProxyState> sse = std::make_shared<pm::bridges::SseProxyState>();
    std::unique_ptr<pm::shell::HeadlessShell> shell;
    std::unique_ptr<PageReader> page;
    std::unique_ptr<DirectReader> direct;
    std::uint16_t port = 0;

    pm::Result<void> open(int subscriptions = 1) {
        mark_bench_thread();
        ::setenv("PELLOMARIX_STANDIN_TEST", "1", 1);
        pm::shell::HeadlessSettings settings;
        settings.print_address = false;
        shell = PM_TRY(pm::shell::HeadlessShell::start(settings));
        pm::shell::WindowOptions window;
        window.label = "main";
        PM_TRY_VOID(shell->windows().create_window(window));
        page = PageReader::open(*shell);
        if (!page) return pm::error(std::string("page did not connect"));
        while (shell->connected_pages("main") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

        auto workspace = home.path() / "ws";
        std::filesystem::create_directories(workspace);
        pm::sidecar::EnsureRequest request;
        request.session_id = "bench-session";
        request.workspace_path = workspace.string();
        request.owner = pm::sidecar::SidecarOwner::tab("bench-tab");
        auto ensured = pm::sidecar::ensure_session_sidecar_with_runtime_identity_override(*sidecars, request);
        if (!ensured) return pm::error(ensured.error());
        port = ensured->port;
        // The sidecar writes its streams in the order they opened: each relayed stream is followed
        // by a direct one.
        direct = std::make_unique<DirectReader>();
        for (int i = 0; i < subscriptions; ++i) {
            PM_TRY_VOID(subscribe("bench:" + std::to_string(i)));
            while (streams() < 2 * i + 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (!direct->open(port)) return pm::error(std::string("direct reader did not connect"));
            while (streams() < 2 * i + 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        direct->start();
        // Connected once a first event reaches every stream.
        raw(event_bytes_named("message"));
        if (!direct->wait_for(subscriptions) || !page->wait_for(subscriptions))
            return pm::error(std::string("no first event"));
        return pm::ok();
    }
    pm::Result<void> subscribe(std::string key) {
        pm::Result<void> out;
        rt::block_on([](ChatRig& rig, std::string k, pm::Result<void>& result) -> rt::awaitable<void> {
            std::shared_ptr<pm::core::AppHandle> h = rig.shell->app_handle();
            std::string hint = "bench-session", type = "tab", id = "bench-tab";
            result = co_await pm::bridges::start_sse_proxy(rig.sse, rig.sidecars, std::move(h), std::move(k),
                                                           std::move(hint), std::move(type), std::move(id));
        }(*this, std::move(key), out));
        return out;
    }
    // Writes `bytes` to every open chat stream of the sidecar; the number of those streams. From
    // this thread, so the runtime's threads do only the relay's work.
    int raw(std::string bytes) {
        auto r = net::LoopbackClient().request_blocking(port, "POST", "/__test/stream/raw",
                                                        {{"Content-Type", "text/plain"}}, std::move(bytes),
                                                        std::chrono::seconds(60));
        if (!r || r->status != 200) throw std::runtime_error("raw write failed");
        return pm::Json::parse(r->body).value("streams", 0);
    }
    // The sidecar's open streams, told by a comment line that neither reader counts as an event
    // (it only joins the head of the next one).
    int streams() { return raw(": probe\n"); }
    ~ChatRig() {
        if (shell) rt::block_on(pm::bridges::stop_all_sse_proxies(sse));
        direct.reset();
        page.reset();
        if (shell) shell->stop();
    }
};

// What the program's threads and each reader did over the batches.
struct BatchUse {
    ThreadUse program, page, direct;
    static BatchUse now(const ChatRig& rig) { return {program_use(), rig.page->use(), rig.direct->use()}; }
    BatchUse operator-(const BatchUse& o) const { return {program - o.program, page - o.page, direct - o.direct}; }
    BatchUse& operator+=(const BatchUse& o) {
        program += o.program;
        page += o.page;
        direct += o.direct;
        return *this;
    }
    // Per batch: how often the program's threads were woken and preempted, their CPU time and
    // their wait for a core while ready, and the same of the two readers (what the bench's own
    // threads take from the cores, and whether either side waited for cores more).
    void report(benchmark::State& state, double batches) const {
        state.counters["wakeups_per_batch"] = static_cast<double>(program.wakeups) / batches;
        state.counters["preempted_per_batch"] = static_cast<double>(program.preemptions) / batches;
        state.counters["program_cpu_us_per_batch"] = program.cpu_us / batches;
        state.counters["program_waited_us_per_batch"] = program.waited_us / batches;
        state.counters["page_reader_cpu_us_per_batch"] = page.cpu_us / batches;
        state.counters["page_reader_waited_us_per_batch"] = page.waited_us / batches;
        state.counters["direct_reader_cpu_us_per_batch"] = direct.cpu_us / batches;
        state.counters["direct_reader_waited_us_per_batch"] = direct.waited_us / batches;
    }
};

std::string chat_events(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += event_bytes_named("message");
    return out;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// Events per second through the relay to the page, next to the direct reader of the same writes.
// state.range(0) subscriptions relay the one stream (each event reaches the page that many times),
// and as many direct streams are read.
void BM_ChatRelayThroughput(benchmark::State& state) {
    const int subscriptions = static_cast<int>(state.range(0));
    const int batch_events = 20000 / subscriptions;
    ChatRig rig;
    if (auto opened = rig.open(subscriptions); !opened) {
        state.SkipWithError(opened.error().c_str());
        return;
    }
    const std::string batch = chat_events(batch_events);
    double relay_total = 0, direct_total = 0;
    long relay_expected = rig.page->count(), direct_expected = rig.direct->count();
    BatchUse used;
    std::vector<double> ratios;
    for (auto _ : state) {
        const BatchUse before = BatchUse::now(rig);
        auto began = PlainClock::now();
        rig.raw(batch);
        relay_expected += static_cast<long>(batch_events) * subscriptions;
        direct_expected += static_cast<long>(batch_events) * subscriptions;
        auto direct_at = rig.direct->wait_for(direct_expected);
        auto relay_at = rig.page->wait_for(relay_expected);
        if (!direct_at || !relay_at) {
            state.SkipWithError("events lost");
            return;
        }
        used += BatchUse::now(rig) - before;
        double relay = std::chrono::duration<double>(*relay_at - began).count();
        double direct = std::chrono::duration<double>(*direct_at - began).count();
        state.SetIterationTime(relay);
        relay_total += relay;
        direct_total += direct;
        ratios.push_back(direct / relay);
    }
    const double iterations = static_cast<double>(state.iterations());
    double n = iterations * batch_events * subscriptions;
    state.counters["relay_events_per_s"] = n / relay_total;
    state.counters["direct_events_per_s"] = n / direct_total;
    // As many copies each way, written in the same passes: the ratio of the times to the last one,
    // over all batches, and the median of each batch's own (both sides of a batch ran at once, so
    // a batch that other load on the machine slowed counts once, not by its length).
    state.counters["relay_vs_direct"] = direct_total / relay_total;
    state.counters["relay_vs_direct_median"] = percentile(ratios, 0.5);
    used.report(state, iterations);
}
BENCHMARK(BM_ChatRelayThroughput)->Arg(1)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(31);

// The latency the relay adds to each write of the sidecar: one event per write, or a burst of
// state.range(0) events in one write (timed to the last of them), for the same write seen by
// both readers.
void BM_ChatRelayAddedLatency(benchmark::State& state) {
    const int burst = static_cast<int>(state.range(0));
    ChatRig rig;
    if (auto opened = rig.open(); !opened) {
        state.SkipWithError(opened.error().c_str());
        return;
    }
    const std::string bytes = chat_events(burst);
    long relay_expected = rig.page->count(), direct_expected = rig.direct->count();
    std::vector<double> relay_us, direct_us, added_us;
    BatchUse used;
    for (auto _ : state) {
        const BatchUse before = BatchUse::now(rig);
        auto began = PlainClock::now();
        rig.raw(bytes);
        relay_expected += burst;
        direct_expected += burst;
        auto direct_at = rig.direct->wait_for(direct_expected);
        auto relay_at = rig.page->wait_for(relay_expected);
        if (!direct_at || !relay_at) {
            state.SkipWithError("events lost");
            return;
        }
        used += BatchUse::now(rig) - before;
        double relay = std::chrono::duration<double, std::micro>(*relay_at - began).count();
        double direct = std::chrono::duration<double, std::micro>(*direct_at - began).count();
        state.SetIterationTime(relay / 1e6);
        relay_us.push_back(relay);
        direct_us.push_back(direct);
        added_us.push_back(relay - direct);
    }
    state.counters["relay_p50_us"] = percentile(relay_us, 0.50);
    state.counters["relay_p99_us"] = percentile(relay_us, 0.99);
    state.counters["direct_p50_us"] = percentile(direct_us, 0.50);
    state.counters["direct_p99_us"] = percentile(direct_us, 0.99);
    state.counters["added_p50_us"] = percentile(added_us, 0.50);
    state.counters["added_p99_us"] = percentile(added_us, 0.99);
    used.report(state, static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ChatRelayAddedLatency)->Arg(1)->Arg(20)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

} // namespace

BENCHMARK_MAIN();
