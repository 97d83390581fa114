// A loopback fake of a model provider's HTTP API: each path answers the status and body a test
// gives it (404 otherwise), and every request is recorded with its headers.
#pragma once
#include "net/http_types.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pm::fakes {

class FakeModelProvider {
public:
    struct Seen {
        std::string method;
        std::string target;
        net::Headers headers;
    };

    FakeModelProvider();
    ~FakeModelProvider();
    FakeModelProvider(const FakeModelProvider&) = delete;
    FakeModelProvider& operator=(const FakeModelProvider&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>"
    std::string base_url() const;
    void serve(std::string path, int status, std::string body, std::string content_type = "application/json");
    std::vector<Seen> requests() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace pm::fakes
