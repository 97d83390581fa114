// im/control/group_admission.hpp: the user's decision on a group chat a running channel was added
// to: approve (greet it), reject or remove (drop its buffered history); the list is written back
// to the channel's entry in config.json.
#pragma once
#include "im/model/auto_start.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"

#include <string>

namespace pm::im {

enum class GroupDecision { Approve, Reject, Remove };

// The running agent channel of that id first, else the stand-alone bot; "Bot not running".
runtime::awaitable<Result<void>> decide_group(const ImBackground& ctx, GroupDecision decision, std::string bot_id,
                                              std::string group_id);

} // namespace pm::im
