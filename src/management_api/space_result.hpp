// management_api/space_result.hpp: the reply of the `/api/space/` routes: {"data","ok":true}, or
// a stable code, the message, and a hint of what to try next (for some codes the exact command).
#pragma once
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"

#include <string>
#include <string_view>

namespace pm::management_api {

// "CODE: message" splits at the first ": " when CODE is made of A-Z, 0-9 and "_"; otherwise the
// code is "SPACE_COMMAND_FAILED" and the message the whole text.
std::pair<std::string, std::string> split_space_error(std::string_view text);
// Keys in ascending order: code, error, ok, suggestedCommand, suggestion.
OrderedJson space_result(const Result<OrderedJson>& outcome);

} // namespace pm::management_api
