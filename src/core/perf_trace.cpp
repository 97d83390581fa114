#include "core/perf_trace.hpp"

#include "core/logger.hpp"

#include <charconv>
#include <cstdio>

namespace pm::core {

namespace {

constexpr std::size_t kMaxValueChars = 160;

// At most 160 characters, ASCII white space turned into "_" so a value stays one field.
std::string sanitize(std::string_view value) {
    std::string out;
    out.reserve(value.size() < kMaxValueChars ? value.size() : kMaxValueChars);
    std::size_t chars = 0;
    for (char c : value) {
        bool starts_char = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        if (starts_char && chars++ == kMaxValueChars) break;
        out += (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') ? '_' : c;
    }
    return out;
}

void add_field(std::string& line, std::string_view key, std::string_view value) {
    line += ' ';
    line += key;
    line += '=';
    line += value;
}

void add_text(std::string& line, std::string_view key, const std::optional<std::string>& value) {
    if (value) add_field(line, key, sanitize(*value));
}

} // namespace

std::string_view perf_trace_kind_word(PerfTraceKind kind) {
    switch (kind) {
    case PerfTraceKind::SidecarBoot: return "sidecar_boot";
    case PerfTraceKind::Turn: return "turn";
    case PerfTraceKind::Runtime: return "runtime";
    case PerfTraceKind::StorageIo: return "storage_io";
    case PerfTraceKind::BackgroundJob: return "background_job";
    }
    return "turn";
}

PerfTrace& PerfTrace::detail(std::string_view key, double value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    return detail(key, ec == std::errc() ? std::string(buf, end) : std::string("NaN"));
}

std::string format_perf_trace(const PerfTrace& t) {
    std::string line = "[perf]";
    add_field(line, "trace", perf_trace_kind_word(t.trace));
    add_field(line, "phase", sanitize(t.phase));
    if (t.duration_ms) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.3f", *t.duration_ms);
        add_field(line, "durationMs", buf);
    }
    add_text(line, "status", t.status);
    add_text(line, "runtime", t.runtime);
    add_text(line, "sessionId", t.session_id);
    add_text(line, "tabId", t.tab_id);
    add_text(line, "ownerId", t.owner_id);
    add_text(line, "requestId", t.request_id);
    add_text(line, "turnId", t.turn_id);
    if (t.size_bytes) add_field(line, "sizeBytes", std::to_string(*t.size_bytes));
    if (t.count) add_field(line, "count", std::to_string(*t.count));
    for (const auto& [key, value] : t.details) {
        add_field(line, "detail." + sanitize(key), sanitize(value));
    }
    return line;
}

void emit_perf_trace(const PerfTrace& trace) { unified_log(LogLevel::Info, format_perf_trace(trace)); }

} // namespace pm::core
