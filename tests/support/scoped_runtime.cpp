#include "support/scoped_runtime.hpp"

#include <mutex>
#include <vector>

namespace pm::test {

namespace {

// The loops of every runtime a test made, stopped but kept (reachable, so never reported as a leak).
void keep_for_the_process(runtime::RuntimeHandle handle) {
    static std::mutex* mutex = new std::mutex;
    static auto* kept = new std::vector<runtime::RuntimeHandle>;
    std::lock_guard lock(*mutex);
    kept->push_back(std::move(handle));
}

} // namespace

ScopedRuntime::ScopedRuntime(runtime::RuntimeOptions options)
    : runtime_(std::make_unique<runtime::Runtime>(std::move(options))) {
    entered_.emplace(*runtime_);
}

ScopedRuntime::ScopedRuntime(double time_scale) : ScopedRuntime(runtime::RuntimeOptions{.time_scale = time_scale}) {}

ScopedRuntime::~ScopedRuntime() {
    entered_.reset();
    keep_for_the_process(runtime_->handle());
    runtime_->shutdown();
}

} // namespace pm::test
