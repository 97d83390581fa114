/*
 * Runs the bridge script in a real Node.js child process and talks to it over loopback HTTP. The
 * constructor picks a port, spawns the child and polls it until it answers; after that a test
 * posts messages in and reads the received requests back, either over HTTP or from the log file. A
 * failed start is reported as a test failure, not an exception, so an object may exist without a
 * child and its methods allow for that. The destructor kills and reaps whatever was started.
 */
#include "fakes/plugin_bridge_standin.hpp"

#include "core/process_cmd.hpp"
#include "net/loopback_client.hpp"
#include "pm/json_read.hpp"
#include "sidecar/manager.hpp"
#include "sidecar/spawn.hpp"
#include "support/temp_home.hpp"
#include "support/sidecar_ports.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/wait.h>
#include <thread>

namespace pm::fakes {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The error_code overload keeps a filesystem error from throwing; it simply counts as not staged.
// The fallback path is returned unchecked.
fs::path plugin_bridge_script() {
    auto staged = test::build_dir() / "Resources" / "plugin-bridge-dist.mjs";
    std::error_code ec;
    if (fs::exists(staged, ec)) return staged;
    return test::source_dir() / "resources" / "plugin-bridge-dist.mjs";
}

std::uint16_t plugin_bridge_test_port() {
    // The manager and its mutex are shared by the whole process, so fakes created on several
    // threads take their ports one at a time. 0 means that no port could be had.
    static std::mutex mutex;
    static sidecar::SidecarManager ports(pm::test::sidecar_ports());
    std::lock_guard lock(mutex);
    auto port = ports.allocate_port();
    return port ? *port : 0;
}

std::vector<Json> read_plugin_bridge_log(const fs::path& log, std::string_view kind) {
    std::vector<Json> lines;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        auto parsed = parse_json(line);
        // Lines that are not JSON objects are skipped, so a last line still being written does no
        // harm. A log that does not exist gives an empty list.
        if (!parsed || !parsed->is_object()) continue;
        if (!kind.empty() && parsed->value("kind", "") != kind) continue;
        lines.push_back(std::move(*parsed));
    }
    return lines;
}

std::vector<Json> plugin_bridge_requests(const fs::path& log, std::string_view path) {
    std::vector<Json> out;
    for (auto& line : read_plugin_bridge_log(log, "request"))
        if (line.value("path", "") == path) out.push_back(std::move(line));
    return out;
}

struct StandinPluginBridge::Impl {
    // Empty until the spawn has succeeded, and kept after kill().
    std::optional<core::ChildTree> child;
    std::uint16_t port = 0;
    bool reaped = false;
};

StandinPluginBridge::StandinPluginBridge(StandinBridgeOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->port = plugin_bridge_test_port();
    auto node = sidecar::find_node_executable_inner(sidecar::resource_dir(), core::system_binary::ProgramSearch());
    if (!node) {
        ADD_FAILURE() << "no Node.js for the plugin bridge stand-in";
        return;
    }
    core::ChildSpawnOptions spawn;
    spawn.argv = {node->string(), plugin_bridge_script().string(), "--brantovo-sidecar", "--plugin-dir",
                  options.plugin_dir.string(), "--port", std::to_string(impl_->port), "--appcore-port",
                  std::to_string(options.management_port), "--bot-id", options.bot_id};
    spawn.env.set("PELLOMARIX_STANDIN_TEST", "1");
    spawn.env.set("BRIDGE_PLUGIN_CONFIG", options.plugin_config.dump());
    if (!options.log_file.empty()) spawn.env.set("PELLOMARIX_STANDIN_BRIDGE_LOG", options.log_file.string());
    spawn.null_unpiped = true;
    auto child = core::ChildTree::spawn(spawn);
    if (!child) {
        ADD_FAILURE() << "plugin bridge stand-in did not start: " << child.error();
        return;
    }
    // Stored before the health wait, so that a bridge which never answers is still killed by the
    // destructor.
    impl_->child.emplace(std::move(*child));
    net::LoopbackClient client;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto reply = client.request_blocking(impl_->port, "GET", "/health", {}, {}, 2s);
        // Any answer below 500 shows that the server is up, even a 404; a failed connection or a
        // 5xx is tried again after 20 ms.
        if (reply && reply->status < 500) return;
        std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "plugin bridge stand-in on port " << impl_->port << " never answered /health";
}

StandinPluginBridge::~StandinPluginBridge() { kill(); }

std::uint16_t StandinPluginBridge::port() const { return impl_->port; }
pid_t StandinPluginBridge::pid() const { return impl_->child ? impl_->child->pid() : 0; }

Json StandinPluginBridge::inbound(const Json& message) const { return inbound_text(message.dump()); }

Json StandinPluginBridge::inbound_text(std::string message) const {
    net::LoopbackClient client;
    auto reply = client.request_blocking(impl_->port, "POST", "/__test/inbound", {{"Content-Type", "application/json"}},
                                         std::move(message), 30s);
    // Status 0 marks an answer that is not the bridge's own: the body is then the transport error,
    // or below, the raw text that did not parse.
    if (!reply) return Json{{"status", 0}, {"body", reply.error()}};
    auto parsed = parse_json(reply->body);
    return parsed ? *parsed : Json{{"status", 0}, {"body", reply->body}};
}

std::vector<Json> StandinPluginBridge::requests() const {
    net::LoopbackClient client;
    auto reply = client.request_blocking(impl_->port, "GET", "/__test/requests", {}, {}, 10s);
    // An empty list also stands for a failed call or an answer that is not an array.
    if (!reply) return {};
    auto parsed = parse_json(reply->body);
    if (!parsed || !parsed->is_array()) return {};
    return parsed->get<std::vector<Json>>();
}

void StandinPluginBridge::kill() {
    // Once reaped, the pid may belong to another process, so a second call, such as the
    // destructor's after an explicit kill(), must do nothing.
    if (!impl_->child || impl_->reaped) return;
    const pid_t pid = impl_->child->pid();
    (void)impl_->child->terminate_forced();
    int status = 0;
    // Blocks until the child has gone, so no zombie is left; a wait interrupted by a signal is
    // resumed, and any other error ends it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    impl_->reaped = true;
}

} // namespace pm::fakes
