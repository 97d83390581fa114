#include "app/lifecycle.hpp"

#include "support/log_capture.hpp"
#include "support/scoped_runtime.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <pthread.h>
#include <thread>

namespace pm::app {
namespace {

using namespace std::chrono_literals;

// The exit's count tells the program's own threads from the rest by the ids they were recorded
// with, not by their names: a thread started from a loop and never joined is reported, while a
// library's thread started from the same loop (as asio's resolver is), which inherits the loop's
// name, and the log's writer are not. With none left it logs nothing at all.
TEST(ExitThreadCount, ReportsOnlyTheProgramsOwnThreadsLeftRunning) {
    test::ScopedRuntime rt(1.0);
    std::atomic<bool> release{false};
    std::atomic<int> started{0};
    auto park = [&] {
        ++started;
        while (!release) std::this_thread::sleep_for(5ms);
    };
    std::thread library, writer;
    runtime::block_on([&]() -> runtime::awaitable<void> {
        // Started from a loop and never joined.
        std::thread(runtime::entering_this_runtime([&] {
            ::pthread_setname_np(::pthread_self(), "leaked-reader");
            park();
        })).detach();
        library = std::thread(park);
        writer = std::thread(runtime::entering_this_runtime([&] {
            ::pthread_setname_np(::pthread_self(), core::kLogWriterThreadName);
            park();
        }, runtime::ThreadSpan::ToTheProcessEnd));
        co_return;
    }());
    while (started < 3) std::this_thread::yield();
    {
        test::LogCapture log;
        log_threads_left_at_exit(rt.handle());
        const auto lines = log.containing("[App] threads still running at exit");
        ASSERT_EQ(lines.size(), 1u) << log.all();
        EXPECT_EQ(lines[0].first, core::LogLevel::Warn);
        EXPECT_NE(lines[0].second.find("[App] threads still running at exit: 1 (leaked-reader ["), std::string::npos)
            << log.all();
    }
    release = true;
    library.join();
    writer.join();
    // The detached one has left its work once the record no longer holds it.
    for (int i = 0; i < 500 && !rt.handle().own_threads_running().empty(); ++i) std::this_thread::sleep_for(2ms);
    test::LogCapture log;
    log_threads_left_at_exit(rt.handle());
    EXPECT_TRUE(log.lines().empty()) << log.all();
}

} // namespace
} // namespace pm::app
