// management_api/grok_bearer.hpp: what the bearer route asks of the Grok credential store. The
// sign-in folder implements it (grok_auth/sidecar_bearer.hpp) and the application hands it in;
// a server given none uses the signed-out source, which refuses every bearer with
// "auth_required" and records nothing.
#pragma once
#include "management_api/grok_error.hpp"
#include "runtime/runtime.hpp"
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace pm::management_api {

struct GrokBearer {
    std::string access_token;
    std::uint64_t credential_version = 0;
};

// An ordinary request, or the recovery after the provider refused this credential version.
struct GrokBearerKind {
    std::optional<std::uint64_t> recovering_from;
};

class GrokCredentials {
public:
    virtual ~GrokCredentials() = default;
    virtual runtime::awaitable<GrokResult<GrokBearer>> resolve_bearer_for_sidecar(
        GrokBearerKind kind, std::optional<std::string> expected_lineage) = 0;
    virtual runtime::awaitable<GrokResult<void>> quarantine_if_version(std::uint64_t version, std::string reason) = 0;
    virtual runtime::awaitable<GrokResult<void>> record_verification_error(GrokAuthError error,
                                                                           std::uint64_t version) = 0;
};

// The credential manager, or why it cannot be had.
class GrokCredentialSource {
public:
    virtual ~GrokCredentialSource() = default;
    virtual GrokResult<std::shared_ptr<GrokCredentials>> manager() = 0;
};

std::shared_ptr<GrokCredentialSource> signed_out_grok_source();

} // namespace pm::management_api
