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

// The same inside a coroutine, which must leave with co_return. Two forms:
//   auto owner = PM_CO_TRY(owner_for_ensure(type, id));          // an expression with no co_await in it
//   PM_CO_TRY(auto reply, co_await client.get(port, "/health"));  // declares `reply`; use this with co_await
// GCC 12 crashes (internal compiler error) on a co_await inside a statement expression, so the awaiting
// form declares a variable instead of yielding a value. It expands to several statements: inside an
// unbraced `if`/`for` body, wrap it in braces.
#define PM_CO_TRY(...) PM_CO_TRY_PICK_(__VA_ARGS__, PM_CO_TRY_DECL_, PM_CO_TRY_EXPR_, unused)(__VA_ARGS__)
#define PM_CO_TRY_PICK_(a, b, macro, ...) macro

#define PM_CO_TRY_EXPR_(expr)                                                                     \
    ({                                                                                            \
        auto&& pm_try_result_ = (expr);                                                           \
        if (!pm_try_result_) co_return ::pm::Unexpected(std::move(pm_try_result_).error());       \
        std::move(pm_try_result_).value();                                                        \
    })

#define PM_CO_TRY_DECL_(var, expr) PM_CO_TRY_DECL_NAMED_(var, expr, PM_TRY_CAT_(pm_co_try_, __COUNTER__))
#define PM_CO_TRY_DECL_NAMED_(var, expr, tmp)                                                     \
    auto&& tmp = (expr);                                                                          \
    if (!tmp) co_return ::pm::Unexpected(std::move(tmp).error());                                 \
    var = std::move(tmp).value()
#define PM_TRY_CAT_(a, b) PM_TRY_CAT2_(a, b)
#define PM_TRY_CAT2_(a, b) a##b

// For Result<void>: returns the error, yields nothing.
#define PM_TRY_VOID(expr)                                                                         \
    do {                                                                                          \
        auto&& pm_try_result_ = (expr);                                                           \
        if (!pm_try_result_) return ::pm::Unexpected(std::move(pm_try_result_).error());          \
    } while (0)

// Works with co_await inside (no statement expression).
#define PM_CO_TRY_VOID(expr)                                                                      \
    do {                                                                                          \
        auto&& pm_try_result_ = (expr);                                                           \
        if (!pm_try_result_) co_return ::pm::Unexpected(std::move(pm_try_result_).error());       \
    } while (0)
