// core/utils/system_reminder.hpp: recognises the leading <system-reminder> blocks that the
// program injects into agent messages, so memory jobs and search see only the user's text.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace pm::core::utils {

// Tag name of the first inner element of the leading block (a view into `text`), if any.
std::optional<std::string_view> leading_system_reminder_kind(std::string_view text);
// `text` without its leading reminder blocks (at most eight), trimmed; unchanged when it has none.
std::string strip_leading_system_reminder(std::string_view text);

} // namespace pm::core::utils
