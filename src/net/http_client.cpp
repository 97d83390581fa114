#include "net/http_client.hpp"
#include "net/curl_library.hpp"
#include "net/url_split.hpp"
#include "pm/strings.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <unistd.h>
#include <unordered_map>

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace pm::net {

HttpClient::~HttpClient() = default;

namespace {

using ErrorCode = boost::system::error_code;
// `at_once`: the caller may resume right there (the loop is outside libcurl), else it is queued.
using Completion = std::function<void(ErrorCode, HttpOutcome, bool at_once)>;
using Failure = tl::unexpected<HttpError>;

Failure failure(HttpErrorKind kind, std::string message) { return Failure(HttpError{kind, std::move(message)}); }
// A request fault found before anything went out.
Failure request_fault(std::string message) { return failure(HttpErrorKind::Request, std::move(message)); }

HttpErrorKind kind_of(CURLcode rc) {
    switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return HttpErrorKind::TimedOut;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return HttpErrorKind::Connect;
    default: return HttpErrorKind::Other;
    }
}
using Clock = std::chrono::steady_clock;

constexpr const char* kFailed = "HTTP request failed: ";

// How long a loop keeps its multi handle after its last transfer, for a next request to reuse
// its connections; then it gives it up, and libcurl is unloaded once no loop has one.
constexpr std::chrono::seconds kIdleLinger{15};


std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// The parts of a request URL that routing decisions need.
struct UrlParts {
    std::string scheme;
    std::string host;
    uint16_t port = 0;
};

Result<UrlParts> parse_url(const std::string& url) {
    auto split = split_url(url);
    if (!split) return error(std::string(kFailed) + "invalid URL '" + url + "' (" + split.error() + ")");
    UrlParts parts;
    parts.scheme = std::move(split->scheme);
    parts.host = std::move(split->host);
    if (parts.scheme != "http" && parts.scheme != "https") {
        return error(std::string(kFailed) + "unsupported URL '" + url + "' (only http and https)");
    }
    if (parts.host.empty()) return error(std::string(kFailed) + "invalid URL '" + url + "' (no host)");
    parts.port = split->port ? static_cast<uint16_t>(std::stoul(*split->port)) : parts.scheme == "https" ? 443 : 80;
    return parts;
}

// "host:port:address" as curl's connect-to entry "host:port:address:port": the connection goes
// to `address` while the name stays for TLS and the Host header, and unlike a DNS override it is
// not left behind in the shared DNS cache for other requests.
Result<std::string> connect_to_entry(const std::string& entry) {
    auto bad = [&] {
        return error(std::string(kFailed) + "bad resolve entry '" + entry + "' (expected host:port:address)");
    };
    auto first = entry.find(':');
    if (first == std::string::npos || first == 0) return bad();
    auto second = entry.find(':', first + 1);
    if (second == std::string::npos) return bad();
    std::string port = entry.substr(first + 1, second - first - 1);
    std::string address = entry.substr(second + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos || address.empty()) return bad();
    return entry.substr(0, first) + ":" + port + ":" + address + ":" + port;
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void remove_header(Headers& headers, std::string_view name) {
    std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
}

std::string system_ca_dir() {
    std::error_code ec;
    if (fs::is_directory("/etc/ssl/certs", ec)) return "/etc/ssl/certs";
    return {};
}

// One request from send() to its completion, possibly over several redirect hops. Owned by the
// loop that runs it once submitted.
struct Transfer {
    uint64_t id = 0;
    HttpClientRequest request;
    std::optional<ProxySettings> proxy;  // nullopt: the proxy variables', per hop scheme
    std::shared_ptr<const ProxyVariables> proxy_variables;
    std::string url;                     // of the current hop
    std::string method;
    bool send_body = false;              // false after a redirect that turns the request into GET
    int redirects = 0;
    Clock::time_point deadline;
    Completion complete;

    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    curl_slist* connect_to_list = nullptr;
    curl_mime* mime = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};

    // The response of the current hop.
    int status = 0;
    Headers headers;
    bool head_done = false;
    bool following = false;  // this hop's response is a redirect we follow: its body is dropped
    std::optional<uint64_t> content_length;
    std::string body;
    uint64_t received = 0;
    std::FILE* file = nullptr;
    fs::path part_path;
    std::string abort_reason;  // why a callback stopped the transfer

    ~Transfer() {
        release_hop();
        discard_file();
    }

    void release_hop() {
        if (easy) curl_easy_cleanup(easy);
        easy = nullptr;
        if (header_list) curl_slist_free_all(header_list);
        header_list = nullptr;
        if (connect_to_list) curl_slist_free_all(connect_to_list);
        connect_to_list = nullptr;
        if (mime) curl_mime_free(mime);
        mime = nullptr;
    }

    void discard_file() {
        if (file) std::fclose(file);
        file = nullptr;
        if (!part_path.empty()) {
            std::error_code ec;
            fs::remove(part_path, ec);
            part_path.clear();
        }
    }

    void reset_response() {
        status = 0;
        headers.clear();
        head_done = false;
        following = false;
        content_length.reset();
        body.clear();
        received = 0;
        abort_reason.clear();
        errbuf[0] = '\0';
    }
};

// A download's "<file>.part", made new: never written through a link or into a FIFO or another
// file left at the name (a leftover of a download cut short is removed first, a folder stays and
// fails the create). The caller names where the file goes, so it is 0666 less the umask, as any
// new file of theirs. Null with errno set on failure.
std::FILE* create_part_file(const fs::path& part) {
    (void)::unlink(part.c_str());
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, "wb");
    if (!file) {
        const int code = errno;
        ::close(fd);
        (void)::unlink(part.c_str());
        errno = code;
    }
    return file;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new response block (after 100 Continue, or the next hop): start over.
        t.status = 0;
        t.headers.clear();
        t.head_done = false;
        auto space = line.find(' ');
        if (space != std::string_view::npos) t.status = std::atoi(std::string(line.substr(space + 1, 3)).c_str());
        return n;
    }
    if (t.head_done) return n;  // trailers
    if (trim(line).empty()) {
        if (t.status >= 100 && t.status < 200) return n;  // interim response; the real one follows
        t.head_done = true;
        if (t.request.follow_redirects && is_redirect(t.status) && find_header(t.headers, "location")) {
            t.following = true;
            return n;
        }
        if (auto length = find_header(t.headers, "content-length")) {
            char* end = nullptr;
            auto value = std::strtoull(length->c_str(), &end, 10);
            if (end && *end == '\0' && !length->empty()) t.content_length = value;
        }
        if (t.request.on_head && !t.request.on_head(t.status, t.headers)) {
            t.abort_reason = "aborted by the caller";
            return 0;
        }
        if (t.request.download_to && t.status < 400) {
            t.part_path = *t.request.download_to;
            t.part_path += ".part";
            t.file = create_part_file(t.part_path);
            if (!t.file) {
                t.abort_reason = "cannot write " + t.part_path.string() + " (" + std::strerror(errno) + ")";
                t.part_path.clear();
                return 0;
            }
        }
        return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    t.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    return n;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    size_t n = size * count;
    if (t.following) return n;
    std::string_view chunk(data, n);
    t.received += n;
    if (t.file) {
        if (std::fwrite(data, 1, n, t.file) != n) {
            t.abort_reason = "cannot write " + t.part_path.string() + " (" + std::strerror(errno) + ")";
            return 0;
        }
    }
    if (t.request.on_body_chunk) {
        if (!t.request.on_body_chunk(chunk)) {
            t.abort_reason = "aborted by the caller";
            return 0;
        }
    } else if (!t.file) {
        t.body.append(chunk);
    }
    if (t.request.on_progress) t.request.on_progress(t.received, t.content_length);
    return n;
}

