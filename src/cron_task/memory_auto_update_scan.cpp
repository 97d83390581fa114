// The memory auto-update job's daily window, its task requests per agent, the scan that picks
// the sessions whose conversations earned a memory update, and the record of a finished batch
// in the settings file.
#include "cron_task/memory_auto_update.hpp"

#include "core/config_io.hpp"
#include "core/logger.hpp"
#include "core/utils/bom.hpp"
#include "core/utils/file_io.hpp"
#include "core/utils/system_reminder.hpp"
#include "core/utils/unicode_text.hpp"
#include "core/workspace_path.hpp"
#include "cron_task/schedule.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/time_arithmetic.hpp"
#include "pm/time_text.hpp"

#include <sys/stat.h>

namespace pm::cron_task {

using core::LogLevel;
using core::unified_log;
using core::workspace_path::normalize_workspace_path_identity;
namespace fs = std::filesystem;

namespace {

// Decides when the memory update may run and which sessions it takes. The window functions turn
// the configured zone and times into minutes of the local day, and both the yes/no test and the
// next start time rest on that one reading. The agent loaders turn settings on disk into task
// requests, in which absent settings mean off. The scan goes from the session list to the
// transcripts, reduces them to their user lines, and makes a session a candidate or raises one
// skip counter. The caller passes in the clock and the summary that the scan adds to.
struct UpdateWindow {
    std::optional<TimeZone> zone;
    std::string zone_name;
    // Minutes since local midnight: 540 is 09:00 and 1260 is 21:00. The same two numbers stand in
    // for a time that does not parse.
    std::uint32_t start = 540;
    std::uint32_t end = 1260;
};

UpdateWindow update_window_of(const MemoryAutoUpdateConfig& c) {
    UpdateWindow w;
    w.zone_name = c.update_window_timezone.value_or(kDefaultWindowZone);
    // An unknown zone name leaves this empty instead of failing. Callers must test it before use;
    // the name is kept beside it for the log line.
    w.zone = TimeZone::find(w.zone_name);
    w.start = parse_hhmm(c.update_window_start).value_or(540);
    w.end = parse_hhmm(c.update_window_end).value_or(1260);
    return w;
}

// A result with no zone inside means that active hours exist but name no zone, which gives the
// timezone fallback nothing to use.
std::optional<HeartbeatHours> agent_heartbeat(const AgentOnDisk& agent) {
    if (!agent.heartbeat_has_active_hours) return std::nullopt;
    return HeartbeatHours{agent.heartbeat_timezone};
}

// A session's transcript line, as the scan reads it.
struct TranscriptLine {
    std::optional<std::string> role;
    // Empty when the line has no time or one that does not parse. Such a line can still count
    // towards the threshold, but cannot show when a person last wrote.
    std::optional<Instant> time;
    bool has_time_text = false;
    std::string text;
    std::optional<Json> attachments;
};

std::optional<TranscriptLine> parse_transcript_line(std::string_view line) {
    auto parsed = parse_json_strict(line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    TranscriptLine out;
    // The two optionals mean different things: an empty outer one is a value of the wrong type,
    // which rejects the whole line, while an empty inner one is a key that is absent or null,
    // which is allowed.
    auto text_of = [&](const char* key) -> std::optional<std::optional<std::string>> {
        auto it = parsed->find(key);
        if (it == parsed->end() || it->is_null()) return std::optional<std::string>{};
        if (!it->is_string()) return std::nullopt;
        return std::optional<std::string>{it->get<std::string>()};
    };
    auto role = text_of("role");
    auto timestamp = text_of("timestamp");
    auto created = text_of("createdAt");
    if (!role || !timestamp || !created) return std::nullopt;
    // The snake_case spelling is looked at only when createdAt is absent or null, so a created_at
    // of the wrong type next to a usable createdAt does not reject the line.
    if (!*created) {
        auto snake = text_of("created_at");
        if (!snake) return std::nullopt;
        created = *snake;
    }
    out.role = *role;
    // A timestamp string wins even if it then fails to parse; there is no second try with the
    // creation time.
    const std::optional<std::string>& chosen = *timestamp ? *timestamp : *created;
    if (chosen) {
        if (auto t = parse_rfc3339_exact(*chosen)) out.time = *t;
    }
    if (auto it = parsed->find("content"); it != parsed->end() && !it->is_null()) out.text = message_text(*it);
    if (auto it = parsed->find("attachments"); it != parsed->end()) out.attachments = *it;
    return out;
}

// The marker must open the message, leading whitespace aside, and case matters: "  /UPDATE_MEMORY
// now" is one, "please /UPDATE_MEMORY" is not. The scan restarts its message count after the last
// marker.
bool is_update_marker(std::string_view text) {
    if (auto kind = core::utils::leading_system_reminder_kind(text); kind && *kind == "MEMORY_UPDATE") return true;
    std::string_view rest = core::text::trim_start(text);
    return rest.rfind("<MEMORY_UPDATE>", 0) == 0 || rest.rfind("/UPDATE_MEMORY", 0) == 0;
}

// Any failure of stat, a missing file included, gives an empty result, which the scan takes as no
// sign of recent activity.
std::optional<Instant> file_modified_time(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return Instant(std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec));
}

} // namespace

// Hands the start and end on as configured, and fills in the same default zone as
// update_window_of. The task configuration compares this value with the stored one to notice a
// changed window, so it must depend on the settings alone and not on the clock.
tasks::RecurringWindow recurring_window(const MemoryAutoUpdateConfig& c) {
    return {c.update_window_timezone.value_or(kDefaultWindowZone), c.update_window_start, c.update_window_end};
}

bool is_in_update_window(const MemoryAutoUpdateConfig& c, Instant now) {
    auto w = update_window_of(c);
    // An unknown zone opens the window instead of closing it, so a mistyped name does not stop
    // updates altogether. next_scan_start_at makes the same choice by starting in ten seconds.
    if (!w.zone) {
        unified_log(LogLevel::Warn, "[memory-auto-update] invalid timezone '" + w.zone_name + "', assuming in-window");
        return true;
    }
    return minute_in_window(minute_of_day(*w.zone, now), w.start, w.end);
}

Instant next_scan_start_at(const MemoryAutoUpdateConfig& c, Instant now) {
    auto w = update_window_of(c);
    if (!w.zone || minute_in_window(minute_of_day(*w.zone, now), w.start, w.end)) return now + std::chrono::seconds(10);
    // Today's window start as local seconds: the local day number times 86400, plus the start
    // minute times 60. A start of 540 adds 32400 seconds, which is 09:00.
    LocalSeconds local = local_day_of(*w.zone, now) * 86400 + LocalSeconds(w.start) * 60;
    auto instants = w.zone->from_local(local);
    // A local time may match no instant or two, as when a clock change skips or repeats it. The
    // scan then starts a minute from now, which always passes the test below.
    Instant candidate = instants.count == 1 ? Instant(instants.first) : now + std::chrono::seconds(60);
    if (candidate > now) return candidate;
    // Today's start has gone by. With a window of 09:00 to 21:00, a call at 07:00 returns today's
    // 09:00 above, while a call at 22:00 gets here and returns the instant 24 hours after today's
    // 09:00.
    return candidate + std::chrono::seconds(86400);
}

MemoryAutoUpdateConfig apply_heartbeat_timezone_fallback(MemoryAutoUpdateConfig c,
                                                         const std::optional<HeartbeatHours>& heartbeat) {
    // A zone set for the update itself wins over the heartbeat's. This has to run before
    // recurring_window, which fills an absent zone with the default and so hides that it was
    // absent.
    if (!c.update_window_timezone && heartbeat && heartbeat->timezone) c.update_window_timezone = heartbeat->timezone;
    return c;
}

std::vector<ConfigureMemoryAutoUpdateTaskRequest> load_disk_memory_auto_update_agents(const fs::path& data_dir) {
    std::vector<ConfigureMemoryAutoUpdateTaskRequest> out;
    for (const auto& agent : read_agent_configs_from_disk(data_dir)) {
        if (!agent.memory_auto_update) continue;
        ConfigureMemoryAutoUpdateTaskRequest r{agent.id, agent.workspace_path, std::nullopt, agent_heartbeat(agent)};
        // A disabled agent stays in the list but without settings, which configuring reads as off.
        // Its task is then stopped like that of an agent whose update is switched off.
        if (agent.enabled) r.memory_auto_update = agent.memory_auto_update;
        out.push_back(std::move(r));
    }
    return out;
}

std::optional<ConfigureMemoryAutoUpdateTaskRequest> load_enabled_memory_auto_update_agent_by_id(
    const fs::path& data_dir, const std::string& agent_id) {
    for (const auto& agent : read_agent_configs_from_disk(data_dir)) {
        // A disabled entry with the right id is passed over and the search goes on. The first
        // enabled one decides, even if its answer is that the update is off.
        if (agent.id != agent_id || !agent.enabled) continue;
        if (!agent.memory_auto_update || !agent.memory_auto_update->enabled) return std::nullopt;
        return ConfigureMemoryAutoUpdateTaskRequest{agent.id, agent.workspace_path, *agent.memory_auto_update,
                                                    agent_heartbeat(agent)};
    }
    return std::nullopt;
}

// The disk overrules the caller: a matching entry replaces the request whole, workspace and
// heartbeat included. Without one, the settings are dropped and the request turns into "off" for
// that agent, whatever the caller asked for.
ConfigureMemoryAutoUpdateTaskRequest authoritative_configure_request(
    const ConfigureMemoryAutoUpdateTaskRequest& request, const std::vector<ConfigureMemoryAutoUpdateTaskRequest>& disk) {
    for (const auto& entry : disk)
        if (entry.agent_id == request.agent_id) return entry;
    return {request.agent_id, request.workspace_path, std::nullopt, std::nullopt};
}

// ---- The scan ----

std::string format_batch_summary(const MemoryBatchSummary& s) {
    return "Memory auto-update batch completed at " + s.completed_at + ". checked=" + std::to_string(s.checked) +
           ", eligible=" + std::to_string(s.eligible) + ", updated=" + std::to_string(s.updated) +
           ", skippedRecentInput=" + std::to_string(s.skipped_recent_input) + ", skippedBusy=" +
           std::to_string(s.skipped_busy) + ", skippedInactive=" + std::to_string(s.skipped_inactive) +
           ", skippedNoThreshold=" + std::to_string(s.skipped_no_threshold) + ", skippedMinInterval=" +
           std::to_string(s.skipped_min_interval) + ", skippedDuplicate=" + std::to_string(s.skipped_duplicate) +
           ", failed=" + std::to_string(s.failed);
}

// Flattens nested content by recursion. Array elements are joined by newlines, and one without
// text still adds its separator, so ["a", 5, "b"] becomes "a", an empty line, then "b". In an
// object, "text" hides "content" even when it is null.
std::string message_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_array()) {
        std::string out;
        bool first = true;
        for (const auto& e : value) {
            if (!first) out += '\n';
            out += message_text(e);
            first = false;
        }
        return out;
    }
    if (value.is_object()) {
        if (auto it = value.find("text"); it != value.end()) return message_text(*it);
        if (auto it = value.find("content"); it != value.end()) return message_text(*it);
    }
    return {};
}

