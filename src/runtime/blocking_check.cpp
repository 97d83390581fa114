/*
 * Catches blocking work on a thread that runs an event loop and reports it with a stack trace.
 * assert_blocking_allowed passes on threads without a current loop; otherwise it names the thread
 * and hands the message to fail_thread_check. That function logs the failure and returns, or
 * prints it and aborts, as settled at compile time. With the check off, both return at once.
 */
#include "runtime/blocking_check.hpp"

#include "runtime/runtime.hpp"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <execinfo.h>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <string>
#include <unistd.h>
#include <unordered_set>

#ifndef __has_feature
// Lets the #if below be parsed by compilers without this Clang feature test.
#define __has_feature(x) 0
#endif

// The sanitizers' stack printer and symbolizer: present only in a sanitized program.
extern "C" {
// Weak symbols have a null address when no sanitizer runtime is linked, so each must be tested
// before it is called. Without the attribute a plain program would fail to link.
void __sanitizer_print_stack_trace() __attribute__((weak));
void __sanitizer_symbolize_pc(void* pc, const char* format, char* out, std::size_t size) __attribute__((weak));
}

namespace pm::runtime {

namespace {

#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__) && !__has_feature(address_sanitizer)
// NDEBUG alone does not switch the check off: a build with AddressSanitizer keeps it.
constexpr BlockingCheck kMode = BlockingCheck::Off;
#elif defined(PM_BLOCKING_CHECK_LOG)
constexpr BlockingCheck kMode = BlockingCheck::Log;
#else
constexpr BlockingCheck kMode = BlockingCheck::Abort;
#endif

constexpr int kMostFrames = 64;

// One line for each frame but this file's own two.
std::string stack_text(void* const* frames, int count) {
    std::string text;
    // backtrace_symbols returns one malloc'd block holding the pointers and their texts, so the
    // single free() below releases everything. It also accepts the null left when the symbolizer
    // is used or the allocation fails.
    char** names = __sanitizer_symbolize_pc ? nullptr : ::backtrace_symbols(frames, count);
    for (int i = 2; i < count; ++i) {
        char line[1024] = "";
        if (__sanitizer_symbolize_pc) {
            // A return address: the call is the instruction before it.
            __sanitizer_symbolize_pc(static_cast<char*>(frames[i]) - 1, "%F %S", line, sizeof line);
        } else if (names) {
            std::snprintf(line, sizeof line, "%s", names[i]);
        }
        text += "    #" + std::to_string(i - 2) + " " + line + "\n";
    }
    std::free(names);
    return text;
}

#ifdef PM_BLOCKING_CHECK_LOG
// Appends the failure and its stack to the log, once for each stack in this process.
void log_failure(std::string_view message) {
    void* frames[kMostFrames];
    const int count = ::backtrace(frames, kMostFrames);
    // Hashes the raw return addresses, so the same call path gives the same key within this
    // process.
    const auto key = std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(frames), static_cast<std::size_t>(count) * sizeof(void*)));
    // Allocated once and never destroyed, so a failure reported while the process shuts down still
    // finds them alive.
    static auto* mutex = new std::mutex;
    static auto* seen = new std::unordered_set<std::size_t>;
    {
        std::lock_guard lock(*mutex);
        // The key is recorded before anything is written, so of two threads with the same stack
        // only one goes on. The lock is released before the slower symbol and file work.
        if (!seen->insert(key).second) return;
    }
    const std::string record = "== " + std::string(message) + " (pid " + std::to_string(::getpid()) + ")\n" +
                               stack_text(frames, count);
    // One append each, so that records of processes writing at once do not interleave.
    const int fd = ::open(PM_BLOCKING_CHECK_LOG, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    // A log that cannot be opened drops the record, and the program carries on.
    if (fd < 0) return;
    [[maybe_unused]] auto written = ::write(fd, record.data(), record.size());
    ::close(fd);
}
#endif

} // namespace

BlockingCheck blocking_check() { return kMode; }

namespace detail {

void fail_thread_check(std::string_view message) {
    if constexpr (kMode == BlockingCheck::Off) return;
#ifdef PM_BLOCKING_CHECK_LOG
    log_failure(message);
#else
    // The precision bounds the print, because a string_view need not end in a null byte.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    if (__sanitizer_print_stack_trace) {
        __sanitizer_print_stack_trace();
    } else {
        void* frames[kMostFrames];
        const std::string text = stack_text(frames, ::backtrace(frames, kMostFrames));
        std::fputs(text.c_str(), stderr);
    }
    std::abort();
#endif
}

} // namespace detail

void assert_blocking_allowed(std::string_view what) {
    if constexpr (kMode == BlockingCheck::Off) return;
    if (!current_loop()) return;
    // Linux thread names have at most 15 characters and a terminator, which fits exactly.
    char name[16] = "";
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    detail::fail_thread_check(std::string(what) + " blocks the event loop thread " + name +
                              ": run it through runtime::blocking");
}

} // namespace pm::runtime
