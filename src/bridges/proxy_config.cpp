// bridges/proxy_config.cpp: reading `proxySettings` and applying it to clients and children.
#include "bridges/proxy_config.hpp"

#include "core/logger.hpp"
#include "core/utils/file_io.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "pm/strings.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>

namespace pm::bridges {
namespace {

using core::LogLevel;
using core::unified_log;

constexpr auto kProxyVars = net::ProxyVariables::kNames;

std::optional<std::string> inherited_text(const net::ProxyVariables& inherited, std::string_view name) {
    auto value = inherited.get(name);
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

std::string quoted_path(const std::string& path) {
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

Result<ProxyScopeSettings> parse_scope(const Json& value) {
    constexpr std::string_view path = "proxySettings.scope";
    PM_TRY_VOID(json_expect_object(value, path));
    auto mode = PM_TRY(get_string(value, "mode", path));
    ProxyScopeSettings scope;
    if (mode == "all") return scope;
    if (mode != "custom") return error(std::string(path) + ".mode: unknown variant `" + mode + "`, expected `all` or `custom`");
    scope.mode = ProxyScopeSettings::Mode::Custom;
    scope.general_requests = PM_TRY(get_opt_bool(value, "generalRequests", path));
    auto presence = PM_TRY(json_presence(value, "providerIds", path));
    if (presence != JsonPresence::absent) scope.provider_ids = PM_TRY(get_string_list(value, "providerIds", path));
    return scope;
}

bool scope_covers_general(const ProxyConfig& settings) {
    auto custom = normalized_proxy_scope(settings);
    return !custom || custom->general_requests;
}

} // namespace

Result<ProxyConfig> parse_proxy_config(const Json& value) {
    constexpr std::string_view path = "proxySettings";
    PM_TRY_VOID(json_expect_object(value, path));
    ProxyConfig config;
    config.enabled = PM_TRY(get_bool(value, "enabled", path));
    config.protocol = PM_TRY(get_opt_string(value, "protocol", path));
    config.host = PM_TRY(get_opt_string(value, "host", path));
    auto port = PM_TRY(get_opt_uint64(value, "port", path));
    if (port) {
        if (*port > 65535) return error("proxySettings.port: " + std::to_string(*port) + " is out of range for u16");
        config.port = static_cast<std::uint16_t>(*port);
    }
    auto scope = PM_TRY(json_presence(value, "scope", path));
    if (scope == JsonPresence::value) config.scope = PM_TRY(parse_scope(value.at("scope")));
    return config;
}

std::optional<ProxyConfig> read_proxy_settings_from_disk(const std::optional<std::filesystem::path>& data_dir) {
    if (!data_dir) return std::nullopt;
    const auto path = *data_dir / "config.json";
    std::error_code missing;
    if (!std::filesystem::exists(path, missing) && !missing) return std::nullopt;
    auto cannot_read = [&](const std::string& why) {
        unified_log(LogLevel::Warn, "[proxy_config] Failed to read config file " + quoted_path(path.string()) + ": " +
                                        why + ". Check file permissions.");
        return std::nullopt;
    };
    // A FIFO in its place must not stop the reader until someone writes to it.
    auto in = core::utils::open_regular_file(path, O_RDONLY);
    if (!in) {
        if (in.error().code == ENOENT) return std::nullopt;
        return cannot_read(in.error().not_regular() ? std::string(core::utils::kNotRegularFileText)
                                                    : std::strerror(in.error().code));
    }
    auto read = core::utils::read_up_to(in->get());
    if (!read) return cannot_read(read.error());
    std::string text = std::move(*read);
    if (!is_valid_utf8(text)) {
        unified_log(LogLevel::Warn, "[proxy_config] Failed to read config file " + quoted_path(path.string()) +
                                        ": stream did not contain valid UTF-8. Check file permissions.");
        return std::nullopt;
    }
    std::string_view body = text;
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    auto invalid = [&](const std::string& why) {
        unified_log(LogLevel::Error, "[proxy_config] Invalid JSON in " + quoted_path(path.string()) + ": " + why +
                                         ". Please check the configuration file format.");
    };
    auto root = parse_json_strict(body);
    if (!root) {
        invalid(root.error());
        return std::nullopt;
    }
    if (!root->is_object() || !root->contains("proxySettings") || root->at("proxySettings").is_null()) return std::nullopt;
    auto config = parse_proxy_config(root->at("proxySettings"));
    if (!config) {
        invalid(config.error());
        return std::nullopt;
    }
    return *config;
}

std::optional<NormalizedCustomScope> normalized_proxy_scope(const ProxyConfig& settings) {
    if (!settings.scope || settings.scope->mode == ProxyScopeSettings::Mode::All) return std::nullopt;
    NormalizedCustomScope out;
    for (const auto& id : settings.scope->provider_ids) {
        std::string trimmed(trim_ascii(id));
        if (trimmed.empty()) continue;
        if (std::find(out.provider_ids.begin(), out.provider_ids.end(), trimmed) != out.provider_ids.end()) continue;
        out.provider_ids.push_back(std::move(trimmed));
    }
    if (out.provider_ids.empty() && !settings.scope->general_requests) {
        unified_log(LogLevel::Warn, "[proxy_config] Empty custom proxy scope found; falling back to all providers");
        return std::nullopt;
    }
    out.general_requests = settings.scope->general_requests.value_or(true);
    return out;
}

std::optional<ProxyConfig> read_proxy_settings_for_general_requests(const std::optional<std::filesystem::path>& data_dir) {
    auto settings = read_proxy_settings_from_disk(data_dir);
    if (!settings || !settings->enabled || !scope_covers_general(*settings)) return std::nullopt;
    return settings;
}

std::optional<ProxyConfig> read_proxy_settings_for_provider(const std::optional<std::filesystem::path>& data_dir,
                                                           std::string_view provider_id) {
    auto settings = read_proxy_settings_from_disk(data_dir);
    if (!settings || !settings->enabled) return std::nullopt;
    std::string id(trim_ascii(provider_id));
    if (id.empty()) return std::nullopt;
    auto custom = normalized_proxy_scope(*settings);
    if (custom && std::find(custom->provider_ids.begin(), custom->provider_ids.end(), id) == custom->provider_ids.end())
        return std::nullopt;
    return settings;
}

Result<std::string> get_proxy_url(const ProxyConfig& settings) {
    std::string protocol = settings.protocol.value_or("http");
    if (protocol != "http" && protocol != "https" && protocol != "socks5")
        return error("Invalid proxy protocol '" + protocol + "'. Supported: http, https, socks5");
    std::uint16_t port = settings.port.value_or(7890);
    if (port == 0) return error("Invalid proxy port: 0. Port must be between 1 and 65535");
    return protocol + "://" + settings.host.value_or("127.0.0.1") + ":" + std::to_string(port);
}

namespace {
Result<std::optional<net::ProxySettings>> client_proxy(const std::optional<ProxyConfig>& settings,
                                                       const std::string& owner) {
    if (!settings) {
        unified_log(LogLevel::Info, "[proxy_config] " + owner + " path=inherited");
        return std::optional<net::ProxySettings>{};
    }
    auto url = PM_TRY(get_proxy_url(*settings));
    unified_log(LogLevel::Info, "[proxy_config] " + owner + " path=brantovo-proxy");
    if (auto checked = net::parse_proxy_url(url); !checked) return error("[proxy_config] Failed to create proxy: " + checked.error());
    return std::optional<net::ProxySettings>(net::ProxySettings{url, std::string(kLoopbackNoProxy)});
}
} // namespace

Result<std::optional<net::ProxySettings>> general_client_proxy(const std::optional<std::filesystem::path>& data_dir) {
    return client_proxy(read_proxy_settings_for_general_requests(data_dir), "owner=general");
}

std::optional<net::ProxySettings> general_client_proxy_or_direct(const std::optional<std::filesystem::path>& data_dir,
                                                                 std::string_view tag,
                                                                 const std::function<std::string(std::string_view)>& shown) {
    auto proxy = general_client_proxy(data_dir);
    if (proxy) return *proxy;
    unified_log(LogLevel::Warn, std::string(tag) + " Failed to build client with proxy: " +
                                    (shown ? shown(proxy.error()) : proxy.error()) + ", falling back to direct");
    return net::ProxySettings{};
}

Result<std::optional<net::ProxySettings>> provider_client_proxy(const std::optional<std::filesystem::path>& data_dir,
                                                                std::string_view provider_id) {
    return client_proxy(read_proxy_settings_for_provider(data_dir, provider_id),
                        "owner=provider providerId=" + std::string(provider_id));
}

std::string inherited_proxy_env_json(const net::ProxyVariables& inherited) {
    Json out = Json::object();   // sorted keys: byte order
    for (auto name : kProxyVars) {
        if (auto value = inherited_text(inherited, name)) out[std::string(name)] = *value;
    }
    return dump_compact(out);
}

std::string inherited_no_proxy_with_localhost(const net::ProxyVariables& inherited) {
    auto own = inherited_text(inherited, "no_proxy");
    if (!own) own = inherited_text(inherited, "NO_PROXY");
    if (!own) return std::string(kLoopbackNoProxy);
    auto trimmed = trim_ascii(*own);
    if (trimmed.empty()) return std::string(kLoopbackNoProxy);
    if (trimmed == "*") return "*";
    std::vector<std::string> entries;
    std::vector<std::string> lowered;
    for (const auto& part : split(trimmed, ',')) {
        auto entry = trim_ascii(part);
        if (entry.empty()) continue;
        entries.emplace_back(entry);
        lowered.push_back(lower_ascii(entry));
    }
    for (const auto& loopback : split(kLoopbackNoProxy, ',')) {
        if (std::find(lowered.begin(), lowered.end(), lower_ascii(loopback)) != lowered.end()) continue;
        entries.push_back(loopback);
        lowered.push_back(lower_ascii(loopback));
    }
    return join(entries, ",");
}

bool apply_to_subprocess(const std::optional<std::filesystem::path>& data_dir, const net::ProxyVariables& inherited,
                         platform::EnvironmentChanges& env) {
    auto settings = read_proxy_settings_for_general_requests(data_dir);
    if (!settings) {
        unified_log(LogLevel::Debug, "[proxy_config] owner=general path=inherited");
        auto no_proxy = inherited_no_proxy_with_localhost(inherited);
        env.set("NO_PROXY", no_proxy);
        env.set("no_proxy", no_proxy);
        return false;
    }
    auto url = get_proxy_url(*settings);
    if (!url) {
        unified_log(LogLevel::Error, "[proxy_config] Invalid proxy configuration: " + url.error() +
                                         ". Please check Settings > General > Network Proxy. Subprocess will start "
                                         "without proxy.");
        for (auto name : kProxyVars) env.remove(name);
        return false;
    }
    unified_log(LogLevel::Info, "[proxy_config] owner=general path=brantovo-proxy");
    for (auto name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) env.set(name, *url);
    env.set("NO_PROXY", kLoopbackNoProxy);
    env.set("no_proxy", kLoopbackNoProxy);
    env.remove("ALL_PROXY");
    env.remove("all_proxy");
    env.set("BRANTOVO_PROXY_INJECTED", "1");
    env.set("BRANTOVO_PROXY_INHERITED_ENV_JSON", inherited_proxy_env_json(inherited));
    return true;
}

Json proxy_scope_to_json(const ProxyScopeSettings& scope) {
    Json out = Json::object();
    if (scope.mode == ProxyScopeSettings::Mode::All) {
        out["mode"] = "all";
        return out;
    }
    out["mode"] = "custom";
    if (scope.general_requests) out["generalRequests"] = *scope.general_requests;
    out["providerIds"] = scope.provider_ids;
    return out;
}

} // namespace pm::bridges
