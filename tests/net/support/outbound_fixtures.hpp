// Loopback stand-ins for the far side of outbound connections: an origin server (HTTP routes and
// a WebSocket echo, plain or TLS), an HTTP proxy (CONNECT and absolute-form requests) and a
// SOCKS5 proxy. Each runs on a thread of its own, binds 127.0.0.1 on an OS-chosen port, and
// whatever host a proxy is asked for, it connects to 127.0.0.1 at the requested port.
#pragma once
#include "support/test_pki.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pm::nettest {

using test::TestPki;

// Routes of the origin:
//   /echo              200, "method=<M>\n", "<lower-case name>: <value>\n" per header, "\n", body
//   /redirect/<n>      302 to /redirect/<n-1>; /redirect/0 answers 200 "landed"
//   /redirect-to/<c>?<absolute URL>   status <c> with that Location
//   /status/<n>        status n, body "status <n>"
//   /slow/<ms>         200 "slow" after ms milliseconds
//   /bytes/<n>         n bytes 'a'..'z' repeated, with Content-Length
//   /gated/<n>         chunked body of n chunks "chunk-<i>;"; chunk i waits until
//                      release_chunk() was called i times (at most 5 s)
//   a WebSocket upgrade at any path: echo, except the text messages
//       "close:<code>:<reason>"  the server closes with that code and reason
//       "silent"                 no answer
//       "ping-me"                the server sends a ping (pongs are counted)
//       "pong-me"                the server sends an unsolicited pong
//       "header:<name>"          answers that header of the upgrade request, or "<none>"
//   except an upgrade at /refuse (answered 403) and at /mute (never answered; dropped after 5 s)
class FakeOrigin {
public:
    // With a PKI: TLS with its server certificate.
    explicit FakeOrigin(const TestPki* tls = nullptr);
    ~FakeOrigin();
    FakeOrigin(const FakeOrigin&) = delete;
    FakeOrigin& operator=(const FakeOrigin&) = delete;

    uint16_t port() const;
    // "METHOD target" of every request in arrival order (upgrades too).
    std::vector<std::string> requests() const;
    void release_chunk();
    int pongs_seen() const;
    // The status code of each close frame a client sent, in order (0: a frame without one).
    std::vector<int> close_codes() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

class FakeProxy {
public:
    enum class Kind { http, socks5 };
    explicit FakeProxy(Kind kind);
    ~FakeProxy();
    FakeProxy(const FakeProxy&) = delete;
    FakeProxy& operator=(const FakeProxy&) = delete;

    uint16_t port() const;
    // "CONNECT host:port", "GET http://host:port/path" (first line of absolute-form requests),
    // "SOCKS name host:port" or "SOCKS ip 1.2.3.4:port".
    std::vector<std::string> seen() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Blocks until `pred` holds or `ms` pass; returns the last value of `pred`.
bool wait_until(const std::function<bool()>& pred, int ms = 5000);

} // namespace pm::nettest
