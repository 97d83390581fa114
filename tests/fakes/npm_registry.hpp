// A loopback fake of the npm registry: every package folder under a fixture root is packed into
// a tarball at start and served with its document ("/<name>", scoped names as "/@scope%2fname")
// and its tarball, so the real npm installs from it when `npm_config_registry` names it.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace pm::fakes {

class FakeNpmRegistry {
public:
    // Packs each folder of `fixtures` that holds a package.json (`scratch` keeps the tarballs).
    FakeNpmRegistry(const std::filesystem::path& fixtures, const std::filesystem::path& scratch);
    ~FakeNpmRegistry();
    FakeNpmRegistry(const FakeNpmRegistry&) = delete;
    FakeNpmRegistry& operator=(const FakeNpmRegistry&) = delete;

    // http://127.0.0.1:<port>/
    std::string registry_url() const;
    // "GET <path>" of every request, in arrival order.
    std::vector<std::string> requests() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace pm::fakes
