// im/bot/provider_commands.hpp: /provider and /model in a private chat. The built-in runtime takes
// its providers and their models from the desktop settings; an external runtime manages its own
// account and lists its models itself, through the chat's session sidecar.
#pragma once
#include "im/bot/commands.hpp"
#include "im/router/runtime_choices.hpp"
#include "pm/json_fwd.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::im::bot {

// `argument` trimmed; empty when none was given.
awaitable<void> command_provider(const CommandScope& scope, std::string argument);
awaitable<void> command_model(const CommandScope& scope, std::string argument);

// The provider list without the legacy "codex-sub" entry, order kept.
std::vector<Json> filter_legacy_provider_command_providers(std::vector<Json> providers);
// The "availableProvidersJson" text as a list; anything but a JSON array is an empty one.
std::vector<Json> parse_provider_list(const std::optional<std::string>& text);
// Only ASCII digits, after at most one "+", fitting 64 bits.
std::optional<std::uint64_t> parse_index_argument(std::string_view argument);
// An id holding "sub" ("sub" itself for three characters).
bool is_subscription_provider(std::string_view id);
// The environment a provider gives a session: its four connection keys, null when missing.
Json provider_env_of(const Json& provider);
// The provider an environment points at: same "baseUrl" (or the first without a text one when the
// environment has none). Null when none matches.
const Json* provider_for_env(const std::vector<Json>& providers, const Json& env);

// The chat's sidecar (started when it runs none), after a runtime drift check.
awaitable<Result<std::uint16_t>> ensure_sidecar_port_for_command(BotContext& ctx, const std::string& session_key,
                                                                  std::string runtime, std::optional<std::string> source);
awaitable<Result<std::vector<RuntimeModelChoice>>> query_runtime_models_from_sidecar(const net::LoopbackClient& client,
                                                                                     std::uint16_t port,
                                                                                     std::string runtime,
                                                                                     std::optional<std::string> source);

} // namespace pm::im::bot
