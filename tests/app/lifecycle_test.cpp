#include "app/lifecycle.hpp"

#include "support/log_capture.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <pthread.h>
#include <thread>

namespace pm::app {
namespace {

// The exit's count names the threads that began after its starting point and still run, and
// leaves out those of the start and the log's writer.
TEST(ExitThreadCount, NamesOnlyThreadsStartedSinceTheStartThatStillRun) {
    const auto at_start = platform::own_threads();
    std::atomic<bool> release{false};
    std::atomic<int> named{0};
    auto parked = [&](const char* name) {
        return std::thread([&, name] {
            ::pthread_setname_np(::pthread_self(), name);
            ++named;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
    };
    std::thread leaked = parked("leaked-reader");
    std::thread writer = parked(core::kLogWriterThreadName);
    while (named < 2) std::this_thread::yield();
    {
        test::LogCapture log;
        log_threads_left_at_exit(at_start);
        EXPECT_TRUE(log.has("[App] threads still running at exit: 1 (leaked-reader)")) << log.all();
    }
    release = true;
    leaked.join();
    writer.join();
    test::LogCapture log;
    log_threads_left_at_exit(at_start);
    EXPECT_TRUE(log.has("[App] threads still running at exit: 0")) << log.all();
}

} // namespace
} // namespace pm::app
