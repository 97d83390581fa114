/*
 * Checks the logging path from the making of an entry to its outputs: the diagnostic sink or
 * console, the day's file, and the event sent through an app handle. Tests on the LoggerTest
 * fixture get a temporary home, a log folder inside it and a sink that collects lines under a
 * mutex. Tests of the queued writer can wrap the day file in HeldOutput, which stops the writer at
 * a known point, and replace the wall clock so that file names and stamps are fixed. The log
 * folder, the sink and the console's debug switch outlast a single test, so whoever changes one
 * has to put it back.
 */
#include "core/logger.hpp"

#include "core/app_handle.hpp"
#include "pm/time_text.hpp"
#include "runtime/runtime.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_home.hpp"
#include "support/scoped_runtime.hpp"

#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace pm::core;
using pm::test::RecordingAppHandle;

namespace {

// The text is copied because the sink is handed only a string_view, which need not outlive the
// call.
struct DiagLine {
    LogLevel level;
    std::string message;
};

// Captures the diagnostic log and gives every test a fresh logger in a fresh HOME.
class LoggerTest : public pm::test::TempHomeTest {
protected:
    void SetUp() override {
        set_direct_log_dirs(home.dirs());
        // The lambda captures the fixture itself, so it has to be removed before mutex_ and diag_
        // are destroyed; TearDown does that. The lock is needed because a LogWriter brings a
        // second thread that may report while the test reads.
        set_diagnostic_sink([this](LogLevel level, std::string_view message) {
            std::lock_guard lock(mutex_);
            diag_.push_back({level, std::string(message)});
        });
    }
    void TearDown() override {
        set_direct_log_dirs(std::nullopt);
        // Once this returns, no thread is still inside the old sink (the DiagnosticSink test below
        // checks that), so the fixture's members can go.
        set_diagnostic_sink(nullptr);
    }

    // Returns a copy, so callers can loop over it without the lock while other threads go on
    // appending.
    std::vector<DiagLine> diag() {
        std::lock_guard lock(mutex_);
        return diag_;
    }
    // Filters the snapshot from diag() and keeps arrival order and repeats, which lets a test
    // count how often a report was made.
    std::vector<std::string> diag_starting(std::string_view prefix) {
        std::vector<std::string> out;
        for (auto& d : diag()) {
            if (d.message.starts_with(prefix)) out.push_back(d.message);
        }
        return out;
    }
    // Waits (real time, bounded) until a diagnostic line starting with `prefix` appears.
    bool wait_diag(std::string_view prefix, std::chrono::milliseconds limit = 3s) {
        // The steady clock is read directly, so a test that replaces the wall clock or scales the
        // program's time does not change this limit.
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (!diag_starting(prefix).empty()) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    // A missing file gives an empty string, since nothing can be read from a stream that failed to
    // open. Tests that poll for a file before the writer has created it rely on this.
    static std::string read_file(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path logs() const { return home.data_dir() / "logs"; }

    std::mutex mutex_;
    std::vector<DiagLine> diag_;
};

// The fixed stamp lets whole rendered lines be compared byte for byte. The source is left at
// LogEntry's default, which the expected lines show as CORE.
LogEntry entry_at(LogLevel level, std::string message) {
    LogEntry e;
    e.level = level;
    e.message = std::move(message);
    e.timestamp = "2026-03-07 09:05:01.042";
    return e;
}

// A local wall-clock instant, for tests that cross local midnight.
std::chrono::system_clock::time_point local_instant(int y, int mon, int d, int h, int mi, int s, int ms) {
    std::tm tm{};
    // tm counts years from 1900 and months from 0, so 2026-05-01 is stored as year 126, month 4,
    // day 1.
    tm.tm_year = y - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // A negative value makes mktime work out whether daylight saving time applies, so the instant
    // reads back as the same local time in summer and in winter.
    tm.tm_isdst = -1;
    // time_t is used for the whole seconds only, so the milliseconds are added afterwards.
    return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

// A writer's output that can be held: the writer then stops inside the next line it appends
// until released, and lines queued meanwhile wait behind it.
class HeldOutput : public LogOutput {
public:
    explicit HeldOutput(std::unique_ptr<LogOutput> inner) : inner_(std::move(inner)) {}
    void append(const std::string& line) override {
        {
            std::unique_lock lock(mutex_);
            // Copying held_ into holding_ under the lock tells wait_until_holding that the writer
            // has arrived. With no hold in force holding_ stays false and the wait below ends at
            // once.
            holding_ = held_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !held_; });
            holding_ = false;
        }
        // Runs after the hold has ended and outside the lock. Whatever the inner output takes from
        // the clock is therefore taken after the release, which the midnight test depends on, and
        // file work does not block hold() or release().
        inner_->append(line);
    }
    void flush() override { inner_->flush(); }
    // Takes effect at the next append that reaches the check; a line already past it is written as
    // usual. To be sure that the writer has stopped, write a line and then call
    // wait_until_holding.
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    // Needs an earlier hold() and a line on its way to the output. Without them nothing sets
    // holding_, and this waits with no time limit.
    void wait_until_holding() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return holding_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        // Changed under the mutex that append waits with, so the wake-up cannot fall between its
        // check of held_ and its sleep.
        held_ = false;
        changed_.notify_all();
    }

private:
    std::unique_ptr<LogOutput> inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // held_ is the test's request and holding_ the writer's answer; mutex_ guards both.
    bool held_ = false, holding_ = false;
};

// Keys: sid, tab, owner, req, turn, rt.
LogContext ctx(std::initializer_list<std::pair<std::string_view, const char*>> ids) {
    LogContext c;
    // Ids that are not listed stay unset, which is how tests get entries with only some of them. A
    // key outside the six above sets nothing and raises no error.
    for (auto [key, value] : ids) {
        if (key == "sid") c.session_id = value;
        if (key == "tab") c.tab_id = value;
        if (key == "owner") c.owner_id = value;
        if (key == "req") c.request_id = value;
        if (key == "turn") c.turn_id = value;
        if (key == "rt") c.runtime = value;
    }
    return c;
}

} // namespace

