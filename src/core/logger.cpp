#include "core/logger.hpp"

#include "core/app_handle.hpp"
#include "pm/json.hpp"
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
#include <unistd.h>

namespace fs = std::filesystem;

namespace pm::core {

namespace {

constexpr std::size_t kQueueCapacity = 1024;
constexpr std::size_t kFileBufferBytes = 8192;
constexpr auto kFlushPeriod = std::chrono::milliseconds(200);
constexpr std::uint64_t kDropReportIntervalMs = 60000;

std::uint64_t wall_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  runtime::wall_now().time_since_epoch())
                  .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Process-wide state lives in one object that is never destroyed: the writer thread may still
// run while static destructors do at exit.
struct SinkSlot {
    DiagnosticSink call;
    int running = 0;  // calls under way, counted under sink_mutex
};

struct Shared {
    std::mutex sink_mutex;
    std::condition_variable sink_idle;
    std::shared_ptr<SinkSlot> sink;
    std::mutex dir_mutex;
    std::optional<fs::path> logs_dir;  // LOGS_DIR
};

Shared& shared() {
    static Shared* s = new Shared();
    return *s;
}

// ---- Thread context (SYNC_LOG_CONTEXT) ----

thread_local std::optional<LogContext> t_sync_context;

// ---- Direct writes ----

std::mutex g_sync_write_fallback;  // SYNC_WRITE_FALLBACK

void write_directly(const std::string& line) {
    std::lock_guard lock(g_sync_write_fallback);
    (void)ensure_logs_dir();
    auto path = get_log_file_path();
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// ---- The writer ----

std::atomic<std::uint64_t> g_dropped{0};  // DROPPED
std::uint64_t g_last_drop_warn_ms = 0;     // LAST_DROP_WARN_MS, touched by the writer only

enum class TrySend { Sent, Full, Closed };

// The bounded queue and the thread that drains it. Created once by init_buffered_writer
// (WRITER_SENDER); reset only by tests.
struct Writer {
    std::mutex mutex;
    std::condition_variable wake;       // lines, close, stall changes, flush requests
    std::condition_variable flushed_cv; // tests waiting for a flush
    std::deque<std::string> queue;
    bool closed = false;
    bool stalled = false;
    bool parked = false;  // the writer is waiting out a stall
    std::uint64_t flush_requested = 0;
    std::uint64_t flush_done = 0;
    std::thread thread;

    TrySend try_send(std::string&& line) {
        bool was_empty;
        {
            std::lock_guard lock(mutex);
            if (closed) return TrySend::Closed;
            if (queue.size() >= kQueueCapacity) return TrySend::Full;
            was_empty = queue.empty();
            queue.push_back(std::move(line));
        }
        // The writer sleeps only on an empty queue, so only the first line needs to wake it.
        if (was_empty) wake.notify_one();
        return TrySend::Sent;
    }
};

// WRITER_SENDER: set once; replaced only by tests. Never destroyed, like Shared.
struct WriterSlot {
    std::mutex mutex;
    std::shared_ptr<Writer> writer;
};

WriterSlot& writer_slot() {
    static WriterSlot* s = new WriterSlot();
    return *s;
}

std::shared_ptr<Writer> current_writer() {
    auto& slot = writer_slot();
    std::lock_guard lock(slot.mutex);
    return slot.writer;
}

// The open day file with its 8 KiB buffer.
class DayFile {
public:
    DayFile(fs::path path, std::FILE* file) : path_(std::move(path)), file_(file) {
        std::setvbuf(file_, nullptr, _IOFBF, kFileBufferBytes);
    }
    ~DayFile() { std::fclose(file_); }
    DayFile(const DayFile&) = delete;
    DayFile& operator=(const DayFile&) = delete;
    const fs::path& path() const { return path_; }
    Result<void> append(const std::string& line) {
        if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) {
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

void write_one(std::unique_ptr<DayFile>& out, const std::string& line) {
    auto path = get_log_file_path();
    if (!out || out->path() != path) {
        if (auto made = ensure_logs_dir(); !made) {
            diagnostic_log(LogLevel::Error, "Failed to create logs directory: " + made.error());
            return;
        }
        out.reset();  // flushes and closes the previous day's file
        if (std::FILE* f = std::fopen(path.c_str(), "ae")) out = std::make_unique<DayFile>(path, f);
        if (!out) return;
    }
    if (auto written = out->append(line); !written) {
        diagnostic_log(LogLevel::Error, "Failed to write to log file: " + written.error());
    }
}

void tick(std::unique_ptr<DayFile>& out) {
    if (out) out->flush();
    std::uint64_t taken = g_dropped.exchange(0);
    if (taken == 0) return;
    std::uint64_t now = wall_ms();
    std::uint64_t since = now > g_last_drop_warn_ms ? now - g_last_drop_warn_ms : 0;
    if (since >= kDropReportIntervalMs) {
        g_last_drop_warn_ms = now;
        diagnostic_log(LogLevel::Warn, "[unified-logger] dropped " + std::to_string(taken) +
                                           " log entries (writer queue saturated)");
    } else {
        g_dropped.fetch_add(taken);  // carried into the next report
    }
}

void run_writer(Writer& w) {
    std::unique_ptr<DayFile> out;
    auto next_tick = std::chrono::steady_clock::now();  // the first tick fires at once
    // Lines written since the last tick. An idle writer has nothing to tick for and sleeps until
    // a line comes (the program idles for hours; tests scale the period down to milliseconds).
    bool unflushed = false;
    std::unique_lock lock(w.mutex);
    for (;;) {
        if (w.stalled) {
            w.parked = true;
            w.flushed_cv.notify_all();
            w.wake.wait(lock);
            w.parked = false;
            continue;
        }
        // Drops happen only while the queue is full, so the writer is awake to see them.
        const bool tick_due = unflushed || g_dropped.load() != 0;
        if (tick_due && std::chrono::steady_clock::now() >= next_tick) {
            lock.unlock();
            tick(out);
            lock.lock();
            unflushed = false;
            next_tick = std::chrono::steady_clock::now() + runtime::scaled(kFlushPeriod);
            continue;
        }
        if (!w.queue.empty()) {
            std::deque<std::string> batch;
            batch.swap(w.queue);
            lock.unlock();
            for (const auto& line : batch) write_one(out, line);
            lock.lock();
            unflushed = true;
            continue;
        }
        if (w.flush_done != w.flush_requested) {
            std::uint64_t target = w.flush_requested;
            lock.unlock();
            if (out) out->flush();
            lock.lock();
            w.flush_done = target;
            w.flushed_cv.notify_all();
            continue;
        }
        if (w.closed) break;
        if (tick_due) w.wake.wait_until(lock, next_tick);
        else w.wake.wait(lock);
    }
    lock.unlock();
    out.reset();
    lock.lock();
    w.flush_done = w.flush_requested;
    w.flushed_cv.notify_all();
}

std::string render_context(const LogEntry& e) {
    struct Field {
        std::string_view key;
        const std::optional<std::string>* value;
    };
    const std::array<Field, 6> fields{{{"sid=", &e.session_id},
                                       {"turn=", &e.turn_id},
                                       {"req=", &e.request_id},
                                       {"tab=", &e.tab_id},
                                       {"rt=", &e.runtime},
                                       {"owner=", &e.owner_id}}};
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
    if (e.session_id) payload["sessionId"] = *e.session_id;
    if (e.tab_id) payload["tabId"] = *e.tab_id;
    if (e.owner_id) payload["ownerId"] = *e.owner_id;
    if (e.request_id) payload["requestId"] = *e.request_id;
    if (e.turn_id) payload["turnId"] = *e.turn_id;
    if (e.runtime) payload["runtime"] = *e.runtime;
    return payload;
}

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

void LogContext::fill(const LogContext& c, LogEntry& e) {
    if (!e.session_id && c.session_id) e.session_id = c.session_id;
    if (!e.tab_id && c.tab_id) e.tab_id = c.tab_id;
    if (!e.owner_id && c.owner_id) e.owner_id = c.owner_id;
    if (!e.request_id && c.request_id) e.request_id = c.request_id;
    if (!e.turn_id && c.turn_id) e.turn_id = c.turn_id;
    if (!e.runtime && c.runtime) e.runtime = c.runtime;
}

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

LogEntry create_log_entry(LogLevel level, std::string message) {
    LogEntry entry;
    entry.level = level;
    entry.message = std::move(message);
    entry.timestamp = local_time_text(runtime::wall_now());
    if (t_sync_context) LogContext::fill(*t_sync_context, entry);
    return entry;
}

LogEntry create_log_entry(const LogContext& context, LogLevel level, std::string message) {
    LogEntry entry;
    entry.level = level;
    entry.message = std::move(message);
    entry.timestamp = local_time_text(runtime::wall_now());
    LogContext::fill(context, entry);
    return entry;
}

void unified_log_entry(LogEntry entry) {
    auto handle = app_handle();
    deliver(std::move(entry), handle.get());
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
    if (auto writer = current_writer()) {
        switch (writer->try_send(std::move(line))) {
        case TrySend::Sent: return;
        case TrySend::Full: g_dropped.fetch_add(1); return;
        case TrySend::Closed: break;  // try_send leaves the line intact when it refuses it
        }
    }
    write_directly(line);
}

// ---- Files ----

fs::path logs_dir() {
    auto& s = shared();
    std::lock_guard lock(s.dir_mutex);
    if (!s.logs_dir) {
        const char* home = std::getenv("HOME");
        fs::path base = (home && *home) ? fs::path(home) : fs::path(".");
        s.logs_dir = base / ".pelloMarix" / "logs";
    }
    return *s.logs_dir;
}

Result<void> ensure_logs_dir() {
    auto dir = logs_dir();
    std::error_code ec;
    if (fs::exists(dir, ec)) return ok();
    fs::create_directories(dir, ec);
    if (ec) return error(ec.message());
    return ok();
}

fs::path get_log_file_path() {
    return logs_dir() / ("unified-" + local_date_text(runtime::wall_now()) + ".log");
}

void init_buffered_writer() {
    auto& slot = writer_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.writer) return;
    auto writer = std::make_shared<Writer>();
    writer->thread = std::thread([w = writer.get()] { run_writer(*w); });
    slot.writer = std::move(writer);
}

// ---- Diagnostic log ----

void set_diagnostic_sink(DiagnosticSink sink) {
    auto& s = shared();
    std::unique_lock lock(s.sink_mutex);
    auto old = std::exchange(s.sink, sink ? std::make_shared<SinkSlot>(SinkSlot{std::move(sink)}) : nullptr);
    // A sink replaced is not running once this returns: what it captured may go right after.
    if (old) s.sink_idle.wait(lock, [&] { return old->running == 0; });
}

void diagnostic_log(LogLevel level, std::string_view message) {
    auto& s = shared();
    std::shared_ptr<SinkSlot> sink;
    {
        std::lock_guard lock(s.sink_mutex);
        sink = s.sink;
        if (sink) ++sink->running;
    }
    if (sink) {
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
    std::string line;
    line.reserve(message.size() + 8);
    line += log_level_label(level);
    line += ' ';
    line += message;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// ---- Boot events ----

namespace {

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

bool valid_window_label(std::string_view label) {
    if (label.empty() || label.size() > 64) return false;
    for (char c : label) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// The first `limit` characters (UTF-8 scalar values) of `text`.
std::string first_chars(const std::string& text, std::size_t limit) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool starts_char = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        if (starts_char && chars++ == limit) return text.substr(0, i);
    }
    return text;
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
        std::string cut = first_chars(*detail, 2000);
        for (char& c : cut) {
            if (c == '\r' || c == '\n') c = ' ';
        }
        if (!cut.empty()) message += " detail=" + cut;
    }
    bool failure = stage.find("failed") != std::string::npos ||
                   stage.find("error") != std::string::npos ||
                   stage.find("rejection") != std::string::npos;
    unified_log(failure ? LogLevel::Error : LogLevel::Info, std::move(message));
    return ok();
}

// ---- Tests only ----

void reset_logger_for_tests() {
    std::shared_ptr<Writer> writer;
    {
        auto& slot = writer_slot();
        std::lock_guard lock(slot.mutex);
        writer.swap(slot.writer);
    }
    if (writer) {
        {
            std::lock_guard lock(writer->mutex);
            writer->closed = true;
            writer->stalled = false;
        }
        writer->wake.notify_all();
        writer->thread.join();
    }
    g_dropped.store(0);
    g_last_drop_warn_ms = 0;
    auto& s = shared();
    std::lock_guard lock(s.dir_mutex);
    s.logs_dir.reset();
}

void set_log_writer_stalled_for_tests(bool stalled) {
    auto writer = current_writer();
    if (!writer) return;
    std::unique_lock lock(writer->mutex);
    writer->stalled = stalled;
    writer->wake.notify_all();
    // Returns only once the writer is parked, so it is not in the middle of a tick.
    if (stalled) writer->flushed_cv.wait(lock, [&] { return writer->parked || writer->closed; });
}

void flush_log_writer_for_tests() { flush_logs(); }

void flush_logs() {
    auto writer = current_writer();
    if (!writer) return;
    std::unique_lock lock(writer->mutex);
    std::uint64_t target = ++writer->flush_requested;
    writer->wake.notify_all();
    writer->flushed_cv.wait(lock, [&] { return writer->flush_done >= target || writer->closed; });
}

std::uint64_t dropped_log_lines_for_tests() { return g_dropped.load(); }

} // namespace pm::core
