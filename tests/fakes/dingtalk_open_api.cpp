/*
 * Answers token, registration, message and card calls on a loopback server and runs the WebSocket
 * that a registration leads to. A client gets a token for the authenticated routes, and separately
 * registers to get a ticket, which the filter on /connect uses up before stream() takes the
 * connection. Each HTTP route first asks arrive() whether a scripted answer waits and only then
 * gives its normal one. Test threads steer all this through setters that change fields under one
 * mutex; the stream loop polls those fields, so queued frames and close requests take effect on
 * its next pass.
 */
#include "fakes/dingtalk_open_api.hpp"

#include "net/http_server.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "runtime/sync.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

namespace pm::fakes {

// Shared ownership lets stream() hand its reader task a pointer that keeps this object alive for
// as long as the task exists.
struct FakeDingtalkApi::Impl : std::enable_shared_from_this<FakeDingtalkApi::Impl> {
    // Held polls and open streams need no grace when a test ends.
    static net::HttpServerOptions quick_stop() {
        net::HttpServerOptions options;
        options.stop_grace = std::chrono::milliseconds(100);
        return options;
    }
    net::HttpServer server{quick_stop()};
    std::string client_id;
    std::string client_secret;
    mutable std::mutex mutex;
    std::vector<Request> requests;
    std::map<std::string, std::deque<Scripted>> scripted;
    // Seconds reported with a token. The fake itself never expires a token; one stays valid until
    // the next is issued.
    std::optional<std::int64_t> expire_in = 7200;
    std::chrono::milliseconds token_delay{0};
    int token_count = 0;
    std::string token;
    bool reject_next = false;
    int next_key = 1;
    bool no_endpoint = false;
    bool no_ticket = false;
    int next_ticket = 1;
    // Tickets handed out and not yet used; a connection removes its ticket.
    std::set<std::string> open_tickets;
    std::vector<std::chrono::steady_clock::time_point> registered;

    std::deque<std::string> outgoing;
    bool close_requested = false;
    bool drop_requested = false;
    bool silent = false;
    int connection_count = 0;
    bool is_connected = false;
    std::vector<std::string> inbound;
    std::chrono::milliseconds ping_every{0};
    std::chrono::steady_clock::time_point next_ping;
    std::vector<std::string> pings_sent;

    // Under mutex: the SYSTEM ping due now, if one is.
    void queue_due_ping() {
        // At most one ping is queued per call. The due time moves on by whole periods and not from
        // now, so a late pass doesn't shift the schedule: with a period of 100 ms and a pass 250
        // ms late, the missed pings follow one per pass.
        if (ping_every.count() <= 0 || std::chrono::steady_clock::now() < next_ping) return;
        next_ping += ping_every;
        const std::string id = "sys-ping-" + std::to_string(pings_sent.size());
        pings_sent.push_back(id);
        // The data field is itself a string of JSON, so the inner object is dumped before the
        // outer one.
        outgoing.push_back(Json{{"specVersion", "1.0"},
                                {"type", "SYSTEM"},
                                {"headers", {{"contentType", "application/json"}, {"messageId", id}, {"topic", "ping"}}},
                                {"data", Json{{"opaque", id}}.dump()}}
                               .dump());
    }

    // The caller must hold the mutex. Each scripted answer is used once, in the order it was
    // added.
    std::optional<Scripted> take_script(const std::string& path) {
        auto it = scripted.find(path);
        if (it == scripted.end() || it->second.empty()) return std::nullopt;
        Scripted s = it->second.front();
        it->second.pop_front();
        return s;
    }

    static net::HttpResponse reply_of(const Scripted& s) {
        // An empty body bypasses the JSON reply, which suits a status such as 204 that carries no
        // content.
        if (s.body.empty()) return net::HttpResponse::bytes(s.status, "application/json", "");
        return net::HttpResponse::json(s.status, s.body);
    }

    // Records the request; a scripted answer when one waits.
    std::optional<net::HttpResponse> arrive(const net::HttpRequest& request) {
        // Takes the mutex itself, so a route must call this before locking; std::mutex is not
        // recursive.
        std::lock_guard lock(mutex);
        requests.push_back({request.method, request.path, request.body,
                            request.header("x-acs-dingtalk-access-token").value_or(""), std::chrono::steady_clock::now()});
        if (auto s = take_script(request.path)) return reply_of(*s);
        return std::nullopt;
    }

    runtime::awaitable<net::HttpResponse> token_route(net::HttpRequest& request) {
        std::chrono::milliseconds delay;
        {
            std::lock_guard lock(mutex);
            // The count goes up before the delay, so a test can see a token call that is still
            // waiting, while the request is recorded only after it. The lock is released before
            // the sleep to keep other routes answering.
            ++token_count;
            delay = token_delay;
        }
        if (delay.count() > 0) co_await runtime::sleep_for_real(delay);
        if (auto early = arrive(request)) co_return *early;
        auto body = parse_json(request.body);
        std::lock_guard lock(mutex);
        if (!body || !body->is_object() || body->value("appKey", "") != client_id || body->value("appSecret", "") != client_secret) {
            co_return net::HttpResponse::json(400, R"({"code":"invalidClientIdOrSecret","message":"wrong app key or secret"})");
        }
        // The number comes from the count of calls, failed ones included: if the first call gets a
        // scripted error, the next token is tok-2. Storing it makes the previous token invalid.
        token = "tok-" + std::to_string(token_count);
        Json reply{{"accessToken", token}};
        if (expire_in) reply["expireIn"] = *expire_in;
        co_return net::HttpResponse::json(200, reply.dump());
    }

