// Spilling proxied bodies to refs/: budget, publication, leftovers and the start-up inventory,
// on real files in a temporary HOME.
#include "bridges/proxy_spill.hpp"
#include "core/utils/file_io.hpp"

#include "bridges/spill_inventory.hpp"
#include "pm/base64.hpp"
#include "pm/json.hpp"
#include "sidecar/startup_barrier.hpp"
#include "sidecar/support/standin.hpp"
#include "support/scoped_runtime.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

namespace pm::bridges {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A body handed out in the given pieces, or failing after them.
class PiecesBody : public BodySource {
public:
    // Without a failure text the body ends normally after its last piece.
    explicit PiecesBody(std::vector<std::string> pieces, std::optional<std::string> fail = std::nullopt)
        : pieces_(std::move(pieces)), fail_(std::move(fail)) {}
    // Pieces go out as views into pieces_, so they are valid only while this object lives. An
    // empty view marks the end, hence a test must not pass an empty piece in the middle of a body.
    // The failure comes after the last piece, when earlier bytes may already be on disk.
    runtime::awaitable<Result<std::string_view>> next() override {
        if (index_ < pieces_.size()) co_return std::string_view(pieces_[index_++]);
        if (fail_) co_return error(*fail_);
        co_return std::string_view{};
    }

private:
    std::vector<std::string> pieces_;
    std::optional<std::string> fail_;
    std::size_t index_ = 0;
};

// A file that can't be read yields an empty string, so comparisons with expected content fail
// without a separate check.
std::string read_file(const fs::path& path) { return core::utils::read_whole_file(path).value_or(std::string()); }

void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, destroyed at the end of the statement, so the bytes are flushed
    // and the file closed before the function returns.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Uses lstat, so a symbolic link is described itself and not its target. The mask drops the file
// type and keeps the permission bits. A failed call gives 0, which none of the expected modes
// equals.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
}

// A missing folder gives an empty list, because the error_code overload yields an end iterator
// instead of throwing. Sorting is needed since directory order is unspecified.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class SpillTest : public ::testing::Test {
protected:
    // Shrinks program time for the retry test: at 0.001, a delay of 1 s passes in about 1 ms.
    pm::test::ScopedRuntime runtime_{0.001};

    fs::path refs() const { return home_.data_dir() / "refs"; }
    Result<std::size_t> inventory() {
        Result<std::size_t> out = error(std::string("not run"));
        runtime::block_on([](ProxySpillManager& m, Result<std::size_t>& result) -> runtime::awaitable<void> {
            result = co_await m.recover_startup_orphans();
        }(*manager_, out));
        return out;
    }
    StreamedBody stream(std::vector<std::string> pieces, SpillLimits limits, std::string type = "text/plain",
                        std::optional<std::string> fail = std::nullopt) {
        StreamedBody out;
        runtime::block_on([](ProxySpillManager& m, std::vector<std::string> p, SpillLimits l, std::string t,
                             std::optional<std::string> f, StreamedBody& result) -> runtime::awaitable<void> {
            PiecesBody body(std::move(p), std::move(f));
            std::string url = "http://127.0.0.1:31415/api/x";
            result = co_await stream_response_body(body, l, std::move(t), std::move(url), m);
        }(*manager_, std::move(pieces), limits, std::move(type), std::move(fail), out));
        return out;
    }
    BudgetState budget() {
        BudgetState out;
        runtime::block_on([](ProxySpillManager& m, BudgetState& result) -> runtime::awaitable<void> {
            result = co_await m.budget_snapshot();
        }(*manager_, out));
        return out;
    }
    Result<void> reserve(std::uint64_t n) {
        Result<void> out;
        runtime::block_on([](ProxySpillManager& m, std::uint64_t count, Result<void>& result) -> runtime::awaitable<void> {
            result = co_await m.reserve(count);
        }(*manager_, n, out));
        return out;
    }

    // Starts over with a manager of these options.
    void rebuild(ProxySpillOptions options) { manager_ = std::make_unique<ProxySpillManager>(refs(), std::move(options)); }
    // Gives back bytes taken with reserve. The count must match the earlier reservation.
    void release(std::uint64_t n) {
        runtime::block_on([](ProxySpillManager& m, std::uint64_t count) -> runtime::awaitable<void> {
            co_await m.finish(count, std::nullopt);
        }(*manager_, n));
    }

    // Must be declared before manager_, whose initializer calls refs() and so needs the home
    // folder to exist already.
    pm::test::TempHome home_;
    pm::test::LogCapture log_;
    std::unique_ptr<ProxySpillManager> manager_ = std::make_unique<ProxySpillManager>(refs());
    // At most 100 bytes in total and 10 in memory, with spilling allowed but not forced from the
    // first byte. An 11-byte body therefore goes to disk and a 101-byte body is refused.
    static constexpr SpillLimits kSmall{100, 10, true, false};
};