// Source and level are padded to five characters so that messages line up. Ids appear in the fixed
// order sid, turn, req, tab, rt, owner, whatever order they were set in, and without ids the
// bracket is left out altogether.
TEST(LogLine, RendersTagLabelAndContextByteExact) {
    struct Case {
        const char* name;
        LogEntry entry;
        std::string expected;
    };
    // The bracketed word that opens this message is ordinary text: it is kept as it is, and the
    // tag before it stays CORE.
    auto sid_rt = entry_at(LogLevel::Info, "[sidecar] started");
    sid_rt.context.session_id = "s1";
    sid_rt.context.runtime = "bun";
    auto all = entry_at(LogLevel::Error, "boom");
    all.context.session_id = "S";
    all.context.tab_id = "T";
    all.context.owner_id = "O";
    all.context.request_id = "R";
    all.context.turn_id = "U";
    all.context.runtime = "RT";
    const Case cases[] = {
        {"no ids", entry_at(LogLevel::Info, "hello"), "2026-03-07 09:05:01.042 [CORE ] [INFO ] hello\n"},
        {"warn", entry_at(LogLevel::Warn, "w"), "2026-03-07 09:05:01.042 [CORE ] [WARN ] w\n"},
        {"debug", entry_at(LogLevel::Debug, "d"), "2026-03-07 09:05:01.042 [CORE ] [DEBUG] d\n"},
        {"sid and rt", sid_rt, "2026-03-07 09:05:01.042 [CORE ] [INFO ] [sid=s1 rt=bun] [sidecar] started\n"},
        {"all six", all,
         "2026-03-07 09:05:01.042 [CORE ] [ERROR] [sid=S turn=U req=R tab=T rt=RT owner=O] boom\n"},
        {"line feed kept", entry_at(LogLevel::Info, "a\nb"), "2026-03-07 09:05:01.042 [CORE ] [INFO ] a\nb\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render_log_line(c.entry), c.expected);
    }
}

// A capture goes out of scope right after it removes its sink, while other threads may be
// logging through it.
TEST(DiagnosticSink, AReplacedSinkHasEndedWhenTheReplacementReturns) {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false, replaced = false;
    std::vector<std::string> order;
    // Blocks until release is set, which keeps the logging thread inside the sink while another
    // thread replaces it.
    set_diagnostic_sink([&](LogLevel, std::string_view) {
        std::unique_lock lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        order.push_back("sink ended");
    });
    std::thread logger([] { diagnostic_log(LogLevel::Info, "held in the sink"); });
    {
        std::unique_lock lock(m);
        // The replacer may start only once the sink is in use. Otherwise the sink could be gone
        // before the logging thread reached it, and there would be nothing to wait for.
        cv.wait(lock, [&] { return entered; });
    }
    std::thread replacer([&] {
        set_diagnostic_sink(nullptr);
        // order is guarded by m. If the replacement waited for the sink, "sink ended" is already
        // in the list when this thread gets here.
        std::lock_guard lock(m);
        order.push_back("replaced");
        replaced = true;
        cv.notify_all();
    });
    {
        // A replacement that does not wait returns meanwhile.
        std::unique_lock lock(m);
        // When the replacement waits as expected, this runs to its 200 ms limit, because the sink
        // is still held. One that returned early would use this time to add "replaced" first and
        // so fail the comparison at the end. The release follows in both cases, so that both joins
        // can finish.
        cv.wait_for(lock, 200ms, [&] { return replaced; });
        release = true;
        cv.notify_all();
    }
    logger.join();
    replacer.join();
    EXPECT_EQ(order, (std::vector<std::string>{"sink ended", "replaced"}));
}

TEST(LogContextTest, ThreadScopeFillsMissingIdsAndRestoresOnExit) {
    EXPECT_FALSE(LogContext::current());
    {
        LogContextScope outer(ctx({{"sid", "s1"}, {"rt", "bun"}}));
        {
            LogContextScope inner(ctx({{"sid", "s2"}, {"turn", "t9"}}));
            auto e = create_log_entry(LogLevel::Info, "m");
            EXPECT_EQ(e.context.session_id, "s2");
            EXPECT_EQ(e.context.turn_id, "t9");
            EXPECT_FALSE(e.context.runtime);  // the inner scope replaces, it does not merge
        }
        // Leaving the inner block brings back the outer context as a whole, including rt, which
        // the inner one had hidden.
        auto e = create_log_entry(LogLevel::Info, "m");
        EXPECT_EQ(e.context.session_id, "s1");
        EXPECT_EQ(e.context.runtime, "bun");
        // Another thread does not see this thread's context.
        std::optional<LogContext> seen = LogContext{};
        // seen starts out filled, so the check below passes only if the thread really stored an
        // empty value. The join comes first, so the write is finished before it is read.
        std::thread([&] { seen = LogContext::current(); }).join();
        EXPECT_FALSE(seen);
    }
    EXPECT_FALSE(LogContext::current());

    LogEntry e = entry_at(LogLevel::Info, "m");
    e.context.session_id = "own";
    // fill sets only the ids that the entry lacks: sid keeps "own", while the missing tab is taken
    // from the context.
    LogContext::fill(ctx({{"sid", "ctx"}, {"tab", "tab"}}), e);
    EXPECT_EQ(e.context.session_id, "own");
    EXPECT_EQ(e.context.tab_id, "tab");

    // An explicit (task) context takes the place of the thread's.
    LogContextScope scope(ctx({{"sid", "thread"}, {"owner", "o"}}));
    auto task = create_log_entry(ctx({{"req", "r1"}}), LogLevel::Warn, "m");
    EXPECT_EQ(task.context.request_id, "r1");
    EXPECT_FALSE(task.context.session_id);
    EXPECT_FALSE(task.context.owner_id);
}

TEST(LogContextTest, TimestampIsLocalTimeWithMilliseconds) {
    // The instant is built from local time and rendered as local time, so the expected text does
    // not depend on the machine's time zone. The 67 ms have to come out as 067, padded to three
    // digits.
    pm::test::ScopedRuntime clock({.wall_clock = [] { return local_instant(2026, 1, 2, 3, 4, 5, 67); }});
    auto e = create_log_entry(LogLevel::Info, "m");
    EXPECT_EQ(e.timestamp, "2026-01-02 03:04:05.067");
    EXPECT_EQ(e.source, "core");
}

TEST_F(LoggerTest, DirectWritesBeforeWriterAndNoEventBeforeHandle) {
    // No LogWriter takes part here, so the line is already in the file when the call returns and
    // can be read without a flush.
    unified_log(LogLevel::Info, "first\nsecond");
    auto file = get_log_file_path();
    ASSERT_TRUE(file);
    EXPECT_EQ(file->parent_path(), logs());
    EXPECT_EQ(file->filename().string(), "unified-" + pm::local_date_text(pm::runtime::wall_now()) + ".log");
    std::string text = read_file(*file);
    // Only the end is compared, because the stamp in front comes from the running clock. The line
    // feed inside the message is kept, so one entry takes two lines of the file.
    EXPECT_TRUE(text.ends_with(" [CORE ] [INFO ] first\nsecond\n")) << text;
    // What the program does is the user's to read alone.
    EXPECT_EQ(std::filesystem::status(*file).permissions(), std::filesystem::perms(0600));
    EXPECT_EQ(std::filesystem::status(logs()).permissions(), std::filesystem::perms(0700));

    // The diagnostic log mirrors the entry at its level.
    auto d = diag();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].level, LogLevel::Info);
    EXPECT_EQ(d[0].message, "first\nsecond");

    // emit_log sends through its handle; unified_log sends nothing while logs are not forwarded.
    RecordingAppHandle handle;
    emit_log(handle, LogLevel::Warn, "via handle");
    ASSERT_EQ(handle.events().size(), 1u);
    EXPECT_EQ(handle.events()[0].event, "log:core");

    // Without a folder (the command-line mode, a process that sets none) lines reach only the console.
    set_direct_log_dirs(std::nullopt);
    // Removed so that its absence afterwards shows that the next line did not create the folder
    // again.
    std::filesystem::remove_all(logs());
    unified_log(LogLevel::Info, "nowhere");
    EXPECT_FALSE(get_log_file_path());
    EXPECT_FALSE(std::filesystem::exists(logs()));
}

