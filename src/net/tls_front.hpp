// net/tls_front.hpp: the TLS side of an HttpServer that serves https. It accepts TLS connections
// and relays each decrypted byte stream to the server's own plain listener on 127.0.0.1, so the
// request handling stays one code path for both.
#pragma once
#include "pm/result.hpp"
#include "runtime/runtime.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace pm::net {

class TlsFront {
public:
    // Listens on bind_address:port with the PEM certificate chain and key; relays to target_port.
    static Result<std::unique_ptr<TlsFront>> start(const std::string& bind_address, uint16_t port,
                                                   const std::filesystem::path& certificate_chain,
                                                   const std::filesystem::path& private_key, uint16_t target_port);
    ~TlsFront();
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;

    uint16_t port() const;
    // Stops accepting and cuts the relays.
    runtime::awaitable<void> stop();

    struct Impl;

private:
    explicit TlsFront(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

} // namespace pm::net
