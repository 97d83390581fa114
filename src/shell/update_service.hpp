// shell/update_service.hpp: the window shell's updater facility: a builder that gives a session
// for one check, download and install. The feed updater (shell/updater.hpp) is the real one; the
// recording one (shell/recording_plugins.hpp) serves tests.
#pragma once
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "shell/plugins.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pm::shell {

// What the builder sets before each check.
struct UpdaterOptions {
    std::string target;                                  // fills "{{target}}" of the endpoint
    std::chrono::milliseconds timeout{15000};            // whole request, manifest and archive alike
    std::optional<std::string> proxy;                    // proxy URL of both requests
};

using ChunkCallback = std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>;

class UpdateSession {
public:
    virtual ~UpdateSession() = default;
    // No update (none) or the offered release; errors have a display text.
    virtual runtime::awaitable<Result<std::optional<UpdateInfo>>> check() = 0;
    // The verified archive bytes.
    virtual runtime::awaitable<Result<std::string>> download(UpdateInfo update, ChunkCallback on_chunk) = 0;
    virtual runtime::awaitable<Result<void>> install(UpdateInfo update, std::string bytes) = 0;
};

class UpdateService {
public:
    virtual ~UpdateService() = default;
    virtual void configure(UpdaterSettings settings) = 0;
    // The configured endpoint (with "{{target}}" still in it).
    virtual std::string endpoint() const = 0;
    virtual Result<std::unique_ptr<UpdateSession>> build(const UpdaterOptions& options) = 0;
};

} // namespace pm::shell