// Standard error (the console, while no sink is installed) shows Debug lines only in a debug
// build or once asked to; the day's file keeps every level.
TEST_F(LoggerTest, TheConsoleShowsDebugLinesOnlyWhenAsked) {
#ifdef NDEBUG
    EXPECT_FALSE(debug_shown_on_console());
#else
    EXPECT_TRUE(debug_shown_on_console());
#endif
    // The switch outlasts this test, so its value is kept here and put back once the output has
    // been captured.
    const bool before = debug_shown_on_console();
    // The fixture's sink would take the lines; without one they go to standard error, which is
    // pointed at a file below.
    set_diagnostic_sink(nullptr);
    const fs::path console = home.path() / "console.txt";
    // Text buffered so far must leave before descriptor 2 is swapped, or it would end up in the
    // captured file.
    std::fflush(stderr);
    // Keeps the real standard error open under another number, so that it can be put back on
    // descriptor 2 afterwards.
    const int saved = ::dup(2);
    const int into = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(saved, 0);
    ASSERT_GE(into, 0);
    ::dup2(into, 2);
    ::close(into);
    for (const char* shown : {"no", "yes"}) {
        show_debug_on_console(std::string_view(shown) == "yes");
        unified_log(LogLevel::Debug, std::string("[t] debug, shown=") + shown);
        unified_log(LogLevel::Info, std::string("[t] info, shown=") + shown);
    }
    // Flushed while descriptor 2 still leads to the file; buffered lines would otherwise go to the
    // real standard error and be missing below.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    show_debug_on_console(before);

    // The console text also pads the level to five characters, hence the two spaces after INFO.
    const std::string on_console = read_file(console);
    EXPECT_EQ(on_console.find("DEBUG [t] debug, shown=no"), std::string::npos) << on_console;
    for (const char* line : {"DEBUG [t] debug, shown=yes\n", "INFO  [t] info, shown=no\n", "INFO  [t] info, shown=yes\n"})
        EXPECT_NE(on_console.find(line), std::string::npos) << line << on_console;
    // The file has to hold both Debug lines, also the one the console left out, so the switch must
    // not act on the file.
    const std::string in_file = read_file(get_log_file_path().value());
    for (const char* line : {"[DEBUG] [t] debug, shown=no\n", "[DEBUG] [t] debug, shown=yes\n"})
        EXPECT_NE(in_file.find(line), std::string::npos) << line << in_file;
}

