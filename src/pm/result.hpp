// pm/result.hpp: errors as values.
#pragma once
#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace pm {

template <class T>
using Result = tl::expected<T, std::string>;

using Unexpected = tl::unexpected<std::string>;

inline Unexpected error(std::string message) { return Unexpected(std::move(message)); }

inline Result<void> ok() { return {}; }

} // namespace pm

// Evaluates a Result; on error returns it from the enclosing function, else yields the value.
#define PM_TRY(expr)                                                                              \
    ({                                                                                            \
        auto&& pm_try_result_ = (expr);                                                           \
        if (!pm_try_result_) return ::pm::Unexpected(std::move(pm_try_result_).error());          \
        std::move(pm_try_result_).value();                                                        \
    })

// The same inside a coroutine, which must leave with co_return.
#define PM_CO_TRY(expr)                                                                           \
    ({                                                                                            \
        auto&& pm_try_result_ = (expr);                                                           \
        if (!pm_try_result_) co_return ::pm::Unexpected(std::move(pm_try_result_).error());       \
        std::move(pm_try_result_).value();                                                        \
    })

// For Result<void>: returns the error, yields nothing.
#define PM_TRY_VOID(expr)                                                                         \
    do {                                                                                          \
        auto&& pm_try_result_ = (expr);                                                           \
        if (!pm_try_result_) return ::pm::Unexpected(std::move(pm_try_result_).error());          \
    } while (0)

#define PM_CO_TRY_VOID(expr)                                                                      \
    do {                                                                                          \
        auto&& pm_try_result_ = (expr);                                                           \
        if (!pm_try_result_) co_return ::pm::Unexpected(std::move(pm_try_result_).error());       \
    } while (0)
