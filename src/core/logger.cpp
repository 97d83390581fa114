/*
 * Turns log messages into entries stamped with local time and the thread's context, then sends
 * each one three ways: to the diagnostic sink or stderr, to a day file, and, if an app handle is
 * known, to the front end as an event. File lines go into a bounded queue that one writer thread
 * drains into a buffered file; while no writer takes them, they are appended directly under a
 * mutex. Process-wide state sits in one shared object with a mutex for each concern. Trouble
 * inside the logger itself is reported through the diagnostic log only, so it cannot feed back
 * into the queue or the event.
 */
#include "core/logger.hpp"

#include "core/app_handle.hpp"
#include "core/utils/file_io.hpp"
#include "core/utils/unicode_text.hpp"
#include "pm/json.hpp"
#include "pm/strings.hpp"
#include "pm/time_text.hpp"
#include "runtime/runtime.hpp"

#include <array>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace pm::core {

namespace {

constexpr std::size_t kFileBufferBytes = 8192;
constexpr auto kFlushPeriod = std::chrono::milliseconds(200);
constexpr std::uint64_t kDropReportIntervalMs = 60000;

// A clock set before 1970 gives 0, because a negative count cast to unsigned would become a huge
// time.
std::uint64_t wall_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  runtime::wall_now().time_since_epoch())
                  .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The program's logging sink lives in one object that is never destroyed: the writer thread
// may still run while static destructors do at exit.
struct SinkSlot {
    DiagnosticSink call;
    // Lives beside the callable rather than in Shared, so that a replaced sink's calls are counted
    // apart from those of its successor.
    int running = 0;  // calls under way, counted under sink_mutex
};

// sink_mutex covers both the slot pointer and the running count in the slot; the other two mutexes
// each cover the pointer declared after them. Users copy the shared_ptr under the lock and work on
// the copy after releasing it.
struct Shared {
    std::mutex sink_mutex;
    std::condition_variable sink_idle;
    std::shared_ptr<SinkSlot> sink;
    // The program's writer: set once by init_buffered_writer.
    std::mutex writer_mutex;
    std::shared_ptr<LogWriter> writer;
    // Where entries go as the log event: set once by forward_logs_to.
    std::mutex events_mutex;
    std::shared_ptr<AppHandle> events;
#ifdef NDEBUG
    std::atomic<bool> console_debug{false};
#else
    std::atomic<bool> console_debug{true};
#endif
};

Shared& shared() {
    static Shared* s = new Shared();
    return *s;
}

// The returned copy keeps the writer alive while the caller uses it without the lock; null until
// init_buffered_writer has run.
std::shared_ptr<LogWriter> program_writer() {
    auto& s = shared();
    std::lock_guard lock(s.writer_mutex);
    return s.writer;
}

// ---- Thread context ----

thread_local std::optional<LogContext> t_sync_context;

// ---- Direct writes ----

// Serialises the direct writes of lines logged while no writer runs.
std::mutex g_direct_writes;

// Opens the file anew for each line, so nothing stays buffered and a change of day needs no
// handling. With no folder set, or when the file cannot be opened, the line is dropped silently.
// Takes g_direct_dir_mutex inside g_direct_writes; keep that order if another path ever needs
// both.
void write_directly(const std::string& line) {
    std::lock_guard lock(g_direct_writes);
    auto path = get_log_file_path();
    if (!path) return;
    (void)utils::create_private_folders_anywhere(path->parent_path());
    auto fd = utils::open_for_append_anywhere(*path, 0600);
    if (!fd) return;
    (void)utils::write_all(fd->get(), line);
}

// Both the direct writes and the writer thread name their file here, so with the same folder they
// append to the same day's file.
fs::path day_file_name(const fs::path& dir) {
    return dir / ("unified-" + local_date_text(runtime::wall_now()) + ".log");
}

Result<void> ensure_dir(const fs::path& dir) {
    if (auto made = utils::create_private_folders_anywhere(dir); !made) return error(made.error().reason());
    return ok();
}

// The open day file with its 8 KiB buffer.
class DayFile {
public:
    DayFile(fs::path path, std::FILE* file) : path_(std::move(path)), file_(file) {
        // setvbuf has to come before any other operation on the stream. The null buffer lets the C
        // library allocate the memory itself.
        std::setvbuf(file_, nullptr, _IOFBF, kFileBufferBytes);
    }
    ~DayFile() { std::fclose(file_); }
    DayFile(const DayFile&) = delete;
    DayFile& operator=(const DayFile&) = delete;
    const fs::path& path() const { return path_; }
    Result<void> append(const std::string& line) {
        if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) {
            // The reason is copied before the next library call can change errno.
            std::string why = std::strerror(errno);
            std::clearerr(file_);
            return error(why);
        }
        return ok();
    }
    void flush() {
        std::fflush(file_);
        std::clearerr(file_);
    }

