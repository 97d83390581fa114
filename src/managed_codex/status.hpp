// managed_codex/status.hpp: the install and sign-in state derived from disk and from the CLI's
// login status, and their writes into config.json, each reconciled with the disk inside the
// settings-file lock. Everything here blocks; commands run it on the blocking pool.
#pragma once
#include "managed_codex/records.hpp"
#include "pm/result.hpp"

namespace pm::sidecar {
class SpawnGate;
}

namespace pm::managed_codex {

InstallState runtime_install_state(const std::optional<std::filesystem::path>& data_dir);
// Runs `codex login status` (15 s, started as `children` says) when the runtime is usable; never
// fails.
AuthState auth_state_from_login_status(const std::optional<std::filesystem::path>& data_dir, const CodexChildren& children = {});
// The sign-in state a login-status run's output gives.
AuthState auth_state_from_status_output(int exit_ok, std::string_view stdout_text, std::string_view stderr_text);
InstallState reconcile_install_state_before_persist(const std::optional<std::filesystem::path>& data_dir, const InstallState& candidate);
Result<void> persist_status(const std::optional<std::filesystem::path>& data_dir, const InstallState& install, const AuthState& auth);
Result<void> persist_runtime_install_state(const std::optional<std::filesystem::path>& data_dir, const InstallState& install);
Result<ManagedCodexStatus> current_status_blocking(const std::optional<std::filesystem::path>& data_dir, const CodexChildren& children = {});

} // namespace pm::managed_codex
