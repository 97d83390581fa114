/*
 * Serves HTTPS through a single fallback handler that records each request and then looks for an
 * answer in a fixed order: a scripted failure, the delivery feed, a scripted reply, a built-in
 * default, and last a 404. Tests change and read the same tables from their own thread while the
 * handler runs, so one mutex guards them. It is never held while a probe, a delay or a hook runs,
 * which lets those call back into the fake. The constructor starts the server and then scripts the
 * default replies, which a test can overwrite.
 */
#include "fakes/space_cloud.hpp"

#include "net/http_server.hpp"
#include "pm/json.hpp"
#include "runtime/runtime.hpp"

#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace pm::fakes {

namespace {

// Takes the first plain-text match of name=, so in a part's header name has to come before
// filename. From "form-data; name=\"a b\"" it gives a b, and from "multipart/form-data;
// boundary=xyz; q=1" it gives xyz. A missing parameter gives an empty string, and a missing end
// quote takes the rest.
std::string header_param(std::string_view header, std::string_view name) {
    auto at = header.find(std::string(name) + "=");
    if (at == std::string_view::npos) return {};
    auto value = header.substr(at + name.size() + 1);
    if (!value.empty() && value.front() == '"') {
        value.remove_prefix(1);
        return std::string(value.substr(0, value.find('"')));
    }
    return std::string(value.substr(0, value.find_first_of("; ")));
}

// At the top of each round `at` stands on a delimiter. With boundary b the body reads --b CRLF,
// headers, blank line, data, CRLF --b, and so on up to --b--. A malformed part ends the parse, and
// the parts before it are kept.
std::vector<FakeSpaceCloud::Part> parse_multipart(const std::string& content_type, const std::string& body) {
    std::vector<FakeSpaceCloud::Part> parts;
    auto boundary = header_param(content_type, "boundary");
    if (boundary.empty()) return parts;
    std::string delimiter = "--" + boundary;
    std::size_t at = body.find(delimiter);
    while (at != std::string::npos) {
        at += delimiter.size();
        // Two dashes right after the delimiter close the whole body.
        if (body.compare(at, 2, "--") == 0) break;
        at += 2;  // CRLF
        auto head_end = body.find("\r\n\r\n", at);
        if (head_end == std::string::npos) break;
        std::string head = body.substr(at, head_end - at);
        // The CRLF before a delimiter belongs to the delimiter, not to the data, so binary data
        // comes out byte for byte. An empty part has its delimiter right at head_end + 4 and gets
        // a length of 0.
        auto next = body.find("\r\n" + delimiter, head_end + 4);
        if (next == std::string::npos) break;
        FakeSpaceCloud::Part part;
        part.data = body.substr(head_end + 4, next - head_end - 4);
        std::size_t line_start = 0;
        while (line_start < head.size()) {
            auto line_end = head.find("\r\n", line_start);
            // The last header line has no CRLF of its own, because head stops before the blank
            // line; line_start then moves past the end and the loop stops.
            if (line_end == std::string::npos) line_end = head.size();
            std::string line = head.substr(line_start, line_end - line_start);
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                if (net::iequals(name, "Content-Disposition")) {
                    part.name = header_param(value, "name");
                    // Set only when the parameter is there, so a plain form field has no filename
                    // while filename="" gives an empty one.
                    if (value.find("filename=") != std::string::npos) part.filename = header_param(value, "filename");
                } else if (net::iequals(name, "Content-Type")) {
                    part.content_type = value;
                }
            }
            line_start = line_end + 2;
        }
        parts.push_back(std::move(part));
        // Steps over the CRLF only, which puts `at` back on the dashes of the next delimiter.
        at = next + 2;
    }
    return parts;
}

} // namespace