private:
    fs::path path_;
    std::FILE* file_;
};

class DayFileOutput final : public LogOutput {
public:
    explicit DayFileOutput(fs::path dir) : dir_(std::move(dir)) {}

    void append(const std::string& line) override {
        // The name is worked out for every line, so the first line logged after local midnight no
        // longer matches the open file and switches to a new one. A quiet night therefore creates
        // no empty file.
        auto path = day_file_name(dir_);
        if (!out_ || out_->path() != path) {
            if (auto made = ensure_dir(dir_); !made) {
                // Once until it works again: every line would repeat it.
                if (!dir_failure_reported_)
                    diagnostic_log(LogLevel::Error, "Failed to create logs directory " + dir_.string() + ": " + made.error());
                dir_failure_reported_ = true;
                // This line is lost, but the path still differs or nothing is open, so the next
                // line tries the folder again.
                return;
            }
            dir_failure_reported_ = false;
            out_.reset();  // flushes and closes the previous day's file
            // Only a regular file of its own, never through a link: the log holds what the program did.
            // A day's file an older version made open to everyone is narrowed to its owner.
            if (auto fd = utils::open_for_append_anywhere(path, 0600); fd && ::fchmod(fd->get(), 0600) == 0)
                if (std::FILE* f = ::fdopen(fd->get(), "a")) {
                    (void)fd->release();
                    // After release the stream alone owns the descriptor and closes it in
                    // ~DayFile; without the release it would have two owners. If any step above
                    // fails, out_ stays empty, the line is dropped and the next line tries to open
                    // again.
                    out_ = std::make_unique<DayFile>(path, f);
                }
            if (!out_) return;
        }
        if (auto written = out_->append(line); !written) {
            diagnostic_log(LogLevel::Error, "Failed to write to log file: " + written.error());
        }
    }
    void flush() override {
        if (out_) out_->flush();
    }

private:
    fs::path dir_;
    std::unique_ptr<DayFile> out_;
    bool dir_failure_reported_ = false;
};

} // namespace

// ---- The writer ----

struct LogWriter::State {
    // Set before the thread starts and from then on used without the mutex, which is why slow file
    // work never holds up a thread that is logging.
    std::unique_ptr<LogOutput> output;  // used by the writer thread only
    std::mutex mutex;
    std::condition_variable wake;        // lines, close, flush requests
    std::condition_variable flushed_cv;  // callers waiting for a flush
    std::deque<std::string> queue;
    bool closed = false;
    // Tickets for flush: each caller raises flush_requested and waits until flush_done reaches its
    // number. Both are guarded by the mutex.
    std::uint64_t flush_requested = 0;
    std::uint64_t flush_done = 0;
    std::atomic<std::uint64_t> dropped{0};
    std::uint64_t last_drop_warn_ms = 0;  // touched by the writer only
    std::thread thread;

    enum class TrySend { Sent, Full, Closed };
    // Moves from the line only when it is queued. On Full or Closed the caller's string is
    // untouched, and persist_log relies on that.
    TrySend try_send(std::string&& line) {
        bool was_empty;
        {
            std::lock_guard lock(mutex);
            if (closed) return TrySend::Closed;
            // Logging never waits for the disk: a full queue refuses the line instead of blocking
            // the caller.
            if (queue.size() >= kQueueCapacity) return TrySend::Full;
            was_empty = queue.empty();
            queue.push_back(std::move(line));
        }
        // The writer sleeps only on an empty queue, so only the first line needs to wake it.
        if (was_empty) wake.notify_one();
        return TrySend::Sent;
    }

    void tick() {
        output->flush();
        // exchange takes the count and zeroes it in one step, so drops counted by other threads
        // meanwhile are kept for the next tick.
        std::uint64_t taken = dropped.exchange(0);
        if (taken == 0) return;
        std::uint64_t now = wall_ms();
        // A wall clock set back gives 0 instead of wrapping round, which only delays the report.
        // With the starting value of 0, the first drops are reported at once. After that, 5 drops
        // seen 10 s after a report are put back and come out with any later ones once 60 s have
        // passed.
        std::uint64_t since = now > last_drop_warn_ms ? now - last_drop_warn_ms : 0;
        if (since >= kDropReportIntervalMs) {
            last_drop_warn_ms = now;
            diagnostic_log(LogLevel::Warn, "[unified-logger] dropped " + std::to_string(taken) +
                                               " log entries (writer queue saturated)");
        } else {
            dropped.fetch_add(taken);  // carried into the next report
        }
    }