    runtime::awaitable<net::HttpResponse> register_route(net::HttpRequest& request) {
        {
            std::lock_guard lock(mutex);
            // The time is noted before any scripted answer, so failed attempts appear too and a
            // test can measure the gaps between retries.
            registered.push_back(std::chrono::steady_clock::now());
        }
        if (auto early = arrive(request)) co_return *early;
        auto body = parse_json(request.body);
        std::lock_guard lock(mutex);
        if (!body || !body->is_object() || body->value("clientId", "") != client_id ||
            body->value("clientSecret", "") != client_secret) {
            co_return net::HttpResponse::json(401, R"({"code":"InvalidAuthentication","message":"bad client"})");
        }
        Json reply = Json::object();
        // The port is read per request because it is known only once the server has started.
        if (!no_endpoint) reply["endpoint"] = "ws://127.0.0.1:" + std::to_string(server.port()) + "/connect";
        if (!no_ticket) {
            std::string ticket = "tkt-" + std::to_string(next_ticket++);
            open_tickets.insert(ticket);
            reply["ticket"] = ticket;
        }
        co_return net::HttpResponse::json(200, reply.dump());
    }

    runtime::awaitable<net::HttpResponse> authed_route(net::HttpRequest& request) {
        if (auto early = arrive(request)) co_return *early;
        std::lock_guard lock(mutex);
        auto given = request.header("x-acs-dingtalk-access-token");
        // The check for an empty token matters before the first one is issued, when an empty
        // header would otherwise compare equal. A missing header never matches. Any refusal here
        // clears the flag, while a scripted answer returns earlier and leaves it set.
        if (reject_next || token.empty() || given != token) {
            reject_next = false;
            co_return net::HttpResponse::json(401, R"({"code":"InvalidAuthentication","message":"token is not valid"})");
        }
        if (request.path.starts_with("/v1.0/robot/")) {
            co_return net::HttpResponse::json(200, Json{{"processQueryKey", "pqk-" + std::to_string(next_key++)}}.dump());
        }
        co_return net::HttpResponse::json(200, R"({"success":true})");
    }

