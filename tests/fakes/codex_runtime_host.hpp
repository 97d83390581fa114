// A loopback fake of the managed Codex runtime download host, over HTTPS with the test PKI:
// documents (manifests, .sig files, archives) served by path, with or without Content-Length,
// slowly in pieces, or as a redirect; every request's path is recorded.
#pragma once
#include "support/test_pki.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pm::fakes {

class FakeCodexRuntimeHost {
public:
    struct Document {
        Document() = default;
        Document(int status_, std::string body_, bool content_length_ = true, std::chrono::milliseconds pause_ = {},
                 std::size_t piece_ = 65536, std::optional<std::string> location_ = std::nullopt)
            : status(status_), body(std::move(body_)), content_length(content_length_), pause(pause_), piece(piece_),
              location(std::move(location_)) {}
        int status = 200;
        std::string body;
        bool content_length = true;             // false: chunked, no Content-Length
        std::chrono::milliseconds pause{0};     // between pieces of `piece` bytes
        std::size_t piece = 65536;
        std::optional<std::string> location;    // a redirect's target
    };
    explicit FakeCodexRuntimeHost(const test::TestPki& pki);
    ~FakeCodexRuntimeHost();
    FakeCodexRuntimeHost(const FakeCodexRuntimeHost&) = delete;
    FakeCodexRuntimeHost& operator=(const FakeCodexRuntimeHost&) = delete;

    // "https://localhost:<port>"
    std::string origin() const;
    void serve(const std::string& path, Document document);
    // Bytes of `size` generated on the fly (not held), for large artifacts.
    void serve_generated(const std::string& path, std::uint64_t size, bool content_length = true);
    std::vector<std::string> requests() const;
    std::size_t request_count(const std::string& path) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The generated artifact's byte at `offset`, so a test can hash and sign the same bytes.
char generated_byte(std::uint64_t offset);

} // namespace pm::fakes
