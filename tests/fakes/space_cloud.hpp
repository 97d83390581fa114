// A loopback fake of the Dazo Zerer cloud over TLS. Every route answers in the service's envelope
// ({"success":true,"data":...}); tests script any route's reply (status, body, delay, redirect,
// raw bytes, a hook run before answering) and read back each request with its headers and its
// multipart parts. Routes with a default reply: POST /api/auth/desktop/start, GET
// /api/auth/desktop/poll (pending), POST /api/auth/desktop/ack, GET /api/me, POST /api/logout,
// POST /api/me/profile, PATCH /api/spaces/<id>, GET /api/avatar-presets, POST /api/devices/upsert,
// POST /api/registered-agents/me/device-presence, GET /api/registered-agents/me/dispatches, the
// two ACK routes; registration, PATCH, revoke and avatar of agents answer only when scripted.
// The Issue world answers unless scripted: Issues, comments, assignees and Goals of a Space, the
// change routes (status, comment, claim, close, complete, cancel-claim, PATCH), claims' local
// tasks, attachment uploads and downloads (GET /api/attachments/<id>/download: the bytes
// "attachment <id>" with a Content-Disposition naming "<id>.txt"), skill uploads (POST
// /api/spaces/<segment>/skills) and revisions (POST /api/skills/<id>/revisions). A skill's
// GET /api/skills/<id>/package.zip answers only when scripted.
// Deliveries are fed per agent token and leave once acknowledged.
#pragma once
#include "support/test_pki.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pm::fakes {

class FakeSpaceCloud {
public:
    struct Reply {
        int status = 200;
        std::string body;                         // sent as is
        std::string content_type = "application/json";
        std::chrono::milliseconds delay{0};       // real time, before answering
        std::optional<std::string> location;      // a redirect: Location header
        std::function<void()> before_reply;       // runs on the fake's thread first
        std::vector<std::pair<std::string, std::string>> headers;  // added to the answer
    };
    // {"success":true,"data":<data_json>}
    static Reply data(std::string data_json, int status = 200);
    // {"success":false,"error":...,"code":...}
    static Reply failure(int status, std::string error, std::string code = {});

    struct Part {
        std::string name;
        std::optional<std::string> filename;
        std::optional<std::string> content_type;
        std::string data;
    };
    struct Request {
        std::string method;
        std::string path;    // without the query
        std::string target;  // with it
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::vector<Part> parts;  // multipart/form-data bodies, in order
        std::optional<std::string> header(std::string_view name) const;
        const Part* part(std::string_view name) const;
    };

    // TLS with the PKI's server certificate on 127.0.0.1 (or `bind_address`).
    explicit FakeSpaceCloud(const test::TestPki& pki, std::string bind_address = "127.0.0.1");
    ~FakeSpaceCloud();
    FakeSpaceCloud(const FakeSpaceCloud&) = delete;
    FakeSpaceCloud& operator=(const FakeSpaceCloud&) = delete;

    // https://127.0.0.1:<port>
    std::string base_url() const;
    uint16_t port() const;
    // Replaces the reply of "METHOD path" (path without query; a path ending in "/" matches as a
    // prefix) until scripted again.
    void script(std::string method, std::string path, Reply reply);
    std::vector<Request> requests() const;
    std::vector<Request> requests_to(std::string_view method, std::string_view path) const;
    // Waits (real time, at most `ms`) until that many requests reached "METHOD path".
    bool wait_for(std::string_view method, std::string_view path, std::size_t count, int ms = 5000) const;

    // The next `count` requests to "METHOD path" (matched as `script` matches) get `reply`, before
    // any scripted or fed answer.
    void fail_next(std::string method, std::string path, std::size_t count, Reply reply);

    // ---- Deliveries of registered agents, by bearer token ----
    // `package_json` is the poll data without `items` (protocolVersion, space, registeredAgent, poll).
    // A fed token answers GET /api/registered-agents/me/deliveries with its pending items.
    void feed_deliveries(std::string token, std::string package_json);
    // Appends one item ({"delivery":{"id":...},...}); it stays pending until acknowledged.
    void add_delivery_item(std::string token, std::string item_json);
    std::size_t pending_delivery_count(const std::string& token) const;
    // Called on the fake's thread as each delivery ACK arrives: was its receipt on disk?
    void set_ack_probe(std::function<bool(const std::string& delivery_id)> probe);
    struct Ack {
        std::string delivery_id;
        std::string token;
        std::string body;
        bool receipt_on_disk = false;
        bool accepted = false;
    };
    std::vector<Ack> acks() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The account data /api/me answers by default.
std::string default_me_data_json();

} // namespace pm::fakes
