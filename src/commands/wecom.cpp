#include "commands/wecom.hpp"

#include "bridges/proxy_config.hpp"
#include "commands/network_probe.hpp"
#include "pm/strings.hpp"
#include "core/logger.hpp"
#include "core/utils/unicode_text.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"

#include <cstdlib>
#include <limits>
#include <unicode/uchar.h>

namespace pm::commands {

using namespace std::chrono_literals;
using core::LogLevel;
using core::unified_log;
using runtime::awaitable;

namespace {

constexpr auto kGenerateTimeout = 15000ms;
constexpr auto kPollTimeout = 10000ms;

// Missing, not an integer, or beyond 64 signed bits: 0.
std::int64_t errcode_of(const Json& body) {
    if (!body.is_object()) return 0;
    auto it = body.find("errcode");
    if (it == body.end()) return 0;
    if (it->is_number_unsigned()) {
        auto value = it->get<std::uint64_t>();
        return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0
                                                                                            : static_cast<std::int64_t>(value);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return 0;
}

std::string errmsg_of(const Json& body) {
    if (body.is_object())
        if (auto it = body.find("errmsg"); it != body.end() && it->is_string()) return it->get<std::string>();
    return "unknown error";
}

// The answer as logged: every `secret` member left out, at any depth.
Json without_secrets(Json value) {
    if (value.is_object()) {
        value.erase("secret");
    }
    if (value.is_object() || value.is_array())
        for (auto& child : value) child = without_secrets(std::move(child));
    return value;
}

Result<net::HttpClientRequest> request_for(const std::optional<std::filesystem::path>& data_dir, std::string url,
                                           std::chrono::milliseconds timeout) {
    auto proxy = PM_TRY(bridges::general_client_proxy(data_dir));
    net::HttpClientRequest request;
    request.url = std::move(url);
    request.total_timeout = timeout;
    request.proxy = std::move(proxy);
    return request;
}

} // namespace

std::string wecom_origin(const std::optional<std::string>& configured) {
    return service_base(configured, "https://work.weixin.qq.com");
}

std::string filter_scode(std::string_view scode) {
    std::string out;
    std::size_t pos = 0;
    while (pos < scode.size()) {
        std::size_t start = pos;
        auto c = static_cast<UChar32>(core::text::decode_at(scode, pos));
        auto type = u_charType(c);
        bool keep = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER ||
                    type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
        if (keep && c != 0xFFFD) out.append(scode.substr(start, pos - start));
    }
    return out;
}

awaitable<Result<WecomQrGenerateResult>> wecom_qr_generate(net::HttpClient& client, std::string origin,
                                                           std::optional<std::filesystem::path> data_dir) {
    auto make_request = [&] { return request_for(data_dir, origin + "/ai/qc/generate?source=brantovo&plat=1", kGenerateTimeout); };
    PM_CO_TRY(auto request, co_await runtime::blocking(make_request));
    auto sending = client.send(std::move(request));
    auto sent = co_await std::move(sending);
    if (!sent) co_return error("WeCom QR generate request failed: " + sent.error());
    auto body = parse_outside_json(sent->body);
    if (!body) co_return error("WeCom QR generate parse failed: " + body.error());
    if (auto code = errcode_of(*body); code != 0)
        co_return error("WeCom QR generate API error " + std::to_string(code) + ": " + errmsg_of(*body));
    const Json* data = json_member(*body, "data");
    if (!data) co_return error(std::string("WeCom QR response missing 'data'"));
    const Json* scode = json_member(*data, "scode");
    if (!scode || !scode->is_string()) co_return error(std::string("WeCom QR response missing 'scode'"));
    const Json* auth_url = json_member(*data, "auth_url");
    if (!auth_url || !auth_url->is_string()) co_return error(std::string("WeCom QR response missing 'auth_url'"));
    WecomQrGenerateResult result{scode->get<std::string>(), auth_url->get<std::string>()};
    unified_log(LogLevel::Info,
                "[wecom-qr] Generated QR code, scode=" + std::string(core::text::first_chars(result.scode, 8)));
    co_return result;
}

awaitable<Result<WecomQrPollResult>> wecom_qr_poll(net::HttpClient& client, std::string origin,
                                                   std::optional<std::filesystem::path> data_dir, std::string scode,
                                                   std::uint32_t poll_index) {
    auto filtered = filter_scode(scode);
    auto make_request = [&] { return request_for(data_dir, origin + "/ai/qc/query_result?scode=" + filtered, kPollTimeout); };
    PM_CO_TRY(auto request, co_await runtime::blocking(make_request));
    auto sending = client.send(std::move(request));
    auto sent = co_await std::move(sending);
    if (!sent) co_return error("WeCom QR poll failed: " + sent.error());
    auto body = parse_outside_json(sent->body);
    if (!body) co_return error("WeCom QR poll parse failed: " + body.error());
    if (auto code = errcode_of(*body); code != 0) {
        auto text = std::to_string(code) + ": " + errmsg_of(*body);
        unified_log(LogLevel::Error, "[wecom-qr] Poll API error " + text);
        co_return error("WeCom QR poll API error " + text);
    }
    const Json* data = json_member(*body, "data");
    const Json* status_value = data ? json_member(*data, "status") : nullptr;
    std::string status = status_value && status_value->is_string() ? status_value->get<std::string>() : "waiting";
    auto index = std::to_string(poll_index);

    if (status == "denied" || status == "expired" || status == "cancelled") {
        unified_log(LogLevel::Info, "[wecom-qr] Poll #" + index + " terminal status: " + status);
        co_return WecomQrPollResult{status, std::nullopt, std::nullopt};
    }
    if (status == "success") {
        const Json* bot_info = json_member(*data, "bot_info");
        const Json* bot_id = bot_info ? json_member(*bot_info, "botid") : nullptr;
        const Json* secret = bot_info ? json_member(*bot_info, "secret") : nullptr;
        if (bot_id && bot_id->is_string() && secret && secret->is_string()) {
            unified_log(LogLevel::Info, "[wecom-qr] QR scan success, bot created (poll #" + index + ")");
            co_return WecomQrPollResult{status, bot_id->get<std::string>(), secret->get<std::string>()};
        }
        unified_log(LogLevel::Error, "[wecom-qr] Poll #" + index + " status=success but bot_info incomplete: " +
                                         dump_compact(without_secrets(*body)));
        co_return error(std::string("WeCom QR scan succeeded but bot_info is incomplete"));
    }
    if (poll_index % 10 == 0)
        unified_log(LogLevel::Info, "[wecom-qr] Poll #" + index + " scode=" +
                                        std::string(core::text::first_chars(filtered, 8)) + " status=" + status);
    co_return WecomQrPollResult{"waiting", std::nullopt, std::nullopt};
}

} // namespace pm::commands
