// tasks/run_record.hpp: one committed run of a task, as its run history keeps it, and its stored
// form: one JSON line of `cron_runs/<task>.jsonl`.
#pragma once
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pm::tasks {

struct CronRunRecord {
    std::int64_t ts = 0;
    bool ok = false;
    std::uint64_t duration_ms = 0;
    std::optional<std::string> content;
    std::optional<std::string> error;
    bool operator==(const CronRunRecord&) const = default;
};

// Strict: a repeated key or a missing `ts`, `ok` or `durationMs` makes the line invalid.
Result<CronRunRecord> parse_run_record(std::string_view line);
// Keys `ts`, `ok`, `durationMs`, `content`, `error` (the last two null when absent); text that is
// not UTF-8 is written with U+FFFD in place of each bad sequence; no newline. The one writer of
// the format: every appender and the merge go through it.
std::string run_record_line(const CronRunRecord& record);
// The value that line is the text of.
OrderedJson run_record_json(const CronRunRecord& record);

} // namespace pm::tasks