TEST(SpillPieces, OriginOfRequestUrls) {
    // The origin keeps scheme, host and port. A scheme's default port (80 or 443) is dropped, the
    // host is lowercased, user and password are removed, and IPv6 brackets stay. No origin results
    // from text that isn't a URL, from an empty host, or from a port above 65535 such as 99999.
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"http://127.0.0.1:31415/api/x", "http://127.0.0.1:31415"},
        {"http://[::1]:8080/x", "http://[::1]:8080"},
        {"http://127.0.0.1:80/x", "http://127.0.0.1"},
        {"https://Example.COM:443?q", "https://example.com"},
        {"http://user:pw@host:81", "http://host:81"},
        {"not a url", std::nullopt},
        {"http:///x", std::nullopt},
        {"http://h:99999/", std::nullopt},
    };
    for (auto& [url, origin] : cases) EXPECT_EQ(origin_of(url), origin) << url;
}

TEST(SpillPieces, MetadataIsCompactAndSorted) {
    // The whole text is compared, so both key order and the lack of spaces matter. The preview is
    // base64: "hi" becomes "aGk=".
    EXPECT_EQ(ref_metadata_text("0123456789abcdef0123456789abcdef", "text/plain", "hi", 2, 42),
              R"({"expiresAt":42,"id":"0123456789abcdef0123456789abcdef","kind":"ref","mimetype":"text/plain",)"
              R"("preview":"aGk=","sizeBytes":2})");
}

TEST(SpillPieces, OrphanRetryDelays) {
    // The delay doubles with each attempt, 2^(attempt - 1) seconds, up to a cap of 300. Attempt 9
    // gives 256, attempt 10 would give 512 and is cut to 300. Attempt 50 checks that a large count
    // still lands on the cap.
    const std::pair<std::uint32_t, long> cases[] = {{1, 1}, {2, 2}, {3, 4}, {9, 256}, {10, 300}, {50, 300}};
    for (auto [attempt, seconds] : cases) EXPECT_EQ(orphan_retry_delay(attempt).count(), seconds) << attempt;
}

TEST_F(SpillTest, BudgetAdmitsUpToTheLimitExactly) {
    rebuild({.limit_bytes = 100});
    // 60 + 40 fills the limit of 100 exactly and is allowed; a single byte more is refused.
    EXPECT_TRUE(reserve(60));
    EXPECT_TRUE(reserve(40));
    EXPECT_EQ(reserve(1).error(), "[proxy] spill budget exceeded: requested 1 bytes with 100 of 100 bytes in use");
    // Added to the 100 bytes in use, this value would wrap around to 99 and seem to fit. It has to
    // be caught as an overflow before the sum is compared with the limit.
    EXPECT_EQ(reserve(~0ull).error(), "[proxy] spill budget overflow");
    // Neither refused request may leave a trace in the count.
    EXPECT_EQ(budget().in_use_bytes, 100u);
}

