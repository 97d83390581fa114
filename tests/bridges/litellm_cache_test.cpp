// The model-price cache against a loopback fake of the table's host.
#include "bridges/litellm_cache.hpp"
#include "core/utils/file_io.hpp"

#include "bridges_test_util.hpp"
#include "fakes/model_price_table.hpp"
#include "net/http_client.hpp"
#include "pm/json.hpp"
#include "support/scoped_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace pm::bridges::litellm_cache {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeModelPriceTable;
using test::BridgeTest;

// Seconds since the epoch, used as "now". A fixed value lets tests compare the meta file as exact
// text, such as "fetched_at_secs":1800000000.
constexpr std::uint64_t kNow = 1'800'000'000;

// A missing or unreadable file reads as empty text, so a comparison with expected content fails
// plainly instead of throwing.
std::string read_file(const fs::path& path) { return core::utils::read_whole_file(path).value_or(std::string()); }

class LitellmCacheTest : public BridgeTest {
protected:
    // The wall clock of the test's runtime reads this.
    std::shared_ptr<std::atomic<std::uint64_t>> now_ = std::make_shared<std::atomic<std::uint64_t>>(kNow);
    // The returned function holds its own share of the counter. A test that stores a new value in
    // *now_ moves the runtime's clock at once, without building a new runtime.
    runtime::WallClock clock() const {
        return [now = now_] { return std::chrono::system_clock::time_point(std::chrono::seconds(now->load())); };
    }
    // Members are built in the order they are declared, and clock() copies now_, so now_ has to
    // stand above this line.
    pm::test::ScopedRuntime runtime_{{.wall_clock = clock()}};

    // From the fake unless a test points the download elsewhere.
    Result<RefreshOutcome> refresh(std::optional<std::string> url = std::nullopt) {
        // Starts as an error, so an attempt that never ran cannot pass for a refresh. The
        // coroutine writes through a reference, which holds because block_on returns only when it
        // is done.
        Result<RefreshOutcome> out = error("not run");
        runtime::block_on([](net::HttpClient& client, std::filesystem::path data, std::string url,
                             Result<RefreshOutcome>& o) -> runtime::awaitable<void> {
            auto attempt = refresh_once(client, std::move(data), std::move(url));
            o = co_await std::move(attempt);
        }(*client_, home.data_dir(), url.value_or(fake_.url()), out));
        return out;
    }

    fs::path dir() const { return home.data_dir() / "cache"; }
    fs::path table() const { return dir() / std::string(kTableFile); }
    fs::path meta() const { return dir() / std::string(kMetaFile); }
    // Creates the cache folder and the meta file but no table.
    // AKnownTagIsSentOnlyWhileTheTableFileExists relies on that difference.
    void write_meta_text(const std::string& text) {
        fs::create_directories(dir());
        std::ofstream(meta()) << text;
    }

    FakeModelPriceTable fake_;
    std::shared_ptr<net::CurlHttpClient> client_ = std::make_shared<net::CurlHttpClient>();
};

TEST(LitellmTableUrl, TheConfiguredAddressWhenGivenElseThePublicOne) {
    EXPECT_EQ(table_url(std::nullopt), kDefaultTableUrl);
    // An empty address counts as not given, so it does not turn into a download from nowhere.
    EXPECT_EQ(table_url(""), kDefaultTableUrl);
    EXPECT_EQ(table_url("http://127.0.0.1:9/prices.json"), "http://127.0.0.1:9/prices.json");
}

