#include "shell/headless/page_server.hpp"

#include "net/http_server.hpp"
#include "pm/crypto.hpp"
#include "pm/json.hpp"
#include "pm/json_write.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn_on.hpp"
#include "shell/desktop_facility.hpp"
#include "shell/headless/page_bridge.hpp"
#include "core/utils/unicode_text.hpp"

#include <atomic>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <cctype>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>

namespace pm::shell::headless {

using pm::Json;
using runtime::awaitable;

namespace {

constexpr auto kSchemeTimeout = std::chrono::seconds(60);
// How long a document whose page went may take to come back before it is over (program time).
constexpr auto kDocumentReturnTime = std::chrono::seconds(30);
// Events kept for a window no page has reached yet, the newest of them.
constexpr std::size_t kHeldFrameLimit = 1000;
constexpr std::string_view kIpcPath = "/__pm/ipc";
constexpr std::string_view kSchemePrefix = "/__pm/scheme/";

std::optional<std::string> cookie_value(const net::HttpRequest& request, std::string_view name) {
    for (const auto& header : net::find_headers(request.headers, "Cookie")) {
        std::string_view rest = header;
        while (!rest.empty()) {
            auto end = rest.find(';');
            auto pair = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
            while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
            auto eq = pair.find('=');
            if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
        }
    }
    return std::nullopt;
}

// A Host naming this machine's loopback with our port; any other name (a rebound DNS name, a
// proxy's) is somebody else's page.
bool is_own_host(std::string_view host, std::uint16_t port) {
    auto suffix = ":" + std::to_string(port);
    if (host.size() <= suffix.size() || host.substr(host.size() - suffix.size()) != suffix) return false;
    auto name = host.substr(0, host.size() - suffix.size());
    return net::iequals(name, "127.0.0.1") || net::iequals(name, "localhost") || name == "[::1]";
}

bool is_html(std::string_view content_type) { return content_type.substr(0, 9) == "text/html"; }

// ---- The text of events to pages, the busiest the shell writes: byte for byte what dump_compact
// gives, written straight into one string.

using pm::append_json_string;

void append_json(std::string& out, const OrderedJson& value) {
    switch (value.type()) {
    case OrderedJson::value_t::object: {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            if (!first) out += ',';
            first = false;
            append_json_string(out, key);
            out += ':';
            append_json(out, item);
        }
        out += '}';
        return;
    }
    case OrderedJson::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first) out += ',';
            first = false;
            append_json(out, item);
        }
        out += ']';
        return;
    }
    case OrderedJson::value_t::string: append_json_string(out, value.get_ref<const std::string&>()); return;
    case OrderedJson::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case OrderedJson::value_t::null: out += "null"; return;
    case OrderedJson::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    case OrderedJson::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
    default: out += dump_compact(value); return;   // floats, binary: the library's own forms
    }
}

std::string event_message_text(const std::string& event, std::string_view payload_json) {
    std::string out;
    out.reserve(event.size() + payload_json.size() + 24);
    out += "{\"event\":";
    append_json_string(out, event);
    out += ",\"payload\":";
    out += payload_json;
    out += '}';
    return out;
}

std::string event_message(const std::string& event, const nlohmann::ordered_json& payload) {
    std::string out;
    out.reserve(event.size() + 32 + (payload.is_object() ? 64 * payload.size() : 16));
    out += "{\"event\":";
    append_json_string(out, event);
    out += ",\"payload\":";
    append_json(out, payload);
    out += '}';
    return out;
}

// The query as the page wrote it, less the shell's own token and window parameters.
std::string without_shell_params(std::string_view query) {
    std::string out;
    while (!query.empty()) {
        auto end = query.find('&');
        auto part = query.substr(0, end);
        query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
        auto key = part.substr(0, part.find('='));
        if (key == "token" || key == "window" || part.empty()) continue;
        if (!out.empty()) out += '&';
        out += part;
    }
    return out;
}

} // namespace

// One page's WebSocket, with an outbox so messages leave in the order they were queued.
struct Page {
    std::uint64_t id = 0;
    std::uint64_t document = 0;   // 0: the page named none
    std::string document_key;     // as the page named it
    std::string window_label;
    std::shared_ptr<net::WebSocketConnection> socket;
    std::mutex mutex;
    std::vector<net::OutgoingMessage> outbox;
    std::vector<net::OutgoingMessage> sending;   // the writer's, while `draining`
    std::size_t queued_bytes = 0;                 // in the outbox
    bool draining = false;   // a writer is started, or the page waits for its turn in a fan-out
    bool fanned = false;     // it waits for that turn
    bool closed = false;
};