// The current space is also the first entry of the spaces list; the two must agree when either is
// edited.
std::string default_me_data_json() {
    return R"({"user":{"id":"user-1","name":"Ada"},"accountPlan":{"tier":"team"},)"
           R"("space":{"id":"space-1","slug":"ada-space","name":"Ada's Space"},"membership":{"role":"owner"},)"
           R"("spaces":[{"id":"space-1","slug":"ada-space","name":"Ada's Space","role":"owner"},)"
           R"({"id":"space-2","slug":"team","name":"Team","role":"member"}]})";
}

FakeSpaceCloud::Reply FakeSpaceCloud::data(std::string data_json, int status) {
    Reply reply;
    reply.status = status;
    // The text is spliced in without being parsed, so it has to be valid JSON already. The status
    // changes only the HTTP code; success stays true.
    reply.body = R"({"success":true,"data":)" + data_json + "}";
    return reply;
}

FakeSpaceCloud::Reply FakeSpaceCloud::failure(int status, std::string error, std::string code) {
    OrderedJson body = OrderedJson::object();
    body["success"] = false;
    // Built as JSON and not by joining strings, so quotes in the error text are escaped. An empty
    // code leaves the member out.
    body["error"] = error;
    if (!code.empty()) body["code"] = code;
    Reply reply;
    reply.status = status;
    reply.body = body.dump();
    return reply;
}

std::optional<std::string> FakeSpaceCloud::Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (net::iequals(key, name)) return value;
    return std::nullopt;
}

const FakeSpaceCloud::Part* FakeSpaceCloud::Request::part(std::string_view name) const {
    for (const auto& p : parts)
        if (p.name == name) return &p;
    return nullptr;
}

// The mutex guards every member declared after it. The server's handler holds a plain pointer to
// this object, so it must stay at one address until the server has stopped.
struct FakeSpaceCloud::Impl {
    explicit Impl(net::HttpServerOptions options) : server(std::move(options)) {}
    net::HttpServer server;
    mutable std::mutex mutex;
    std::map<std::string, Reply> replies;  // "METHOD path"
    std::vector<Request> requests;
    // How many failures are left, and the reply they give. A used-up entry stays at 0 until
    // fail_next sets it again.
    std::map<std::string, std::pair<std::size_t, Reply>> failures;  // "METHOD path"
    struct Feed {
        std::string package_json;
        std::vector<std::string> items;  // compact JSON, pending
    };
    std::map<std::string, Feed> feeds;  // bearer token
    std::function<bool(const std::string&)> ack_probe;
    std::vector<Ack> acks;

