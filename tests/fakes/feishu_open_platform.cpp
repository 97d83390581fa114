/*
 * Stands in for the Feishu open platform: a REST side with tokens, messages, uploads and lookups,
 * and a WebSocket side that exchanges protobuf frames. A request is logged, checked for the
 * current token, answered from a script if one waits, and otherwise served from in-memory maps
 * that tests fill and inspect. The endpoint call hands out the WebSocket address, and serve_socket
 * then decodes and records what the client sends, while test threads send through the newest
 * connection. One mutex guards the state, and a condition variable wakes tests that wait for
 * connections or frames. Frames have their own codec here.
 */
#include "fakes/feishu_open_platform.hpp"

#include "net/http_server.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "runtime/runtime.hpp"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace pm::fakes {

// ---- The fake's own protobuf writer and reader ----
namespace {

// Writes seven bits per byte, lowest first, with the top bit set on all but the last byte. 300
// becomes 0xAC 0x02: its low seven bits are 44, or 0xAC with the top bit, and 300 >> 7 is 2.
void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

// The field number sits above three bits of wire type, so field 8 with wire type 2 gives 8 * 8 + 2
// = 66, or 0x42.
void put_tag(std::string& out, int field, int wire) { put_varint(out, static_cast<std::uint64_t>(field << 3 | wire)); }

void put_bytes(std::string& out, int field, const std::string& bytes) {
    put_tag(out, field, 2);
    put_varint(out, bytes.size());
    out += bytes;
}

// Reads protobuf values from a string it only refers to, so that string must outlive the reader.
// Once ok turns false it stays false, which lets callers read several values and check a single
// time at the end.
struct Reader {
    const std::string& bytes;
    std::size_t at = 0;
    bool ok = true;

    bool done() const { return at >= bytes.size(); }
    std::uint64_t varint() {
        std::uint64_t v = 0;
        // Allows ten bytes, with shifts 0 to 63, enough for 64 bits. Running out of input or a
        // tenth byte that still has its top bit set counts as an error.
        for (int shift = 0; shift < 70; shift += 7) {
            if (at >= bytes.size()) break;
            const auto b = static_cast<unsigned char>(bytes[at++]);
            v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            if (!(b & 0x80)) return v;
        }
        ok = false;
        return 0;
    }
    std::string chunk() {
        const auto n = varint();
        // Comparing with the bytes that remain, and not adding n to the position, keeps a huge
        // length from overflowing the sum. The position never passes the end, so the subtraction
        // can't wrap.
        if (!ok || n > bytes.size() - at) {
            ok = false;
            return {};
        }
        std::string out = bytes.substr(at, n);
        at += n;
        return out;
    }
    // Steps over a field the decoder doesn't use, so extra fields don't fail a frame. Wire types
    // other than 0, 1, 2 and 5 do, as their length is unknown here.
    void skip(int wire) {
        if (wire == 0) {
            varint();
        } else if (wire == 2) {
            chunk();
        } else if (wire == 1 && at + 8 <= bytes.size()) {
            at += 8;
        } else if (wire == 5 && at + 4 <= bytes.size()) {
            at += 4;
        } else {
            ok = false;
        }
    }
};

} // namespace

// With a repeated key the first entry wins.
std::optional<std::string> FakeWsFrame::header(const std::string& key) const {
    for (const auto& [k, v] : headers) {
        if (k == key) return v;
    }
    return std::nullopt;
}

std::string fake_encode_frame(const FakeWsFrame& frame) {
    std::string out;
    // Zero numbers are left out, so a frame with method 0 carries no field 4 at all.
    if (frame.seq_id) put_tag(out, 1, 0), put_varint(out, frame.seq_id);
    if (frame.log_id) put_tag(out, 2, 0), put_varint(out, frame.log_id);
    // A negative number is widened with its sign before encoding and takes the full ten bytes,
    // which the decoder narrows back.
    if (frame.service) put_tag(out, 3, 0), put_varint(out, static_cast<std::uint64_t>(frame.service));
    if (frame.method) put_tag(out, 4, 0), put_varint(out, static_cast<std::uint64_t>(frame.method));
    // Each header is a small message of its own in a field 5, with the key as field 1 and the
    // value as field 2. An empty key or value is omitted and decodes as an empty string again.
    for (const auto& [key, value] : frame.headers) {
        std::string header;
        if (!key.empty()) put_bytes(header, 1, key);
        if (!value.empty()) put_bytes(header, 2, value);
        put_bytes(out, 5, header);
    }
    // Presence decides here and not length: an empty payload that is set is still written, with
    // length 0.
    if (frame.payload) put_bytes(out, 8, *frame.payload);
    if (frame.log_id_new) put_bytes(out, 9, *frame.log_id_new);
    return out;
}

