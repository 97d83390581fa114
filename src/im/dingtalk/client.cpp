// The adapter's core: construction, the access token, authenticated calls, the dedup cache and
// its file, the bot identity.
#include "im/dingtalk/adapter.hpp"

#include "bridges/proxy_config.hpp"
#include "core/logger.hpp"
#include "core/utils/file_io.hpp"
#include "core/utils/unicode_text.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"

#include <cstdlib>

namespace pm::im::dingtalk {

using core::LogLevel;
using core::unified_log;

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr std::int64_t kTokenMarginSeconds = 300;
constexpr std::int64_t kDefaultTokenLifetime = 7200;
constexpr auto kFailedWriteRetry = std::chrono::seconds(1);

std::uint64_t unix_seconds() {
    auto since = runtime::wall_now().time_since_epoch();
    return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t age(std::uint64_t now, std::uint64_t seen) { return now > seen ? now - seen : 0; }


} // namespace

DingtalkAdapter::DingtalkAdapter(const ImConfig& config, PlatformQueues queues,
                                 std::optional<std::filesystem::path> dedup_path, std::shared_ptr<net::HttpClient> http,
                                 const std::optional<std::filesystem::path>& data_dir, std::string api_base)
    : client_id_(config.dingtalk_client_id.value_or("")),
      client_secret_(config.dingtalk_client_secret.value_or("")),
      robot_code_(client_id_),
      card_template_id_(config.dingtalk_card_template_id),
      dedup_path_(std::move(dedup_path)),
      api_base_(std::move(api_base)),
      http_(std::move(http)),
      queues_(std::move(queues)),
      use_ai_card_(config.dingtalk_use_ai_card.value_or(false)) {
    while (!api_base_.empty() && api_base_.back() == '/') api_base_.pop_back();
    if (!queues_.allowed_users) queues_.allowed_users = make_cell<std::vector<std::string>>();
    proxy_ = bridges::general_client_proxy_or_direct(data_dir, "[dingtalk]");

    if (dedup_path_) {
        dedup_file_ = std::make_shared<DedupFile>(*dedup_path_, "[dingtalk]", kDedupLifetimeSeconds);
        auto text = core::utils::read_file_if_present(*dedup_path_);
        bool loaded = false;
        DedupMap seen_at;
        if (!text) {
            unified_log(LogLevel::Warn, "[dingtalk] Failed to read dedup cache file: " + text.error());
        } else if (*text) {
            if (auto parsed = parse_json(**text); !parsed || !parsed->is_object()) {
                unified_log(LogLevel::Warn, "[dingtalk] Failed to parse dedup cache file: " +
                                                (parsed ? std::string("not a JSON object") : parsed.error()));
            } else {
                bool bad = false;
                for (const auto& [id, seen] : parsed->items()) {
                    if (!seen.is_number_unsigned() && !(seen.is_number_integer() && seen.get<std::int64_t>() >= 0)) {
                        bad = true;
                        break;
                    }
                    seen_at[id] = seen.get<std::uint64_t>();
                }
                if (bad) {
                    unified_log(LogLevel::Warn, "[dingtalk] Failed to parse dedup cache file: values must be unsigned integers");
                    seen_at.clear();
                } else {
                    loaded = true;
                }
            }
        }
        // The ids taken since dedup.json was last written whole.
        for (auto& [id, seen] : dedup_file_->journal_entries()) {
            seen_at[id] = seen;
            loaded = true;
        }
        const auto now = unix_seconds();
        std::size_t dropped = 0;
        for (auto& [id, seen] : seen_at) {
            if (age(now, seen) < kDedupLifetimeSeconds) dedup_cache_.emplace(id, seen);
            else ++dropped;
        }
        if (loaded)
            unified_log(LogLevel::Info, "[dingtalk] Loaded dedup cache from disk: " + std::to_string(dedup_cache_.size()) +
                                            " entries (" + std::to_string(dropped) + " expired)");
    }
    for (const auto& group : config.group_permissions) known_groups_.insert(group.group_id);
}

DingtalkAdapter::~DingtalkAdapter() = default;

std::optional<std::string> DingtalkAdapter::bot_name() const {
    std::lock_guard lock(name_mutex_);
    return bot_name_;
}

net::HttpClientRequest DingtalkAdapter::request_to(std::string method, std::string path) const {
    net::HttpClientRequest request;
    request.method = std::move(method);
    request.url = api_base_ + path;
    request.connect_timeout = kRequestTimeout;
    request.total_timeout = kRequestTimeout;
    request.proxy = proxy_;
    return request;
}

awaitable<Result<std::string>> DingtalkAdapter::get_token() {
    {
        std::lock_guard lock(token_mutex_);
        if (token_cache_ && runtime::now() < token_cache_->expires_at) co_return token_cache_->access_token;
    }
    co_return co_await refresh_token();
}

awaitable<Result<std::string>> DingtalkAdapter::refresh_token() {
    auto guard = co_await refresh_lock_.lock();
    {
        // Whoever held the lock before may have refreshed meanwhile.
        std::lock_guard lock(token_mutex_);
        if (token_cache_ && runtime::now() < token_cache_->expires_at) co_return token_cache_->access_token;
    }
    auto request = request_to("POST", "/v1.0/oauth2/accessToken");
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = dump_compact(Json{{"appKey", client_id_}, {"appSecret", client_secret_}});
    auto reply = co_await http_->send(std::move(request));
    if (!reply) co_return error("Token request failed: " + reply.error());
    if (reply->status < 200 || reply->status > 299) {
        co_return error("Token request HTTP " + net::status_with_reason(reply->status) + ": " + reply->body);
    }
    auto parsed = parse_json(reply->body);
    if (!parsed) co_return error("Token response parse error: " + parsed.error());
    const Json* token = nullptr;
    if (parsed->is_object()) {
        if (auto it = parsed->find("accessToken"); it != parsed->end() && it->is_string()) token = &*it;
    }
    if (!token) co_return error("No accessToken in response: " + reply->body);
    std::int64_t lifetime = kDefaultTokenLifetime;
    if (auto it = parsed->find("expireIn"); it != parsed->end() && json_is_integer(*it)) {
        if (it->is_number_unsigned()) lifetime = static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT32_MAX));
        else if (it->get<std::int64_t>() >= 0) lifetime = it->get<std::int64_t>();
    }
    std::string access_token = token->get<std::string>();
    {
        std::lock_guard lock(token_mutex_);
        token_cache_ = TokenCache{access_token, runtime::now() + std::chrono::seconds(std::max<std::int64_t>(lifetime - kTokenMarginSeconds, 0))};
    }
    unified_log(LogLevel::Info, "[dingtalk] Token refreshed, expires in " + std::to_string(lifetime) + "s");
    co_return access_token;
}

