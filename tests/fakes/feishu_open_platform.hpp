// A loopback fake of the Feishu open platform: the REST API under /open-apis (tenant token, bot
// info, messages kept per chat, resources, uploads, users, chats), the long-connection endpoint
// and its WebSocket, whose binary frames it writes and reads with a small protobuf codec of its
// own. Every REST call but the token's and the endpoint's needs the current tenant token.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pm::fakes {

// The fake's own frame form and codec (not the program's), so the wire bytes are checked by an
// independent reader and writer.
struct FakeWsFrame {
    std::uint64_t seq_id = 0;
    std::uint64_t log_id = 0;
    std::int64_t service = 0;
    std::int64_t method = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> payload;
    std::optional<std::string> log_id_new;
    std::optional<std::string> header(const std::string& key) const;
};
std::string fake_encode_frame(const FakeWsFrame& frame);
std::optional<FakeWsFrame> fake_decode_frame(const std::string& bytes);

class FakeFeishu {
public:
    struct Reply {
        int status = 200;
        std::string body;                    // JSON text (or raw bytes for resources)
        std::chrono::milliseconds delay{0};  // real time before the answer
    };
    struct Request {
        std::string method;
        std::string path;   // after /open-apis (or the endpoint's own path)
        std::string query;
        std::string authorization;
        std::string body;
        std::chrono::steady_clock::time_point at;
    };
    struct Message {
        std::string message_id;
        std::string msg_type;
        std::string content;  // the `content` text as sent (decoded from the request JSON)
        bool deleted = false;
    };
    struct Upload {
        std::string kind;  // "image" or "file"
        std::map<std::string, std::string> fields;
        std::string file_name;
        std::string file_content_type;
        std::string data;
    };
    // A frame the client sent on the long connection.
    struct Received {
        FakeWsFrame frame;
        std::chrono::steady_clock::time_point at;
    };

    FakeFeishu();
    ~FakeFeishu();
    FakeFeishu(const FakeFeishu&) = delete;
    FakeFeishu& operator=(const FakeFeishu&) = delete;

    // "http://127.0.0.1:<port>": the host to give the adapter.
    std::string origin() const;

    // One-shot replies per route, in order, before the default answer. Routes are named by method
    // and path pattern: "POST /auth/v3/tenant_access_token/internal", "GET /bot/v3/info",
    // "POST /im/v1/messages", "PUT /im/v1/messages/:id", "PATCH /im/v1/messages/:id",
    // "DELETE /im/v1/messages/:id", "GET /im/v1/messages/:id/resources/:key", "POST /im/v1/images",
    // "POST /im/v1/files", "GET /contact/v3/users/:id", "GET /im/v1/chats/:id",
    // "POST /callback/ws/endpoint".
    void script(const std::string& route, std::vector<Reply> replies);
    // The token's `expire` in its default reply (none: left out).
    void set_token_expire(std::optional<long long> seconds);
    // Answers the next request of `route` with 401 (or a reply of code 99991663 when `code`).
    void reject_token_once(const std::string& route, bool code = false);
    std::size_t token_requests() const;
    std::string current_token() const;

    void set_bot(std::string app_name, std::string open_id);
    void set_user(std::string open_id, std::string json_user_object);
    void set_chat(std::string chat_id, std::string name);
    void set_resource(std::string key, std::string data, std::string content_type);

    std::vector<Request> requests() const;
    std::vector<Request> requests_to(const std::string& route) const;
    std::vector<Message> messages(const std::string& chat_id) const;
    std::optional<Message> message(const std::string& message_id) const;
    std::vector<Upload> uploads() const;

    // ---- Long connection ----
    // The WebSocket URL the endpoint hands out carries a ticket in its query.
    std::string ws_url() const;
    // Connections accepted so far, and when.
    std::vector<std::chrono::steady_clock::time_point> connections() const;
    // Waits (real time) until at least `n` connections were accepted.
    bool wait_connections(std::size_t n, std::chrono::milliseconds timeout) const;
    bool connected() const;
    // Sends to the current connection; false without one.
    bool send_frame(const FakeWsFrame& frame);
    bool send_raw(std::string bytes);
    bool send_ping_frame(std::uint64_t seq_id);
    // A data frame of type "event" with this payload; extra headers follow "type".
    bool send_event(std::uint64_t seq_id, std::string payload,
                    std::vector<std::pair<std::string, std::string>> extra_headers = {});
    // While silent the fake reads nothing: it records no frames and answers no WebSocket pings.
    void set_silent(bool silent);
    // Closes the current connection with a close frame.
    void close_connection();
    // Cuts the current connection without a close frame.
    void drop_connection();
    // Frames received, in arrival order (pongs and acknowledgements alike).
    std::vector<Received> received() const;
    bool wait_received(std::size_t n, std::chrono::milliseconds timeout) const;
    // Close frames the client sent (each ends a connection's read).
    std::size_t client_closes() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace pm::fakes