namespace {

// Batches keep this many slots between writes, so queueing rarely allocates.
constexpr std::size_t kKeptBatchSlots = 1024;

// The outbox to the page's writer, which hands the outbox's slots the emptied ones of its last
// write in exchange. False once there is nothing more to write: the writer's turn is over.
bool take_outbox(Page& page) {
    page.sending.clear();
    if (page.sending.capacity() > kKeptBatchSlots) {
        std::vector<net::OutgoingMessage>().swap(page.sending);
        page.sending.reserve(kKeptBatchSlots);
    }
    std::lock_guard lock(page.mutex);
    page.queued_bytes = 0;
    if (page.outbox.empty() || page.closed) {
        page.draining = false;
        page.outbox.clear();
        return false;
    }
    page.sending.swap(page.outbox);
    return true;
}

void mark_closed(Page& page) {
    std::lock_guard lock(page.mutex);
    page.closed = true;
}

// The page's writer once a write had to wait for the page to read: each write is awaited.
// Everything queued while one is under way leaves together in the next one.
awaitable<void> drain_page(std::shared_ptr<Page> page) {
    while (take_outbox(*page)) {
        if (!co_await page->socket->send_messages(page->sending)) mark_closed(*page);
    }
}

// The only writer of a page's frames, one at a time, on the socket's strand: it writes the outbox
// as long as the kernel takes it at once, with no task of its own (a task's steps wait their turn
// in the loop's queue behind every relay's reads); the rest goes on in drain_page.
void drain_now(const std::shared_ptr<Page>& page) {
    while (take_outbox(*page)) {
        auto sent = page->socket->send_messages_now(page->sending);
        if (!sent) {
            mark_closed(*page);
        } else if (!*sent) {
            runtime::spawn_on(page->socket->executor(), drain_page(page), "headless-page-send");
            return;
        }
    }
}

// Queues `frame` (whole WebSocket frames when `framed`, else one message's text); true when the
// caller must start the page's writer, or for a fan-out (`fan_out`) give the page its turn. A
// frame queued the plain way starts the writer of a page still waiting for its turn, so that a
// reply never waits for the writes of every other page.
bool queue_frame(Page& page, Frame frame, bool framed = false, bool fan_out = false) {
    std::lock_guard lock(page.mutex);
    if (page.closed) return false;
    page.queued_bytes += frame ? frame->size() : 0;
    page.outbox.push_back(net::OutgoingMessage{std::move(frame), framed});
    if (page.draining) {
        if (fan_out || !page.fanned) return false;
        page.fanned = false;
        return true;
    }
    page.draining = true;
    page.fanned = fan_out;
    return true;
}

// A writer is worth starting at once for this much; for less, it waits its turn on the page's
// loop, so that what other ready work there (other relays' reads) queues for the page meanwhile
// leaves in the same write: each write also wakes the page's reader.
constexpr std::size_t kWriteAtOnce = 256 * 1024;

// At once on the calling thread when it runs the page's loop, the socket's strand is free there
// and enough is queued; otherwise once the page's loop gets to it.
void start_drain(std::shared_ptr<Page> page) {
    bool now = false;
    {
        std::lock_guard lock(page->mutex);
        now = page->queued_bytes >= kWriteAtOnce;
    }
    auto strand = page->socket->executor();
    auto write = [page = std::move(page)] { drain_now(page); };
    if (now) boost::asio::dispatch(strand, std::move(write));
    else boost::asio::post(strand, std::move(write));
}

void send_to_page(const std::shared_ptr<Page>& page, Frame frame) {
    if (queue_frame(*page, std::move(frame))) start_drain(page);
}

void send_to_page(const std::shared_ptr<Page>& page, std::string text) {
    send_to_page(page, std::make_shared<const std::string>(std::move(text)));
}

// The pages whose writers frames queued under a caller's lock left to start.
struct PendingPages final : core::EventStarter {
    std::mutex mutex;
    std::vector<std::shared_ptr<Page>> pages;

