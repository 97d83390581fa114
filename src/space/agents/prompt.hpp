// space/agents/prompt.hpp: the message a batch of Issue deliveries becomes in the agent's session:
// a system-reminder event the agent reads, then one visible summary line in the UI language.
// Every value from the cloud or the record is bounded and escaped before it is placed.
#pragma once
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pm::desktop {
enum class Locale;
}

namespace pm::space {

struct LocalRegisteredAgent;
struct PendingSpaceDelivery;
struct SpaceDeliveryPackageContext;

// Control characters dropped (tab, line feed and carriage return kept), the first `limit`
// characters kept, and "…" when something that would be kept was cut.
std::string bounded_prompt_value(std::string_view text, std::size_t limit);
std::string escape_prompt_text(std::string_view text);
std::string escape_bounded_prompt_attr(std::string_view text, std::size_t limit);
// "{type} | {id} | {name}" of an assignee or an actor.
std::string identity_summary(const Json& value);

Result<std::string> build_space_issue_delivery_message_for_locale(const LocalRegisteredAgent& agent,
                                                                  const SpaceDeliveryPackageContext& context,
                                                                  std::string_view target_session_id,
                                                                  std::string_view created_at,
                                                                  const std::vector<PendingSpaceDelivery>& deliveries,
                                                                  desktop::Locale locale);

} // namespace pm::space
