// What lies where the run history appends and where the session markers were written through
// never stops or redirects a write.
#include "cron_task/memory_evolution.hpp"
#include "cron_task/run_records.hpp"

#include "cron_task/cron_test_util.hpp"
#include "support/nonregular_files.hpp"
#include "support/temp_home.hpp"

#include <chrono>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace pm::cron_task {
namespace {

namespace fs = std::filesystem;
using test::cron_read;
using test::cron_run;
using test::cron_write;

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// A FIFO nobody reads, a link to a file of the user's and a folder, planted where a run's record
// is appended (cron_runs/<id>.jsonl) and where the session markers were written through
// (sessions.json.tmp): the append fails at once with its error (the run goes on: its scheduler
// logs it at Warn), the markers are written; the user's file keeps its text and nothing stored
// is lost. A history the program makes is 0600 in a 0700 folder.
TEST(CronDataFiles, WritesGoNeitherIntoNorThroughWhatLiesAtTheirPaths) {
    const CronRunRecord record{42, true, 10, std::string("done"), std::nullopt};
    const std::string sessions_text = R"([{"id":"s1","cronTaskId":"g"}])";
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& data)> where;
        std::function<Result<void>(const fs::path& data)> write;
        bool succeeds;
        std::function<void(const fs::path& data)> check;
    };
    const Case cases[] = {
        {"cron_runs/<id>.jsonl", [](const fs::path& data) { return run_record_path(data, "t1"); },
         [&](const fs::path& data) { return cron_run(record_cron_run(data, "t1", record)); }, false,
         [](const fs::path& data) { EXPECT_TRUE(read_cron_runs(data, "t2", 10).size() == 1); }},
        {"sessions.json.tmp", [](const fs::path& data) { return data / "sessions.json.tmp"; },
         [](const fs::path& data) -> Result<void> {
             auto marked = mark_maintenance_sessions({{"g", "memory_gardener"}}, data / "sessions.json");
             if (!marked) return error(marked.error());
             return ok();
         },
         true,
         [](const fs::path& data) {
             EXPECT_THAT(cron_read(data / "sessions.json"), ::testing::HasSubstr(R"("systemMaintenanceKind": "memory_gardener")"));
             EXPECT_EQ(mode_of(data / "sessions.json"), 0600u);
         }},
    };
    for (const auto& c : cases) {
        for (std::string_view kind : pm::test::kPlantedKinds) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::string(kind));
            pm::test::TempHome home;
            const fs::path data = home.data_dir();
            const fs::path victim = home.path() / "victim.txt";
            cron_write(victim, "the user's own words\n");
            cron_write(data / "sessions.json", sessions_text);
            // Another task's history, written by the program.
            ASSERT_TRUE(cron_run(record_cron_run(data, "t2", record)));
            pm::test::plant(kind, c.where(data), victim);

            const auto start = std::chrono::steady_clock::now();
            auto written = c.write(data);
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_LT(took, std::chrono::milliseconds(500));
            EXPECT_EQ(written.has_value(), c.succeeds) << (written ? "" : written.error());
            if (!written) EXPECT_THAT(written.error(), ::testing::HasSubstr("open " + c.where(data).string() + ": "));
            EXPECT_EQ(cron_read(victim), "the user's own words\n");
            EXPECT_TRUE(fs::exists(fs::symlink_status(c.where(data))));
            c.check(data);
            EXPECT_EQ(mode_of(run_record_path(data, "t2")), 0600u);
            EXPECT_EQ(mode_of(data / "cron_runs"), 0700u);
        }
    }
}

} // namespace
} // namespace pm::cron_task
