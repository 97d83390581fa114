// grok_auth/types.hpp: the one failure record of every Grok sign-in operation, the account shown
// to the user, and the round trip of an error through work done under the store's lock directory.
#pragma once
#include "core/utils/file_lock.hpp"
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pm::grok_auth {

// The order is fixed: the ordinal is the position.
enum class GrokAuthErrorCode {
    auth_required,
    entitlement_required,
    rate_limited,
    network,
    invalid_response,
    login_denied,
    login_expired,
    login_cancelled,
    login_unavailable,
    store_busy,
    store_corrupt,
    internal,
};

std::string_view grok_error_code_name(GrokAuthErrorCode code);
std::optional<GrokAuthErrorCode> grok_error_code_from_name(std::string_view name);

struct GrokAuthError {
    GrokAuthErrorCode code = GrokAuthErrorCode::internal;
    std::string message;
    std::optional<std::uint16_t> http_status;
    bool retryable = false;

    static GrokAuthError make(GrokAuthErrorCode code, std::string message);
    static GrokAuthError http(GrokAuthErrorCode code, std::uint16_t status, std::string message, bool retryable);
    // The text form is the message alone.
    const std::string& text() const { return message; }
    bool operator==(const GrokAuthError&) const = default;
};

template <class T>
using GrokResult = tl::expected<T, GrokAuthError>;

struct GrokAccountSummary {
    std::optional<std::string> email;
    std::optional<std::string> display_name;
    bool operator==(const GrokAccountSummary&) const = default;
};

// {"code", "message", "httpStatus" (when present), "retryable"}, in that order.
OrderedJson grok_error_to_json(const GrokAuthError& error);
// Unknown keys are skipped; an unknown code is an error. A repeated key is the strict parser's
// business: callers parse with parse_json_strict.
Result<GrokAuthError> grok_error_from_json(const Json& value, std::string_view path);
// {"email", "displayName"}, each only when present.
OrderedJson grok_account_to_json(const GrokAccountSummary& account);
Result<GrokAccountSummary> grok_account_from_json(const Json& value, std::string_view path);

// Carries an error out of a locked closure as the lock service's I/O error, and back.
std::string lock_io_error(const GrokAuthError& error);
GrokAuthError from_file_lock_error(const core::utils::FileLockError& error);

} // namespace pm::grok_auth
