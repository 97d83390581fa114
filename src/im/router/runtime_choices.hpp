// im/router/runtime_choices.hpp: the agent runtimes a chat channel can run on, as the chat
// commands and the channel start-up share them: display names, the models and permission modes
// offered when the runtime cannot be asked, the runtime configuration object's string members,
// and pushing a changed configuration to the sidecars a channel already runs. Also the two
// running-channel maps, made empty at start.
#pragma once
#include "im/model/running.hpp"
#include "im/model/types.hpp"
#include "im/router/session_router.hpp"
#include "pm/json_fwd.hpp"
#include "runtime/runtime.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::im {

AgentStatePtr create_agent_state();
ImBotStatePtr create_im_bot_state();

// "Claude Code CLI", "Gemini CLI", "Codex", and the built-in SDK's name for anything else.
std::string runtime_display_name(std::string_view runtime_type);

// "/api/runtime/models?type=<type>", with "&source=<source or system-cli>" for codex only. The
// texts go in as they are: both come from our own vocabulary.
std::string runtime_models_target(std::string_view runtime_type, const std::optional<std::string>& source);
// The same on "http://127.0.0.1:<port>".
std::string runtime_models_url(std::uint16_t port, std::string_view runtime_type,
                               const std::optional<std::string>& source);

// A model /model offers: the id sent to the runtime, its shown name, whether it is the default.
struct RuntimeModelChoice {
    std::string value;
    std::string display_name;
    bool is_default = false;
    bool operator==(const RuntimeModelChoice&) const = default;
};
// The sidecar's reply to the model list: each "models" element with a string "value".
std::vector<RuntimeModelChoice> runtime_models_from_reply(const Json& reply);
// Claude Code's aliases (the default first); nothing for the other runtimes.
std::vector<RuntimeModelChoice> fallback_runtime_models(std::string_view runtime_type);

// A permission mode /mode offers.
struct RuntimePermissionChoice {
    std::string id;
    std::string label;
    std::string description;
    bool operator==(const RuntimePermissionChoice&) const = default;
};
std::vector<RuntimePermissionChoice> runtime_permission_choices(std::string_view runtime_type);

// The member when the configuration is an object and the member a non-empty string.
std::optional<std::string> runtime_config_string(const std::optional<JsonValue>& config, std::string_view key);
// Always an object: the configuration's members (none when it is no object), with `key` set to a
// non-empty `text` or removed.
JsonValue runtime_config_with_string(std::optional<JsonValue> config, std::string_view key,
                                     const std::optional<std::string>& text);

// POSTs {"runtime", "runtimeConfig"} to "/api/runtime/config" of every sidecar the router's
// sessions are bound to, one after the other; each port's failure is a Warn line, never an error.
// The router's lock is held only to copy its client and ports.
awaitable<void> sync_runtime_config_to_sidecars(std::string runtime_type, JsonValue config, SessionRouterHandle router);

} // namespace pm::im
