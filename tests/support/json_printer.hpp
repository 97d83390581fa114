// Test failures print a JSON value as its compact text. Without this overload gtest walks a value
// as a container of containers, a printer instantiated again in every test file that compares
// JSON values (a few seconds of compiling each time).
#pragma once

#include <iosfwd>
#include <nlohmann/json_fwd.hpp>

namespace nlohmann {

// Found by argument-dependent lookup from gtest's printers.
void PrintTo(const json& value, std::ostream* out);
void PrintTo(const ordered_json& value, std::ostream* out);

} // namespace nlohmann
