// platform/process_info.hpp: the process table as /proc shows it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace pm::platform {

struct ProcessInfo {
    pid_t pid = 0;
    std::optional<pid_t> parent;          // none for pid 1 and kernel roots
    std::string name;                     // the kernel's short name (comm), raw bytes
    std::vector<std::string> args;        // command-line arguments, raw bytes
    std::optional<std::string> exe;       // executable path when readable, raw bytes
};

// True when the id names a live process (zombies included), by signal 0.
bool process_exists(pid_t pid);
// One process, or none when it has gone or cannot be read.
std::optional<ProcessInfo> read_process(pid_t pid);
// Every readable process.
std::vector<ProcessInfo> list_processes();
// The subset of `pids` that still exist (zombies count as gone: they hold nothing but an id).
std::vector<pid_t> refresh_existing(const std::vector<pid_t>& pids);
// Direct children of `pid`, from one scan of the table.
std::vector<pid_t> child_pids(pid_t pid);
// SIGKILL to one process id; true when delivered.
bool kill_process(pid_t pid);

// The computer's host name, and the operating system's long and short version texts.
std::optional<std::string> host_name();
std::optional<std::string> os_long_version();
std::optional<std::string> os_version();

} // namespace pm::platform