TEST_F(SpillTest, BodiesStayInMemoryUpToTheMemoryLimit) {
    // Spilling is refused until the inventory has completed, so tests that expect a spilled body
    // run it first.
    ASSERT_TRUE(inventory());
    // 5 + 5 bytes equal the memory limit of 10, so the body stays in memory and no ref file
    // appears.
    auto kept = stream({"12345", "67890"}, kSmall);
    ASSERT_EQ(kept.kind, StreamedBody::Kind::Memory);
    EXPECT_EQ(kept.bytes, "1234567890");
    EXPECT_FALSE(fs::exists(refs()) && !names_in(refs()).empty());

    // One byte more, 5 + 6 = 11, crosses the limit. The empty content type is there to show the
    // fallback to application/octet-stream.
    auto spilled = stream({"12345", "678901"}, kSmall, "");
    ASSERT_EQ(spilled.kind, StreamedBody::Kind::Spilled) << spilled.error;
    EXPECT_EQ(spilled.spilled.size_bytes, 11u);
    EXPECT_EQ(spilled.spilled.mimetype, "application/octet-stream");
    const std::string prefix = "http://127.0.0.1:31415/refs/";
    // Has to be an ASSERT: the id is cut out after this prefix, and the file checks that follow
    // depend on it.
    ASSERT_EQ(spilled.spilled.url.rfind(prefix, 0), 0u);
    const auto id = spilled.spilled.url.substr(prefix.size());
    // Exactly the body and its metadata remain, so the temporary .part names are gone after the
    // commit.
    EXPECT_EQ(names_in(refs()), (std::vector<std::string>{id, id + ".meta.json"}));
    // The file holds the whole body, including the first piece that was still buffered in memory
    // when the limit was crossed.
    EXPECT_EQ(read_file(refs() / id), "12345678901");
    // A response body is the user's alone.
    EXPECT_EQ(mode_of(refs()), 0700u);
    EXPECT_EQ(mode_of(refs() / id), 0600u);
    EXPECT_EQ(mode_of(refs() / (id + ".meta.json")), 0600u);
    auto meta = nlohmann::json::parse(read_file(refs() / (id + ".meta.json")));
    EXPECT_EQ(meta["sizeBytes"], 11);
    EXPECT_EQ(meta["kind"], "ref");
    EXPECT_EQ(meta["mimetype"], "application/octet-stream");
    EXPECT_EQ(meta["preview"], base64_encode("12345678901"));
    EXPECT_EQ(budget().in_use_bytes, 0u);   // a committed ref no longer counts
}

TEST_F(SpillTest, PreviewHoldsTheFirst8192Bytes) {
    ASSERT_TRUE(inventory());
    std::string body(10000, 'p');
    // Marks the last byte the preview may contain. A preview one byte short would lose the "q",
    // and one byte too long would gain a "p"; either changes the base64 text.
    body[8191] = 'q';
    auto spilled = stream({body}, SpillLimits{20000, 10, true, false});
    ASSERT_EQ(spilled.kind, StreamedBody::Kind::Spilled) << spilled.error;
    auto id = spilled.spilled.url.substr(spilled.spilled.url.rfind('/') + 1);
    auto meta = nlohmann::json::parse(read_file(refs() / (id + ".meta.json")));
    EXPECT_EQ(meta["preview"], base64_encode(body.substr(0, 8192)));
    auto text = read_file(refs() / (id + ".meta.json"));
    // Checks the key order in the raw text, as parsing would hide it. The size at the end is that
    // of the full body, 10000, not of the 8192-byte preview.
    EXPECT_EQ(text.rfind("{\"expiresAt\":", 0), 0u);
    EXPECT_TRUE(text.ends_with(",\"sizeBytes\":10000}"));
}

