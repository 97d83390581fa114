#include "net/http_client.hpp"
#include "net/curl_library.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <curl/curl.h>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace pm::net {

HttpClient::~HttpClient() = default;

namespace {

using ErrorCode = boost::system::error_code;
using Completion = std::function<void(ErrorCode, HttpOutcome)>;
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

// How long the curl thread stays after its last transfer, for a next request to reuse its
// connections; then it ends and libcurl is unloaded until the next request.
constexpr std::chrono::seconds kIdleLinger{15};

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The parts of a request URL that routing decisions need.
struct UrlParts {
    std::string scheme;
    std::string host;
    uint16_t port = 0;
};

Result<UrlParts> parse_url(const std::string& url) {
    CurlLibraryHold curl_held;  // curl parses the URL
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) return error(std::string(kFailed) + "out of memory");
    if (auto rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
        return error(std::string(kFailed) + "invalid URL '" + url + "' (" + curl_url_strerror(rc) + ")");
    }
    auto get = [&](CURLUPart part, unsigned flags) -> std::string {
        char* text = nullptr;
        if (curl_url_get(u.get(), part, &text, flags) != CURLUE_OK || !text) return {};
        std::string out(text);
        curl_free(text);
        return out;
    };
    UrlParts parts;
    parts.scheme = lower(get(CURLUPART_SCHEME, 0));
    parts.host = get(CURLUPART_HOST, 0);
    if (parts.scheme != "http" && parts.scheme != "https") {
        return error(std::string(kFailed) + "unsupported URL '" + url + "' (only http and https)");
    }
    if (parts.host.empty()) return error(std::string(kFailed) + "invalid URL '" + url + "' (no host)");
    parts.port = static_cast<uint16_t>(std::atoi(get(CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str()));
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
// curl thread once submitted.
struct Transfer {
    uint64_t id = 0;
    HttpClientRequest request;
    std::optional<ProxySettings> proxy;  // nullopt: the environment's, per hop scheme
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
            t.file = std::fopen(t.part_path.c_str(), "wb");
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
    return a.scheme == b.scheme && lower(a.host) == lower(b.host) && a.port == b.port;
}

} // namespace

// ---- The curl thread ----

struct CurlHttpClient::Impl : std::enable_shared_from_this<CurlHttpClient::Impl> {
    // The curl thread's own while it runs; set up by whoever starts it.
    CURLM* multi = nullptr;
    std::optional<CurlLibraryHold> library;
    std::thread thread;

    std::mutex mutex;  // guards the fields below
    bool thread_running = false;  // `multi` may be woken
    std::deque<std::shared_ptr<Transfer>> to_add;
    std::vector<uint64_t> to_cancel;
    bool stopping = false;
    std::optional<ProxySettings> default_proxy;
    std::optional<std::filesystem::path> extra_ca_file;

    std::atomic<uint64_t> next_id{1};
    std::unordered_map<uint64_t, std::shared_ptr<Transfer>> active;  // curl thread only

    // Under `mutex`: wakes the curl thread, or starts it when none runs. A run may make no
    // request at all, and one that has made some may make none for a long time, so libcurl is
    // loaded by the thread's start and unloaded when it ends (net/curl_library.hpp).
    void wake_locked() {
        if (thread_running) {
            curl_multi_wakeup(multi);
            return;
        }
        // One that ended idle has given up its multi handle and its hold, or is about to.
        if (thread.joinable()) thread.join();
        library.emplace();
        curl_global_init(CURL_GLOBAL_DEFAULT);
        multi = curl_multi_init();
        if (!multi) {
            curl_global_cleanup();
            library.reset();
            throw std::runtime_error("curl_multi_init failed");
        }
        thread_running = true;
        // The thread keeps its state alive: a client let go of on an event loop is not waited for.
        thread = std::thread([self = shared_from_this()] { self->run(); });
    }

    // Once nobody can send any more: the thread is told to stop and woken. A thread of an event
    // loop does not wait for it (it may be inside a transfer's callbacks, or giving up libcurl),
    // so the loop goes on; the thread ends on its own and the last holder lets it go.
    void shut_down() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
            if (thread_running) curl_multi_wakeup(multi);
        }
        if (!runtime::current_loop() && thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    }

    ~Impl() {
        if (!thread.joinable()) return;
        // Released by the thread itself, which is at its very end.
        if (thread.get_id() == std::this_thread::get_id()) thread.detach();
        else thread.join();
    }

    void submit(std::shared_ptr<Transfer> t) {
        {
            std::lock_guard lock(mutex);
            if (!stopping) {
                to_add.push_back(std::move(t));
                t = nullptr;
                wake_locked();
            }
        }
        if (t) t->complete({}, failure(HttpErrorKind::Other, std::string(kFailed) + "client shut down"));
    }

    // A transfer that is not with the thread any more has ended already.
    void cancel(uint64_t id) {
        std::lock_guard lock(mutex);
        if (!thread_running) return;
        to_cancel.push_back(id);
        curl_multi_wakeup(multi);
    }

    void finish(const std::shared_ptr<Transfer>& t, ErrorCode ec, HttpOutcome result) {
        if (t->easy) curl_multi_remove_handle(multi, t->easy);
        t->release_hop();
        if (!result || ec) t->discard_file();
        active.erase(t->id);
        auto complete = std::move(t->complete);
        if (complete) complete(ec, std::move(result));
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
        ProxySettings proxy = t.proxy ? *t.proxy : proxy_from_environment(parts.scheme);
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

        if (t.request.ca_file) {
            static const std::string ca_dir = system_ca_dir();
            curl_easy_setopt(e, CURLOPT_CAINFO, t.request.ca_file->c_str());
            curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, t.request.ca_file->c_str());
            if (!ca_dir.empty()) {
                curl_easy_setopt(e, CURLOPT_CAPATH, ca_dir.c_str());
                curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, ca_dir.c_str());
            }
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

