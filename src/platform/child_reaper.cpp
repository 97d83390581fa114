/*
 * Looks for a child's exit from a spawned runtime task; the pid overload only wraps a non-blocking
 * waitpid in a callback for the general one.
 */
#include "platform/child_reaper.hpp"

#include "runtime/runtime.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sys/wait.h>

namespace pm::platform {

namespace {

using namespace std::chrono_literals;

// A child's exit is real time, whatever the program's time scale.
runtime::awaitable<void> reap_loop(std::function<bool()> try_reap) {
    auto pause = std::chrono::milliseconds(5);
    while (!try_reap()) {
        co_await runtime::sleep_for_real(pause);
        // The waits run 5, 10, 20, 40, 80, 160, 320 and then 500 ms.
        pause = std::min<std::chrono::milliseconds>(pause * 2, 500ms);
    }
}

} // namespace

void reap_in_background(std::function<bool()> try_reap) {
    runtime::spawn(reap_loop(std::move(try_reap)), "child-reaper");
}

void reap_in_background(pid_t pid) {
    reap_in_background([pid] {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == 0) return false;
        // Only an interrupted call is tried again; another failure, such as ECHILD, ends the loop.
        return !(r < 0 && errno == EINTR);
    });
}

} // namespace pm::platform