TEST_F(LoggerTest, EventPayloadCarriesPresentIdsOnly) {
    auto handle = std::make_shared<RecordingAppHandle>();
    {
        LogContextScope scope(ctx({{"sid", "S"}, {"tab", "T"}, {"owner", "O"}, {"req", "R"}, {"turn", "U"}, {"rt", "RT"}}));
        emit_log(*handle, LogLevel::Error, "all");
    }
    emit_log(*handle, LogLevel::Debug, "bare");
    auto events = handle->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].window, "*");
    EXPECT_EQ(events[0].event, "log:core");
    const auto& p = events[0].payload;
    EXPECT_EQ(p["source"], "core");
    EXPECT_EQ(p["level"], "error");
    EXPECT_EQ(p["message"], "all");
    // A stamp has 10 characters of date, a space and 12 of time with milliseconds, 23 in all.
    EXPECT_EQ(p["timestamp"].get<std::string>().size(), 23u);
    EXPECT_EQ(p["sessionId"], "S");
    EXPECT_EQ(p["tabId"], "T");
    EXPECT_EQ(p["ownerId"], "O");
    EXPECT_EQ(p["requestId"], "R");
    EXPECT_EQ(p["turnId"], "U");
    EXPECT_EQ(p["runtime"], "RT");
    // The lookups by name above would pass in any order, so the order of the keys is checked
    // separately on ordered_payload.
    std::vector<std::string> keys;
    for (const auto& item : events[0].ordered_payload.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"source", "level", "message", "timestamp", "sessionId", "tabId",
                                              "ownerId", "requestId", "turnId", "runtime"}));
    // The four that remain are source, level, message and timestamp.
    EXPECT_EQ(events[1].payload.size(), 4u);  // absent ids are omitted, never null
    EXPECT_EQ(events[1].payload["level"], "debug");

    // A handle that fails costs only the event. The failure is reported once in the diagnostic
    // log, and the line still reaches the file.
    handle->fail_with("window gone");
    emit_log(*handle, LogLevel::Info, "lost event");
    EXPECT_EQ(diag_starting("Failed to emit log to frontend: window gone").size(), 1u);
    EXPECT_TRUE(read_file(*get_log_file_path()).find("lost event") != std::string::npos);
}

