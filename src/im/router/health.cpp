/*
 * Decides where a channel's state, buffer and dedup files live, moves files of older layouts
 * there, and keeps the in-memory health record in step with its state file. Migration has to come
 * before a HealthManager is made on the same path, because the constructor reads the file once and
 * starts a fresh record when it finds none. From then on the setters change memory only. The
 * persist calls, the periodic loop and the gathered activity writes all end in write, which takes
 * write_lock_ first and state_mutex_ inside it.
 */
#include "im/router/health.hpp"

#include "core/config_io.hpp"
#include "core/logger.hpp"
#include "core/utils/file_io.hpp"
#include "core/utils/unicode_text.hpp"
#include "pm/ids.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/strings.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <system_error>
#include <unistd.h>

namespace pm::im {
namespace {

namespace fs = std::filesystem;
using core::LogLevel;
using core::unified_log;

std::string quoted(const fs::path& p) { return debug_quoted(p.string()); }

// An id becomes one path component, so separators of both kinds, NUL and an empty id are refused.
// Two dots are refused wherever they stand: "a..b" fails just as ".." does.
Result<void> check_component(std::string_view kind, std::string_view id) {
    if (id.empty() || id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos ||
        id.find("..") != std::string_view::npos || id.find('\0') != std::string_view::npos)
        return Unexpected("[im-health] Invalid " + std::string(kind) + " for path construction: " + debug_quoted(id));
    return {};
}

// Looks at the entry itself, so a dangling link counts as present and a migration does not write
// over it.
bool entry_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

std::string now_text() { return im_record_time_text(runtime::wall_now()); }

// A file of an older layout into the channel's folder, through core's writer (0600).
Result<void> copy_into(const fs::path& source, const fs::path& target) {
    auto bytes = PM_TRY(core::utils::read_file_if_present(source));
    // A missing source is no error to the reader, so it is turned into one here; otherwise the
    // caller would go on as if the file had been copied.
    if (!bytes) return Unexpected(core::utils::os_error_text(ENOENT));
    if (auto written = core::utils::replace_file(target, *bytes, {.mode = 0600}); !written)
        return Unexpected(written.error().what());
    return {};
}

// The oldest layout had one file without a bot id, so the first bot that gets here takes it and
// the rename hides it from the next. The source is renamed only after a good copy, so a failed one
// can be tried again. A target that exists wins, and the source then stays where it is.
void migrate_single_file(const fs::path& source, const fs::path& target, std::string_view label) {
    if (!entry_exists(source) || entry_exists(target)) return;
    if (auto copied = copy_into(source, target); !copied) {
        unified_log(LogLevel::Warn, "[im-health] Failed to migrate legacy " + std::string(label) + " file: " + copied.error());
        return;
    }
    unified_log(LogLevel::Info, "[im-health] Migrated legacy " + std::string(label) + " → " + quoted(target));
    std::error_code ec;
    fs::path marker = source;
    // Replaces ".json", so im_state.json becomes im_state.json.migrated, the very name
    // orphan_cleanup removes.
    marker.replace_extension(".json.migrated");
    fs::rename(source, marker, ec);
    if (ec) unified_log(LogLevel::Warn, "[im-health] Failed to rename legacy " + std::string(label) + " to .migrated: " + ec.message());
}

// Like migrate_single_file, but the source's name carries the bot id and no other bot could take
// it, so it is removed without leaving a marker. If the removal fails, a later run finds the
// target in place and does not copy again.
void migrate_flat_file(const fs::path& source, const fs::path& target, std::string_view label) {
    if (!entry_exists(source) || entry_exists(target)) return;
    if (auto copied = copy_into(source, target); !copied) {
        unified_log(LogLevel::Warn, "[im-health] Failed to migrate flat " + std::string(label) + ": " + copied.error());
        return;
    }
    std::error_code ec;
    fs::remove(source, ec);
    if (ec)
        unified_log(LogLevel::Warn, "[im-health] Migrated flat " + std::string(label) + " → " + quoted(target) +
                                        " but failed to remove source: " + ec.message());
    else
        unified_log(LogLevel::Info, "[im-health] Migrated flat " + std::string(label) + " → " + quoted(target));
}

std::string strip_bom(std::string text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    return text;
}

// Removes the flat files of bots that the config no longer names, and the markers left by
// migrate_single_file. When the config cannot be read the flat files stay, since without the known
// ids each of them would look orphaned; the markers go in either case.
void orphan_cleanup(const fs::path& data) {
    if (const auto parsed = core::read_config_file(core::config_json_path(data))) {
        const Json& config = *parsed;
        std::set<std::string> known;
        // Ids come from two places, the bot list and each agent's channels. A bot missing from
        // this set loses its flat files below.
        const auto add_ids = [&](const Json& list) {
            if (!list.is_array()) return;
            for (const auto& e : list)
                if (e.is_object() && e.contains("id") && e["id"].is_string()) known.insert(e["id"].get<std::string>());
        };
        if (config.is_object()) {
            if (config.contains("imBotConfigs")) add_ids(config["imBotConfigs"]);
            if (config.contains("agents") && config["agents"].is_array())
                for (const auto& agent : config["agents"])
                    if (agent.is_object() && agent.contains("channels")) add_ids(agent["channels"]);
        }
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(data, ec)) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with("im_")) continue;
            for (std::string_view suffix : {"_state.json", "_buffer.json", "_dedup.json"}) {
                // The length test demands an id between prefix and suffix. For
                // "im_abc_state.json", 17 characters with an 11-character suffix, 3 are left and
                // the id is "abc". "im_state.json" has 13, not more than 3 + 11, so the file
                // without an id is never taken for an orphan.
                if (!name.ends_with(suffix) || name.size() <= 3 + suffix.size()) continue;
                const std::string id = name.substr(3, name.size() - 3 - suffix.size());
                if (known.contains(id)) break;
                std::error_code rm;
                fs::remove(entry.path(), rm);
                unified_log(LogLevel::Info, "[im-health] Cleaned orphaned flat file: " + name);
                break;
            }
        }
    }
    for (const char* marker : {"im_state.json.migrated", "im_buffer.json.migrated"}) {
        if (!entry_exists(data / marker)) continue;
        std::error_code ec;
        fs::remove(data / marker, ec);
        unified_log(LogLevel::Info, std::string("[im-health] Cleaned legacy marker: ") + marker);
    }
}


} // namespace

