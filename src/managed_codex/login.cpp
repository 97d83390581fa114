#include "managed_codex/login.hpp"

#include "core/logger.hpp"
#include "core/utils/unicode_text.hpp"
#include "managed_codex/installed.hpp"
#include "managed_codex/runner.hpp"
#include "managed_codex/status.hpp"
#include "pm/json.hpp"
#include "pm/json_write.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/shutdown.hpp"

#include <condition_variable>
#include <csignal>
#include <thread>
#include <unistd.h>
#include <vector>

namespace pm::managed_codex {

namespace fs = std::filesystem;
using core::LogLevel;
using core::unified_log;
using OJson = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kNotUsable = "A verified Managed Codex runtime must be available before login";
constexpr std::string_view kUrlMarker = "navigate to this url to authenticate:";

AuthState login_auth(std::string status, std::optional<std::string> error) {
    AuthState s;
    s.status = std::move(status);
    s.verified_at = now_iso();
    s.error = std::move(error);
    return s;
}

// Lower-cases ASCII letters only, so byte offsets stay those of the original text.
std::string login_ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

} // namespace

struct ManagedCodexService::Runtime {
    std::mutex mutex;
    std::string status = "idle";
    std::string output;
    std::optional<std::string> login_url;
    std::optional<std::string> started_at;
    std::optional<std::string> error;
    pid_t child_group = 0;
    // The background logins' reader and waiter threads. Each marks its end, so a later start
    // joins those that ended; exit and tests join them all.
    struct LoginThread {
        std::thread thread;
        std::shared_ptr<bool> ended;  // under `mutex`
    };
    std::vector<LoginThread> threads;
    int open_readers = 0;  // output pipes not yet read to their end
    std::condition_variable readers_done;
};

void to_json(OJson& out, const ManagedCodexLoginState& s) {
    out = OJson::object();
    out["status"] = s.status;
    out["loginUrl"] = json_or_null<OJson>(s.login_url);
    out["startedAt"] = json_or_null<OJson>(s.started_at);
    out["error"] = json_or_null<OJson>(s.error);
}

ManagedCodexService::ManagedCodexService(std::optional<fs::path> data_dir, DownloadSettings settings,
                                         net::HttpClient& http, std::shared_ptr<sidecar::SpawnGate> spawn_gate,
                                         net::ProxyVariables proxy_variables)
    : runtime_(std::make_unique<Runtime>()), data_dir_(std::move(data_dir)), settings_(std::move(settings)),
      http_(&http), spawn_gate_(std::move(spawn_gate)), children_{spawn_gate_.get(), std::move(proxy_variables)} {}

ManagedCodexService::~ManagedCodexService() {
    end_login_children();
    wait_login_threads();
}

ManagedCodexLoginState ManagedCodexService::login_state_snapshot() {
    std::lock_guard lock(runtime_->mutex);
    return {runtime_->status, runtime_->login_url, runtime_->started_at, runtime_->error};
}

void ManagedCodexService::set_login_state(std::string status, std::optional<std::string> error) {
    std::lock_guard lock(runtime_->mutex);
    runtime_->status = std::move(status);
    runtime_->error = std::move(error);
}

void ManagedCodexService::append_login_output(std::string_view chunk) {
    if (chunk.empty()) return;
    std::lock_guard lock(runtime_->mutex);
    auto& r = *runtime_;
    r.output += chunk;
    if (core::text::char_count(r.output) > 4000) {
        auto count = core::text::char_count(r.output);
        auto drop = core::text::first_chars(r.output, count - 3000).size();
        r.output.erase(0, drop);
    }
    if (!r.login_url) {
        auto lower = login_ascii_lower(r.output);
        auto marker = lower.find(kUrlMarker);
        if (marker != std::string::npos) r.login_url = extract_first_http_url(std::string_view(r.output).substr(marker + kUrlMarker.size()));
        if (!r.login_url) {
            auto any = extract_first_http_url(r.output);
            if (any && any->starts_with("https://")) r.login_url = any;
        }
    }
    if (r.login_url && r.status == "starting") r.status = "waiting";
}