    // Each pass does one job and starts over: a due tick, then queued lines, then flush requests,
    // then closing. Ticks come first so that a steady stream of lines cannot hold off the periodic
    // flush. Closing comes last so that lines accepted before it are still written. The lock is
    // released around all output work.
    void run() {
        auto next_tick = std::chrono::steady_clock::now();  // the first tick fires at once
        // Lines written since the last tick. An idle writer has nothing to tick for and sleeps
        // until a line comes (the program idles for hours; tests scale the period down).
        bool unflushed = false;
        std::unique_lock lock(mutex);
        for (;;) {
            // Drops happen only while the queue is full, so the writer is awake to see them.
            const bool tick_due = unflushed || dropped.load() != 0;
            if (tick_due && std::chrono::steady_clock::now() >= next_tick) {
                lock.unlock();
                tick();
                lock.lock();
                unflushed = false;
                next_tick = std::chrono::steady_clock::now() + runtime::scaled(kFlushPeriod);
                continue;
            }
            if (!queue.empty()) {
                std::deque<std::string> batch;
                // Takes the whole queue at once, so loggers wait only for a swap. The capacity
                // then applies afresh to lines that arrive while this batch is being written.
                batch.swap(queue);
                lock.unlock();
                for (const auto& line : batch) output->append(line);
                lock.lock();
                unflushed = true;
                continue;
            }
            // Reached only when the queue was seen empty under the lock, so every line queued
            // before the request has already gone to the output.
            if (flush_done != flush_requested) {
                // Fixed before unlocking: a request made during the flush may belong to a line
                // that missed it, so it must get a pass of its own. Requests 5 and 6 both pending
                // here are served by one flush.
                std::uint64_t target = flush_requested;
                lock.unlock();
                output->flush();
                lock.lock();
                flush_done = target;
                flushed_cv.notify_all();
                continue;
            }
            if (closed) break;
            // With unflushed lines or unreported drops the sleep ends at the next tick; otherwise
            // only a notification ends it. Spurious wake-ups are harmless, as the loop checks
            // everything again.
            if (tick_due) wake.wait_until(lock, next_tick);
            else wake.wait(lock);
        }
        lock.unlock();
        // Destroying the output closes the file and so writes out its buffer. Only afterwards are
        // the remaining flush tickets marked done.
        output.reset();
        lock.lock();
        flush_done = flush_requested;
        flushed_cv.notify_all();
    }
};

LogWriter::LogWriter(std::unique_ptr<LogOutput> output) : state_(std::make_shared<State>()) {
    // Must precede the thread's start, since the thread uses the output without a lock. The thread
    // holds a plain pointer to the state, valid because the destructor joins before the state
    // goes.
    state_->output = std::move(output);
    // Its flush period is program time of the runtime that made it. It writes until the process
    // ends, the exit's last lines included.
    state_->thread = std::thread(runtime::entering_this_runtime([state = state_.get()] {
        ::pthread_setname_np(::pthread_self(), kLogWriterThreadName);
        state->run();
    }, runtime::ThreadSpan::ToTheProcessEnd));
}

// Blocks until the writer has written what is still queued and closed the output. It must not run
// on the writer thread, which cannot join itself.
LogWriter::~LogWriter() {
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
    }
    state_->wake.notify_all();
    state_->thread.join();
}

bool LogWriter::write(const LogEntry& entry) {
    auto line = render_log_line(entry);
    return write_line(std::move(line));
}

// True means the line needs no further handling, not that it was written: a line refused by a full
// queue is counted as dropped and also gives true. False comes only from a closed writer and
// leaves the string intact for the caller.
bool LogWriter::write_line(std::string&& line) {
    switch (state_->try_send(std::move(line))) {
    case State::TrySend::Sent: return true;
    case State::TrySend::Full: state_->dropped.fetch_add(1); return true;
    case State::TrySend::Closed: break;
    }
    return false;
}

// Waits until the lines queued before the call have been passed to the output and flushed. Calling
// it from the writer thread would wait for itself.
void LogWriter::flush() {
    auto& w = *state_;
    std::unique_lock lock(w.mutex);
    std::uint64_t target = ++w.flush_requested;
    w.wake.notify_all();
    w.flushed_cv.wait(lock, [&] { return w.flush_done >= target || w.closed; });
}