    // Takes one scripted failure of the route, if any is left.
    std::optional<Reply> take_failure(const std::string& method, const std::string& path) {
        // Test and decrement happen under one lock, so parallel requests cannot take more failures
        // than were set.
        std::lock_guard lock(mutex);
        // Goes in key order and takes the first match with failures left, so a short prefix is
        // used up before a longer or exact path: "POST /api/x/" sorts ahead of "POST /api/x/1".
        // reply_for prefers the closest match instead.
        for (auto& [key, entry] : failures) {
            auto space = key.find(' ');
            if (key.substr(0, space) != method) continue;
            auto route = key.substr(space + 1);
            bool match = route == path || (route.ends_with('/') && path.starts_with(route));
            if (!match || entry.first == 0) continue;
            --entry.first;
            return entry.second;
        }
        return std::nullopt;
    }
    static std::string bearer(const Request& r) {
        // A header without the "Bearer " prefix is returned whole, and a missing one gives an
        // empty token.
        auto header = r.header("Authorization").value_or("");
        return header.starts_with("Bearer ") ? header.substr(7) : header;
    }
    // The fed answer of a delivery poll or ACK, when the route is one of them.
    std::optional<Reply> fed_reply(const Request& r) {
        if (r.method == "GET" && r.path == "/api/registered-agents/me/deliveries") {
            std::lock_guard lock(mutex);
            auto it = feeds.find(bearer(r));
            // A token that was never fed falls through to the scripted replies.
            if (it == feeds.end()) return std::nullopt;
            // Parsed on each poll, so a token needs its package from feed_deliveries before it is
            // polled. Polling removes nothing: the same items come back until they are
            // acknowledged.
            auto data = OrderedJson::parse(it->second.package_json);
            OrderedJson items = OrderedJson::array();
            for (const auto& item : it->second.items) items.push_back(OrderedJson::parse(item));
            data["items"] = std::move(items);
            return data_reply(data.dump());
        }
        if (r.method == "POST" && r.path.starts_with("/api/deliveries/") && r.path.ends_with("/delivered")) {
            // 16 is the length of "/api/deliveries/" and 10 that of "/delivered". For
            // "/api/deliveries/d-1/delivered", 29 characters long, 3 are left: d-1.
            std::string id = r.path.substr(16, r.path.size() - 16 - 10);
            std::function<bool(const std::string&)> probe;
            {
                std::lock_guard lock(mutex);
                // Copied under the lock and called without it, because a probe that asks the fake
                // something would otherwise deadlock on the mutex. The item is still pending while
                // the probe runs.
                probe = ack_probe;
            }
            Ack ack{id, bearer(r), r.body, probe ? probe(id) : false, true};
            std::lock_guard lock(mutex);
            // The id is removed from the feeds of all tokens, not just the caller's. An unknown or
            // repeated id is also recorded and answered as delivered.
            for (auto& [token, feed] : feeds)
                std::erase_if(feed.items, [&](const std::string& item) {
                    auto parsed = OrderedJson::parse(item);
                    // Items without a delivery object match no id and stay pending.
                    return parsed.contains("delivery") && parsed["delivery"].is_object() &&
                           parsed["delivery"].value("id", "") == id;
                });
            acks.push_back(std::move(ack));
            return data_reply(R"({"delivered":true})");
        }
        return std::nullopt;
    }
    static Reply data_reply(std::string data) { return FakeSpaceCloud::data(std::move(data)); }

