/*
 * Turns a terminate call, a fatal signal or an exception escaping a runtime task into a CrashInfo,
 * which write_crash_report renders, stores in a new file and prints. All three routes share the
 * folder that install_crash_reporter sets, so installation comes first. The terminate and signal
 * routes go on to end the process, while the task route returns to the runtime.
 */
#include "app/crash_reporter.hpp"

#include "core/utils/file_io.hpp"
#include "runtime/runtime.hpp"

#define BOOST_STACKTRACE_LINK
#include <boost/stacktrace.hpp>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <unistd.h>

namespace pm::app {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

struct LocalTime {
    std::tm tm{};
    int millis = 0;
};

LocalTime local_time(system_clock::time_point at) {
    LocalTime out;
    auto t = system_clock::to_time_t(at);
    localtime_r(&t, &out.tm);
    // The remainder of a negative count is negative in C++, so times before the epoch get 1000
    // added to stay within 0 to 999: -1 becomes 999.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() % 1000;
    out.millis = static_cast<int>(ms < 0 ? ms + 1000 : ms);
    return out;
}

std::string rfc3339(system_clock::time_point at) {
    auto lt = local_time(at);
    char base[32];
    std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &lt.tm);
    // tm_gmtoff is in seconds east of UTC. The sign is split off first so that neither division
    // yields a negative part: -12600 gives '-', 12600 / 3600 = 3 and 1800 / 60 = 30, printed as
    // "-03:30".
    long offset = lt.tm.tm_gmtoff;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    char out[64];
    std::snprintf(out, sizeof out, "%s.%03d%c%02ld:%02ld", base, lt.millis, sign, offset / 3600, (offset % 3600) / 60);
    return out;
}

// The folder the handlers write to: set by install_crash_reporter, before any handler runs, and
// kept for the life of the process (a signal handler has nothing else to reach it by).
fs::path g_crash_dir{"."};

std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void on_terminate() {
    CrashInfo info{"terminate called without an active exception", std::nullopt};
    // Rethrowing is how the exception's type is recovered. With no current exception, the
    // description set above stands.
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            info.description = std::string("uncaught exception: ") + e.what();
        } catch (...) {
            info.description = "uncaught exception of unknown type";
        }
    }
    write_crash_report(info);
    // The replaced handler still gets its turn. The comparison prevents endless recursion when
    // installation ran twice and the saved handler is this one; abort covers a null handler or one
    // that returns.
    if (g_previous_terminate && g_previous_terminate != on_terminate) g_previous_terminate();
    std::abort();
}

constexpr std::array<int, 5> kFatalSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Ends by restoring the default action and raising the same signal, so the parent process sees the
// real cause of death. The signal is blocked while its handler runs, so the raised one is
// delivered as the handler returns.
extern "C" void on_fatal_signal(int signo) {
    // Report once; a second fault inside the report goes straight to the default action.
    static volatile std::sig_atomic_t reporting = 0;
    if (!reporting) {
        reporting = 1;
        write_crash_report({std::string("fatal signal ") + std::to_string(signo) + " (" + strsignal(signo) + ")",
                            std::nullopt});
    }
    std::signal(signo, SIG_DFL);
    std::raise(signo);
}

} // namespace

// Zero-padded fields from year down to milliseconds let names sort by time while the zone offset
// stays the same; the pid separates processes that crash in the same millisecond.
std::string crash_file_name(system_clock::time_point at, long pid) {
    auto lt = local_time(at);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &lt.tm);
    char out[96];
    std::snprintf(out, sizeof out, "panic-%s.%03d-%ld.log", stamp, lt.millis, pid);
    return out;
}

std::string render_crash_report(const CrashInfo& info, system_clock::time_point at, long pid,
                                const std::string& backtrace) {
    std::string out;
    out += "TIME: " + rfc3339(at) + "\n";
    out += "PID: " + std::to_string(pid) + "\n";
    out += "INFO: " + info.description + "\n";
    // A location "a.cpp:3:1" prints as "Some(a.cpp:3:1)", a missing one as "None".
    out += "LOCATION: " + (info.location ? "Some(" + *info.location + ")" : std::string("None")) + "\n";
    out += "\nBACKTRACE:\n" + backtrace;
    if (out.empty() || out.back() != '\n') out += "\n";
    return out;
}

std::optional<fs::path> write_crash_report(const CrashInfo& info) {
    try {
        const fs::path& dir = g_crash_dir;
        // The unchecked maker: a crash may happen on a loop thread.
        (void)core::utils::create_private_folders_anywhere(dir);
        long pid = static_cast<long>(::getpid());
        auto path = dir / crash_file_name(system_clock::now(), pid);
        auto trace = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
        // The clock is read again here, so the TIME line can be slightly later than the time in
        // the file name.
        auto text = render_crash_report(info, system_clock::now(), pid, trace);
        // Set only after the whole text is written and synced. If the file can't be made, the
        // report is still printed and the result is none.
        std::optional<fs::path> written;
        // The name is this crash's own, so the file is made new, never through a link or over
        // another; the writer's loop-thread check is left out, as a crash may happen anywhere.
        if (core::utils::UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)); out)
            if (core::utils::write_all(out.get(), text) && ::fsync(out.get()) == 0) written = path;
        if (written) std::fprintf(stderr, "[PANIC-HOOK] wrote %s\n", written->c_str());
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
        return written;
    } catch (...) {
        return std::nullopt;
    }
}

// The folder is set before either kind of handler is installed, since the handlers read it.
void install_crash_reporter(const core::AppDirs& dirs) {
    // The current directory itself when no home is known.
    g_crash_dir = dirs.home ? dirs.data / "logs" : fs::path(".");
    g_previous_terminate = std::set_terminate(on_terminate);
    for (int signo : kFatalSignals) {
        struct sigaction action {};
        action.sa_handler = on_fatal_signal;
        sigemptyset(&action.sa_mask);
        // The action falls back to the default as the handler is entered. The empty mask lets a
        // different fatal signal interrupt the report, which is the case the reporting flag
        // catches.
        action.sa_flags = SA_RESETHAND;
        ::sigaction(signo, &action, nullptr);
    }
}

// A task "poll" that throws "timeout" is described as "exception escaped task 'poll': timeout"; a
// null error leaves out the suffix.
void report_task_failures(const runtime::RuntimeHandle& runtime) {
    runtime.set_uncaught_handler([](std::exception_ptr error, const std::string& task_name) {
        CrashInfo info{"exception escaped task '" + task_name + "'", std::nullopt};
        try {
            if (error) std::rethrow_exception(error);
        } catch (const std::exception& e) {
            info.description += ": " + std::string(e.what());
        } catch (...) {
            info.description += ": unknown exception";
        }
        write_crash_report(info);
    });
}

} // namespace pm::app
