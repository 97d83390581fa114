#include "runtime/sync.hpp"

#include "runtime/cancel_link.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <functional>
#include <stdexcept>
#include <vector>

namespace asio = boost::asio;

namespace pm::runtime {

// ---- AsyncMutex ----

AsyncMutex::AsyncMutex()
    : waiters_(mutex_, [this](int, bool woken, int) {
          if (woken) release_locked();  // handed the lock but aborted: pass it on
      }) {}

AsyncMutex::~AsyncMutex() = default;

awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    auto attempt = [this] {
        if (locked_) return false;
        locked_ = true;
        return true;
    };
    bool acquired;
    {
        std::lock_guard lock(mutex_);
        acquired = attempt();
    }
    // Woken means the releaser handed the lock over (locked_ stayed true), which keeps FIFO order.
    if (!acquired) co_await waiters_.wait_unless(attempt);
    co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
}

std::size_t AsyncMutex::waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.waiting();
}

void AsyncMutex::release_locked() {
    if (!waiters_.wake_one()) locked_ = false;
}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
}

void AsyncMutex::Guard::unlock() {
    if (!mutex_) return;
    std::lock_guard lock(mutex_->mutex_);
    mutex_->release_locked();
    mutex_ = nullptr;
}

// ---- AsyncRwLock ----

AsyncRwLock::AsyncRwLock()
    : waiters_(mutex_, [this](int tag, bool woken, int) {
          if (woken) release_locked(static_cast<Mode>(tag));
          else grant_locked();  // a writer that left may have been holding readers back
      }) {}

AsyncRwLock::~AsyncRwLock() = default;

bool AsyncRwLock::try_acquire_locked(Mode mode) {
    if (writer_ || waiters_.front_tag()) return false;
    if (mode == Mode::Read) {
        ++readers_;
        return true;
    }
    if (readers_ > 0) return false;
    writer_ = true;
    return true;
}

void AsyncRwLock::release_locked(Mode mode) {
    if (mode == Mode::Read) --readers_;
    else writer_ = false;
    grant_locked();
}

// Grants from the front of the queue: one writer, or every reader up to the next writer.
void AsyncRwLock::grant_locked() {
    while (auto tag = waiters_.front_tag()) {
        if (static_cast<Mode>(*tag) == Mode::Write) {
            if (writer_ || readers_ > 0) return;
            if (waiters_.wake_front()) {
                writer_ = true;
                return;
            }
            continue;
        }
        if (writer_) return;
        if (waiters_.wake_front()) ++readers_;
    }
}

awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
    auto attempt = [this] { return try_acquire_locked(Mode::Read); };
    bool acquired;
    {
        std::lock_guard lock(mutex_);
        acquired = attempt();
    }
    if (!acquired) co_await waiters_.wait_unless(attempt, static_cast<int>(Mode::Read));
    co_return Guard(this, Mode::Read);
}

awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
    auto attempt = [this] { return try_acquire_locked(Mode::Write); };
    bool acquired;
    {
        std::lock_guard lock(mutex_);
        acquired = attempt();
    }
    if (!acquired) co_await waiters_.wait_unless(attempt, static_cast<int>(Mode::Write));
    co_return Guard(this, Mode::Write);
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
    std::lock_guard lock(mutex_);
    if (!try_acquire_locked(Mode::Read)) return std::nullopt;
    return Guard(this, Mode::Read);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
    std::lock_guard lock(mutex_);
    if (!try_acquire_locked(Mode::Write)) return std::nullopt;
    return Guard(this, Mode::Write);
}

std::size_t AsyncRwLock::waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.waiting();
}

AsyncRwLock::Guard& AsyncRwLock::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        lock_ = std::exchange(other.lock_, nullptr);
        mode_ = other.mode_;
    }
    return *this;
}

void AsyncRwLock::Guard::unlock() {
    if (!lock_) return;
    std::lock_guard lock(lock_->mutex_);
    lock_->release_locked(mode_);
    lock_ = nullptr;
}

// ---- Notify ----

namespace {
constexpr int kWokenByOne = 0;
constexpr int kWokenByAll = 1;
} // namespace

Notify::Notify()
    : waiters_(mutex_, [this](int, bool woken, int reason) {
          // A notify_one that reached an aborted waiter goes to the next one (or the permit).
          if (woken && reason == kWokenByOne) notify_one_locked();
      }) {}

Notify::~Notify() = default;

void Notify::notify_one_locked() {
    if (!waiters_.wake_one(kWokenByOne)) permit_ = true;
}

void Notify::notify_one() {
    std::lock_guard lock(mutex_);
    notify_one_locked();
}

void Notify::notify_all() {
    std::lock_guard lock(mutex_);
    waiters_.wake_all(kWokenByAll);
}

awaitable<void> Notify::notified() {
    auto attempt = [this] {
        if (!permit_) return false;
        permit_ = false;
        return true;
    };
    bool taken;
    {
        std::lock_guard lock(mutex_);
        taken = attempt();
    }
    if (!taken) co_await waiters_.wait_unless(attempt);
}

// ---- CancellationToken ----

struct CancellationToken::State {
    std::mutex mutex;
    std::atomic<bool> cancelled{false};
    detail::WaitQueue waiters{mutex};
    std::vector<std::weak_ptr<State>> children;
    // Called once at the cancel, outside the lock, by the race below: an operation told to stop
    // needs no waiter of its own.
    std::uint64_t next_callback = 0;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
};