    runtime::awaitable<void> stream(std::shared_ptr<net::WebSocketConnection> ws) {
        {
            std::lock_guard lock(mutex);
            ++connection_count;
            is_connected = true;
            // Requests left from before this connection are dropped so they can't end it at once.
            // The outgoing queue is kept on purpose: frames queued earlier are sent now.
            close_requested = drop_requested = false;
        }
        auto self = shared_from_this();
        // The pointers are passed as parameters and not captured, because a coroutine copies its
        // parameters into its frame, while captures would die with the temporary lambda.
        auto reader = runtime::spawn(
            [](std::shared_ptr<Impl> impl, std::shared_ptr<net::WebSocketConnection> ws) -> runtime::awaitable<void> {
                for (;;) {
                    {
                        std::lock_guard lock(impl->mutex);
                        // Tested only between reads, so a read already waiting still takes one
                        // more frame after silence is switched on.
                        if (impl->silent) co_return;
                    }
                    auto message = co_await ws->read();
                    if (!message) co_return;
                    std::lock_guard lock(impl->mutex);
                    impl->inbound.push_back(std::move(*message));
                }
            }(self, ws),
            "fake-dingtalk-reader");
        for (;;) {
            std::deque<std::string> sending;
            bool close_now = false, drop_now = false;
            {
                std::lock_guard lock(mutex);
                queue_due_ping();
                // Swapping empties the shared queue under the lock and lets the sends below run
                // without it.
                sending.swap(outgoing);
                close_now = close_requested;
                drop_now = drop_requested;
                close_requested = drop_requested = false;
            }
            // Frames go out before the close or drop is acted on, so a test can queue a last frame
            // and then end the connection. If both were requested, the drop wins.
            for (auto& frame : sending) (void)co_await ws->send(std::move(frame));
            if (drop_now) {
                ws->drop();
                break;
            }
            if (close_now) {
                co_await ws->close();
                break;
            }
            if (!ws->is_open()) break;
            co_await runtime::sleep_for_real(std::chrono::milliseconds(5));
        }
        // A silent reader may never end on its own.
        reader.abort();
        // Waiting for the reader to finish makes sure that nothing is added to inbound from this
        // connection once it is reported as closed.
        co_await reader.join();
        std::lock_guard lock(mutex);
        is_connected = false;
    }
};

FakeDingtalkApi::FakeDingtalkApi(std::string client_id, std::string client_secret) : impl_(std::make_shared<Impl>()) {
    impl_->client_id = std::move(client_id);
    impl_->client_secret = std::move(client_secret);
    // The handlers take a raw pointer, since the server that stores them belongs to Impl and a
    // shared pointer would keep Impl alive through itself.
    auto* impl = impl_.get();
    impl->server.route("POST", "/v1.0/oauth2/accessToken", [impl](net::HttpRequest& r) { return impl->token_route(r); });
    impl->server.route("POST", "/v1.0/gateway/connections/open", [impl](net::HttpRequest& r) { return impl->register_route(r); });
    for (const char* path : {"/v1.0/robot/oToMessages/batchSend", "/v1.0/robot/groupMessages/send",
                             "/v1.0/card/instances/createAndDeliver"}) {
        impl->server.route("POST", path, [impl](net::HttpRequest& r) { return impl->authed_route(r); });
    }
    impl->server.route("PUT", "/v1.0/card/streaming", [impl](net::HttpRequest& r) { return impl->authed_route(r); });
    impl->server.set_filter([impl](const net::HttpRequest& request) -> std::optional<net::HttpResponse> {
        if (request.path != "/connect") return std::nullopt;
        auto ticket = request.query_param("ticket");
        std::lock_guard lock(impl->mutex);
        // erase returns how many entries it removed, so one call both checks the ticket and uses
        // it up; a second connection with the same ticket gets 403.
        if (!ticket || !impl->open_tickets.erase(*ticket)) return net::HttpResponse::text(403, "bad ticket");
        return std::nullopt;
    });
    impl->server.websocket_route("/connect", [impl](std::shared_ptr<net::WebSocketConnection> ws) { return impl->stream(std::move(ws)); });
    if (!impl->server.start()) throw std::runtime_error("fake DingTalk open API: cannot listen");
}

// Handlers use the raw pointer until the server has stopped, so this must come before impl_ goes.
FakeDingtalkApi::~FakeDingtalkApi() { impl_->server.stop_blocking(); }

std::string FakeDingtalkApi::base_url() const { return impl_->server.base_url(); }

void FakeDingtalkApi::set_expire_in(std::optional<std::int64_t> seconds) {
    std::lock_guard lock(impl_->mutex);
    impl_->expire_in = seconds;
}
void FakeDingtalkApi::set_token_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(impl_->mutex);
    impl_->token_delay = delay;
}
int FakeDingtalkApi::token_requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->token_count;
}
std::string FakeDingtalkApi::current_token() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->token;
}
void FakeDingtalkApi::script(std::string path, Scripted reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->scripted[std::move(path)].push_back(std::move(reply));
}
void FakeDingtalkApi::reject_next_token() {
    std::lock_guard lock(impl_->mutex);
    // A flag and not a counter: two calls before the next authenticated request still cause a
    // single 401.
    impl_->reject_next = true;
}
void FakeDingtalkApi::omit_endpoint(bool omit) {
    std::lock_guard lock(impl_->mutex);
    impl_->no_endpoint = omit;
}
void FakeDingtalkApi::omit_ticket(bool omit) {
    std::lock_guard lock(impl_->mutex);
    impl_->no_ticket = omit;
}
void FakeDingtalkApi::queue_frame(std::string frame_json) {
    std::lock_guard lock(impl_->mutex);
    impl_->outgoing.push_back(std::move(frame_json));
}
void FakeDingtalkApi::close_connection() {
    std::lock_guard lock(impl_->mutex);
    // Only a running stream acts on this. With no connection open, the next one clears it when it
    // starts.
    impl_->close_requested = true;
}
void FakeDingtalkApi::drop_connection() {
    std::lock_guard lock(impl_->mutex);
    impl_->drop_requested = true;
}
void FakeDingtalkApi::go_silent(bool silent) {
    std::lock_guard lock(impl_->mutex);
    impl_->silent = silent;
}
void FakeDingtalkApi::send_system_pings(std::chrono::milliseconds every) {
    std::lock_guard lock(impl_->mutex);
    impl_->ping_every = every;
    // Counting from now prevents a burst of overdue pings when a test switches them on late.
    // Setting the period to zero stops them.
    impl_->next_ping = std::chrono::steady_clock::now() + every;
}
std::vector<std::string> FakeDingtalkApi::system_pings() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->pings_sent;
}
int FakeDingtalkApi::connections() const {
    std::lock_guard lock(impl_->mutex);
    // Counts connections since the start and never goes down; connected() tells whether one is
    // open now.
    return impl_->connection_count;
}
bool FakeDingtalkApi::connected() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->is_connected;
}
std::vector<std::string> FakeDingtalkApi::received() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->inbound;
}
std::vector<std::chrono::steady_clock::time_point> FakeDingtalkApi::registrations() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->registered;
}
std::vector<FakeDingtalkApi::Request> FakeDingtalkApi::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}
std::vector<FakeDingtalkApi::Request> FakeDingtalkApi::requests(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<Request> out;
    for (const auto& r : impl_->requests)
        if (r.path == path) out.push_back(r);
    return out;
}

} // namespace pm::fakes
