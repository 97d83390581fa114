/*
 * Checks the per-task run history, a JSONL file under cron_runs with one record per line and the
 * oldest first. Tests write a file by hand or through the append calls, then read it back through
 * the history's own functions or as raw text. Calls that yield an awaitable result are driven to
 * completion by cron_run. The later tests cover the rewrites, trim and merge, which go through a
 * temporary sibling and a rename: what they keep, what a killed one leaves behind and who clears
 * it away.
 */
#include "cron_task/run_records.hpp"

#include "cron_task/cron_test_util.hpp"
#include "support/nonregular_files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace pm::cron_task {
namespace {

using test::cron_lines;
using test::cron_read;
using test::cron_run;
using test::cron_write;

// The records differ in their timestamp and, where given, their content, so a line can be
// recognised by its ts alone.
CronRunRecord runs_record(std::int64_t ts, std::optional<std::string> content = std::nullopt) {
    return CronRunRecord{ts, true, 10, std::move(content), std::nullopt};
}

// Carries no newline; callers add it. The text comes from the code's own serializer, so the exact
// stored form is pinned separately, by the literal lines of the append test.
std::string runs_line(std::int64_t ts, std::optional<std::string> content = std::nullopt) {
    return run_record_line(runs_record(ts, std::move(content)));
}

// Covers the timestamps from "from" up to from + count - 1, so (1001, 300) ends at 1300.
std::string runs_file_of(std::int64_t from, std::int64_t count) {
    std::string text;
    for (std::int64_t i = 0; i < count; ++i) text += runs_line(from + i) + "\n";
    return text;
}

TEST(CronRunHistory, FileSafeNames) {
    struct Case {
        std::string_view id;
        std::string_view name;
    };
    // Separators, NUL bytes and each ".." are removed, while a single dot stays. "..." loses one
    // pair and keeps the third dot, and "../../etc" comes down to "etc", so no id can lead out of
    // the folder.
    const Case cases[] = {
        {"task-1", "task-1"}, {"a/b\\c", "abc"}, {"a..b", "ab"}, {"...", "."}, {"../../etc", "etc"},
        {std::string_view("x\0y", 3), "xy"}, {"./a", ".a"}, {"a.b", "a.b"},
    };
    for (auto [id, name] : cases) {
        SCOPED_TRACE(std::string(id));
        EXPECT_EQ(file_safe_task_name(id), name);
    }
    // The name "." followed by ".jsonl" gives two dots in a row, which is an ordinary file name
    // and not a parent folder.
    EXPECT_EQ(run_record_path("/d", "...").filename(), "..jsonl");
    EXPECT_EQ(run_record_lock_path(run_record_path("/d", "t")), std::filesystem::path("/d/cron_runs/t.jsonl.lock"));
}

TEST(CronRunHistory, ReadBudgetSkipsGarbageButSpendsOnIt) {
    pm::test::TempHome home;
    auto dir = home.data_dir();
    // A task that never ran has no file and reads as an empty history.
    EXPECT_TRUE(read_cron_runs(dir, "none", 20).empty());
    // The limit counts lines from the end, readable or not. The last line is garbage, so a limit
    // of 1 is spent on it and returns nothing, and a limit of 2 reaches just the record with ts 2.
    cron_write(run_record_path(dir, "t"), runs_line(1) + "\n" + runs_line(2) + "\n{not json\n");
    EXPECT_TRUE(read_cron_runs(dir, "t", 1).empty());
    auto two = read_cron_runs(dir, "t", 2);
    ASSERT_EQ(two.size(), 1u);
    EXPECT_EQ(two[0].ts, 2);
    EXPECT_TRUE(read_cron_runs(dir, "t", 0).empty());

    cron_write(run_record_path(dir, "many"), runs_file_of(1, 120));
    // The request for 500 is cut to 100. Those are the newest, 21 to 120, and they come back with
    // the oldest first.
    auto capped = read_cron_runs(dir, "many", 500);
    ASSERT_EQ(capped.size(), 100u);
    EXPECT_EQ(capped.front().ts, 21);
    EXPECT_EQ(capped.back().ts, 120);

    cron_write(run_record_path(dir, "forms"),
               "{\"ts\":1,\"ok\":true}\n{\"ts\":2,\"ok\":false,\"durationMs\":5,\"x\":1}\n"
               "{\"ts\":3,\"ok\":true,\"durationMs\":1,\"ts\":4}\r\n");
    auto forms = read_cron_runs(dir, "forms", 10);
    ASSERT_EQ(forms.size(), 1u);  // no durationMs; fine with an unknown key; a repeated key
    EXPECT_EQ(forms[0].ts, 2);
    EXPECT_FALSE(forms[0].content.has_value());
    // An absent text and an explicit null read the same, so writing the record again adds the
    // nulls and drops the unknown "x".
    EXPECT_EQ(run_record_line(forms[0]), R"({"ts":2,"ok":false,"durationMs":5,"content":null,"error":null})");
}

// What the scheduler hands the run history is stored in one form: all five keys, null where a
// text is absent, U+FFFD for bytes that are not UTF-8.
TEST(CronRunHistory, EveryAppendWritesTheOneStoredForm) {
    pm::test::TempHome home;
    auto history = run_history(home.data_dir());
    struct Case {
        std::string name;
        CronRunRecord record;
        std::string line;
    };
    const std::string bad = "ok\xff\xfe!";  // two bytes that begin no UTF-8 sequence
    const std::string cut = "\xe4\xbd";       // a three-byte sequence cut short
    // Each stray byte of "bad" becomes its own U+FFFD, while the two bytes of the cut sequence
    // become one between them. A negative timestamp and a zero duration are stored as they are.
    const Case cases[] = {
        {"both absent", {1, true, 5, std::nullopt, std::nullopt},
         R"({"ts":1,"ok":true,"durationMs":5,"content":null,"error":null})"},
        {"content", {2, true, 195, std::string("fine"), std::nullopt},
         R"({"ts":2,"ok":true,"durationMs":195,"content":"fine","error":null})"},
        {"error", {3, false, 7, std::nullopt, std::string("boom")},
         R"({"ts":3,"ok":false,"durationMs":7,"content":null,"error":"boom"})"},
        {"both", {-4, false, 0, std::string("\"a\"\n\u4f60"), std::string("e")},
         "{\"ts\":-4,\"ok\":false,\"durationMs\":0,\"content\":\"\\\"a\\\"\\n\u4f60\",\"error\":\"e\"}"},
        {"content not UTF-8", {5, true, 1, bad, std::nullopt},
         "{\"ts\":5,\"ok\":true,\"durationMs\":1,\"content\":\"ok\uFFFD\uFFFD!\",\"error\":null}"},
        {"error not UTF-8", {6, false, 1, std::nullopt, "x" + cut},
         "{\"ts\":6,\"ok\":false,\"durationMs\":1,\"content\":null,\"error\":\"x\uFFFD\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The timestamp gives each case its own task id and so its own file, which must then hold
        // exactly one line.
        const std::string id = "t" + std::to_string(c.record.ts);
        auto appended = cron_run(history->append(id, c.record));
        ASSERT_TRUE(appended.has_value()) << appended.error();
        EXPECT_EQ(cron_read(run_record_path(home.data_dir(), id)), c.line + "\n");
        // Reading the line back and writing it again must give the same text, which shows that the
        // replaced bytes are stable.
        auto latest = cron_run(history->latest(id));
        ASSERT_TRUE(latest.has_value());
        EXPECT_EQ(run_record_line(*latest), c.line);
    }
}

TEST(CronRunHistory, AppendTrimsToTheLast500) {
    pm::test::TempHome home;
    auto file = run_record_path(home.data_dir(), "t");
    // 400 and one more stay below the limit, so nothing is dropped.
    cron_write(file, runs_file_of(1, 400));
    ASSERT_TRUE(append_run_record_locked(file, runs_record(401)));
    EXPECT_EQ(cron_lines(cron_read(file)).size(), 401u);

    // A full file goes to 501 lines with the append and the oldest one, ts 1, is dropped, leaving
    // 2 to 501.
    cron_write(file, runs_file_of(1, 500));
    ASSERT_TRUE(cron_run(record_cron_run(home.data_dir(), "t", runs_record(501))));
    auto lines = cron_lines(cron_read(file));
    ASSERT_EQ(lines.size(), 500u);
    EXPECT_EQ(lines.front(), runs_line(2));
    EXPECT_EQ(lines.back(), runs_line(501));
    // The lock exists only while the record is being written.
    EXPECT_FALSE(std::filesystem::exists(run_record_lock_path(file)));
    // Nothing but the history is left beside it.
    std::size_t entries = 0;
    // Counting every entry in the folder also catches a temporary file under a name this test does
    // not know.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(file.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(CronRunHistory, MergeSortsDeduplicatesAndCaps) {
    pm::test::TempHome home;
    auto dir = home.data_dir();
    // Same record in both files: one copy. Equal but for content: both stay.
    cron_write(run_record_path(dir, "old"), runs_line(5) + "\n" + runs_line(7, std::string("a")) + "\ngarbage\n");
    // The first id given to the merge is the source, the second the target. For the equal
    // timestamp 7 the target's own record "b" comes before the source's "a", and the garbage line
    // of the source is not carried over.
    cron_write(run_record_path(dir, "new"), runs_line(7, std::string("b")) + "\n" + runs_line(5) + "\n");
    ASSERT_TRUE(cron_run(migrate_cron_run_history(dir, "old", "new")));
    EXPECT_EQ(cron_read(run_record_path(dir, "new")),
              runs_line(5) + "\n" + runs_line(7, std::string("b")) + "\n" + runs_line(7, std::string("a")) + "\n");
    // Running it again changes nothing.
    auto once = cron_read(run_record_path(dir, "new"));
    // The source file is left in place, so a repeated merge meets the same records again and has
    // to recognise them.
    ASSERT_TRUE(cron_run(migrate_cron_run_history(dir, "old", "new")));
    EXPECT_EQ(cron_read(run_record_path(dir, "new")), once);
    EXPECT_TRUE(std::filesystem::exists(run_record_path(dir, "old")));

    // 300 and 300 make 600, of which the newest 500 stay: 101 to 300 from one file and all of 1001
    // to 1300 from the other.
    cron_write(run_record_path(dir, "a"), runs_file_of(1, 300));
    cron_write(run_record_path(dir, "b"), runs_file_of(1001, 300));
    ASSERT_TRUE(cron_run(migrate_cron_run_history(dir, "b", "a")));
    auto merged = cron_lines(cron_read(run_record_path(dir, "a")));
    ASSERT_EQ(merged.size(), 500u);
    EXPECT_EQ(merged.front(), runs_line(101));
    EXPECT_EQ(merged.back(), runs_line(1300));

    // With no readable record on either side the target is rewritten as a single newline, and its
    // old garbage is gone.
    cron_write(run_record_path(dir, "g1"), "x\n");
    cron_write(run_record_path(dir, "g2"), "y\n");
    ASSERT_TRUE(cron_run(migrate_cron_run_history(dir, "g2", "g1")));
    EXPECT_EQ(cron_read(run_record_path(dir, "g1")), "\n");
    // A missing source or the same id does nothing.
    ASSERT_TRUE(cron_run(migrate_cron_run_history(dir, "absent", "g1")));
    ASSERT_TRUE(cron_run(migrate_cron_run_history(dir, "g1", "g1")));
    EXPECT_EQ(cron_read(run_record_path(dir, "g1")), "\n");
}

// A trim or a merge killed before its rename leaves its temporary sibling. Opening the history
// removes those, except one so young that its write may still be on its way, and nothing else.
TEST(CronRunHistory, OpeningRemovesTheTemporariesKilledRewritesLeft) {
    pm::test::TempHome home;
    const auto dir = home.data_dir() / "cron_runs";
    const std::string uuid = "0f8e2c4a-91b3-4d6e-8a7f-3c5b9d1e2f40";
    struct Case {
        std::string name;
        bool old;  // an hour old; otherwise written just now
        bool kept;
    };
    // Two forms of temporary name are recognised, a dash with a lower-case UUID or a dot with two
    // numbers, besides the bare ".tmp". Near misses stay however old they are: a letter too many,
    // upper case, 36 letters without dashes, or ".json" for ".jsonl".
    const Case cases[] = {
        {"t.jsonl.tmp-" + uuid, true, false},
        {".jsonl.tmp-" + uuid, true, false},  // the history of an id that is all "/" and ".."
        {"u.jsonl.tmp-" + uuid, false, true},
        {"t.jsonl", true, true},
        {"t.jsonl.tmp-" + uuid + "x", true, true},
        {"t.jsonl.tmp-0F8E2C4A-91B3-4D6E-8A7F-3C5B9D1E2F40", true, true},
        {"t.jsonl.tmp-" + std::string(36, 'a'), true, true},
        {"t.json.tmp-" + uuid, true, true},
        {"t.jsonl.tmp", true, false},           // the fixed name of a writer of old
        {"t.jsonl.tmp.4242.7", true, false},    // the writer's own temporary
        {"u.jsonl.tmp.4242.8", false, true},
        {"t.json.tmp.4242.9", true, true},
    };
    // Every file gets the same half-written record, even the history "t.jsonl", which must stay.
    // So the name and the age decide, never the content.
    auto write = [](const std::filesystem::path& path, bool old) {
        cron_write(path, "{\"ts\":1");
        if (old)
            std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    };
    for (const auto& c : cases) write(dir / c.name, c.old);
    // A folder of that name stays, and is never emptied; an old link goes, and what it points to stays.
    std::filesystem::create_directories(dir / ("d.jsonl.tmp-" + uuid) / "inside");
    std::filesystem::create_directories(dir / "d.jsonl.tmp.4242.10" / "inside");
    write(home.path() / "elsewhere", true);
    for (const std::string& name : {"l.jsonl.tmp-" + uuid, std::string("l.jsonl.tmp.4242.11")}) {
        std::filesystem::create_symlink(home.path() / "elsewhere", dir / name);
        // Setting the time through last_write_time would follow the link and age its target, so
        // the links get their age here.
        pm::test::make_old(dir / name);
    }

    // Opening is what runs the cleanup, so everything above has to be in place before this call.
    auto history = run_history(home.data_dir());
    for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(dir / c.name), c.kept) << c.name;
    EXPECT_TRUE(std::filesystem::is_directory(dir / ("d.jsonl.tmp-" + uuid) / "inside"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "d.jsonl.tmp.4242.10" / "inside"));
    // Asked with is_symlink because exists would follow the link and answer for its target.
    EXPECT_FALSE(std::filesystem::is_symlink(dir / ("l.jsonl.tmp-" + uuid)));
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "l.jsonl.tmp.4242.11"));
    EXPECT_TRUE(std::filesystem::exists(home.path() / "elsewhere"));
    // A history that was never written opens as well.
    pm::test::TempHome empty;
    EXPECT_TRUE(run_history(empty.data_dir()));
}