Result<fs::path> bot_data_dir(const fs::path& data, std::string_view bot_id) {
    if (auto ok = check_component("bot_id", bot_id); !ok) return Unexpected(ok.error());
    return data / "im_bots" / std::string(bot_id);
}

// Both ids are checked, since each becomes a path component of its own.
Result<fs::path> agent_channel_data_dir(const fs::path& data, std::string_view agent_id, std::string_view channel_id) {
    if (auto ok = check_component("agent_id", agent_id); !ok) return Unexpected(ok.error());
    if (auto ok = check_component("channel_id", channel_id); !ok) return Unexpected(ok.error());
    return data / "agents" / std::string(agent_id) / "channels" / std::string(channel_id);
}

Result<fs::path> bot_dedup_path(const fs::path& data, std::string_view bot_id) {
    auto dir = PM_TRY(bot_data_dir(data, bot_id));
    return dir / "dedup.json";
}

Result<fs::path> agent_channel_dedup_path(const fs::path& data, std::string_view agent_id, std::string_view channel_id) {
    auto dir = PM_TRY(agent_channel_data_dir(data, agent_id, channel_id));
    return dir / "dedup.json";
}

// The id goes into the name unchecked. migrate_legacy_files calls these three only after
// bot_data_dir has accepted the id.
fs::path flat_dedup_path(const fs::path& data, std::string_view id) { return data / ("im_" + std::string(id) + "_dedup.json"); }
fs::path flat_buffer_path(const fs::path& data, std::string_view id) { return data / ("im_" + std::string(id) + "_buffer.json"); }
fs::path flat_health_path(const fs::path& data, std::string_view id) { return data / ("im_" + std::string(id) + "_state.json"); }

