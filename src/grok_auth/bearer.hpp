// grok_auth/bearer.hpp: whether the stored grant may be handed out, and for what; its refresh
// shortly before expiry (single flight in the process through refresh_lock, across processes
// through the store's lock directory); rejection and the recording of upstream outcomes.
#pragma once
#include "grok_auth/manager.hpp"
#include <cstdint>
#include <optional>
#include <string>

namespace pm::grok_auth {

struct GrokBearerToken {
    std::string access_token;
    std::uint64_t credential_version = 0;
};

// The verification state word of an error code.
std::string_view verification_state_word(GrokAuthErrorCode code);

GrokResult<GrokGrant> usable_grant(const GrokCredentialStore& store);
// No lineage: an execution bearer, which needs a verified account.
GrokResult<GrokGrant> grant_for_purpose(const GrokCredentialStore& store, const std::optional<std::string>& lineage);
// The refresh margin of a grant's lifetime, and whether it is due at `now` (Unix seconds).
std::int64_t refresh_margin(std::int64_t lifetime);
bool refresh_due(const GrokGrant& grant, std::int64_t now);

// One refresh-token grant against the grant's token endpoint; the new grant is not stored.
// Blocks its thread (the request runs on the runtime): call it under the store lock only.
GrokResult<GrokGrant> refresh_grant_blocking(const GrokAuthManager& manager, const GrokGrant& grant);

runtime::awaitable<GrokResult<GrokBearerToken>> resolve_bearer(GrokAuthManager& manager,
                                                               std::optional<std::string> lineage, bool force,
                                                               std::optional<std::uint64_t> rejected);
runtime::awaitable<GrokResult<void>> quarantine_if_version(GrokAuthManager& manager, std::uint64_t version,
                                                           GrokAuthError error);
runtime::awaitable<GrokResult<void>> record_verification_error(GrokAuthManager& manager, GrokAuthError error,
                                                               std::optional<std::uint64_t> version);
runtime::awaitable<GrokResult<bool>> record_verification_success_for_lineage(GrokAuthManager& manager,
                                                                             std::string lineage);
runtime::awaitable<GrokResult<void>> reject_credential(GrokAuthManager& manager, std::uint64_t version);
runtime::awaitable<GrokResult<void>> record_upstream_outcome(GrokAuthManager& manager, std::uint64_t version,
                                                             std::uint16_t status);

} // namespace pm::grok_auth