    void add(std::shared_ptr<Page> page) {
        std::lock_guard lock(mutex);
        pages.push_back(std::move(page));
    }
    void start_pending() override {
        // The list left behind gets as many slots as it had, reserved before taking the lock.
        std::size_t slots = 0;
        {
            std::lock_guard lock(mutex);
            if (pages.empty()) return;
            slots = pages.capacity();
        }
        std::vector<std::shared_ptr<Page>> taken;
        taken.reserve(slots);
        {
            std::lock_guard lock(mutex);
            taken.swap(pages);
        }
        for (auto& page : taken) start_drain(std::move(page));
    }
};

// Frames for more pages than this go out in a fan-out.
constexpr std::size_t kFanOutTurn = 16;
// After each turn a fan-out rests this many times as long as the turn took.
constexpr int kFanOutRestPerWork = 4;

// The writers of a frame for many pages start from one task, a turn of a few pages at a time:
// a frame for a thousand pages wakes no thread per page (a page's writer runs on the turn's
// thread, right after it), and whatever is queued meanwhile (a reply) waits for one turn, not for
// all of them. Between turns the fan-out rests, so it keeps at most a fifth of one thread busy
// however fast frames come (a thousand pages connecting each log a line for all of them); the
// frames that come meanwhile wait in the pages' outboxes and leave in one write each, so frames
// faster than the turns go round cost bytes, not writes.
struct FanOut final : core::EventStarter, std::enable_shared_from_this<FanOut> {
    std::mutex mutex;
    std::deque<std::shared_ptr<Page>> waiting;
    bool running = false;
    runtime::Loop loop;   // the pages', where the turns run; set before any page connects

    void add(std::shared_ptr<Page> page) {
        std::lock_guard lock(mutex);
        waiting.push_back(std::move(page));
    }
    void add(std::vector<std::shared_ptr<Page>>& pages) {
        std::lock_guard lock(mutex);
        for (auto& page : pages) waiting.push_back(std::move(page));
    }
    void start_pending() override {
        {
            std::lock_guard lock(mutex);
            if (running || waiting.empty()) return;
            running = true;
        }
        boost::asio::post(loop.executor(), [self = shared_from_this()] { self->turn(); });
    }
    void turn() {
        const auto started = std::chrono::steady_clock::now();
        std::shared_ptr<Page> pages[kFanOutTurn];
        std::size_t count = 0;
        bool more = false;
        {
            std::lock_guard lock(mutex);
            for (; count < kFanOutTurn && !waiting.empty(); ++count) {
                pages[count] = std::move(waiting.front());
                waiting.pop_front();
            }
            more = !waiting.empty();
            running = more;
        }
        for (std::size_t i = 0; i < count; ++i) {
            {
                std::lock_guard lock(pages[i]->mutex);
                if (!pages[i]->fanned) continue;  // a plain frame started its writer meanwhile
                pages[i]->fanned = false;
            }
            boost::asio::defer(pages[i]->socket->executor(), [page = std::move(pages[i])] { drain_now(page); });
        }
        // Deferred after the pages' writers, so it runs when they have.
        if (more)
            boost::asio::defer(loop.executor(), [self = shared_from_this(), started] { self->rest(started); });
    }
    void rest(std::chrono::steady_clock::time_point turn_started) {
        const auto worked = std::chrono::duration_cast<runtime::Duration>(std::chrono::steady_clock::now() - turn_started);
        runtime::spawn(loop, rest_then_turn(shared_from_this(), worked * kFanOutRestPerWork), "headless-fan-out");
    }
    static awaitable<void> rest_then_turn(std::shared_ptr<FanOut> self, runtime::Duration rest) {
        co_await runtime::sleep_for_real(rest);
        self->turn();
    }
};

awaitable<void> close_socket(std::shared_ptr<net::WebSocketConnection> socket) { co_await socket->close(); }

// A document's name as its bridge makes it: a few letters, digits and dashes.
bool is_document_key(std::string_view key) {
    if (key.empty() || key.size() > 64) return false;
    for (char c : key)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    return true;
}

// The documents the pages' sockets came from. A document whose socket closed ends once a newer
// document of its window connects, or when it has not come back for kDocumentReturnTime; a
// window's removal ends all of its documents. Shared with the waits for a document's return.
struct Documents : std::enable_shared_from_this<Documents> {
    struct Entry {
        std::uint64_t id = 0;
        std::uint64_t order = 0;      // when it first connected
        std::size_t sockets = 0;
        std::uint64_t returns = 0;    // reconnections, so a wait can tell its document came back
        runtime::TaskHandle wait;
    };
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, Entry> entries;   // by window and key
    std::uint64_t next_id = 1;
    std::uint64_t next_order = 1;
    runtime::Loop loop;
    // Tells the program; cleared when the pages close, so nothing is told afterwards.
    std::function<void(DocumentEnd)> notify;

