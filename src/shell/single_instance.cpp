#include "shell/single_instance.hpp"

#include "core/app_dirs.hpp"
#include "core/utils/file_io.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "runtime/runtime.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace pm::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxMessageBytes = 1 << 20;
constexpr int kPeerTimeoutMs = 3000;
// How long a launch that handed over waits to hear what became of it: the running instance's main
// thread may first have to open its window again.
constexpr int kOutcomeTimeoutMs = 10000;

// The lines of a hand-over: the running instance answers "ok" at once (all that launches of
// earlier versions wait for), then one of these once it has acted.
constexpr std::string_view kShownLine = "shown";
constexpr std::string_view kNoWindowLine = "no-window";
// Followed by the page's address: the instance's page is where the launch's person is sent.
constexpr std::string_view kPagePrefix = "page ";

std::string errno_text() { return std::strerror(errno); }

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

Result<sockaddr_un> socket_address(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto& text = path.native();
    if (text.size() >= sizeof(address.sun_path)) return error("single-instance socket path too long: " + text);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// Waits until fd is readable or writable; false on time-out or error.
bool wait_fd(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    for (;;) {
        int n = ::poll(&p, 1, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        return n > 0 && (p.revents & (events | POLLHUP));
    }
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        if (!wait_fd(fd, POLLOUT, kPeerTimeoutMs)) return false;
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The lines a peer sends, one at a time; what came after a line waits for the next call.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    // One line (without its newline); none on time-out, error, the end or an over-long line.
    std::optional<std::string> next(int timeout_ms) {
        char buffer[4096];
        for (;;) {
            if (auto end = pending_.find('\n'); end != std::string::npos) {
                auto line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return line;
            }
            if (pending_.size() > kMaxMessageBytes) return std::nullopt;
            if (!wait_fd(fd_, POLLIN, timeout_ms)) return std::nullopt;
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return std::nullopt;
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string pending_;
};

struct HandOver {
    bool done = false;  // false: nobody listens
    HandOverAnswer answer;
};

Result<HandOver> try_hand_over(const sockaddr_un& address, const SecondInstance& self) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) return error("single-instance socket: " + errno_text());
    if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno == ECONNREFUSED || errno == ENOENT) return HandOver{};
        return error("single-instance connect: " + errno_text());
    }
    pm::Json message{{"args", self.args}, {"cwd", self.cwd}};
    if (!write_all(fd.fd, dump_compact(message) + "\n")) return error("single-instance hand-over: send failed");
    LineReader lines(fd.fd);
    auto answer = lines.next(kPeerTimeoutMs);
    if (!answer || *answer != "ok") return error("single-instance hand-over: no answer from the running instance");
    // Handed over; what the running instance did follows once it has done it.
    HandOver handed{true, HandOverOutcome::Unknown};
    if (auto outcome = lines.next(kOutcomeTimeoutMs)) {
        if (*outcome == kShownLine) handed.answer = HandOverOutcome::WindowShown;
        else if (*outcome == kNoWindowLine) handed.answer = HandOverOutcome::NoWindow;
        else if (outcome->starts_with(kPagePrefix) && outcome->size() > kPagePrefix.size())
            handed.answer = HandOverAnswer{HandOverOutcome::PageServed, outcome->substr(kPagePrefix.size())};
    }
    return handed;
}

// The reply to one peer: its outcome line, then the connection closes. Dropped uncalled, it
// closes without one.
HandOverReply reply_to(Fd peer) {
    auto shared = std::make_shared<Fd>(std::move(peer));
    auto used = std::make_shared<std::atomic<bool>>(false);
    return [shared, used](HandOverAnswer answer) {
        if (used->exchange(true)) return;
        if (answer.outcome == HandOverOutcome::WindowShown) write_all(shared->fd, std::string(kShownLine) + "\n");
        else if (answer.outcome == HandOverOutcome::NoWindow) write_all(shared->fd, std::string(kNoWindowLine) + "\n");
        else if (answer.outcome == HandOverOutcome::PageServed && answer.page.find('\n') == std::string::npos)
            write_all(shared->fd, std::string(kPagePrefix) + answer.page + "\n");
        shared->reset();
    };
}