// Tells messages that the program put into the user role from typed ones. Reminder kinds are
// compared exactly, and a kind outside this list does not make the text automatic;
// is_human_user_message then judges what follows the reminder.
bool is_automatic_user_text(std::string_view text) {
    if (is_update_marker(text)) return true;
    auto kind = core::utils::leading_system_reminder_kind(text);
    if (!kind) return false;
    for (std::string_view automatic :
         {"HEARTBEAT", "CRON_TASK", "LOCAL_COMMAND_OUTPUT", "brantovo-session-event", "brantovo-space-issue"})
        if (*kind == automatic) return true;
    return false;
}

bool is_human_user_message(const Json* attachments, std::string_view text) {
    if (is_automatic_user_text(text)) return false;
    std::string stripped = core::utils::strip_leading_system_reminder(text);
    if (!core::text::trim(stripped).empty()) return true;
    // With no words left, attachments alone can make the message human. Null and an empty array do
    // not count, while any other value does, a lone object for instance.
    if (!attachments || attachments->is_null()) return false;
    return !attachments->is_array() || !attachments->empty();
}

// An id like "abc" gives sessions/abc.jsonl under the data directory. The ".." test matches
// anywhere, so "a..b" is refused too. A NUL would cut the path short once it reaches stat as a C
// string.
std::optional<fs::path> session_jsonl_path(const fs::path& data_dir, std::string_view id) {
    // An id that names another folder names no transcript.
    if (id.empty() || id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos ||
        id.find('\0') != std::string_view::npos || id.find("..") != std::string_view::npos)
        return std::nullopt;
    return data_dir / "sessions" / (std::string(id) + ".jsonl");
}