std::optional<FakeWsFrame> fake_decode_frame(const std::string& bytes) {
    FakeWsFrame frame;
    Reader r{bytes};
    while (r.ok && !r.done()) {
        // A broken tag reads as 0 and falls through to skip; ok is already false by then, so the
        // loop ends and the frame is rejected.
        const auto tag = r.varint();
        const int field = static_cast<int>(tag >> 3);
        const int wire = static_cast<int>(tag & 7);
        // Number and wire type must both match; a known number with another wire type is skipped
        // as if unknown. When a number field occurs twice the last value stays, while headers add
        // up.
        if (field == 1 && wire == 0) {
            frame.seq_id = r.varint();
        } else if (field == 2 && wire == 0) {
            frame.log_id = r.varint();
        } else if (field == 3 && wire == 0) {
            frame.service = static_cast<std::int32_t>(r.varint());
        } else if (field == 4 && wire == 0) {
            frame.method = static_cast<std::int32_t>(r.varint());
        } else if (field == 5 && wire == 2) {
            // The chunk is kept in a local because the inner reader only refers to it.
            std::string inner = r.chunk();
            Reader h{inner};
            std::pair<std::string, std::string> header;
            while (h.ok && !h.done()) {
                const auto htag = h.varint();
                if ((htag >> 3) == 1 && (htag & 7) == 2) {
                    header.first = h.chunk();
                } else if ((htag >> 3) == 2 && (htag & 7) == 2) {
                    header.second = h.chunk();
                } else {
                    h.skip(static_cast<int>(htag & 7));
                }
            }
            // A damaged header rejects the whole frame, since its own reader's failure doesn't
            // show in r.ok.
            if (!h.ok) return std::nullopt;
            frame.headers.push_back(std::move(header));
        } else if (field == 8 && wire == 2) {
            frame.payload = r.chunk();
        } else if (field == 9 && wire == 2) {
            frame.log_id_new = r.chunk();
        } else {
            r.skip(wire);
        }
    }
    if (!r.ok) return std::nullopt;
    return frame;
}

// ---- The server ----

struct FakeFeishu::Impl {
    net::HttpServer server;
    mutable std::mutex mutex;
    // Notified when a request, connection or frame arrives and when a connection ends.
    mutable std::condition_variable changed;
    // Scripted replies by route pattern, in the form that route_of returns.
    std::map<std::string, std::vector<Reply>> scripts;
    std::optional<long long> token_expire = 7200;
    std::size_t token_count = 0;
    std::string token;  // "" until the first token request
    std::string bot_name = "Fake Bot";
    std::string bot_open_id = "ou_bot";
    std::map<std::string, std::string> users;  // open id -> JSON object text
    std::map<std::string, std::string> chats;
    std::map<std::string, std::pair<std::string, std::string>> resources;
    std::vector<Request> log;
    std::map<std::string, std::vector<Message>> chat_messages;
    std::vector<Upload> upload_log;
    std::size_t next_message = 1;

    // The newest connection, and the one the send, close and drop calls act on; null when none is
    // open.
    std::shared_ptr<net::WebSocketConnection> socket;
    std::vector<std::chrono::steady_clock::time_point> accepted;
    std::vector<Received> frames;
    std::size_t closes = 0;
    bool silent = false;

    // The caller must hold the mutex. The reply is removed, so each one is given once.
    std::optional<Reply> scripted(const std::string& route) {
        auto it = scripts.find(route);
        if (it == scripts.end() || it->second.empty()) return std::nullopt;
        Reply reply = it->second.front();
        it->second.erase(it->second.begin());
        return reply;
    }