bool same_origin(const UrlParts& a, const UrlParts& b) {
    return a.scheme == b.scheme && lower_ascii(a.host) == lower_ascii(b.host) && a.port == b.port;
}

} // namespace

namespace {

// ---- The transfers of one event loop ----

class LoopTransfers;

// The loops that have run transfers, and the clients alive: once the last client is gone, no
// loop keeps its multi handle for a next request that cannot come.
struct LoopRegistry {
    std::mutex mutex;
    std::vector<LoopTransfers*> loops;  // guarded by mutex
    std::atomic<unsigned> clients{0};
};

LoopRegistry& loop_registry() {
    static auto* registry = new LoopRegistry();
    return *registry;
}

// Every event loop that makes requests has one of these, with a multi handle of its own whose
// sockets and timer its reactor watches: a transfer runs where it was asked for and its
// completion continues there, with no other thread in between. Everything here runs on the
// loop's thread. The multi handle, and the hold on libcurl, are given up once the loop has had
// no transfer for the linger, so that a run that stops making requests unloads libcurl.
class LoopTransfers : public asio::execution_context::service {
public:
    using key_type = LoopTransfers;
    static inline asio::execution_context::id id;

    explicit LoopTransfers(asio::execution_context& context)
        : asio::execution_context::service(context),
          io(static_cast<asio::io_context&>(context)),
          timer(io),
          idle(io) {
        auto& registry = loop_registry();
        std::lock_guard lock(registry.mutex);
        registry.loops.push_back(this);
    }

