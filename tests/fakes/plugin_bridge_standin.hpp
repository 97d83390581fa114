// Test launcher of the plugin bridge in test mode (resources/plugin-bridge-dist.mjs with
// PELLOMARIX_STANDIN_TEST=1): a loopback chat platform speaking the bridge's routes. Each one runs
// as the leader of its own process group, so kills reach it for real. Its modes come from the
// "standin" member of the plugin configuration (see the script's header).
#pragma once
#include "pm/json.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace pm::fakes {

// The staged bridge script (build/Resources), else the source tree's.
std::filesystem::path plugin_bridge_script();

// A port of this test process's own sidecar range that was free a moment ago.
std::uint16_t plugin_bridge_test_port();

// The JSON lines of a bridge log (PELLOMARIX_STANDIN_BRIDGE_LOG), of every kind or one kind.
std::vector<Json> read_plugin_bridge_log(const std::filesystem::path& log, std::string_view kind = {});
// The request lines of a log for one path.
std::vector<Json> plugin_bridge_requests(const std::filesystem::path& log, std::string_view path);

struct StandinBridgeOptions {
    std::string bot_id = "bot-1";
    std::filesystem::path plugin_dir;   // none: the bridge's temporary folder
    Json plugin_config = Json::object();
    std::uint16_t management_port = 0;
    std::filesystem::path log_file;     // empty: no log
};

class StandinPluginBridge {
public:
    // Starts the bridge and waits for its /health (fails the test after 20 s).
    explicit StandinPluginBridge(StandinBridgeOptions options);
    ~StandinPluginBridge();
    StandinPluginBridge(const StandinPluginBridge&) = delete;
    StandinPluginBridge& operator=(const StandinPluginBridge&) = delete;

    std::uint16_t port() const;
    pid_t pid() const;
    // POST /__test/inbound: the management route's {status, body}.
    Json inbound(const Json& message) const;
    // The same with the message already serialised (sent without another copy).
    Json inbound_text(std::string message) const;
    // GET /__test/requests: {kind, method, path, body} of each request so far.
    std::vector<Json> requests() const;
    // SIGKILL to its group, then reaped.
    void kill();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace pm::fakes