TEST_F(LitellmCacheTest, FirstDownloadStoresTableAndMetaThenAnUnchangedTableIsNotFetchedAgain) {
    const std::string body = R"({"gpt-x":{"input_cost_per_token":1e-6}})";
    fake_.serve({body, "\"v1\"", 200});
    auto first = refresh();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, RefreshOutcome::Updated);
    EXPECT_EQ(read_file(table()), R"({"gpt-x":{"input_cost_per_token":1e-6}})");
    // The tag is stored with the quotes that belong to it, hence the escaped ones inside the JSON
    // string.
    EXPECT_EQ(read_file(meta()), R"({"etag":"\"v1\"","fetched_at_secs":1800000000})");
    EXPECT_TRUE(logged("[litellm] cache updated (" + std::to_string(body.size()) + " bytes)"));
    ASSERT_EQ(fake_.requests().size(), 1u);
    // Nothing is stored yet, so the first request carries no condition.
    EXPECT_FALSE(fake_.requests()[0].if_none_match);
    EXPECT_EQ(fake_.requests()[0].user_agent, "pelloMarix/0.4.4");
    EXPECT_FALSE(fs::exists(dir() / "litellm_model_prices.tmp"));

    // An hour later the server still has v1: only the meta file is rewritten.
    *now_ = kNow + 3600;
    // Exactly 3600 seconds have passed, the first moment at which the throttle lets a refresh
    // through. The stored tag goes out as If-None-Match; the table keeps its bytes and only the
    // time moves, from 1800000000 to 1800003600.
    auto second = refresh();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, RefreshOutcome::NotModified);
    EXPECT_EQ(fake_.requests().back().if_none_match, "\"v1\"");
    EXPECT_EQ(read_file(table()), R"({"gpt-x":{"input_cost_per_token":1e-6}})");
    EXPECT_EQ(read_file(meta()), R"({"etag":"\"v1\"","fetched_at_secs":1800003600})");
}

TEST_F(LitellmCacheTest, TheThrottleCountsFromTheLastAttempt) {
    struct Case {
        std::string meta;
        bool throttled;
    };
    // A record counts as a whole or not at all. In the last case the tag has the wrong type, so
    // its time is ignored too, and a download goes ahead though that time is only 10 seconds old.
    const Case cases[] = {
        {R"({"etag":null,"fetched_at_secs":0})", false},                // never fetched
        {R"({"etag":null,"fetched_at_secs":1799999990})", true},        // 10 s ago
        {R"({"etag":null,"fetched_at_secs":1800000100})", true},        // in the future: clock set back
        {R"({"etag":null,"fetched_at_secs":1799996400})", false},       // exactly an hour ago
        {"\xEF\xBB\xBF\xEF\xBB\xBF{\"fetched_at_secs\":1799999990}", true},  // byte-order marks, no etag
        {"not json", false},
        {R"({"etag":7,"fetched_at_secs":1799999990})", false},          // unreadable record
    };
    fake_.serve({"[1,2,3]", std::nullopt, 200});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.meta);
        // The case before may have left a table and a fresh time behind, and that time would
        // throttle this one.
        fs::remove_all(dir());
        write_meta_text(c.meta);
        auto before = fake_.requests().size();
        auto outcome = refresh();
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(*outcome, c.throttled ? RefreshOutcome::Throttled : RefreshOutcome::Updated);
        // The outcome alone would not show whether the server was asked. Comparing the request
        // counts proves that a throttled refresh sends nothing.
        EXPECT_EQ(fake_.requests().size(), before + (c.throttled ? 0 : 1));
        if (c.throttled) {
            EXPECT_EQ(read_file(meta()), c.meta);   // nothing written
        }
    }
}

TEST_F(LitellmCacheTest, AKnownTagIsSentOnlyWhileTheTableFileExists) {
    fake_.serve({"{}", "\"v2\"", 200});
    // The time 0 keeps the throttle out of the way, and there is a tag but no table. If that tag
    // were sent, the server could answer "not modified" and the cache would stay without any
    // table.
    write_meta_text(R"({"etag":"\"v1\"","fetched_at_secs":0})");
    auto outcome = refresh();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, RefreshOutcome::Updated);
    EXPECT_FALSE(fake_.requests().back().if_none_match);
    EXPECT_EQ(read_file(meta()), R"({"etag":"\"v2\"","fetched_at_secs":1800000000})");
}