    // Turns a concrete path into the pattern that scripts and tests use, so they needn't know the
    // ids. "GET" with "/im/v1/messages/om_1/resources/k" splits into six parts and gives "GET
    // /im/v1/messages/:id/resources/:key". A path that fits none of the shapes is kept as it is,
    // among them "/im/v1/messages" with its three parts.
    static std::string route_of(const std::string& method, const std::string& path) {
        auto parts = std::vector<std::string>();
        std::size_t start = 1;
        while (start <= path.size()) {
            auto end = path.find('/', start);
            if (end == std::string::npos) end = path.size();
            parts.push_back(path.substr(start, end - start));
            start = end + 1;
        }
        // /im/v1/messages/:id[/resources/:key], /contact/v3/users/:id, /im/v1/chats/:id
        std::string pattern;
        if (parts.size() >= 4 && parts[0] == "im" && parts[2] == "messages") {
            pattern = "/im/v1/messages/:id";
            if (parts.size() == 6 && parts[4] == "resources") pattern += "/resources/:key";
        } else if (parts.size() == 4 && parts[0] == "contact" && parts[2] == "users") {
            pattern = "/contact/v3/users/:id";
        } else if (parts.size() == 4 && parts[0] == "im" && parts[2] == "chats") {
            pattern = "/im/v1/chats/:id";
        } else {
            pattern = path;
        }
        return method + " " + pattern;
    }

    // Counts from zero after the leading slash: index 3 of "/im/v1/messages/om_1" is om_1. A path
    // with too few parts gives an empty string.
    static std::string segment(const std::string& path, std::size_t index) {
        std::size_t start = 1;
        for (std::size_t i = 0; i < index; ++i) {
            start = path.find('/', start);
            if (start == std::string::npos) return {};
            ++start;
        }
        // For the last part find returns npos, and the resulting large length is cut at the end of
        // the string by substr.
        return path.substr(start, path.find('/', start) - start);
    }

    // Ordinary form fields are returned, while a part with a filename goes into upload. Parsing
    // stops quietly at the first malformed part, keeping what was read before it.
    static std::map<std::string, std::string> parse_multipart(const std::string& content_type, const std::string& body,
                                                              Upload& upload) {
        std::map<std::string, std::string> fields;
        auto b = content_type.find("boundary=");
        if (b == std::string::npos) return fields;
        // Everything after "boundary=" is taken, so the boundary has to be the last parameter and
        // unquoted. In the body each boundary is preceded by two extra dashes.
        std::string boundary = "--" + content_type.substr(b + 9);
        std::size_t at = body.find(boundary);
        while (at != std::string::npos) {
            at += boundary.size();
            // Two dashes after a boundary mark the end of the body; otherwise a line break follows
            // and is stepped over.
            if (body.compare(at, 2, "--") == 0) break;
            at += 2;  // CRLF
            auto head_end = body.find("\r\n\r\n", at);
            if (head_end == std::string::npos) break;
            std::string head = body.substr(at, head_end - at);
            // The line break before the next boundary belongs to the delimiter and not to the
            // data, so binary content comes out byte for byte. The 4 skips the blank line that
            // ends the part's headers.
            auto next = body.find("\r\n" + boundary, head_end + 4);
            if (next == std::string::npos) break;
            std::string data = body.substr(head_end + 4, next - head_end - 4);
            auto name_at = head.find("name=\"");
            std::string name = name_at == std::string::npos ? "" : head.substr(name_at + 6, head.find('"', name_at + 6) - name_at - 6);
            auto file_at = head.find("filename=\"");
            if (file_at != std::string::npos) {
                upload.file_name = head.substr(file_at + 10, head.find('"', file_at + 10) - file_at - 10);
                auto ct = head.find("Content-Type: ");
                // When this is the part's last header no line break follows it in head, and the
                // length is then cut at the end of head.
                if (ct != std::string::npos) upload.file_content_type = head.substr(ct + 14, head.find("\r\n", ct) - ct - 14);
                upload.data = data;
            } else {
                fields[name] = data;
            }
            // Moves past the line break only, so that the loop starts on a boundary again.
            at = next + 2;
        }
        return fields;
    }

