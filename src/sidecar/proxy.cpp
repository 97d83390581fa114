#include "sidecar/proxy.hpp"

#include "core/logger.hpp"
#include "pm/json.hpp"

#include <mutex>

namespace pm::sidecar {

using core::LogLevel;
using core::unified_log;

namespace {

std::mutex& reader_mutex() {
    static std::mutex m;
    return m;
}
ProxySettingsReader& reader_slot() {
    static ProxySettingsReader reader;
    return reader;
}

std::string_view reason_phrase(int status) {
    switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
    }
}

} // namespace

void set_proxy_settings_reader(ProxySettingsReader reader) {
    std::lock_guard lock(reader_mutex());
    reader_slot() = std::move(reader);
}

nlohmann::json build_proxy_payload() {
    ProxySettingsReader reader;
    {
        std::lock_guard lock(reader_mutex());
        reader = reader_slot();
    }
    auto settings = reader ? reader() : std::nullopt;
    nlohmann::json payload = nlohmann::json::object();
    if (!settings) {
        payload["enabled"] = false;
        payload["scope"] = {{"mode", "all"}};
        return payload;
    }
    payload["enabled"] = settings->enabled && settings->url_buildable;
    payload["host"] = settings->host.value_or("127.0.0.1");
    payload["port"] = settings->port.value_or(7890);
    payload["protocol"] = settings->protocol.value_or("http");
    auto scope = nlohmann::json::parse(settings->normalized_scope_json, nullptr, false);
    payload["scope"] = scope.is_discarded() ? nlohmann::json{{"mode", "all"}} : scope;
    return payload;
}

runtime::awaitable<bool> post_proxy(const net::LoopbackClient& client, std::uint16_t port, const nlohmann::json& payload,
                                    std::chrono::milliseconds timeout) {
    auto reply = co_await client.post(port, "/api/proxy/set", "application/json", payload.dump(), timeout);
    if (!reply) {
        unified_log(LogLevel::Warn, "[proxy-propagate] Port " + std::to_string(port) + " unreachable: " + reply.error());
        co_return false;
    }
    if (reply->status < 200 || reply->status >= 300) {
        std::string status = std::to_string(reply->status);
        if (auto phrase = reason_phrase(reply->status); !phrase.empty()) status += " " + std::string(phrase);
        unified_log(LogLevel::Warn, "[proxy-propagate] Port " + std::to_string(port) + " returned " + status);
        co_return false;
    }
    unified_log(LogLevel::Info, "[proxy-propagate] Updated sidecar on port " + std::to_string(port));
    co_return true;
}

} // namespace pm::sidecar