TEST_F(SpillTest, OversizedAndBrokenBodiesLeaveNothingBehind) {
    ASSERT_TRUE(inventory());
    EXPECT_EQ(stream({std::string(100, 'a')}, kSmall).kind, StreamedBody::Kind::Spilled);   // exactly max_bytes
    // Clears the committed ref, so that the emptiness checks below concern only the failed bodies.
    fs::remove_all(refs());
    // The first piece of 60 bytes is already over the memory limit and starts a spill. The second
    // brings the total to 101, so the refusal has to remove a file that was begun.
    auto over = stream({std::string(60, 'a'), std::string(41, 'b')}, kSmall);
    EXPECT_EQ(over.error, "[proxy] response body exceeds 100 byte limit");
    EXPECT_TRUE(names_in(refs()).empty());
    // With spilling switched off the same size limit applies to a body held purely in memory.
    auto in_memory = stream({std::string(101, 'a')}, SpillLimits{100, 100, false, false});
    EXPECT_EQ(in_memory.error, "[proxy] response body exceeds 100 byte limit");
    // The source fails after 50 bytes, past the memory limit, so this error too comes with a spill
    // under way.
    auto broken = stream({std::string(50, 'a')}, kSmall, "text/plain", "boom");
    EXPECT_EQ(broken.error, "[proxy] upstream stream error: boom");
    EXPECT_TRUE(names_in(refs()).empty());
    EXPECT_EQ(budget().in_use_bytes, 0u);
}

TEST_F(SpillTest, BudgetExhaustionAbandonsTheSpill) {
    rebuild({.limit_bytes = 50});
    ASSERT_TRUE(inventory());
    // The first 30 bytes are reserved and the next 30 would make 60 of 50. The body's own limit of
    // 100 isn't reached, so the refusal comes from the shared budget, and the first 30 bytes must
    // be given back.
    auto failed = stream({std::string(30, 'a'), std::string(30, 'b')}, kSmall);
    EXPECT_EQ(failed.error, "[proxy] spill budget exceeded: requested 30 bytes with 30 of 50 bytes in use");
    EXPECT_TRUE(names_in(refs()).empty());
    EXPECT_EQ(budget().in_use_bytes, 0u);
}

TEST_F(SpillTest, SpillingStaysClosedUntilTheInventoryRan) {
    auto refused = stream({std::string(20, 'a')}, kSmall);
    EXPECT_EQ(refused.error, "[proxy] startup ref inventory is incomplete; refusing new spill");
    // Bodies that fit in memory need no ref file and work before the inventory.
    EXPECT_EQ(stream({"small"}, kSmall).kind, StreamedBody::Kind::Memory);
    // The last flag spills from the first byte, so even one byte that would fit in memory is
    // refused.
    auto from_start = stream({"x"}, SpillLimits{100, 10, true, true});
    EXPECT_EQ(from_start.error, "[proxy] startup ref inventory is incomplete; refusing new spill");
}

TEST_F(SpillTest, CollidingIdsAreRedrawnThenRefused) {
    std::string next_id(32, 'a');
    // The lambda captures next_id by reference, so assigning to it later changes what the manager
    // draws.
    rebuild({.id_source = [&next_id] { return next_id; }});
    ASSERT_TRUE(inventory());
    const std::string taken = next_id;
    write_file(refs() / taken, "committed elsewhere");
    // The source repeats the taken id on every draw, so all 8 tries collide and the commit gives
    // up.
    auto collided = stream({std::string(20, 'a')}, kSmall);
    EXPECT_EQ(collided.error, "[proxy] ref commit collided 8 times");
    // The file that was there first remains, and the failed spill leaves no temporary names beside
    // it.
    EXPECT_EQ(names_in(refs()), std::vector<std::string>{taken});
    next_id = "NOT-HEX";
    EXPECT_EQ(stream({std::string(20, 'a')}, kSmall).error, "[proxy] ref id source returned a non-32-hex id");
}

TEST_F(SpillTest, MeasuresLinkedLeftoversOnce) {
    const auto stem = std::string(32, 'b');
    write_file(refs() / stem, std::string(300, 'x'));
    write_file(refs() / (stem + ".meta.json"), "{}");
    fs::create_hard_link(refs() / stem, refs() / (stem + ".part"));
    fs::create_hard_link(refs() / (stem + ".meta.json"), refs() / (stem + ".meta.json.part"));
    // Temporary names of a committed ref hold nothing of their own.
    EXPECT_EQ(measure_remaining_debt({refs() / (stem + ".part"), refs() / (stem + ".meta.json.part")}), 0u);
    // Two names for one file of 100 bytes count once, giving 100 and not 200. Unlike the pair
    // above, no committed 32-hex ref owns these bytes, so they do count as debt.
    write_file(refs() / "cafebabe.part", std::string(100, 'y'));
    fs::create_hard_link(refs() / "cafebabe.part", refs() / "cafebabe");
    EXPECT_EQ(measure_remaining_debt({refs() / "cafebabe.part", refs() / "cafebabe"}), 100u);
    // A path that can't be measured gives no value, which callers must keep apart from a debt of
    // 0.
    EXPECT_EQ(measure_remaining_debt({refs() / "missing"}), std::nullopt);
    EXPECT_EQ(measure_remaining_debt({}), 0u);
}