    // The last client is gone: an idle loop lets go of libcurl now (on any thread). Now, even if a
    // new client has come by the time the loop gets to it: read then, the count would keep this
    // loop's hold for a whole linger after the client that made its transfers is gone.
    static void last_client_gone() {
        auto& registry = loop_registry();
        std::lock_guard lock(registry.mutex);
        for (LoopTransfers* loop : registry.loops) {
            asio::post(loop->io, [loop] { loop->let_go_if_idle(); });
        }
    }

    // Starts a transfer (on the loop's thread).
    void add(const std::shared_ptr<Transfer>& t) {
        if (!open()) {
            fail(t, std::string(kFailed) + "curl_multi_init failed");
            return;
        }
        active[t->id] = t;
        if (auto started = start_hop(*t); !started) fail(t, std::move(started).error());
    }

    // A transfer that is not here any more has ended already (on the loop's thread).
    void cancel(uint64_t id) {
        auto it = active.find(id);
        if (it == active.end()) return;
        auto t = it->second;
        finish(t, asio::error::operation_aborted, failure(HttpErrorKind::Other, std::string(kFailed) + "cancelled"));
    }

    // True while libcurl runs this loop's transfers and may call a request's own callbacks:
    // what they start waits until it returns.
    bool inside_curl() const { return acting; }

    // The io_context is going away: nothing will drive these transfers or hear of their ends.
    void shutdown() override {
        {
            auto& registry = loop_registry();
            std::lock_guard lock(registry.mutex);
            std::erase(registry.loops, this);
        }
        idle.cancel();
        timer.cancel();
        close();
    }

private:
    // The reactor's watch on one of curl's sockets. The descriptor only watches: the socket is
    // curl's, which closes it after telling us to stop watching.
    struct Watch {
        explicit Watch(asio::io_context& io) : descriptor(io) {}
        ~Watch() {
            if (descriptor.is_open()) (void)descriptor.release();
        }
        asio::posix::stream_descriptor descriptor;
        curl_socket_t socket = CURL_SOCKET_BAD;
        int wanted = 0;        // CURL_POLL_IN, _OUT or _INOUT
        bool reading = false;  // a wait for readability is pending
        bool writing = false;
        bool alive = true;
    };

    bool open() {
        if (multi) return true;
        // Loaded off the loop by the request that brought this transfer, which holds it meanwhile.
        library = CurlLibraryHold::if_loaded();
        if (!library) return false;
        multi = curl_multi_init();
        if (!multi) {
            library.reset();
            return false;
        }
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &LoopTransfers::on_socket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &LoopTransfers::on_timer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
        return true;
    }

    // Lets go of the multi handle and its connections, and of libcurl.
    void close() {
        for (auto& [id, t] : active) {
            if (t->easy) curl_multi_remove_handle(multi, t->easy);
            t->release_hop();
            t->complete = nullptr;
        }
        active.clear();
        // The watches end while the sockets are still open, before curl closes them.
        for (auto& [socket, watch] : watches) stop_watching(*watch);
        watches.clear();
        if (multi) curl_multi_cleanup(multi);
        multi = nullptr;
        library.reset();
    }

    void stop_watching(Watch& watch) {
        watch.alive = false;
        ErrorCode ignored;
        watch.descriptor.cancel(ignored);
        (void)watch.descriptor.release();
    }

    // One timer, armed at the first idle moment and moved on only when it fires, rather than
    // set again at every transfer's end (or set sooner when the linger has become shorter).
    void linger_if_idle() {
        if (!active.empty() || !multi) return;
        idle_since = Clock::now();
        const auto linger = lingers();
        if (!idle_armed || idle.expiry() > idle_since + linger) wait_idle(linger);
    }

    void let_go_if_idle() {
        if (!active.empty() || !multi) return;
        ++idle_generation;  // a linger armed before ends unheard
        idle_armed = false;
        idle.cancel();
        let_go();
    }