    // A socket of the document `key` of `label` is open: its id.
    std::uint64_t connected(const std::string& label, const std::string& key) {
        std::vector<DocumentEnd> ended;
        std::uint64_t id = 0;
        {
            std::lock_guard lock(mutex);
            auto [it, fresh] = entries.try_emplace({label, key});
            auto& entry = it->second;
            if (fresh) {
                entry.id = next_id++;
                entry.order = next_order++;
            }
            ++entry.sockets;
            ++entry.returns;
            entry.wait.abort();
            id = entry.id;
            // A new document in the window: the ones whose pages went are over.
            if (fresh) end_where(ended, [&](const auto& k, const Entry& e) { return k.first == label && e.sockets == 0; });
            tell(ended);
        }
        return id;
    }

    // A socket of the document `id` has closed (one that ended meanwhile has nothing left to do).
    void closed(const std::string& label, const std::string& key, std::uint64_t id) {
        std::lock_guard lock(mutex);
        auto it = entries.find({label, key});
        if (it == entries.end() || it->second.id != id || --it->second.sockets > 0) return;
        const auto order = it->second.order;
        bool newer = false;
        for (const auto& [k, e] : entries) newer |= k.first == label && e.order > order;
        if (newer) {
            std::vector<DocumentEnd> ended;
            // A copy: the entry `it` names is erased while the rest are still looked at.
            const auto gone = it->first;
            end_where(ended, [&](const auto& k, const Entry&) { return k == gone; });
            tell(ended);
            return;
        }
        if (!loop) return;
        it->second.wait = runtime::spawn(loop, await_return(shared_from_this(), label, key, it->second.returns),
                                         "headless-document-return");
    }

    // The window is gone, and with it its documents.
    void window_removed(const std::string& label) {
        std::lock_guard lock(mutex);
        std::vector<DocumentEnd> ended;
        end_where(ended, [&](const auto& k, const Entry&) { return k.first == label; });
        tell(ended);
    }

    // The pages close with the shell: nothing more is told, nothing waits.
    void close() {
        std::lock_guard lock(mutex);
        notify = nullptr;
        for (auto& [k, e] : entries) e.wait.abort();
        entries.clear();
    }

    template <class Pick>
    void end_where(std::vector<DocumentEnd>& ended, Pick pick) {
        for (auto it = entries.begin(); it != entries.end();) {
            if (!pick(it->first, it->second)) {
                ++it;
                continue;
            }
            it->second.wait.abort();
            ended.push_back(DocumentEnd{it->first.first, it->second.id});
            it = entries.erase(it);
        }
    }

    void tell(const std::vector<DocumentEnd>& ended) const {
        if (!notify) return;
        for (const auto& end : ended) notify(end);
    }

    static awaitable<void> await_return(std::shared_ptr<Documents> self, std::string label, std::string key,
                                        std::uint64_t returns) {
        co_await runtime::sleep_for(kDocumentReturnTime);
        std::lock_guard lock(self->mutex);
        auto it = self->entries.find({label, key});
        if (it == self->entries.end() || it->second.sockets > 0 || it->second.returns != returns) co_return;
        it->second.wait = {};   // this very task: nothing to abort
        std::vector<DocumentEnd> ended;
        const auto gone = it->first;
        self->end_where(ended, [&](const auto& k, const Entry&) { return k == gone; });
        self->tell(ended);
    }
};

} // namespace

struct PageServer::Impl {
    Impl(WindowTable& w, ServerHost& h, std::string t, PageDoor d) : windows(w), host(h), token(std::move(t)), door(d) {}

    WindowTable& windows;
    ServerHost& host;
    std::string token;
    PageDoor door;
    std::uint16_t port = 0;
    runtime::Loop loop;
    std::string origin;
    std::string cookie_name;
    std::unique_ptr<net::HttpServer> server;
    std::atomic<bool> stopped{false};

    mutable std::mutex mutex;
    std::map<std::uint64_t, std::shared_ptr<Page>> pages;
    // Events for a window that no page has reached since it was made (the newest
    // kHeldFrameLimit), and the windows a page has reached; under `mutex`.
    std::map<std::string, std::deque<Frame>> held;
    std::set<std::string> reached;
    std::shared_ptr<Documents> documents = std::make_shared<Documents>();
    std::shared_ptr<PendingPages> pending = std::make_shared<PendingPages>();
    std::shared_ptr<FanOut> fan_out = std::make_shared<FanOut>();
    std::uint64_t next_page = 1;
    AssetProvider asset_provider;
    std::string init_script;
    std::map<std::string, std::shared_ptr<SchemeHandler>> schemes;

