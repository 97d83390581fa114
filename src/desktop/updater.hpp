// desktop/updater.hpp: the program's logic around the shell's updater: one background check 60 s
// after start, manual checks, one check at a time, its own version comparison, throttled progress
// events, the ready notice, the restart and a connectivity report for diagnostics.
#pragma once
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace pm::ipc {
class Registry;
}
namespace pm::shell {
class UpdateSession;
}

namespace pm::desktop {

class DesktopState;

// True when `a` is newer than `b`: leading "v"s dropped, numeric dot pieces compared.
bool is_version_greater(std::string_view a, std::string_view b);

struct DownloadProgress {
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
    std::optional<std::uint32_t> percent;
    bool operator==(const DownloadProgress&) const = default;
};
void to_json(nlohmann::ordered_json& j, const DownloadProgress& progress);

// The chunk callback's throttle: an event every 2 points (and 100 once) with a declared size,
// every 5 MiB without; a log line every 25 points.
class ProgressThrottle {
public:
    struct Step {
        std::optional<DownloadProgress> event;
        bool log = false;
    };
    Step on_chunk(std::uint64_t chunk, std::optional<std::uint64_t> total);

private:
    std::atomic<std::uint64_t> downloaded_{0};
    std::atomic<std::uint32_t> last_percent_{0};
};

Result<std::unique_ptr<shell::UpdateSession>> build_updater_with_proxy(DesktopState& state);
// The version downloaded and installed, none when there was nothing to do, or the error text.
runtime::awaitable<Result<std::optional<std::string>>> check_and_download_silently(std::shared_ptr<DesktopState> state);
// Waits the start delay, then checks once.
runtime::awaitable<void> background_update_task(std::shared_ptr<DesktopState> state);
runtime::awaitable<Result<std::string>> test_update_connectivity(std::shared_ptr<DesktopState> state);
void restart_app(DesktopState& state);

void register_updater_commands(ipc::Registry& registry, std::shared_ptr<DesktopState> state);

} // namespace pm::desktop
