// platform/child_reaper.hpp: collecting the exit of a child that nobody waits for, so it leaves no
// zombie, without a thread of its own: a task on the runtime looks without blocking, at once and
// then at growing intervals (up to half a second), until the child is gone. Tasks still looking
// when the runtime stops are dropped with it; the system reaps those children once we exit.
#pragma once
#include <functional>
#include <sys/types.h>

namespace pm::platform {

// `try_reap` must not block; true once the child is gone (reaped now or earlier, or no longer ours).
void reap_in_background(std::function<bool()> try_reap);
// The plain form, for a child nothing else waits for.
void reap_in_background(pid_t pid);

} // namespace pm::platform