TEST_F(LoggerTest, SecondAppHandleIsDroppedWithWarning) {
    auto first = std::make_shared<RecordingAppHandle>();
    auto second = std::make_shared<RecordingAppHandle>();
    AppHandleSlot slot;
    slot.emit_all("before", nullptr);  // nothing to send it through
    slot.set(first);
    slot.set(second);
    // The first handle stays in place; a second set() does not replace it.
    EXPECT_EQ(slot.get(), first);
    slot.emit_all("after", nullptr);
    // One event and not two: "before" was dropped when it was sent, not kept until a handle
    // arrived.
    EXPECT_EQ(first->events().size(), 1u);
    EXPECT_TRUE(second->events().empty());
    auto d = diag();
    // The refused second handle accounts for the only line, so sending without a handle is silent.
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].level, LogLevel::Warn);
    EXPECT_EQ(d[0].message, "Global AppHandle already initialized");
}

TEST_F(LoggerTest, WriterAppendsInOrderAndSwitchesFileAtMidnight) {
    // The test's and the writer's thread read this one clock, which the test moves on.
    std::atomic<std::chrono::system_clock::rep> at{local_instant(2026, 5, 1, 23, 59, 59, 0).time_since_epoch().count()};
    // The clock is kept as a bare tick count because that fits an atomic, which both threads can
    // use without a lock.
    auto set_clock = [&at](std::chrono::system_clock::time_point instant) { at = instant.time_since_epoch().count(); };
    pm::test::ScopedRuntime clock({.wall_clock = [&at] {
        return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(at.load()));
    }});
    auto output = std::make_unique<HeldOutput>(day_file_output(logs()));
    // Taken before the move, since the writer owns the output from the next line on. Only the
    // pointer moves, not the object, so the reference holds as long as the writer keeps its
    // output.
    auto& held = *output;
    LogWriter writer(std::move(output));
    for (int i = 0; i < 100; ++i) writer.write(create_log_entry(LogLevel::Info, "line " + std::to_string(i)));
    // Lines are written by the writer's own thread, so the file may be compared only after a
    // flush.
    writer.flush();
    auto day1 = logs() / "unified-2026-05-01.log";
    std::string text = read_file(day1);
    std::string expected;
    for (int i = 0; i < 100; ++i) {
        expected += "2026-05-01 23:59:59.000 [CORE ] [INFO ] line " + std::to_string(i) + "\n";
    }
    EXPECT_EQ(text, expected);
    EXPECT_EQ(std::filesystem::status(day1).permissions(), std::filesystem::perms(0600));

    // Stamped just before midnight, written just after: it goes to the new day's file.
    held.hold();
    set_clock(local_instant(2026, 5, 1, 23, 59, 59, 999));
    writer.write(create_log_entry(LogLevel::Info, "late"));
    // Moving the clock before the writer has reached the output would leave open which side of
    // midnight it was on when it took up the line.
    held.wait_until_holding();
    set_clock(local_instant(2026, 5, 2, 0, 0, 0, 1));
    held.release();
    writer.flush();
    // The stamp is not rewritten: the file for May 2 holds a line stamped May 1, 23:59:59.999.
    EXPECT_EQ(read_file(logs() / "unified-2026-05-02.log"),
              "2026-05-01 23:59:59.999 [CORE ] [INFO ] late\n");
    EXPECT_EQ(read_file(day1), expected);
}

