#include "pm/json.hpp"

template class nlohmann::basic_json<>;
template class nlohmann::basic_json<nlohmann::ordered_map>;
PM_JSON_EXTERN_PARSER(, nlohmann::json)
PM_JSON_EXTERN_PARSER(, nlohmann::ordered_json)
