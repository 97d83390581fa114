// runtime/blocking_check.hpp: the check that work which may block stays off the event loops, as
// Chromium's AssertBlockingAllowed does. A file read on a loop thread stalls every task of that
// loop; the check makes it fail where it is written, not as a latency seen far away.
#pragma once
#include <string_view>

namespace pm::runtime {

// What a failed check does in this build: nothing in a release build; in a debug or sanitized
// one it prints what failed and the stack and aborts, or, in a build configured with
// PM_BLOCKING_CHECK_LOG=<file>, appends them to that file (each stack once per process) and goes on,
// so that one run of the suite lists everything that trips it.
enum class BlockingCheck { Off, Log, Abort };
BlockingCheck blocking_check();

// Asserts that the calling thread is none of a runtime's event loops: `what` (a file read, a lock
// directory, a wait for a child) blocks. Its async callers run it through runtime::blocking.
void assert_blocking_allowed(std::string_view what);

namespace detail {
// Reports a failed thread check whose message is `text` as blocking_check() says.
void fail_thread_check(std::string_view text);
} // namespace detail

} // namespace pm::runtime
