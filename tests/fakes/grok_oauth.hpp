// A loopback fake of xAI's sign-in service and API host over HTTPS with the test PKI: the OpenID
// discovery document, the device authorization request, the token endpoint (device grant and
// refresh alike) and the model list, whose replies are scripted in order (then a default
// answer); every request is recorded.
#pragma once
#include "support/test_pki.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace pm::fakes {

class FakeGrokOauth {
public:
    struct Reply {
        int status = 200;
        std::string body;
        std::chrono::milliseconds delay{0};  // real time before the answer
    };
    struct Request {
        std::string method;
        std::string path;
        std::string body;
        std::string authorization;  // the Authorization header, "" when absent
    };
    explicit FakeGrokOauth(const test::TestPki& pki);
    ~FakeGrokOauth();
    FakeGrokOauth(const FakeGrokOauth&) = delete;
    FakeGrokOauth& operator=(const FakeGrokOauth&) = delete;

    // "https://localhost:<port>"; the domain of every address it hands out is "localhost".
    std::string origin() const;
    void set_discovery(Reply reply);
    void set_device_code(Reply reply);
    // Token endpoint replies, one per request, in order.
    void script_token(std::vector<Reply> replies);
    // GET /v1/models replies, one per request, in order (then 200 with a list of two models).
    void script_models(std::vector<Reply> replies);
    // POST /v1/responses replies, one per request, in order (then 200).
    void script_responses(std::vector<Reply> replies);
    // A device-code reply pointing at this server, with these `expires_in` and `interval`.
    std::string device_code_body(long long expires_in, long long interval) const;
    // A successful token reply whose ID token names `email`.
    static std::string token_body(const std::string& access, const std::string& refresh, long long expires_in,
                                  const std::string& email);
    std::vector<Request> requests() const;
    std::size_t count(const std::string& path) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace pm::fakes
