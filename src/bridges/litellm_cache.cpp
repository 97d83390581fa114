// bridges/litellm_cache.cpp: the refresh task, its throttle and the conditional download.
#include "bridges/litellm_cache.hpp"

#include "bridges/proxy_config.hpp"
#include "core/config_io.hpp"
#include "core/logger.hpp"
#include "core/utils/bom.hpp"
#include "core/utils/file_io.hpp"
#include "net/http_client.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"

#include <cstdlib>
#include <memory>

namespace pm::bridges::litellm_cache {

namespace fs = std::filesystem;
using core::LogLevel;
using core::unified_log;
using runtime::awaitable;

namespace {

std::uint64_t now_secs() {
    auto since = runtime::wall_now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// What the client's callbacks saw; they run inside the request and are done once send ends.
struct Download {
    int status = 0;
    net::Headers headers;
    bool refused_status = false;
    std::optional<std::uint64_t> oversize_length;
    bool oversize_body = false;
    std::string body;
};

awaitable<Result<RefreshOutcome>> fetch_and_store(net::HttpClient& client, std::optional<fs::path> data_dir, fs::path dir,
                                                  std::string url, std::optional<std::string> etag, std::uint64_t now) {
    auto table = dir / kTableFile;
    auto meta_path = dir / kMetaFile;
    auto read_proxy = [&] { return general_client_proxy(data_dir); };
    PM_CO_TRY(auto proxy, co_await runtime::blocking(read_proxy));

    net::HttpClientRequest request;
    request.url = std::move(url);
    request.total_timeout = kRequestTimeout;
    request.headers.emplace_back("User-Agent", std::string(kUserAgent));
    if (proxy) request.proxy = *proxy;
    auto table_exists = [&] {
        std::error_code ec;
        return fs::exists(table, ec);
    };
    if (etag) {
        if (co_await runtime::blocking(table_exists)) request.headers.emplace_back("If-None-Match", *etag);
    }

    auto download = std::make_shared<Download>();
    request.on_head = [download](int status, const net::Headers& headers) {
        download->status = status;
        download->headers = headers;
        if (status == 304) return true;
        if (status < 200 || status >= 300) {
            download->refused_status = true;
            return false;
        }
        if (auto length = net::find_header(headers, "Content-Length")) {
            char* end = nullptr;
            auto value = std::strtoull(length->c_str(), &end, 10);
            if (end && *end == '\0' && !length->empty() && value > kMaxBodyBytes) {
                download->oversize_length = value;
                return false;
            }
        }
        return true;
    };
    request.on_body_chunk = [download](std::string_view chunk) {
        if (download->body.size() + chunk.size() > kMaxBodyBytes) {
            download->oversize_body = true;
            return false;
        }
        download->body.append(chunk);
        return true;
    };

    auto sending = client.send(std::move(request));
    auto sent = co_await std::move(sending);
    const std::string limit = std::to_string(kMaxBodyBytes);
    if (download->refused_status) co_return error("upstream HTTP " + net::status_with_reason(download->status));
    if (download->oversize_length)
        co_return error("oversize body: content-length " + std::to_string(*download->oversize_length) + " > " + limit);
    if (download->oversize_body) co_return error("oversize body: exceeds " + limit + " bytes");
    if (!sent) {
        if (download->status != 0) co_return error("read body failed: " + sent.error());
        co_return error("request failed: " + sent.error());
    }

    if (download->status == 304) {
        auto write = [&] { return write_meta(meta_path, CacheMeta{etag, now}); };
        PM_CO_TRY_VOID(co_await runtime::blocking(write));
        co_return RefreshOutcome::NotModified;
    }

    std::optional<std::string> new_etag;
    if (auto value = net::find_header(download->headers, "ETag"); value && net::is_printable_header_value(*value)) new_etag = *value;

    auto check_and_store = [&]() -> Result<void> {
        if (auto checked = parse_json(download->body); !checked)
            return error("upstream returned non-JSON: " + checked.error());
        PM_TRY_VOID(write_atomic(table, download->body));
        return write_meta(meta_path, CacheMeta{new_etag, now});
    };
    PM_CO_TRY_VOID(co_await runtime::blocking(check_and_store));
    unified_log(LogLevel::Info, "[litellm] cache updated (" + std::to_string(download->body.size()) + " bytes)");
    co_return RefreshOutcome::Updated;
}

awaitable<void> periodic_refresh(std::shared_ptr<net::HttpClient> client, std::optional<fs::path> data_dir,
                                 std::string url) {
    co_await runtime::sleep_for(kFirstDelay);
    for (;;) {
        auto outcome = co_await refresh_once(*client, data_dir, url);
        if (outcome) unified_log(LogLevel::Info, "[litellm] refresh: " + std::string(outcome_name(*outcome)));
        else unified_log(LogLevel::Warn, "[litellm] refresh failed: " + outcome.error());
        co_await runtime::sleep_for(kPeriod);
    }
}

} // namespace

std::string_view outcome_name(RefreshOutcome outcome) {
    switch (outcome) {
    case RefreshOutcome::Disabled: return "Disabled";
    case RefreshOutcome::Throttled: return "Throttled";
    case RefreshOutcome::NotModified: return "NotModified";
    case RefreshOutcome::Updated: return "Updated";
    }
    return "Unknown";
}

std::string table_url(const std::optional<std::string>& configured) {
    if (configured && !configured->empty()) return *configured;
    return std::string(kDefaultTableUrl);
}

bool is_enabled(const std::optional<fs::path>& data_dir) {
    if (!data_dir) return true;
    core::ConfigReadOptions options;
    options.skip_every_bom = true;
    auto parsed = core::read_config_file(core::config_json_path(*data_dir), options);
    if (!parsed || !parsed->is_object()) return true;
    const Json& config = *parsed;
    auto it = config.find("liteLLMModelDataRefresh");
    return it == config.end() || !it->is_boolean() || it->get<bool>();
}

Result<fs::path> cache_dir(const std::optional<fs::path>& data_dir) {
    if (!data_dir) return error("Cannot determine home directory");
    return *data_dir / "cache";
}

std::optional<CacheMeta> read_meta(const fs::path& path) {
    auto text = core::utils::read_whole_file(path);
    if (!text) return std::nullopt;
    auto parsed = parse_json(core::utils::strip_every_bom(*text));
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& value = *parsed;
    CacheMeta meta;
    if (auto it = value.find("etag"); it != value.end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        meta.etag = it->get<std::string>();
    }
    if (auto it = value.find("fetched_at_secs"); it != value.end()) {
        if (!it->is_number_unsigned()) return std::nullopt;
        meta.fetched_at_secs = it->get<std::uint64_t>();
    }
    return meta;
}

Result<void> write_meta(const fs::path& path, const CacheMeta& meta) {
    OrderedJson value = OrderedJson::object();
    value["etag"] = json_or_null<OrderedJson>(meta.etag);
    value["fetched_at_secs"] = meta.fetched_at_secs;
    return write_atomic(path, dump_compact(value));
}

Result<void> write_atomic(const fs::path& path, std::string_view bytes) {
    if (auto written = core::utils::replace_file(path, bytes, {.mode = 0600}); !written)
        return error(written.error().told("write tmp failed: ", "rename failed: "));
    return ok();
}

awaitable<Result<RefreshOutcome>> refresh_once(net::HttpClient& client, std::optional<fs::path> data_dir, std::string url) {
    auto enabled = [&] { return is_enabled(data_dir); };
    if (!co_await runtime::blocking(enabled)) co_return RefreshOutcome::Disabled;
    PM_CO_TRY(auto dir, cache_dir(data_dir));
    auto prepare = [&]() -> Result<std::optional<CacheMeta>> {
        if (auto made = core::utils::create_private_folders(dir); !made)
            return error("create cache dir failed: " + made.error().reason());
        return read_meta(dir / kMetaFile);
    };
    PM_CO_TRY(auto meta, co_await runtime::blocking(prepare));
    auto now = now_secs();
    if (meta && meta->fetched_at_secs != 0) {
        auto elapsed = now > meta->fetched_at_secs ? now - meta->fetched_at_secs : 0;
        if (elapsed < kThrottleSecs) co_return RefreshOutcome::Throttled;
    }
    std::optional<std::string> etag = meta ? meta->etag : std::nullopt;
    auto fetch = fetch_and_store(client, data_dir, dir, std::move(url), etag, now);
    auto fetched = co_await std::move(fetch);
    if (!fetched) {
        auto write = [&] { (void)write_meta(dir / kMetaFile, CacheMeta{etag, now}); };
        co_await runtime::blocking(write);
        co_return error(fetched.error());
    }
    co_return *fetched;
}

runtime::TaskHandle start_periodic_refresh(std::shared_ptr<net::HttpClient> client, std::optional<fs::path> data_dir,
                                           std::string url) {
    return runtime::spawn(periodic_refresh(std::move(client), std::move(data_dir), std::move(url)), "litellm-refresh");
}

} // namespace pm::bridges::litellm_cache
