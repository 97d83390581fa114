/*
 * Turns inotify events into debounced batches on one thread. create() opens the inotify descriptor
 * and a wake pipe, then starts run(), which polls both; queued events pass through handle() into
 * the pending batch, and flush() hands that to the callback. watch() adds to the watch table from
 * the caller's thread, so the table has a mutex, while the pending batch belongs to the thread
 * alone. stop() wakes the poll through the pipe and joins the thread, which has to happen before
 * Impl is freed.
 */
#include "platform/fs_watcher.hpp"

#include "runtime/runtime.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

namespace pm::platform {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* fs_event_kind_name(FsEventKind kind) {
    switch (kind) {
    case FsEventKind::Created: return "created";
    case FsEventKind::Modified: return "modified";
    case FsEventKind::Removed: return "removed";
    }
    return "modified";
}

namespace {
constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
}

struct FsWatcher::Impl {
    std::chrono::milliseconds debounce{};
    Callback callback;
    int inotify_fd = -1;
    // stop() writes one byte here so that a poll without time limit returns.
    int wake_pipe[2] = {-1, -1};
    std::thread thread;
    bool stopped = false;

    std::mutex mutex;  // guards the watch tables; the thread and watch() both use them
    struct Watch {
        fs::path dir;
        bool recursive = false;
    };
    // Keyed by inotify watch descriptor; events carry only that number and a name, so the folder's
    // path has to come from here.
    std::map<int, Watch> watches;

    // Pending batch, touched by the thread only.
    std::vector<FsEvent> pending;
    // Position of each path in `pending`, so a repeated path updates its entry instead of adding
    // another.
    std::map<fs::path, std::size_t> pending_index;
    std::vector<std::string> pending_errors;
    Clock::time_point first_event{};
    Clock::time_point last_event{};

    ~Impl() {
        if (inotify_fd >= 0) close(inotify_fd);
        for (int fd : wake_pipe)
            if (fd >= 0) close(fd);
    }

    // The caller holds `mutex`. `report_contents` may be true only on the watcher's thread,
    // because record() touches the pending batch without a lock.
    Result<void> add_watch_locked(const fs::path& dir, bool recursive, bool report_contents) {
        int wd = inotify_add_watch(inotify_fd, dir.c_str(), kMask | IN_ONLYDIR);
        if (wd < 0) return error(std::strerror(errno) + std::string(" (") + dir.string() + ")");
        // inotify returns the same descriptor for a folder already watched, so a second call
        // replaces the entry, its recursive flag included.
        watches[wd] = {dir, recursive};
        if (!recursive) return ok();
        std::error_code ec;
        for (fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
             it.increment(ec)) {
            std::error_code type_ec;
            // Symlinks to folders are not descended into; a link to a parent would otherwise make
            // the recursion circle.
            bool is_dir = it->is_directory(type_ec) && !it->is_symlink(type_ec);
            // Files made in a new folder before its watch existed are reported as created.
            if (report_contents) record(it->path(), FsEventKind::Created);
            if (is_dir) (void)add_watch_locked(it->path(), true, report_contents);
        }
        return ok();
    }

    void record(const fs::path& path, FsEventKind kind) {
        auto now = Clock::now();
        if (pending.empty() && pending_errors.empty()) first_event = now;
        last_event = now;
        auto it = pending_index.find(path);
        if (it == pending_index.end()) {
            pending_index.emplace(path, pending.size());
            pending.push_back({path, kind});
            return;
        }
        FsEventKind& existing = pending[it->second].kind;
        // A path created and then written in one burst is still new to the reader.
        if (existing == FsEventKind::Created && kind == FsEventKind::Modified) return;
        // Otherwise the latest kind wins: created then removed goes out as removed, removed then
        // created as created.
        existing = kind;
    }

    void record_error(std::string message) {
        auto now = Clock::now();
        if (pending.empty() && pending_errors.empty()) first_event = now;
        last_event = now;
        pending_errors.push_back(std::move(message));
    }