TEST_F(SpillTest, InventoryRemovesUnfinishedFilesOnly) {
    const auto committed = std::string(32, 'c');
    // Only the first three names are leftovers: eight lowercase hex digits, alone or followed by
    // .part or .meta.json.part. Uppercase hex, unrelated files and a bare .meta.json must stay.
    for (std::string name : {"a1b2c3d4.part", "a1b2c3d4.meta.json.part", "deadbeef", "README.txt", "DEADBEEF.part",
                             "0123abcd.meta.json"})
        write_file(refs() / name, "x");
    write_file(refs() / committed, "body");
    write_file(refs() / (committed + ".meta.json"), "{}");
    auto removed = inventory();
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, 3u);
    // The expected order is by byte value: digits, then uppercase, then lowercase letters.
    EXPECT_EQ(names_in(refs()), (std::vector<std::string>{"0123abcd.meta.json", "DEADBEEF.part", "README.txt",
                                                          committed, committed + ".meta.json"}));
    EXPECT_TRUE(budget().inventory_complete);
    EXPECT_EQ(*inventory(), 0u);   // once per process
}

TEST_F(SpillTest, InventoryWithoutRefsFolderOpensSpilling) {
    // A missing folder means there is nothing to clean, so it counts as a complete inventory and
    // not as an error.
    EXPECT_EQ(*inventory(), 0u);
    EXPECT_TRUE(budget().inventory_complete);
}

TEST_F(SpillTest, UnmeasurableCandidateKeepsSpillingClosed) {
    fs::create_directories(refs());
    // The name matches a leftover, but the link points nowhere, so its size can't be determined.
    // The inventory fails instead of guessing, and spilling stays closed.
    fs::create_symlink(refs() / "nowhere", refs() / "deadbeef.part");
    auto failed = inventory();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().rfind("[proxy] failed to measure incomplete ref " + (refs() / "deadbeef.part").string(), 0),
              0u);
    EXPECT_FALSE(budget().inventory_complete);
}

TEST_F(SpillTest, BlockedLeftoversBecomeDebtAndAreRetriedWithBackoff) {
    // A directory under a spill name cannot be unlinked: its deletion fails as a locked file would.
    const auto blocker = refs() / "abcdef12.part";
    // Creating the inner file turns the .part name itself into a non-empty directory.
    write_file(blocker / "inside", "z");
    // A leftover that can be measured but not deleted doesn't fail the inventory; it is carried as
    // debt instead.
    ASSERT_TRUE(inventory());
    EXPECT_TRUE(log_.has("[proxy] startup orphan cleanup blocked paths=1 bytes="));
    auto state = budget();
    ASSERT_EQ(state.orphans.size(), 1u);
    EXPECT_EQ(state.orphans[0].attempt, 1u);
    // Read from the manager and not written as a number, since the size reported for a directory
    // depends on the file system.
    const auto debt = state.debt_bytes;
    EXPECT_GT(debt, 0u);
    // The debt counts against the budget: with all but 20 bytes of it taken, 25 more are refused.
    const std::uint64_t taken = kSpillLimitBytes - debt - 20;
    ASSERT_TRUE(reserve(taken));
    EXPECT_EQ(stream({std::string(25, 'a')}, SpillLimits{100, 10, true, false}).error,
              "[proxy] spill budget exceeded: requested 25 bytes with " + std::to_string(debt + taken) + " of " +
                  std::to_string(kSpillLimitBytes) + " bytes in use");
    release(taken);
    std::this_thread::sleep_for(5ms);   // past the first retry (1 s of program time)
    // A new spill also retries orphans whose delay has passed. This one fails again, so it becomes
    // attempt 2 with a delay of 2 s, while the 15-byte body itself is still admitted.
    EXPECT_EQ(stream({std::string(15, 'a')}, kSmall).kind, StreamedBody::Kind::Spilled);
    EXPECT_TRUE(log_.has("[proxy] orphan cleanup still blocked paths=1 bytes=" + std::to_string(debt) +
                         " attempt=2 retry_ms=2000"));
    fs::remove_all(blocker);
    // Longer than the second delay, 2 s of program time or about 2 ms here. The next spill then
    // finds the path gone and clears both the debt and the orphan entry.
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(stream({std::string(15, 'a')}, kSmall).kind, StreamedBody::Kind::Spilled);
    EXPECT_EQ(budget().debt_bytes, 0u);
    EXPECT_TRUE(budget().orphans.empty());
}

