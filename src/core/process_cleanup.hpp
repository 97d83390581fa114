// core/process_cleanup.hpp: finds and kills processes left over from an earlier run (sidecars,
// SDK processes, MCP servers, a runtime started from our folders) by command-line patterns and
// install roots, together with all their descendants. Every call here blocks.
//
// Test safety: the environment variable PELLOMARIX_TEST_KILL_TABLE, a JSON text
//   {"patterns": ["pm-test-marker-<uuid>", ...], "installRoots": ["/tmp/x", ...]}
// replaces the tables that callers pass, for every scan and kill of the process. Each test that
// kills (or starts the program) sets it to markers of its own. When PELLOMARIX_TEST_TIME_SCALE is
// set (or the runtime's time scale is changed) without that override, the kill refuses to run
// the caller's real table: it would reach other tests' processes and the machine's tools.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::core::process_cleanup {

inline constexpr const char* kTestKillTableEnv = "PELLOMARIX_TEST_KILL_TABLE";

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
                                                             const std::vector<std::filesystem::path>& roots);
// Kills every match and its descendants (never this process), then waits up to 3 s for them.
StaleKillReport kill_stale_processes_with_roots(const std::vector<Pattern>& patterns,
                                                const std::vector<std::filesystem::path>& roots);
std::vector<ProcessMatch> find_live_processes_by_pid(const std::vector<std::uint32_t>& pids);
// True when the process exists and its executable (or name) contains "pellomarix", any case.
bool is_brantovo_pid(std::uint32_t pid);

} // namespace pm::core::process_cleanup
