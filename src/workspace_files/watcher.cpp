/*
 * Keeps one recursive watch per workspace root and tells the app when files below it change. A
 * start hands out a fresh token; the token leads to the root's event key, and the key leads to a
 * reference-counted watcher, so several starts for one root share a single watch. Change batches
 * go from the watcher's callback through a queue to a reader thread, which emits the event. The
 * two maps have separate locks, taken in the same order everywhere, watchers before tokens, so
 * that two calls cannot block each other.
 */
#include "workspace_files/watcher.hpp"

#include "core/app_handle.hpp"
#include "core/logger.hpp"
#include "pm/json.hpp"
#include "runtime/runtime.hpp"
#include "workspace_files/path_safety.hpp"

#include <charconv>
#include <cstdio>
#include <pthread.h>
#include <thread>

namespace pm::workspace_files {
namespace fs = std::filesystem;
using core::LogLevel;
using core::unified_log;
using namespace std::chrono_literals;

namespace {

constexpr auto kQuietTime = 5s;
constexpr std::string_view kTag = "[workspace_files::watcher] ";

// Pads to 16 lower-case digits: 26 becomes "000000000000001a". The buffer has one more byte for
// the terminating NUL.
std::string hex16(std::uint64_t value) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(value));
    return buf;
}

// `b` must lie between 1 and 63, because a shift by 64 is undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Closes the queue when the watcher that holds it as its callback is dropped, which ends the
// reader thread: the channel's sending end.
struct QueueSender {
    // Not copyable, so the queue is closed by one object; copies of the callback share that object
    // through a shared_ptr.
    explicit QueueSender(std::shared_ptr<platform::FsBatchQueue> q) : queue(std::move(q)) {}
    QueueSender(const QueueSender&) = delete;
    QueueSender& operator=(const QueueSender&) = delete;
    ~QueueSender() { queue->close(); }
    std::shared_ptr<platform::FsBatchQueue> queue;
};

// The payload is the root text alone, so listeners learn that something changed but not which
// files.
void run_watcher_loop(std::shared_ptr<platform::FsBatchQueue> queue, std::shared_ptr<core::AppHandle> app,
                      std::string event_name, std::string root) {
    const nlohmann::ordered_json payload = root;
    while (auto batch = queue->pop()) {
        // A batch that carries errors is logged and raises no event.
        if (!batch->errors.empty()) {
            for (const auto& e : batch->errors) unified_log(LogLevel::Warn, std::string(kTag) + "event error: " + e);
            continue;
        }
        // Without an app the loop still takes batches off the queue.
        if (!app) continue;
        if (auto sent = app->emit_all(event_name, payload); !sent)
            unified_log(LogLevel::Warn, std::string(kTag) + "emit failed for " + event_name + ": " + sent.error());
    }
}

} // namespace

// SipHash with `c` rounds per eight-byte word and `d` final rounds. Words are put together byte by
// byte, so the result does not depend on the machine's byte order.
std::uint64_t sip_hash(std::string_view bytes, std::uint64_t k0, std::uint64_t k1, int c, int d) {
    std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
    std::uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
    std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
    std::uint64_t v3 = k1 ^ 0x7465646279746573ULL;
    auto rounds = [&](int n) {
        for (int i = 0; i < n; ++i) {
            v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
            v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
            v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
            v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
        }
    };
    auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])); };
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t m = 0;
        for (int j = 0; j < 8; ++j) m |= byte(i + j) << (8 * j);
        v3 ^= m;
        rounds(c);
        v0 ^= m;
    }
    // The top byte holds the length modulo 256 and the remaining zero to seven bytes fill the
    // lower ones. For 10 bytes, the loop takes 8 and `last` becomes 10 << 56 | byte 8 | byte 9 <<
    // 8.
    std::uint64_t last = static_cast<std::uint64_t>(n) << 56;
    for (std::size_t j = 0; i + j < n; ++j) last |= byte(i + j) << (8 * j);
    v3 ^= last;
    rounds(c);
    v0 ^= last;
    v2 ^= 0xff;
    rounds(d);
    return v0 ^ v1 ^ v2 ^ v3;
}

// Depends on the root text alone, so a root has the same event name each time. The added 0xff byte
// cannot occur in UTF-8 text; dropping it would change all keys.
std::string event_key_for_workspace(std::string_view root) {
    std::string bytes(root);
    bytes.push_back('\xff');
    return hex16(sip_hash(bytes, 0, 0, 1, 3));
}

