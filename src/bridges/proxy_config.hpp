// bridges/proxy_config.hpp: the user's network-proxy setting (config.json `proxySettings`) turned
// into client proxies and child-process environments. Read from disk on every call, never cached;
// loopback hosts are always exempt. `data_dir` is the data folder whose config.json holds the
// setting; none when no home is known, which reads as no setting.
#pragma once
#include "net/proxy_rules.hpp"
#include "pm/result.hpp"
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::core {
struct ChildSpawnOptions;
}
namespace pm::sidecar {
struct SidecarCommand;
}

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
// <data>/config.json's `proxySettings`, or nullopt (logged when the file is unreadable).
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
Result<std::optional<net::ProxySettings>> provider_client_proxy(const std::optional<std::filesystem::path>& data_dir,
                                                                std::string_view provider_id);

// The JSON text of the eight proxy variables this process inherited (keys in byte order).
std::string inherited_proxy_env_json();
// Our own no_proxy / NO_PROXY with the loopback names appended when missing.
std::string inherited_no_proxy_with_localhost();

// A child environment as "KEY=value" entries, edited before the child starts.
class ChildEnv {
public:
    // This process's environment.
    static ChildEnv inherit();
    explicit ChildEnv(std::vector<std::string> entries = {}) : entries_(std::move(entries)) {}
    std::optional<std::string> get(std::string_view key) const;
    void set(std::string_view key, std::string_view value);
    void remove(std::string_view key);
    const std::vector<std::string>& entries() const { return entries_; }
    std::vector<std::string> take() { return std::move(entries_); }

private:
    std::vector<std::string> entries_;
};

// Injects the general-request proxy into a child's environment; true when the configured proxy
// was injected. An invalid setting removes every proxy variable.
bool apply_to_subprocess(const std::optional<std::filesystem::path>& data_dir, ChildEnv& env);
// The same for a spawn whose env is unset (it then starts from this process's environment).
bool apply_to_subprocess(const std::optional<std::filesystem::path>& data_dir, core::ChildSpawnOptions& options);
// The same for a sidecar about to start: the outcome goes into its environment overrides.
bool apply_to_subprocess(const std::optional<std::filesystem::path>& data_dir, sidecar::SidecarCommand& command);

// The scope as written to sidecars: {"mode":"all"} or {"generalRequests"?, "mode":"custom", "providerIds"}.
nlohmann::json proxy_scope_to_json(const ProxyScopeSettings& scope);

} // namespace pm::bridges