    // The Issue world's default answers.
    static std::optional<Reply> world_reply(const Request& r) {
        // Keeps no state: a POST or PATCH here does not change what a later GET returns. What is
        // not listed below gives no reply and ends as the 404.
        auto segments = path_segments(r.path);
        auto n = segments.size();
        // Not range-checked, so each condition has to test n before it reads a segment.
        auto at = [&](std::size_t i) -> const std::string& { return segments[i]; };
        auto issue = [](const std::string& id) {
            OrderedJson j = {{"id", id}, {"number", 42}, {"title", "Fix the login"}, {"state", "todo"}};
            return j;
        };
        if (n >= 2 && at(0) == "api" && at(1) == "spaces" && n == 4) {
            const auto& what = at(3);
            if (r.method == "GET" && what == "issues")
                return data_reply(OrderedJson{{"items", OrderedJson::array({issue("issue-1")})}, {"nextCursor", nullptr}}.dump());
            if (r.method == "POST" && what == "issues") return data_reply(OrderedJson{{"issue", issue("issue-new")}}.dump());
            if (r.method == "GET" && what == "goals")
                return data_reply(R"({"items":[{"id":"goal-1","title":"Ship it","archived":false}]})");
            if (r.method == "POST" && what == "skills")
                return data_reply(OrderedJson{{"skill", {{"id", "skill-new"}, {"space", at(2)}}}}.dump());
            if (r.method == "GET" && what == "assignee-candidates")
                return data_reply(R"({"items":[{"assigneeId":"user:user-1","type":"user","name":"Ada","isSelf":true},)"
                                  R"({"assigneeId":"agent:agent-1","type":"registered_agent","name":"Agent agent-1",)"
                                  R"("isSelf":false,"owner":{"id":"user-1","name":"Ada"}}]})");
        }
        if (n >= 3 && at(0) == "api" && at(1) == "issues") {
            const auto& id = at(2);
            if (n == 3 && r.method == "GET") return data_reply(issue(id).dump());
            if (n == 3 && r.method == "PATCH") return data_reply(OrderedJson{{"issue", issue(id)}}.dump());
            if (n == 4 && at(3) == "comments" && r.method == "GET")
                return data_reply(R"({"items":[{"id":"comment-1","body":"First!"}],"nextCursor":null})");
            if (n == 5 && at(3) == "comments" && r.method == "GET")
                return data_reply(OrderedJson{{"id", at(4)}, {"body", "First!"}}.dump());
            if (n == 4 && r.method == "POST") {
                const auto& action = at(3);
                if (action == "comments") return data_reply(R"({"comment":{"id":"comment-new"}})");
                if (action == "attachments") return data_reply(R"({"attachments":[{"id":"att-new"}]})");
                if (action == "status" || action == "claim" || action == "close" || action == "complete" ||
                    action == "cancel-claim")
                    return data_reply(OrderedJson{{"issue", issue(id)}, {"action", action}}.dump());
            }
        }
        if (n == 4 && at(0) == "api" && at(1) == "skills" && at(3) == "revisions" && r.method == "POST")
            return data_reply(OrderedJson{{"revision", {{"skillId", at(2)}, {"number", 2}}}}.dump());
        if (n == 4 && at(0) == "api" && at(1) == "claims" && at(3) == "local-task" && r.method == "POST")
            return data_reply(OrderedJson{{"claim", {{"id", at(2)}, {"linked", true}}}}.dump());
        if (n == 4 && at(0) == "api" && at(1) == "attachments" && at(3) == "download" && r.method == "GET") {
            // The one default answer outside the JSON envelope: the body goes out as raw bytes.
            Reply reply;
            reply.body = "attachment " + at(2);
            reply.content_type = "application/octet-stream";
            reply.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + at(2) + ".txt\"");
            return reply;
        }
        return std::nullopt;
    }
    // The decoded segments of a path.
    static std::vector<std::string> path_segments(const std::string& path) {
        std::vector<std::string> out;
        // Starts behind the leading slash. A path ending in a slash gives an empty last segment:
        // "/api/" becomes "api" and "".
        std::size_t start = 1;
        while (start <= path.size()) {
            auto slash = path.find('/', start);
            auto raw = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            // Decoding comes after the split, so an escaped slash stays inside its segment:
            // "/api/issues/a%2Fb" has three segments, the last being a/b.
            std::string decoded;
            for (std::size_t i = 0; i < raw.size(); ++i) {
                auto hex = [](char c) {
                    if (c >= '0' && c <= '9') return c - '0';
                    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
                    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
                    return -1;
                };
                // An escape counts only with two hex digits behind it; %2F gives 2 * 16 + 15 = 47,
                // the slash. Anything else, such as %zz or a % at the end, is kept as it stands.
                if (raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
                    decoded += static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2]));
                    i += 2;
                } else {
                    decoded += raw[i];
                }
            }
            out.push_back(std::move(decoded));
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        return out;
    }

    std::optional<Reply> reply_for(const std::string& method, const std::string& path) {
        std::lock_guard lock(mutex);
        // An exact key wins over any prefix. The reply is returned as a copy, so scripting the
        // route again does not alter an answer already under way.
        if (auto it = replies.find(method + " " + path); it != replies.end()) return it->second;
        std::optional<Reply> best;
        std::size_t best_length = 0;
        for (const auto& [key, reply] : replies) {
            if (!key.ends_with('/')) continue;
            auto space = key.find(' ');
            if (key.substr(0, space) != method) continue;
            auto prefix = key.substr(space + 1);
            // The longest prefix wins: with "/api/spaces/" and "/api/spaces/space-1/" both
            // scripted, "/api/spaces/space-1/x" gets the second, whatever the order of scripting.
            if (path.starts_with(prefix) && prefix.size() > best_length) {
                best = reply;
                best_length = prefix.size();
            }
        }
        return best;
    }
};