void migrate_legacy_files(const fs::path& data, std::string_view bot_id, OrphanSweep& sweep) {
    auto dir = bot_data_dir(data, bot_id);
    if (!dir) {
        unified_log(LogLevel::Warn, dir.error() + ", skipping migration");
        return;
    }
    if (auto made = core::utils::create_private_folders(*dir); !made) {
        unified_log(LogLevel::Warn, "[im-health] Failed to create bot data dir " + quoted(*dir) + ": " + made.error().text() + ", skipping migration");
        return;
    }
    // The order decides which file wins: when both the file without an id and the bot's flat file
    // exist, the first fills the target and the flat one is then passed over.
    migrate_single_file(data / "im_state.json", *dir / "state.json", "health");
    migrate_single_file(data / "im_buffer.json", *dir / "buffer.json", "buffer");
    migrate_flat_file(flat_health_path(data, bot_id), *dir / "state.json", "health");
    migrate_flat_file(flat_buffer_path(data, bot_id), *dir / "buffer.json", "buffer");
    migrate_flat_file(flat_dedup_path(data, bot_id), *dir / "dedup.json", "dedup");
    // One sweep for each OrphanSweep, however many bots are migrated. The lock is held through the
    // cleanup, so a second caller waits until it is finished. An early return above leaves `done`
    // unset, and the sweep falls to the next bot.
    std::lock_guard lock(sweep.mutex);
    if (sweep.done) return;
    sweep.done = true;
    orphan_cleanup(data);
}

void migrate_bot_data_to_agent(const fs::path& data, std::string_view bot_id, std::string_view agent_id) {
    auto old_dir = bot_data_dir(data, bot_id);
    // The bot keeps its id and becomes a channel of the agent under it.
    auto new_dir = agent_channel_data_dir(data, agent_id, bot_id);
    if (!old_dir || !new_dir) {
        unified_log(LogLevel::Warn, (old_dir ? new_dir.error() : old_dir.error()) + ", skipping migration");
        return;
    }
    std::error_code ec;
    // The legacy pass creates im_bots/<id>/ for every id; an empty one holds nothing to move
    // and is only left over.
    if (entry_exists(*old_dir) && fs::is_directory(*old_dir, ec) && fs::is_empty(*old_dir, ec) && !ec)
        fs::remove(*old_dir, ec);
    // Nothing to move, but the channel still gets its folder.
    if (!entry_exists(*old_dir)) {
        (void)core::utils::create_private_folders(*new_dir);
        return;
    }
    // A state.json in the new folder marks the channel as already set up. Going on would replace
    // its newer record with the bot's old one.
    if (entry_exists(*new_dir / "state.json")) {
        unified_log(LogLevel::Info, "[im-health] Agent channel data already exists at " + quoted(*new_dir) + ", skipping migration");
        return;
    }
    const std::string moved_to = "agents/" + std::string(agent_id) + "/channels/" + std::string(bot_id);
    if (!entry_exists(*new_dir)) {
        // Everything the bot kept (plug-in state included) moves in one step.
        if (core::utils::create_private_folders(new_dir->parent_path())) {
            // Can fail, for instance when the two folders lie on different file systems; the
            // file-by-file way below then takes over.
            fs::rename(*old_dir, *new_dir, ec);
            if (!ec) {
                unified_log(LogLevel::Info, "[im-health] Migrated im_bots/" + std::string(bot_id) + " to " + moved_to);
                return;
            }
            ec.clear();
        }
    }
    if (auto made = core::utils::create_private_folders(*new_dir); !made) {
        unified_log(LogLevel::Warn, "[im-health] Failed to create agent channel dir " + quoted(*new_dir) + ": " + made.error().text() + ", skipping migration");
        return;
    }
    // Copied first and removed after, so a file whose copy fails is still in the old folder.
    for (const char* name : {"state.json", "buffer.json", "dedup.json"}) {
        if (!entry_exists(*old_dir / name)) continue;
        if (auto copied = copy_into(*old_dir / name, *new_dir / name); !copied) {
            unified_log(LogLevel::Warn, std::string("[im-health] Failed to copy ") + name + " during migration: " + copied.error());
            continue;
        }
        std::error_code copy;
        fs::remove(*old_dir / name, copy);
        unified_log(LogLevel::Info, std::string("[im-health] Migrated ") + name + " from im_bots/" + std::string(bot_id) + " to " + moved_to);
    }
    // Moves what is left, subfolders included. A file that could not be copied above gets a second
    // chance here by rename, provided the new folder has none of that name.
    for (const auto& entry : fs::directory_iterator(*old_dir, ec)) {
        const auto target = *new_dir / entry.path().filename();
        if (entry_exists(target)) continue;  // the channel's own copy wins; the old one stays
        std::error_code mv;
        fs::rename(entry.path(), target, mv);
        if (mv) unified_log(LogLevel::Warn, "[im-health] Failed to move " + quoted(entry.path()) + " during migration: " + mv.message());
    }
    std::error_code rm;
    // The folder goes only when it is empty, so entries that could not be moved or were passed
    // over are kept and the warning tells of them.
    if (fs::is_empty(*old_dir, rm) && !rm && fs::remove(*old_dir, rm))
        unified_log(LogLevel::Info, "[im-health] Removed old bot data dir: im_bots/" + std::string(bot_id));
    else
        unified_log(LogLevel::Warn, "[im-health] Failed to remove old bot dir " + quoted(*old_dir) + ": entries remain");
}