    void let_go() {
        close();
        // Unloading libcurl blocks; it goes once no loop holds it any more.
        runtime::spawn(unload_curl_when_unheld(), "curl unload");
    }

    static Clock::duration lingers() {
        if (loop_registry().clients.load() == 0) return Clock::duration::zero();
        return runtime::scaled(kIdleLinger);
    }

    void wait_idle(Clock::duration wait) {
        idle_armed = true;
        idle.expires_after(wait);
        idle.async_wait([this, armed = ++idle_generation](ErrorCode ec) {
            if (ec || armed != idle_generation) return;
            idle_armed = false;
            if (!active.empty() || !multi) return;
            auto left = idle_since + lingers() - Clock::now();
            if (left > Clock::duration::zero()) wait_idle(left);
            else let_go();
        });
    }

    static runtime::awaitable<void> unload_curl_when_unheld() {
        co_await runtime::blocking([] { (void)unload_curl_if_unheld(); });
    }

    static int on_socket(CURL*, curl_socket_t socket, int what, void* self, void*) {
        static_cast<LoopTransfers*>(self)->socket_changed(socket, what);
        return 0;
    }

    static int on_timer(CURLM*, long timeout_ms, void* self) {
        static_cast<LoopTransfers*>(self)->timer_changed(timeout_ms);
        return 0;
    }

    void socket_changed(curl_socket_t socket, int what) {
        auto it = watches.find(socket);
        if (what == CURL_POLL_REMOVE) {
            if (it == watches.end()) return;
            stop_watching(*it->second);
            watches.erase(it);
            return;
        }
        if (it == watches.end()) {
            auto watch = std::make_shared<Watch>(io);
            watch->socket = socket;
            ErrorCode ec;
            watch->descriptor.assign(socket, ec);
            if (ec) return;  // curl's own time-out ends the transfer
            it = watches.emplace(socket, std::move(watch)).first;
        }
        it->second->wanted = what;
        arm(it->second);
    }

    // Waits for each direction curl wants. The reactor reports edges, and one may have passed
    // while nobody waited (the answer came while curl was still writing): a socket that is ready
    // already is served at once instead.
    void arm(const std::shared_ptr<Watch>& watch) {
        short events = 0;
        if ((watch->wanted & CURL_POLL_IN) && !watch->reading) events |= POLLIN;
        if ((watch->wanted & CURL_POLL_OUT) && !watch->writing) events |= POLLOUT;
        if (events == 0) return;
        pollfd probe{watch->socket, events, 0};
        short ready = ::poll(&probe, 1, 0) > 0 ? probe.revents : 0;
        if (events & POLLIN) wait(watch, true, (ready & (POLLIN | POLLERR | POLLHUP)) != 0);
        if (events & POLLOUT) wait(watch, false, (ready & (POLLOUT | POLLERR | POLLHUP)) != 0);
    }

    void wait(const std::shared_ptr<Watch>& watch, bool in, bool ready_now) {
        (in ? watch->reading : watch->writing) = true;
        auto handler = [this, watch, in](ErrorCode ec) { socket_ready(watch, in, ec); };
        if (ready_now) {
            asio::post(io, [handler = std::move(handler)]() mutable { handler({}); });
            return;
        }
        watch->descriptor.async_wait(in ? asio::posix::descriptor_base::wait_read
                                        : asio::posix::descriptor_base::wait_write,
                                     std::move(handler));
    }

