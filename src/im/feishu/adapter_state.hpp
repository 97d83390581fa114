// im/feishu/adapter_state.hpp: the adapter's state, shared by the folder's .cpp files only.
#pragma once
#include "im/adapter/dedup_file.hpp"
#include "im/feishu/adapter.hpp"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace pm::im::feishu {

struct FeishuAdapter::Impl {
    std::string app_id;
    std::string app_secret;
    std::shared_ptr<net::HttpClient> client;
    std::optional<net::ProxySettings> proxy;  // the user's proxy for general requests, if any
    std::function<runtime::Clock::time_point()> now;

    runtime::AsyncRwLock token_lock;
    std::optional<TokenCache> token_cache;
    runtime::AsyncMutex token_refresh_lock;

    std::shared_ptr<ChannelInbox> inbox;
    SharedCellPtr<std::vector<std::string>> allowed_users;

    runtime::AsyncRwLock identity_lock;
    std::optional<std::string> bot_name;
    std::optional<std::string> bot_open_id;

    runtime::AsyncMutex dedup_lock;
    std::unordered_map<std::string, std::uint64_t> dedup_cache;
    std::shared_ptr<DedupFile> dedup_file;  // none: no dedup.json

    std::shared_ptr<runtime::Channel<ApprovalCallback>> approval_tx;
    std::shared_ptr<runtime::Channel<QuestionCallback>> question_tx;
    std::shared_ptr<runtime::Channel<GroupEvent>> group_event_tx;

    runtime::AsyncMutex user_name_lock;
    std::unordered_map<std::string, std::pair<std::string, runtime::Clock::time_point>> user_name_cache;

    runtime::AsyncMutex known_groups_lock;
    std::set<std::string> known_group_ids;

    // A request with the adapter's time-out and proxy.
    net::HttpClientRequest request(std::string method, std::string url) const {
        net::HttpClientRequest r;
        r.method = std::move(method);
        r.url = std::move(url);
        r.total_timeout = std::chrono::seconds(30);
        r.proxy = proxy;
        return r;
    }
};

// Wall-clock seconds since the epoch (runtime::wall_now), 0 before it.
std::uint64_t wall_seconds();
// Reads `code` as a signed 64-bit integer; missing, fractional, non-numeric or too large is -1.
std::int64_t envelope_code(const Json& reply);
// `msg` when it is a text, else "unknown".
std::string envelope_msg(const Json& reply);
// The text `data.message_id` of a send reply, if any.
std::optional<std::string> reply_message_id(const Json& reply);
// `value` as one path segment (or query value): everything but the unreserved characters escaped.
std::string path_segment(std::string_view value);

} // namespace pm::im::feishu
