// pm_leak_probe [leak]: ends as the program does (platform::end_process_now), after dropping the
// only pointer to a block when asked to, so that a sanitized build has a leak to report there.
#include "platform/process_end.hpp"

#include <cstdlib>
#include <cstring>

namespace {

// Out of line, and its frame overwritten by the next call, so no stack slot or register still
// holds the pointer when the check runs.
[[gnu::noinline]] void drop_a_block() {
    void* volatile block = std::malloc(4096);
    std::memset(block, 1, 4096);
    block = nullptr;
}

[[gnu::noinline]] int scrub_the_stack() {
    volatile char scratch[8192];
    for (auto& c : scratch) c = 0;
    return scratch[0];
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "leak") == 0) drop_a_block();
    pm::platform::end_process_now(scrub_the_stack());
}
