/*
 * Checks which processes the cleanup picks and that it ends them together with their descendants.
 * The matching rules are tested on tables of text; the other tests start real child processes,
 * mostly sleep under a unique marker name. They wait until the child shows its final command line,
 * since before the exec it does not yet carry the marker. The scans then run with a kill table
 * naming just that marker or a temporary folder, so that a kill is aimed at what the test itself
 * started.
 */
#include "core/process_cleanup.hpp"
#include "core/process_cmd.hpp"
#include "platform/process_info.hpp"
#include "pm/ids.hpp"
#include "pm/json.hpp"
#include "support/temp_home.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

using namespace pm::core::process_cleanup;
using pm::core::ChildSpawnOptions;
using pm::core::ChildTree;
using namespace std::chrono_literals;

namespace {

// A test's kill switch, as the program reads it from its JSON text.
TestKillSwitch kill_table(std::vector<std::string> patterns, std::vector<std::string> roots = {}) {
    // Goes through JSON text, so the tests that use it cover the reading of the table too. Both
    // keys are written even when their lists are empty.
    return test_kill_switch(pm::Json{{"patterns", patterns}, {"installRoots", roots}}.dump(), true);
}

ChildTree spawn(std::vector<std::string> argv) {
    ChildSpawnOptions options;
    options.argv = std::move(argv);
    auto child = ChildTree::spawn(options);
    // The message is built only if the check fails, so error() is not called on a child that did
    // start.
    EXPECT_TRUE(child) << child.error();
    return std::move(*child);
}

// bash renames the exec'd sleep, so only this test's process carries the marker.
ChildTree spawn_marked(const std::string& marker, const std::string& before_exec = "") {
    // exec keeps the process id, so child.pid() is the marked sleep itself. before_exec is pasted
    // in front as shell text and has to end in a separator: "sleep 100 & " starts a background
    // process that remains a child of the same pid after the exec.
    return spawn({"bash", "-c", before_exec + "exec -a " + marker + " sleep 100"});
}

// Tries 400 times, 5 ms apart, so about two seconds plus the time the condition takes, and then
// once more after the last sleep.
bool wait_until(const std::function<bool()>& cond) {
    for (int i = 0; i < 400; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return cond();
}

// Gives false for a process that is gone or shows no arguments, so it can be polled while a child
// is still starting.
bool cmd_is(pid_t pid, const std::string& first_arg) {
    auto p = pm::platform::read_process(pid);
    return p && !p->args.empty() && p->args[0] == first_arg;
}

// A new id for each call keeps a marker from matching processes of another test or of an earlier
// run.
std::string new_marker() { return "pm-test-marker-" + pm::uuid_v4(); }

// normalize turns backslashes into slashes and lowers the case beyond ASCII too.
// normalize_path_boundary also drops a leading "//?/" and trailing slashes, so a path made of
// slashes only becomes empty.
TEST(ProcessCleanupMatch, NormalisationTable) {
    EXPECT_EQ(normalize("C:\\Program Files\\X"), "c:/program files/x");
    EXPECT_EQ(normalize("ÀÉÎ"), "àéî");
    EXPECT_EQ(normalize("İ"), "i\xCC\x87");  // full mapping: two characters
    EXPECT_EQ(normalize_path_boundary("\\\\?\\C:\\Apps\\"), "c:/apps");
    EXPECT_EQ(normalize_path_boundary("//?/D:/x//"), "d:/x");
    EXPECT_EQ(normalize_path_boundary("///"), "");
    EXPECT_EQ(normalize_path_boundary("/Applications/X.app/"), "/applications/x.app");
}

TEST(ProcessCleanupMatch, ReasonTable) {
    // A root counts only as a whole path. An executable must be the root itself or lie below it,
    // so x.apple is not under x.app. In a command line the text on both sides counts as well: "=",
    // a quote or a space may stand in front, but a letter may not.
    const std::vector<std::string> roots = {normalize_path_boundary("/Applications/X.app/")};
    struct Case {
        const char* cmd;
        std::optional<std::string> exe;
        std::vector<std::string> patterns;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"/opt/tool --x", "/applications/x.app/contents/macos/x", {}, "exe under '/applications/x.app'"},
        {"", "/applications/x.app", {}, "exe under '/applications/x.app'"},
        {"/opt/tool", "/applications/x.apple/x", {}, std::nullopt},
        {"/opt/tool --root=/applications/x.app/contents", std::nullopt, {}, "cmd references '/applications/x.app'"},
        {"/opt/tool \"/applications/x.app\"", std::nullopt, {}, "cmd references '/applications/x.app'"},
        {"/opt/tool /applications/x.appendix", std::nullopt, {}, std::nullopt},
        {"/opt/tool x/applications/x.app", std::nullopt, {}, std::nullopt},
        // A rejected first occurrence does not hide a later one that counts.
        {"/applications/x.appz /applications/x.app", std::nullopt, {}, "cmd references '/applications/x.app'"},
        {"node sidecar.js", std::nullopt, {"missing", "sidecar"}, "cmd contains 'sidecar'"},
        {"anything", std::nullopt, {""}, "cmd contains ''"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        EXPECT_EQ(process_match_reason(c.cmd, c.exe, c.patterns, roots), c.expected);
    }
    // A root of slashes only is dropped by the scans; with no roots nothing matches.
    EXPECT_EQ(process_match_reason("/bin/sh", std::nullopt, {}, {}), std::nullopt);
}

TEST(ProcessCleanup, FindsMarkedProcessIgnoringCase) {
    std::string marker = new_marker();
    auto child = spawn_marked(marker);
    ASSERT_TRUE(wait_until([&] { return cmd_is(child.pid(), marker); }));
    // The pattern is in upper case and the process's name in lower case. The reason is expected to
    // show the pattern in its lowered form.
    std::string upper = marker;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    const auto table = kill_table({upper});
    // The patterns and roots passed as arguments give way to those of the table, so a process with
    // "sidecar" in its command line must not add a second match.
    auto matches = find_matching_processes_with_roots({{"real", "sidecar"}}, {"/"}, table);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].pid, static_cast<std::uint32_t>(child.pid()));
    EXPECT_EQ(matches[0].cmd, marker + " 100");
    // exec -a changes only the first argument; the process name still comes from the program that
    // runs.
    EXPECT_EQ(matches[0].name, "sleep");
    EXPECT_EQ(matches[0].reason, "cmd contains '" + marker + "'");
}