    net::HttpResponse handle_api(const net::HttpRequest& request) {
        // Paths are logged and matched without the /open-apis prefix.
        const std::string path = request.path.substr(std::string("/open-apis").size());
        const std::string route = route_of(request.method, path);
        std::lock_guard lock(mutex);
        // Logged before any check, so requests that are refused or answered by a script show up
        // too.
        log.push_back({request.method, path, request.query, request.header("authorization").value_or(""), request.body,
                       std::chrono::steady_clock::now()});
        changed.notify_all();
        if (route == "POST /auth/v3/tenant_access_token/internal") {
            ++token_count;
            // A scripted reply counts as a token request but leaves the current token unchanged,
            // even if its body contains one.
            if (auto reply = scripted(route)) return net::HttpResponse::json(reply->status, reply->body);
            // Numbered by request, so after one scripted failure the next token is t-2. The older
            // token stops working at once.
            token = "t-" + std::to_string(token_count);
            Json body{{"code", 0}, {"msg", "ok"}, {"tenant_access_token", token}};
            if (token_expire) body["expire"] = *token_expire;
            return net::HttpResponse::json(200, body.dump());
        }
        // Without the check for an empty token, a bare "Bearer " header would pass before any
        // token exists.
        if (request.header("authorization").value_or("") != "Bearer " + token || token.empty()) {
            return net::HttpResponse::json(401, R"({"code":99991663,"msg":"invalid access token"})");
        }
        // Comes after the token check, so a request with a wrong token doesn't use up a scripted
        // reply. A scripted reply also skips the normal work: a message posted this way is not
        // stored.
        if (auto reply = scripted(route)) {
            if (route == "GET /im/v1/messages/:id/resources/:key") {
                return net::HttpResponse::bytes(reply->status, "application/octet-stream", reply->body);
            }
            return net::HttpResponse::json(reply->status, reply->body);
        }
        auto ok = [](Json data) {
            return net::HttpResponse::json(200, Json{{"code", 0}, {"msg", "success"}, {"data", std::move(data)}}.dump());
        };
        if (route == "GET /bot/v3/info") {
            return net::HttpResponse::json(
                200, Json{{"code", 0}, {"msg", "ok"}, {"bot", {{"app_name", bot_name}, {"open_id", bot_open_id}}}}.dump());
        }
        if (route == "POST /im/v1/messages" || route == "PUT /im/v1/messages/:id" || route == "PATCH /im/v1/messages/:id") {
            auto body = parse_json(request.body);
            if (!body || !body->is_object()) return net::HttpResponse::json(400, R"({"code":9499,"msg":"bad body"})");
            const std::string content = body->value("content", "");
            if (route == "POST /im/v1/messages") {
                // Ids count up across all chats as om_1, om_2 and so on, which lets an edit or
                // delete find its message without knowing the chat.
                const std::string id = "om_" + std::to_string(next_message++);
                chat_messages[body->value("receive_id", "")].push_back({id, body->value("msg_type", ""), content, false});
                return ok(Json{{"message_id", id}});
            }
            const std::string id = segment(path, 3);
            for (auto& [chat, list] : chat_messages) {
                for (auto& m : list) {
                    if (m.message_id != id) continue;
                    m.content = content;
                    // An edit that gives no type keeps the one the message had. Edits change the
                    // stored message in place, so only its latest content can be read back.
                    if (body->contains("msg_type")) m.msg_type = body->value("msg_type", "");
                    return ok(Json::object());
                }
            }
            return net::HttpResponse::json(404, R"({"code":230001,"msg":"message not found"})");
        }
        if (route == "DELETE /im/v1/messages/:id") {
            const std::string id = segment(path, 3);
            for (auto& [chat, list] : chat_messages) {
                for (auto& m : list) {
                    if (m.message_id == id) {
                        // The message is marked and stays in the list, so a test can still read
                        // its last content after the deletion.
                        m.deleted = true;
                        return ok(Json::object());
                    }
                }
            }
            return net::HttpResponse::json(404, R"({"code":230001,"msg":"message not found"})");
        }
        if (route == "GET /im/v1/messages/:id/resources/:key") {
            // Looked up by the resource key alone; the message id in the path is not compared with
            // anything.
            auto it = resources.find(segment(path, 5));
            if (it == resources.end()) return net::HttpResponse::json(404, R"({"code":234003,"msg":"not found"})");
            return net::HttpResponse::bytes(200, it->second.second, it->second.first);
        }
        if (route == "POST /im/v1/images" || route == "POST /im/v1/files") {
            Upload upload;
            upload.kind = route == "POST /im/v1/images" ? "image" : "file";
            upload.fields = parse_multipart(request.header("content-type").value_or(""), request.body, upload);
            // Images and files share one counter: an image followed by a file gives img_1 and
            // file_2.
            const std::string key = (upload.kind == "image" ? "img_" : "file_") + std::to_string(upload_log.size() + 1);
            upload_log.push_back(std::move(upload));
            // The kind is read from the stored entry because upload has just been moved from.
            return ok(Json{{upload_log.back().kind == "image" ? "image_key" : "file_key", key}});
        }
        if (route == "GET /contact/v3/users/:id") {
            auto it = users.find(segment(path, 3));
            if (it == users.end()) return net::HttpResponse::json(400, R"({"code":41050,"msg":"no user"})");
            // The text given to set_user is parsed only here, so it must be valid JSON or this
            // throws while answering.
            return ok(Json{{"user", Json::parse(it->second)}});
        }
        if (route == "GET /im/v1/chats/:id") {
            auto it = chats.find(segment(path, 3));
            if (it == chats.end()) return net::HttpResponse::json(400, R"({"code":232011,"msg":"no chat"})");
            return ok(Json{{"name", it->second}});
        }
        return net::HttpResponse::json(404, R"({"code":404,"msg":"no such route"})");
    }

