// pm/json_fwd.hpp: the JSON type names for headers, without the library's bulk.
#pragma once
#include <nlohmann/json_fwd.hpp>

namespace pm {
using Json = nlohmann::json;               // objects keep keys sorted
using OrderedJson = nlohmann::ordered_json; // objects keep insertion order
} // namespace pm