std::uint64_t LogWriter::dropped() const { return state_->dropped.load(); }

std::unique_ptr<LogOutput> day_file_output(fs::path dir) { return std::make_unique<DayFileOutput>(std::move(dir)); }

namespace {

// Gives, for example, " [sid=s1 tab=t2]" when only those two fields are set, and an empty string
// when none is. The leading space belongs to the result, so a line without context gets no double
// space.
std::string render_context(const LogEntry& e) {
    struct Field {
        std::string_view key;
        const std::optional<std::string>* value;
    };
    const std::array<Field, 6> fields{{{"sid=", &e.context.session_id},
                                       {"turn=", &e.context.turn_id},
                                       {"req=", &e.context.request_id},
                                       {"tab=", &e.context.tab_id},
                                       {"rt=", &e.context.runtime},
                                       {"owner=", &e.context.owner_id}}};
    std::string out;
    for (const auto& f : fields) {
        if (!*f.value) continue;
        out += out.empty() ? " [" : " ";
        out += f.key;
        out += **f.value;
    }
    if (!out.empty()) out += ']';
    return out;
}

// Keys in the entry's declaration order, which the front end sees.
OrderedJson entry_payload(const LogEntry& e) {
    OrderedJson payload = OrderedJson::object();
    payload["source"] = std::string(e.source);
    payload["level"] = std::string(log_level_word(e.level));
    payload["message"] = e.message;
    payload["timestamp"] = e.timestamp;
    // Unset context fields are left out rather than sent as null.
    if (e.context.session_id) payload["sessionId"] = *e.context.session_id;
    if (e.context.tab_id) payload["tabId"] = *e.context.tab_id;
    if (e.context.owner_id) payload["ownerId"] = *e.context.owner_id;
    if (e.context.request_id) payload["requestId"] = *e.context.request_id;
    if (e.context.turn_id) payload["turnId"] = *e.context.turn_id;
    if (e.context.runtime) payload["runtime"] = *e.context.runtime;
    return payload;
}

// The event goes last, so a failed emit leaves the entry already logged. That failure goes to
// diagnostic_log alone; through unified_log it would try to emit again and could recurse without
// end.
void deliver(LogEntry entry, AppHandle* handle) {
    diagnostic_log(entry.level, entry.message);
    persist_log(entry);
    if (!handle) return;
    if (auto sent = handle->emit_all(std::string(kLogEvent), entry_payload(entry)); !sent) {
        diagnostic_log(LogLevel::Error, "Failed to emit log to frontend: " + sent.error());
    }
}

} // namespace

std::string_view log_level_word(LogLevel level) {
    switch (level) {
    case LogLevel::Info: return "info";
    case LogLevel::Warn: return "warn";
    case LogLevel::Error: return "error";
    case LogLevel::Debug: return "debug";
    }
    return "info";
}

// Each label is five characters wide, so the text after it lines up.
std::string_view log_level_label(LogLevel level) {
    switch (level) {
    case LogLevel::Info: return "INFO ";
    case LogLevel::Warn: return "WARN ";
    case LogLevel::Error: return "ERROR";
    case LogLevel::Debug: return "DEBUG";
    }
    return "INFO ";
}

// ---- Context ----

std::optional<LogContext> LogContext::current() { return t_sync_context; }

// Fills gaps only: a value the entry already has wins over the context's.
void LogContext::fill(const LogContext& c, LogEntry& e) {
    if (!e.context.session_id && c.session_id) e.context.session_id = c.session_id;
    if (!e.context.tab_id && c.tab_id) e.context.tab_id = c.tab_id;
    if (!e.context.owner_id && c.owner_id) e.context.owner_id = c.owner_id;
    if (!e.context.request_id && c.request_id) e.context.request_id = c.request_id;
    if (!e.context.turn_id && c.turn_id) e.context.turn_id = c.turn_id;
    if (!e.context.runtime && c.runtime) e.context.runtime = c.runtime;
}

// Scopes nest by each keeping the context it replaced, so they must end in the reverse order of
// their creation. The new context replaces the outer one whole; unset fields are not inherited.
LogContextScope::LogContextScope(LogContext context)
    : previous_(std::move(t_sync_context)), thread_(std::this_thread::get_id()) {
    t_sync_context = std::move(context);
}

