/*
 * Checks the memory auto-update rules: when a scan may run, which agents and sessions qualify, and
 * what is written back to disk. The window tests are pure and pass the clock in as an Instant, so
 * they give the same result at any time of day. The settings, scan and maintenance tests build a
 * TempHome, write config.json, sessions.json or transcripts into it, call the code and then
 * compare return values, counters and the files left behind. The files have to be written before
 * the call, since each call reads what is on disk at that moment.
 */
#include "cron_task/memory_auto_update.hpp"
#include "cron_task/memory_evolution.hpp"

#include "cron_task/cron_test_util.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/time_text.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace pm::cron_task {
namespace {

using test::cron_read;
using test::cron_write;

// The parse result is dereferenced without a check, so the text must be a complete RFC 3339 time
// with its offset.
Instant mem_at(std::string_view text) { return *parse_rfc3339_exact(text); }
// Prints with a Z suffix. The code that returns or stores text itself uses +00:00, so the expected
// strings in this file differ by which of the two made them.
std::string mem_text(Instant t) { return rfc3339_utc_exact(t, UtcSuffix::Z); }

// An empty zone means the setting is absent, which is not the same as an unknown name: an absent
// zone can still be filled from the heartbeat or the default, while an unknown one opens the
// window all day.
MemoryAutoUpdateConfig mem_config(std::optional<std::string> zone, std::string start = "09:00", std::string end = "21:00") {
    MemoryAutoUpdateConfig c;
    c.update_window_timezone = std::move(zone);
    c.update_window_start = std::move(start);
    c.update_window_end = std::move(end);
    return c;
}

// Shanghai is UTC+8: local 10:00 on 1 January is 02:00Z.
TEST(MemoryWindow, InWindowAndNextScan) {
    auto shanghai = mem_config(std::nullopt);  // the default zone
    EXPECT_TRUE(is_in_update_window(shanghai, mem_at("2025-01-01T02:00:00Z")));
    // Inside the window the next scan is ten seconds after now.
    EXPECT_EQ(mem_text(next_scan_start_at(shanghai, mem_at("2025-01-01T02:00:00Z"))), "2025-01-01T02:00:10Z");
    // 00:00Z is 08:00 in Shanghai, an hour before opening, so the scan waits for 09:00 local,
    // which is 01:00Z.
    EXPECT_FALSE(is_in_update_window(shanghai, mem_at("2025-01-01T00:00:00Z")));
    EXPECT_EQ(mem_text(next_scan_start_at(shanghai, mem_at("2025-01-01T00:00:00Z"))), "2025-01-01T01:00:00Z");
    // 14:00Z is 22:00 local, past the 21:00 end, so the scan moves to the opening of the next
    // local day.
    EXPECT_EQ(mem_text(next_scan_start_at(shanghai, mem_at("2025-01-01T14:00:00Z"))), "2025-01-02T01:00:00Z");
    auto bad_start = mem_config("Asia/Shanghai", "9h", "nope");  // reads as 09:00-21:00
    EXPECT_EQ(mem_text(next_scan_start_at(bad_start, mem_at("2025-01-01T00:00:00Z"))), "2025-01-01T01:00:00Z");
    // With a zone that cannot be found there is no window to apply and every hour counts as open.
    // The same instant was closed for Shanghai above, so this is not the default zone stepping in.
    auto unknown = mem_config("Mars/Olympus");
    EXPECT_TRUE(is_in_update_window(unknown, mem_at("2025-01-01T00:00:00Z")));
    EXPECT_EQ(mem_text(next_scan_start_at(unknown, mem_at("2025-01-01T00:00:00Z"))), "2025-01-01T00:00:10Z");
    // Equal bounds make an empty window, not a full day: even the minute both of them name is
    // outside.
    auto empty = mem_config("UTC", "10:00", "10:00");
    EXPECT_FALSE(is_in_update_window(empty, mem_at("2025-01-01T10:00:00Z")));

    // The zone is settled in steps: the agent's own setting, then the heartbeat's zone, then
    // Asia/Shanghai. The fallback does only the middle step and leaves the zone absent when there
    // is no heartbeat; recurring_window supplies the last one.
    auto fallback = apply_heartbeat_timezone_fallback(mem_config(std::nullopt), HeartbeatHours{"Europe/Berlin"});
    EXPECT_EQ(fallback.update_window_timezone, std::optional<std::string>("Europe/Berlin"));
    EXPECT_FALSE(apply_heartbeat_timezone_fallback(mem_config(std::nullopt), std::nullopt).update_window_timezone);
    EXPECT_EQ(recurring_window(mem_config(std::nullopt)).timezone, "Asia/Shanghai");
}

// The interval is in minutes. The expected value is text with a +00:00 offset because
// first_start_at returns text and not an Instant.
struct FirstStartCase {
    const char* label;
    std::uint32_t interval;
    std::optional<MemoryAutoUpdateConfig> config;
    std::optional<HeartbeatHours> heartbeat;
    std::string_view now;
    std::string_view expected;
};

TEST(MemoryWindow, FirstStartAlignedToTheWindow) {
    // In UTC this window runs from 14:00Z to 22:00Z, so it crosses midnight in local time only.
    const auto night = mem_config("Asia/Shanghai", "22:00", "06:00");
    // The start is now plus the interval, and it moves to the next opening only if that sum falls
    // outside the window. For "after the window", 13:30Z plus 60 minutes is 14:30Z, or 22:30
    // local, so it becomes 01:00Z the next day. For "overnight, midday", 04:00Z is noon local and
    // becomes 14:00Z. In "heartbeat zone" 06:00Z would be inside the Shanghai window, so the move
    // to 09:00Z shows that UTC was used.
    const FirstStartCase cases[] = {
        // 10:00 local at earliest: kept.
        {"inside", 60, std::nullopt, std::nullopt, "2025-01-01T01:00:00Z", "2025-01-01T02:00:00+00:00"},
        {"three minutes count as five", 3, std::nullopt, std::nullopt, "2025-01-01T01:00:00Z", "2025-01-01T01:05:00+00:00"},
        {"after the window", 60, std::nullopt, std::nullopt, "2025-01-01T13:30:00Z", "2025-01-02T01:00:00+00:00"},
        {"before the window", 60, std::nullopt, std::nullopt, "2024-12-31T22:00:00Z", "2025-01-01T01:00:00+00:00"},
        {"overnight, late", 60, night, std::nullopt, "2025-01-01T14:00:00Z", "2025-01-01T15:00:00+00:00"},
        {"overnight, early", 60, night, std::nullopt, "2024-12-31T20:00:00Z", "2024-12-31T21:00:00+00:00"},
        {"overnight, midday", 60, night, std::nullopt, "2025-01-01T03:00:00Z", "2025-01-01T14:00:00+00:00"},
        {"heartbeat zone", 60, mem_config(std::nullopt), HeartbeatHours{"UTC"}, "2025-01-01T05:00:00Z",
         "2025-01-01T09:00:00+00:00"},
        {"unknown zone", 60, mem_config("Nowhere"), std::nullopt, "2025-01-01T05:00:00Z", "2025-01-01T06:00:00+00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(first_start_at(c.interval, c.config, c.heartbeat, mem_at(c.now)), c.expected);
    }
    // With no settings at all the whole default window comes back, bounds included. Settings
    // without a zone take the heartbeat's.
    EXPECT_EQ(maintenance_window(std::nullopt, std::nullopt), (tasks::RecurringWindow{"Asia/Shanghai", "09:00", "21:00"}));
    EXPECT_EQ(maintenance_window(mem_config(std::nullopt), HeartbeatHours{"Europe/Berlin"}).timezone, "Europe/Berlin");
}

TEST(MemorySettings, DiskListingAndCompletionRecord) {
    pm::test::TempHome home;
    auto config = home.data_dir() / "config.json";
    // The four agents differ in two switches, the agent's own "enabled" and the one inside
    // memoryAutoUpdate, and in whether the settings are there at all. They share one name, so only
    // the id can tell them apart.
    cron_write(config, R"({"theme":"dark","agents":[
      {"id":"a1","name":"A","enabled":true,"workspacePath":"/w1","memoryAutoUpdate":{"intervalHours":6,"custom":1}},
      {"id":"a2","name":"A","enabled":false,"workspacePath":"/w2","memoryAutoUpdate":{}},
      {"id":"a3","name":"A","enabled":true,"workspacePath":"/w3"},
      {"id":"a4","name":"A","enabled":true,"workspacePath":"/w4","memoryAutoUpdate":{"enabled":false}}]})");
    auto disk = load_disk_memory_auto_update_agents(home.data_dir());
    // The listing keeps a disabled agent but strips its settings: a2 is present at index 1 with no
    // memory_auto_update, although its member holds an object.
    ASSERT_EQ(disk.size(), 3u);
    EXPECT_EQ(disk[0].memory_auto_update->interval_hours, 6u);
    EXPECT_EQ(disk[1].agent_id, "a2");
    EXPECT_FALSE(disk[1].memory_auto_update.has_value());
    // The lookup by id needs both switches on. a4 fails on the settings' own switch and a2 on the
    // agent's.
    EXPECT_TRUE(load_enabled_memory_auto_update_agent_by_id(home.data_dir(), "a1").has_value());
    EXPECT_FALSE(load_enabled_memory_auto_update_agent_by_id(home.data_dir(), "a4").has_value());
    EXPECT_FALSE(load_enabled_memory_auto_update_agent_by_id(home.data_dir(), "a2").has_value());
    // What is on disk wins over the request. An agent that is no longer there loses both its
    // update settings and its heartbeat, so a late request cannot bring them back.
    auto gone = authoritative_configure_request({"a9", "/w9", MemoryAutoUpdateConfig{}, HeartbeatHours{}}, disk);
    EXPECT_FALSE(gone.memory_auto_update.has_value());
    EXPECT_FALSE(gone.heartbeat.has_value());
    // For a known agent the workspace path is taken from disk too, so the "/x" of the request is
    // dropped.
    EXPECT_EQ(authoritative_configure_request({"a1", "/x", std::nullopt, std::nullopt}, disk).workspace_path, "/w1");