bool same_user(int fd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
    return cred.uid == ::getuid();
}

class Listener final : public SingleInstanceListener {
public:
    Listener(Fd socket, fs::path path) : socket_(std::move(socket)), path_(std::move(path)) {
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) == 0) {
            wake_read_ = Fd(pipe_fds[0]);
            wake_write_ = Fd(pipe_fds[1]);
        }
        // Made before the program's runtime (a second launch hands over before anything starts),
        // so the runtime's count of own threads does not hold it; the shell joins it as it goes.
        thread_ = std::thread(runtime::entering_this_runtime([this] { serve(); }));
    }

    ~Listener() override {
        stopping_ = true;
        if (wake_write_.fd >= 0) {
            [[maybe_unused]] auto n = ::write(wake_write_.fd, "x", 1);
        }
        if (thread_.joinable()) thread_.join();
        // Only our own socket file: a later instance may have bound a new one at the same path.
        struct stat now {};
        if (::stat(path_.c_str(), &now) == 0 && now.st_ino == bound_inode_) ::unlink(path_.c_str());
    }

    void set_handler(std::function<void(SecondInstance, HandOverReply)> on_second) override {
        auto handler = std::make_shared<Handler>(std::move(on_second));
        std::deque<Waiting> waited;
        {
            std::lock_guard lock(mutex_);
            on_second_ = handler;
            waited.swap(waiting_);
        }
        for (auto& [second, reply] : waited)
            if (*handler) (*handler)(std::move(second), std::move(reply));
    }

    ino_t bound_inode_ = 0;

private:
    static constexpr std::size_t kMaxWaiting = 8;
    using Handler = std::function<void(SecondInstance, HandOverReply)>;
    using Waiting = std::pair<SecondInstance, HandOverReply>;

    void deliver(SecondInstance second, HandOverReply reply) {
        std::shared_ptr<Handler> handler;
        {
            std::lock_guard lock(mutex_);
            if (!on_second_) {
                if (waiting_.size() == kMaxWaiting) waiting_.pop_front();
                waiting_.emplace_back(std::move(second), std::move(reply));
                return;
            }
            handler = on_second_;
        }
        if (*handler) (*handler)(std::move(second), std::move(reply));
    }

    void serve() {
        while (!stopping_) {
            pollfd fds[2] = {{socket_.fd, POLLIN, 0}, {wake_read_.fd, POLLIN, 0}};
            int n = ::poll(fds, wake_read_.fd >= 0 ? 2 : 1, wake_read_.fd >= 0 ? -1 : 200);
            if (n < 0 && errno != EINTR) return;
            if (stopping_) return;
            if (n <= 0 || !(fds[0].revents & POLLIN)) continue;
            Fd peer(::accept4(socket_.fd, nullptr, nullptr, SOCK_CLOEXEC));
            if (peer.fd < 0) continue;
            if (!same_user(peer.fd)) continue;
            auto line = LineReader(peer.fd).next(kPeerTimeoutMs);
            if (!line) continue;
            auto message = pm::parse_json(*line).value_or(pm::Json());
            if (!message.is_object()) continue;
            SecondInstance second;
            if (auto args = message.find("args"); args != message.end() && args->is_array()) {
                for (const auto& arg : *args)
                    if (arg.is_string()) second.args.push_back(arg.get<std::string>());
            }
            if (auto cwd = message.find("cwd"); cwd != message.end() && cwd->is_string()) second.cwd = cwd->get<std::string>();
            write_all(peer.fd, "ok\n");
            deliver(std::move(second), reply_to(std::move(peer)));
        }
    }

    Fd socket_;
    fs::path path_;
    std::mutex mutex_;
    std::shared_ptr<Handler> on_second_;  // under mutex_; none until set
    std::deque<Waiting> waiting_;          // under mutex_
    Fd wake_read_;
    Fd wake_write_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