    void socket_ready(const std::shared_ptr<Watch>& watch, bool in, ErrorCode ec) {
        (in ? watch->reading : watch->writing) = false;
        if (!watch->alive || ec == asio::error::operation_aborted) return;
        if (!(watch->wanted & (in ? CURL_POLL_IN : CURL_POLL_OUT))) return;
        int flags = ec ? CURL_CSELECT_ERR : (in ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
        act(watch->socket, flags);
        if (watch->alive) arm(watch);
    }

    // Every timer set or moved costs the reactor a reprogramming of its clock, so: "at once" (what
    // curl asks when a transfer starts) is a place in the loop's queue, and a timer that fires no
    // later than curl's new time is left as it is. Curl takes a call before its time as a look
    // at its time-outs, and then names the time left.
    void timer_changed(long timeout_ms) {
        if (timeout_ms < 0) {
            if (timer_armed) timer.cancel();
            timer_armed = false;
            return;
        }
        if (timeout_ms == 0) {
            if (!timeout_posted) {
                timeout_posted = true;
                asio::post(io, [this] {
                    timeout_posted = false;
                    act(CURL_SOCKET_TIMEOUT, 0);
                });
            }
            return;
        }
        const auto due = Clock::now() + std::chrono::milliseconds(timeout_ms);
        if (timer_armed && timer.expiry() <= due) return;
        timer_armed = true;
        timer.expires_at(due);
        timer.async_wait([this](ErrorCode ec) {
            if (ec) return;
            timer_armed = false;
            act(CURL_SOCKET_TIMEOUT, 0);
        });
    }

    // Lets curl work on `socket` (or on its time-outs), then ends the transfers it has finished.
    void act(curl_socket_t socket, int flags) {
        if (!multi) return;
        int running = 0;
        acting = true;
        curl_multi_socket_action(multi, socket, flags, &running);
        acting = false;
        int queued = 0;
        // The transfers that end here resume their callers once curl's messages are read: at once,
        // not behind the loop's queue and its next look at the sockets.
        reporting = true;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            Transfer* raw = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
            CURLcode rc = msg->data.result;
            if (!raw) continue;
            auto it = active.find(raw->id);
            if (it == active.end()) continue;
            auto t = it->second;
            done(t, rc);
        }
        reporting = false;
        auto ended = std::move(reports);
        reports.clear();
        for (auto& report : ended) report();
    }

    void finish(const std::shared_ptr<Transfer>& t, ErrorCode ec, HttpOutcome result) {
        if (t->easy) curl_multi_remove_handle(multi, t->easy);
        t->release_hop();
        if (!result || ec) t->discard_file();
        active.erase(t->id);
        linger_if_idle();
        auto complete = std::move(t->complete);
        if (!complete) return;
        if (reporting) {
            reports.push_back([complete = std::move(complete), ec, result = std::move(result)]() mutable {
                complete(ec, std::move(result), true);
            });
            return;
        }
        complete(ec, std::move(result), false);
    }

    void fail(const std::shared_ptr<Transfer>& t, std::string message, HttpErrorKind kind = HttpErrorKind::Other) {
        finish(t, {}, failure(kind, std::move(message)));
    }
    void fail(const std::shared_ptr<Transfer>& t, HttpError error) { finish(t, {}, Failure(std::move(error))); }

    // Sets up and adds the easy handle of the transfer's current hop.
    Result<void, HttpError> start_hop(Transfer& t) {
        t.release_hop();
        t.reset_response();
        auto parsed = parse_url(t.url);
        if (!parsed) return request_fault(parsed.error());
        auto parts = *parsed;

        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(t.deadline - Clock::now());
        if (remaining.count() <= 0) {
            // Worded as the transfer's own time-out, so that one failure reads the same whether
            // the deadline passed during a transfer or before the next one could begin.
            auto elapsed = t.request.total_timeout - remaining;
            return failure(HttpErrorKind::TimedOut, std::string(kFailed) +
                                                        "Timeout was reached (Operation timed out after " +
                                                        std::to_string(elapsed.count()) +
                                                        " milliseconds with 0 bytes received)");
        }
        ProxySettings proxy = t.proxy ? *t.proxy : proxy_from_variables(*t.proxy_variables, parts.scheme);
        std::string proxy_url;
        if (!proxy.url.empty() && !proxy_bypassed(parts.host, proxy.no_proxy, parts.port)) {
            auto endpoint = parse_proxy_url(proxy.url);
            if (!endpoint) return request_fault(std::string(kFailed) + endpoint.error());
            proxy_url = proxy.url;
        }

        CURL* e = curl_easy_init();
        if (!e) return failure(HttpErrorKind::Other, std::string(kFailed) + "out of memory");
        t.easy = e;
        curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
        curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);  // libcurl's default too; stated so nobody turns it off
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // hops are ours, so each gets its own proxy decision
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(std::min(remaining, t.request.connect_timeout).count()));
        curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        // An explicit (possibly empty) proxy and no-proxy list keep curl from reading the
        // environment itself: the decision above is the only one.
        curl_easy_setopt(e, CURLOPT_PROXY, proxy_url.c_str());
        curl_easy_setopt(e, CURLOPT_NOPROXY, "");

