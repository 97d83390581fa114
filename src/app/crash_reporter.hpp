// app/crash_reporter.hpp: the crash file. std::terminate, fatal signals and exceptions that
// escape a runtime task each write <data>/logs/panic-<local time>-<pid>.log (the current
// directory when no home is known) and print the report on standard error.
#pragma once
#include "core/app_dirs.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace pm::runtime {
class RuntimeHandle;
}

namespace pm::app {

struct CrashInfo {
    std::string description;            // what happened, as the "INFO: " line shows it
    std::optional<std::string> location;  // "file:line:column" when known
};

// "panic-YYYYMMDD-HHMMSS.mmm-<pid>.log" for this local time.
std::string crash_file_name(std::chrono::system_clock::time_point at, long pid);
// The report text: TIME, PID, INFO, LOCATION, an empty line, BACKTRACE: and the trace.
std::string render_crash_report(const CrashInfo& info, std::chrono::system_clock::time_point at, long pid,
                                const std::string& backtrace);
// Writes the report for the running process into the folder install_crash_reporter was given
// (the current directory before) and prints it; returns the file written, if any. Never throws.
std::optional<std::filesystem::path> write_crash_report(const CrashInfo& info);

// Installs the terminate handler and the fatal-signal handlers, writing into <data>/logs. Call
// first thing in GUI mode.
void install_crash_reporter(const core::AppDirs& dirs);
// Reports every exception escaping one of `runtime`'s tasks the same way.
void report_task_failures(const runtime::RuntimeHandle& runtime);

} // namespace pm::app