awaitable<Result<Json>> DingtalkAdapter::api_call(std::string method, std::string path, std::optional<Json> body) {
    if (method != "GET" && method != "PUT" && method != "DELETE") method = "POST";
    const std::optional<std::string> payload = body ? std::optional<std::string>(dump_compact(*body)) : std::nullopt;
    for (int attempt = 0;; ++attempt) {
        PM_CO_TRY(auto token, co_await get_token());
        auto request = request_to(method, path);
        request.headers.emplace_back("x-acs-dingtalk-access-token", token);
        if (payload) {
            request.headers.emplace_back("Content-Type", "application/json");
            request.body = *payload;
        }
        auto reply = co_await http_->send(std::move(request));
        if (!reply) co_return error("DingTalk API error: " + reply.error());
        if (reply->status == 401 && attempt == 0) {
            unified_log(LogLevel::Warn, "[dingtalk] Got 401, refreshing token and retrying");
            std::lock_guard lock(token_mutex_);
            token_cache_.reset();
            continue;
        }
        if (reply->status >= 200 && reply->status <= 299) {
            auto parsed = parse_json(reply->body);
            co_return parsed ? std::move(*parsed) : Json::object();
        }
        co_return error("DingTalk API HTTP " + net::status_with_reason(reply->status) + ": " + reply->body);
    }
}

awaitable<Result<std::string>> DingtalkAdapter::get_bot_info() {
    PM_CO_TRY(co_await get_token());
    std::string name = "dingtalk_" + std::string(core::text::first_chars(client_id_, 8));
    std::lock_guard lock(name_mutex_);
    bot_name_ = name;
    co_return name;
}

awaitable<bool> DingtalkAdapter::dedup_check(std::string message_id) {
    const auto now = unix_seconds();
    {
        std::lock_guard lock(dedup_mutex_);
        if (dedup_cache_.size() > kDedupPruneAbove) {
            std::erase_if(dedup_cache_, [&](const auto& entry) { return age(now, entry.second) >= kDedupLifetimeSeconds; });
        }
        if (!dedup_cache_.emplace(message_id, now).second) co_return false;
    }
    // On disk before the frame is acknowledged, so a redelivery after a crash is still refused.
    while (dedup_file_) {
        auto written = co_await runtime::blocking([file = dedup_file_, id = message_id, now] { return file->append(id, now); });
        if (written) break;
        co_await runtime::sleep_for(kFailedWriteRetry);
    }
    co_return true;
}

bool DingtalkAdapter::dedup_seen(const std::string& message_id) const {
    std::lock_guard lock(dedup_mutex_);
    return dedup_cache_.contains(message_id);
}

std::size_t DingtalkAdapter::dedup_size() const {
    std::lock_guard lock(dedup_mutex_);
    return dedup_cache_.size();
}

awaitable<void> DingtalkAdapter::flush_dedup_cache() {
    if (!dedup_file_) co_return;
    auto folded = co_await runtime::blocking([file = dedup_file_] { return file->fold(); });
    if (folded)
        unified_log(LogLevel::Info, "[dingtalk] Dedup cache flushed to disk (" + std::to_string(*folded) + " entries)");
}

} // namespace pm::im::dingtalk