std::vector<std::string> collect_candidates(const fs::path& data_dir, const std::string& workspace_path,
                                            const MemoryAutoUpdateConfig& config, MemoryBatchSummary& summary,
                                            Instant now) {
    std::vector<std::string> out;
    auto text = core::utils::read_whole_file(data_dir / "sessions.json");
    // An unreadable or missing session list means no candidates, with no warning and the summary
    // untouched.
    if (!text) return out;
    auto parsed = parse_json(core::utils::strip_bom(*text));
    std::string problem;
    if (!parsed) problem = parsed.error();
    else if (!parsed->is_array()) problem = "expected a sequence of SessionMeta";
    else
        for (const auto& e : *parsed)
            if (!e.is_object() || !e.contains("id") || !e["id"].is_string()) problem = "missing field `id`";
    if (!problem.empty()) {
        unified_log(LogLevel::Warn, "[memory-auto-update] failed to parse sessions.json for " + workspace_path + ": " + problem);
        return out;
    }
    const std::string identity = normalize_workspace_path_identity(workspace_path);
    // Seven days back, and on the next line thirty minutes back. Both are measured from the
    // caller's clock, so one scan judges all sessions against the same moment.
    const Instant inactive_cutoff = now - std::chrono::seconds(604800);
    const Instant recent_cutoff = now - std::chrono::seconds(1800);
    // A period reaching back past the clock's range holds every marker within it.
    const Instant interval_cutoff = shifted_saturating(now, -std::chrono::hours(config.interval_hours));
    for (const auto& session : *parsed) {
        auto dir = session.find("agentDir");
        // Sessions without a folder, or of another workspace, are left out before the counter and
        // so do not show up in "checked".
        if (dir == session.end() || !dir->is_string()) continue;
        if (normalize_workspace_path_identity(dir->get<std::string>()) != identity) continue;
        ++summary.checked;
        const std::string id = session["id"].get<std::string>();
        auto transcript = session_jsonl_path(data_dir, id);
        std::optional<Instant> modified = transcript ? file_modified_time(*transcript) : std::nullopt;
        std::optional<Instant> last_active;
        if (auto it = session.find("lastActiveAt"); it != session.end() && it->is_string())
            if (auto t = parse_rfc3339_exact(it->get<std::string>())) last_active = *t;
        // Spares reading a transcript that is surely old. Both signs must agree: lastActiveAt is
        // over seven days old, and the file's change time is as old or unknown. If lastActiveAt is
        // absent or unreadable, the transcript itself decides.
        if (last_active && *last_active < inactive_cutoff && (!modified || *modified < inactive_cutoff)) {
            ++summary.skipped_inactive;
            continue;
        }
        std::vector<TranscriptLine> lines;
        if (transcript) {
            if (auto body = core::utils::read_whole_file(*transcript)) {
                std::string_view rest = *body;
                while (!rest.empty()) {
                    auto nl = rest.find('\n');
                    std::string_view line = rest.substr(0, nl);
                    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                    // Keeps user lines alone, so the indexes used below count user messages and
                    // not lines of the file. Lines that do not parse are dropped without failing
                    // the session.
                    if (auto l = parse_transcript_line(line); l && l->role == std::optional<std::string>("user"))
                        lines.push_back(std::move(*l));
                    if (nl == std::string_view::npos) break;
                    rest.remove_prefix(nl + 1);
                }
            }
        }
        std::optional<std::size_t> last_marker;
        std::optional<Instant> marker_time, last_human;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const auto& l = lines[i];
            if (is_update_marker(l.text)) {
                last_marker = i;
                // Overwritten even when the marker has no readable time. An older marker's time
                // must not stand in for the latest one, so the interval test is then skipped.
                marker_time = l.time;
            } else if (l.time && is_human_user_message(l.attachments ? &*l.attachments : nullptr, l.text)) {
                // The last timed human message in file order, whether before or after the marker.
                // It measures activity, while the count below measures new material.
                last_human = l.time;
            }
        }
        std::uint32_t count = 0;
        // Counts human messages after the last marker, or all of them if there is none. For the
        // user lines "hi", marker, "a", a heartbeat, "b", the count is 2, which a threshold of 3
        // turns away.
        for (std::size_t i = last_marker ? *last_marker + 1 : 0; i < lines.size(); ++i)
            if (is_human_user_message(lines[i].attachments ? &*lines[i].attachments : nullptr, lines[i].text)) ++count;
        // The order picks the one counter a session raises. A session without a timed human
        // message, including one with no transcript, is inactive. The last test holds back
        // conversations still going on: at 12:00 a message from 11:40 waits, and one from 11:30
        // exactly passes.
        if (!last_human || *last_human < inactive_cutoff) ++summary.skipped_inactive;
        else if (marker_time && *marker_time > interval_cutoff) ++summary.skipped_min_interval;
        else if (count < config.query_threshold) ++summary.skipped_no_threshold;
        else if (*last_human > recent_cutoff) ++summary.skipped_recent_input;
        else out.push_back(id);
    }
    return out;
}