namespace {
void cancel_state(const std::shared_ptr<CancellationToken::State>& state) {
    std::vector<std::weak_ptr<CancellationToken::State>> children;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
    {
        std::lock_guard lock(state->mutex);
        if (state->cancelled) return;
        state->cancelled = true;
        state->waiters.wake_all();
        children.swap(state->children);
        callbacks.swap(state->callbacks);
    }
    for (auto& [id, callback] : callbacks) callback();
    for (auto& weak : children) {
        if (auto child = weak.lock()) cancel_state(child);
    }
}

// `fn` runs at the cancel (at once when that has happened); 0 when it ran already.
std::uint64_t on_cancel(const std::shared_ptr<CancellationToken::State>& state, std::function<void()> fn) {
    {
        std::lock_guard lock(state->mutex);
        if (!state->cancelled) {
            const std::uint64_t id = ++state->next_callback;
            state->callbacks.emplace_back(id, std::move(fn));
            return id;
        }
    }
    fn();
    return 0;
}

void forget_cancel(const std::shared_ptr<CancellationToken::State>& state, std::uint64_t id) {
    if (id == 0) return;
    std::function<void()> dropped;   // destroyed outside the lock
    std::lock_guard lock(state->mutex);
    auto& list = state->callbacks;
    auto it = std::find_if(list.begin(), list.end(), [id](const auto& entry) { return entry.first == id; });
    if (it == list.end()) return;
    dropped = std::move(it->second);
    list.erase(it);
}
} // namespace

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const { cancel_state(state_); }

bool CancellationToken::is_cancelled() const { return state_->cancelled; }

namespace {
// Holds the state itself: the token object may be gone before the coroutine first runs.
awaitable<void> wait_cancelled(std::shared_ptr<CancellationToken::State> state) {
    if (state->cancelled) co_return;
    co_await state->waiters.wait_unless([&state] { return state->cancelled.load(); });
}
} // namespace

awaitable<void> CancellationToken::cancelled() const { return wait_cancelled(state_); }

CancellationToken CancellationToken::child() const {
    auto child = std::make_shared<State>();
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->cancelled) {
            std::erase_if(state_->children, [](const auto& weak) { return weak.expired(); });
            state_->children.push_back(child);
            return CancellationToken(child);
        }
    }
    child->cancelled = true;
    return CancellationToken(child);
}

// ---- Races ----

namespace detail {

namespace {
// Asio's `||` waits for the first *success*, so a failing `op` would be hidden behind the
// timer. Here the first to end wins, failure included.
awaitable<bool> first_of(awaitable<void> op, awaitable<void> other) {
    auto ex = co_await asio::this_coro::executor;
    auto [order, op_error, other_error] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                         asio::co_spawn(ex, std::move(other), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)other_error;
    if (order[0] != 0) co_return false;
    if (op_error) std::rethrow_exception(op_error);
    co_return true;
}
} // namespace

awaitable<bool> finishes_within(awaitable<void> op, Duration real) {
    return first_of(std::move(op), sleep_for_real(real));
}

// The token stops `op` through op's own cancellation slot, instead of racing a waiter of its own
// against it: an `op` that ends first then resumes the caller at once, with no waiter to abort
// (which took rounds of the loop and an exception). The caller's own abort reaches `op` too.
namespace {
struct TokenLink : CancelLink {
    bool stopped = false;  // the token stopped `op`
};
} // namespace

awaitable<bool> finishes_before_cancel(awaitable<void> op, CancellationToken token) {
    using Link = TokenLink;
    auto ex = co_await asio::this_coro::executor;
    auto link = std::make_shared<Link>();
    auto outer = (co_await asio::this_coro::cancellation_state).slot();
    SlotUnhook unhook{outer};
    if (outer.is_connected()) {
        // The caller's abort arrives on its strand, where `op` runs.
        outer.assign([link](asio::cancellation_type type) {
            if (!link->done) link->signal.emit(type);
        });
    }
    const std::uint64_t registered = on_cancel(token.state_, [link, ex] {
        asio::post(ex, [link] {
            if (link->done) return;
            link->stopped = true;
            link->signal.emit(asio::cancellation_type::all);
        });
    });
    std::exception_ptr failure;
    try {
        co_await asio::co_spawn(ex, run_marking_done(link, std::move(op)),
                                asio::bind_cancellation_slot(link->signal.slot(), asio::use_awaitable));
    } catch (...) {
        failure = std::current_exception();
    }
    forget_cancel(token.state_, registered);
    if (link->stopped) co_return false;
    if (failure) std::rethrow_exception(failure);
    co_return true;
}

} // namespace detail

awaitable<std::size_t> first_to_end(std::vector<awaitable<void>> ops) {
    if (ops.empty()) throw std::invalid_argument("first_to_end needs at least one operation");
    auto ex = co_await asio::this_coro::executor;
    using Spawned = decltype(asio::co_spawn(ex, std::declval<awaitable<void>>(), asio::deferred));
    std::vector<Spawned> spawned;
    spawned.reserve(ops.size());
    for (auto& op : ops) spawned.push_back(asio::co_spawn(ex, std::move(op), asio::deferred));
    auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(spawned))
                               .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const std::size_t winner = order.at(0);
    if (errors.at(winner)) std::rethrow_exception(errors[winner]);
    co_return winner;
}

} // namespace pm::runtime
