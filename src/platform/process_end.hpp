// platform/process_end.hpp: ending the process at once, beneath threads and tasks that still run.
#pragma once

namespace pm::platform {

// Ends the process with `code` without exit handlers or static destructors (std::_Exit). A
// sanitized build first checks for leaks, as its own check at a normal exit would have done.
[[noreturn]] void end_process_now(int code);

} // namespace pm::platform