        static const std::string ca_dir = system_ca_dir();
        if (t.request.ca_file) {
            curl_easy_setopt(e, CURLOPT_CAINFO, t.request.ca_file->c_str());
            curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, t.request.ca_file->c_str());
        } else if (!ca_dir.empty()) {
            // The system's certificates are looked up in their hashed folder as a chain needs
            // them. libcurl's default bundle would be parsed whole (tens of ms, about 1 MB kept)
            // by the first connection of every event loop's multi handle.
            curl_easy_setopt(e, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
            curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
        }
        if (!ca_dir.empty()) {
            curl_easy_setopt(e, CURLOPT_CAPATH, ca_dir.c_str());
            curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, ca_dir.c_str());
        }

        for (const auto& entry : t.request.resolve) {
            auto line = connect_to_entry(entry);
            if (!line) return request_fault(line.error());
            t.connect_to_list = curl_slist_append(t.connect_to_list, line->c_str());
        }
        if (t.connect_to_list) curl_easy_setopt(e, CURLOPT_CONNECT_TO, t.connect_to_list);

        // Method and body.
        bool has_parts = t.send_body && !t.request.multipart.empty();
        if (has_parts) {
            t.mime = curl_mime_init(e);
            for (const auto& part : t.request.multipart) {
                curl_mimepart* p = curl_mime_addpart(t.mime);
                curl_mime_name(p, part.name.c_str());
                if (part.file) {
                    if (auto rc = curl_mime_filedata(p, part.file->c_str()); rc != CURLE_OK) {
                        return request_fault(std::string(kFailed) + "cannot read " + part.file->string() + " (" +
                                             curl_easy_strerror(rc) + ")");
                    }
                } else {
                    curl_mime_data(p, part.data.data(), part.data.size());
                }
                if (part.filename) curl_mime_filename(p, part.filename->c_str());
                if (part.content_type) curl_mime_type(p, part.content_type->c_str());
            }
            curl_easy_setopt(e, CURLOPT_MIMEPOST, t.mime);
            if (t.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.method.c_str());
        } else if (t.method == "HEAD") {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else {
            bool body_method = t.method == "POST" || t.method == "PUT" || t.method == "PATCH";
            if (t.send_body && (body_method || !t.request.body.empty())) {
                curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request.body.size()));
                curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request.body.data());
                if (t.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.method.c_str());
            } else if (t.method != "GET") {
                curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.method.c_str());
            } else {
                curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
            }
        }

        bool has_content_type = false;
        bool has_expect = false;
        for (const auto& [name, value] : t.request.headers) {
            if (iequals(name, "content-type")) has_content_type = true;
            if (iequals(name, "expect")) has_expect = true;
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            t.header_list = curl_slist_append(t.header_list, line.c_str());
        }
        // No silent 1 s wait for a "100 Continue" that simple servers never send.
        if (!has_expect) t.header_list = curl_slist_append(t.header_list, "Expect:");
        // curl would label a raw body as a form; without a type the body goes unlabelled.
        if (!has_content_type && !has_parts) t.header_list = curl_slist_append(t.header_list, "Content-Type:");
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);

        if (auto rc = curl_multi_add_handle(multi, e); rc != CURLM_OK) {
            return failure(HttpErrorKind::Other, std::string(kFailed) + curl_multi_strerror(rc));
        }
        return {};
    }

    // The current hop has ended with `rc`.
    void done(const std::shared_ptr<Transfer>& t, CURLcode rc) {
        if (rc != CURLE_OK) {
            std::string message = std::string(kFailed);
            auto kind = HttpErrorKind::Other;
            if (!t->abort_reason.empty()) {
                message += t->abort_reason;
            } else {
                message += curl_easy_strerror(rc);
                if (t->errbuf[0] != '\0') message += std::string(" (") + t->errbuf + ")";
                kind = kind_of(rc);
            }
            fail(t, std::move(message), kind);
            return;
        }
        if (t->following) {
            if (t->redirects >= t->request.max_redirects) {
                fail(t, std::string(kFailed) + "too many redirects (more than " +
                            std::to_string(t->request.max_redirects) + ")");
                return;
            }
            char* location = nullptr;
            curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_URL, &location);
            if (!location) {
                fail(t, std::string(kFailed) + "redirect without a usable Location from " + t->url);
                return;
            }
            std::string next = location;
            auto from = parse_url(t->url);
            auto to = parse_url(next);
            if (!to) {
                fail(t, to.error(), HttpErrorKind::Request);
                return;
            }
            ++t->redirects;
            int status = t->status;
            bool to_get = (status == 303 && t->method != "HEAD") ||
                          ((status == 301 || status == 302) && t->method == "POST");
            if (to_get) {
                t->method = "GET";
                t->send_body = false;
                remove_header(t->request.headers, "content-type");
                remove_header(t->request.headers, "content-length");
            }
            if (t->request.redirect_https_only && to->scheme != "https") {
                fail(t, std::string(kFailed) + "redirect to a non-https URL refused");
                return;
            }
            // Credentials are meant for the origin they were given to.
            if (!from || !same_origin(*from, *to)) {
                remove_header(t->request.headers, "authorization");
                remove_header(t->request.headers, "cookie");
                for (const auto& name : t->request.origin_bound_headers) remove_header(t->request.headers, name);
            }
            curl_multi_remove_handle(multi, t->easy);
            t->url = std::move(next);
            if (auto started = start_hop(*t); !started) fail(t, std::move(started).error());
            return;
        }

        HttpClientResponse response;
        response.status = t->status;
        long code = 0;
        if (curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code > 0) {
            response.status = static_cast<int>(code);
        }
        response.headers = std::move(t->headers);
        response.body = std::move(t->body);
        response.effective_url = t->url;
        if (t->file) {
            bool flushed = std::fclose(t->file) == 0;
            t->file = nullptr;
            std::error_code ec;
            if (flushed) fs::rename(t->part_path, *t->request.download_to, ec);
            if (!flushed || ec) {
                fail(t, std::string(kFailed) + "cannot write " + t->request.download_to->string() + " (" +
                            (flushed ? ec.message() : std::string(std::strerror(errno))) + ")");
                return;
            }
            t->part_path.clear();
        }
        finish(t, {}, std::move(response));
    }

    asio::io_context& io;
    CURLM* multi = nullptr;
    std::optional<CurlLibraryHold> library;  // while `multi` exists
    asio::steady_timer timer;               // curl's
    asio::steady_timer idle;                // the linger before `multi` is given up
    bool idle_armed = false;
    uint64_t idle_generation = 0;
    Clock::time_point idle_since;
    bool acting = false;
    bool reporting = false;                    // act() reads the ends of transfers
    std::vector<std::function<void()>> reports;  // their callers, resumed once that is done
    bool timer_armed = false;     // `timer` waits for curl's time
    bool timeout_posted = false;  // an "at once" is queued
    std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
    std::unordered_map<uint64_t, std::shared_ptr<Transfer>> active;
};

} // namespace