    void handle(const inotify_event& ev) {
        // Tested before the lookup because an overflow event belongs to no watch; its descriptor
        // is -1.
        if (ev.mask & IN_Q_OVERFLOW) {
            record_error("inotify event queue overflowed; some changes were missed");
            return;
        }
        std::lock_guard lock(mutex);
        auto it = watches.find(ev.wd);
        if (it == watches.end()) return;
        const Watch watch = it->second;
        // The kernel has already dropped this watch, so only the table entry is left to remove.
        if (ev.mask & IN_IGNORED) {
            watches.erase(it);
            return;
        }
        if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
            record(watch.dir, FsEventKind::Removed);
            return;
        }
        // The name is empty when the event concerns the watched folder itself.
        fs::path path = ev.len > 0 ? watch.dir / ev.name : watch.dir;
        FsEventKind kind = FsEventKind::Modified;
        if (ev.mask & (IN_CREATE | IN_MOVED_TO)) kind = FsEventKind::Created;
        else if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) kind = FsEventKind::Removed;
        record(path, kind);
        // The watch is added before the folder is listed, so a file made in between is seen by the
        // listing, by an event or by both; record() folds the double.
        if (watch.recursive && (ev.mask & IN_ISDIR) && kind == FsEventKind::Created) {
            if (auto r = add_watch_locked(path, true, true); !r) record_error("watch " + path.string() + ": " + r.error());
        }
    }

    void flush() {
        if (pending.empty() && pending_errors.empty()) return;
        // Errors and events go out as separate batches, errors first.
        if (!pending_errors.empty()) callback(FsWatchBatch{{}, std::move(pending_errors)});
        if (!pending.empty()) callback(FsWatchBatch{std::move(pending), {}});
        pending.clear();
        pending_errors.clear();
        // The old positions would point into a batch that has been handed over.
        pending_index.clear();
    }

    // Reads what the queue holds; true when there was anything.
    bool read_queued(char* buf, std::size_t size) {
        bool any = false;
        while (true) {
            // The descriptor is non-blocking: EAGAIN means the queue is empty and ends the loop.
            ssize_t n = read(inotify_fd, buf, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN) {
                    record_error(std::string("inotify read failed: ") + std::strerror(errno));
                    any = true;
                }
                return any;
            }
            if (n == 0) return any;
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                handle(*ev);
                // Records vary in size; `len` counts the name with its padding.
                p += sizeof(inotify_event) + ev->len;
            }
            any = true;
        }
    }

    void run() {
        alignas(inotify_event) char buf[16 * 1024];
        while (true) {
            int timeout_ms = -1;
            if (!pending.empty() || !pending_errors.empty()) {
                // With a debounce of 100 ms, a first event at 0 and the last at 950, the batch is
                // due at 1000, not 1050.
                auto due = std::min(last_event + debounce, first_event + debounce * 10);
                // Rounded up, since rounding down would turn the last fraction of a millisecond
                // into 0 and flush early.
                auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
                if (left <= 0) {
                    // This thread may have been held up past the quiet time while changes of the
                    // same burst came: they are in the queue, not yet seen, and belong to this batch.
                    if (read_queued(buf, sizeof buf) && Clock::now() < first_event + debounce * 10) continue;
                    flush();
                    continue;
                }
                timeout_ms = static_cast<int>(left);
            }
            pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
            int rc = poll(fds, 2, timeout_ms);
            if (rc < 0) {
                if (errno == EINTR) continue;
                record_error(std::string("poll failed: ") + std::strerror(errno));
                flush();
                return;
            }
            // Checked before the events, so stopping does not wait for a busy queue to drain.
            if (fds[1].revents) return;
            if (fds[0].revents & POLLIN) read_queued(buf, sizeof buf);
        }
    }
};

FsWatcher::FsWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<FsWatcher>> FsWatcher::create(std::chrono::milliseconds debounce, Callback callback) {
    auto impl = std::make_unique<Impl>();
    impl->debounce = debounce;
    impl->callback = std::move(callback);
    impl->inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (impl->inotify_fd < 0) return error(std::string("inotify_init1 failed: ") + std::strerror(errno));
    if (pipe2(impl->wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return error(std::string("pipe failed: ") + std::strerror(errno));
    // The thread keeps a plain pointer; it stays valid because moving the unique_ptr does not move
    // Impl, and the destructor joins first.
    Impl* raw = impl.get();
    try {
        impl->thread = std::thread(runtime::entering_this_runtime([raw] { raw->run(); }));
    } catch (const std::system_error& e) {
        return error(std::string("cannot start watcher thread: ") + e.what());
    }
    return std::unique_ptr<FsWatcher>(new FsWatcher(std::move(impl)));
}

FsWatcher::~FsWatcher() { stop(); }

Result<void> FsWatcher::watch(const fs::path& dir, bool recursive) {
    std::lock_guard lock(impl_->mutex);
    // What is in the folder already is not news, so nothing is reported for it.
    return impl_->add_watch_locked(dir, recursive, false);
}

void FsWatcher::stop() {
    if (impl_->stopped) return;
    impl_->stopped = true;
    char byte = 1;
    (void)!write(impl_->wake_pipe[1], &byte, 1);
    // The join waits for a running callback to return, so stop() has to come from another thread.
    if (impl_->thread.joinable()) impl_->thread.join();
}

} // namespace pm::platform
