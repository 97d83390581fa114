// support/run_ledger.hpp: what a test run leaves running. Each temporary HOME and each kill-table
// marker a test makes is written with the test's name to the run's ledger in the build folder; the
// run's last test (run/leftovers, support/leftovers_main.cpp) fails, naming the test, when a process
// that carries one of them is still alive after the test process that made it has ended.
#pragma once
#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace pm::test {

// <build>/test-run/ledger: lines of "<key>\t<pid of the test process>\t<program> <Suite.Test>".
std::filesystem::path run_ledger_path();

// Writes `key` (a temporary HOME, a kill-table marker) with the running test's name to the ledger.
void record_for_run(std::string_view key);

struct CarryingProcess {
    pid_t pid = 0;
    pid_t group = 0;
    std::string command;
};

// What a living process (never this one) shows of itself: its environment and arguments as the
// kernel keeps them (NUL-separated), and its process group.
struct ProcessTexts {
    pid_t pid = 0;
    pid_t group = 0;
    std::string environ;
    std::string cmdline;
};
void for_each_process(const std::function<void(const ProcessTexts&)>& visit);
// Whether `pid` names a process that has not ended (a zombie has).
bool process_running(pid_t pid);
// The arguments joined by spaces.
std::string command_of(const ProcessTexts& texts);

// Now on the clock of a process's start in /proc/<pid>/stat: clock ticks since boot.
std::uint64_t boot_clock_ticks();

// The processes whose environment or arguments hold `key`; with `started_since`, only those
// started at or after that tick (a key made then can only be carried by them).
std::vector<CarryingProcess> processes_carrying(std::string_view key,
                                                std::optional<std::uint64_t> started_since = std::nullopt);

// Kills the process groups of everything that carries `key` (a process in this process's own group
// alone), then waits up to five seconds until none is left. For a test that killed the program:
// its sidecars live in groups of their own and would outlive the test.
void end_processes_carrying(std::string_view key);

} // namespace pm::test
