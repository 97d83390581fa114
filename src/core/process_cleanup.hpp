// core/process_cleanup.hpp: finds and kills processes left over from an earlier run (sidecars,
// SDK processes, MCP servers, a runtime started from our folders) by command-line patterns and
// install roots, together with all their descendants. Every call here blocks.
//
// Test safety: a test's kill switch (the program's PELLOMARIX_TEST_KILL_TABLE, a JSON text
//   {"patterns": ["pm-test-marker-<uuid>", ...], "installRoots": ["/tmp/x", ...]})
// replaces the tables that callers pass, for every scan and kill it is handed to. Each test that
// kills (or starts the program) gives it markers of its own. Under a test switch (the program's
// PELLOMARIX_TEST_TIME_SCALE, or a runtime time scale other than 1) without that replacement, the
// kill refuses to run the caller's real table: it would reach other tests' processes and the
// machine's tools.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::core::process_cleanup {

struct ProcessMatch {
    std::uint32_t pid = 0;
    std::string name;
    std::string cmd;                 // arguments joined by single spaces
    std::optional<std::string> exe;
    std::string reason;
};

// Only `substring` takes part in matching; the label names the entry for the caller.
struct Pattern {
    std::string label;
    std::string substring;
};

// The tables a test's markers make.
struct KillTables {
    std::vector<Pattern> patterns;
    std::vector<std::filesystem::path> roots;
};

// What a run's test switches say about killing; a default value is a run without them.
struct TestKillSwitch {
    // The tables every scan and kill uses in place of the callers'.
    std::optional<KillTables> replacement;
    // The run is under a test switch: without a replacement a kill refuses the real tables.
    bool under_test = false;
};
// From the kill table's JSON text (none: not set). A malformed text still means "this is a test":
// it replaces with empty tables, never the real ones.
TestKillSwitch test_kill_switch(const std::optional<std::string>& kill_table, bool under_test);

struct StaleKillReport {
    std::vector<std::uint32_t> survivors;
    std::chrono::nanoseconds elapsed{0};
    std::size_t roots = 0;
    std::size_t descendants = 0;
    std::size_t killed = 0;
    std::size_t residual = 0;
};

// Backslashes become slashes, every character its full lower-case mapping.
std::string normalize(std::string_view text);
// Also drops an extended-length prefix ("\\?\" or "//?/") and trailing slashes.
std::string normalize_path_boundary(std::string_view text);

// Inputs already normalised; roots non-empty. First hit wins: patterns, then roots.
std::optional<std::string> process_match_reason(std::string_view cmd, const std::optional<std::string>& exe,
                                                const std::vector<std::string>& patterns,
                                                const std::vector<std::string>& roots);

std::vector<ProcessMatch> find_matching_processes_with_roots(const std::vector<Pattern>& patterns,
                                                             const std::vector<std::filesystem::path>& roots,
                                                             const TestKillSwitch& test = {});
// Kills every match and its descendants (never this process), then waits up to 3 s for them.
StaleKillReport kill_stale_processes_with_roots(const std::vector<Pattern>& patterns,
                                                const std::vector<std::filesystem::path>& roots,
                                                const TestKillSwitch& test = {});
std::vector<ProcessMatch> find_live_processes_by_pid(const std::vector<std::uint32_t>& pids);
// True when the process exists and its executable (or name) contains "pellomarix", any case.
bool is_brantovo_pid(std::uint32_t pid);

} // namespace pm::core::process_cleanup
