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

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace pm::im::dingtalk {

using core::LogLevel;
using core::unified_log;

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr std::int64_t kTokenMarginSeconds = 300;
constexpr std::int64_t kDefaultTokenLifetime = 7200;

std::uint64_t unix_seconds() {
    auto since = runtime::wall_now().time_since_epoch();
    return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t unix_millis() {
    auto since = runtime::wall_now().time_since_epoch();
    return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t age(std::uint64_t now, std::uint64_t seen) { return now > seen ? now - seen : 0; }


} // namespace

// One writer per channel: a snapshot handed in while a save runs replaces the one still waiting,
// and the final flush waits for the save in progress, so dedup.json only ever gets a whole map.
class DedupWriter : public std::enable_shared_from_this<DedupWriter> {
public:
    explicit DedupWriter(std::filesystem::path path) : path_(std::move(path)) {}

    void submit(DedupMap snapshot) {
        {
            std::lock_guard lock(mutex_);
            waiting_ = std::move(snapshot);
            if (running_) return;
            running_ = true;
        }
        runtime::spawn(
            [](std::shared_ptr<DedupWriter> self) -> awaitable<void> {
                co_await runtime::blocking([self] { self->drain(); });
            }(shared_from_this()),
            "dingtalk-dedup-writer");
    }

    // Blocking: waits for a running save, then writes `snapshot` itself.
    void save_now(const DedupMap& snapshot) {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] { return !running_; });
        waiting_.reset();
        running_ = true;
        lock.unlock();
        save_dedup_cache_to_disk(path_, snapshot);
        lock.lock();
        running_ = false;
        idle_.notify_all();
    }

private:
    void drain() {
        std::unique_lock lock(mutex_);
        while (waiting_) {
            DedupMap next = std::move(*waiting_);
            waiting_.reset();
            lock.unlock();
            save_dedup_cache_to_disk(path_, next);
            lock.lock();
        }
        running_ = false;
        idle_.notify_all();
    }

    std::filesystem::path path_;
    std::mutex mutex_;
    std::condition_variable idle_;
    std::optional<DedupMap> waiting_;
    bool running_ = false;
};

void save_dedup_cache_to_disk(const std::filesystem::path& path, const DedupMap& entries) {
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    auto temporary = path;
    temporary.replace_extension("json.tmp.dedup");
    const std::string text = dump_compact(Json(entries));
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) {
            unified_log(LogLevel::Warn, "[dingtalk] Failed to write dedup cache tmp: " +
                                            std::error_code(errno, std::generic_category()).message());
            return;
        }
    }
    std::filesystem::rename(temporary, path, ec);
    if (ec) unified_log(LogLevel::Warn, "[dingtalk] Failed to rename dedup cache: " + ec.message());
}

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
        dedup_writer_ = std::make_shared<DedupWriter>(*dedup_path_);
        auto text = core::utils::read_file_if_present(*dedup_path_);
        if (!text) {
            unified_log(LogLevel::Warn, "[dingtalk] Failed to read dedup cache file: " + text.error());
        } else if (*text) {
            if (auto parsed = parse_json(**text); !parsed || !parsed->is_object()) {
                unified_log(LogLevel::Warn, "[dingtalk] Failed to parse dedup cache file: " +
                                                (parsed ? std::string("not a JSON object") : parsed.error()));
            } else {
                const auto now = unix_seconds();
                std::size_t dropped = 0;
                DedupMap kept;
                bool bad = false;
                for (const auto& [id, seen] : parsed->items()) {
                    if (!seen.is_number_unsigned() && !(seen.is_number_integer() && seen.get<std::int64_t>() >= 0)) {
                        bad = true;
                        break;
                    }
                    auto when = seen.get<std::uint64_t>();
                    if (age(now, when) < kDedupLifetimeSeconds) kept[id] = when;
                    else ++dropped;
                }
                if (bad) {
                    unified_log(LogLevel::Warn, "[dingtalk] Failed to parse dedup cache file: values must be unsigned integers");
                } else {
                    unified_log(LogLevel::Info, "[dingtalk] Loaded dedup cache from disk: " + std::to_string(kept.size()) +
                                                    " entries (" + std::to_string(dropped) + " expired)");
                    dedup_cache_ = std::move(kept);
                }
            }
        }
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
        if (dedup_cache_.contains(message_id)) co_return false;
        dedup_cache_.emplace(std::move(message_id), now);
    }
    if (dedup_writer_) {
        const auto now_ms = unix_millis();
        const auto last = last_dedup_flush_ms_.load(std::memory_order_relaxed);
        if ((now_ms > last ? now_ms - last : 0) >= kDedupFlushSpacingMs) {
            last_dedup_flush_ms_.store(now_ms, std::memory_order_relaxed);
            DedupMap snapshot;
            {
                std::lock_guard lock(dedup_mutex_);
                snapshot = dedup_cache_;
            }
            dedup_writer_->submit(std::move(snapshot));
        }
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

awaitable<void> DingtalkAdapter::final_dedup_flush() {
    if (!dedup_writer_) co_return;
    DedupMap snapshot;
    {
        std::lock_guard lock(dedup_mutex_);
        snapshot = dedup_cache_;
    }
    const auto count = snapshot.size();
    co_await runtime::blocking([writer = dedup_writer_, snapshot = std::move(snapshot)] { writer->save_now(snapshot); });
    unified_log(LogLevel::Info, "[dingtalk] Dedup cache flushed to disk (" + std::to_string(count) + " entries)");
}

} // namespace pm::im::dingtalk