// Lines reach the file with the next tick, without a flush request, also once the writer has
// idled (it then sleeps without a deadline).
TEST_F(LoggerTest, TheTickWritesLinesOutAlsoAfterTheWriterIdled) {
    // The wall clock stands still, so both lines carry the same stamp and go to the same file;
    // only the ticks move on.
    pm::test::ScopedRuntime clock({.time_scale = 0.01,   // 2 ms ticks
                                   .wall_clock = [] { return local_instant(2026, 5, 1, 12, 0, 0, 0); }});
    LogWriter writer(day_file_output(logs()));
    const auto file = logs() / "unified-2026-05-01.log";
    auto file_becomes = [&](const std::string& text) {
        // Polls in real time and does not call flush(), which would write the lines itself and
        // hide a tick that failed to.
        for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
            if (read_file(file) == text) return true;
            std::this_thread::sleep_for(2ms);
        }
        // One last look, for text that arrived during the final sleep.
        return read_file(file) == text;
    };
    const std::string first = "2026-05-01 12:00:00.000 [CORE ] [INFO ] first\n";
    writer.write(create_log_entry(LogLevel::Info, "first"));
    ASSERT_TRUE(file_becomes(first));
    // At 2 ms a tick this is about 25 periods with nothing queued.
    std::this_thread::sleep_for(50ms);  // an idle spell of many tick periods
    // A writer asleep without a deadline has to be woken by this call. If it were not, "second"
    // would stay in the queue and the poll would run to its limit.
    writer.write(create_log_entry(LogLevel::Info, "second"));
    EXPECT_TRUE(file_becomes(first + "2026-05-01 12:00:00.000 [CORE ] [INFO ] second\n"));
}

