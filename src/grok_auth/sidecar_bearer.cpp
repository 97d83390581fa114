/*
 * Adapts the sign-in manager to the credential interface of the management API's bearer route. The
 * source asks the service for its manager on each call and wraps it in a credentials object, which
 * forwards to the free functions on that manager. Both wrappers share ownership of what they
 * forward to, so it outlives them.
 */
#include "grok_auth/sidecar_bearer.hpp"

#include "grok_auth/bearer.hpp"

namespace pm::grok_auth {
namespace {

namespace mapi = management_api;

class SidecarGrokCredentials : public mapi::GrokCredentials {
public:
    explicit SidecarGrokCredentials(std::shared_ptr<GrokAuthManager> manager) : manager_(std::move(manager)) {}

    runtime::awaitable<GrokResult<mapi::GrokBearer>> resolve_bearer_for_sidecar(
        mapi::GrokBearerKind kind, std::optional<std::string> expected_lineage) override {
        // A request that names the version it is recovering from forces a refresh, and that
        // version is passed on too; a request without one takes the unforced path.
        const bool force = kind.recovering_from.has_value();
        PM_CO_TRY(auto bearer, co_await resolve_bearer(*manager_, std::move(expected_lineage), force, kind.recovering_from));
        co_return mapi::GrokBearer{bearer.access_token, bearer.credential_version};
    }

    // The route supplies only text, so the reason becomes the message of an auth_required error.
    runtime::awaitable<GrokResult<void>> quarantine_if_version(std::uint64_t version, std::string reason) override {
        co_return co_await grok_auth::quarantine_if_version(
            *manager_, version, GrokAuthError::make(GrokAuthErrorCode::auth_required, std::move(reason)));
    }

    runtime::awaitable<GrokResult<void>> record_verification_error(GrokAuthError error, std::uint64_t version) override {
        co_return co_await grok_auth::record_verification_error(*manager_, std::move(error), version);
    }

private:
    std::shared_ptr<GrokAuthManager> manager_;
};

class SidecarGrokSource : public mapi::GrokCredentialSource {
public:
    explicit SidecarGrokSource(std::shared_ptr<GrokAuthService> service) : service_(std::move(service)) {}
    GrokResult<std::shared_ptr<mapi::GrokCredentials>> manager() override {
        // A failure to get the manager is returned as it is, before any wrapper is made.
        return std::make_shared<SidecarGrokCredentials>(PM_TRY(service_->manager()));
    }

private:
    std::shared_ptr<GrokAuthService> service_;
};

} // namespace

std::shared_ptr<management_api::GrokCredentialSource> grok_credential_source(std::shared_ptr<GrokAuthService> service) {
    return std::make_shared<SidecarGrokSource>(std::move(service));
}

} // namespace pm::grok_auth
