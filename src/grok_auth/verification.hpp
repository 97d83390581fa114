// grok_auth/verification.hpp: account verification: one model request through a short-lived
// session sidecar, recorded against the sign-in (lineage) it verified. Every decision after the
// request is made on the store as read again, since it may change while the sidecar works.
#pragma once
#include "grok_auth/manager.hpp"
#include "grok_auth/status.hpp"
#include "sidecar/registry.hpp"
#include <optional>
#include <string>

namespace pm::grok_auth {

struct GrokVerificationResult {
    bool success = false;
    std::string state;
    std::optional<std::string> model;
    std::optional<GrokAccountSummary> account;
    std::optional<GrokAuthError> error;
};
// {"success", "state", "model"?, "account"?, "error"?}
OrderedJson grok_verification_to_json(const GrokVerificationResult& result);

// The first preferred model the list offers, else "grok-4.5".
std::string choose_verification_model(const std::optional<Json>& list);
GrokVerificationResult failed_verification(GrokAuthError error, std::optional<std::string> model);

struct GrokVerificationPlan {
    std::string model;
    std::string lineage;
};
runtime::awaitable<GrokResult<GrokVerificationPlan>> prepare_verification_model(GrokAuthManager& manager);
runtime::awaitable<GrokVerificationResult> finalize_bridge_verification(GrokAuthManager& manager,
                                                                        std::optional<std::string> model,
                                                                        std::string lineage,
                                                                        std::optional<std::string> sidecar_error,
                                                                        bool sidecar_success);
runtime::awaitable<GrokResult<GrokVerificationResult>> verify_account(GrokAuthManager& manager,
                                                                      sidecar::SharedSidecarState sidecars);

} // namespace pm::grok_auth
