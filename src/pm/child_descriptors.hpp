// pm/child_descriptors.hpp: the descriptors a started child keeps of this process's.
#pragma once
#include <sys/syscall.h>
#include <unistd.h>

namespace pm {

// A child gets its standard input, output and error and nothing else of ours. Not every
// descriptor here is close-on-exec (Asio opens its sockets without the flag), and a child holding
// a copy of a listener or of a connection keeps it open after this process has closed it: a page
// would not see its connection end, and a port would stay taken for as long as the child lives.
// In a forked child before its exec, once descriptors 0 to 2 are in place, keeping `keep` (above
// standard error) open; only a system call, so it is safe between fork and exec.
inline void close_inherited_descriptors_except(int keep) {
#if defined(SYS_close_range)
    if (keep > STDERR_FILENO + 1) (void)::syscall(SYS_close_range, STDERR_FILENO + 1, keep - 1, 0);
    (void)::syscall(SYS_close_range, keep + 1, ~0U, 0);
#else
    (void)keep;
#endif
}

} // namespace pm
