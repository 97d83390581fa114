// runtime/spawn_on.hpp: a task started on an executor that other work already runs on (a
// socket's strand), so it reaches that work without a hop of its own.
#pragma once
#include "runtime/runtime.hpp"

#include <string>

namespace pm::runtime {

// Runs `task` on `ex`, with no handle. Its failures go where a spawned task's go. It starts on
// the calling thread when `ex` is free there.
void spawn_on(const Executor& ex, awaitable<void> task, std::string name = {});

} // namespace pm::runtime
