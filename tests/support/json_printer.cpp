/*
 * Prints JSON on one line, replacing invalid UTF-8, on which dump() would by default throw in
 * mid-report.
 */
#include "support/json_printer.hpp"

#include <nlohmann/json.hpp>
#include <ostream>

namespace nlohmann {

void PrintTo(const json& value, std::ostream* out) {
    *out << value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void PrintTo(const ordered_json& value, std::ostream* out) {
    *out << value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

} // namespace nlohmann
