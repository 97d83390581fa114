// commands/wecom.hpp: creating a WeCom bot by QR code. The WeCom onboarding service hands out a
// session code and an authorisation URL, then reports how the session stands; the backend keeps
// no state between calls.
#pragma once
#include "net/http_client.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pm::commands {

struct WecomQrGenerateResult {
    std::string scode;
    std::string auth_url;
};

struct WecomQrPollResult {
    std::string status;                 // waiting, success, denied, expired, cancelled
    std::optional<std::string> bot_id;  // success only
    std::optional<std::string> secret;  // success only
};

// The onboarding service's origin: `configured` (the program's PELLOMARIX_WECOM_ORIGIN) when set
// and not empty, else https://work.weixin.qq.com; without a trailing slash.
std::string wecom_origin(const std::optional<std::string>& configured);

// Both requests go to `origin` (wecom_origin) and take the general proxy of `data_dir`'s
// config.json (none: no home is known).
runtime::awaitable<Result<WecomQrGenerateResult>> wecom_qr_generate(net::HttpClient& client, std::string origin,
                                                                    std::optional<std::filesystem::path> data_dir);
// `poll_index` is the caller's count of polls, used only in log lines.
runtime::awaitable<Result<WecomQrPollResult>> wecom_qr_poll(net::HttpClient& client, std::string origin,
                                                            std::optional<std::filesystem::path> data_dir,
                                                            std::string scode, std::uint32_t poll_index);

// The letters and digits of any script, nothing else.
std::string filter_scode(std::string_view scode);

} // namespace pm::commands