Result<std::unique_ptr<Listener>> try_listen(const sockaddr_un& address, const fs::path& path) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) return error("single-instance socket: " + errno_text());
    mode_t old_mask = ::umask(0077);
    int bound = ::bind(fd.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    int bind_errno = errno;
    ::umask(old_mask);
    if (bound != 0) {
        if (bind_errno == EADDRINUSE) return std::unique_ptr<Listener>{};
        return error("single-instance bind " + path.string() + ": " + std::strerror(bind_errno));
    }
    if (::listen(fd.fd, 16) != 0) return error("single-instance listen: " + errno_text());
    struct stat info {};
    ino_t inode = ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
    auto listener = std::make_unique<Listener>(std::move(fd), path);
    listener->bound_inode_ = inode;
    return listener;
}

SingleInstanceClaim handed_over(const HandOver& handed) {
    return SingleInstanceClaim{InstanceRole::HandedOver, nullptr, handed.answer.outcome, handed.answer.page};
}

} // namespace

fs::path single_instance_socket_path(const fs::path& data_dir) { return data_dir / "pellomarix.sock"; }

fs::path headless_address_file(const fs::path& data_dir) { return data_dir / core::kHeadlessShellFileName; }

std::optional<std::string> running_instance_page(const fs::path& data_dir) {
    const auto socket_path = single_instance_socket_path(data_dir);
    const auto file = headless_address_file(data_dir);
    struct stat socket_info {};
    struct stat file_info {};
    if (::lstat(socket_path.c_str(), &socket_info) != 0 || ::stat(file.c_str(), &file_info) != 0) return std::nullopt;
    // The instance binds its socket before its shell starts, so its own address file is newer.
    auto older = [](const timespec& a, const timespec& b) { return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec; };
    if (older(file_info.st_mtim, socket_info.st_mtim)) return std::nullopt;
    auto address = socket_address(socket_path);
    if (!address) return std::nullopt;
    // Connecting and closing hands nothing over: the listener drops a peer that sends no line.
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0 || ::connect(fd.fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
        return std::nullopt;
    auto record = pm::parse_json(core::utils::read_whole_file(file).value_or(std::string()));
    if (!record || !record->is_object()) return std::nullopt;
    auto url = record->find("url");
    if (url == record->end() || !url->is_string()) return std::nullopt;
    return url->get<std::string>();
}

SecondInstance current_launch() {
    SecondInstance self;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(in, arg, '\0')) self.args.push_back(arg);
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    if (!ec) self.cwd = cwd.string();
    return self;
}

Result<SingleInstanceClaim> claim_single_instance(const fs::path& socket_path, const SecondInstance& self) {
    auto address = PM_TRY(socket_address(socket_path));
    // The socket lies in the data folder, which may not be there yet at the first launch.
    (void)core::utils::create_private_folders(socket_path.parent_path());
    // A few rounds settle a race between two launches and a stale file left by a crash.
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto handed = PM_TRY(try_hand_over(address, self));
        if (handed.done) return handed_over(handed);
        auto listener = PM_TRY(try_listen(address, socket_path));
        if (listener) return SingleInstanceClaim{InstanceRole::Primary, std::move(listener)};
        // Bound but refusing: a socket file without a listener (the previous run crashed).
        struct stat info {};
        if (::lstat(socket_path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
            if (auto again = PM_TRY(try_hand_over(address, self)); again.done) return handed_over(again);
            ::unlink(socket_path.c_str());
        } else if (::lstat(socket_path.c_str(), &info) == 0) {
            return error("single-instance path is not a socket: " + socket_path.string());
        }
    }
    return error("single-instance: could not claim " + socket_path.string());
}

Result<SingleInstanceClaim> claim_single_instance(const fs::path& socket_path, const SecondInstance& self,
                                                  std::function<void(SecondInstance, HandOverReply)> on_second) {
    auto claim = PM_TRY(claim_single_instance(socket_path, self));
    if (claim.listener) claim.listener->set_handler(std::move(on_second));
    return claim;
}

} // namespace pm::shell