// Keeps log lines short: at most four sessions, each as its key and the first 8 characters of its
// id, so key "k1" with id "0123456789" gives "k1:01234567". The caller logs the full count beside
// it.
std::string summarize_active_sessions(const std::vector<ImActiveSession>& sessions) {
    std::vector<std::string> items;
    for (std::size_t i = 0; i < sessions.size() && i < 4; ++i) {
        const auto& s = sessions[i];
        std::string id(core::text::first_chars(s.session_id, 8));
        items.push_back(s.session_key + ":" + (s.session_id.empty() ? std::string("<empty>") : id));
    }
    return join(items, ",");
}

// Reads the ids straight from disk, without a HealthManager. A missing, unreadable or malformed
// file gives an empty list, so the caller cannot tell these from a record without sessions. Ids
// come back trimmed, and blank ones are dropped.
std::vector<std::string> persisted_active_session_ids(const fs::path& state_path) {
    std::vector<std::string> ids;
    auto text = core::utils::read_whole_file(state_path);
    if (!text) return ids;
    auto state = parse_im_health_state(strip_bom(std::move(*text)));
    if (!state) return ids;
    for (const auto& s : state->active_sessions) {
        const auto t = trim_ascii(s.session_id);
        if (!t.empty()) ids.emplace_back(t);
    }
    return ids;
}

HealthManager::HealthManager(fs::path state_path) : state_path_(std::move(state_path)) {
    // What a write cut short by a crash left; a younger one may be another writer's, under way.
    core::utils::remove_leftover_temporaries(state_path_, std::chrono::minutes(5));
    auto text = core::utils::read_whole_file(state_path_);
    // A missing file and a malformed one end alike, in a fresh record that the next write puts in
    // the file's place. The "missing" text goes nowhere.
    auto parsed = text ? parse_im_health_state(*text) : Result<ImHealthState>(Unexpected(std::string("missing")));
    state_ = parsed ? std::move(*parsed) : ImHealthState::fresh(runtime::wall_now());
}

