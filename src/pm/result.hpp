// pm/result.hpp: errors as values.
#pragma once
#include <string>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>

namespace pm {

using Unexpected = tl::unexpected<std::string>;

// tl::expected with the error as text, or as a subsystem's own error record: Result<T, GrokAuthError>.
// [[nodiscard]]: a call whose Result nobody looks at drops an error, and the build refuses it. A
// subsystem names its form with an alias (template <class T> using GoalResult = Result<T,
// GoalMutationError>): the alias is the same class, so the attribute holds for it too.
template <class T, class E = std::string>
class [[nodiscard]] Result : public tl::expected<T, E> {
public:
    using Base = tl::expected<T, E>;
    using Base::Base;
    Result() = default;
    // What and_then/map/or_else hand back.
    Result(const Base& other) : Base(other) {}
    Result(Base&& other) : Base(std::move(other)) {}
};

template <class T>
inline constexpr bool is_result_v = false;
template <class T, class E>
inline constexpr bool is_result_v<Result<T, E>> = true;

// Two Results compare as tl::expected does; without these, tl's operators that take any value on
// one side would take the other Result as that value.
template <class L, class R>
    requires(is_result_v<L> && is_result_v<R>)
constexpr bool operator==(const L& a, const R& b) {
    return static_cast<const typename L::Base&>(a) == static_cast<const typename R::Base&>(b);
}
template <class L, class R>
    requires(is_result_v<L> && is_result_v<R>)
constexpr bool operator!=(const L& a, const R& b) {
    return !(a == b);
}

inline Unexpected error(std::string message) { return Unexpected(std::move(message)); }

inline Result<void> ok() { return {}; }

} // namespace pm

// tl's and_then/or_else accept a callable that returns a Result.
template <class T, class E>
struct tl::detail::is_expected_impl<pm::Result<T, E>> : std::true_type {};

// Evaluates a Result; on error returns it from the enclosing function, else yields the value. The
// error keeps its type: the enclosing function's Result must take that error (a text, or the same
// record).
#define PM_TRY(expr)                                                                               \
    ({                                                                                             \
        auto&& pm_try_result_ = (expr);                                                            \
        if (!pm_try_result_) return ::tl::make_unexpected(std::move(pm_try_result_).error());      \
        std::move(pm_try_result_).value();                                                         \
    })

// The same inside a coroutine, which must leave with co_return. Two forms:
//   auto owner = PM_CO_TRY(owner_for_ensure(type, id));          // an expression with no co_await in it
//   PM_CO_TRY(auto reply, co_await client.get(port, "/health"));  // declares `reply`; use this with co_await
// The declaring form keeps the co_await out of a statement expression. It expands to several
// statements: inside an unbraced `if`/`for` body, wrap it in braces.
#define PM_CO_TRY(...) PM_CO_TRY_PICK_(__VA_ARGS__, PM_CO_TRY_DECL_, PM_CO_TRY_EXPR_, unused)(__VA_ARGS__)
#define PM_CO_TRY_PICK_(a, b, macro, ...) macro

#define PM_CO_TRY_EXPR_(expr)                                                                      \
    ({                                                                                             \
        auto&& pm_try_result_ = (expr);                                                            \
        if (!pm_try_result_) co_return ::tl::make_unexpected(std::move(pm_try_result_).error());   \
        std::move(pm_try_result_).value();                                                         \
    })

#define PM_CO_TRY_DECL_(var, expr) PM_CO_TRY_DECL_NAMED_(var, expr, PM_TRY_CAT_(pm_co_try_, __COUNTER__))
#define PM_CO_TRY_DECL_NAMED_(var, expr, tmp)                                                      \
    auto&& tmp = (expr);                                                                           \
    if (!tmp) co_return ::tl::make_unexpected(std::move(tmp).error());                             \
    var = std::move(tmp).value()
#define PM_TRY_CAT_(a, b) PM_TRY_CAT2_(a, b)
#define PM_TRY_CAT2_(a, b) a##b

// For Result<void>: returns the error, yields nothing.
#define PM_TRY_VOID(expr)                                                                          \
    do {                                                                                           \
        auto&& pm_try_result_ = (expr);                                                            \
        if (!pm_try_result_) return ::tl::make_unexpected(std::move(pm_try_result_).error());      \
    } while (0)

// Works with co_await inside (no statement expression).
#define PM_CO_TRY_VOID(expr)                                                                       \
    do {                                                                                           \
        auto&& pm_try_result_ = (expr);                                                            \
        if (!pm_try_result_) co_return ::tl::make_unexpected(std::move(pm_try_result_).error());   \
    } while (0)
