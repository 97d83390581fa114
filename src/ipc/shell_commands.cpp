/*
 * Binds two argument-free synchronous commands and builds the platform name from preprocessor
 * checks, so a target outside the listed systems and processors stops the compile.
 */
#include "ipc/shell_commands.hpp"

#include "ipc/registry.hpp"

namespace pm::ipc {

#if defined(__APPLE__)
#define PM_BUILD_OS "darwin"
#elif defined(__linux__)
#define PM_BUILD_OS "linux"
#else
#error "unsupported operating system"
#endif

#if defined(__aarch64__) || defined(__arm64__)
#define PM_BUILD_ARCH "aarch64"
#elif defined(__x86_64__)
#define PM_BUILD_ARCH "x86_64"
#else
#error "unsupported processor"
#endif

// Adjacent literals join at compile time, so the view refers to static storage and never dangles.
std::string_view build_platform() { return PM_BUILD_OS "-" PM_BUILD_ARCH; }

void register_shell_commands(Registry& registry) {
    // A void body is answered as null.
    registry.sync("check_pending_update", args(), [] {});
    registry.sync("cmd_get_platform", args(), [] { return std::string(build_platform()); });
}

} // namespace pm::ipc