    auto before = cron_read(config);
    // An unknown id is a success that changes nothing, and the file stays the same byte for byte.
    ASSERT_TRUE(update_successful_completion(config, "nobody", 4, mem_at("2025-01-01T00:00:00Z")));
    EXPECT_EQ(cron_read(config), before);
    // The quarter second checks the stored fraction: .25 is written with three digits, as .250.
    ASSERT_TRUE(update_successful_completion(config, "a1", 4, mem_at("2025-01-01T00:00:00.25Z")));
    auto after = *parse_json(cron_read(config));
    const auto& m = after["agents"][0]["memoryAutoUpdate"];
    EXPECT_EQ(m["lastBatchSessionCount"], 4);
    EXPECT_EQ(m["lastBatchAt"], "2025-01-01T00:00:00.250+00:00");
    EXPECT_EQ(m["intervalHours"], 6);
    // Only the named agent is filled in. The empty settings of a2 stay an empty object.
    EXPECT_EQ(after["agents"][1]["memoryAutoUpdate"], Json::object());
}

// After a batch the agent's settings stand whole, as they decode: all eight keys in their
// sorted order, defaults filled in, null where absent, unknown keys gone; what does not decode
// starts again from the defaults. The other members of the agent stay.
TEST(MemorySettings, CompletionRecordWritesTheWholeSettings) {
    struct Case {
        std::string name;
        std::string stored;  // the agent's "memoryAutoUpdate" member, or "" for none
        std::string written;
    };
    // The result for each input that does not decode. The two lastBatch members come from the call
    // below, the other six are the defaults.
    const std::string defaults_after =
        R"({"enabled":true,"intervalHours":24,"lastBatchAt":"2025-03-04T05:06:07+00:00","lastBatchSessionCount":2,)"
        R"("queryThreshold":3,"updateWindowEnd":"21:00","updateWindowStart":"09:00","updateWindowTimezone":null})";
    // A single bad member discards the rest: the interval of 6 beside the text "yes" comes out as
    // 24. In "full" the false and the threshold of 0 must survive, which fails if a zero or false
    // value is taken for a missing one.
    const Case cases[] = {
        {"missing", "", defaults_after},
        {"null", "null", defaults_after},
        {"broken: a text for enabled", R"({"enabled":"yes","intervalHours":6})", defaults_after},
        {"broken: not an object", R"("daily")", defaults_after},
        {"partial", R"({"intervalHours":6,"updateWindowTimezone":null,"custom":1})",
         R"({"enabled":true,"intervalHours":6,"lastBatchAt":"2025-03-04T05:06:07+00:00","lastBatchSessionCount":2,)"
         R"("queryThreshold":3,"updateWindowEnd":"21:00","updateWindowStart":"09:00","updateWindowTimezone":null})"},
        {"full", R"({"enabled":false,"intervalHours":12,"queryThreshold":0,"updateWindowStart":"22:00",)"
                 R"("updateWindowEnd":"06:00","updateWindowTimezone":"Europe/Berlin",)"
                 R"("lastBatchAt":"2024-01-01T00:00:00+00:00","lastBatchSessionCount":9})",
         R"({"enabled":false,"intervalHours":12,"lastBatchAt":"2025-03-04T05:06:07+00:00","lastBatchSessionCount":2,)"
         R"("queryThreshold":0,"updateWindowEnd":"06:00","updateWindowStart":"22:00",)"
         R"("updateWindowTimezone":"Europe/Berlin"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pm::test::TempHome home;
        auto config = home.data_dir() / "config.json";
        // The object is left open here so that the settings can be appended or left out; its
        // closing brace is added when the file is written.
        std::string agent = R"({"id":"a1","name":"A","enabled":true,"heartbeat":{"enabled":false})";
        if (!c.stored.empty()) agent += R"(,"memoryAutoUpdate":)" + c.stored;
        cron_write(config, R"({"agents":[)" + agent + "}]}");
        auto recorded = update_successful_completion(config, "a1", 2, mem_at("2025-03-04T05:06:07Z"));
        ASSERT_TRUE(recorded.has_value()) << recorded.error();
        auto after = *parse_json(cron_read(config));
        const auto& written = after["agents"][0];
        // The complete dump is compared, so a leftover unknown key or a missing null fails as
        // surely as a wrong value.
        EXPECT_EQ(written["memoryAutoUpdate"].dump(), c.written);
        EXPECT_EQ(written["heartbeat"], Json({{"enabled", false}}));
        EXPECT_EQ(written["name"], "A");
    }
}

TEST(MemoryScan, MessageRules) {
    // Blocks are joined with a newline and a block without text still takes its place, hence the
    // trailing newline after "hi".
    EXPECT_EQ(message_text(*parse_json(R"([{"type":"text","text":"hi"},{"type":"image","source":{}}])")), "hi\n");
    // An object is read through its "content" member, whose items may be plain strings or objects
    // with a "text" and no type. Any other JSON value, such as a number, gives an empty text.
    EXPECT_EQ(message_text(*parse_json(R"({"content":[{"text":"a"},"b"]})")), "a\nb");
    EXPECT_EQ(message_text(*parse_json("3")), "");
    // Leading spaces before the marker are ignored. A heartbeat inside a reminder makes the
    // message automatic even when words follow it.
    EXPECT_TRUE(is_automatic_user_text("  <MEMORY_UPDATE> now"));
    EXPECT_TRUE(is_automatic_user_text("/UPDATE_MEMORY"));
    EXPECT_TRUE(is_automatic_user_text("<system-reminder><HEARTBEAT/></system-reminder> tick"));
    EXPECT_FALSE(is_automatic_user_text("hello"));
    // The three attachment values differ in kind: a filled array, an empty one and an object that
    // is no array.
    Json files = *parse_json(R"(["a.png"])"), none = Json::array(), note = *parse_json(R"({"x":1})");
    const std::string reminder_only = "<system-reminder><OTHER/></system-reminder>";
    // A message holding nothing but a reminder was not typed by a person unless something is
    // attached. A null pointer and an empty array both count as no attachment, while the object
    // counts as one.
    EXPECT_FALSE(is_human_user_message(nullptr, reminder_only));
    EXPECT_FALSE(is_human_user_message(&none, reminder_only));
    EXPECT_TRUE(is_human_user_message(&files, reminder_only));
    EXPECT_TRUE(is_human_user_message(&note, reminder_only));
    EXPECT_TRUE(is_human_user_message(nullptr, reminder_only + " real words"));
    // The id becomes a file name, so path separators, a backslash and a NUL are refused. The NUL
    // case passes its length explicitly because a plain literal would end at the first zero byte.
    EXPECT_FALSE(session_jsonl_path("/d", "../x").has_value());
    EXPECT_FALSE(session_jsonl_path("/d", "a\\b").has_value());
    EXPECT_FALSE(session_jsonl_path("/d", std::string_view("a\0b", 3)).has_value());
    EXPECT_EQ(*session_jsonl_path("/d", "s1"), std::filesystem::path("/d/sessions/s1.jsonl"));
}

// Returns a finished JSONL line with its newline, so transcripts can be built by joining calls.
std::string mem_user(std::string_view text, std::string_view at) {
    return Json{{"role", "user"}, {"content", text}, {"timestamp", at}}.dump() + "\n";
}

// Each transcript is named after the one rule it exercises, and all share one fixed now, so every
// session should end in exactly one result: picked, or counted under one skip reason.
TEST(MemoryScan, CandidatesAndCounters) {
    pm::test::TempHome home;
    auto dir = home.data_dir();
    const Instant now = mem_at("2025-06-10T12:00:00Z");
    const std::string hour_ago = "2025-06-10T11:00:00Z", ten_min = "2025-06-10T11:50:00Z";
    // Three human messages meet the default threshold exactly; one fewer is not enough.
    auto three = mem_user("one", hour_ago) + mem_user("two", hour_ago) + mem_user("three", hour_ago);
    auto transcript = [&](const std::string& id, const std::string& body) { cron_write(dir / "sessions" / (id + ".jsonl"), body); };
    transcript("cand", three + Json{{"role", "assistant"}, {"content", "x"}, {"timestamp", hour_ago}}.dump() + "\n");
    // The unreadable line is passed over without ending the scan, so two messages are counted.
    transcript("two", mem_user("one", hour_ago) + "not json\n" + mem_user("two", hour_ago));
    // The default interval is 24 hours. This marker is 25 hours old and no longer holds the
    // session back, while the next one, at 23 hours, still does.
    transcript("old-marker", mem_user("<MEMORY_UPDATE>", "2025-06-09T11:00:00Z") + three);
    transcript("new-marker", mem_user("<MEMORY_UPDATE>", "2025-06-09T13:00:00Z") + three);
    // A marker with an unreadable time still restarts the count, leaving only "late" after it.
    // Without a time it cannot be measured against the interval, so the session fails on the
    // threshold instead.
    transcript("timeless-marker", three + mem_user("/UPDATE_MEMORY", "soon") + mem_user("late", hour_ago));
    // Enough messages, but the last came ten minutes ago, so the user may still be at work.
    transcript("recent", mem_user("one", hour_ago) + mem_user("two", hour_ago) + mem_user("three", ten_min));
    transcript("stale", mem_user("old", "2025-06-02T12:00:00Z"));
    transcript("beats", mem_user("<system-reminder><HEARTBEAT/></system-reminder>", hour_ago));
    // The index starts with a byte order mark, which must not stop it from being read. The first
    // agentDir ends in a slash and must still match the workspace.
    cron_write(dir / "sessions.json", "\xEF\xBB\xBF" + Json::array({
        Json{{"id", "cand"}, {"agentDir", "/work/space/"}},
        Json{{"id", "two"}, {"agentDir", "/work/space"}},
        Json{{"id", "old-marker"}, {"agentDir", "/work/space"}},
        Json{{"id", "new-marker"}, {"agentDir", "/work/space"}},
        Json{{"id", "timeless-marker"}, {"agentDir", "/work/space"}},
        Json{{"id", "recent"}, {"agentDir", "/work/space"}},
        Json{{"id", "stale"}, {"agentDir", "/work/space"}},
        Json{{"id", "missing"}, {"agentDir", "/work/space"}},
        Json{{"id", "../cand"}, {"agentDir", "/work/space"}},
        Json{{"id", "beats"}, {"agentDir", "/work/space"}},
        Json{{"id", "elsewhere"}, {"agentDir", "/other"}},
        Json{{"id", "no-dir"}},
    }).dump());
    MemoryBatchSummary summary;
    auto picked = collect_candidates(dir, "/work/space", MemoryAutoUpdateConfig{}, summary, now);
    EXPECT_EQ(picked, (std::vector<std::string>{"cand", "old-marker"}));
    // Twelve entries, less the one for another folder and the one with no folder. Those ten split
    // into 2 picked, 2 under the threshold, 1 too soon, 1 with recent input and 4 inactive.
    EXPECT_EQ(summary.checked, 10u);
    EXPECT_EQ(summary.skipped_no_threshold, 2u);  // "two", and the one line after the timeless marker
    EXPECT_EQ(summary.skipped_min_interval, 1u);
    EXPECT_EQ(summary.skipped_recent_input, 1u);
    EXPECT_EQ(summary.skipped_inactive, 4u);  // stale, missing, an id outside the folder, heartbeats only
    // The collector leaves completed_at to its caller. It does not count its picks as eligible
    // either, so the text below says eligible=0 although two sessions were returned.
    summary.completed_at = "T";
    EXPECT_EQ(format_batch_summary(summary),
              "Memory auto-update batch completed at T. checked=10, eligible=0, updated=0, skippedRecentInput=1, "
              "skippedBusy=0, skippedInactive=4, skippedNoThreshold=2, skippedMinInterval=1, skippedDuplicate=0, failed=0");

    // An interval reaching back past the clock's range (4294967295 hours) holds every marked
    // session back.
    MemoryAutoUpdateConfig longest;
    longest.interval_hours = 4294967295u;
    MemoryBatchSummary held;
    // old-marker joins new-marker among the held sessions. cand has no marker, so no interval
    // applies to it, however long.
    EXPECT_EQ(collect_candidates(dir, "/work/space", longest, held, now), (std::vector<std::string>{"cand"}));
    EXPECT_EQ(held.skipped_min_interval, 2u);

    // One entry without an id makes the list unusable as a whole: nothing is even checked,
    // although the folder matches.
    cron_write(dir / "sessions.json", R"([{"agentDir":"/work/space"}])");
    MemoryBatchSummary broken;
    EXPECT_TRUE(collect_candidates(dir, "/work/space", MemoryAutoUpdateConfig{}, broken, now).empty());
    EXPECT_EQ(broken.checked, 0u);
}

TEST(MemoryMaintenance, TaskMapAndSessionMarks) {
    pm::test::TempHome home;
    auto task = [](std::string id, std::string path, std::optional<std::string> kind) {
        tasks::Task t;
        t.id = std::move(id);
        t.workspace_path = std::move(path);
        t.managed_kind = std::move(kind);
        return t;
    };
    // The trailing slash of "/w/" is ignored when workspaces are compared. The batch kind is left
    // out of the map even in the right workspace.
    auto map = maintenance_task_map({task("g", "/w/", "memory_gardener"), task("m", "/w", "memory_molt"),
                                     task("b", "/w", "memory_auto_update_batch"), task("o", "/other", "memory_molt")},
                                    "/w");
    EXPECT_EQ(map, (std::map<std::string, std::string>{{"g", "memory_gardener"}, {"m", "memory_molt"}}));

    auto sessions = home.data_dir() / "sessions.json";
    EXPECT_EQ(*mark_maintenance_sessions(map, sessions), 0u);  // no file
    // Only s1 needs a mark: s2 already has it, the numeric cronTaskId of s3 matches no task, and
    // s4 has none.
    cron_write(sessions, R"([{"zeta":1,"id":"s1","cronTaskId":"g"},{"id":"s2","cronTaskId":"m","systemMaintenanceKind":"memory_molt"},{"id":"s3","cronTaskId":7},{"id":"s4"}])");
    EXPECT_EQ(*mark_maintenance_sessions(map, sessions), 1u);
    // Parsed with the order kept, because the rewrite must leave members where they were: "zeta"
    // stays first and the new mark goes last.
    auto marked = *parse_ordered_json(cron_read(sessions));
    EXPECT_EQ(marked[0].dump(), R"({"zeta":1,"id":"s1","cronTaskId":"g","systemMaintenanceKind":"memory_gardener"})");
    EXPECT_FALSE(marked[3].contains("systemMaintenanceKind"));
    auto once = cron_read(sessions);
    // A second pass finds nothing to mark and leaves the bytes as they were.
    EXPECT_EQ(*mark_maintenance_sessions(map, sessions), 0u);
    EXPECT_EQ(cron_read(sessions), once);
    // Unlike a missing file, which counts as zero sessions, a file of the wrong shape is an error.
    cron_write(sessions, R"({"id":"s1"})");
    EXPECT_EQ(mark_maintenance_sessions(map, sessions).error(), "sessions.json must contain a SessionMetadata array");
}

} // namespace
} // namespace pm::cron_task
