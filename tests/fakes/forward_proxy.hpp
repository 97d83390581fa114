// A loopback fake of an HTTP forward proxy: absolute-form requests ("GET http://host/path") are
// answered by the proxy itself with the status a test sets (204 at first), as an upstream would
// through a real proxy; every target is recorded. Lets a test reach a made-up public name.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pm::fakes {

class FakeForwardProxy {
public:
    FakeForwardProxy();
    ~FakeForwardProxy();
    FakeForwardProxy(const FakeForwardProxy&) = delete;
    FakeForwardProxy& operator=(const FakeForwardProxy&) = delete;

    std::uint16_t port() const;
    void answer_with(int status);
    // "GET http://connectivity.test/generate_204", in arrival order.
    std::vector<std::string> seen() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace pm::fakes
