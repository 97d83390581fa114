// commands/runtime_detection.hpp: which agent runtimes the user can choose: the built-in one and
// the `claude`, `codex` and `gemini` command-line tools. Reading a tool's version means running
// it, so answers are cached for 30 s (program time) and concurrent callers share one detection.
#pragma once
#include "core/system_binary.hpp"
#include "net/proxy_rules.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pm::sidecar {
class SpawnGate;
}

namespace pm::commands {

struct RuntimeDetectionResult {
    bool installed = false;
    std::optional<std::string> version;
    std::optional<std::string> path;
    bool operator==(const RuntimeDetectionResult&) const = default;
};

// runtime id -> record; always the four ids builtin, claude-code, codex, gemini.
using RuntimeDetectionMap = std::map<std::string, RuntimeDetectionResult>;

inline constexpr std::string_view kBuiltinRuntimeVersion = "0.4.4";

// One per process, shared by every call of cmd_detect_runtimes.
struct RuntimeDetectionState {
    // The gate each "--version" probe is started under; unset: none.
    std::shared_ptr<sidecar::SpawnGate> spawn_gate;
    // Where the tools are looked for.
    core::system_binary::ProgramSearch programs;
    // The data folder whose config.json names the probes' proxy; none when no home is known.
    std::optional<std::filesystem::path> data_dir;
    // The proxy variables the program was started with, which the probes inherit.
    net::ProxyVariables proxy_variables;
    std::mutex mutex;
    std::condition_variable detected;
    std::optional<RuntimeDetectionMap> cache;
    std::chrono::steady_clock::time_point stamp;   // program time (runtime::now) of the caching call's start
    bool in_flight = false;
};

// What one detection uses: the tool search, the proxy's data folder (none: no home is known), the
// gate each probe starts under (none: no gate) and the program's proxy variables.
struct RuntimeProbes {
    core::system_binary::ProgramSearch programs;
    std::optional<std::filesystem::path> data_dir;
    sidecar::SpawnGate* gate = nullptr;
    net::ProxyVariables proxy_variables;
};

// A fresh detection, cache untouched.
RuntimeDetectionMap run_runtime_detection(const RuntimeProbes& probes);
// The cached, single-flight entry point. Blocking: call it on the blocking pool. `detect` is the
// detection itself (tests replace it); none: run_runtime_detection with the state's search, data
// folder and gate.
RuntimeDetectionMap detect_runtimes_blocking(RuntimeDetectionState& state,
                                             const std::function<RuntimeDetectionMap()>& detect = {});
// One tool: found on the augmented PATH, version from "<tool> --version" within 2 s.
RuntimeDetectionResult detect_cli(std::string_view executable, const RuntimeProbes& probes);
// The printed version, trimmed of Unicode white space (may be empty, may span lines).
std::string detect_cli_version(std::string_view stdout_text);

} // namespace pm::commands
