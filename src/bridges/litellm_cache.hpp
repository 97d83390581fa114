// bridges/litellm_cache.hpp: a local copy of the public model-price and context-window table,
// refreshed about once a day with conditional requests and a throttle that survives restarts.
// The copy lives in <data>/cache; its download follows the user's proxy settings.
#pragma once
#include "pm/result.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pm::net {
class HttpClient;
}

namespace pm::bridges::litellm_cache {

enum class RefreshOutcome { Disabled, Throttled, NotModified, Updated };
std::string_view outcome_name(RefreshOutcome outcome);

struct CacheMeta {
    std::optional<std::string> etag;
    std::uint64_t fetched_at_secs = 0;   // last attempt that reached the download step
};

inline constexpr std::string_view kTableFile = "litellm_model_prices.json";
inline constexpr std::string_view kMetaFile = "litellm_model_prices.json.meta";
inline constexpr std::uint64_t kMaxBodyBytes = 25165824;   // 24 MiB
inline constexpr std::uint64_t kThrottleSecs = 3600;
inline constexpr std::chrono::seconds kFirstDelay{90};
inline constexpr std::chrono::seconds kPeriod{86400};
inline constexpr std::chrono::seconds kRequestTimeout{30};
inline constexpr std::string_view kUserAgent = "pelloMarix/0.4.4";
inline constexpr std::string_view kDefaultTableUrl =
    "https://raw.githubusercontent.com/BerriAI/litellm/main/model_prices_and_context_window.json";

// The table's address: `configured` (the program's PELLOMARIX_MODEL_PRICES_URL, a loopback fake in
// tests) when set and not empty, else the public one.
std::string table_url(const std::optional<std::string>& configured);

// The background task: first refresh after 90 s, then every 24 h (program time), each result
// logged, each download of `url` (table_url) through `client` with the general proxy of the data
// folder's config.json. Runs until the process ends. `data_dir` is the data folder
// (bridges::account_data_dir; none: no home is known).
runtime::TaskHandle start_periodic_refresh(std::shared_ptr<net::HttpClient> client,
                                           std::optional<std::filesystem::path> data_dir, std::string url);
// `client` must outlive the call.
runtime::awaitable<Result<RefreshOutcome>> refresh_once(net::HttpClient& client,
                                                        std::optional<std::filesystem::path> data_dir, std::string url);

// config.json's `liteLLMModelDataRefresh`: off only when it holds false (on without a data folder).
bool is_enabled(const std::optional<std::filesystem::path>& data_dir);
// <data>/cache; "Cannot determine home directory" without a data folder.
Result<std::filesystem::path> cache_dir(const std::optional<std::filesystem::path>& data_dir);
std::optional<CacheMeta> read_meta(const std::filesystem::path& path);
Result<void> write_meta(const std::filesystem::path& path, const CacheMeta& meta);
// Through "<name without its last extension>.tmp" in the same folder and a rename.
Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes);

} // namespace pm::bridges::litellm_cache
