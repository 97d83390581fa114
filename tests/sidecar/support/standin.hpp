// Helpers for tests that run the stand-in agent runtime: its test controls as scoped environment
// variables, a kill table of the test's own, its request log, and a direct start of the script.
#pragma once
#include "core/logger.hpp"
#include "pm/ids.hpp"
#include "pm/json.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/spawn.hpp"
#include "support/port_claim.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pm::test {

// The stand-in's test switch, its log file and a kill table that only matches this test.
class StandinEnv {
public:
    explicit StandinEnv(const std::filesystem::path& dir)
        : log_(dir / "standin-log.jsonl"), marker_("pm-test-marker-" + uuid_v4()) {
        env_.set("PELLOMARIX_STANDIN_TEST", "1");
        env_.set("PELLOMARIX_STANDIN_LOG", log_.string());
        nlohmann::json table = {{"patterns", {marker_}}, {"installRoots", nlohmann::json::array()}};
        env_.set("PELLOMARIX_TEST_KILL_TABLE", table.dump());
    }
    void control(const std::string& name, const std::string& value) { env_.set("PELLOMARIX_STANDIN_" + name, value); }
    void clear(const std::string& name) { env_.unset("PELLOMARIX_STANDIN_" + name); }
    const std::string& marker() const { return marker_; }
    const std::filesystem::path& log_path() const { return log_; }

    // Every entry the stand-ins have written so far.
    std::vector<nlohmann::json> entries() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(log_);
        std::string line;
        while (std::getline(in, line)) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_discarded()) out.push_back(std::move(j));
        }
        return out;
    }
    std::vector<nlohmann::json> entries_of(const std::string& kind) const {
        std::vector<nlohmann::json> out;
        for (auto& e : entries())
            if (e.value("kind", "") == kind) out.push_back(e);
        return out;
    }
    // The start entry of the process listening on `port` (waits briefly for it to be written).
    std::optional<nlohmann::json> start_on_port(std::uint16_t port) const {
        for (int i = 0; i < 200; ++i) {
            for (auto& e : entries_of("start"))
                if (e.value("port", 0) == port) return e;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

private:
    ScopedEnv env_;
    std::filesystem::path log_;
    std::string marker_;
};

// The staged Resources folder of the build (node and the stand-in script).
inline std::filesystem::path staged_resources() { return build_dir() / "Resources"; }

// Captures the unified log's diagnostic lines for the test's lifetime.
class LogCapture {
public:
    LogCapture() {
        core::set_diagnostic_sink([this](core::LogLevel level, std::string_view message) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(level, std::string(message));
        });
    }
    ~LogCapture() { core::set_diagnostic_sink(nullptr); }
    std::vector<std::pair<core::LogLevel, std::string>> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Lines that contain `needle`.
    std::vector<std::pair<core::LogLevel, std::string>> containing(const std::string& needle) const {
        std::vector<std::pair<core::LogLevel, std::string>> out;
        for (auto& l : lines())
            if (l.second.find(needle) != std::string::npos) out.push_back(l);
        return out;
    }
    bool has(const std::string& needle) const { return !containing(needle).empty(); }
    // Waits (real time) until a line contains `needle`.
    bool wait_for(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (has(needle)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<core::LogLevel, std::string>> lines_;
};

// Starts the stand-in script directly (no registry) on `port` with the given role.
inline Result<core::ChildTree> start_standin_directly(std::uint16_t port, bool session_role = true) {
    sidecar::SidecarCommand command;
    command.program = sidecar::node_path_in_resources(staged_resources());
    sidecar::append_sidecar_entrypoint_args(command, staged_resources() / "server-dist.js", port, session_role);
    sidecar::set_working_dir_for_script(command, staged_resources() / "server-dist.js");
    return sidecar::spawn_sidecar_process(command);
}

// A free loopback port outside the sidecar rotation and below the ephemeral ports (which
// outgoing connections take), that no other test process on the machine has taken.
inline std::uint16_t free_test_port() {
    constexpr unsigned kFirst = 2000, kEnd = 10000;
    static std::mutex m;
    static unsigned next = kFirst + static_cast<unsigned>(::getpid()) % 800 * 10;
    std::lock_guard lock(m);
    for (unsigned i = 0; i < kEnd - kFirst; ++i) {
        auto p = static_cast<std::uint16_t>(next++);
        if (next >= kEnd) next = kFirst;
        if (sidecar::is_port_available(p) && claim_for_process("port-" + std::to_string(p))) return p;
    }
    return 0;
}

} // namespace pm::test