    // Takes no lock, which lets handle_endpoint call it while holding the mutex. The port is valid
    // only once the server has started.
    std::string ws_url() const { return "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws?ticket=secret-ticket&device_id=d1"; }

    net::HttpResponse handle_endpoint(const net::HttpRequest& request) {
        std::lock_guard lock(mutex);
        // This route lies outside /open-apis and is logged with its full path, which requests_to
        // has to allow for.
        log.push_back({request.method, request.path, request.query, request.header("authorization").value_or(""),
                       request.body, std::chrono::steady_clock::now()});
        changed.notify_all();
        if (auto reply = scripted("POST /callback/ws/endpoint")) return net::HttpResponse::json(reply->status, reply->body);
        Json body{{"code", 0},
                  {"msg", "ok"},
                  {"data", {{"URL", ws_url()}, {"ClientConfig", {{"PingInterval", 120}, {"ReconnectCount", -1}}}}}};
        return net::HttpResponse::json(200, body.dump());
    }

    // Only looks at the next reply and leaves it queued. The route sleeps for this long without
    // the mutex, and the handler takes the reply afterwards.
    std::chrono::milliseconds pending_delay(const std::string& route) {
        std::lock_guard lock(mutex);
        auto it = scripts.find(route);
        if (it == scripts.end() || it->second.empty()) return std::chrono::milliseconds(0);
        return it->second.front().delay;
    }

    runtime::awaitable<void> serve_socket(std::shared_ptr<net::WebSocketConnection> ws) {
        {
            std::lock_guard lock(mutex);
            // A newer connection replaces an older one that may still be closing.
            socket = ws;
            accepted.push_back(std::chrono::steady_clock::now());
            changed.notify_all();
        }
        for (;;) {
            bool quiet = false;
            {
                std::lock_guard lock(mutex);
                // Checked once per pass, so a read already waiting still records one frame after
                // silence is switched on.
                quiet = silent;
            }
            if (quiet) {
                // While silent nothing is read, so the client's frames go unanswered. The loop
                // checks every 5 ms whether the connection has gone or reading may resume.
                if (!ws->is_open()) break;
                co_await runtime::sleep_for_real(std::chrono::milliseconds(5));
                continue;
            }
            auto message = co_await ws->read();
            // Taken after the read, so the mutex is free while waiting for a frame. It is released
            // at the end of each pass, and on break before the lock below is taken.
            std::lock_guard lock(mutex);
            if (!message) {
                // Only a read that ends with this exact error text counts as a close by the
                // client; other failures just end the loop.
                if (message.error() == "websocket closed") ++closes;
                changed.notify_all();
                break;
            }
            // Bytes that don't decode are dropped without a record, so received() and
            // wait_received see valid frames only.
            if (auto frame = fake_decode_frame(*message)) frames.push_back({std::move(*frame), std::chrono::steady_clock::now()});
            changed.notify_all();
        }
        std::lock_guard lock(mutex);
        // Clears the pointer only if it is still this connection's, or an old one ending late
        // would hide its successor.
        if (socket == ws) socket.reset();
    }

