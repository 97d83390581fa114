// commands/network_probe.hpp: the settings screen's connectivity tests (a typed proxy, a model
// provider's Base URL) and the pass-through fetch of a provider's model list. Probes never fail:
// every outcome is a NetworkProbeResult with a Chinese message for the user.
#pragma once
#include "net/http_client.hpp"
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pm::commands {

struct NetworkProbeResult {
    bool ok = false;
    std::string stage;   // local_proxy, external_http, provider_http
    std::string kind;    // http_reachable, invalid_proxy, proxy_unreachable, timeout, dns_error, ...
    std::string message;
    std::optional<std::string> detail;
    std::optional<std::uint16_t> http_status;
    std::string url;
};

NetworkProbeResult network_probe_result(bool ok, std::string stage, std::string kind, std::string message,
                                        std::optional<std::string> detail, std::optional<std::uint16_t> http_status,
                                        std::string url);

// The address a working proxy must reach: `configured` (the program's
// PELLOMARIX_CONNECTIVITY_CHECK_URL) when set and not empty, else
// https://www.gstatic.com/generate_204.
std::string connectivity_check_url(const std::optional<std::string>& configured);

// One GET of `request` (its URL, proxy and limits set by the caller); any response is success.
runtime::awaitable<NetworkProbeResult> send_probe_request(net::HttpClient& client, net::HttpClientRequest request,
                                                          std::string stage, std::string failure_message);
// timeout, dns_error, tls_error, proxy_error, connect_error, invalid_url or network_error.
std::string classify_request_error(const net::HttpError& error);

// Through the typed proxy to `check_url` (connectivity_check_url).
runtime::awaitable<NetworkProbeResult> probe_proxy(net::HttpClient& client, std::string check_url, std::string protocol,
                                                   std::string host, std::uint16_t port);
// A provider's requests take the provider proxy of `data_dir`'s config.json (none: no home is known).
runtime::awaitable<NetworkProbeResult> probe_provider_network(net::HttpClient& client,
                                                              std::optional<std::filesystem::path> data_dir,
                                                              std::string provider_id, std::string url);

// The provider's JSON answer, unchanged.
runtime::awaitable<Result<Json>> fetch_provider_models(net::HttpClient& client,
                                                       std::optional<std::filesystem::path> data_dir,
                                                       std::string provider_id,
                                                       std::string url, std::string auth_header_name,
                                                       std::string auth_header_value,
                                                       std::optional<std::map<std::string, std::string>> extra_headers);

// Parses a document from outside, refusing nesting deeper than `max_depth` before the parser
// recurses into it.
Result<Json> parse_outside_json(std::string_view text, std::size_t max_depth = 256);

} // namespace pm::commands
