// Cold ensure-to-ready of a session sidecar (spawn, TCP health, readiness) against starting the
// same stand-in script directly and waiting for its port: the lower limit of any ensure.
#include "runtime/runtime.hpp"
#include "sidecar/agent_runtime.hpp"
#include "sidecar/health.hpp"
#include "sidecar/manager.hpp"
#include "sidecar/session_lifecycle.hpp"
#include "sidecar/shutdown.hpp"
#include "sidecar/spawn.hpp"
#include "support/temp_home.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace pm;

fs::path resources() { return pm::test::build_dir() / "Resources"; }

// The session sidecar through the supervisor: ensure, then release (which stops its group).
void BM_ColdEnsureToReady(benchmark::State& state) {
    pm::test::TempHome home;
    const auto workspace = home.path() / "ws";
    fs::create_directories(workspace);
    // One registry serves the whole run and is built before timing starts.
    auto registry = sidecar::create_sidecar_state();
    int n = 0;
    for (auto _ : state) {
        sidecar::EnsureRequest request;
        // A new id for each iteration keeps an ensure from matching the session of an earlier one,
        // which would no longer measure a cold start.
        request.session_id = "bench-" + std::to_string(n++);
        request.workspace_path = workspace.string();
        request.owner = sidecar::SidecarOwner::tab("bench-tab");
        auto ensured = sidecar::ensure_session_sidecar_with_runtime_identity_override(*registry, request);
        if (!ensured) {
            state.SkipWithError(ensured.error().c_str());
            break;
        }
        // Stopping the sidecar is left out of the measured time. The release names the same
        // session and owner as the ensure.
        state.PauseTiming();
        (void)sidecar::release_session_sidecar(*registry, request.session_id, request.owner);
        state.ResumeTiming();
    }
    // Drops this function's hold on the registry while the temporary home still exists.
    registry.reset();
}
// Wall time is needed because most of the wait is for another process, which this thread's CPU
// time would not show. The count is fixed at 10 because each iteration starts a real process.
BENCHMARK(BM_ColdEnsureToReady)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// Node.js running the same script, measured until its port accepts a connection.
void BM_DirectNodeStartToListening(benchmark::State& state) {
    std::uint16_t port = 47311;
    // Spawning takes a permit from this gate. One gate serves the whole run, while each permit
    // lasts until the end of its iteration.
    const auto gate = sidecar::SpawnGate::create();
    for (auto _ : state) {
        while (!sidecar::is_port_available(port)) ++port;
        sidecar::SidecarCommand command;
        command.program = sidecar::node_path_in_resources(resources());
        sidecar::append_sidecar_entrypoint_args(command, resources() / "server-dist.js", port, true);
        auto permit = gate->begin_spawn_permit();
        if (!permit) {
            state.SkipWithError(permit.error().c_str());
            break;
        }
        auto child = sidecar::spawn_sidecar_process(command, *permit);
        if (!child) {
            state.SkipWithError(child.error().c_str());
            break;
        }
        while (!sidecar::agent_runtime::tcp_connect_blocking(port, 100ms)) std::this_thread::sleep_for(1ms);
        // Timing stops once a connection succeeds. The 1 ms sleep between attempts can add about
        // that much to the result.
        state.PauseTiming();
        (void)child->terminate_forced();
        // Waits for the killed child to exit, polling at most 500 times 1 ms apart, so a child
        // that lingers delays the run by roughly half a second or a little more and cannot hang
        // it.
        for (int i = 0; i < 500 && !sidecar::child_has_exited(child->pid()); ++i) std::this_thread::sleep_for(1ms);
        // The next search starts one higher, so it does not depend on the port just used being
        // free again: after 47311, probing begins at 47312.
        ++port;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_DirectNodeStartToListening)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