LogContextScope::~LogContextScope() {
    // Ending on another thread means a co_await moved the coroutine: the scope was misused.
    assert(thread_ == std::this_thread::get_id());
    t_sync_context = std::move(previous_);
}

// ---- Entries ----

namespace {

// Cuts at a character boundary so that the text stays valid UTF-8. A message 10 bytes over a limit
// that falls on a boundary ends in "… (10 bytes cut)"; in the middle of a character the cut is a
// little larger. The note is added afterwards, so the result can slightly exceed the limit.
void cut_long_message(std::string& message) {
    if (message.size() <= kLogMessageLimit) return;
    const std::size_t kept = utf8_floor(message, kLogMessageLimit);
    const std::size_t cut = message.size() - kept;
    message.resize(kept);
    message += " \u2026 (" + std::to_string(cut) + " bytes cut)";
}

} // namespace

LogEntry create_log_entry(LogLevel level, std::string message) {
    static const LogContext no_context;
    return create_log_entry(t_sync_context ? *t_sync_context : no_context, level, std::move(message));
}

LogEntry create_log_entry(const LogContext& context, LogLevel level, std::string message) {
    LogEntry entry;
    entry.level = level;
    entry.message = std::move(message);
    cut_long_message(entry.message);
    entry.timestamp = local_time_text(runtime::wall_now());
    LogContext::fill(context, entry);
    return entry;
}

// Copies the handle and releases the lock before delivering, so code reached by the emit can log
// without deadlocking on events_mutex.
void unified_log_entry(LogEntry entry) {
    std::shared_ptr<AppHandle> handle;
    {
        auto& s = shared();
        std::lock_guard lock(s.events_mutex);
        handle = s.events;
    }
    deliver(std::move(entry), handle.get());
}

void forward_logs_to(std::shared_ptr<AppHandle> handle) {
    auto& s = shared();
    std::lock_guard lock(s.events_mutex);
    // The first handle stays; later calls change nothing.
    if (!s.events) s.events = std::move(handle);
}

void unified_log(LogLevel level, std::string message) {
    unified_log_entry(create_log_entry(level, std::move(message)));
}

void unified_log(const LogContext& context, LogLevel level, std::string message) {
    unified_log_entry(create_log_entry(context, level, std::move(message)));
}

void emit_log(AppHandle& handle, LogLevel level, std::string message) {
    deliver(create_log_entry(level, std::move(message)), &handle);
}

std::string render_log_line(const LogEntry& e) {
    std::string line;
    line.reserve(e.timestamp.size() + e.message.size() + 48);
    line += e.timestamp;
    line += " [";
    std::size_t tag_start = line.size();
    // Uppercases ASCII letters only, independent of the locale, then pads to five: a source "app"
    // shows as "[APP  ]". Longer names are not cut.
    for (char c : e.source) line += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    while (line.size() - tag_start < 5) line += ' ';
    line += "] [";
    line += log_level_label(e.level);
    line += ']';
    line += render_context(e);
    line += ' ';
    line += e.message;
    line += '\n';
    return line;
}

void persist_log(const LogEntry& entry) {
    std::string line = render_log_line(entry);
    // The line is still whole after this move when write_line returns false, because only a
    // successful queueing takes its content. That is what makes the direct write below possible.
    if (auto writer = program_writer(); writer && writer->write_line(std::move(line))) return;
    write_directly(line);
}

// ---- Files ----

fs::path logs_dir(const AppDirs& dirs) { return dirs.data_or_local() / "logs"; }

// Lines logged while no writer runs (start-up before its writer, tests) go to the folder the
// program set, if any.
namespace {
std::mutex g_direct_dir_mutex;
std::optional<fs::path> g_direct_dir;
} // namespace

void set_direct_log_dirs(std::optional<AppDirs> dirs) {
    std::lock_guard lock(g_direct_dir_mutex);
    g_direct_dir = dirs ? std::optional<fs::path>(logs_dir(*dirs)) : std::nullopt;
}

// Names today's file in the direct folder, so the result changes at midnight. It does not look at
// the buffered writer: with no direct folder set it is empty even while that writer runs.
std::optional<fs::path> get_log_file_path() {
    std::lock_guard lock(g_direct_dir_mutex);
    if (!g_direct_dir) return std::nullopt;
    return day_file_name(*g_direct_dir);
}

void init_buffered_writer(const AppDirs& dirs) {
    auto& s = shared();
    std::lock_guard lock(s.writer_mutex);
    // Built under the lock, so two simultaneous callers cannot start two writer threads on the
    // same file. Later calls are ignored, even with other folders.
    if (!s.writer) s.writer = std::make_shared<LogWriter>(day_file_output(logs_dir(dirs)));
}

