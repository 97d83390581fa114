// support/scoped_runtime.hpp: a runtime of a test's own, for a test that needs a time scale or a
// wall clock of its own (or a part of a test that needs real time).
#pragma once
#include "runtime/runtime.hpp"

#include <memory>
#include <optional>

namespace pm::test {

// Made, and lent to the calling thread (EnterRuntime), for the scope's life: what the test builds
// and starts from its body meanwhile runs on it and reads its time. A fixture holds one as its
// first member, so that the members after it are made on it and go before it. At its end its
// threads are stopped and joined; its loops are never freed, so that tasks left behind keep what
// they hold rather than release it into a test long gone.
class ScopedRuntime {
public:
    explicit ScopedRuntime(runtime::RuntimeOptions options);
    // A time scale and nothing else of its own.
    explicit ScopedRuntime(double time_scale);
    ~ScopedRuntime();
    ScopedRuntime(const ScopedRuntime&) = delete;
    ScopedRuntime& operator=(const ScopedRuntime&) = delete;

    runtime::RuntimeHandle handle() const { return runtime_->handle(); }

private:
    std::unique_ptr<runtime::Runtime> runtime_;
    std::optional<runtime::EnterRuntime> entered_;
};

} // namespace pm::test
