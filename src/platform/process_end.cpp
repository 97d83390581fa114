#include "platform/process_end.hpp"

#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define PM_CHECKS_LEAKS 1
#endif
#endif

#ifdef PM_CHECKS_LEAKS
// LeakSanitizer's own entry (sanitizer/lsan_interface.h): reports what no live thread, stack or
// global reaches any more, and ends the process with its error code when there is any.
extern "C" void __lsan_do_leak_check(void);
#endif

namespace pm::platform {

void end_process_now(int code) {
#ifdef PM_CHECKS_LEAKS
    __lsan_do_leak_check();
#endif
    std::_Exit(code);
}

} // namespace pm::platform
