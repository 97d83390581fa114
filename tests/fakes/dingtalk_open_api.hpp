// A loopback fake of the DingTalk open API and its stream mode. Routes: the access-token route
// (counting calls), the stream registration (answering ws://127.0.0.1:<port>/connect and a
// one-time ticket), the robot message routes and the AI card routes, which check the
// "x-acs-dingtalk-access-token" header. Switches make a route answer 401 once, 500 or 204, or
// leave "endpoint" or "ticket" out. The WebSocket needs the ticket; it sends the frames a test
// queues, records the text frames it receives in order, and can close, drop the connection or go
// silent (read nothing more, so the client's pings go unanswered). It can send the stream's SYSTEM
// pings at a period ("sys-ping-<n>" their message ids), whose replies are recorded as any frame.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::fakes {

class FakeDingtalkApi {
public:
    struct Request {
        std::string method;
        std::string path;
        std::string body;
        std::string token;  // the x-acs-dingtalk-access-token header, "" when absent
        std::chrono::steady_clock::time_point at;
    };
    // What a route answers next (one call each, in order), before its normal answer.
    struct Scripted {
        int status = 500;
        std::string body = R"({"code":"ServerError","message":"scripted failure"})";
    };

    FakeDingtalkApi(std::string client_id = "ding-client-1234", std::string client_secret = "ding-secret-xyz");
    ~FakeDingtalkApi();
    FakeDingtalkApi(const FakeDingtalkApi&) = delete;
    FakeDingtalkApi& operator=(const FakeDingtalkApi&) = delete;

    std::string base_url() const;

    // ---- Token ----
    void set_expire_in(std::optional<std::int64_t> seconds);  // none: "expireIn" left out
    void set_token_delay(std::chrono::milliseconds delay);     // real time
    int token_requests() const;
    std::string current_token() const;
    // The next answers of a path ("/v1.0/oauth2/accessToken", "/v1.0/robot/groupMessages/send", ...).
    void script(std::string path, Scripted reply);
    // The next authenticated call answers 401 (whatever its token), once per call of this.
    void reject_next_token();

    // ---- Stream ----
    void omit_endpoint(bool omit);
    void omit_ticket(bool omit);
    // Frames queued before a connection are sent once it opens.
    void queue_frame(std::string frame_json);
    void close_connection();
    void drop_connection();
    // Applies to the current connection (after its next received frame) and to later ones.
    void go_silent(bool silent);
    // A SYSTEM ping to every connection each `every` (real time; zero: none), the first one
    // period after this call.
    void send_system_pings(std::chrono::milliseconds every);
    // The message ids of the SYSTEM pings sent so far, in order.
    std::vector<std::string> system_pings() const;
    int connections() const;
    bool connected() const;
    // Text frames received from the client, across connections, in order.
    std::vector<std::string> received() const;
    // Times at which each registration arrived.
    std::vector<std::chrono::steady_clock::time_point> registrations() const;

    std::vector<Request> requests() const;
    std::vector<Request> requests(std::string_view path) const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace pm::fakes
