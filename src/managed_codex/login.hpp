// managed_codex/login.hpp: signing the managed runtime in with a ChatGPT subscription (a blocking
// login, and a background login that hands the sign-in URL to the front end as soon as the CLI
// prints it) and out, with what each records in config.json.
#pragma once
#include "managed_codex/records.hpp"
#include "pm/result.hpp"
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace pm::net {
class HttpClient;
}

namespace pm::sidecar {
class SpawnGate;
}

namespace pm::managed_codex {

struct ManagedCodexLoginState {
    std::string status = "idle";  // idle, starting, waiting, succeeded, error, cancelled
    std::optional<std::string> login_url;
    std::optional<std::string> started_at;
    std::optional<std::string> error;
};
void to_json(nlohmann::ordered_json& out, const ManagedCodexLoginState& state);

// The subsystem's state, one per program: the download settings, the outbound client and the
// background login with its child.
class ManagedCodexService {
public:
    // Every codex run of the service starts under a permit of `spawn_gate` (unset: none), with the
    // program's proxy variables. The runtime and its sign-in live in the data folder `data_dir`
    // (none: no home is known).
    ManagedCodexService(std::optional<std::filesystem::path> data_dir, DownloadSettings settings, net::HttpClient& http,
                        std::shared_ptr<sidecar::SpawnGate> spawn_gate = nullptr, net::ProxyVariables proxy_variables = {});
    ~ManagedCodexService();

    const std::optional<std::filesystem::path>& data_dir() const { return data_dir_; }
    const DownloadSettings& settings() const { return settings_; }
    net::HttpClient& http() const { return *http_; }
    sidecar::SpawnGate* spawn_gate() const { return spawn_gate_.get(); }
    const CodexChildren& children() const { return children_; }

    // The background login's limit (300 s) and the start command's first-result wait (5 s).
    std::chrono::milliseconds login_limit{std::chrono::seconds(300)};
    std::chrono::milliseconds first_result_wait{std::chrono::seconds(5)};

    ManagedCodexLoginState login_state_snapshot();
    void set_login_state(std::string status, std::optional<std::string> error);
    void append_login_output(std::string_view chunk);
    // Kills a running background login's process group (program exit).
    void end_login_children();
    // Blocks until the background login's threads have ended (tests and exit).
    void wait_login_threads();

    struct Runtime;
    std::unique_ptr<Runtime> runtime_;

private:
    std::optional<std::filesystem::path> data_dir_;
    DownloadSettings settings_;
    net::HttpClient* http_;
    std::shared_ptr<sidecar::SpawnGate> spawn_gate_;
    CodexChildren children_;
};

std::optional<std::string> extract_first_http_url(std::string_view text);

// Blocking bodies of the four commands.
Result<ManagedCodexStatus> managed_codex_login_blocking(ManagedCodexService& service);
Result<ManagedCodexLoginState> managed_codex_login_start(const std::shared_ptr<ManagedCodexService>& service);
Result<ManagedCodexStatus> managed_codex_logout(const std::optional<std::filesystem::path>& data_dir, const CodexChildren& children = {});
void persist_login_auth_state(const std::optional<std::filesystem::path>& data_dir, std::string status, std::optional<std::string> error);

} // namespace pm::managed_codex
