// The routes that serve one sidecar process or the settings: the settings-change notice, the
// admission of the agent runtime's child processes, and the Grok bearer.
#include "core/logger.hpp"
#include "core/runtime_launch_guard.hpp"
#include "management_api/authority.hpp"
#include "management_api/envelope.hpp"
#include "management_api/grok_bearer.hpp"
#include "management_api/routes.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/strings.hpp"

namespace pm::management_api {

using core::LogLevel;
using core::unified_log;
using runtime::awaitable;

namespace {

// ---- Grok seam ----

class SignedOutGrokCredentials final : public GrokCredentials {
public:
    awaitable<GrokResult<GrokBearer>> resolve_bearer_for_sidecar(GrokBearerKind, std::optional<std::string>) override {
        co_return tl::unexpected(GrokAuthError::make(GrokAuthErrorCode::auth_required, "请先登录 Grok 订阅账户"));
    }
    awaitable<GrokResult<void>> quarantine_if_version(std::uint64_t, std::string) override { co_return GrokResult<void>{}; }
    awaitable<GrokResult<void>> record_verification_error(GrokAuthError, std::uint64_t) override {
        co_return GrokResult<void>{};
    }
};

class SignedOutGrokSource final : public GrokCredentialSource {
public:
    GrokResult<std::shared_ptr<GrokCredentials>> manager() override { return credentials_; }

private:
    std::shared_ptr<GrokCredentials> credentials_ = std::make_shared<SignedOutGrokCredentials>();
};

// ---- Request records ----

struct SdkChildAdmissionRequest {
    std::string sidecar_id;
    std::string executable_identity;
};

// The child a request speaks of: its sidecar and its executable, alike in both requests.
Result<void> read_sdk_child(const JsonFields& r, SdkChildAdmissionRequest& in) {
    in.sidecar_id = PM_TRY(r.string("sidecarId"));
    in.executable_identity = PM_TRY(r.string("executableIdentity"));
    return ok();
}

Result<SdkChildAdmissionRequest> admission_request_from_json(const Json& value) {
    JsonFields r(value, "");
    SdkChildAdmissionRequest in;
    PM_TRY_VOID(read_sdk_child(r, in));
    return in;
}

struct SdkChildSettlementRequest : SdkChildAdmissionRequest {
    std::uint64_t admission_epoch = 0;
    std::string outcome;
    std::optional<std::string> error_code;
};

Result<SdkChildSettlementRequest> settlement_request_from_json(const Json& value) {
    JsonFields r(value, "");
    SdkChildSettlementRequest in;
    PM_TRY_VOID(read_sdk_child(r, in));
    in.admission_epoch = PM_TRY(r.uint64("admissionEpoch"));
    in.outcome = PM_TRY(r.string("outcome"));
    in.error_code = PM_TRY(r.opt_string("errorCode"));
    return in;
}

struct ManagementBearerRequest {
    std::string session_id;
    std::optional<std::string> reason;
    std::optional<std::string> purpose;
    std::optional<std::string> expected_lineage;
    std::optional<std::uint64_t> rejected_credential_version;
    std::optional<std::uint16_t> http_status;
};

Result<ManagementBearerRequest> bearer_request_from_json(const Json& value) {
    JsonFields r(value, "");
    ManagementBearerRequest in;
    in.session_id = PM_TRY(r.string("sessionId"));
    in.reason = PM_TRY(r.opt_string("reason"));
    in.purpose = PM_TRY(r.opt_string("purpose"));
    in.expected_lineage = PM_TRY(r.opt_string("expectedLineage"));
    in.rejected_credential_version = PM_TRY(r.opt_uint64("rejectedCredentialVersion"));
    if (auto status = PM_TRY(r.opt_uint64("httpStatus"))) {
        if (*status > 0xFFFF) return error("httpStatus: invalid value: integer `" + std::to_string(*status) +
                                           "`, expected u16");
        in.http_status = static_cast<std::uint16_t>(*status);
    }
    return in;
}

bool is_executable_identity(std::string_view text) {
    if (text.size() != 64) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

GrokAuthError grok_invalid(std::string message) {
    return GrokAuthError::make(GrokAuthErrorCode::invalid_response, std::move(message));
}

net::HttpResponse grok_failure(const GrokAuthError& e) {
    return no_store_json(Json{{"error", Json(grok_error_to_json(e))}, {"ok", false}});
}

} // namespace

std::shared_ptr<GrokCredentialSource> signed_out_grok_source() { return std::make_shared<SignedOutGrokSource>(); }

awaitable<net::HttpResponse> app_config_changed_handler(RouteContext& ctx, net::HttpRequest&) {
    auto app = ctx.services.app_handle ? ctx.services.app_handle() : nullptr;
    if (!app) co_return json_reply(plain_failure("App handle is not initialized"));
    auto emitted = app->emit_all("app:config-changed", OrderedJson(nullptr));
    if (!emitted) {
        unified_log(LogLevel::Warn, "[management] Failed to emit app:config-changed: " + emitted.error());
        co_return json_reply(plain_failure(emitted.error()));
    }
    co_return json_reply(Json{{"ok", true}});
}

awaitable<net::HttpResponse> sdk_child_admit_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto in = read_body<SdkChildAdmissionRequest>(request, admission_request_from_json);
    if (!in) co_return in.error().with_header("Cache-Control", "no-store");
    std::string id(trim_ascii(in->sidecar_id));
    std::string identity(trim_ascii(in->executable_identity));
    if (id.empty() || !is_executable_identity(identity))
        co_return no_store_json(
            coded_failure("invalid_request", "sidecarId and a 64-character executableIdentity are required"));
    if (auto refused = validate_current_sidecar_request(ctx.state, request.headers, id)) co_return no_store_json(*refused);
    auto decision = ctx.services.sdk_children->admit(identity);
    if (!decision.admitted) {
        unified_log(LogLevel::Warn, "[runtime-launch-guard] SDK child admission denied identity=" + identity.substr(0, 8) +
                                        " retry_after_ms=" + std::to_string(decision.retry_after_ms));
    }
    Json out{{"ok", true}, {"admitted", decision.admitted}, {"retryAfterMs", decision.retry_after_ms}};
    out["admissionEpoch"] = decision.admitted ? Json(decision.admission_epoch) : Json(nullptr);
    out["errorCode"] = !decision.admitted && decision.error_code ? Json(*decision.error_code) : Json(nullptr);
    co_return no_store_json(out);
}

awaitable<net::HttpResponse> sdk_child_settle_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto in = read_body<SdkChildSettlementRequest>(request, settlement_request_from_json);
    if (!in) co_return in.error().with_header("Cache-Control", "no-store");
    std::string id(trim_ascii(in->sidecar_id));
    std::string identity(trim_ascii(in->executable_identity));
    if (id.empty() || in->admission_epoch == 0 || !is_executable_identity(identity))
        co_return no_store_json(coded_failure(
            "invalid_request", "sidecarId, admissionEpoch, and a 64-character executableIdentity are required"));
    if (auto refused = validate_current_sidecar_request(ctx.state, request.headers, id)) co_return no_store_json(*refused);
    core::SdkChildOutcome outcome;
    if (in->outcome == "ready") {
        outcome = core::SdkChildOutcome::Ready;
    } else if (in->outcome == "released") {
        outcome = core::SdkChildOutcome::Released;
    } else if (in->outcome == "spawn_denied") {
        const auto& code = in->error_code;
        if (!code || (*code != "EPERM" && *code != "EACCES" && *code != "ENOEXEC"))
            co_return no_store_json(coded_failure("invalid_request", "spawn_denied requires EPERM, EACCES, or ENOEXEC"));
        outcome = core::SdkChildOutcome::SpawnDenied;
    } else {
        co_return no_store_json(coded_failure("invalid_request", "outcome must be ready, spawn_denied, or released"));
    }
    ctx.services.sdk_children->settle(identity, in->admission_epoch, outcome, in->error_code);
    if (outcome == core::SdkChildOutcome::SpawnDenied) {
        unified_log(LogLevel::Warn, "[runtime-launch-guard] SDK child execution denied identity=" + identity.substr(0, 8) +
                                        " code=" + *in->error_code);
    }
    co_return no_store_json(Json{{"ok", true}});
}

