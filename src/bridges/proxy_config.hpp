// bridges/proxy_config.hpp: the user's network-proxy setting (config.json `proxySettings`) turned
// into client proxies and child-process environments. Every call looks at the file (one stat);
// it is read again only when it changed (device, inode, size, modification or change time), so a
// saved setting takes effect at the next client or child. Loopback hosts are always exempt.
// `data_dir` is the data folder whose config.json holds the setting; none when no home is known,
// which reads as no setting.
#pragma once
#include "net/proxy_rules.hpp"
#include "platform/spawn.hpp"
#include "pm/result.hpp"
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::bridges {

// The no-proxy list of every proxied client and injected child environment.
inline constexpr std::string_view kLoopbackNoProxy =
    "localhost,localhost.localdomain,127.0.0.1,127.0.0.0/8,::1,[::1]";

struct ProxyScopeSettings {
    enum class Mode { All, Custom } mode = Mode::All;
    std::optional<bool> general_requests;      // custom only; unset counts as true
    std::vector<std::string> provider_ids;     // custom only
};

struct ProxyConfig {
    bool enabled = false;
    std::optional<std::string> protocol;       // "http" when absent
    std::optional<std::string> host;           // "127.0.0.1" when absent
    std::optional<std::uint16_t> port;         // 7890 when absent
    std::optional<ProxyScopeSettings> scope;   // all when absent
};

// The scope every decision uses: nullopt means all; a custom scope has trimmed, unique ids and a
// resolved general-requests flag.
struct NormalizedCustomScope {
    bool general_requests = true;
    std::vector<std::string> provider_ids;
};

// Decodes the `proxySettings` value (strict: wrong types, missing `enabled`, bad scope fail).
Result<ProxyConfig> parse_proxy_config(const nlohmann::json& value);
// <data>/config.json's `proxySettings`, or nullopt (logged when the file is unreadable or invalid,
// again on every call while it stays so). The outcome is kept per file, behind a lock, until the
// file changes; one read within 2 s of the file's last change is not kept (a file system with
// whole-second times would not show a second change within that second).
std::optional<ProxyConfig> read_proxy_settings_from_disk(const std::optional<std::filesystem::path>& data_dir);
std::optional<ProxyConfig> read_proxy_settings_for_general_requests(const std::optional<std::filesystem::path>& data_dir);
std::optional<ProxyConfig> read_proxy_settings_for_provider(const std::optional<std::filesystem::path>& data_dir,
                                                           std::string_view provider_id);
std::optional<NormalizedCustomScope> normalized_proxy_scope(const ProxyConfig& settings);
// "<protocol>://<host>:<port>" or the protocol / port error text.
Result<std::string> get_proxy_url(const ProxyConfig& settings);

// What a client builder applies: nullopt leaves the client's default discovery (this process's
// proxy environment) on; a value is the only proxy, with the loopback exemption list.
Result<std::optional<net::ProxySettings>> general_client_proxy(const std::optional<std::filesystem::path>& data_dir);
// The same for a chat platform's client, which goes direct when the proxy cannot be built:
// "<tag> Failed to build client with proxy: <why>, falling back to direct" is logged, `why`
// passed through `shown` when given (a client's redaction of its secrets).
std::optional<net::ProxySettings> general_client_proxy_or_direct(
    const std::optional<std::filesystem::path>& data_dir, std::string_view tag,
    const std::function<std::string(std::string_view)>& shown = nullptr);
Result<std::optional<net::ProxySettings>> provider_client_proxy(const std::optional<std::filesystem::path>& data_dir,
                                                                std::string_view provider_id);

// `inherited` below is the proxy variables the program was started with (its children inherit
// them); a value that is not UTF-8 text counts as unset.
// The JSON text of the eight proxy variables (keys in byte order).
std::string inherited_proxy_env_json(const net::ProxyVariables& inherited);
// The inherited no_proxy / NO_PROXY with the loopback names appended when missing.
std::string inherited_no_proxy_with_localhost(const net::ProxyVariables& inherited);

// Injects the general-request proxy into the changes a child's environment gets; true when the
// configured proxy was injected. An invalid setting removes every proxy variable.
bool apply_to_subprocess(const std::optional<std::filesystem::path>& data_dir, const net::ProxyVariables& inherited,
                         platform::EnvironmentChanges& env);

// The scope as written to sidecars: {"mode":"all"} or {"generalRequests"?, "mode":"custom", "providerIds"}.
nlohmann::json proxy_scope_to_json(const ProxyScopeSettings& scope);

} // namespace pm::bridges
