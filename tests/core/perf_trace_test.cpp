/*
 * Checks the line that format_perf_trace makes from a PerfTrace, and that emit_perf_trace logs it.
 * A trace starts from a kind and a phase; the fields set afterwards appear in a fixed order, with
 * the details last.
 */
#include "core/perf_trace.hpp"

#include "core/logger.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

using namespace pm::core;

TEST(PerfTraceFormat, FieldsInFixedOrder) {
    struct Case {
        const char* name;
        PerfTrace trace;
        std::string expected;
    };
    PerfTrace full(PerfTraceKind::SidecarBoot, "spawn");
    full.duration_ms = 12.5;
    full.status = "ok";
    full.runtime = "bun";
    full.session_id = "s";
    full.tab_id = "t";
    full.owner_id = "o";
    full.request_id = "r";
    full.turn_id = "u";
    full.size_bytes = 1024;
    full.count = 3;
    // detail() can be chained. The space in "two words" becomes an underscore, so a value stays
    // one word in a line split at spaces.
    full.detail("port", std::uint16_t{31415}).detail("ok", false).detail("note", "two words");

    PerfTrace spaced(PerfTraceKind::StorageIo, "a b\tc");
    spaced.duration_ms = 5;
    // Longer than the 160 characters that are kept.
    spaced.status = std::string(200, 's');

    PerfTrace details(PerfTraceKind::BackgroundJob, "x");
    // The names are not in alphabetical order, so output sorted by name would fail.
    details.detail("z", std::string("1")).detail("a", 2.5).detail("m", std::uint64_t{7});

    PerfTrace unicode(PerfTraceKind::Runtime, "\xE2\x80\x83wide\xE3\x80\x80space");  // not ASCII white space

    const Case cases[] = {
        {"phase only", PerfTrace(PerfTraceKind::Turn, "send"), "[perf] trace=turn phase=send"},
        {"every field", full,
         "[perf] trace=sidecar_boot phase=spawn durationMs=12.500 status=ok runtime=bun sessionId=s "
         "tabId=t ownerId=o requestId=r turnId=u sizeBytes=1024 count=3 detail.port=31415 "
         "detail.ok=false detail.note=two_words"},
        {"sanitised", spaced, "[perf] trace=storage_io phase=a_b_c durationMs=5.000 status=" + std::string(160, 's')},
        {"details keep insertion order", details, "[perf] trace=background_job phase=x detail.z=1 detail.a=2.5 detail.m=7"},
        {"non-ASCII white space kept", unicode, "[perf] trace=runtime phase=\xE2\x80\x83wide\xE3\x80\x80space"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_perf_trace(c.trace), c.expected);
    }
}

TEST(PerfTraceFormat, CutsAtCharactersNotBytes) {
    std::string phase;
    // Each letter takes two bytes: 160 of the 170 are kept, which is 320 bytes. A cut at 160 bytes
    // would leave only 80.
    for (int i = 0; i < 170; ++i) phase += "\xC3\xA9";
    std::string expected = "[perf] trace=turn phase=";
    for (int i = 0; i < 160; ++i) expected += "\xC3\xA9";
    EXPECT_EQ(format_perf_trace(PerfTrace(PerfTraceKind::Turn, phase)), expected);
}

TEST(PerfTraceEmit, LogsAtInfo) {
    pm::test::TempHome home;
    std::vector<std::pair<LogLevel, std::string>> seen;
    set_diagnostic_sink([&](LogLevel l, std::string_view m) { seen.emplace_back(l, std::string(m)); });
    emit_perf_trace(PerfTrace(PerfTraceKind::Turn, "done"));
    // Removed before the checks, because the sink refers to seen and a failed ASSERT returns from
    // the test at once.
    set_diagnostic_sink(nullptr);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, LogLevel::Info);
    EXPECT_EQ(seen[0].second, "[perf] trace=turn phase=done");
}
