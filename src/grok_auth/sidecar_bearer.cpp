#include "grok_auth/sidecar_bearer.hpp"

#include "grok_auth/bearer.hpp"

namespace pm::grok_auth {
namespace {

namespace mapi = management_api;

mapi::GrokAuthError sidecar_error(const GrokAuthError& e) {
    return mapi::GrokAuthError{std::string(grok_error_code_name(e.code)), e.message, e.http_status, e.retryable};
}

GrokAuthError sidecar_error_back(const mapi::GrokAuthError& e) {
    auto code = grok_error_code_from_name(e.code).value_or(GrokAuthErrorCode::internal);
    return GrokAuthError{code, e.message, e.http_status, e.retryable};
}

mapi::GrokResult<void> sidecar_void(GrokResult<void> r) {
    if (!r) return tl::unexpected(sidecar_error(r.error()));
    return {};
}

class SidecarGrokCredentials : public mapi::GrokCredentials {
public:
    explicit SidecarGrokCredentials(std::shared_ptr<GrokAuthManager> manager) : manager_(std::move(manager)) {}

    runtime::awaitable<mapi::GrokResult<mapi::GrokBearer>> resolve_bearer_for_sidecar(
        mapi::GrokBearerKind kind, std::optional<std::string> expected_lineage) override {
        const bool force = kind.recovering_from.has_value();
        auto bearer = co_await resolve_bearer(*manager_, std::move(expected_lineage), force, kind.recovering_from);
        if (!bearer) co_return tl::unexpected(sidecar_error(bearer.error()));
        co_return mapi::GrokBearer{bearer->access_token, bearer->credential_version};
    }

    runtime::awaitable<mapi::GrokResult<void>> quarantine_if_version(std::uint64_t version, std::string reason) override {
        co_return sidecar_void(co_await grok_auth::quarantine_if_version(
            *manager_, version, GrokAuthError::make(GrokAuthErrorCode::auth_required, std::move(reason))));
    }

    runtime::awaitable<mapi::GrokResult<void>> record_verification_error(mapi::GrokAuthError error,
                                                                         std::uint64_t version) override {
        co_return sidecar_void(co_await grok_auth::record_verification_error(*manager_, sidecar_error_back(error), version));
    }

private:
    std::shared_ptr<GrokAuthManager> manager_;
};

class SidecarGrokSource : public mapi::GrokCredentialSource {
public:
    explicit SidecarGrokSource(std::shared_ptr<GrokAuthService> service) : service_(std::move(service)) {}
    mapi::GrokResult<std::shared_ptr<mapi::GrokCredentials>> manager() override {
        auto manager = service_->manager();
        if (!manager) return tl::unexpected(sidecar_error(manager.error()));
        return std::make_shared<SidecarGrokCredentials>(*manager);
    }

private:
    std::shared_ptr<GrokAuthService> service_;
};

} // namespace

std::shared_ptr<management_api::GrokCredentialSource> grok_credential_source(std::shared_ptr<GrokAuthService> service) {
    return std::make_shared<SidecarGrokSource>(std::move(service));
}

} // namespace pm::grok_auth
