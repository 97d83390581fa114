/*
 * Keeps child creation and shutdown from overlapping. A creator takes a permit, which raises a
 * count under the gate's mutex; a shutdown first changes the phase, so that no new permit is
 * given, then sleeps until the count is back at zero. Permits and the update guard are movable
 * handles that undo their step when destroyed. The stop procedures then stop the registry's
 * sidecars, kill leftovers by pattern, and look again until nothing is found or about 20 seconds
 * have passed. They do not close the gate themselves, so a caller does that first and keeps the
 * guard while they run.
 */
#include "sidecar/shutdown.hpp"

#include "core/logger.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/manager.hpp"
#include "sidecar/spawn.hpp"

#include <algorithm>
#include <exception>

namespace pm::sidecar {

using core::LogLevel;
using core::unified_log;

namespace {

const std::string kShutdownPoisoned = "poisoned lock: another task failed inside";

} // namespace

// Declared after the lock's guard, so it runs while the lock is still held: an exception leaving
// the locked section marks the gate broken and wakes whoever waits on it.
struct SpawnGate::BreakOnThrow {
    SpawnGate& gate;
    // The count at construction is the baseline. A guard built while another exception is already
    // unwinding starts at 1, and only a higher count means that this section is being left by a
    // throw; comparing with 0 would break the gate on a normal return.
    int exceptions = std::uncaught_exceptions();
    ~BreakOnThrow() {
        if (std::uncaught_exceptions() <= exceptions) return;
        gate.poisoned_ = true;
        gate.changed_.notify_all();
    }
};

LifecycleSpawnPermit::LifecycleSpawnPermit(std::shared_ptr<SpawnGate> gate) : gate_(std::move(gate)), active_(true) {}

// The exchange leaves the source inactive, so only the new object lowers the count when it is
// destroyed.
LifecycleSpawnPermit::LifecycleSpawnPermit(LifecycleSpawnPermit&& other) noexcept
    : gate_(std::move(other.gate_)), active_(std::exchange(other.active_, false)) {}

LifecycleSpawnPermit& LifecycleSpawnPermit::operator=(LifecycleSpawnPermit&& other) noexcept {
    if (this != &other) {
        // The permit held so far goes back first. Overwriting gate_ without this would leave its
        // count raised, and a shutdown would wait for it without end.
        release();
        gate_ = std::move(other.gate_);
        active_ = std::exchange(other.active_, false);
    }
    return *this;
}

LifecycleSpawnPermit::~LifecycleSpawnPermit() { release(); }

// Clearing active_ turns a second call into a no-op, so an early release followed by the
// destructor lowers the count once. The flag is a plain bool: one permit must not be released from
// two threads at the same time.
void LifecycleSpawnPermit::release() {
    if (active_ && gate_) gate_->release_permit();
    active_ = false;
}

UpdateShutdownGuard::UpdateShutdownGuard(std::shared_ptr<SpawnGate> gate) : gate_(std::move(gate)), active_(true) {}

UpdateShutdownGuard::UpdateShutdownGuard(UpdateShutdownGuard&& other) noexcept
    : gate_(std::move(other.gate_)), active_(std::exchange(other.active_, false)) {}

UpdateShutdownGuard::~UpdateShutdownGuard() {
    if (active_ && gate_) gate_->end_update_shutdown();
}

void SpawnGate::release_permit() {
    std::lock_guard lock(mutex_);
    // On a broken gate the count no longer decides anything, because a woken waiter tests
    // poisoned_ and gives up.
    if (poisoned_) return;
    if (pending_ > 0) --pending_;
    // Waiters need zero and nothing else: with three permits out, the first two releases wake
    // nobody and the third wakes the shutdown.
    if (pending_ == 0) changed_.notify_all();
}

void SpawnGate::end_update_shutdown() {
    std::lock_guard lock(mutex_);
    // An app exit may have replaced the phase while the guard was alive. That closure is
    // permanent, so dropping the guard must not reopen the gate.
    if (poisoned_ || phase_ != QuiescePhase::UpdateShutdown) return;
    phase_ = QuiescePhase::Open;
    shutting_down_.store(false, std::memory_order_release);
    changed_.notify_all();
    unified_log(LogLevel::Info, "[sidecar] Update shutdown gate released");
}

// The phase test and the increment share one locked section. A shutdown therefore either finds
// this permit in pending_ and waits for it, or has closed the gate first and the permit is
// refused.
Result<LifecycleSpawnPermit> SpawnGate::begin_spawn_permit() {
    std::lock_guard lock(mutex_);
    if (poisoned_) return error(kShutdownPoisoned);
    if (phase_ != QuiescePhase::Open) return error("UPDATE_SHUTDOWN_IN_PROGRESS");
    ++pending_;
    // The permit shares ownership of the gate, so its release still finds one when the other
    // owners are gone. This needs a gate owned by a shared_ptr, as create() makes it.
    return LifecycleSpawnPermit(shared_from_this());
}

Result<UpdateShutdownGuard> SpawnGate::begin_update_shutdown() {
    std::unique_lock lock(mutex_);
    BreakOnThrow breaks{*this};
    if (poisoned_) return error(kShutdownPoisoned);
    if (phase_ != QuiescePhase::Open) return error("UPDATE_SHUTDOWN_ALREADY_IN_PROGRESS");
    // The phase changes before the wait; otherwise new permits could keep raising the count while
    // the shutdown waits for zero.
    phase_ = QuiescePhase::UpdateShutdown;
    shutting_down_.store(true, std::memory_order_release);
    // Testing again after each wake covers spurious wake-ups. The wait gives up the mutex while
    // asleep, which is what lets release_permit() in to lower the count.
    while (pending_ > 0) {
        unified_log(LogLevel::Info, "[sidecar] Waiting for " + std::to_string(pending_) +
                                        " owner creation(s) before update shutdown");
        changed_.wait(lock);
        if (poisoned_) {
            phase_ = QuiescePhase::Open;
            shutting_down_.store(false, std::memory_order_release);
            changed_.notify_all();
            return error("UPDATE_SHUTDOWN_GATE_POISONED");
        }
    }
    unified_log(LogLevel::Info, "[sidecar] Update shutdown gate acquired");
    return UpdateShutdownGuard(shared_from_this());
}

Result<void> SpawnGate::begin_app_exit_shutdown() {
    std::unique_lock lock(mutex_);
    BreakOnThrow breaks{*this};
    if (poisoned_) return error(kShutdownPoisoned);
    // An update shutdown in progress is overruled, not a reason to refuse, and a repeated call
    // passes too. No guard is handed out, so no later drop reopens the gate.
    phase_ = QuiescePhase::AppExitShutdown;
    shutting_down_.store(true, std::memory_order_release);
    while (pending_ > 0) {
        unified_log(LogLevel::Info, "[sidecar] Waiting for " + std::to_string(pending_) +
                                        " owner creation(s) before app exit");
        changed_.wait(lock);
        if (poisoned_) return error("APP_EXIT_CREATION_GATE_POISONED");
    }
    unified_log(LogLevel::Info, "[sidecar] App-exit creation gate acquired");
    return ok();
}

Result<LifecycleSpawnPermit> begin_spawn_permit(const std::shared_ptr<SidecarRegistry>& registry) {
    if (registry) return registry->spawn_gate()->begin_spawn_permit();
    // The permit is the sole owner of this fresh gate, which goes away with it.
    return SpawnGate::create()->begin_spawn_permit();
}

QuiescePhase SpawnGate::phase() const {
    std::lock_guard lock(mutex_);
    return phase_;
}

std::size_t SpawnGate::pending() const {
    std::lock_guard lock(mutex_);
    return pending_;
}

const std::vector<Pattern>& residual_cleanup_patterns() {
    static const std::vector<Pattern> patterns = {
        {"SDK", "claude-agent-sdk"},     {"MCP", ".pelloMarix/mcp/"},   {"MCP-ext", "@playwright/mcp"},
        {"MCP-ext", "@anthropic-ai/mcp"}, {"nodejs", "/brantovo/nodejs/"},
    };
    return patterns;
}

const std::vector<Pattern>& update_blocking_patterns() {
    // Copies the residual table, so a pattern added there also holds up an update. The sidecar
    // text is the argument that append_sidecar_entrypoint_args puts on the command line; the two
    // have to change together.
    static const std::vector<Pattern> patterns = [] {
        std::vector<Pattern> p = {{"sidecar", "--brantovo-sidecar"}};
        const auto& residual = residual_cleanup_patterns();
        p.insert(p.end(), residual.begin(), residual.end());
        return p;
    }();
    return patterns;
}

std::string describe_process_matches(const std::vector<ProcessMatch>& matches) {
    std::string out;
    for (const auto& m : matches) {
        if (!out.empty()) out += " | ";
        out += "pid=" + std::to_string(m.pid) + " name=" + m.name + " reason=" + m.reason +
               " exe=" + (m.exe ? *m.exe : std::string("<unknown-exe>"));
    }
    return out;
}

std::vector<std::filesystem::path> update_install_roots(const Result<std::filesystem::path>& resources) {
    std::vector<std::filesystem::path> roots;
    if (resources) roots.push_back(*resources);
    if (auto exe = current_exe(); exe && exe->has_parent_path()) roots.push_back(exe->parent_path());
    // std::unique removes only neighbouring duplicates, hence the sort. Paths are compared as
    // written, so two spellings of one folder both stay.
    std::sort(roots.begin(), roots.end());
    roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
    return roots;
}

Result<void> stop_all_sidecars(SidecarRegistry& registry, std::string_view reason) {
    const std::string tail = " reason=" + std::string(reason) + " scope=application";
    unified_log(LogLevel::Info, "[sidecar] stop_all action=begin" + tail);
    {
        // A lock that cannot be had ends the call with nothing stopped. The block drops the guard
        // before completion is logged.
        auto guard = manager_of(registry).lock();
        if (!guard) {
            unified_log(LogLevel::Error, "[sidecar] stop_all action=error" + tail + " error=" + guard.error());
            return error(guard.error());
        }
        (*guard)->stop_all();
    }
    unified_log(LogLevel::Info, "[sidecar] stop_all action=complete" + tail);
    return ok();
}

namespace {

using process_cleanup_report = core::process_cleanup::StaleKillReport;

std::string kill_summary(const process_cleanup_report& r) {
    return "killed " + std::to_string(r.killed) + " (roots=" + std::to_string(r.roots) +
           ", descendants=" + std::to_string(r.descendants) + ", residual=" + std::to_string(r.residual) + ")";
}

// Adds to the pids already followed instead of replacing them: tracked {40, 12} with survivors
// {12, 7} becomes {7, 12, 40}.
void merge_survivors(std::vector<std::uint32_t>& tracked, const process_cleanup_report& report) {
    if (report.residual > 0) tracked.insert(tracked.end(), report.survivors.begin(), report.survivors.end());
    std::sort(tracked.begin(), tracked.end());
    tracked.erase(std::unique(tracked.begin(), tracked.end()), tracked.end());
}

// What one look found: matches comes from a new pattern search, live from the pids followed since
// earlier kill passes. A process found both ways is listed twice in joined(), so the logged number
// can exceed the number of processes.
struct Look {
    std::vector<ProcessMatch> matches;
    std::vector<ProcessMatch> live;
    bool empty() const { return matches.empty() && live.empty(); }
    std::vector<ProcessMatch> joined() const {
        auto all = matches;
        all.insert(all.end(), live.begin(), live.end());
        return all;
    }
};

Look look_again(const std::vector<std::filesystem::path>& roots, std::vector<std::uint32_t>& tracked,
                const core::process_cleanup::TestKillSwitch& kill_switch) {
    Look look;
    look.matches = core::process_cleanup::find_matching_processes_with_roots(update_blocking_patterns(), roots, kill_switch);
    look.live = core::process_cleanup::find_live_processes_by_pid(tracked);
    // Keeps only the pids still alive, so later rounds do not ask about those that have gone.
    tracked.clear();
    for (const auto& p : look.live) tracked.push_back(p.pid);
    return look;
}

} // namespace

Result<void> shutdown_for_update_inner(SidecarRegistry& registry,
                                       const std::vector<std::filesystem::path>& roots) {
    using namespace std::chrono_literals;
    namespace pc = core::process_cleanup;
    unified_log(LogLevel::Info, "[sidecar] Shutdown for update: stopping all processes...");
    PM_TRY_VOID(stop_all_sidecars(registry, "update"));

    // This first sweep uses the residual patterns and no roots; the sidecar pattern and the
    // install roots join in the loop below.
    auto residual = pc::kill_stale_processes_with_roots(residual_cleanup_patterns(), {}, registry.kill_switch());
    if (residual.roots == 0 && residual.descendants == 0)
        unified_log(LogLevel::Info,
                    "[sidecar] Update residual cleanup: nothing to kill (" + debug_duration(residual.elapsed) + ")");
    else
        unified_log(LogLevel::Info, "[sidecar] Update residual cleanup: " + kill_summary(residual) + " in " +
                                        debug_duration(residual.elapsed));

    const auto started = runtime::now();
    std::vector<std::uint32_t> tracked;
    auto delay = 100ms;
    // Success is decided by a look, not by what a kill pass reports. Survivors followed by pid
    // hold up the update even if the pattern search no longer finds them.
    while (true) {
        auto look = look_again(roots, tracked, registry.kill_switch());
        if (look.empty()) {
            unified_log(LogLevel::Info, "[sidecar] All processes terminated in " + debug_duration(runtime::now() - started));
            unified_log(LogLevel::Info, "[sidecar] Shutdown for update complete");
            return ok();
        }
        // Tested after the look, so an empty look still succeeds past the limit. It is tested once
        // a round, so a slow kill pass can carry the loop beyond 20 s.
        if (runtime::now() - started > 20s) break;
        auto all = look.joined();
        unified_log(LogLevel::Warn, "[sidecar] Waiting for " + std::to_string(all.size()) +
                                        " update-blocking process(es): " + describe_process_matches(all));
        auto pass = pc::kill_stale_processes_with_roots(update_blocking_patterns(), roots, registry.kill_switch());
        merge_survivors(tracked, pass);
        if (pass.roots > 0 || pass.descendants > 0)
            unified_log(LogLevel::Info,
                        "[sidecar] Update shutdown kill pass: " + kill_summary(pass) + " in " + debug_duration(pass.elapsed));
        runtime::sleep_blocking(delay);
        // The pauses run 100, 200, 400, 800 and then 1000 ms for each further round.
        delay = std::min<std::chrono::milliseconds>(delay * 2, 1000ms);
    }

    unified_log(LogLevel::Warn, "[sidecar] Update shutdown timeout, force killing remaining...");
    auto forced = pc::kill_stale_processes_with_roots(update_blocking_patterns(), roots, registry.kill_switch());
    unified_log(LogLevel::Info, "[sidecar] Force-kill final pass: killed " + std::to_string(forced.killed) + ", residual " +
                                    std::to_string(forced.residual) + " (" + debug_duration(forced.elapsed) + ")");
    // Survivors of the last pass must be added before the final look, or one that the patterns
    // miss would go unreported.
    merge_survivors(tracked, forced);
    auto look = look_again(roots, tracked, registry.kill_switch());
    if (!look.empty()) return error("UPDATE_PROCESSES_STILL_RUNNING: " + describe_process_matches(look.joined()));
    unified_log(LogLevel::Info, "[sidecar] Shutdown for update complete");
    return ok();
}

Result<void> shutdown_for_update_verified(SidecarRegistry& registry) {
    return shutdown_for_update_inner(registry, update_install_roots(registry.resources()));
}

} // namespace pm::sidecar
