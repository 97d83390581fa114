/*
 * Turns one run record into its stored JSON line and back. Reading goes through the strict parser,
 * then checks each field's presence and type before it fills a record; writing builds an ordered
 * object and dumps it compactly. Neither side keeps state, and a bad line comes back as an error.
 */
#include "tasks/run_record.hpp"

#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"

#include <cstdint>

namespace pm::tasks {

Result<CronRunRecord> parse_run_record(std::string_view line) {
    auto parsed = PM_TRY(parse_json_strict(line));
    if (!parsed.is_object()) return error("invalid type, expected struct CronRunRecord");
    CronRunRecord r;
    auto ts = parsed.find("ts");
    auto ok_it = parsed.find("ok");
    auto duration = parsed.find("durationMs");
    if (ts == parsed.end()) return error("missing field `ts`");
    if (ok_it == parsed.end()) return error("missing field `ok`");
    if (duration == parsed.end()) return error("missing field `durationMs`");
    // An unsigned value must fit the signed field: 9223372036854775808 fails this test and, being
    // unsigned, the next one too, so it ends in the error.
    if (ts->is_number_unsigned() && ts->get<std::uint64_t>() <= std::uint64_t(INT64_MAX)) r.ts = std::int64_t(ts->get<std::uint64_t>());
    else if (ts->is_number_integer() && !ts->is_number_unsigned()) r.ts = ts->get<std::int64_t>();
    else return error("invalid type for `ts`, expected i64");
    if (!ok_it->is_boolean()) return error("invalid type for `ok`, expected a boolean");
    r.ok = ok_it->get<bool>();
    if (duration->is_number_unsigned()) r.duration_ms = duration->get<std::uint64_t>();
    else if (duration->is_number_integer() && duration->get<std::int64_t>() >= 0) r.duration_ms = std::uint64_t(duration->get<std::int64_t>());
    else return error("invalid type for `durationMs`, expected u64");
    // A missing key and an explicit null both leave the field empty, which lets the nulls written
    // by run_record_json read back as absent text.
    for (auto [key, slot] : {std::pair{"content", &r.content}, std::pair{"error", &r.error}}) {
        auto it = parsed.find(key);
        if (it == parsed.end() || it->is_null()) continue;
        if (!it->is_string()) return error(std::string("invalid type for `") + key + "`, expected a string");
        *slot = it->get<std::string>();
    }
    return r;
}

std::string run_record_line(const CronRunRecord& r) { return dump_compact(run_record_json(r)); }

OrderedJson run_record_json(const CronRunRecord& r) {
    OrderedJson j = OrderedJson::object();
    j["ts"] = r.ts;
    j["ok"] = r.ok;
    j["durationMs"] = r.duration_ms;
    j["content"] = json_or_null<OrderedJson>(r.content);
    j["error"] = json_or_null<OrderedJson>(r.error);
    return j;
}

} // namespace pm::tasks
