/*
 * Finds command-line agent tools by searching for each program and running it, and shares the
 * answer between callers. detect_runtimes_blocking is the way in: it returns a fresh cached map,
 * waits for a detection already in flight, or runs one itself. A detection calls detect_cli for
 * each tool, which starts a child process and reads its output. The cache, its stamp and the
 * in-flight flag live in RuntimeDetectionState and are touched only under its mutex.
 */
#include "commands/runtime_detection.hpp"

#include "bridges/proxy_config.hpp"
#include "core/perf_trace.hpp"
#include "core/process_cmd.hpp"
#include "core/system_binary.hpp"
#include "core/utils/file_io.hpp"
#include "core/utils/unicode_text.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/shutdown.hpp"

#include <algorithm>
#include <sys/wait.h>

namespace pm::commands {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::PerfTrace;
using core::PerfTraceKind;

namespace {

// Tool run limits are real time: a tool that hangs costs the user real seconds.
constexpr auto kToolLimit = 2000ms;
constexpr auto kPollInterval = 25ms;
constexpr auto kCacheFor = 30s;

// A count marks a finished step and sets the status to "ok"; the start and join events pass none.
void perf(std::string phase, std::optional<std::chrono::steady_clock::duration> took = std::nullopt,
          std::optional<std::size_t> count = std::nullopt) {
    PerfTrace trace(PerfTraceKind::Runtime, std::move(phase));
    if (took) trace.duration_ms = std::chrono::duration<double, std::milli>(*took).count();
    if (count) {
        trace.status = "ok";
        trace.count = *count;
    }
    core::emit_perf_trace(trace);
}

// "<path> --version" with stdout piped, stdin and stderr on /dev/null, in its own process group.
std::optional<core::ChildTree> spawn_version_probe(const fs::path& program, const RuntimeProbes& probes) {
    // Declared outside the branch because options.permit points into it: the permit must outlive
    // the spawn call below. A gate that refuses a permit ends the probe before any process starts.
    std::optional<sidecar::LifecycleSpawnPermit> permit;
    if (probes.gate) {
        auto taken = probes.gate->begin_spawn_permit();
        if (!taken) return std::nullopt;
        permit.emplace(std::move(*taken));
    }
    core::ChildSpawnOptions options;
    bridges::apply_to_subprocess(probes.data_dir, probes.proxy_variables, options.env);
    options.argv = {program.string(), "--version"};
    options.pipe_stdout = true;
    options.null_unpiped = true;
    if (permit) options.permit = &*permit;
    auto child = core::ChildTree::spawn(options);
    if (!child) return std::nullopt;
    return std::move(*child);
}

std::optional<std::string> read_version(const fs::path& program, const RuntimeProbes& probes) {
    auto started = std::chrono::steady_clock::now();
    auto child = spawn_version_probe(program, probes);
    if (!child) return std::nullopt;
    // Time spent starting the child counts against the limit: a 300 ms spawn leaves 1700 ms to
    // wait. If the spawn used up more than the limit, the value is negative and is raised to 0
    // below.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kToolLimit - (std::chrono::steady_clock::now() - started));
    // Anything the tool left running in its group goes with it.
    auto status = child->wait_then_end_group(std::max(left, 0ms), kPollInterval);
    if (!status) return std::nullopt;
    auto text = core::utils::read_up_to(child->stdout_fd());
    if (!text) return std::nullopt;
    // A tool killed by a signal or leaving with a non-zero code gives no version, even if it
    // printed something.
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
    if (!core::text::is_valid_utf8(*text)) return std::nullopt;
    return detect_cli_version(*text);
}

} // namespace

std::string detect_cli_version(std::string_view stdout_text) { return std::string(core::text::trim(stdout_text)); }

RuntimeDetectionResult detect_cli(std::string_view executable, const RuntimeProbes& probes) {
    auto found = probes.programs.find(executable);
    // A program that is not found gives the default record, not installed. One that is found stays
    // installed with its path even when read_version fails; only the version is then unset.
    if (!found) return {};
    RuntimeDetectionResult result;
    result.installed = true;
    result.path = core::text::to_valid_utf8(found->string());
    result.version = read_version(*found, probes);
    return result;
}

RuntimeDetectionMap run_runtime_detection(const RuntimeProbes& probes) {
    RuntimeDetectionMap map;
    map["builtin"] = RuntimeDetectionResult{true, std::string(kBuiltinRuntimeVersion), std::nullopt};
    map["claude-code"] = detect_cli("claude", probes);
    map["codex"] = detect_cli("codex", probes);
    map["gemini"] = detect_cli("gemini", probes);
    return map;
}

RuntimeDetectionMap detect_runtimes_blocking(RuntimeDetectionState& state,
                                             const std::function<RuntimeDetectionMap()>& given) {
    const RuntimeProbes probes{state.programs, state.data_dir, state.spawn_gate.get(), state.proxy_variables};
    auto detect = [&] { return given ? given() : run_runtime_detection(probes); };
    auto t0 = runtime::now();
    bool joiner = false;
    {
        std::unique_lock lock(state.mutex);
        // The age is measured in program time, while the perf durations use the steady clock. An
        // age of exactly 30 s is already too old.
        if (state.cache && t0 - state.stamp < kCacheFor) {
            auto copy = *state.cache;
            lock.unlock();
            perf("detect_cache_hit", std::nullopt, copy.size());
            return copy;
        }
        // Reading and setting the flag under one lock picks a single detector: the first caller
        // reads false and goes on to detect, later ones read true and join.
        joiner = state.in_flight;
        state.in_flight = true;
    }
    auto t1 = std::chrono::steady_clock::now();

    if (joiner) {
        perf("detect_join");
        std::unique_lock lock(state.mutex);
        state.detected.wait(lock, [&] { return !state.in_flight; });
        // The cache is still empty here if the detection threw and none had succeeded before; the
        // joiner then detects for itself.
        auto map = state.cache ? *state.cache : detect();
        lock.unlock();
        perf("detect_join_done", std::chrono::steady_clock::now() - t1, map.size());
        return map;
    }

    // Whatever happens, the flag clears and the joiners wake; else every later call waits forever.
    struct ClearInFlight {
        RuntimeDetectionState& state;
        std::optional<RuntimeDetectionMap> result;
        std::chrono::steady_clock::time_point stamp;
        ~ClearInFlight() {
            std::lock_guard lock(state.mutex);
            // An unset result means detect() threw, so the earlier cache and stamp stay as they
            // were.
            if (result) {
                state.cache = std::move(result);
                state.stamp = stamp;
            }
            state.in_flight = false;
            state.detected.notify_all();
        }
    };
    // Must exist before detect() runs, so that its destructor also runs when an exception leaves
    // this function.
    ClearInFlight clear{state, std::nullopt, {}};
    perf("detect_start");
    auto map = detect();
    perf("detect_done", std::chrono::steady_clock::now() - t1, map.size());
    // Stored, cleared and announced in one critical section, stamped with this call's start.
    clear.result = map;
    // The detection's own duration uses up cache time: one that took 4 s is served for about 26 s
    // more.
    clear.stamp = t0;
    return map;
}

} // namespace pm::commands