// This and the setters below change only the memory; the new value reaches the disk with the next
// write, whoever causes it.
awaitable<void> HealthManager::set_status(ImStatus status) {
    auto guard = co_await state_mutex_.lock();
    state_.status = status;
}
awaitable<void> HealthManager::set_bot_username(std::optional<std::string> name) {
    auto guard = co_await state_mutex_.lock();
    state_.bot_username = std::move(name);
}
awaitable<void> HealthManager::set_error(std::optional<std::string> error) {
    auto guard = co_await state_mutex_.lock();
    state_.error_message = std::move(error);
}
awaitable<void> HealthManager::set_last_message_at(std::string at) {
    auto guard = co_await state_mutex_.lock();
    state_.last_message_at = std::move(at);
}
awaitable<void> HealthManager::set_buffered_messages(std::uint64_t count) {
    auto guard = co_await state_mutex_.lock();
    state_.buffered_messages = count;
}
awaitable<ImHealthState> HealthManager::get_state() {
    auto guard = co_await state_mutex_.lock();
    co_return state_;
}

// The one way to the disk. write_lock_ is held from the snapshot until the file is replaced, so
// snapshots land in the order they were taken and an older one cannot overwrite a newer.
// state_mutex_ is held only for the snapshot and the bookkeeping, so readers and setters do not
// wait for the disk. Without `sessions` the record's current ones are written.
awaitable<Result<void>> HealthManager::write(std::optional<std::vector<ImActiveSession>> sessions) {
    auto write_guard = co_await write_lock_.lock();
    std::string text;
    std::vector<ImActiveSession> written;
    {
        auto guard = co_await state_mutex_.lock();
        if (sessions) state_.active_sessions = std::move(*sessions);
        state_.last_persisted = now_text();
        text = im_health_state_text(state_);
        // The sessions that belong to exactly this text; state_ may have moved on by the time the
        // write ends.
        written = state_.active_sessions;
        // Cleared with the snapshot, not after the write: an activity change that arrives while
        // the disk is busy sets it again and is not lost.
        activity_unwritten_ = false;
    }
    const fs::path path = state_path_;
    auto result = co_await runtime::blocking([path, text = std::move(text)]() -> Result<void> {
        if (auto made = core::utils::create_private_folders(path.parent_path()); !made)
            return Unexpected("Failed to create health dir: " + made.error().text());
        // A crash mid-write leaves the old record whole rather than a torn one.
        if (auto written = core::utils::replace_file(path, text, {.mode = 0600}); !written)
            return Unexpected("Failed to write health state: " + written.error().what());
        return {};
    });
    {
        // After a failed write nothing is known to be on disk: the next change goes at once.
        auto guard = co_await state_mutex_.lock();
        // What persist_active_sessions compares the next change against.
        if (result) written_sessions_ = std::move(written);
        else written_sessions_.reset();
    }
    co_return result;
}

awaitable<Result<void>> HealthManager::persist() { co_return co_await write(std::nullopt); }

namespace {

// The same chats, bound to the same sessions with the same details: at most their activity
// (and with it their order, newest first) differs.
bool only_activity_differs(const std::vector<ImActiveSession>& a, const std::vector<ImActiveSession>& b) {
    if (a.size() != b.size()) return false;
    // Takes the list by value, so clearing and sorting leave the caller's order alone. With k1 at
    // 3 messages and k2 at 1 against k2 at 2 and k1 at 3, both sides reduce to k1, k2 with counts
    // of 0 and compare equal, if the other details match.
    const auto by_key = [](std::vector<ImActiveSession> list) {
        for (auto& s : list) {
            s.last_active.clear();
            s.message_count = 0;
        }
        std::sort(list.begin(), list.end(),
                  [](const ImActiveSession& x, const ImActiveSession& y) { return x.session_key < y.session_key; });
        return list;
    };
    return by_key(a) == by_key(b);
}

} // namespace

// A new, dropped or rebound session is written before this returns. A change in activity alone is
// kept in memory and written within the gathering time, so a busy chat does not cost a disk write
// per message. Success in that case means taken over, not yet on disk.
awaitable<Result<void>> HealthManager::persist_active_sessions(std::vector<ImActiveSession> sessions) {
    bool gathered = false;
    bool arm = false;
    {
        auto guard = co_await state_mutex_.lock();
        // Compares with what the disk is known to hold, not with state_, so a binding change can
        // never hide behind gathered activity. A manager that no shared_ptr owns cannot be reached
        // by the delayed task and writes at once.
        gathered = written_sessions_ && !weak_from_this().expired() && only_activity_differs(*written_sessions_, sessions);
        if (gathered) {
            state_.active_sessions = std::move(sessions);
            activity_unwritten_ = true;
            // Only the first change starts the timer; later ones until it fires ride along, so
            // three changes in that time make one write.
            arm = !write_soon_armed_;
            write_soon_armed_ = true;
        }
    }
    // Called after the block has released state_mutex_, because write takes that lock itself.
    if (!gathered) co_return co_await write(std::move(sessions));
    if (arm) write_soon();
    co_return ok();
}