TEST(ProcessCleanup, OwnProcessIsNeverReported) {
    auto self = pm::platform::read_process(getpid());
    ASSERT_TRUE(self && !self->args.empty());
    // The pattern is this test program's own first argument, so its process would match if the
    // scan did not leave it out. Others may match too, hence the check on the pid alone.
    const auto table = kill_table({self->args[0]});
    for (const auto& m : find_matching_processes_with_roots({}, {}, table))
        EXPECT_NE(m.pid, static_cast<std::uint32_t>(getpid()));
}

TEST(ProcessCleanup, KillsMatchesAndTheirDescendants) {
    std::string marker = new_marker();
    // The marked process keeps an unmarked child of its own.
    auto child = spawn_marked(marker, "sleep 100 & ");
    // The marker shows that the exec is done, and the child list that the background sleep has
    // started. Both are needed for the counts below.
    ASSERT_TRUE(wait_until([&] {
        return cmd_is(child.pid(), marker) && !pm::platform::child_pids(child.pid()).empty();
    }));
    // Read before the kill, because afterwards the parent is gone and can no longer lead to it.
    pid_t grandchild = pm::platform::child_pids(child.pid()).at(0);
    const auto table = kill_table({marker});
    auto report = kill_stale_processes_with_roots({}, {}, table);
    // The marked process is the one root. Its child carries no marker, so it can be reached only
    // through its parent.
    EXPECT_EQ(report.roots, 1u);
    EXPECT_EQ(report.descendants, 1u);
    EXPECT_EQ(report.killed, 2u);
    EXPECT_TRUE(report.survivors.empty());
    EXPECT_EQ(report.residual, 0u);
    EXPECT_LT(report.elapsed, 3s);
    EXPECT_TRUE(pm::platform::refresh_existing({child.pid(), grandchild}).empty());

    // Nothing left to match: all counts zero.
    auto again = kill_stale_processes_with_roots({}, {}, table);
    EXPECT_EQ(again.roots + again.descendants + again.killed + again.residual, 0u);
}

// Run as root, the cleanup still reaches only root's processes: another user's marked process is
// neither reported nor killed, and neither is another user's child below a marked process of ours.
TEST(ProcessCleanup, OtherUsersProcessesAreLeftAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
    const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    std::string marker = new_marker();
    // Two kinds of foreign process are set up: this one matches by marker but runs as another
    // user, and the next command starts one below a matching process of ours.
    auto stranger = spawn({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "bash", "-c",
                           "exec -a " + marker + " sleep 100"});
    auto ours = spawn_marked(marker, as_nobody + "sleep 100 & ");
    const pid_t stranger_pid = stranger.pid();
    pid_t strangers_child = 0;
    // Waits for the user changes as well as the execs: until setpriv has switched, these processes
    // still belong to root and would count as ours.
    ASSERT_TRUE(wait_until([&] {
        auto kids = pm::platform::child_pids(ours.pid());
        strangers_child = kids.empty() ? 0 : kids[0];
        return cmd_is(stranger_pid, marker) && pm::platform::process_uid(stranger_pid) == 65534u &&
               cmd_is(ours.pid(), marker) && strangers_child > 0 && cmd_is(strangers_child, "sleep") &&
               pm::platform::process_uid(strangers_child) == 65534u;
    }));
    const auto table = kill_table({marker});
    auto matches = find_matching_processes_with_roots({}, {}, table);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].pid, static_cast<std::uint32_t>(ours.pid()));
    // The lookup by pid keeps to the same owner rule as the scan.
    EXPECT_TRUE(find_live_processes_by_pid({static_cast<std::uint32_t>(stranger_pid)}).empty());

    auto report = kill_stale_processes_with_roots({}, {}, table);
    EXPECT_EQ(report.roots, 1u);
    // Zero although the marked process has a child, since that child belongs to another user.
    EXPECT_EQ(report.descendants, 0u);
    EXPECT_EQ(report.killed, 1u);
    EXPECT_EQ(pm::platform::refresh_existing({stranger_pid, strangers_child}),
              (std::vector<pid_t>{stranger_pid, strangers_child}));
    ::kill(strangers_child, SIGKILL);
}