// ---- The start-up task ----

class StartupInventoryTest : public SpillTest {
protected:
    // Each call builds a new manager and a newly armed barrier, so a released barrier is the work
    // of this run. The new manager is separate from the fixture's manager_, so budget() and
    // inventory() don't reflect it.
    void run(StaleSidecarCleanup cleanup) {
        auto shared = std::make_shared<ProxySpillManager>(home_.data_dir() / "refs");
        spill_ = shared;
        barrier_ = std::make_shared<sidecar::StartupCleanupBarrier>();
        barrier_->arm();
        runtime::block_on(startup_spill_inventory(shared, barrier_, true, std::move(cleanup)));
    }
    std::shared_ptr<ProxySpillManager> spill_;
    std::shared_ptr<sidecar::StartupCleanupBarrier> barrier_;
};

TEST_F(StartupInventoryTest, CleanRunRemovesLeftoversAndReleasesTheBarrier) {
    write_file(refs() / "a1b2c3d4.part", "x");
    // Returns its argument, so the leftovers are removed only if the flag given to
    // startup_spill_inventory reaches the cleanup as true.
    run([](bool had_prior_lock) { return had_prior_lock; });
    EXPECT_TRUE(log_.has("[proxy] Removed 1 incomplete ref files at startup"));
    EXPECT_TRUE(barrier_->released());
}

TEST_F(StartupInventoryTest, SurvivingOrFailingCleanupKeepsSpillingClosed) {
    struct Case {
        StaleSidecarCleanup cleanup;
        std::string error_line;
    };
    // Three ways for the cleanup not to succeed: it reports failure, throws a standard exception
    // whose text is logged, or throws an int, which has no text and gets a placeholder. The first
    // logs no panic, hence its empty error line.
    Case cases[] = {
        {[](bool) { return false; }, ""},
        {[](bool) -> bool { throw std::runtime_error("boom"); }, "[sidecar] cleanup_stale_sidecars panicked: boom"},
        {[](bool) -> bool { throw 7; }, "panicked: <non-string panic payload>"},
    };
    for (auto& c : cases) {
        write_file(refs() / "a1b2c3d4.part", "x");
        run(c.cleanup);
        EXPECT_TRUE(log_.has("[proxy] prior ref writers did not quiesce; startup inventory remains incomplete"));
        if (!c.error_line.empty()) {
            EXPECT_TRUE(log_.has(c.error_line)) << c.error_line;
        }
        // The barrier opens even when the cleanup fails, so start-up work waiting on it isn't held
        // up for good; only spilling stays closed.
        EXPECT_TRUE(barrier_->released());
        // Earlier writers may still be using their files, so the leftover must not be deleted.
        EXPECT_TRUE(fs::exists(refs() / "a1b2c3d4.part"));
        BudgetState state;
        // Asks spill_ directly, since the inherited budget() would look at the fixture's other
        // manager.
        runtime::block_on([](std::shared_ptr<ProxySpillManager> m, BudgetState& out) -> runtime::awaitable<void> {
            out = co_await m->budget_snapshot();
        }(spill_, state));
        EXPECT_FALSE(state.inventory_complete);
    }
}

} // namespace
} // namespace pm::bridges
