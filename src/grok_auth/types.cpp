/*
 * Converts the account summary to JSON and back, and carries a GrokAuthError through the lock
 * service, whose I/O error is a text: lock_io_error packs the record as compact JSON and
 * from_file_lock_error unpacks it.
 */
#include "grok_auth/types.hpp"

#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"

#include <utility>

namespace pm::grok_auth {

OrderedJson grok_account_to_json(const GrokAccountSummary& account) {
    OrderedJson out = OrderedJson::object();
    if (account.email) out["email"] = *account.email;
    if (account.display_name) out["displayName"] = *account.display_name;
    return out;
}

Result<GrokAccountSummary> grok_account_from_json(const Json& value, std::string_view path) {
    GrokAccountSummary out;
    out.email = PM_TRY(get_opt_string(value, "email", path));
    out.display_name = PM_TRY(get_opt_string(value, "displayName", path));
    return out;
}

std::string lock_io_error(const GrokAuthError& error) { return dump_compact(grok_error_to_json(error)); }

GrokAuthError from_file_lock_error(const core::utils::FileLockError& error) {
    using Kind = core::utils::FileLockError::Kind;
    if (error.kind == Kind::Busy)
        return GrokAuthError::make(GrokAuthErrorCode::store_busy, "Grok 登录凭据正在更新，请稍后重试");
    // A text that lock_io_error did not make, such as a plain I/O message, is not a JSON object
    // holding this record, so it ends in the generic internal error below and its wording does not
    // reach the caller.
    if (auto doc = parse_json_strict(error.io_error); doc && doc->is_object()) {
        if (auto record = grok_error_from_json(*doc, "")) return *record;
    }
    return GrokAuthError::make(GrokAuthErrorCode::internal, "无法更新 Grok 登录凭据");
}

} // namespace pm::grok_auth