void ManagedCodexService::end_login_children() {
    std::lock_guard lock(runtime_->mutex);
    if (runtime_->child_group > 1) ::kill(-runtime_->child_group, SIGKILL);
}

void ManagedCodexService::wait_login_threads() {
    std::vector<Runtime::LoginThread> threads;
    {
        std::lock_guard lock(runtime_->mutex);
        threads.swap(runtime_->threads);
    }
    for (auto& t : threads) t.thread.join();
}

std::optional<std::string> extract_first_http_url(std::string_view text) {
    auto at = text.find("https://");
    if (at == std::string_view::npos) at = text.find("http://");
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t pos = at, end = text.size();
    while (pos < text.size()) {
        std::size_t here = pos;
        char32_t c = core::text::decode_at(text, pos);
        if (core::text::is_white_space(c) || c == '"' || c == '\'' || c == ')' || c == '<' || c == '>' || c == ']' ||
            c == '}') {
            end = here;
            break;
        }
    }
    auto url = text.substr(at, end - at);
    auto strip = [](char c) { return c == ',' || c == '.' || c == ':' || c == ';'; };
    while (!url.empty() && strip(url.front())) url.remove_prefix(1);
    while (!url.empty() && strip(url.back())) url.remove_suffix(1);
    if (!url.starts_with("http://") && !url.starts_with("https://")) return std::nullopt;
    return std::string(url);
}

void persist_login_auth_state(const std::optional<fs::path>& data_dir, std::string status, std::optional<std::string> error) {
    auto auth = login_auth(std::move(status), std::move(error));
    if (auto stored = persist_status(data_dir, runtime_install_state(data_dir), auth); !stored)
        unified_log(LogLevel::Warn, "[managed-codex] failed to persist login auth state: " + stored.error());
}

Result<ManagedCodexStatus> managed_codex_login_blocking(ManagedCodexService& service) {
    const auto& data_dir = service.data_dir();
    unified_log(LogLevel::Info, "[managed-codex] login start runtime=codex runtimeSource=managed-provider");
    auto install = runtime_install_state(data_dir);
    if (!install.usable) {
        PM_TRY_VOID(persist_status(data_dir, install, login_auth("error", std::string(kNotUsable))));
        return error(std::string(kNotUsable));
    }
    auto run = PM_TRY(run_codex_capture(data_dir, kLoginArgs, service.login_limit, service.children()));
    if (run.success) {
        auto status = PM_TRY(current_status_blocking(data_dir, service.children()));
        unified_log(LogLevel::Info, "[managed-codex] login done runtime=codex runtimeSource=managed-provider authStatus=" +
                                        status.auth.status);
        return status;
    }
    auto message = combine_sanitized_output(run.stdout_text, run.stderr_text);
    if (message.empty()) message = "Codex login failed";
    PM_TRY_VOID(persist_status(data_dir, install, login_auth("error", message)));
    return error(message);
}

