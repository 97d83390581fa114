#include "pm/result.hpp"

#include <gtest/gtest.h>
#include <memory>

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
    return n + *box;
}

TEST(PmTry, PropagatesTheFirstErrorOrYieldsTheValue) {
    EXPECT_EQ(plain(true, true, true), 22);
    EXPECT_EQ(plain(false, true, true).error(), "no number");
    EXPECT_EQ(plain(true, false, true).error(), "no box");
    EXPECT_EQ(plain(true, true, false).error(), "check failed");
}

} // namespace
} // namespace pm
