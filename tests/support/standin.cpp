// The helpers of sidecar/support/standin.hpp, which the test programs of many folders use.
#include "sidecar/support/standin.hpp"

#include "sidecar/session_lifecycle.hpp"
#include "support/blocking.hpp"
#include "support/run_ledger.hpp"

#include <stdexcept>

#include <unistd.h>

namespace pm::test {

// The path put into the environment is the one entries() reads later, so the folder must last as
// long as this object is used.
StandinEnv::StandinEnv(const std::filesystem::path& dir)
    : log_(dir / "standin-log.jsonl"), marker_("pm-test-marker-" + uuid_v4()) {
    record_for_run(marker_);
    env_.set("PELLOMARIX_STANDIN_TEST", "1");
    env_.set("PELLOMARIX_STANDIN_LOG", log_.string());
}

// The table's one pattern is this object's own marker, unique through its uuid, and the list of
// install roots is empty.
core::process_cleanup::TestKillSwitch StandinEnv::kill_switch() const {
    nlohmann::json table = {{"patterns", {marker_}}, {"installRoots", nlohmann::json::array()}};
    return core::process_cleanup::test_kill_switch(table.dump(), true);
}

// The name is given without its prefix: "INBOX_DRAIN_REPLIES" sets
// PELLOMARIX_STANDIN_INBOX_DRAIN_REPLIES. The value stays for later starts until it is set again
// or clear() is called with the same name.
void StandinEnv::control(const std::string& name, const std::string& value) {
    env_.set("PELLOMARIX_STANDIN_" + name, value);
}

void StandinEnv::clear(const std::string& name) { env_.unset("PELLOMARIX_STANDIN_" + name); }

// Reads the whole log anew on each call. A line that does not parse, such as one still being
// written, is skipped instead of throwing, and a log that does not exist yet gives an empty list.
std::vector<nlohmann::json> StandinEnv::entries() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
}

std::vector<nlohmann::json> StandinEnv::entries_of(const std::string& kind) const {
    std::vector<nlohmann::json> out;
    for (auto& e : entries())
        if (e.value("kind", "") == kind) out.push_back(e);
    return out;
}

// Looks up to 200 times with 10 ms between, so about two seconds before it gives none. When a port
// was used more than once, the earliest start in the log is returned.
std::optional<nlohmann::json> StandinEnv::start_on_port(std::uint16_t port) const {
    for (int i = 0; i < 200; ++i) {
        for (auto& e : entries_of("start"))
            if (e.value("port", 0) == port) return e;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

std::filesystem::path staged_resources() { return build_dir() / "Resources"; }

// Goes around the registry: the permit comes from a gate made for this call alone, and the caller
// owns the child it gets back.
Result<core::ChildTree> start_standin_directly(std::uint16_t port, bool session_role) {
    sidecar::SidecarCommand command;
    command.program = sidecar::node_path_in_resources(staged_resources());
    sidecar::append_sidecar_entrypoint_args(command, staged_resources() / "server-dist.js", port, session_role);
    sidecar::set_working_dir_for_script(command, staged_resources() / "server-dist.js");
    auto permit = sidecar::SpawnGate::create()->begin_spawn_permit();
    if (!permit) return error(permit.error());
    return sidecar::spawn_sidecar_process(command, *permit);
}

// Process ids spread the starting points ten ports apart: pid 12345 gives 345 * 10 + 2000 = 5450.
// The search wraps at 10000 back to 2000, tries each of the 8000 ports once, and returns 0 when
// none is left. A port is claimed only after it was found available, so busy ones use up no claim.
std::uint16_t free_test_port() {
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

Result<std::uint16_t> start_session_standin(const std::shared_ptr<sidecar::SidecarRegistry>& registry,
                                            const std::string& session_id, const std::filesystem::path& workspace) {
    auto ensured = run_sync(sidecar::ensure_session_sidecar_with_lifecycle(registry, session_id, workspace.string(),
                                                                           sidecar::SidecarOwner::tab("tab-" + session_id)));
    if (!ensured) return error(ensured.error());
    return ensured->port;
}

// The old hook is moved into the closure before the field is overwritten, so it still runs while
// the breaker is not armed. The closure shares the flag with this object, which lets
// break_registry_lock() arm it after the registry was built.
sidecar::SidecarNeighbours LockBreaker::wrap(sidecar::SidecarNeighbours neighbours) const {
    neighbours.apply_proxy_to_subprocess = [armed = armed_, own = std::move(neighbours.apply_proxy_to_subprocess)](
                                               sidecar::SidecarCommand& command) {
        if (*armed) throw std::runtime_error("a holder failed inside the registry's lock");
        // The neighbours may come without a hook, and calling an empty std::function would throw.
        if (own) own(command);
    };
    return neighbours;
}

// Works only on a registry built with neighbours that went through wrap() of this same object. The
// hook throws during this one start, and the flag is lowered again so that later starts pass.
void LockBreaker::break_registry_lock(const std::shared_ptr<sidecar::SidecarRegistry>& registry,
                                      const std::filesystem::path& workspace) const {
    *armed_ = true;
    try {
        (void)run_sync(sidecar::ensure_session_sidecar_with_lifecycle(registry, "broken-lock", workspace.string(),
                                                                      sidecar::SidecarOwner::tab("tab-broken-lock")));
    } catch (const std::runtime_error&) {
    }
    *armed_ = false;
}

} // namespace pm::test
