// platform/fs_watcher.hpp: a small inotify layer with debouncing. Watches folders (optionally
// recursively, following folders created later), folds the events of a burst into one batch per
// quiet period, and reports changed paths with their kinds on a thread of its own.
#pragma once
#include "pm/result.hpp"
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pm::platform {

enum class FsEventKind { Created, Modified, Removed };

struct FsEvent {
    std::filesystem::path path;
    FsEventKind kind = FsEventKind::Modified;
};

// One delivery: either the coalesced events of a burst (each path once, in first-seen order) or
// the errors seen meanwhile (a queue overflow, a failed read).
struct FsWatchBatch {
    std::vector<FsEvent> events;
    std::vector<std::string> errors;
};

class FsWatcher {
public:
    // Called on the watcher's thread. It must not destroy the watcher.
    using Callback = std::function<void(FsWatchBatch)>;

    // `debounce`: a batch goes out once no event has come for this long (and at the latest
    // 10 debounce periods after its first event, so a steady stream still gets through).
    static Result<std::unique_ptr<FsWatcher>> create(std::chrono::milliseconds debounce, Callback callback);
    ~FsWatcher();
    FsWatcher(const FsWatcher&) = delete;
    FsWatcher& operator=(const FsWatcher&) = delete;

    // Watches a folder; recursive also watches every folder below it, present and future.
    Result<void> watch(const std::filesystem::path& dir, bool recursive);
    // Stops the thread (a pending batch is dropped) and releases the watches. Idempotent.
    void stop();

    struct Impl;

private:
    explicit FsWatcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

const char* fs_event_kind_name(FsEventKind kind);

// Carries batches from a watcher's callback to a thread of the reader's own, which blocks in
// pop(). Unbounded; pop() gives nothing once the queue is closed and drained.
class FsBatchQueue {
public:
    void push(FsWatchBatch batch) {
        {
            std::lock_guard lock(mutex_);
            batches_.push_back(std::move(batch));
        }
        cv_.notify_all();
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        cv_.notify_all();
    }
    std::optional<FsWatchBatch> pop() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return closed_ || !batches_.empty(); });
        if (batches_.empty()) return std::nullopt;
        auto batch = std::move(batches_.front());
        batches_.pop_front();
        return batch;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<FsWatchBatch> batches_;
    bool closed_ = false;
};

} // namespace pm::platform
