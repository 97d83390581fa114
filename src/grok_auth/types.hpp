// grok_auth/types.hpp: the failure record of every Grok sign-in operation, the account shown to
// the user, and the round trip of an error through work done under the store's lock directory.
#pragma once
#include "core/utils/file_lock.hpp"
#include "management_api/grok_error.hpp"
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pm::grok_auth {

// The failure record is the bearer route's own (management_api/grok_error.hpp): one definition
// for both sides of the credential interface.
using management_api::grok_error_code_from_name;
using management_api::grok_error_code_name;
using management_api::grok_error_from_json;
using management_api::grok_error_to_json;
using management_api::GrokAuthError;
using management_api::GrokAuthErrorCode;
using management_api::GrokResult;

struct GrokAccountSummary {
    std::optional<std::string> email;
    std::optional<std::string> display_name;
    bool operator==(const GrokAccountSummary&) const = default;
};

// {"email", "displayName"}, each only when present.
OrderedJson grok_account_to_json(const GrokAccountSummary& account);
Result<GrokAccountSummary> grok_account_from_json(const Json& value, std::string_view path);

// Carries an error out of a locked closure as the lock service's I/O error, and back.
std::string lock_io_error(const GrokAuthError& error);
GrokAuthError from_file_lock_error(const core::utils::FileLockError& error);

} // namespace pm::grok_auth