// The task holds only a weak pointer while it sleeps, so a waiting write does not keep a manager
// alive. If the manager is gone by then, the task ends without writing.
void HealthManager::write_soon() {
    runtime::spawn(
        [](std::weak_ptr<HealthManager> weak) -> awaitable<void> {
            co_await runtime::sleep_for(kGatherActivity);
            auto health = weak.lock();
            if (!health) co_return;
            bool due = false;
            {
                auto guard = co_await health->state_mutex_.lock();
                // Disarmed under the same lock that reads the flag: a change that comes after this
                // block starts a timer of its own, and one that came before is seen in `due`.
                health->write_soon_armed_ = false;
                due = health->activity_unwritten_;
            }
            if (!due) co_return;   // a write since took it along
            auto r = co_await health->write(std::nullopt);
            // Depends on the wording of the error in write, as does the same test in the persist
            // loop. A change to that text has to be made in all three places, or these failures
            // start to be logged.
            if (!r && !r.error().starts_with("Failed to create health dir"))
                unified_log(LogLevel::Warn, "[im-health] Failed to persist: " + r.error());
        }(weak_from_this()),
        "im-health-gather");
}

// Writes once right away and then after each kPersistEvery. The task owns a reference, so the
// manager lives at least until the loop ends. Cancellation cuts the sleep short and leaves without
// a last write; whoever needs the final state on disk has to call persist.
runtime::TaskHandle HealthManager::start_persist_loop(std::shared_ptr<HealthManager> self, runtime::CancellationToken shutdown) {
    return runtime::spawn(
        [](std::shared_ptr<HealthManager> health, runtime::CancellationToken stop) -> awaitable<void> {
            while (!stop.is_cancelled()) {
                auto r = co_await health->persist();
                if (!r && !r.error().starts_with("Failed to create health dir"))
                    unified_log(LogLevel::Warn, "[im-health] Failed to persist: " + r.error());
                co_await runtime::with_cancellation(runtime::sleep_for(kPersistEvery), stop);
            }
            unified_log(LogLevel::Info, "[im-health] Persist loop shutting down");
        }(std::move(self), std::move(shutdown)),
        "im-health-persist");
}

awaitable<Result<void>> persist_router_active_sessions_checked(HealthManager& health, SharedSessionRouter& router,
                                                               std::string context) {
    // Held from reading the router until the sessions are handed over. Otherwise two callers could
    // read in one order and persist in the other, and the older list would win. The router's own
    // lock is released before any disk work, so routing goes on meanwhile.
    auto sessions_guard = co_await health.active_sessions_lock().lock();
    std::vector<ImActiveSession> sessions;
    {
        auto guard = co_await router.mutex.lock();
        sessions = router.router.active_sessions();
    }
    // Taken before the list is moved away, for the log line of a failure.
    const auto summary = summarize_active_sessions(sessions);
    const auto count = sessions.size();
    auto r = co_await health.persist_active_sessions(std::move(sessions));
    if (!r)
        unified_log(LogLevel::Warn, "[im-health] persist active sessions failed context=" + context + " count=" +
                                        std::to_string(count) + " sessions=[" + summary + "]: " + r.error());
    co_return r;
}

// For callers that have no use for the result; the checked variant has already logged a failure
// with its context.
awaitable<void> persist_router_active_sessions(HealthManager& health, SharedSessionRouter& router, std::string context) {
    (void)co_await persist_router_active_sessions_checked(health, router, std::move(context));
}

} // namespace pm::im