    void add(const std::shared_ptr<Transfer>& t) {
        active[t->id] = t;
        if (auto started = start_hop(*t); !started) fail(t, std::move(started).error());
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

    void run() {
        const auto linger = std::chrono::duration_cast<std::chrono::milliseconds>(runtime::scaled(kIdleLinger));
        auto idle_since = Clock::now();
        bool stopped = false;
        for (;;) {
            std::deque<std::shared_ptr<Transfer>> adds;
            std::vector<uint64_t> cancels;
            bool stop;
            {
                std::lock_guard lock(mutex);
                adds.swap(to_add);
                cancels.swap(to_cancel);
                stop = stopping;
                // Idle for the whole linger with nothing handed over: the thread ends here, and
                // the next request starts another.
                if (!stop && adds.empty() && cancels.empty() && active.empty() && Clock::now() - idle_since >= linger) {
                    thread_running = false;
                    break;
                }
            }
            for (auto& t : adds) add(t);
            for (auto id : cancels) {
                auto it = active.find(id);
                if (it == active.end()) continue;
                auto t = it->second;
                finish(t, asio::error::operation_aborted, failure(HttpErrorKind::Other, std::string(kFailed) + "cancelled"));
            }
            if (stop) {
                stopped = true;
                break;
            }

            int running = 0;
            curl_multi_perform(multi, &running);
            int queued = 0;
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
            // The linger runs from the last moment the thread had work.
            auto now = Clock::now();
            if (!active.empty() || !adds.empty() || !cancels.empty()) idle_since = now;
            auto wait = std::chrono::milliseconds(1000);
            if (active.empty())
                wait = std::clamp(linger - std::chrono::duration_cast<std::chrono::milliseconds>(now - idle_since),
                                  std::chrono::milliseconds(1), wait);
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        }
        // An idle end takes no lock from here on: a request that came meanwhile waits for this
        // thread under the lock, and starts the next one.
        if (stopped) {
            // Shutting down: nobody will drive these any more.
            std::vector<std::shared_ptr<Transfer>> left;
            for (auto& [id, t] : active) left.push_back(t);
            {
                std::lock_guard lock(mutex);
                for (auto& t : to_add) left.push_back(t);
                to_add.clear();
                thread_running = false;
            }
            for (auto& t : left) fail(t, std::string(kFailed) + "client shut down");
        }
        curl_multi_cleanup(multi);
        multi = nullptr;
        curl_global_cleanup();
        library.reset();
    }


    std::optional<ProxySettings> proxy_for(const HttpClientRequest& request) {
        if (request.proxy) return request.proxy;
        std::lock_guard lock(mutex);
        return default_proxy;
    }
};

// The client and its requests hold the outer pointer; its release stops the thread, which holds
// the state itself until it ends.
CurlHttpClient::CurlHttpClient() {
    auto state = std::make_shared<Impl>();
    Impl* raw = state.get();
    impl_ = std::shared_ptr<Impl>(raw, [state = std::move(state)](Impl*) mutable {
        auto kept = std::move(state);
        kept->shut_down();
    });
}

CurlHttpClient::~CurlHttpClient() = default;

void CurlHttpClient::set_default_proxy(std::optional<ProxySettings> proxy) {
    std::lock_guard lock(impl_->mutex);
    impl_->default_proxy = std::move(proxy);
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
    auto impl = impl_;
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
    for (const auto& part : request.multipart) {
        std::error_code ec;
        if (part.file && !fs::is_regular_file(*part.file, ec)) {
            co_return request_fault(std::string(kFailed) + "cannot read " + part.file->string() + " (no such file)");
        }
    }

    auto t = std::make_shared<Transfer>();
    t->id = impl->next_id++;
    t->proxy = impl->proxy_for(request);
    if (!request.ca_file) {
        std::lock_guard lock(impl->mutex);
        request.ca_file = impl->extra_ca_file;
    }
    t->url = request.url;
    t->method = request.method;
    t->send_body = true;
    t->deadline = Clock::now() + request.total_timeout;
    t->request = std::move(request);

    auto initiation = [impl, t](auto handler) mutable {
            using Handler = decltype(handler);
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto ex = asio::get_associated_executor(handler, runtime::this_or_next_loop().executor());
            auto shared = std::make_shared<Handler>(std::move(handler));
            // Called once, on the curl thread. The handler moves on to the caller's executor, so
            // the caller's coroutine (and whatever it owns) is never released on the curl thread.
            t->complete = [shared, ex, slot](ErrorCode ec, HttpOutcome result) mutable {
                asio::post(ex, [shared = std::move(shared), slot, ec, result = std::move(result)]() mutable {
                    if (slot.is_connected()) slot.clear();
                    Handler handler = std::move(*shared);
                    shared.reset();
                    std::move(handler)(ec, std::move(result));
                });
            };
            if (slot.is_connected()) {
                std::weak_ptr<Impl> weak = impl;
                slot.assign([weak, id = t->id](asio::cancellation_type type) {
                    if (type == asio::cancellation_type::none) return;
                    if (auto alive = weak.lock()) alive->cancel(id);
                });
            }
            impl->submit(std::move(t));
        };
    t.reset();
    auto result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(ErrorCode, HttpOutcome)>(
        std::move(initiation), asio::use_awaitable);
    co_return result;
}

} // namespace pm::net