TEST_F(LoggerTest, FullQueueDropsAndReportsEachDropOnce) {
    // The clock stands still until the test adds to it, so the time between two reports does not
    // depend on how fast the test runs. It is atomic because the writer's thread may read it too.
    std::atomic<std::int64_t> wall_ms{1'900'000'000'000};
    pm::test::ScopedRuntime clock({.time_scale = 0.01,   // 2 ms ticks
                                   .wall_clock = [&] {
                                       return std::chrono::system_clock::time_point(std::chrono::milliseconds(wall_ms.load()));
                                   }});
    auto output = std::make_unique<HeldOutput>(day_file_output(logs()));
    auto& held = *output;
    LogWriter writer(std::move(output));
    auto write = [&](const std::string& text) { writer.write(create_log_entry(LogLevel::Info, text)); };
    // The writer is held inside the first line; `count` more lines fill the queue behind it.
    auto hold_then_write = [&](const std::string& prefix, int count) {
        // The held line has left the queue by the time wait_until_holding returns, so it takes up
        // none of the room that the following lines fill.
        held.hold();
        write(prefix + "-held");
        held.wait_until_holding();
        for (int i = 0; i < count; ++i) write(prefix + std::to_string(i));
    };
    write("start");
    writer.flush();  // the writer has started and ticked once

    // The queue has room for 1024 lines: q0 to q1023 fill it, and q1024, the 1025th, is dropped.
    hold_then_write("q", 1025);
    EXPECT_EQ(writer.dropped(), 1u);
    held.release();
    // The report can come only once the writer runs again, and on its own thread, so it is waited
    // for and not expected at once.
    ASSERT_TRUE(wait_diag("[unified-logger] dropped "));
    EXPECT_EQ(diag_starting("[unified-logger] dropped "),
              std::vector<std::string>{"[unified-logger] dropped 1 log entries (writer queue saturated)"});

    // Within 60 s of that report, later drops wait and are summed into the next one.
    writer.flush();
    // Drops 1027 - 1024 = 3 lines. The round with "s" adds 1025 - 1024 = 1, which makes the 4
    // checked below.
    hold_then_write("r", 1027);
    held.release();
    // Empties the queue, so that the next round starts again with all 1024 places.
    writer.flush();
    // Gives a report that came too early the time to show up; the wall clock has not moved since
    // the first one.
    std::this_thread::sleep_for(30ms);  // several ticks
    hold_then_write("s", 1025);
    EXPECT_EQ(diag_starting("[unified-logger] dropped ").size(), 1u);
    EXPECT_EQ(writer.dropped(), 4u);
    // Moved while the writer is still held, so when it goes on it finds the full 60 s gone by.
    wall_ms += 60'000;
    held.release();
    ASSERT_TRUE(wait_diag("[unified-logger] dropped 4 "));
    // A report takes its drops off the count, so none is reported twice: 1 in the first, 4 in the
    // second.
    EXPECT_EQ(writer.dropped(), 0u);
    EXPECT_EQ(diag_starting("[unified-logger] dropped ").size(), 2u);

    // Reports go to the diagnostic log only, never into the file.
    writer.flush();
    std::string text = read_file(logs() / ("unified-" + pm::local_date_text(pm::runtime::wall_now()) + ".log"));
    EXPECT_EQ(text.find("unified-logger"), std::string::npos);
    // q1023 was the last line to fit and q1024 the first to be dropped. The "] " in front and the
    // line feed behind make the search match a whole message only.
    EXPECT_NE(text.find("] q1023\n"), std::string::npos);
    EXPECT_EQ(text.find("] q1024\n"), std::string::npos);
}

TEST_F(LoggerTest, WriterReportsALogsDirectoryItCannotCreateOnce) {
    // A plain file stands where the data folder should be, so no folder can be created below it.
    // The stream is a temporary that closes at the end of the statement, before the writer starts.
    std::ofstream(home.data_dir()) << "not a directory";
    LogWriter writer(day_file_output(logs()));
    for (int i = 0; i < 3; ++i) writer.write(create_log_entry(LogLevel::Info, "nowhere to go"));
    writer.flush();
    auto reports = diag_starting("Failed to create logs directory ");
    // Three lines fail for the same reason, but only one report is made.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "Failed to create logs directory " + logs().string() + ": Not a directory");
}

