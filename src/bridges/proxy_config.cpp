// bridges/proxy_config.cpp: reading `proxySettings` and applying it to clients and children.
#include "bridges/proxy_config.hpp"

#include "core/config_io.hpp"
#include "core/logger.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "pm/strings.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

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

struct LogLine {
    LogLevel level;
    std::string text;
};

LogLine cannot_read_line(const std::filesystem::path& path, const std::string& why) {
    return {LogLevel::Warn,
            "[proxy_config] Failed to read config file " + quoted_path(path.string()) + ": " + why + ". Check file permissions."};
}

LogLine invalid_line(const std::filesystem::path& path, const std::string& why) {
    return {LogLevel::Error, "[proxy_config] Invalid JSON in " + quoted_path(path.string()) + ": " + why +
                                 ". Please check the configuration file format."};
}

// What one read of the file gave: the settings, or none and the line that says why. An unchanged
// file gives the same outcome, its line logged again by every call.
struct ProxyRead {
    std::optional<ProxyConfig> settings;
    std::optional<LogLine> line;
    bool keep = true;  // false when the file went away under the read
};

std::optional<ProxyConfig> replay(const ProxyRead& read) {
    if (read.line) unified_log(read.line->level, read.line->text);
    return read.settings;
}

// A file that could not be read: nothing when it is missing, else the line that says why.
ProxyRead failed_read(const std::filesystem::path& path, const core::ConfigReadFailure& failure) {
    ProxyRead out;
    if (failure.missing()) {
        out.keep = false;
    } else if (failure.step == core::ConfigReadFailure::Step::parse) {
        out.line = invalid_line(path, failure.reason);
    } else {
        out.line = cannot_read_line(path, failure.reason);
        out.keep = failure.step != core::ConfigReadFailure::Step::status;
    }
    return out;
}

ProxyRead read_proxy_file(const std::filesystem::path& path, core::ConfigFileStamp& stamp) {
    ProxyRead out;
    core::ConfigReadOptions options;
    options.refuse_duplicate_keys = true;
    options.require_utf8 = true;
    auto root = core::read_config_file(path, options, &stamp);
    if (!root) return failed_read(path, root.error());
    if (!root->is_object() || !root->contains("proxySettings") || root->at("proxySettings").is_null()) return out;
    auto config = parse_proxy_config(root->at("proxySettings"));
    if (!config)
        out.line = invalid_line(path, config.error());
    else
        out.settings = std::move(*config);
    return out;
}

// The last outcome per file, with the stamp of the file it was read from.
class ProxyReadMemo {
public:
    std::optional<ProxyRead> find(const std::string& path, const core::ConfigFileStamp& now) {
        std::lock_guard lock(mutex_);
        auto it = kept_.find(path);
        // A stamp taken soon after a write may miss a second one of the same size: read again.
        if (it == kept_.end() || !it->second.first.still_holds(now)) return std::nullopt;
        return it->second.second;
    }
    void keep(const std::string& path, const core::ConfigFileStamp& stamp, const ProxyRead& read) {
        std::lock_guard lock(mutex_);
        // The program reads one file; only tests name more, each of its own home.
        if (kept_.size() >= kMaxFiles && !kept_.contains(path)) kept_.clear();
        kept_.insert_or_assign(path, std::pair{stamp, read});
    }

private:
    static constexpr std::size_t kMaxFiles = 16;
    std::mutex mutex_;
    std::map<std::string, std::pair<core::ConfigFileStamp, ProxyRead>> kept_;
};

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
    auto path = core::config_json_path(data_dir);
    if (!path) return std::nullopt;
    // Every outbound client and child asks; the file changes when the user saves a setting.
    static ProxyReadMemo memo;
    auto stamp = core::stat_config_file(*path);
    if (!stamp) return replay(failed_read(*path, stamp.error()));
    if (auto kept = memo.find(path->string(), *stamp)) return replay(*kept);
    core::ConfigFileStamp read_stamp;
    auto fresh = read_proxy_file(*path, read_stamp);
    if (fresh.keep) memo.keep(path->string(), read_stamp, fresh);
    return replay(fresh);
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
