// managed_codex/runner.hpp: running the installed `codex` program: the command with a cleared and
// rebuilt environment, a capture run with a time-out, the redaction every text from the child
// passes before it is logged, shown or stored, and two file utilities.
#pragma once
#include "core/process_cmd.hpp"
#include "managed_codex/records.hpp"
#include "pm/result.hpp"
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pm::sidecar {
class SpawnGate;
}

namespace pm::managed_codex {

inline const std::vector<std::string> kLoginStatusArgs = {"-c", "cli_auth_credentials_store=\"file\"", "login", "status"};
inline const std::vector<std::string> kLogoutArgs = {"-c", "cli_auth_credentials_store=\"file\"", "logout"};
inline const std::vector<std::string> kLoginArgs = {"-c", "cli_auth_credentials_store=\"file\"", "-c",
                                                    "forced_login_method=\"chatgpt\"", "login"};

// argv and env of the installed executable; nothing is started. `inherited`: the program's proxy
// variables.
Result<core::ChildSpawnOptions> managed_codex_command(const std::optional<std::filesystem::path>& data_dir,
                                                      const std::vector<std::string>& args,
                                                      const net::ProxyVariables& inherited);

struct CodexCaptureOutput {
    std::string stdout_text;
    bool success = false;
    std::string stderr_text;
};
// Blocking. Under a permit of the children's gate (when given), in its own process group, stdin
// the null device, both pipes drained by threads. On the time-out the whole group is killed, so a
// grandchild holding the pipes cannot keep the call waiting.
Result<CodexCaptureOutput> run_codex_capture(const std::optional<std::filesystem::path>& data_dir, const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                                             const CodexChildren& children = {});

std::string redact_managed_codex_output(std::string_view text);
std::string combine_sanitized_output(std::string_view stdout_text, std::string_view stderr_text);

Result<void> remove_path_entry(const std::filesystem::path& path);
std::string normalize_out_path(const std::filesystem::path& path);

} // namespace pm::managed_codex