// A writer killed in the middle of a trim leaves the old history or the new one, never a part.
TEST(CronRunHistory, KilledTrimLeavesAWholeFile) {
    pm::test::TempHome home;
    auto file = run_record_path(home.data_dir(), "big");
    // 700 lines of about 4 KB make a file near 2.8 MB, large enough that rewriting it takes
    // measurable time and a kill can land in the middle.
    std::string big_content(4000, 'x');
    std::string original;
    for (int i = 0; i < 700; ++i) original += runs_line(i, big_content) + "\n";
    const auto old_lines = cron_lines(original);
    // Indexed by the outcome: 0 for a file still at 700 lines, 1 for one trimmed to 500.
    int outcomes_seen[2] = {0, 0};
    for (int round = 0; round < 12; ++round) {
        cron_write(file, original);
        // The trim runs in a process of its own because SIGKILL cannot be confined to a thread.
        // The child leaves through _exit, which skips the exit handlers and buffers it inherited
        // from the test runner.
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            truncate_run_file_if_needed(file, 500);
            ::_exit(0);
        }
        // The delay grows from 0 to 5500 microseconds over the rounds, so the kill falls at
        // different stages of the trim.
        std::this_thread::sleep_for(std::chrono::microseconds(500 * round));
        ::kill(child, SIGKILL);
        // The child is reaped before the file is read, so nothing can still be writing to it.
        int status = 0;
        ::waitpid(child, &status, 0);
        auto lines = cron_lines(cron_read(file));
        ASSERT_TRUE(lines.size() == 700 || lines.size() == 500) << lines.size();
        for (std::size_t i = 0; i < lines.size(); ++i)
            ASSERT_EQ(lines[i], old_lines[i + (700 - lines.size())]) << "line " << i;
        ++outcomes_seen[lines.size() == 500];
    }
    // Which outcome a round gives depends on timing, so neither one is demanded.
    EXPECT_GT(outcomes_seen[0] + outcomes_seen[1], 0);
}

} // namespace
} // namespace pm::cron_task
