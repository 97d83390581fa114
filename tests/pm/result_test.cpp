#include "pm/result.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <memory>

namespace pm {
namespace {

using boost::asio::awaitable;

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

awaitable<Result<std::string>> fetch(bool good) {
    if (good) co_return std::string(100, 'x');
    co_return error("fetch failed");
}
awaitable<Result<void>> confirm(bool good) {
    if (good) co_return ok();
    co_return error("confirm failed");
}
awaitable<Result<std::unique_ptr<int>>> fetch_box() { co_return std::make_unique<int>(3); }

awaitable<Result<int>> chain(bool a, bool b, bool c, bool d) {
    int n = PM_CO_TRY(number(a));                // expression form, nothing awaited inside
    PM_CO_TRY(std::string text, co_await fetch(b));  // declaring form, with co_await
    PM_CO_TRY_VOID(co_await confirm(c));
    PM_CO_TRY(auto box, co_await fetch_box());
    PM_CO_TRY_VOID(check(d));
    co_return n + static_cast<int>(text.size()) + *box;
}

Result<int> run(awaitable<Result<int>> task) {
    boost::asio::io_context io;
    std::optional<Result<int>> out;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, Result<int> r) {
        if (e) std::rethrow_exception(e);
        out = std::move(r);
    });
    io.run();
    return out.value();
}

TEST(PmCoTry, WorksInsideAsioCoroutines) {
    EXPECT_EQ(run(chain(true, true, true, true)), 123);
    EXPECT_EQ(run(chain(false, true, true, true)).error(), "no number");
    EXPECT_EQ(run(chain(true, false, true, true)).error(), "fetch failed");
    EXPECT_EQ(run(chain(true, true, false, true)).error(), "confirm failed");
    EXPECT_EQ(run(chain(true, true, true, false)).error(), "check failed");
}

} // namespace
} // namespace pm
