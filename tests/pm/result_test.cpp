/*
 * Exercises PM_TRY and PM_TRY_VOID through small functions that succeed or fail on request.
 * Helpers return a value or an error, a caller chains them, and the tests check that the first
 * error leaves the caller unchanged, whether it is a string or a struct.
 */
#include "pm/result.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace pm {
namespace {

Result<int> number(bool good) {
    if (good) return 20;
    return error("no number");
}
Result<std::unique_ptr<int>> boxed(bool good) {
    if (good) return std::make_unique<int>(2);
    return error("no box");
}
Result<void> check(bool good) {
    if (good) return ok();
    return error("check failed");
}

Result<int> plain(bool a, bool b, bool c) {
    int n = PM_TRY(number(a));
    auto box = PM_TRY(boxed(b));  // move-only values pass through
    PM_TRY_VOID(check(c));
    // Reached only when all three steps succeeded: 20 + 2 gives 22.
    return n + *box;
}

TEST(PmTry, PropagatesTheFirstErrorOrYieldsTheValue) {
    EXPECT_EQ(plain(true, true, true), 22);
    EXPECT_EQ(plain(false, true, true).error(), "no number");
    EXPECT_EQ(plain(true, false, true).error(), "no box");
    EXPECT_EQ(plain(true, true, false).error(), "check failed");
}

// A subsystem's own error record passes through PM_TRY as it is, fields and all.
struct Refusal {
    // Zero is the code that admitted accepts; another code comes back in the refusal.
    int code = 0;
    std::string text;
    bool operator==(const Refusal&) const = default;
};
template <class T>
using Refused = Result<T, Refusal>;

Refused<int> admitted(int code) {
    if (code == 0) return 5;
    return tl::unexpected(Refusal{code, "refused " + std::to_string(code)});
}
Refused<void> gate(bool open) {
    if (open) return {};
    return tl::unexpected(Refusal{9, "closed"});
}
Refused<int> typed(int code, bool open) {
    // The gate is tried first, so a closed one yields code 9 even when code 0 would be admitted.
    PM_TRY_VOID(gate(open));
    return PM_TRY(admitted(code)) * 2;
}

TEST(PmTry, CarriesATypedErrorUnchanged) {
    EXPECT_EQ(typed(0, true), Refused<int>(10));
    EXPECT_EQ(typed(3, true).error(), (Refusal{3, "refused 3"}));
    EXPECT_EQ(typed(0, false).error(), (Refusal{9, "closed"}));
    static_assert(is_result_v<Refused<int>>);
}

} // namespace
} // namespace pm