TEST_F(LitellmCacheTest, AFailedDownloadKeepsTheOldTableAndStartsTheThrottle) {
    struct Case {
        FakeModelPriceTable::Table table;
        std::string path;   // where the client fetches from
        std::string error;  // the start of the attempt's error
    };
    const std::string big(kMaxBodyBytes - 1, 'a');   // with its quotes one byte over the limit
    // The last two bodies are the same: 25165823 letters and two quotes make 25165825 bytes, one
    // over the limit of 24 * 1024 * 1024. Served from kPath the declared length gives them away;
    // from kChunkedPath there is none, and the bytes are counted.
    const Case cases[] = {
        {{"{}", std::nullopt, 500}, FakeModelPriceTable::kPath, "upstream HTTP 500 Internal Server Error"},
        {{"<html>", std::nullopt, 200}, FakeModelPriceTable::kPath, "upstream returned non-JSON: "},
        {{"\"" + big + "\"", std::nullopt, 200}, FakeModelPriceTable::kPath,
         "oversize body: content-length 25165825 > 25165824"},
        {{"\"" + big + "\"", std::nullopt, 200}, FakeModelPriceTable::kChunkedPath,
         "oversize body: exceeds 25165824 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        fs::remove_all(dir());
        fs::create_directories(dir());
        std::ofstream(table()) << R"({"old":true})";
        // The time 1 is long past, so the attempt is not throttled and does reach the fake.
        write_meta_text(R"({"etag":"\"old\"","fetched_at_secs":1})");
        fake_.serve(c.table);
        auto outcome = refresh("http://127.0.0.1:" + std::to_string(fake_.port()) + c.path);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().rfind(c.error, 0), 0u) << outcome.error();
        EXPECT_EQ(read_file(table()), R"({"old":true})");
        // The old tag stays because the old table does: the two still belong together. Only the
        // time moves to now, so a failing source is not asked again for an hour.
        EXPECT_EQ(read_file(meta()), R"({"etag":"\"old\"","fetched_at_secs":1800000000})");
        EXPECT_FALSE(fs::exists(dir() / "litellm_model_prices.tmp"));
    }

    // Nobody listening.
    fs::remove(meta());
    auto unreachable = refresh("http://127.0.0.1:1/table.json");
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().rfind("request failed: ", 0), 0u) << unreachable.error();
    // With no earlier record there is no tag to keep, so null is written next to the time of the
    // attempt.
    EXPECT_EQ(read_file(meta()), R"({"etag":null,"fetched_at_secs":1800000000})");
}

TEST_F(LitellmCacheTest, BodiesUpToTheLimitOfAnyJsonKindAreStored) {
    // Spaces inside an empty array are valid JSON, so the two brackets and kMaxBodyBytes - 2
    // spaces give a valid body of exactly the allowed size.
    const std::string exact = "[" + std::string(kMaxBodyBytes - 2, ' ') + "]";
    for (const std::string& body : {std::string("42"), std::string("[\"a\"]"), exact}) {
        SCOPED_TRACE(body.substr(0, 10));
        // This also removes the meta file; otherwise the second body would be throttled by the
        // first.
        fs::remove_all(dir());
        fake_.serve({body, std::nullopt, 200});
        auto outcome = refresh("http://127.0.0.1:" + std::to_string(fake_.port()) + FakeModelPriceTable::kChunkedPath);
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(*outcome, RefreshOutcome::Updated);
        EXPECT_EQ(fs::file_size(table()), body.size());
    }
}

TEST_F(LitellmCacheTest, AnEntityTagOutsideVisibleAsciiIsStoredAsNull) {
    fake_.serve({"{}", "\"caf\xC3\xA9\"", 200});
    // Only the tag is dropped; the download itself succeeds. The next refresh then has no tag to
    // send and fetches the table in full.
    ASSERT_TRUE(refresh());
    EXPECT_EQ(read_file(meta()), R"({"etag":null,"fetched_at_secs":1800000000})");
}

