// support/facility_table.hpp: every facility operation a window may be granted, each called once
// with arguments valid for it, for the table tests of both shells. A driver runs the rows in
// order from one page, putting the handle a row saved (its result, or the result's "rid")
// wherever a later row's argument is the string "$<name>", and hands back one result per row; the
// checker then holds them against the capability table: a granted operation answers, a refused
// one answers with the table's refusal text.
#pragma once
#include "pm/json.hpp"

#include <filesystem>
#include <string>

namespace pm::test {

// Rows: {"op", "args", "save"?: name, "expect"?: result, "mayFail"?: true (the outside service
// it needs is away), "last"?: true (its reply may never come: the program ends)}. "{data}" in an
// argument is the data folder, "{label}" the calling window's label. The driver writes the files
// the rows read first (write_facility_table_files).
Json facility_table_rows(const std::filesystem::path& data_dir, const std::string& label);
void write_facility_table_files(const std::filesystem::path& data_dir);

// An argument value with every "$<name>" string replaced by the handle saved under that name.
Json resolve_saved(const Json& args, const Json& saved);

// One result per row, in order: {"ok": bool, "result"?: ..., "error"?: ...}; a "last" row's may
// be missing.
void check_facility_table(const Json& rows, const Json& results, const std::string& label);

// The same run in JavaScript for a page: window.__PM_TABLE__(rows, report) calls report(results,
// false) with the results of every row but a "last" one, then sends that row and calls
// report([its result], true) if the program is still there to answer.
std::string facility_table_script();

} // namespace pm::test
