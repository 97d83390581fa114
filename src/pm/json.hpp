// pm/json.hpp: the JSON library for .cpp files. Headers include "pm/json_fwd.hpp" (or <nlohmann/json_fwd.hpp>) only.
#pragma once
#include "pm/json_fwd.hpp"
#include <nlohmann/json.hpp>

// Instantiated once in pm/json.cpp, so each file that uses JSON does not compile it again.
extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