struct CurlHttpClient::Impl {
    Impl();
    ~Impl();
    std::mutex mutex;  // guards the settings below
    std::optional<ProxySettings> default_proxy;
    std::shared_ptr<const ProxyVariables> proxy_variables = std::make_shared<const ProxyVariables>();
    std::optional<std::filesystem::path> extra_ca_file;
    std::atomic<uint64_t> next_id{1};

    std::optional<ProxySettings> proxy_for(const HttpClientRequest& request) {
        if (request.proxy) return request.proxy;
        std::lock_guard lock(mutex);
        return default_proxy;
    }
};

CurlHttpClient::CurlHttpClient() : impl_(std::make_shared<Impl>()) {}

CurlHttpClient::Impl::Impl() { ++loop_registry().clients; }

CurlHttpClient::Impl::~Impl() {
    if (--loop_registry().clients == 0) LoopTransfers::last_client_gone();
}

CurlHttpClient::~CurlHttpClient() = default;

void CurlHttpClient::set_default_proxy(std::optional<ProxySettings> proxy) {
    std::lock_guard lock(impl_->mutex);
    impl_->default_proxy = std::move(proxy);
}

void CurlHttpClient::set_proxy_variables(ProxyVariables variables) {
    auto shared = std::make_shared<const ProxyVariables>(std::move(variables));
    std::lock_guard lock(impl_->mutex);
    impl_->proxy_variables = std::move(shared);
}

void CurlHttpClient::set_extra_ca_file(std::optional<std::filesystem::path> file) {
    std::lock_guard lock(impl_->mutex);
    impl_->extra_ca_file = std::move(file);
}

awaitable<Result<HttpClientResponse>> CurlHttpClient::send(HttpClientRequest request) {
    auto outcome = co_await send_classified(std::move(request));
    if (!outcome) co_return error(std::move(outcome.error().message));
    co_return std::move(*outcome);
}

