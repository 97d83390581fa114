// A loopback fake of the host that publishes the public model-price table: one JSON file with an
// entity tag, conditional requests answered 304, every request recorded. It also answers
// absolute-form targets ("GET http://host/path"), so it can be configured as the HTTP proxy in
// front of itself and a test can see that a client went through a proxy.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pm::fakes {

class FakeModelPriceTable {
public:
    static constexpr const char* kPath = "/BerriAI/litellm/main/model_prices_and_context_window.json";
    // The same table sent with chunked transfer coding and no Content-Length.
    static constexpr const char* kChunkedPath = "/chunked/model_prices_and_context_window.json";

    struct Table {
        std::string body = "{}";
        std::optional<std::string> etag;   // sent as ETag; If-None-Match equal to it gets 304
        int status = 200;                  // other than 2xx: that status with a short text body
    };
    struct Seen {
        std::string target;                // as sent: a path, or an absolute URL through a proxy
        std::optional<std::string> if_none_match;
        std::optional<std::string> user_agent;
    };

    FakeModelPriceTable();
    ~FakeModelPriceTable();
    FakeModelPriceTable(const FakeModelPriceTable&) = delete;
    FakeModelPriceTable& operator=(const FakeModelPriceTable&) = delete;

    std::uint16_t port() const;
    // http://127.0.0.1:<port><kPath>
    std::string url() const;
    void serve(Table table);
    std::vector<Seen> requests() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace pm::fakes
