// Helpers shared by the runtime tests.
#pragma once
#include "runtime/runtime.hpp"

#include <chrono>
#include <functional>

namespace pm::runtime::test {

// Polls `done` (real time) until it holds or `limit` passes; generous limits keep slow CI green.
inline awaitable<bool> eventually(std::function<bool()> done,
                                  Duration limit = std::chrono::seconds(10)) {
    auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) co_return false;
        co_await sleep_for_real(std::chrono::milliseconds(1));
    }
    co_return true;
}

inline void join_all(std::initializer_list<TaskHandle> handles) {
    for (const auto& h : handles) {
        block_on([](TaskHandle h) -> awaitable<void> { co_await h.join(); }(h));
    }
}

} // namespace pm::runtime::test