std::optional<std::uint64_t> parse_watch_token(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // The whole text must be hexadecimal and fit in 64 bits: "+1A" gives 26, while "1g", "0x1A"
    // and a 17-digit number with no leading zeros give none.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

Result<WatchHandle> workspace_watch_start(WorkspaceWatchers& state, std::shared_ptr<core::AppHandle> app,
                                          const std::string& workspace, const fs::path& home) {
    const fs::path root = PM_TRY(validate_workspace_root(workspace, home));
    const std::string root_text = root.string();  // valid UTF-8: the root check ensures it
    // A failure from here on leaves this number unused.
    const std::uint64_t token = state.next_token.fetch_add(1, std::memory_order_relaxed);
    WatchHandle handle{hex16(token), event_key_for_workspace(root_text)};

    // Both locks are held until the end, so two starts for the same root cannot each create a
    // watcher.
    auto watchers = state.watchers.lock();
    if (!watchers) return pm::error("lock: " + watchers.error());
    auto tokens = state.tokens.lock();
    if (!tokens) return pm::error("token lock: " + tokens.error());

    // An existing watch gains a reference and a second token; no new watcher or thread is made,
    // and `app` goes unused.
    if (auto it = (*watchers)->find(handle.event_key); it != (*watchers)->end()) {
        ++it->second.refs;
        (**tokens)[token] = handle.event_key;
        return handle;
    }

    auto queue = std::make_shared<platform::FsBatchQueue>();
    auto sender = std::make_shared<QueueSender>(queue);
    // Rounds up and keeps at least 1 ms, so a scaled quiet time never reaches zero.
    const auto quiet = std::max(std::chrono::ceil<std::chrono::milliseconds>(runtime::scaled(kQuietTime)), 1ms);
    auto created = platform::FsWatcher::create(quiet, [sender](platform::FsWatchBatch batch) {
        sender->queue->push(std::move(batch));
    });
    sender.reset();
    if (!created) return pm::error("create debouncer failed: " + created.error());
    std::unique_ptr<platform::FsWatcher> debouncer = std::move(*created);
    // Watching begins before the thread is created, so a failure here leaves no thread to end.
    if (auto watched = debouncer->watch(root, true); !watched)
        return pm::error("watch workspace failed: " + watched.error());

    const std::string event_name = std::string(kFilesChangedEventPrefix) + handle.event_key;
    // Linux keeps 15 bytes of a thread's name.
    const std::string thread_name = ("ws-watcher:" + handle.event_key.substr(0, 8)).substr(0, 15);
    std::jthread thread;
    try {
        // The captures are copies because the thread outlives this call.
        thread = std::jthread(runtime::entering_this_runtime([queue, app, event_name, root_text, thread_name] {
            pthread_setname_np(pthread_self(), thread_name.c_str());
            run_watcher_loop(queue, app, event_name, root_text);
        }));
    } catch (const std::system_error& e) {
        // Neither map has been touched yet, so an early return leaves other watches as they were.
        return pm::error(std::string("spawn watcher thread failed: ") + e.what());
    }

    unified_log(LogLevel::Info, std::string(kTag) + "started for " + root_text + " (event_key=" + handle.event_key +
                                    ", token=" + handle.token + ")");
    (*watchers)->insert_or_assign(handle.event_key, WatcherEntry{std::move(thread), std::move(debouncer), 1});
    (**tokens)[token] = handle.event_key;
    return handle;
}

// An unreadable or unknown token counts as success, so stopping twice with one token changes
// nothing the second time.
Result<void> workspace_watch_stop(WorkspaceWatchers& state, const std::string& token_text) {
    auto token = parse_watch_token(token_text);
    if (!token) return pm::ok();
    // Declared before the locks, so its thread is joined after they are released.
    std::optional<WatcherEntry> ended;
    auto watchers = state.watchers.lock();
    if (!watchers) return pm::error("lock: " + watchers.error());
    auto tokens = state.tokens.lock();
    if (!tokens) return pm::error("token lock: " + tokens.error());
    auto it = (*tokens)->find(*token);
    if (it == (*tokens)->end()) return pm::ok();
    // Copied, because erasing the token's entry destroys the string it refers to.
    const std::string key = it->second;
    (*tokens)->erase(it);
    auto entry = (*watchers)->find(key);
    if (entry == (*watchers)->end()) return pm::ok();
    // With two references the count drops to 1 and the watch goes on; with one, the watch ends.
    if (entry->second.refs < 2) {
        // The debouncer has to go before the thread is joined: dropping its callback closes the
        // queue, and the reader loop has no other way to end.
        ended = std::move(entry->second);
        (*watchers)->erase(entry);
        unified_log(LogLevel::Info, std::string(kTag) + "stopped (event_key=" + key + ", token=" + token_text + ")");
    } else {
        --entry->second.refs;
    }
    return pm::ok();
}

void workspace_watch_stop_all(WorkspaceWatchers& state) {
    std::map<std::string, WatcherEntry> ended;
    {
        // A broken lock is taken over: the watches end all the same.
        auto watchers = state.watchers.lock_taking_over();
        auto tokens = state.tokens.lock_taking_over();
        // Swapping the entries out lets them be destroyed after the inner scope has released both
        // locks, so no thread is joined while they are held.
        ended.swap(*watchers);
        tokens->clear();
    }
}

} // namespace pm::workspace_files