    bool send(std::string bytes) {
        std::shared_ptr<net::WebSocketConnection> ws;
        {
            std::lock_guard lock(mutex);
            // Copying the pointer keeps the connection alive while the send runs without the
            // mutex, which serve_socket needs for recording frames.
            ws = socket;
        }
        if (!ws) return false;
        bool sent = false;
        // Blocks the calling thread until the send is done, so the result can be returned
        // directly. The values are parameters and not captures so that they live in the
        // coroutine's own frame.
        runtime::block_on([](std::shared_ptr<net::WebSocketConnection> ws, std::string bytes, bool* sent) -> runtime::awaitable<void> {
            *sent = static_cast<bool>(co_await ws->send_binary(std::move(bytes)));
        }(ws, std::move(bytes), &sent));
        return sent;
    }
};

FakeFeishu::FakeFeishu() : impl_(std::make_unique<Impl>()) {
    auto* impl = impl_.get();
    impl->server.route_prefix("*", "/open-apis/", [impl](net::HttpRequest& request) -> runtime::awaitable<net::HttpResponse> {
        const std::string path = request.path.substr(std::string("/open-apis").size());
        // The delay is looked up under the same pattern that handle_api uses, so it belongs to the
        // reply given afterwards. It applies even if the request is then refused for its token.
        auto delay = impl->pending_delay(Impl::route_of(request.method, path));
        if (delay.count() > 0) co_await runtime::sleep_for_real(delay);
        co_return impl->handle_api(request);
    });
    impl->server.route("POST", "/callback/ws/endpoint", [impl](net::HttpRequest& request) -> runtime::awaitable<net::HttpResponse> {
        auto delay = impl->pending_delay("POST /callback/ws/endpoint");
        if (delay.count() > 0) co_await runtime::sleep_for_real(delay);
        co_return impl->handle_endpoint(request);
    });
    impl->server.websocket_route("/ws", [impl](std::shared_ptr<net::WebSocketConnection> ws) -> runtime::awaitable<void> {
        co_await impl->serve_socket(std::move(ws));
    });
    if (!impl->server.start()) throw std::runtime_error("fake Feishu: cannot listen");
}

// Handlers refer to Impl by raw pointer, so the server must stop before impl_ is destroyed.
FakeFeishu::~FakeFeishu() { impl_->server.stop_blocking(); }

std::string FakeFeishu::origin() const { return impl_->server.base_url(); }

void FakeFeishu::script(const std::string& route, std::vector<Reply> replies) {
    std::lock_guard lock(impl_->mutex);
    auto& list = impl_->scripts[route];
    // Appends to what is still waiting, so several calls build one sequence.
    list.insert(list.end(), replies.begin(), replies.end());
}

void FakeFeishu::set_token_expire(std::optional<long long> seconds) {
    std::lock_guard lock(impl_->mutex);
    impl_->token_expire = seconds;
}

void FakeFeishu::reject_token_once(const std::string& route, bool code) {
    // Covers both ways a token error can arrive: with code set, HTTP 200 and an error code in the
    // body, otherwise a plain 401. Being a script, it leaves the current token valid, and a retry
    // with that same token succeeds.
    script(route, {code ? Reply{200, R"({"code":99991663,"msg":"invalid access token"})"}
                        : Reply{401, R"({"code":99991663,"msg":"unauthorized"})"}});
}

std::size_t FakeFeishu::token_requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->token_count;
}

std::string FakeFeishu::current_token() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->token;
}

void FakeFeishu::set_bot(std::string app_name, std::string open_id) {
    std::lock_guard lock(impl_->mutex);
    impl_->bot_name = std::move(app_name);
    impl_->bot_open_id = std::move(open_id);
}

void FakeFeishu::set_user(std::string open_id, std::string json_user_object) {
    std::lock_guard lock(impl_->mutex);
    impl_->users[std::move(open_id)] = std::move(json_user_object);
}

void FakeFeishu::set_chat(std::string chat_id, std::string name) {
    std::lock_guard lock(impl_->mutex);
    impl_->chats[std::move(chat_id)] = std::move(name);
}

void FakeFeishu::set_resource(std::string key, std::string data, std::string content_type) {
    std::lock_guard lock(impl_->mutex);
    impl_->resources[std::move(key)] = {std::move(data), std::move(content_type)};
}

std::vector<FakeFeishu::Request> FakeFeishu::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

