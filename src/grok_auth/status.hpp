// grok_auth/status.hpp: the sign-in summary shown to the user (no network) and xAI's model list
// with an execution or verification bearer, one forced refresh after a 401.
#pragma once
#include "grok_auth/manager.hpp"
#include "pm/json_fwd.hpp"
#include <cstdint>
#include <optional>
#include <string>

namespace pm::grok_auth {

struct GrokAuthStatus {
    std::string state;
    bool has_grant = false;
    bool verified = false;
    std::optional<GrokAccountSummary> account;
    std::optional<std::string> verified_at;
    std::optional<GrokAuthError> last_error;
};
GrokAuthStatus grok_status_of(const GrokCredentialStore& store);
// {"state", "hasGrant", "verified", "account"?, "verifiedAt"?, "lastError"?}
OrderedJson grok_status_to_json(const GrokAuthStatus& status);

GrokAuthError classify_inference_status(std::uint16_t status);

runtime::awaitable<GrokResult<Json>> fetch_models(const GrokOauthClient& client, std::string access_token);

struct GrokModelsFailure {
    GrokAuthError error;
    std::optional<std::uint64_t> version;
};
runtime::awaitable<Result<Json, GrokModelsFailure>> fetch_models_with_version(GrokAuthManager& manager,
                                                                               std::optional<std::string> lineage);
// The command's body: the list, recording what went wrong against the bearer's version.
runtime::awaitable<GrokResult<Json>> fetch_models_command(GrokAuthManager& manager);

} // namespace pm::grok_auth
