// im/router/health.hpp: where each channel keeps its files (im_bots/<id>/ or
// agents/<agent>/channels/<channel>/), moving files of older layouts there, and the channel's
// health record state.json held in memory and written every 5 seconds.
#pragma once
#include "im/model/health.hpp"
#include "im/router/session_router.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pm::im {

// The channels' files in the data folder `data` (core::AppDirs::data_or_local: a folder of the
// current directory without a home). Ids become one path component: non-empty, no "/", "\" or "..".
Result<std::filesystem::path> bot_data_dir(const std::filesystem::path& data, std::string_view bot_id);
Result<std::filesystem::path> agent_channel_data_dir(const std::filesystem::path& data, std::string_view agent_id,
                                                     std::string_view channel_id);
Result<std::filesystem::path> bot_dedup_path(const std::filesystem::path& data, std::string_view bot_id);
Result<std::filesystem::path> agent_channel_dedup_path(const std::filesystem::path& data, std::string_view agent_id,
                                                       std::string_view channel_id);
std::filesystem::path flat_dedup_path(const std::filesystem::path& data, std::string_view bot_id);
std::filesystem::path flat_buffer_path(const std::filesystem::path& data, std::string_view bot_id);
std::filesystem::path flat_health_path(const std::filesystem::path& data, std::string_view bot_id);

// The sweep of orphaned flat files and legacy markers from the data folder, which the first
// channel start of a run does and later ones skip.
struct OrphanSweep {
    std::mutex mutex;
    bool done = false;  // guarded by `mutex`
};
void migrate_legacy_files(const std::filesystem::path& data, std::string_view bot_id, OrphanSweep& sweep);
void migrate_bot_data_to_agent(const std::filesystem::path& data, std::string_view bot_id, std::string_view agent_id);

std::string summarize_active_sessions(const std::vector<ImActiveSession>& sessions);
std::vector<std::string> persisted_active_session_ids(const std::filesystem::path& state_path);

class HealthManager : public std::enable_shared_from_this<HealthManager> {
public:
    static constexpr std::chrono::seconds kPersistEvery{5};
    // How long a change that only moves a chat's activity (its last-active time and message
    // count) may wait on disk for the next ones to join it.
    static constexpr std::chrono::milliseconds kGatherActivity{500};

    explicit HealthManager(std::filesystem::path state_path);
    const std::filesystem::path& state_path() const { return state_path_; }

    awaitable<void> set_status(ImStatus status);
    // None clears the value.
    awaitable<void> set_bot_username(std::optional<std::string> name);
    awaitable<void> set_error(std::optional<std::string> error);
    awaitable<void> set_last_message_at(std::string at);
    awaitable<void> set_buffered_messages(std::uint64_t count);
    awaitable<ImHealthState> get_state();
    awaitable<Result<void>> persist();
    // Writes at once when a chat was bound, rebound or dropped, or anything but its activity
    // changed; a change of activity alone is written within kGatherActivity, together with the
    // ones that follow it (a manager not held by a shared_ptr writes at once). Either way the
    // file is replaced whole.
    awaitable<Result<void>> persist_active_sessions(std::vector<ImActiveSession> sessions);
    // Writes at once and then every 5 seconds until `shutdown` is cancelled (no final write).
    runtime::TaskHandle start_persist_loop(std::shared_ptr<HealthManager> self, runtime::CancellationToken shutdown);

    runtime::AsyncMutex& active_sessions_lock() { return active_sessions_lock_; }

private:
    awaitable<Result<void>> write(std::optional<std::vector<ImActiveSession>> sessions);
    void write_soon();

    // The sessions of the last record written, and whether the live ones have moved on since.
    std::optional<std::vector<ImActiveSession>> written_sessions_;
    bool activity_unwritten_ = false;
    bool write_soon_armed_ = false;

    std::filesystem::path state_path_;
    runtime::AsyncMutex state_mutex_;
    ImHealthState state_;
    runtime::AsyncMutex active_sessions_lock_;
    runtime::AsyncMutex write_lock_;
};

awaitable<void> persist_router_active_sessions(HealthManager& health, SharedSessionRouter& router, std::string context);
// The same, giving the failure (logged either way) to a caller that reports it.
awaitable<Result<void>> persist_router_active_sessions_checked(HealthManager& health, SharedSessionRouter& router,
                                                               std::string context);

} // namespace pm::im