TEST(ProcessCleanup, InstallRootsMatchTheExecutable) {
    pm::test::TempHome home;
    auto root = home.path() / "Install Root";
    std::filesystem::create_directories(root / "bin");
    // A copy of the program, so that the path of the running executable lies below the root.
    std::filesystem::copy_file("/bin/sleep", root / "bin" / "sleep");
    auto child = spawn({(root / "bin" / "sleep").string(), "100"});
    ASSERT_TRUE(wait_until([&] { return cmd_is(child.pid(), (root / "bin" / "sleep").string()); }));
    // "/" shrinks to an empty root and is dropped. If it counted, the single match expected below
    // would not hold.
    const auto table = kill_table({}, {(root.string() + "/"), "/"});
    auto matches = find_matching_processes_with_roots({}, {}, table);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].reason, "exe under '" + normalize_path_boundary(root.string()) + "'");
    auto report = kill_stale_processes_with_roots({}, {}, table);
    EXPECT_EQ(report.roots, 1u);
    EXPECT_TRUE(report.survivors.empty());
}

TEST(ProcessCleanup, RealTableRefusedUnderTestTimeScale) {
    std::string marker = new_marker();
    auto child = spawn_marked(marker);
    ASSERT_TRUE(wait_until([&] { return cmd_is(child.pid(), marker); }));
    // The program under PELLOMARIX_TEST_TIME_SCALE without a kill table.
    auto report = kill_stale_processes_with_roots({{"marker", marker}}, {}, test_kill_switch(std::nullopt, true));
    // The marker is among the patterns passed in and would match the child, so zero shows that
    // they were not used.
    EXPECT_EQ(report.roots, 0u);
    EXPECT_EQ(report.killed, 0u);
    EXPECT_FALSE(pm::platform::refresh_existing({child.pid()}).empty());
}

TEST(ProcessCleanup, MalformedOverrideMatchesNothing) {
    std::string marker = new_marker();
    auto child = spawn_marked(marker);
    ASSERT_TRUE(wait_until([&] { return cmd_is(child.pid(), marker); }));
    // Text that cannot be parsed gives a table that matches nothing; it does not bring back the
    // patterns passed in.
    auto report = kill_stale_processes_with_roots({{"marker", marker}}, {}, test_kill_switch("not json", true));
    EXPECT_EQ(report.roots, 0u);
    EXPECT_FALSE(pm::platform::refresh_existing({child.pid()}).empty());
}

TEST(ProcessCleanup, LiveProcessesByPid) {
    EXPECT_TRUE(find_live_processes_by_pid({}).empty());
    auto child = spawn({"sleep", "100"});
    auto dead = spawn({"true"});
    int status;
    // Waits for the end and also reaps the child, so its pid is not left behind as a zombie.
    waitpid(dead.pid(), &status, 0);
    auto live = find_live_processes_by_pid({static_cast<std::uint32_t>(child.pid()), static_cast<std::uint32_t>(dead.pid())});
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].pid, static_cast<std::uint32_t>(child.pid()));
    // The reason is a fixed text, because a lookup by pid involves no pattern or root.
    EXPECT_EQ(live[0].reason, "residual descendant after kill");
}

TEST(ProcessCleanup, ProductPidByExecutablePath) {
    pm::test::TempHome home;
    auto dir = home.path() / "PelloMarix.app";
    std::filesystem::create_directories(dir);
    // The same program runs from both places, so the path of the executable is what tells the two
    // processes apart.
    std::filesystem::copy_file("/bin/sleep", dir / "sleep");
    auto ours = spawn({(dir / "sleep").string(), "100"});
    auto other = spawn({"sleep", "100"});
    ASSERT_TRUE(wait_until([&] { return cmd_is(ours.pid(), (dir / "sleep").string()); }));
    ASSERT_TRUE(wait_until([&] { return cmd_is(other.pid(), "sleep"); }));
    EXPECT_TRUE(is_brantovo_pid(static_cast<std::uint32_t>(ours.pid())));
    EXPECT_FALSE(is_brantovo_pid(static_cast<std::uint32_t>(other.pid())));
    auto gone = spawn({"true"});
    int status;
    // Once reaped, the pid no longer names this child, and the answer has to be a plain false.
    waitpid(gone.pid(), &status, 0);
    EXPECT_FALSE(is_brantovo_pid(static_cast<std::uint32_t>(gone.pid())));
}

} // namespace
