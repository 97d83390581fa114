// PM_CO_TRY inside the Asio coroutines the runtime's functions are.
#include "pm/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>

namespace pm {
namespace {

using boost::asio::awaitable;

Result<int> co_try_number(bool good) {
    if (good) return 20;
    return error("no number");
}
Result<void> co_try_check(bool good) {
    if (good) return ok();
    return error("check failed");
}
awaitable<Result<std::string>> co_try_fetch(bool good) {
    if (good) co_return std::string(100, 'x');
    co_return error("fetch failed");
}
awaitable<Result<void>> co_try_confirm(bool good) {
    if (good) co_return ok();
    co_return error("confirm failed");
}
// The value cannot be copied, so the macro has to move it out of the result.
awaitable<Result<std::unique_ptr<int>>> co_try_fetch_box() { co_return std::make_unique<int>(3); }

// Each step either yields its value or ends the coroutine with that step's error, so later steps
// do not run. The flags a to d choose which step fails, and the steps mix awaited and plain
// results.
awaitable<Result<int>> co_try_chain(bool a, bool b, bool c, bool d) {
    int n = PM_CO_TRY(co_try_number(a));                // expression form, nothing awaited inside
    PM_CO_TRY(std::string text, co_await co_try_fetch(b));  // declaring form, with co_await
    PM_CO_TRY_VOID(co_await co_try_confirm(c));
    PM_CO_TRY(auto box, co_await co_try_fetch_box());
    PM_CO_TRY_VOID(co_try_check(d));
    co_return n + static_cast<int>(text.size()) + *box;
}

// Runs the task to its end on the calling thread. An exception that escapes the coroutine is
// rethrown in the completion handler and comes out of io.run(). If the handler never ran,
// out.value() throws instead of returning a made-up result.
Result<int> co_try_run(awaitable<Result<int>> task) {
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
    // 20 from the number, 100 from the text's length and 3 from the box.
    EXPECT_EQ(co_try_run(co_try_chain(true, true, true, true)), 123);
    // Every failing step has its own message, so the text shows where the chain stopped.
    EXPECT_EQ(co_try_run(co_try_chain(false, true, true, true)).error(), "no number");
    EXPECT_EQ(co_try_run(co_try_chain(true, false, true, true)).error(), "fetch failed");
    EXPECT_EQ(co_try_run(co_try_chain(true, true, false, true)).error(), "confirm failed");
    EXPECT_EQ(co_try_run(co_try_chain(true, true, true, false)).error(), "check failed");
}

} // namespace
} // namespace pm
