#include "platform/fs_watcher.hpp"
#include "support/temp_home.hpp"

#include <condition_variable>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <mutex>

using namespace pm::platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class BatchRecorder {
public:
    FsWatcher::Callback callback() {
        return [this](FsWatchBatch batch) {
            std::lock_guard lock(mutex_);
            batches_.push_back(std::move(batch));
            cv_.notify_all();
        };
    }
    std::optional<FsWatchBatch> wait_for(std::size_t index, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, timeout, [&] { return batches_.size() > index; })) return std::nullopt;
        return batches_[index];
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<FsWatchBatch> batches_;
};

std::map<fs::path, FsEventKind> by_path(const FsWatchBatch& batch) {
    std::map<fs::path, FsEventKind> out;
    for (const auto& e : batch.events) {
        EXPECT_FALSE(out.contains(e.path)) << "path reported twice: " << e.path;
        out[e.path] = e.kind;
    }
    return out;
}

class FsWatcherTest : public pm::test::TempHomeTest {
protected:
    fs::path root() { return home.path() / "root"; }
};

TEST_F(FsWatcherTest, BurstInNestedFoldersArrivesAsOneBatch) {
    fs::create_directories(root() / "a" / "b");
    std::ofstream(root() / "a" / "old.txt") << "x";
    BatchRecorder recorder;
    auto watcher = FsWatcher::create(150ms, recorder.callback());
    ASSERT_TRUE(watcher) << watcher.error();
    ASSERT_TRUE((*watcher)->watch(root(), true));

    fs::create_directories(root() / "a" / "b" / "new" / "deeper");
    std::ofstream(root() / "a" / "b" / "new" / "deeper" / "f.txt") << "1";
    std::ofstream(root() / "a" / "b" / "g.txt") << "1";
    std::ofstream(root() / "a" / "b" / "g.txt", std::ios::app) << "2";
    fs::remove(root() / "a" / "old.txt");

    auto batch = recorder.wait_for(0);
    ASSERT_TRUE(batch);
    EXPECT_TRUE(batch->errors.empty());
    auto events = by_path(*batch);
    EXPECT_EQ(events[root() / "a" / "b" / "new"], FsEventKind::Created);
    EXPECT_EQ(events[root() / "a" / "b" / "g.txt"], FsEventKind::Created);  // created, then written
    EXPECT_EQ(events[root() / "a" / "old.txt"], FsEventKind::Removed);
    EXPECT_TRUE(events.contains(root() / "a" / "b" / "new" / "deeper" / "f.txt"));
    EXPECT_FALSE(recorder.wait_for(1, 400ms)) << "the burst was split";

    // The folder created during the burst is watched from then on.
    std::ofstream(root() / "a" / "b" / "new" / "deeper" / "f.txt", std::ios::app) << "more";
    auto later = recorder.wait_for(1);
    ASSERT_TRUE(later);
    EXPECT_EQ(by_path(*later)[root() / "a" / "b" / "new" / "deeper" / "f.txt"], FsEventKind::Modified);
}

TEST_F(FsWatcherTest, NonRecursiveSeesOnlyItsOwnEntries) {
    fs::create_directories(root() / "sub");
    BatchRecorder recorder;
    auto watcher = FsWatcher::create(50ms, recorder.callback());
    ASSERT_TRUE(watcher);
    ASSERT_TRUE((*watcher)->watch(root(), false));
    std::ofstream(root() / "sub" / "hidden.txt") << "x";
    EXPECT_FALSE(recorder.wait_for(0, 300ms));
    std::ofstream(root() / "top.txt") << "x";
    auto batch = recorder.wait_for(0);
    ASSERT_TRUE(batch);
    auto events = by_path(*batch);
    EXPECT_EQ(events.size(), 1u);
    EXPECT_TRUE(events.contains(root() / "top.txt"));
}

TEST_F(FsWatcherTest, WatchErrorsAndCleanStop) {
    BatchRecorder recorder;
    auto watcher = FsWatcher::create(50ms, recorder.callback());
    ASSERT_TRUE(watcher);
    auto missing = (*watcher)->watch(root() / "missing", true);
    EXPECT_FALSE(missing);
    fs::create_directories(root());
    ASSERT_TRUE((*watcher)->watch(root(), true));
    std::ofstream(root() / "f") << "x";
    (*watcher)->stop();
    (*watcher)->stop();
    watcher->reset();  // destroying a stopped watcher is fine
    SUCCEED();
}

} // namespace
