/*
 * Checks for a newer version, downloads and installs it in the background, and tells the front end
 * when a restart is due. The background task and the manual command share
 * check_and_download_silently, where an atomic flag admits one run at a time and
 * downloaded_version remembers what is already installed and waiting for the restart. A run builds
 * a session with the proxy settings, checks, compares versions, downloads with throttled progress
 * events and installs. test_update_connectivity stands apart: it fetches the feed with the general
 * HTTP client and reports what came back, without changing any update state.
 */
#include "desktop/updater.hpp"

#include "bridges/proxy_config.hpp"
#include "core/logger.hpp"
#include "desktop/desktop_state.hpp"
#include "ipc/registry.hpp"
#include "net/http_client.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "pm/strings.hpp"
#include "shell/shell.hpp"
#include "shell/updater.hpp"

#include <vector>

namespace pm::desktop {

using core::LogLevel;
using core::unified_log;

namespace {

// 5 MiB, the spacing of progress events when the total size is unknown.
constexpr std::uint64_t kProgressBytesStep = 5'242'880;
constexpr std::size_t kPreviewBytes = 800;

// Splits a version at its dots after dropping leading "v"s: "v1.10.2" gives 1, 10, 2. A piece that
// parse_decimal rejects is left out, not counted as 0, so the numbers after it move up one place.
std::vector<std::uint64_t> version_numbers(std::string_view text) {
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    std::vector<std::uint64_t> numbers;
    while (true) {
        // Without a further dot, find gives npos and substr takes the whole rest, so the last
        // piece is handled before the loop ends.
        auto dot = text.find('.');
        auto piece = text.substr(0, dot);
        auto digits = piece;
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        if (auto value = parse_decimal(digits)) numbers.push_back(*value);
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return numbers;
}

// A failed send is ignored, and the update carries on regardless.
void emit_version(DesktopState& state, const char* event, const std::string& version) {
    (void)state.events()->emit_all(event, OrderedJson{{"version", version}});
}

void emit_update_ready(DesktopState& state, const std::string& version) {
    unified_log(LogLevel::Info, "[Updater] Update v" + version + " is ready; notifying frontend");
    if (auto sent = state.events()->emit_all("updater:ready-to-restart", OrderedJson{{"version", version}}); !sent)
        unified_log(LogLevel::Error, "[Updater] Failed to emit ready event: " + sent.error());
}

// Fills the target into the endpoint, replacing the first placeholder only. The result serves the
// log and the connectivity test; the update session gets its target through UpdaterOptions
// instead. Without an updater the address is empty.
std::string feed_url(DesktopState& state) {
    std::string endpoint = state.updater ? state.updater->endpoint() : std::string();
    constexpr std::string_view kPlaceholder = "{{target}}";
    if (auto at = endpoint.find(kPlaceholder); at != std::string::npos)
        endpoint.replace(at, kPlaceholder.size(), state.update_target);
    return endpoint;
}

// The preview ends on a character boundary at or before byte 800.
std::string preview_of(const std::string& body) {
    return body.substr(0, utf8_floor(body, kPreviewBytes));
}

// Clears the in-progress flag on every way out, cancellation included.
struct InProgressRelease {
    DesktopState* state;
    // The pointer stays valid because the coroutine's own shared_ptr parameter is destroyed after
    // its locals.
    ~InProgressRelease() { state->update_in_progress.store(false); }
};

} // namespace

// Compares number by number, not as text, so 1.10.0 is greater than 1.9.9. The shorter version is
// padded with zeros: 1.2 and 1.2.0 are equal, and neither is greater.
bool is_version_greater(std::string_view a, std::string_view b) {
    auto x = version_numbers(a), y = version_numbers(b);
    for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
        auto p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
        if (p != q) return p > q;
    }
    return false;
}

void to_json(nlohmann::ordered_json& j, const DownloadProgress& progress) {
    j = nlohmann::ordered_json::object();
    j["downloaded"] = progress.downloaded;
    // Unknown values are sent as null, so all three keys are present in each event.
    j["total"] = progress.total ? nlohmann::ordered_json(*progress.total) : nlohmann::ordered_json(nullptr);
    j["percent"] = progress.percent ? nlohmann::ordered_json(*progress.percent) : nlohmann::ordered_json(nullptr);
}

// Adds a chunk to the running total and decides whether it deserves an event and a log line, so
// that a download in many small chunks does not flood the front end.
ProgressThrottle::Step ProgressThrottle::on_chunk(std::uint64_t chunk, std::optional<std::uint64_t> total) {
    Step step;
    // fetch_add returns the value before the addition, so the chunk is added once more to get the
    // total that includes it.
    auto downloaded = downloaded_.fetch_add(chunk, std::memory_order_acq_rel) + chunk;
    // A total of 0 is treated as unknown, which also keeps the division below away from zero.
    if (total && *total == 0) total.reset();
    if (total) {
        double ratio = static_cast<double>(downloaded) / static_cast<double>(*total) * 100.0;
        // Capped at 100 in case more bytes arrive than announced. The cast rounds down, so 99.9 is
        // still 99.
        auto percent = static_cast<std::uint32_t>(std::min(ratio, 100.0));
        auto last = last_percent_.load(std::memory_order_acquire);
        // An event needs a gain of two points, or the first arrival at 100, so that a step from 99
        // to 100 is not lost. After an event at 48, 49 is silent and 50 is sent.
        if (percent >= last + 2 || (percent == 100 && last != 100)) {
            last_percent_.store(percent, std::memory_order_release);
            step.event = DownloadProgress{downloaded, total, percent};
            // Logs when a quarter is crossed: from 48 to 50 the quotient goes from 1 to 2, from 50
            // to 52 it stays 2.
            step.log = percent / 25 > last / 25;
        }
    } else if (downloaded / kProgressBytesStep > (downloaded - chunk) / kProgressBytesStep) {
        step.event = DownloadProgress{downloaded, std::nullopt, std::nullopt};
    }
    return step;
}

// Reads the proxy settings from disk on each call, so a change applies to the next check. It
// blocks, and callers on the runtime must move it to the blocking pool.
Result<std::unique_ptr<shell::UpdateSession>> build_updater_with_proxy(DesktopState& state) {
    if (!state.updater) return error("Failed to build updater: no updater in this build");
    shell::UpdaterOptions options;
    options.target = state.update_target;
    options.timeout = state.update_timeout;
    auto settings = bridges::read_proxy_settings_for_general_requests(state.data_dir());
    // No settings is not an error: options.proxy stays unset, and the system's behaviour applies.
    if (!settings) {
        unified_log(LogLevel::Info, "[Updater] General requests inherit system network behavior");
    } else {
        auto url = PM_TRY(bridges::get_proxy_url(*settings));
        unified_log(LogLevel::Info, "[Updater] Using proxy for update requests: " + url);
        auto scheme = url.find("://");
        if (scheme == std::string::npos || scheme == 0 || scheme + 3 >= url.size())
            return error("Invalid proxy URL '" + url + "': relative URL without a base");
        options.proxy = url;
    }
    auto built = state.updater->build(options);
    if (!built) return error("Failed to build updater: " + built.error());
    return std::move(*built);
}

// Returns the version once it is installed. An empty result covers several cases that callers
// cannot tell apart: another run is active, nothing was offered, the offer is not newer than the
// running version, or it is not newer than the one already downloaded.
runtime::awaitable<Result<std::optional<std::string>>> check_and_download_silently(std::shared_ptr<DesktopState> state) {
    using Outcome = Result<std::optional<std::string>>;
    // exchange tests and sets the flag in one step, so two simultaneous callers cannot both go on.
    if (state->update_in_progress.exchange(true)) {
        unified_log(LogLevel::Info, "[Updater] Update check already in progress, skipping");
        co_return Outcome(std::nullopt);
    }
    // Created only after the flag was won. Placed above the test, it would make a skipped call
    // clear the flag of the run still in progress.
    InProgressRelease release{state.get()};
    const std::string current = state->current_version;
    // It reads the proxy settings from disk.
    auto build = [&state] { return build_updater_with_proxy(*state); };
    PM_CO_TRY(auto built, co_await runtime::blocking(build));
    std::shared_ptr<shell::UpdateSession> session = std::move(built);
    auto url = feed_url(*state);
    unified_log(LogLevel::Info, "[Updater] Checking for updates... Current: v" + current + ", Target: " +
                                    state->update_target + ", Endpoint: " + url);
    auto checked = co_await session->check();
    if (!checked) {
        unified_log(LogLevel::Error, "[Updater] Check failed!\n  Display: " + checked.error() + "\n  Debug: Error(" +
                                         dump_compact(Json(checked.error())) +
                                         ")\n  Note: Use 'Test Update Connectivity' in Settings > About > Developer for detailed diagnostics");
        co_return error("Update check failed: " + checked.error());
    }
    // Two layers: the Result tells whether the check worked, the optional inside it whether the
    // server offered anything.
    if (!*checked) {
        unified_log(LogLevel::Info, "[Updater] Server returned no update (current version is latest or newer)");
        co_return Outcome(std::nullopt);
    }
    auto update = std::move(**checked);
    const std::string offered = update.version;
    // The server's offer is not enough by itself. An equal or older version ends here, so a stale
    // feed cannot cause a downgrade.
    if (!is_version_greater(offered, current)) {
        unified_log(LogLevel::Info, "[Updater] Ignoring stale update v" + offered + " (current v" + current +
                                        " is same or newer)");
        co_return Outcome(std::nullopt);
    }
    {
        // The lock is confined to this block and is released before the next co_await, as the
        // coroutine might resume on a different thread while a std::mutex must be unlocked by the
        // thread that locked it.
        std::lock_guard lock(state->downloaded_version_mutex);
        if (const auto& held = state->downloaded_version) {
            if (offered == *held) {
                unified_log(LogLevel::Info, "[Updater] v" + offered + " already downloaded, skipping re-download");
                co_return Outcome(std::nullopt);
            }
            // With 1.3.0 held, an offer of 1.2.9 stops here and 1.4.0 goes on to replace it.
            // Different spellings of the same version, such as 1.3 and 1.3.0, also stop here.
            if (!is_version_greater(offered, *held)) {
                unified_log(LogLevel::Info, "[Updater] v" + offered + " not newer than already downloaded v" + *held +
                                                ", skipping");
                co_return Outcome(std::nullopt);
            }
            unified_log(LogLevel::Info, "[Updater] Newer v" + offered + " available (replacing downloaded v" + *held + ")");
        }
    }
    unified_log(LogLevel::Info, "[Updater] Found update v" + offered + ", starting silent download...");
    // From here on a failure is announced with "updater:download-failed" and a success with
    // "updater:ready-to-restart", so the front end can close what this event opened.
    emit_version(*state, "updater:download-started", offered);
    auto throttle = std::make_shared<ProgressThrottle>();
    auto events = state->events();
    // The callback shares ownership of the throttle and the event sink, so it does not depend on
    // this coroutine's locals.
    auto bytes = co_await session->download(update, [throttle, events](std::uint64_t chunk, std::optional<std::uint64_t> total) {
        auto step = throttle->on_chunk(chunk, total);
        if (!step.event) return;
        OrderedJson payload;
        to_json(payload, *step.event);
        (void)events->emit_all("updater:download-progress", payload);
        // on_chunk sets log only in the branch that also fills in percent, which is why percent
        // can be dereferenced here.
        if (step.log)
            unified_log(LogLevel::Info, "[Updater] Download progress: " + std::to_string(*step.event->percent) + "%");
    });
    // Download and install errors are merged into one result, so both take the same failure path
    // below.
    Result<void> installed = ok();
    if (!bytes) installed = error(bytes.error());
    else installed = co_await session->install(update, std::move(*bytes));
    if (!installed) {
        emit_version(*state, "updater:download-failed", offered);
        co_return error("Silent download failed: " + installed.error());
    }
    {
        std::lock_guard lock(state->downloaded_version_mutex);
        // Recorded only after the installation succeeded. A failed version is not remembered, and
        // the next check tries it again.
        state->downloaded_version = offered;
    }
    emit_update_ready(*state, offered);
    co_return Outcome(offered);
}

// Makes a single check after the start delay and then ends; it does not repeat. Errors stop here
// in the log, since the task returns nothing.
runtime::awaitable<void> background_update_task(std::shared_ptr<DesktopState> state) {
    unified_log(LogLevel::Info, "[App] Background update task started, waiting 60 seconds before stale Windows updater "
                                "temp cleanup and update check...");
    co_await runtime::sleep_for(state->update_start_delay);
    unified_log(LogLevel::Info, "[Updater] Starting background update check...");
    auto outcome = co_await check_and_download_silently(state);
    if (!outcome) unified_log(LogLevel::Error, "[Updater] Background update failed: " + outcome.error());
    else if (!*outcome) unified_log(LogLevel::Info, "[Updater] No update available, already on latest version");
    else unified_log(LogLevel::Info, "[Updater] Update v" + **outcome + " downloaded and ready to install");
    unified_log(LogLevel::Info, "[App] Background update task completed");
}

// Leaves update_in_progress alone, so it can run beside an update. An error means that no response
// was obtained; a response with an error status still produces a report.
runtime::awaitable<Result<std::string>> test_update_connectivity(std::shared_ptr<DesktopState> state) {
    auto url = feed_url(*state);
    unified_log(LogLevel::Info, "[Updater] Testing HTTP connectivity to: " + url);
    if (!state->http_client) co_return error("Failed to build HTTP client: no HTTP client in this build");
    auto read_proxy = [&state] { return bridges::general_client_proxy(state->data_dir()); };
    auto proxy = co_await runtime::blocking(read_proxy);
    // A failed read ends the test, while a successful read without a proxy just leaves
    // request.proxy unset.
    if (!proxy) co_return error("Failed to build HTTP client: " + proxy.error());
    net::HttpClientRequest request;
    request.url = url;
    request.total_timeout = std::chrono::seconds(30);
    request.headers.emplace_back("User-Agent", "pelloMarix-Updater/" + state->current_version);
    if (*proxy) request.proxy = **proxy;
    auto response = co_await state->http_client->send_classified(std::move(request));
    if (!response) {
        const auto kind = response.error().kind;
        const bool is_connect = kind == net::HttpErrorKind::Connect, is_timeout = kind == net::HttpErrorKind::TimedOut;
        std::string_view cause = response.error().message;
        // Removes the 21 characters of the prefix if present, because the same words are put in
        // front again below.
        if (cause.rfind("HTTP request failed: ", 0) == 0) cause.remove_prefix(21);
        auto flag = [](bool v) { return v ? "true" : "false"; };
        // Whatever neither connected nor ran out of time failed in the request itself.
        std::string text = "HTTP request failed: " + std::string(cause) + " (is_connect: " + flag(is_connect) +
                           ", is_timeout: " + flag(is_timeout) + ", is_request: " + flag(!is_connect && !is_timeout) + ")";
        unified_log(LogLevel::Error, "[Updater] " + text);
        co_return error(text);
    }
    auto status = std::to_string(response->status);
    if (auto reason = net::reason_phrase(response->status); !reason.empty()) status += " " + std::string(reason);
    unified_log(LogLevel::Info, "[Updater] Response status: " + status);
    const auto& body = response->body;
    std::string validation;
    auto parsed = parse_json(body);
    const Json manifest = parsed ? std::move(*parsed) : Json();
    // Gives a pointer into manifest, or null if the key is missing or its value is not a string.
    auto field = [&](const char* key) -> const Json* {
        auto it = manifest.find(key);
        return it != manifest.end() && it->is_string() ? &*it : nullptr;
    };
    // is_object comes first, so keys are looked up only in an object. The fields need only be
    // present as strings; the signature's length is reported, but the signature itself is not
    // verified here.
    if (manifest.is_object() && field("version") && field("url") && field("signature")) {
        validation = "✓ JSON valid!\n  version: " + field("version")->get<std::string>() + "\n  url: " +
                     field("url")->get<std::string>() +
                     "\n  signature length: " + std::to_string(field("signature")->get_ref<const std::string&>().size());
    } else {
        validation = std::string("✗ JSON parse error: ") +
                     (!parsed ? "expected value at line 1 column 1"
                              : "missing field `version`, `url` or `signature`, or not a string");
    }
    auto content_type = net::find_header(response->headers, "Content-Type");
    std::string report = "=== Update Connectivity Test ===\nURL: " + url + "\nTarget: " + state->update_target +
                         "\nStatus: " + status + "\nContent-Type: " +
                         json_option_text(content_type) +
                         "\nBody length: " + std::to_string(body.size()) + " bytes\n\n=== JSON Validation ===\n" +
                         validation + "\n\n=== Raw Body ===\n" + preview_of(body);
    unified_log(LogLevel::Info, "[Updater] Test result:\n" + report);
    co_return report;
}

void restart_app(DesktopState& state) {
    unified_log(LogLevel::Info, "[Updater] Restarting application to apply update...");
    state.with_shell([](shell::Shell& shell) { shell.process().restart(); });
}

// Each handler that needs the state captures the shared_ptr by value, which keeps the state alive
// as long as the handler exists.
void register_updater_commands(ipc::Registry& r, std::shared_ptr<DesktopState> state) {
    using ipc::awaitable;
    r.async("check_and_download_update", ipc::args(), [state]() -> awaitable<Result<bool>> {
        unified_log(LogLevel::Info, "[Updater] Manual update check requested");
        PM_CO_TRY(auto outcome, co_await check_and_download_silently(state));
        // false stands for every empty outcome, including a version that was downloaded earlier;
        // errors have already been passed on by the line above.
        if (!outcome) co_return false;
        unified_log(LogLevel::Info, "[Updater] Update v" + *outcome + " downloaded and ready");
        co_return true;
    });
    // This command does nothing but return an error. Installing is already part of
    // check_and_download_silently, so what remains afterwards is restart_app.
    r.async("install_pending_update", ipc::args(), []() -> awaitable<Result<void>> {
        co_return error("install_pending_update is only supported on Windows");
    });
    r.sync("restart_app", ipc::args(), [state]() { restart_app(*state); });
    r.async("test_update_connectivity", ipc::args(), [state]() -> awaitable<Result<std::string>> {
        co_return co_await test_update_connectivity(state);
    });
}

} // namespace pm::desktop
