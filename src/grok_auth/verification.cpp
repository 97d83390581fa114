/*
 * Checks that a Grok sign-in really works by sending one model request through a sidecar started
 * for that purpose. verify_account drives it: prepare_verification_model picks a model and notes
 * the lineage, the sidecar is asked over local HTTP, and finalize_bridge_verification records the
 * outcome and builds the answer. The lineage ties the steps together: if the store holds another
 * one by the time the reply is in, the outcome is not credited to the new sign-in. Failures before
 * the request come back as an error, later ones as a result whose success is false.
 */
#include "grok_auth/verification.hpp"

#include "bridges/local_http.hpp"
#include "core/utils/file_io.hpp"
#include "grok_auth/bearer.hpp"
#include "grok_auth/projection.hpp"
#include "pm/ids.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "sidecar/session_lifecycle.hpp"

#include <array>

namespace fs = std::filesystem;

namespace pm::grok_auth {
namespace {

// Order is preference: choose_verification_model walks this array in its outer loop, so an earlier
// entry wins wherever it stands in the offered list.
constexpr std::array<const char*, 7> kVerifyPreferred = {
    "grok-4.5",        "grok-build-0.1",           "grok-composer-2.5-fast",       "grok-4.3",
    "grok-4.20-0309-reasoning", "grok-4.20-0309-non-reasoning", "grok-4.20-multi-agent-0309",
};

GrokAuthError verify_changed() {
    return GrokAuthError::make(GrokAuthErrorCode::login_unavailable, "Grok 登录账户已变化，请重新验证");
}

struct VerifySidecarReply {
    bool success = false;
    std::optional<std::string> error;
};

// The last test asks whether either field failed to read, not whether the reply carries an error
// text; that text is passed on as an optional. A body that is no JSON object gives nullopt, which
// verify_account reports as an invalid reply.
std::optional<VerifySidecarReply> verify_parse_reply(std::string_view body) {
    auto doc = parse_json_strict(body);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto success = get_bool(*doc, "success", "");
    auto error = get_opt_string(*doc, "error", "");
    if (!success || !error) return std::nullopt;
    return VerifySidecarReply{*success, *error};
}

} // namespace

OrderedJson grok_verification_to_json(const GrokVerificationResult& r) {
    OrderedJson out = OrderedJson::object();
    out["success"] = r.success;
    out["state"] = r.state;
    if (r.model) out["model"] = *r.model;
    if (r.account) out["account"] = grok_account_to_json(*r.account);
    if (r.error) out["error"] = grok_error_to_json(*r.error);
    return out;
}

// A missing or misshapen list and one without a preferred model all end in the default. With ids
// "other", "grok-4.3" and "grok-build-0.1" the answer is "grok-build-0.1", since it stands before
// "grok-4.3" in the preference array.
std::string choose_verification_model(const std::optional<Json>& list) {
    if (!list || !list->is_object()) return "grok-4.5";
    auto data = list->find("data");
    if (data == list->end() || !data->is_array()) return "grok-4.5";
    std::vector<std::string> ids;
    for (const auto& item : *data)
        if (item.is_object())
            if (auto id = item.find("id"); id != item.end() && id->is_string()) ids.push_back(id->get<std::string>());
    for (const char* preferred : kVerifyPreferred)
        for (const auto& id : ids)
            if (id == preferred) return id;
    return "grok-4.5";
}

GrokVerificationResult failed_verification(GrokAuthError error, std::optional<std::string> model) {
    GrokVerificationResult out;
    // The state word comes from error.code, so it is taken before the error is moved into the
    // result.
    out.state = std::string(verification_state_word(error.code));
    out.model = std::move(model);
    out.error = std::move(error);
    return out;
}

runtime::awaitable<GrokResult<GrokVerificationPlan>> prepare_verification_model(GrokAuthManager& manager) {
    PM_CO_TRY(auto store, co_await manager.load_store_safely());
    const auto grant = PM_CO_TRY(usable_grant(store));
    auto list = co_await fetch_models_with_version(manager, grant.lineage);
    if (list) co_return GrokVerificationPlan{choose_verification_model(*list), grant.lineage};
    const auto& failure = list.error();
    // Only these two codes end the attempt, because they concern the sign-in itself. Any other
    // listing failure goes on with the default model and leaves the verdict to the verification
    // request. The outcome of recording is dropped so that the caller gets the listing error
    // either way.
    if (failure.error.code == GrokAuthErrorCode::auth_required ||
        failure.error.code == GrokAuthErrorCode::entitlement_required) {
        (void)co_await record_verification_error(manager, failure.error, failure.version);
        co_return tl::unexpected(failure.error);
    }
    co_return GrokVerificationPlan{choose_verification_model(std::nullopt), grant.lineage};
}

// Reads the store several times on purpose: before recording, after recording for the status, and
// once more to confirm the lineage. A value kept from an earlier read could belong to a sign-in
// that has since been replaced.
runtime::awaitable<GrokVerificationResult> finalize_bridge_verification(GrokAuthManager& manager,
                                                                        std::optional<std::string> model,
                                                                        std::string lineage,
                                                                        std::optional<std::string> sidecar_error,
                                                                        bool sidecar_success) {
    auto first = co_await manager.load_store_safely();
    if (!first) co_return failed_verification(first.error(), model);
    if (!first->grant || first->grant->lineage != lineage) co_return failed_verification(verify_changed(), model);
    if (sidecar_success) {
        auto matched = co_await record_verification_success_for_lineage(manager, lineage);
        // Two layers: a missing value means the recording itself failed, while a false inside it
        // means the lineage no longer matched and nothing may be claimed for this account.
        if (!matched) co_return failed_verification(matched.error(), model);
        if (!*matched) co_return failed_verification(verify_changed(), model);
        if (auto projected = co_await persist_provider_projection(manager.data_dir(), manager.app()); !projected)
            co_return failed_verification(projected.error(), model);
    } else {
        // These states already name a precise cause, so the generic invalid_response must not
        // overwrite them. An empty state equals none of the four words and is therefore recorded
        // over.
        const auto& state = first->verification_state;
        bool specific = state == "rate_limited" || state == "entitlement_required" || state == "auth_required" ||
                        state == "network_error";
        if (!specific)
            (void)co_await record_verification_error(
                manager,
                GrokAuthError::make(GrokAuthErrorCode::invalid_response, sidecar_error.value_or("Grok 验证请求失败")),
                first->grant->credential_version);
    }
    // The status must come from a read made after the writes above. The read that follows it then
    // checks the lineage again, so a status is not reported for an account that was swapped in
    // meanwhile.
    auto fresh = co_await manager.load_store_safely();
    if (!fresh) co_return failed_verification(fresh.error(), model);
    const auto status = grok_status_of(*fresh);
    auto second = co_await manager.load_store_safely();
    if (!second) co_return failed_verification(second.error(), model);
    if (!second->grant || second->grant->lineage != lineage) co_return failed_verification(verify_changed(), model);

    GrokVerificationResult result;
    // Both must agree: the sidecar's word alone is not enough if the store does not show the
    // account as verified, and a verified store does not hide a failed request.
    result.success = sidecar_success && status.verified;
    result.state = status.state;
    result.model = model;
    result.account = status.account;
    if (!result.success)
        result.error = status.last_error.value_or(GrokAuthError::make(
            GrokAuthErrorCode::invalid_response, sidecar_error.value_or("Grok Responses 请求未完成验证，请重试")));
    {
        // The session map is shared, so it is read and changed under its lock. Only an active
        // session of this lineage gets the outcome; one that has already ended keeps its own.
        auto sessions = co_await manager.login_sessions_lock.lock();
        auto it = manager.login_sessions.find(lineage);
        if (it != manager.login_sessions.end() && it->second.active()) {
            it->second.status = result.success ? "succeeded" : "error";
            it->second.account = result.account;
            it->second.error = result.error;
            it->second.finished_at = grok_unix_now();
        }
    }
    co_return result;
}

runtime::awaitable<GrokResult<GrokVerificationResult>> verify_account(GrokAuthManager& manager,
                                                                      sidecar::SharedSidecarState sidecars) {
    PM_CO_TRY(auto plan, co_await prepare_verification_model(manager));
    // A fresh id for each run keeps parallel verifications on separate sessions. The owner is
    // built from the same id, and both are needed again to release the sidecar.
    const std::string session_id = uuid_v4();
    const auto owner = sidecar::SidecarOwner::background_completion("grok-verify:" + session_id);
    const fs::path workspace = manager.data_dir() / "verification-workspace";
    bool made = false;
    try {
        made = co_await runtime::blocking([workspace] {
            std::error_code ec;
            // Creating the folders is not taken as proof that the path is a directory. The
            // error_code form makes a failed check answer false instead of throwing.
            return core::utils::create_private_folders(workspace).has_value() && fs::is_directory(workspace, ec);
        });
    } catch (...) {
        co_return tl::unexpected(GrokAuthError::make(GrokAuthErrorCode::internal, "启动 Grok 验证 Sidecar 失败"));
    }
    if (!made) co_return tl::unexpected(GrokAuthError::make(GrokAuthErrorCode::internal, "无法创建 Grok 验证目录"));
    if (!sidecars) co_return tl::unexpected(GrokAuthError::make(GrokAuthErrorCode::internal, "Grok 验证运行时暂不可用"));
    auto ensured = co_await sidecar::ensure_session_sidecar_with_lifecycle(sidecars, session_id, workspace.string(), owner);
    if (!ensured) co_return tl::unexpected(GrokAuthError::make(GrokAuthErrorCode::internal, "Grok 验证运行时暂不可用"));

    OrderedJson body = OrderedJson::object();
    body["model"] = plan.model;
    body["verificationLineage"] = plan.lineage;
    auto client = bridges::local_http::json_client(std::chrono::seconds(60));
    auto reply = co_await client.request(ensured->port, "POST", "/api/grok/verify",
                                         {{"Content-Type", "application/json"}}, dump_compact(body));
    std::optional<std::string> text;
    bool success = false;
    if (!reply) {
        text = "无法连接 Grok 验证运行时";
    } else if (auto parsed = verify_parse_reply(reply->body)) {
        success = parsed->success;
        text = parsed->error;
    } else {
        text = "Grok 验证运行时返回了无效结果";
    }
    // The session is released whatever the reply was, and before the outcome is recorded. A failed
    // release is swallowed so that it cannot replace the verification result.
    try {
        co_await runtime::blocking([sidecars, session_id, owner] {
            (void)sidecar::release_session_sidecar(*sidecars, session_id, owner);
        });
    } catch (...) {
    }
    co_return co_await finalize_bridge_verification(manager, plan.model, plan.lineage, text, success);
}

} // namespace pm::grok_auth
