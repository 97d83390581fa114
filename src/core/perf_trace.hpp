// core/perf_trace.hpp: timings as single "[perf] key=value ..." lines in the unified log, for
// reading by machine; nothing is aggregated in the backend.
#pragma once
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pm::core {

enum class PerfTraceKind { SidecarBoot, Turn, Runtime, StorageIo, BackgroundJob };

// "sidecar_boot", "turn", "runtime", "storage_io", "background_job".
std::string_view perf_trace_kind_word(PerfTraceKind kind);

struct PerfTrace {
    PerfTraceKind trace = PerfTraceKind::Turn;
    std::string phase;
    std::optional<double> duration_ms;
    std::optional<std::string> status;
    std::optional<std::string> runtime;
    std::optional<std::string> session_id;
    std::optional<std::string> tab_id;
    std::optional<std::string> owner_id;
    std::optional<std::string> request_id;
    std::optional<std::string> turn_id;
    std::optional<std::uint64_t> size_bytes;
    std::optional<std::uint64_t> count;
    std::vector<std::pair<std::string_view, std::string>> details;  // keys are static texts

    PerfTrace(PerfTraceKind kind, std::string phase_text)
        : trace(kind), phase(std::move(phase_text)) {}

    PerfTrace& detail(std::string_view key, std::string value) {
        details.emplace_back(key, std::move(value));
        return *this;
    }
    PerfTrace& detail(std::string_view key, std::string_view value) {
        return detail(key, std::string(value));
    }
    PerfTrace& detail(std::string_view key, const char* value) {
        return detail(key, std::string(value));
    }
    PerfTrace& detail(std::string_view key, bool value) {
        return detail(key, std::string(value ? "true" : "false"));
    }
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    PerfTrace& detail(std::string_view key, T value) {
        return detail(key, std::to_string(value));
    }
    // The shortest text that reads back as the same number ("1.5", "2").
    PerfTrace& detail(std::string_view key, double value);
};

// The line emit_perf_trace logs: "[perf] trace=<kind> phase=<phase> ...".
std::string format_perf_trace(const PerfTrace& trace);
// Logs the trace at Info through the unified logger.
void emit_perf_trace(const PerfTrace& trace);

} // namespace pm::core
