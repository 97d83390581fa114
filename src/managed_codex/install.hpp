// managed_codex/install.hpp: the download-and-install run behind cmd_managed_codex_download, held
// under the runtime install lock: status bookkeeping, the manifest with its direct fallback, the
// archive, the unpack into a private staging directory under strict path, allowlist, size and
// file-type rules, the code-signature check, the swap with backup and rollback, installed.json.
#pragma once
#include "managed_codex/manifest.hpp"
#include "managed_codex/records.hpp"
#include "pm/result.hpp"
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace pm::net {
class HttpClient;
}

namespace pm::sidecar {
class SpawnGate;
}

namespace pm::managed_codex {

struct InstallContext {
    const DownloadSettings* settings = nullptr;
    net::HttpClient* http = nullptr;
    // Tests only: asked before the swap's steps ("publish", "backup") and may fail them.
    std::function<Result<void>(std::string_view step)> fault;
    // How the runtime's status runs start.
    CodexChildren children;
    // The data folder the runtime is installed in (none: no home is known).
    std::optional<std::filesystem::path> data_dir;
};

// Runs with the install lock held; blocking, on a thread of its own (it may take half an hour).
Result<ManagedCodexStatus> download_and_install_runtime(const InstallContext& context);
Result<void> install_verified_artifact(const InstallContext& context, std::string_view platform,
                                       const ManifestArtifact& artifact, const std::filesystem::path& archive_path,
                                       const std::string& archive_sha256, const std::string& manifest_signature);
// Anything at the path, a dangling link included, without following a final link.
Result<bool> has_path_entry(const std::filesystem::path& path);

} // namespace pm::managed_codex