    // Queues `frame` on the pages `to` picks and starts their writers: for a few pages at once,
    // for more in a fan-out. With a `wake` (a caller that queues under a lock of its own) the
    // writers start when it says.
    // With `hold`, the frame is also kept for each window it picks that no page has reached yet.
    template <class Pick>
    void queue_on_pages(const Frame& frame, bool framed, Pick to, core::EventWake* wake,
                        const std::function<bool(const std::string&)>& hold = {}) {
        std::vector<std::shared_ptr<Page>> start;
        bool fan = false, queued = false;
        {
            std::lock_guard lock(mutex);
            if (hold) keep_for_unreached(frame, hold);
            std::size_t picked = 0;
            for (const auto& [id, page] : pages) picked += to(*page);
            fan = picked > kFanOutTurn;
            for (const auto& [id, page] : pages) {
                if (!to(*page) || !queue_frame(*page, frame, framed, fan)) continue;
                queued = true;
                // Under a caller's lock nothing is gathered first: queueing allocates nothing once warm.
                if (!wake) start.push_back(page);
                else if (fan) fan_out->add(page);
                else pending->add(page);
            }
        }
        if (!queued) return;
        if (wake) {
            if (fan) wake->defer(fan_out);
            else wake->defer(pending);
        } else if (fan) {
            fan_out->add(start);
            fan_out->start_pending();
        } else {
            for (auto& page : start) start_drain(std::move(page));
        }
    }

    // Under `mutex`.
    void keep_for_unreached(const Frame& frame, const std::function<bool(const std::string&)>& hold) {
        if (stopped) return;
        for (const auto& label : windows.window_labels()) {
            if (!hold(label) || reached.count(label)) continue;
            auto& kept = held[label];
            if (kept.size() == kHeldFrameLimit) kept.pop_front();
            kept.push_back(frame);
        }
    }

    // ---- The door (runs on the runtime's workers, before any body is read)
    std::optional<net::HttpResponse> filter(const net::HttpRequest& request) {
        auto host_header = request.header("Host");
        if (!host_header || !is_own_host(*host_header, port)) return net::HttpResponse::text(403, "forbidden host");
        auto origin_header = request.header("Origin");
        if (origin_header && *origin_header != origin) return net::HttpResponse::text(403, "forbidden origin");
        if (request.path == kIpcPath && !origin_header) return net::HttpResponse::text(403, "origin required");
        auto query_token = request.query_param("token");
        auto cookie_token = cookie_value(request, cookie_name);
        bool authorised = (query_token && constant_time_equal(*query_token, token)) ||
                          (cookie_token && constant_time_equal(*cookie_token, token));
        if (!authorised) return net::HttpResponse::text(403, "forbidden");
        return std::nullopt;
    }

