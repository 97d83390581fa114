// Waiting in tests: a coroutine run to its value, a condition polled until it holds, and a loopback
// port that nothing listens on.
#pragma once
#include "runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace pm::test {

template <class T>
T run_sync(runtime::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
        runtime::block_on(std::move(task));
    } else {
        std::optional<T> out;
        runtime::block_on([](runtime::awaitable<T> t, std::optional<T>& o) -> runtime::awaitable<void> {
            o.emplace(co_await std::move(t));
        }(std::move(task), out));
        return std::move(*out);
    }
}

// Polls `pred` until it holds or `limit` passes; the last answer of `pred` decides.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// A loopback port that was free a moment ago, so a connection to it is refused.
std::uint16_t closed_port();

} // namespace pm::test