FakeSpaceCloud::FakeSpaceCloud(const test::TestPki& pki, std::string bind_address) {
    net::HttpServerOptions options;
    options.bind_address = std::move(bind_address);
    options.tls = net::HttpServerOptions::Tls{pki.server_cert, pki.server_key};
    impl_ = std::make_unique<Impl>(std::move(options));
    // The handler captures this pointer and not the fake itself; the destructor stops the server
    // before the Impl is freed.
    auto* impl = impl_.get();
    impl->server.set_fallback([impl](net::HttpRequest& request) -> net::awaitable<net::HttpResponse> {
        Request recorded;
        recorded.method = request.method;
        recorded.path = request.path;
        recorded.target = request.target;
        recorded.headers = request.headers;
        recorded.body = request.body;
        if (auto type = request.header("Content-Type"); type && type->starts_with("multipart/form-data"))
            recorded.parts = parse_multipart(*type, request.body);
        {
            std::lock_guard lock(impl->mutex);
            // Recorded before an answer is chosen, so wait_for can return while the reply is still
            // delayed or its hook is running.
            impl->requests.push_back(recorded);
        }
        std::optional<Reply> reply = impl->take_failure(request.method, request.path);
        // A scripted failure of a delivery ACK is still noted, as not accepted, and skips
        // fed_reply. The item therefore stays pending and the next poll offers it again.
        if (reply && request.method == "POST" && request.path.starts_with("/api/deliveries/") &&
            request.path.ends_with("/delivered")) {
            // 26 is 16 + 10, the prefix and suffix lengths that fed_reply also cuts off.
            std::string id = request.path.substr(16, request.path.size() - 26);
            std::function<bool(const std::string&)> probe;
            {
                std::lock_guard lock(impl->mutex);
                probe = impl->ack_probe;
            }
            // The probe reads the program's files.
            bool on_disk = false;
            if (probe) on_disk = co_await runtime::blocking([&] { return probe(id); });
            // Taken only after the co_await and released at the end of this block: a std::mutex
            // must be unlocked by the thread that locked it, and a coroutine may resume on
            // another.
            std::lock_guard lock(impl->mutex);
            impl->acks.push_back(Ack{id, Impl::bearer(recorded), recorded.body, on_disk, false});
        }
        // A delivery's acknowledgement asks the probe, which reads the program's files.
        if (!reply) reply = co_await runtime::blocking([&] { return impl->fed_reply(recorded); });
        // Scripted replies come before the built-in world, so a test can override any of its
        // routes. An ACK has been answered by now, so fail_next is what changes one.
        if (!reply) reply = impl->reply_for(request.method, request.path);
        if (!reply) reply = Impl::world_reply(recorded);
        if (!reply) co_return net::HttpResponse::json(404, R"({"success":false,"error":"no such route","code":"NOT_FOUND"})");
        if (reply->delay.count() > 0) co_await runtime::sleep_for_real(reply->delay);
        // Runs after the delay and just before the response is built. The reply is already chosen,
        // so a hook that calls script() affects later requests only.
        if (reply->before_reply) co_await runtime::blocking([&] { reply->before_reply(); });
        net::HttpResponse response;
        response.status = reply->status;
        response.body = reply->body;
        // A 204 has no content and so no type; an empty content_type leaves the header out too.
        if (!reply->content_type.empty() && reply->status != 204) response.with_header("Content-Type", reply->content_type);
        if (reply->location) response.with_header("Location", *reply->location);
        for (const auto& [name, value] : reply->headers) response.with_header(name, value);
        co_return response;
    });
    auto started = impl->server.start();
    // Throws, so a test cannot go on with a fake that does not listen.
    if (!started) throw std::runtime_error("fake Dazo Zerer cloud: " + started.error());
    // This reply embeds base_url(), so it is scripted only once the server is running.
    script("POST", "/api/auth/desktop/start",
           data(R"({"loginToken":"login-1","authorizationUrl":")" + base_url() + R"(/authorize?login=login-1"})"));
    script("GET", "/api/auth/desktop/poll", data(R"({"status":"pending"})"));
    script("POST", "/api/auth/desktop/ack", data(R"({"acknowledged":true})"));
    script("GET", "/api/me", data(default_me_data_json()));
    script("POST", "/api/logout", data(R"({"revoked":true})"));
    script("POST", "/api/me/profile", data(default_me_data_json()));
    // The slash at the end makes this a prefix that covers every space id; the dispatch ACK below
    // works the same way.
    script("PATCH", "/api/spaces/", data(R"({"updated":true})"));
    script("GET", "/api/avatar-presets", data(R"([{"id":"fox","url":"https://example.invalid/fox.png"}])"));
    script("POST", "/api/devices/upsert", data(R"({"device":{"status":"online"}})"));
    script("POST", "/api/registered-agents/me/device-presence", data(R"({"touched":true})"));
    script("GET", "/api/registered-agents/me/dispatches", data(R"({"items":[]})"));
    script("POST", "/api/dispatches/", data(R"({"delivered":true})"));
}

// No handler may run once impl_ is destroyed, so the server is stopped first.
FakeSpaceCloud::~FakeSpaceCloud() { impl_->server.stop_blocking(); }

std::string FakeSpaceCloud::base_url() const { return impl_->server.base_url(); }
uint16_t FakeSpaceCloud::port() const { return impl_->server.port(); }

void FakeSpaceCloud::script(std::string method, std::string path, Reply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->replies[method + " " + path] = std::move(reply);
}

std::vector<FakeSpaceCloud::Request> FakeSpaceCloud::requests() const {
    // Returns a copy made under the lock; requests that arrive later do not show up in it.
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::vector<FakeSpaceCloud::Request> FakeSpaceCloud::requests_to(std::string_view method, std::string_view path) const {
    std::vector<Request> out;
    for (auto& r : requests())
        if (r.method == method && r.path == path) out.push_back(std::move(r));
    return out;
}

bool FakeSpaceCloud::wait_for(std::string_view method, std::string_view path, std::size_t count, int ms) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Counts all requests since the fake was created, so waiting for one more after two have come
    // means asking for 3. The count is checked before the clock, so even ms = 0 looks once.
    while (requests_to(method, path).size() < count) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void FakeSpaceCloud::fail_next(std::string method, std::string path, std::size_t count, Reply reply) {
    std::lock_guard lock(impl_->mutex);
    // Replaces what was left and does not add to it: a call with 2 followed by one with 1 leaves
    // 1, and a count of 0 cancels.
    impl_->failures[method + " " + path] = {count, std::move(reply)};
}

void FakeSpaceCloud::feed_deliveries(std::string token, std::string package_json) {
    std::lock_guard lock(impl_->mutex);
    // Replaces the package only; items already pending for the token stay.
    impl_->feeds[std::move(token)].package_json = std::move(package_json);
}

void FakeSpaceCloud::add_delivery_item(std::string token, std::string item_json) {
    std::lock_guard lock(impl_->mutex);
    // Parsing here makes malformed JSON fail in the test's own call and not later in the handler.
    impl_->feeds[std::move(token)].items.push_back(OrderedJson::parse(item_json).dump());
}

std::size_t FakeSpaceCloud::pending_delivery_count(const std::string& token) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->feeds.find(token);
    // A token that was never fed counts as 0, the same as one whose items have all been
    // acknowledged.
    return it == impl_->feeds.end() ? 0 : it->second.items.size();
}

void FakeSpaceCloud::set_ack_probe(std::function<bool(const std::string&)> probe) {
    std::lock_guard lock(impl_->mutex);
    // An empty function removes the probe, and later ACKs then report receipt_on_disk as false.
    impl_->ack_probe = std::move(probe);
}

std::vector<FakeSpaceCloud::Ack> FakeSpaceCloud::acks() const {
    std::lock_guard lock(impl_->mutex);
    // Holds refused ACKs as well as accepted ones, in the order they were recorded, so a retried
    // delivery appears once per attempt.
    return impl_->acks;
}

} // namespace pm::fakes