// Runs its read, change and write under the config lock. If there is no agents array or no entry
// with this id, it reports success and records nothing.
Result<void> update_successful_completion(const fs::path& config_path, const std::string& agent_id,
                                          std::uint32_t updated, Instant now) {
    auto written = core::with_config_lock(config_path, false, [&](Json& value) -> Result<void> {
        if (!value.is_object()) return ok();
        auto agents = value.find("agents");
        if (agents == value.end() || !agents->is_array()) return ok();
        for (auto& agent : *agents) {
            if (!agent.is_object() || !agent.contains("id") || agent["id"] != agent_id) continue;
            // The settings go back whole, as they decode: every key with its default filled in,
            // unknown keys dropped; a missing, null or broken value starts from the defaults.
            MemoryAutoUpdateConfig settings;
            if (auto it = agent.find("memoryAutoUpdate"); it != agent.end())
                if (auto read = im::read_memory_auto_update_config(*it, "memoryAutoUpdate")) settings = std::move(*read);
            settings.last_batch_at = rfc3339_utc_exact(now, UtcSuffix::PlusZero);
            settings.last_batch_session_count = updated;
            agent["memoryAutoUpdate"] = im::memory_auto_update_to_json(settings);
            // Works on the whole document, not just this agent. The loop ends right after, so the
            // reference to the agent is not used again.
            core::normalize_theme_fields(value);
            break;
        }
        return ok();
    });
    if (!written) return error(written.error());
    return ok();
}

} // namespace pm::cron_task
