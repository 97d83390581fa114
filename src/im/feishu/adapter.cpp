// im/feishu/adapter.cpp: creation, the tenant token, the authorised REST call and the bot's
// identity.
#include "im/feishu/adapter.hpp"

#include "bridges/proxy_config.hpp"
#include "core/logger.hpp"
#include "core/utils/file_io.hpp"
#include "im/feishu/adapter_state.hpp"
#include "net/http_types.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "pm/strings.hpp"

#include <cstdlib>
#include <limits>

namespace pm::im::feishu {

using core::LogLevel;
using core::unified_log;

namespace {

constexpr std::uint64_t kTokenMarginSeconds = 600;
constexpr std::uint64_t kDefaultTokenLifetime = 7200;

// dedup.json, then the ids taken since it was last written whole (its journal) over it.
std::unordered_map<std::string, std::uint64_t> load_dedup_cache(const std::optional<std::filesystem::path>& path,
                                                                const DedupFile* file) {
    std::unordered_map<std::string, std::uint64_t> cache;
    if (!path) return cache;
    bool loaded = false;
    // Opened as a regular file only, so a FIFO in its place cannot stop the channel's start.
    auto text = core::utils::read_file_if_present(*path);
    if (!text) {
        unified_log(LogLevel::Warn, "[feishu] Failed to read dedup cache file: " + path->string() + ": " + text.error());
    } else if (*text) {
        auto parsed = parse_json(**text);
        std::string problem;
        if (!parsed) {
            problem = parsed.error();
        } else if (!parsed->is_object()) {
            problem = "not a JSON object";
        } else {
            for (const auto& [id, value] : parsed->items()) {
                if (!value.is_number_unsigned()) {
                    problem = "value of " + id + " is not an unsigned integer";
                    break;
                }
                cache.emplace(id, value.get<std::uint64_t>());
            }
        }
        if (!problem.empty()) {
            unified_log(LogLevel::Warn, "[feishu] Failed to parse dedup cache file: " + problem);
            cache.clear();
        } else {
            loaded = true;
        }
    }
    if (file) {
        for (auto& [id, seen] : file->journal_entries()) {
            cache[id] = seen;
            loaded = true;
        }
    }
    if (!loaded) return cache;
    const std::uint64_t now = wall_seconds();
    std::size_t expired = 0;
    for (auto it = cache.begin(); it != cache.end();) {
        const std::uint64_t age = now > it->second ? now - it->second : 0;
        if (age >= kDedupLifetimeSeconds) {
            it = cache.erase(it);
            ++expired;
        } else {
            ++it;
        }
    }
    unified_log(LogLevel::Info, "[feishu] Loaded dedup cache from disk: " + std::to_string(cache.size()) +
                                    " entries (" + std::to_string(expired) + " expired)");
    return cache;
}

std::string http_method(const std::string& method) {
    if (method == "GET" || method == "PUT" || method == "PATCH" || method == "DELETE") return method;
    return "POST";
}

} // namespace

std::uint64_t wall_seconds() {
    auto since = runtime::wall_now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::int64_t envelope_code(const Json& reply) {
    if (!reply.is_object()) return -1;
    auto it = reply.find("code");
    if (it == reply.end()) return -1;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return -1;
        return static_cast<std::int64_t>(v);
    }
    return -1;
}

std::string envelope_msg(const Json& reply) {
    if (reply.is_object()) {
        auto it = reply.find("msg");
        if (it != reply.end() && it->is_string()) return it->get<std::string>();
    }
    return "unknown";
}

std::optional<std::string> reply_message_id(const Json& reply) {
    if (!reply.is_object()) return std::nullopt;
    auto data = reply.find("data");
    if (data == reply.end() || !data->is_object()) return std::nullopt;
    auto id = data->find("message_id");
    if (id == data->end() || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
}

std::string path_segment(std::string_view value) { return net::percent_encode_path_segment(value); }

FeishuAdapter::FeishuAdapter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FeishuAdapter::~FeishuAdapter() = default;

std::shared_ptr<FeishuAdapter> FeishuAdapter::create(const ImConfig& config, FeishuAdapterOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->client = std::move(options.client);
    auto proxy = bridges::general_client_proxy(options.data_dir);
    if (!proxy) {
        unified_log(LogLevel::Warn, "[feishu] Failed to build client with proxy: " + proxy.error() + ", falling back to direct");
    } else {
        impl->proxy = *proxy;
    }
    if (options.dedup_path) impl->dedup_file = std::make_shared<DedupFile>(*options.dedup_path, "[feishu]", kDedupLifetimeSeconds);
    impl->dedup_cache = load_dedup_cache(options.dedup_path, impl->dedup_file.get());
    for (const auto& entry : config.group_permissions) impl->known_group_ids.insert(entry.group_id);
    impl->app_id = config.feishu_app_id.value_or("");
    impl->app_secret = config.feishu_app_secret.value_or("");
    impl->inbox = std::move(options.inbox);
    impl->approval_tx = std::move(options.approval_tx);
    impl->question_tx = std::move(options.question_tx);
    impl->group_event_tx = std::move(options.group_event_tx);
    impl->allowed_users = options.allowed_users ? std::move(options.allowed_users) : make_cell<std::vector<std::string>>();
    impl->now = options.now ? std::move(options.now) : std::function<runtime::Clock::time_point()>(&runtime::now);
    auto adapter = std::make_shared<FeishuAdapter>(std::move(impl));
    adapter->host_ = service_base(options.host, kDefaultHost);
    while (!adapter->host_.empty() && adapter->host_.back() == '/') adapter->host_.pop_back();
    adapter->api_base_ = adapter->host_ + "/open-apis";
    return adapter;
}

awaitable<Result<std::string>> FeishuAdapter::get_token() {
    auto& s = *impl_;
    {
        auto read = co_await s.token_lock.read();
        if (s.token_cache && s.now() < s.token_cache->expires_at) co_return s.token_cache->token;
    }
    auto refresh = co_await s.token_refresh_lock.lock();
    {
        auto read = co_await s.token_lock.read();
        if (s.token_cache && s.now() < s.token_cache->expires_at) co_return s.token_cache->token;
    }
    auto request = s.request("POST", api_base_ + "/auth/v3/tenant_access_token/internal");
    request.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    request.body = dump_compact(Json{{"app_id", s.app_id}, {"app_secret", s.app_secret}});
    auto response = co_await s.client->send(std::move(request));
    if (!response) co_return error("Token request failed: " + response.error());
    if (response->status < 200 || response->status > 299) {
        co_return error("Token request HTTP " + net::status_with_reason(response->status) + ": " + response->body);
    }
    auto reply = parse_json(response->body);
    if (!reply) co_return error("Token response parse error: " + reply.error());
    const auto code = envelope_code(*reply);
    if (code != 0) co_return error("Token request error code " + std::to_string(code) + ": " + envelope_msg(*reply));
    auto token = reply->is_object() ? reply->find("tenant_access_token") : reply->end();
    if (!reply->is_object() || token == reply->end() || !token->is_string()) {
        co_return error("No tenant_access_token in response");
    }
    std::uint64_t expire = kDefaultTokenLifetime;
    if (auto it = reply->find("expire"); it != reply->end() && it->is_number_unsigned()) expire = it->get<std::uint64_t>();
    const std::uint64_t usable = expire > kTokenMarginSeconds ? expire - kTokenMarginSeconds : 0;
    // Lifetimes beyond a century are held to one, so the instant stays representable.
    const auto lifetime = std::chrono::seconds(std::min<std::uint64_t>(usable, 100ull * 365 * 86400));
    std::string value = token->get<std::string>();
    {
        auto write = co_await s.token_lock.write();
        s.token_cache = TokenCache{value, s.now() + lifetime};
    }
    unified_log(LogLevel::Info, "[feishu] Token refreshed, expires in " + std::to_string(expire) + "s");
    co_return value;
}

awaitable<void> FeishuAdapter::invalidate_token() {
    auto write = co_await impl_->token_lock.write();
    impl_->token_cache.reset();
}

awaitable<Result<Json>> FeishuAdapter::api_call(std::string method, std::string path, std::optional<Json> body) {
    auto& s = *impl_;
    const std::string chosen = http_method(method);
    for (int attempt = 0;; ++attempt) {
        PM_CO_TRY(auto token, co_await get_token());
        auto request = s.request(chosen, api_base_ + path);
        request.headers.emplace_back("Authorization", "Bearer " + token);
        if (body) {
            request.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
            request.body = dump_compact(*body);
        }
        auto response = co_await s.client->send(std::move(request));
        if (!response) co_return error("Feishu API error: " + response.error());
        if (response->status == 401 && attempt == 0) {
            unified_log(LogLevel::Warn, "[feishu] Got 401, refreshing token and retrying");
            co_await invalidate_token();
            continue;
        }
        auto reply = parse_json(response->body);
        if (!reply) co_return error("API response parse error: " + reply.error());
        const auto code = envelope_code(*reply);
        if (code == 0) co_return std::move(*reply);
        if ((code == 99991661 || code == 99991663) && attempt == 0) {
            unified_log(LogLevel::Warn, "[feishu] Token invalid (code " + std::to_string(code) + "), refreshing");
            co_await invalidate_token();
            continue;
        }
        co_return error("Feishu API error code " + std::to_string(code) + ": " + envelope_msg(*reply));
    }
}

awaitable<Result<std::string>> FeishuAdapter::get_bot_info() {
    PM_CO_TRY(auto reply, co_await api_call("GET", "/bot/v3/info", std::nullopt));
    std::string name = "Feishu Bot";
    std::optional<std::string> open_id;
    if (auto bot = reply.find("bot"); bot != reply.end() && bot->is_object()) {
        if (auto it = bot->find("app_name"); it != bot->end() && it->is_string()) name = it->get<std::string>();
        if (auto it = bot->find("open_id"); it != bot->end() && it->is_string()) open_id = it->get<std::string>();
    }
    {
        auto write = co_await impl_->identity_lock.write();
        impl_->bot_name = name;
        if (open_id) impl_->bot_open_id = open_id;
    }
    unified_log(LogLevel::Info, "[feishu] Bot open_id: " + open_id.value_or(""));
    co_return name;
}

awaitable<std::optional<std::string>> FeishuAdapter::bot_name() {
    auto read = co_await impl_->identity_lock.read();
    co_return impl_->bot_name;
}

awaitable<std::optional<std::string>> FeishuAdapter::bot_open_id() {
    auto read = co_await impl_->identity_lock.read();
    co_return impl_->bot_open_id;
}

} // namespace pm::im::feishu