namespace {

void login_finish_attempt(ManagedCodexService& service, bool success, const std::string& output) {
    const auto& data_dir = service.data_dir();
    if (success) {
        auto status = current_status_blocking(data_dir, service.children());
        if (!status) {
            service.set_login_state("error", status.error());
        } else if (status->auth.status == "valid") {
            service.set_login_state("succeeded", std::nullopt);
            unified_log(LogLevel::Info, "[managed-codex] login done runtime=codex runtimeSource=managed-provider authStatus=valid");
        } else {
            service.set_login_state("error", status->auth.error.value_or(
                                                 "Codex login finished but ChatGPT subscription auth was not verified"));
        }
        return;
    }
    auto lower = core::text::to_lower_full(output);
    if (lower.find("login cancelled") != std::string::npos || lower.find("login canceled") != std::string::npos) {
        persist_login_auth_state(data_dir, "logged-out", std::nullopt);
        service.set_login_state("cancelled", "登录已取消，可以重新发起登录。");
        return;
    }
    auto message = redact_managed_codex_output(output);
    if (message.empty()) message = "Codex login failed";
    persist_login_auth_state(data_dir, "error", message);
    service.set_login_state("error", message);
}

// Starts a thread of the background login, kept so that exit and tests join it. The service
// joins its threads before it goes, so they may use it without holding it.
template <class F>
void start_login_thread(ManagedCodexService& service, F body) {
    auto ended = std::make_shared<bool>(false);
    std::thread thread(runtime::entering_this_runtime([&service, ended, body = std::move(body)]() mutable {
        body();
        std::lock_guard lock(service.runtime_->mutex);
        *ended = true;
    }));
    std::lock_guard lock(service.runtime_->mutex);
    service.runtime_->threads.push_back({std::move(thread), std::move(ended)});
}

// Joins the threads of earlier logins that have ended, so a long run does not collect them.
void join_ended_login_threads(ManagedCodexService& service) {
    std::vector<ManagedCodexService::Runtime::LoginThread> ended;
    {
        std::lock_guard lock(service.runtime_->mutex);
        auto& all = service.runtime_->threads;
        for (auto it = all.begin(); it != all.end();) {
            if (*it->ended) {
                ended.push_back(std::move(*it));
                it = all.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& t : ended) t.thread.join();
}

} // namespace

Result<ManagedCodexLoginState> managed_codex_login_start(const std::shared_ptr<ManagedCodexService>& service) {
    const auto& data_dir = service->data_dir();
    if (!runtime_install_state(data_dir).usable) {
        persist_login_auth_state(data_dir, "error", std::string(kNotUsable));
        return error(std::string(kNotUsable));
    }
    {
        std::lock_guard lock(service->runtime_->mutex);
        auto& r = *service->runtime_;
        if (r.status == "starting" || r.status == "waiting")
            return ManagedCodexLoginState{r.status, r.login_url, r.started_at, r.error};
        r.status = "starting";
        r.output.clear();
        r.login_url.reset();
        r.started_at = now_iso();
        r.error.reset();
    }
    unified_log(LogLevel::Info, "[managed-codex] login start runtime=codex runtimeSource=managed-provider");
    persist_login_auth_state(data_dir, "logging-in", std::nullopt);
    auto fail = [&](std::string text) -> Result<ManagedCodexLoginState> {
        persist_login_auth_state(data_dir, "error", text);
        service->set_login_state("error", text);
        return error(std::move(text));
    };
    auto options = managed_codex_command(data_dir, kLoginArgs, service->children().proxy_variables);
    if (!options) return fail(options.error());
    options->pipe_stdout = true;
    options->pipe_stderr = true;
    options->null_unpiped = true;
    std::optional<sidecar::LifecycleSpawnPermit> permit;
    if (auto* gate = service->spawn_gate()) {
        auto taken = gate->begin_spawn_permit();
        if (!taken) return fail("[managed-codex] Failed to spawn codex login: " + taken.error());
        permit.emplace(std::move(*taken));
    }
    if (permit) options->permit = &*permit;
    auto spawned = core::ChildTree::spawn(*options);
    permit.reset();
    if (!spawned) return fail("[managed-codex] Failed to spawn codex login: " + spawned.error());
    auto child = std::make_shared<core::ChildTree>(std::move(*spawned));
    {
        std::lock_guard lock(service->runtime_->mutex);
        service->runtime_->child_group = child->pid();
    }
    join_ended_login_threads(*service);
    for (int fd : {child->take_stdout_fd(), child->take_stderr_fd()}) {
        {
            std::lock_guard lock(service->runtime_->mutex);
            ++service->runtime_->open_readers;
        }
        start_login_thread(*service, [service = service.get(), fd] {
            char buffer[1024];
            while (fd >= 0) {
                auto n = ::read(fd, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                service->append_login_output(core::text::to_valid_utf8(std::string_view(buffer, static_cast<std::size_t>(n))));
            }
            if (fd >= 0) ::close(fd);
            {
                std::lock_guard lock(service->runtime_->mutex);
                --service->runtime_->open_readers;
            }
            service->runtime_->readers_done.notify_all();
        });
    }
    start_login_thread(*service, [service = service.get(), child] {
        auto started = std::chrono::steady_clock::now();
        auto status = child->wait_then_end_group(service->login_limit, 250ms);
        {
            std::lock_guard lock(service->runtime_->mutex);
            service->runtime_->child_group = 0;
        }
        if (!status && std::chrono::steady_clock::now() - started >= service->login_limit) {
            persist_login_auth_state(service->data_dir(), "logged-out", std::nullopt);
            service->set_login_state("error", "登录超时，请重新发起 Codex 登录。");
        } else if (!status) {
            persist_login_auth_state(service->data_dir(), "error", "the login child could not be reaped");
            service->set_login_state("error", "[managed-codex] Failed to poll codex login: the login child could not be reaped");
        } else {
            // The child has ended, but its last words may still sit in the pipes: judge the
            // attempt on the whole output (bounded, as a grandchild may hold a pipe open).
            std::string output;
            {
                std::unique_lock lock(service->runtime_->mutex);
                service->runtime_->readers_done.wait_for(lock, 2s, [&] { return service->runtime_->open_readers == 0; });
                output = service->runtime_->output;
            }
            login_finish_attempt(*service, *status == 0, output);
        }
    });

    auto waited_from = std::chrono::steady_clock::now();
    while (true) {
        auto snapshot = service->login_state_snapshot();
        if (snapshot.login_url || snapshot.status == "error" || snapshot.status == "succeeded" ||
            snapshot.status == "cancelled" || std::chrono::steady_clock::now() - waited_from > service->first_result_wait)
            return snapshot;
        runtime::sleep_blocking_real(100ms);
    }
}

Result<ManagedCodexStatus> managed_codex_logout(const std::optional<fs::path>& data_dir, const CodexChildren& children) {
    unified_log(LogLevel::Info, "[managed-codex] logout start runtime=codex runtimeSource=managed-provider");
    if (runtime_install_state(data_dir).usable) {
        auto run = run_codex_capture(data_dir, kLogoutArgs, 30s, children);
        if (!run) unified_log(LogLevel::Warn, "[managed-codex] codex logout failed: " + run.error());
        else if (!run->success)
            unified_log(LogLevel::Warn, "[managed-codex] codex logout exited non-zero stdout=" +
                                            redact_managed_codex_output(run->stdout_text) +
                                            " stderr=" + redact_managed_codex_output(run->stderr_text));
    }
    auto home = codex_home(data_dir);
    if (home)
        if (auto removed = remove_path_entry(*home / "auth.json"); !removed)
            return error("[managed-codex] Cannot remove managed auth file: " + removed.error());
    auto install = runtime_install_state(data_dir);
    auto auth = login_auth("logged-out", std::nullopt);
    PM_TRY_VOID(persist_status(data_dir, install, auth));
    unified_log(LogLevel::Info, "[managed-codex] logout done runtime=codex runtimeSource=managed-provider");
    ManagedCodexStatus status;
    status.runtime_install = std::move(install);
    status.auth = std::move(auth);
    if (home) status.codex_home = normalize_out_path(*home);
    if (auto meta = read_installed_json(data_dir); meta && installed_meta_has_required_security(*meta, kPlatform))
        if (auto binary = binary_path_for_installed_meta(data_dir, *meta, kPlatform)) status.runtime_path = normalize_out_path(*binary);
    return status;
}

} // namespace pm::managed_codex