TEST_F(LoggerTest, ALongMessageIsCutOnACharacterBoundaryInEverySink) {
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    const std::string marked = " \xE2\x80\xA6 (";  // " … ("
    const std::string at_limit(kLogMessageLimit, 'a');
    // The limit falls on the euro sign's second byte: the whole sign goes.
    const std::string split = std::string(kLogMessageLimit - 1, 'a') + euro + "bc";
    // The note counts the bytes removed, not characters: three of the euro sign and two of "bc"
    // make 5.
    const std::string split_cut = std::string(kLogMessageLimit - 1, 'a') + marked + "5 bytes cut)";
    struct Case {
        const char* name;
        std::string message;
        std::string expected;
    };
    // A message of exactly the limit passes unchanged. The note comes on top of what is kept, so a
    // cut message can end up longer than the limit.
    const Case cases[] = {
        {"under", "short", "short"},
        {"at the limit", at_limit, at_limit},
        {"one over", at_limit + "b", at_limit + marked + "1 bytes cut)"},
        {"2 MiB", std::string(2 << 20, 'u'),
         std::string(kLogMessageLimit, 'u') + marked + std::to_string((2 << 20) - kLogMessageLimit) + " bytes cut)"},
        {"inside a character", split, split_cut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both ways to make an entry, with the thread's context and with an explicit one, have to
        // cut alike.
        EXPECT_EQ(create_log_entry(LogLevel::Info, c.message).message, c.expected);
        EXPECT_EQ(create_log_entry(ctx({{"sid", "s"}}), LogLevel::Info, c.message).message, c.expected);
    }

    // The console, the file and the front end get the cut message.
    RecordingAppHandle events;
    // Uses the message whose cut falls inside a character, where a cut by bytes alone would leave
    // broken UTF-8 in the outputs.
    emit_log(events, LogLevel::Info, split);
    auto console = diag();
    ASSERT_EQ(console.size(), 1u);
    EXPECT_EQ(console[0].message, split_cut);
    ASSERT_EQ(events.events().size(), 1u);
    EXPECT_EQ(events.events()[0].payload["message"], split_cut);
    EXPECT_TRUE(read_file(*get_log_file_path()).ends_with("] " + split_cut + "\n"));
}

TEST_F(LoggerTest, RendererBootEvents) {
    struct Ok {
        const char* stage;
        std::optional<std::string> detail;
        LogLevel level;
        std::string message;
    };
    // The stage decides the level: those that name a failure, a rejection or an error log at
    // Error, the others at Info. Carriage return and line feed each become one space, so "a\r\nb"
    // gives two spaces and the event stays on one line. An empty detail is left out like a missing
    // one, but "\n\n" is not empty and leaves two spaces after "detail=".
    const Ok accepted[] = {
        {"react-commit", std::string("a\r\nb"), LogLevel::Info, "[boot] stage=react-commit window=main detail=a  b"},
        {"theme-native-bootstrap-failed", std::nullopt, LogLevel::Error,
         "[boot] stage=theme-native-bootstrap-failed window=main"},
        {"renderer-unhandled-rejection", std::string(""), LogLevel::Error,
         "[boot] stage=renderer-unhandled-rejection window=main"},
        {"renderer-uncaught-error", std::string("\n\n"), LogLevel::Error,
         "[boot] stage=renderer-uncaught-error window=main detail=  "},
        {"native-init-script", std::string(2500, 'x'), LogLevel::Info,
         "[boot] stage=native-init-script window=main detail=" + std::string(2000, 'x')},
        // Characters, not bytes: 2001 two-byte letters are cut to 2000 of them.
        {"react-root-created", [] { std::string s; for (int i = 0; i < 2001; ++i) s += "\xC3\xA9"; return s; }(),
         LogLevel::Info, [] { std::string s = "[boot] stage=react-root-created window=main detail="; for (int i = 0; i < 2000; ++i) s += "\xC3\xA9"; return s; }()},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.stage);
        {
            // Cleared for each case so that exactly one line can be expected. The sink fills the
            // same vector, hence the lock.
            std::lock_guard lock(mutex_);
            diag_.clear();
        }
        ASSERT_TRUE(cmd_record_renderer_boot_event(c.stage, "main", c.detail));
        auto d = diag();
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0].level, c.level);
        EXPECT_EQ(d[0].message, c.message);
    }

    struct Bad {
        const char* stage;
        std::string label;
        std::string error;
    };
    // An empty error marks a label that must be accepted. Letters, a digit, hyphen, underscore and
    // dot pass; a space, an empty label and one of 65 characters are refused.
    const Bad labels[] = {
        {"react-mount", "main", "Unknown renderer boot stage: react-mount"},
        {"react-commit", "my window", "Invalid renderer window label"},
        {"react-commit", std::string(65, 'a'), "Invalid renderer window label"},
        {"react-commit", "", "Invalid renderer window label"},
        {"react-commit", "fb-ball_2.x", ""},
    };
    for (const auto& c : labels) {
        SCOPED_TRACE(c.label);
        {
            std::lock_guard lock(mutex_);
            diag_.clear();
        }
        auto r = cmd_record_renderer_boot_event(c.stage, c.label, std::nullopt);
        if (c.error.empty()) {
            EXPECT_TRUE(r);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        // A refused event leaves no line in the log; the caller learns of it only from the
        // returned error.
        EXPECT_TRUE(diag().empty());
    }
}