awaitable<net::HttpResponse> grok_bearer_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto in = read_body<ManagementBearerRequest>(request, bearer_request_from_json);
    if (!in) co_return in.error().with_header("Cache-Control", "no-store");
    std::string session(trim_ascii(in->session_id));
    if (session.empty()) co_return no_store_json(coded_failure("invalid_request", "sessionId is required"));
    auto generation = request_sidecar_generation(request.headers);
    if (!generation) co_return no_store_json(generation.error());
    auto sidecars = ctx.state.sidecar_state();
    if (!sidecars) co_return no_store_json(coded_failure("management_unavailable", "Sidecar manager is not initialized"));
    const auto live = sidecars->generation_for(session).value_or(std::nullopt);
    if (!live || *live != *generation)
        co_return no_store_json(coded_failure("stale_sidecar", "Sidecar identity is no longer current"));

    const std::string purpose = in->purpose.value_or("execution");
    GrokResult<std::optional<std::string>> lineage = std::optional<std::string>{};
    if (purpose == "verification") {
        if (in->expected_lineage && !trim_ascii(*in->expected_lineage).empty()) lineage = in->expected_lineage;
        else lineage = tl::unexpected(grok_invalid("expectedLineage is required for verification"));
    } else if (purpose != "execution") {
        lineage = tl::unexpected(grok_invalid("Unsupported Grok bearer purpose"));
    }
    auto source = ctx.services.grok ? ctx.services.grok : signed_out_grok_source();
    const std::string reason = in->reason.value_or("request");
    if (reason == "request" || reason == "auth_recovery") {
        GrokBearerKind kind;
        if (reason == "auth_recovery") {
            if (!in->rejected_credential_version)
                co_return grok_failure(grok_invalid("rejectedCredentialVersion is required"));
            kind.recovering_from = in->rejected_credential_version;
        }
        if (!lineage) co_return grok_failure(lineage.error());
        auto manager = source->manager();
        if (!manager) co_return grok_failure(manager.error());
        auto bearer = co_await (*manager)->resolve_bearer_for_sidecar(kind, *lineage);
        if (!bearer) co_return grok_failure(bearer.error());
        co_return no_store_json(
            Json{{"accessToken", bearer->access_token}, {"credentialVersion", bearer->credential_version}, {"ok", true}});
    }
    if (reason == "reject") {
        if (!in->rejected_credential_version) co_return grok_failure(grok_invalid("rejectedCredentialVersion is required"));
        auto manager = source->manager();
        if (!manager) co_return grok_failure(manager.error());
        auto done = co_await (*manager)->quarantine_if_version(*in->rejected_credential_version,
                                                               "Grok 登录已失效，请重新登录");
        if (!done) co_return grok_failure(done.error());
        co_return no_store_json(Json{{"ok", true}});
    }
    if (reason == "report") {
        if (!in->rejected_credential_version || !in->http_status)
            co_return grok_failure(grok_invalid("rejectedCredentialVersion and httpStatus are required"));
        auto manager = source->manager();
        if (!manager) co_return grok_failure(manager.error());
        const std::uint16_t status = *in->http_status;
        std::optional<GrokAuthError> refusal;
        if (status == 403) refusal = GrokAuthError::http(GrokAuthErrorCode::entitlement_required, status, "账号已登录，但当前订阅、地区或模型不可用", false);
        else if (status == 429) refusal = GrokAuthError::http(GrokAuthErrorCode::rate_limited, status, "Grok 请求过多或当前额度不可用，请稍后再试", true);
        else if (status >= 500 && status <= 599) refusal = GrokAuthError::http(GrokAuthErrorCode::network, status, "Grok 服务暂时不可用", true);
        if (refusal) {
            auto done = co_await (*manager)->record_verification_error(*refusal, *in->rejected_credential_version);
            if (!done) co_return grok_failure(done.error());
        }
        co_return no_store_json(Json{{"ok", true}});
    }
    co_return grok_failure(grok_invalid("Unsupported Grok bearer resolution reason"));
}

} // namespace pm::management_api