// ---- Diagnostic log ----

void set_diagnostic_sink(DiagnosticSink sink) {
    // An empty sink restores output to stderr. Must not be called from inside the current sink:
    // that call is counted as running, so the wait would never end.
    auto& s = shared();
    std::unique_lock lock(s.sink_mutex);
    auto old = std::exchange(s.sink, sink ? std::make_shared<SinkSlot>(SinkSlot{std::move(sink)}) : nullptr);
    // A sink replaced is not running once this returns: what it captured may go right after.
    if (old) s.sink_idle.wait(lock, [&] { return old->running == 0; });
}

void show_debug_on_console(bool shown) { shared().console_debug.store(shown, std::memory_order_relaxed); }

bool debug_shown_on_console() { return shared().console_debug.load(std::memory_order_relaxed); }

void diagnostic_log(LogLevel level, std::string_view message) {
    auto& s = shared();
    std::shared_ptr<SinkSlot> sink;
    {
        std::lock_guard lock(s.sink_mutex);
        sink = s.sink;
        // Counted under the same lock that reads the slot, so a concurrent set_diagnostic_sink
        // either waits for this call or has already replaced the sink it would use.
        if (sink) ++sink->running;
    }
    if (sink) {
        // A destructor does the counting down so that it also happens when the sink throws. The
        // sink itself runs without the lock and may therefore call diagnostic_log.
        struct Ended {
            Shared& s;
            SinkSlot& slot;
            ~Ended() {
                std::lock_guard lock(s.sink_mutex);
                if (--slot.running == 0) s.sink_idle.notify_all();
            }
        } ended{s, *sink};
        sink->call(level, message);
        return;
    }
    // The debug switch affects stderr only; a sink receives every level.
    if (level == LogLevel::Debug && !s.console_debug.load(std::memory_order_relaxed)) return;
    std::string line;
    line.reserve(message.size() + 8);
    line += log_level_label(level);
    line += ' ';
    line += message;
    line += '\n';
    // Written in a single call so that lines from several threads do not mix.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// ---- Boot events ----

namespace {

// Keep the size equal to the number of entries: a spare slot would be an empty string, and an
// empty stage would then count as known.
constexpr std::array<std::string_view, 11> kBootStages{
    "react-commit",
    "native-init-script",
    "react-root-created",
    "renderer-uncaught-error",
    "renderer-entry-evaluated",
    "renderer-unhandled-rejection",
    "theme-native-bootstrap-failed",
    "theme-native-bootstrap-skipped",
    "theme-native-bootstrap-complete",
    "theme-renderer-bootstrap-failed",
    "theme-renderer-bootstrap-complete",
};

// Accepts 1 to 64 ASCII letters, digits, '-', '.' and '_'. With no spaces or line breaks, the
// label stays one word in the boot message.
bool valid_window_label(std::string_view label) {
    if (label.empty() || label.size() > 64) return false;
    for (char c : label) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

} // namespace

Result<void> cmd_record_renderer_boot_event(std::string stage, std::string window_label,
                                            std::optional<std::string> detail) {
    bool known = false;
    for (auto s : kBootStages) known = known || s == stage;
    if (!known) return error("Unknown renderer boot stage: " + stage);
    if (!valid_window_label(window_label)) return error("Invalid renderer window label");

    std::string message = "[boot] stage=" + stage + " window=" + window_label;
    if (detail) {
        std::string cut(text::first_chars(*detail, 2000));
        // Keeps one event on one log line. Each character is replaced separately, so "a\r\nb"
        // becomes "a", two spaces, "b".
        for (char& c : cut) {
            if (c == '\r' || c == '\n') c = ' ';
        }
        if (!cut.empty()) message += " detail=" + cut;
    }
    // The level follows from the wording of the stage: "theme-native-bootstrap-failed" is an
    // error, "theme-native-bootstrap-skipped" is info. A stage added to the list gets its level
    // the same way.
    bool failure = stage.find("failed") != std::string::npos ||
                   stage.find("error") != std::string::npos ||
                   stage.find("rejection") != std::string::npos;
    unified_log(failure ? LogLevel::Error : LogLevel::Info, std::move(message));
    return ok();
}

// Without a writer there is nothing to do, since direct writes keep no buffer.
void flush_logs() {
    if (auto writer = program_writer()) writer->flush();
}

} // namespace pm::core