    void add_cookie(const net::HttpRequest& request, net::HttpResponse& response) const {
        if (request.query_param("token"))
            response.with_header("Set-Cookie", cookie_name + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
    }

    awaitable<net::HttpResponse> serve_frontend(net::HttpRequest& request) {
        if (request.method != "GET" && request.method != "HEAD") co_return net::HttpResponse::text(405, "method not allowed");
        if (request.path.rfind("/__pm/", 0) == 0) co_return net::HttpResponse::text(404, "not found");
        auto label = request.query_param("window").value_or("main");
        auto window_script = windows.window_initialization_script(label);
        if (!window_script) co_return net::HttpResponse::text(404, WindowTable::no_window(label));
        AssetProvider provider;
        std::vector<std::string> scripts;
        {
            std::lock_guard lock(mutex);
            provider = asset_provider;
            scripts = {bridge_script(label, token), init_script, std::move(*window_script)};
        }
        if (!provider) co_return net::HttpResponse::text(404, "not found");
        auto asset = provider(request.path);
        if (!asset) co_return net::HttpResponse::text(404, "not found");
        net::HttpResponse response;
        response.status = 200;
        response.headers = asset->headers;
        bool html = is_html(asset->content_type);
        if (html) {
            response.body = inject_scripts(asset->bytes, scripts);
            response.with_header("Cache-Control", "no-store");
        } else {
            response.body = std::move(asset->bytes);
        }
        response.with_header("Content-Type", asset->content_type.empty() ? "application/octet-stream" : asset->content_type);
        add_cookie(request, response);
        if (html) {
            auto url = origin + request.path;
            host.run_on_main_thread([this, label, url] { windows.fire_window_page_load(label, url, PageLoadStage::Started); });
        }
        co_return response;
    }

    awaitable<net::HttpResponse> serve_scheme(net::HttpRequest& request) {
        std::string_view rest(request.path);
        rest.remove_prefix(kSchemePrefix.size());
        auto slash = rest.find('/');
        std::string scheme(rest.substr(0, slash));
        std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
        std::shared_ptr<SchemeHandler> handler;
        {
            std::lock_guard lock(mutex);
            if (auto it = schemes.find(scheme); it != schemes.end()) handler = it->second;
        }
        if (!handler) co_return net::HttpResponse::text(404, "unknown scheme: " + scheme);
        if (stopped) co_return net::HttpResponse::text(503, "shutting down");

        SchemeRequest scheme_request;
        scheme_request.scheme = scheme;
        scheme_request.method = request.method;
        scheme_request.path = path;
        scheme_request.query = without_shell_params(request.query);
        scheme_request.uri = scheme + "://localhost" + path + (scheme_request.query.empty() ? "" : "?" + scheme_request.query);
        scheme_request.headers = request.headers;
        scheme_request.body = std::move(request.body);
        scheme_request.window_label = request.query_param("window").value_or("main");

        auto promise = std::make_shared<std::promise<SchemeResponse>>();
        auto answered = std::make_shared<std::atomic<bool>>(false);
        auto future = promise->get_future();
        SchemeResponder respond = [promise, answered](SchemeResponse response) {
            if (!answered->exchange(true)) promise->set_value(std::move(response));
        };
        host.run_on_main_thread([handler, scheme_request = std::move(scheme_request), respond]() mutable {
            (*handler)(std::move(scheme_request), respond);
        });
        auto outcome = co_await runtime::blocking([&future]() -> std::optional<SchemeResponse> {
            if (future.wait_for(kSchemeTimeout) != std::future_status::ready) return std::nullopt;
            try {
                return future.get();
            } catch (const std::future_error&) {
                return std::nullopt;  // the responder was dropped unanswered (the loop ended)
            }
        });
        if (!outcome) co_return net::HttpResponse::text(504, "scheme handler did not answer");
        net::HttpResponse response;
        response.status = outcome->status;
        response.headers = std::move(outcome->headers);
        response.body = std::move(outcome->body);
        add_cookie(request, response);
        co_return response;
    }

    awaitable<void> serve_page_socket(std::shared_ptr<net::WebSocketConnection> socket) {
        auto label = socket->request().query_param("window");
        auto key = socket->request().query_param("document");
        std::shared_ptr<Page> page;
        std::string url;
        bool first = false;
        {
            // Under the pages' lock, so a window removed meanwhile either sees this page or refuses it.
            std::lock_guard lock(mutex);
            std::optional<WindowState> state;
            if (label)
                if (auto found = windows.window_state(*label)) state = std::move(*found);
            if (state && !stopped) {
                page = std::make_shared<Page>();
                page->id = next_page++;
                page->window_label = *label;
                page->socket = socket;
                if (key && is_document_key(*key)) page->document_key = *key;
                pages[page->id] = page;
                url = state->url;
                // What was sent to the window before it had a page goes to its first one, first.
                if (reached.insert(*label).second) {
                    auto kept = held.extract(*label);
                    if (!kept.empty())
                        for (auto& frame : kept.mapped()) first |= queue_frame(*page, std::move(frame));
                }
            }
        }
        if (!page) {
            co_await socket->close();
            co_return;
        }
        if (first) start_drain(page);
        // Told before this page's first message is handed on, so a document that went is over before
        // the one that replaced it asks for anything.
        if (!page->document_key.empty()) page->document = documents->connected(page->window_label, page->document_key);
        host.run_on_main_thread([this, label = *label, url] { windows.fire_window_page_load(label, url, PageLoadStage::Finished); });
        for (;;) {
            auto message = co_await socket->read();
            if (!message) break;
            handle_page_message(page, *message);
        }
        {
            std::lock_guard lock(page->mutex);
            page->closed = true;
        }
        {
            std::lock_guard lock(mutex);
            pages.erase(page->id);
        }
        if (page->document) documents->closed(page->window_label, page->document_key, page->document);
        host.run_on_main_thread([this, id = page->id] { host.page_closed(id); });
    }

    void handle_page_message(const std::shared_ptr<Page>& page, const std::string& text) {
        route_page_message(host, text, PageSender{page->window_label, origin, true, page->id, page->document},
                           ReplyAddressing::ById,
                           [page = std::weak_ptr<Page>(page)](std::string reply) {
                               if (auto target = page.lock()) send_to_page(target, std::move(reply));
                           });
    }
};

PageServer::PageServer(WindowTable& windows, ServerHost& host, std::string token, PageDoor door)
    : impl_(std::make_unique<Impl>(windows, host, std::move(token), door)) {
    impl_->documents->notify = [this](DocumentEnd end) {
        impl_->host.run_on_main_thread([this, end = std::move(end)] { door_.document_ended(end); });
    };
}

PageServer::~PageServer() { stop(); }

Result<void> PageServer::start(runtime::Loop loop) {
    auto& s = *impl_;
    s.loop = loop ? loop : runtime::next_loop();
    s.fan_out->loop = s.loop;
    {
        std::lock_guard lock(s.documents->mutex);
        s.documents->loop = s.loop;
    }
    net::HttpServerOptions options;
    options.loop = s.loop;
    options.max_unproven_connections = s.door.max_tokenless_connections;
    options.first_head_timeout = s.door.head_timeout;
    s.server = std::make_unique<net::HttpServer>(options);
    s.server->set_filter([&s](const net::HttpRequest& request) { return s.filter(request); });
    s.server->websocket_route(std::string(kIpcPath), [&s](std::shared_ptr<net::WebSocketConnection> socket) {
        return s.serve_page_socket(std::move(socket));
    });
    s.server->route_prefix("*", std::string(kSchemePrefix), [&s](net::HttpRequest& request) { return s.serve_scheme(request); });
    s.server->set_fallback([&s](net::HttpRequest& request) { return s.serve_frontend(request); });
    s.port = PM_TRY(s.server->start());
    s.origin = "http://127.0.0.1:" + std::to_string(s.port);
    s.cookie_name = "pm_token_" + std::to_string(s.port);
    return ok();
}

std::uint16_t PageServer::port() const { return impl_->port; }
runtime::Loop PageServer::loop() const { return impl_->loop; }
const std::string& PageServer::token() const { return impl_->token; }
const std::string& PageServer::origin() const { return impl_->origin; }

void PageServer::set_asset_provider(AssetProvider provider) {
    std::lock_guard lock(impl_->mutex);
    impl_->asset_provider = std::move(provider);
}

void PageServer::set_initialization_script(std::string script) {
    std::lock_guard lock(impl_->mutex);
    impl_->init_script = std::move(script);
}

Result<void> PageServer::register_uri_scheme(const std::string& scheme, SchemeHandler handler) {
    if (scheme.empty() || scheme.find_first_of("/:?#") != std::string::npos) return error("invalid URI scheme name: " + scheme);
    std::lock_guard lock(impl_->mutex);
    if (impl_->schemes.count(scheme)) return error("URI scheme already registered: " + scheme);
    impl_->schemes[scheme] = std::make_shared<SchemeHandler>(std::move(handler));
    return ok();
}

std::size_t PageServer::connected_pages(const std::string& label) const {
    std::lock_guard lock(impl_->mutex);
    std::size_t n = 0;
    for (const auto& [id, page] : impl_->pages) n += page->window_label == label;
    return n;
}

std::string PageServer::frontend_url(std::string_view path) const {
    if (path.find("://") != std::string_view::npos) return std::string(path);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return origin() + "/" + std::string(path);
}

// Frames to pages are queued on each page's outbox.
// A window no page has reached yet keeps them for its first page, as a window just opened (or
// opened again) is sent what it is to show before its page can have connected.
Result<void> PageServer::emit_all(const std::string& event, const nlohmann::ordered_json& payload) {
    PM_TRY_VOID(check_event_name(event));
    impl_->queue_on_pages(prepare_event(event, payload), false, [](const Page&) { return true; }, nullptr,
                          [](const std::string&) { return true; });
    return ok();
}

Result<void> PageServer::emit_to(const std::string& label, const std::string& event, const nlohmann::ordered_json& payload) {
    PM_TRY_VOID(check_event_name(event));
    impl_->queue_on_pages(std::make_shared<const std::string>(event_message(event, payload)), false,
                          [&label](const Page& p) { return p.window_label == label; }, nullptr,
                          [&label](const std::string& window) { return window == label; });
    return ok();
}

void PageServer::send_to_window(const std::string& label, const std::string& text) {
    impl_->queue_on_pages(std::make_shared<const std::string>(text), false,
                          [&label](const Page& p) { return p.window_label == label; }, nullptr);
}

void PageServer::emit_to_page(std::uint64_t id, const std::string& event, const nlohmann::ordered_json& payload) {
    auto frame = std::make_shared<const std::string>(event_message(event, payload));
    impl_->queue_on_pages(frame, false, [id](const Page& p) { return p.id == id; }, nullptr);
}

Frame PageServer::prepare_event(const std::string& event, const nlohmann::ordered_json& payload) {
    return std::make_shared<const std::string>(event_message(event, payload));
}

Frame PageServer::prepare_event_text(const std::string& event, std::string_view payload_json) {
    return std::make_shared<const std::string>(event_message_text(event, payload_json));
}

void PageServer::queue_all(const Frame& frame, core::EventWake& wake) {
    impl_->queue_on_pages(frame, false, [](const Page&) { return true; }, &wake);
}

void PageServer::name_batch(core::EventBatch& batch) {
    batch.prefix.assign("{\"event\":");
    append_json_string(batch.prefix, batch.accepted_name);
    batch.prefix += ",\"payload\":";
}

void PageServer::add_batch_event(core::EventBatch& batch, std::span<const std::string_view> payload) {
    // The message's length is known before it is written, so its head goes first as it is.
    std::size_t size = batch.prefix.size() + 1;
    for (auto piece : payload) size += piece.size();
    char head[10];
    const std::size_t head_size = net::text_frame_head(size, head);
    auto& text = batch.text;
    text.append(head, head_size);
    text.append(batch.prefix);
    for (auto piece : payload) text.append(piece);
    text += '}';
    ++batch.events;
}

void PageServer::add_batch_events(core::EventBatch& batch, std::string_view head,
                                  std::span<const std::string_view> data, std::string_view tail) {
    // Every message's length is known before any is written, so the text grows once and each frame
    // is written in place: its head, the bytes before the data (the batch's prefix and `head`, put
    // together once), the data, `tail` and the closing brace.
    std::string lead;
    lead.reserve(batch.prefix.size() + head.size());
    lead.append(batch.prefix).append(head);
    const std::size_t fixed = lead.size() + tail.size() + 1;
    std::size_t total = 0;
    for (auto one : data) total += net::text_frame_head_size(fixed + one.size()) + fixed + one.size();
    auto& text = batch.text;
    const std::size_t at = text.size();
    text.resize(at + total);
    char* out = text.data() + at;
    for (auto one : data) {
        out += net::text_frame_head(fixed + one.size(), out);
        std::memcpy(out, lead.data(), lead.size());
        out += lead.size();
        std::memcpy(out, one.data(), one.size());
        out += one.size();
        for (char c : tail) *out++ = c;   // a few bytes: no call
        *out++ = '}';
    }
    batch.events += data.size();
}

void PageServer::queue_batch(std::shared_ptr<const core::EventBatch> batch, core::EventWake& wake) {
    // The page's outbox shares the batch through its text.
    impl_->queue_on_pages(Frame(batch, &batch->text), true, [](const Page&) { return true; }, &wake);
}

void PageServer::window_navigated(const std::string& label, const std::string& url) {
    send_to_window(label, dump_compact(Json{{"navigate", url}}));
}

void PageServer::window_reloads(const std::string& label) { send_to_window(label, dump_compact(Json{{"reload", true}})); }

void PageServer::window_removed(const std::string& label) {
    std::vector<std::shared_ptr<Page>> closing;
    impl_->documents->window_removed(label);
    {
        std::lock_guard lock(impl_->mutex);
        impl_->held.erase(label);
        impl_->reached.erase(label);
        for (auto it = impl_->pages.begin(); it != impl_->pages.end();) {
            if (it->second->window_label == label) {
                closing.push_back(it->second);
                it = impl_->pages.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& page : closing) runtime::spawn(close_socket(page->socket), "headless-page-close");
}

void PageServer::close_pages() {
    std::vector<std::shared_ptr<Page>> open;
    impl_->documents->close();
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopped = true;
        impl_->held.clear();
        for (auto& [id, page] : impl_->pages) open.push_back(page);
        impl_->pages.clear();
    }
    for (auto& page : open) {
        std::lock_guard lock(page->mutex);
        page->closed = true;
    }
}

void PageServer::stop() {
    close_pages();
    if (impl_->server) impl_->server->stop_blocking();
}

} // namespace pm::shell::headless
