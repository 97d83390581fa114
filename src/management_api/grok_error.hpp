// management_api/grok_error.hpp: the one failure record of every Grok sign-in operation, with its
// JSON form. It lives here, below the sign-in folder, because the bearer route and the credential
// interface it calls (grok_bearer.hpp) report failures with it too.
#pragma once
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pm::management_api {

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

// snake_case: "auth_required", "entitlement_required", ...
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
using GrokResult = Result<T, GrokAuthError>;

// {"code", "message", "httpStatus" (when present), "retryable"}, in that order.
OrderedJson grok_error_to_json(const GrokAuthError& error);
// Unknown keys are skipped; an unknown code is an error. A repeated key is the strict parser's
// business: callers parse with parse_json_strict.
Result<GrokAuthError> grok_error_from_json(const Json& value, std::string_view path);

} // namespace pm::management_api
