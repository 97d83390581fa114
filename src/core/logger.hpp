// core/logger.hpp: the unified logger. Every entry goes to the diagnostic log (standard error
// until the shell installs a sink), to the day's file <data>/logs/unified-<date>.log and,
// once set-up forwards logs to the shell's handle, to the front end as the "log:core" event.
// These sinks stay process-wide, as a logging sink is: every file logs, and a logger handed to
// each caller would only thread one pointer through the whole program.
//
// Log context. Entries pick up ids (session, tab, owner, request, turn, runtime) from the
// context of the running code:
//  - Synchronous code opens a `LogContextScope`: it sets this thread's context until the scope
//    ends and then restores the previous one.
//  - Async code carries its context explicitly and passes it to `unified_log(ctx, ...)`.
//    A coroutine may resume on another worker thread after any co_await, so a thread cell is
//    never sound across an await; a `LogContextScope` in a coroutine may only cover a stretch
//    without co_await (debug builds check that it ends on the thread that opened it).
// An explicit context takes the place of the thread's context for that call.
#pragma once
#include "core/app_dirs.hpp"
#include "pm/result.hpp"
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace pm::core {

class AppHandle;

enum class LogLevel { Info, Warn, Error, Debug };

// "info", "warn", "error", "debug": the event payload's word.
std::string_view log_level_word(LogLevel level);
// "INFO ", "WARN ", "ERROR", "DEBUG": the file line's label.
std::string_view log_level_label(LogLevel level);

// This program's word: the "[CORE ]" tag of file lines and the "log:core" event.
inline constexpr std::string_view kLogSource = "core";
inline constexpr std::string_view kLogEvent = "log:core";

struct LogEntry;

struct LogContext {
    std::optional<std::string> session_id;
    std::optional<std::string> tab_id;
    std::optional<std::string> owner_id;
    std::optional<std::string> request_id;
    std::optional<std::string> turn_id;
    std::optional<std::string> runtime;

    // The context of the innermost LogContextScope open on this thread, if any.
    static std::optional<LogContext> current();
    // Sets each id the entry lacks from the context; ids already on the entry are kept.
    static void fill(const LogContext& context, LogEntry& entry);
};

struct LogEntry {
    std::string_view source = kLogSource;
    LogLevel level = LogLevel::Info;
    std::string message;
    std::string timestamp;  // local "YYYY-MM-DD HH:MM:SS.mmm"
    LogContext context;     // the ids the entry was logged with
};

// Sets this thread's log context for the scope's lifetime and restores the one before it at the
// end. Synchronous code only: a co_await inside the scope may resume on another thread (async code
// passes its context to unified_log instead).
class LogContextScope {
public:
    explicit LogContextScope(LogContext context);
    ~LogContextScope();
    LogContextScope(const LogContextScope&) = delete;
    LogContextScope& operator=(const LogContextScope&) = delete;

private:
    std::optional<LogContext> previous_;
    std::thread::id thread_;
};

// A longer message keeps its first bytes up to this many, cut where no character is split, and
// ends in " … (<N> bytes cut)": one huge text (a pasted URL, a fuzzed argument) would otherwise go
// whole into the file, the console and the front end.
inline constexpr std::size_t kLogMessageLimit = 16384;

// Stamps the local time, cuts a long message and merges the current context (or `context` when
// given).
LogEntry create_log_entry(LogLevel level, std::string message);
LogEntry create_log_entry(const LogContext& context, LogLevel level, std::string message);

// Delivers an entry: diagnostic log, file, and the log event once logs are forwarded.
void unified_log_entry(LogEntry entry);
// From now on every entry also goes to the front end through `handle` as the log event. Set once,
// when the window shell is set up; a second call keeps the first.
void forward_logs_to(std::shared_ptr<AppHandle> handle);
// The call used throughout the program. Never blocks on disk and never fails.
void unified_log(LogLevel level, std::string message);
// Async code: the task's own context in place of the thread's.
void unified_log(const LogContext& context, LogLevel level, std::string message);
// Like unified_log, but sends the event through `handle` (also before logs are forwarded).
void emit_log(AppHandle& handle, LogLevel level, std::string message);

// Renders the entry's file line (with its final line feed).
std::string render_log_line(const LogEntry& entry);
// Hands the entry's line to the program's writer, or writes it directly when none runs.
void persist_log(const LogEntry& entry);

// <data>/logs (core::AppDirs::data_or_local: a folder of the current directory when no home is known).
std::filesystem::path logs_dir(const AppDirs& dirs);
// Where lines go while no writer runs: the logs folder of `dirs` (the folders the program started
// with), created on demand; none (as at first): nowhere but the console. Set before any line that
// should reach the file.
void set_direct_log_dirs(std::optional<AppDirs> dirs);
// The day file "unified-<local date>.log" of that folder; none while none is set.
std::optional<std::filesystem::path> get_log_file_path();

// Where a writer's lines go: appended in order, flushed on the writer's tick.
class LogOutput {
public:
    virtual ~LogOutput() = default;
    virtual void append(const std::string& line) = 0;
    virtual void flush() = 0;
};
// The day's file "unified-<local date>.log" in `dir`, created with its folder when the first
// line of a day comes, through an 8 KiB buffer; failures go to the diagnostic log.
std::unique_ptr<LogOutput> day_file_output(std::filesystem::path dir);

// The writer's thread's name (it runs to the process's end to write the last lines).
inline constexpr const char* kLogWriterThreadName = "pm-log-writer";

// A bounded queue of 1024 lines drained into its output by a thread of its own, so a caller
// never waits for the disk. A line that finds the queue full is dropped and counted; the tick
// (every 200 ms while there is something to flush) flushes the output and reports the count
// to the diagnostic log, at most once a minute.
class LogWriter {
public:
    static constexpr std::size_t kQueueCapacity = 1024;

    explicit LogWriter(std::unique_ptr<LogOutput> output);
    // Writes and flushes what is queued, then ends the thread.
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Queues the entry's line; false once the writer has closed (the caller writes it itself).
    bool write(const LogEntry& entry);
    // Queues a rendered line; a line refused (false) is left intact.
    bool write_line(std::string&& line);
    // Waits until every line queued so far is written and flushed.
    void flush();
    // Lines dropped and not yet reported.
    std::uint64_t dropped() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Starts the program's writer on logs_dir(dirs), which persist_log uses from then on. Idempotent.
void init_buffered_writer(const AppDirs& dirs);

// The diagnostic log: standard error, one line per entry ("<LABEL> <message>"), until a sink is
// installed. The sink is called from any thread, the writer's included, and must not block.
using DiagnosticSink = std::function<void(LogLevel, std::string_view message)>;
// Null restores standard error.
void set_diagnostic_sink(DiagnosticSink sink);
// Whether standard error shows Debug entries: at first only in a debug build; the program shows
// them when developer output is asked for (PELLOMARIX_DEVTOOLS). The day's file, the log event
// and an installed sink get every level either way.
void show_debug_on_console(bool shown);
bool debug_shown_on_console();
void diagnostic_log(LogLevel level, std::string_view message);

// IPC command: records a boot stage of a web view as a "[boot]" line.
Result<void> cmd_record_renderer_boot_event(std::string stage, std::string window_label,
                                            std::optional<std::string> detail);

// Waits until the program's writer has written and flushed every queued line (the last step
// before exit).
void flush_logs();

} // namespace pm::core