TEST_F(LitellmCacheTest, TheSwitchTurnsRefreshesOffOnlyWhenFalse) {
    struct Case {
        std::optional<std::string> config;
        bool enabled;
    };
    // Only the JSON value false counts. The string "false", the number 0, null and a file that
    // does not parse all leave refreshes on.
    const Case cases[] = {
        {std::nullopt, true},
        {R"({"liteLLMModelDataRefresh":false})", false},
        {"\xEF\xBB\xBF\xEF\xBB\xBF{\"liteLLMModelDataRefresh\":false}", false},
        {R"({"liteLLMModelDataRefresh":true})", true},
        {R"({"liteLLMModelDataRefresh":null})", true},
        {R"({"liteLLMModelDataRefresh":"false"})", true},
        {R"({"liteLLMModelDataRefresh":0})", true},
        {"{broken", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config.value_or("<none>"));
        fs::remove(home.data_dir() / "config.json");
        if (c.config) write_config(*c.config);
        EXPECT_EQ(is_enabled(home.data_dir()), c.enabled);
    }
    EXPECT_TRUE(is_enabled(std::nullopt));  // no home: nothing turns it off
    EXPECT_EQ(cache_dir(std::nullopt).error(), "Cannot determine home directory");
    write_config(R"({"liteLLMModelDataRefresh":false})");
    auto outcome = refresh();
    ASSERT_TRUE(outcome);
    // Being switched off is a success with its own outcome and not an error. The switch is looked
    // at before anything is done: no folder is made and no request goes out.
    EXPECT_EQ(*outcome, RefreshOutcome::Disabled);
    EXPECT_FALSE(fs::exists(dir()));
    EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(LitellmCacheTest, AtomicWritesGoThroughTheTemporarySibling) {
    fs::create_directories(dir());
    ASSERT_TRUE(write_atomic(table(), "abc"));
    EXPECT_EQ(read_file(table()), "abc");
    EXPECT_FALSE(fs::exists(dir() / "litellm_model_prices.tmp"));

    // A folder in the target's place cannot be replaced: the temporary file goes away again.
    fs::create_directories(meta() / "occupied");
    auto blocked = write_meta(meta(), CacheMeta{std::string("x"), 5});
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().rfind("rename failed: ", 0), 0u) << blocked.error();
    // The meta file's temporary name keeps ".json", unlike the table's "litellm_model_prices.tmp",
    // so the two writes do not share a file.
    EXPECT_FALSE(fs::exists(dir() / "litellm_model_prices.json.tmp"));

    // The temporary name replaces only the last extension.
    fs::remove_all(meta());
    ASSERT_TRUE(write_meta(meta(), CacheMeta{std::nullopt, 5}));
    EXPECT_EQ(read_meta(meta())->fetched_at_secs, 5u);
    // A tag that was unset when written reads back as unset and not as an empty string.
    EXPECT_FALSE(read_meta(meta())->etag);
}

TEST_F(LitellmCacheTest, TheDownloadFollowsTheProxySetting) {
    // The fake is its own proxy; the table's host is a name only the proxy can reach.
    write_config(R"({"proxySettings":{"enabled":true,"protocol":"http","host":"127.0.0.1","port":)" +
                 std::to_string(fake_.port()) + "}}");
    fake_.serve({"{}", std::nullopt, 200});
    auto outcome = refresh(std::string("http://model-prices.test") + FakeModelPriceTable::kPath);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, RefreshOutcome::Updated);
    ASSERT_EQ(fake_.requests().size(), 1u);
    // A client sends the full URL in the request line only when it talks to an HTTP proxy; a
    // direct request would carry just the path. The target therefore shows which way the download
    // went.
    EXPECT_EQ(fake_.requests()[0].target, std::string("http://model-prices.test") + FakeModelPriceTable::kPath);
}

TEST_F(LitellmCacheTest, ThePeriodicTaskRefreshesAfterItsFirstDelay) {
    pm::test::ScopedRuntime scaled({.time_scale = 0.0005, .wall_clock = clock()});   // 90 s pass in 45 ms
    fake_.serve({"{}", std::nullopt, 200});
    auto task = start_periodic_refresh(client_, home.data_dir(), fake_.url());
    // The deadline is in real time; the scaled runtime does not shorten it. It is only an upper
    // bound, as the loop ends once the line is logged.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!logged("[litellm] refresh: Updated") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    // The task is stopped as soon as the line appears, so that a later round cannot add to the
    // request count checked below.
    task.abort();
    EXPECT_TRUE(logged("[litellm] refresh: Updated"));
    EXPECT_EQ(fake_.requests().size(), 1u);
}

} // namespace
} // namespace pm::bridges::litellm_cache