std::vector<FakeFeishu::Request> FakeFeishu::requests_to(const std::string& route) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<Request> out;
    for (const auto& r : impl_->log) {
        // The endpoint call is named by its full path; the API requests go through route_of, so a
        // caller passes a pattern such as "PATCH /im/v1/messages/:id".
        const std::string name = r.path == "/callback/ws/endpoint" ? r.method + " " + r.path : Impl::route_of(r.method, r.path);
        if (name == route) out.push_back(r);
    }
    return out;
}

std::vector<FakeFeishu::Message> FakeFeishu::messages(const std::string& chat_id) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->chat_messages.find(chat_id);
    // A chat nobody has written to gives an empty list. Deleted messages are included with their
    // mark set.
    return it == impl_->chat_messages.end() ? std::vector<Message>{} : it->second;
}

std::optional<FakeFeishu::Message> FakeFeishu::message(const std::string& message_id) const {
    std::lock_guard lock(impl_->mutex);
    for (const auto& [chat, list] : impl_->chat_messages) {
        for (const auto& m : list) {
            if (m.message_id == message_id) return m;
        }
    }
    return std::nullopt;
}

std::vector<FakeFeishu::Upload> FakeFeishu::uploads() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->upload_log;
}

std::string FakeFeishu::ws_url() const { return impl_->ws_url(); }

std::vector<std::chrono::steady_clock::time_point> FakeFeishu::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->accepted;
}

bool FakeFeishu::wait_connections(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // The predicate counts connections since the start, so this returns at once if enough were
    // accepted earlier. To wait for a reconnect, ask for one more than there have been so far.
    // False means the time ran out.
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->accepted.size() >= n; });
}

bool FakeFeishu::connected() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->socket != nullptr;
}

bool FakeFeishu::send_frame(const FakeWsFrame& frame) { return impl_->send(fake_encode_frame(frame)); }

// Skips the encoder, so a test can send bytes that are not a valid frame.
bool FakeFeishu::send_raw(std::string bytes) { return impl_->send(std::move(bytes)); }

bool FakeFeishu::send_ping_frame(std::uint64_t seq_id) {
    FakeWsFrame ping;
    ping.seq_id = seq_id;
    ping.service = 1;
    // Zero is left out when encoding, so the client sees a ping with no method field and has to
    // treat that as 0.
    ping.method = 0;
    ping.headers = {{"type", "ping"}};
    return send_frame(ping);
}

bool FakeFeishu::send_event(std::uint64_t seq_id, std::string payload,
                            std::vector<std::pair<std::string, std::string>> extra_headers) {
    FakeWsFrame event;
    event.seq_id = seq_id;
    // Derived from seq_id so that the two numbers differ and a mix-up shows: seq_id 7 gives log_id
    // 1007.
    event.log_id = seq_id + 1000;
    event.service = 1;
    event.method = 1;
    event.headers = {{"type", "event"}};
    // Added after the type header, so an extra "type" entry would come second, and a lookup that
    // takes the first match still finds event.
    for (auto& h : extra_headers) event.headers.push_back(std::move(h));
    event.payload = std::move(payload);
    return send_frame(event);
}

void FakeFeishu::set_silent(bool silent) {
    std::lock_guard lock(impl_->mutex);
    impl_->silent = silent;
}

void FakeFeishu::close_connection() {
    std::shared_ptr<net::WebSocketConnection> ws;
    {
        std::lock_guard lock(impl_->mutex);
        // The pointer is copied out so the mutex is free during the close, when serve_socket needs
        // it to finish its own bookkeeping.
        ws = impl_->socket;
    }
    if (!ws) return;
    runtime::block_on([](std::shared_ptr<net::WebSocketConnection> ws) -> runtime::awaitable<void> { co_await ws->close(); }(ws));
}

void FakeFeishu::drop_connection() {
    std::shared_ptr<net::WebSocketConnection> ws;
    {
        std::lock_guard lock(impl_->mutex);
        ws = impl_->socket;
    }
    // Ends the connection through drop() with no call to close(); without an open connection it
    // does nothing.
    if (ws) ws->drop();
}

std::vector<FakeFeishu::Received> FakeFeishu::received() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->frames;
}

bool FakeFeishu::wait_received(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // Counts decoded frames from all connections together, including those that arrived before
    // this call.
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->frames.size() >= n; });
}

std::size_t FakeFeishu::client_closes() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->closes;
}

} // namespace pm::fakes
