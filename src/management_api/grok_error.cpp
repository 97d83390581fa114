#include "management_api/grok_error.hpp"

#include "pm/json.hpp"
#include "pm/json_read.hpp"

#include <array>
#include <utility>

namespace pm::management_api {
namespace {

constexpr std::array<std::string_view, 12> kGrokCodeNames = {
    "auth_required",    "entitlement_required", "rate_limited",    "network",
    "invalid_response", "login_denied",         "login_expired",   "login_cancelled",
    "login_unavailable", "store_busy",          "store_corrupt",   "internal",
};

} // namespace

std::string_view grok_error_code_name(GrokAuthErrorCode code) {
    return kGrokCodeNames.at(static_cast<std::size_t>(code));
}

std::optional<GrokAuthErrorCode> grok_error_code_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kGrokCodeNames.size(); ++i)
        if (kGrokCodeNames[i] == name) return static_cast<GrokAuthErrorCode>(i);
    return std::nullopt;
}

GrokAuthError GrokAuthError::make(GrokAuthErrorCode code, std::string message) {
    return GrokAuthError{code, std::move(message), std::nullopt, false};
}

GrokAuthError GrokAuthError::http(GrokAuthErrorCode code, std::uint16_t status, std::string message,
                                  bool retryable) {
    return GrokAuthError{code, std::move(message), status, retryable};
}

OrderedJson grok_error_to_json(const GrokAuthError& error) {
    OrderedJson out = OrderedJson::object();
    out["code"] = std::string(grok_error_code_name(error.code));
    out["message"] = error.message;
    if (error.http_status) out["httpStatus"] = *error.http_status;
    out["retryable"] = error.retryable;
    return out;
}

Result<GrokAuthError> grok_error_from_json(const Json& value, std::string_view path) {
    GrokAuthError out;
    auto code = PM_TRY(get_string(value, "code", path));
    auto parsed = grok_error_code_from_name(code);
    if (!parsed) return tl::unexpected(json_path(path, "code") + ": unknown code " + code);
    out.code = *parsed;
    out.message = PM_TRY(get_string(value, "message", path));
    auto status = PM_TRY(get_opt_uint64(value, "httpStatus", path));
    if (status) {
        if (*status > 0xFFFF) return tl::unexpected(json_path(path, "httpStatus") + ": out of range");
        out.http_status = static_cast<std::uint16_t>(*status);
    }
    out.retryable = PM_TRY(get_opt_bool(value, "retryable", path)).value_or(false);
    return out;
}

} // namespace pm::management_api