awaitable<HttpOutcome> CurlHttpClient::send_classified(HttpClientRequest request) {
    const auto& impl = impl_;
    // Faults of the request itself are reported before anything goes out.
    if (auto parts = parse_url(request.url); !parts) co_return request_fault(parts.error());
    if (!request.body.empty() && !request.multipart.empty()) {
        co_return request_fault(std::string(kFailed) + "a request has either a body or multipart parts, not both");
    }
    if (request.method.empty() || has_line_break(request.method) || request.method.find(' ') != std::string::npos) {
        co_return request_fault(std::string(kFailed) + "invalid method '" + request.method + "'");
    }
    for (const auto& [name, value] : request.headers) {
        if (name.empty() || has_line_break(name) || has_line_break(value) || name.find(':') != std::string::npos) {
            co_return request_fault(std::string(kFailed) + "invalid header '" + name + "'");
        }
    }
    for (const auto& entry : request.resolve) {
        if (auto line = connect_to_entry(entry); !line) co_return request_fault(line.error());
    }
    auto unreadable_part = [&request]() -> std::optional<fs::path> {
        for (const auto& part : request.multipart) {
            std::error_code ec;
            if (part.file && !fs::is_regular_file(*part.file, ec)) return *part.file;
        }
        return std::nullopt;
    };
    if (!request.multipart.empty()) {
        if (auto file = co_await runtime::blocking(unreadable_part))
            co_return request_fault(std::string(kFailed) + "cannot read " + file->string() + " (no such file)");
    }

    // libcurl is loaded off the loop; this hold keeps it until the loop's transfers hold it too.
    std::optional<CurlLibraryHold> curl_held = CurlLibraryHold::if_loaded();
    if (!curl_held) curl_held = co_await runtime::blocking([] { return CurlLibraryHold::loading(); });

    auto t = std::make_shared<Transfer>();
    t->id = impl->next_id++;
    t->proxy = impl->proxy_for(request);
    {
        std::lock_guard lock(impl->mutex);
        t->proxy_variables = impl->proxy_variables;
        if (!request.ca_file) request.ca_file = impl->extra_ca_file;
    }
    t->url = request.url;
    t->method = request.method;
    t->send_body = true;
    t->deadline = Clock::now() + request.total_timeout;
    t->request = std::move(request);

    // The transfer runs on the loop that asks for it; a thread of none (one that holds or entered
    // a runtime) hands it to a loop of that runtime.
    runtime::Loop loop = runtime::this_or_next_loop();
    auto initiation = [loop, t](auto handler) mutable {
            using Handler = decltype(handler);
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto ex = asio::get_associated_executor(handler, loop.executor());
            auto shared = std::make_shared<Handler>(std::move(handler));
            // Called once, on the transfer's loop, never inside libcurl's processing. The handler
            // goes through the caller's executor: an end that curl reported resumes a caller on
            // this loop right away; any other (a failure at the start, an abort) takes a place in
            // its queue, so the caller is never resumed inside its own request.
            t->complete = [shared, ex, slot](ErrorCode ec, HttpOutcome result, bool at_once) mutable {
                auto resume = [shared = std::move(shared), slot, ec, result = std::move(result)]() mutable {
                    if (slot.is_connected()) slot.clear();
                    Handler handler = std::move(*shared);
                    shared.reset();
                    std::move(handler)(ec, std::move(result));
                };
                if (at_once) asio::dispatch(ex, std::move(resume));
                else asio::post(ex, std::move(resume));
            };
            auto& transfers = asio::use_service<LoopTransfers>(loop.context());
            if (slot.is_connected()) {
                // An abort may come from anywhere, even from a request's own callback.
                slot.assign([loop, &transfers, id = t->id](asio::cancellation_type type) {
                    if (type == asio::cancellation_type::none) return;
                    asio::post(loop.executor(), [&transfers, id] { transfers.cancel(id); });
                });
            }
            if (loop.runs_this_thread() && !transfers.inside_curl()) {
                transfers.add(t);
            } else {
                asio::post(loop.executor(), [&transfers, t] { transfers.add(t); });
            }
            t.reset();
        };
    t.reset();
    auto result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(ErrorCode, HttpOutcome)>(
        std::move(initiation), asio::use_awaitable);
    co_return result;
}

} // namespace pm::net
