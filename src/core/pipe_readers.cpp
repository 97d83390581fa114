#include "core/pipe_readers.hpp"

#include "pm/strings.hpp"
#include "runtime/runtime.hpp"

#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace pm::core {

namespace {

// What one reader still takes from its pipe once told to end: a writer that keeps writing must
// not keep it reading.
constexpr std::size_t kDrainLimit = 1 << 20;

// Cuts bytes into lines; a last line without its line feed comes out at the end.
class LineSplitter {
public:
    explicit LineSplitter(const LineHandler& on_line) : on_line_(on_line) {}
    void feed(const char* bytes, std::size_t size) {
        pending_.append(bytes, size);
        std::size_t start = 0;
        for (auto nl = pending_.find('\n', start); nl != std::string::npos; nl = pending_.find('\n', start)) {
            emit(std::string_view(pending_.data() + start, nl - start));
            start = nl + 1;
        }
        pending_.erase(0, start);
    }
    void finish() {
        if (!pending_.empty()) emit(pending_);
        pending_.clear();
    }

private:
    void emit(std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (is_valid_utf8(line)) on_line_(line);
    }
    const LineHandler& on_line_;
    std::string pending_;
};

} // namespace

struct PipeReaders::Shared {
    int wake = -1;   // an eventfd, readable once the readers are to end
    std::mutex mutex;
    std::condition_variable ended;
    unsigned running = 0;
    std::vector<std::thread> threads;

    ~Shared() {
        if (wake >= 0) ::close(wake);
    }

    void read_until_end(int fd, const LineHandler& on_line) {
        LineSplitter lines(on_line);
        char buffer[8192];
        bool draining = false;
        std::size_t drained = 0;
        for (;;) {
            if (!draining) {
                pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0) {
                    if (errno == EINTR) continue;
                    break;
                }
                if (fds[1].revents & POLLIN) draining = true;
                else if (fds[0].revents == 0) continue;
            }
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) {
                if (draining) break;
                continue;
            }
            if (n <= 0) break;   // the end, or a broken pipe
            lines.feed(buffer, static_cast<std::size_t>(n));
            if (draining && (drained += static_cast<std::size_t>(n)) >= kDrainLimit) break;
        }
        lines.finish();
        ::close(fd);
        std::lock_guard lock(mutex);
        --running;
        ended.notify_all();
    }
};

PipeReaders::PipeReaders() = default;
PipeReaders::PipeReaders(PipeReaders&& other) noexcept = default;

PipeReaders& PipeReaders::operator=(PipeReaders&& other) noexcept {
    if (this != &other) {
        finish();
        shared_ = std::move(other.shared_);
    }
    return *this;
}

PipeReaders::~PipeReaders() { finish(); }

void PipeReaders::start(int fd, LineHandler on_line) {
    if (fd < 0) return;
    if (!shared_) {
        auto made = std::make_unique<Shared>();
        made->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (made->wake < 0) {
            ::close(fd);
            return;
        }
        shared_ = std::move(made);
    }
    // Non-blocking, so that a reader told to end takes only what is there.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    Shared* shared = shared_.get();
    std::lock_guard lock(shared->mutex);
    try {
        // The lines it logs carry the time of the runtime that started the child.
        shared->threads.emplace_back(runtime::entering_this_runtime(
            [shared, fd, on_line = std::move(on_line)] { shared->read_until_end(fd, on_line); }));
        ++shared->running;
    } catch (const std::system_error&) {
        ::close(fd);
    }
}

bool PipeReaders::empty() const { return !shared_ || shared_->threads.empty(); }

void PipeReaders::finish(std::chrono::milliseconds grace) {
    if (!shared_) return;
    std::vector<std::thread> threads;
    {
        std::unique_lock lock(shared_->mutex);
        if (grace.count() > 0) shared_->ended.wait_for(lock, grace, [&] { return shared_->running == 0; });
        threads.swap(shared_->threads);
    }
    if (threads.empty()) return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(shared_->wake, &one, sizeof one);
    for (auto& thread : threads) thread.join();
    // Readers started after this one begin afresh, not already told to end.
    std::uint64_t count = 0;
    [[maybe_unused]] auto m = ::read(shared_->wake, &count, sizeof count);
}

} // namespace pm::core
