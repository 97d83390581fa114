/*
 * Installs the required runtime: it settles whether one is already present, fetches the manifest
 * and archive, unpacks into a staging directory, checks the executable's signature and swaps the
 * result into place. download_and_install_runtime drives the sequence and passes the archive to
 * install_verified_artifact, which picks the paths and removes staging after a failure. Staging,
 * backup and install directories share one root, so the swap is made of renames, with the old
 * runtime held in the backup until the metadata is written. Late failures are checked against the
 * state on disk, and a runtime found installed is reported as a success.
 */
#include "managed_codex/install.hpp"

#include "core/logger.hpp"
#include "core/utils/file_io.hpp"
#include "managed_codex/download.hpp"
#include "managed_codex/installed.hpp"
#include "managed_codex/path_rules.hpp"
#include "managed_codex/runner.hpp"
#include "managed_codex/signature.hpp"
#include "managed_codex/status.hpp"
#include "pm/ids.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace pm::managed_codex {

namespace fs = std::filesystem;
using core::LogLevel;
using core::unified_log;
using namespace std::chrono_literals;

namespace {

// zip_discard releases the archive without writing anything back and reports no failure, which
// suits a handle opened for reading and dropped on early returns.
struct InstallZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};

std::string install_none(const std::optional<std::string>& text) { return text ? *text : "<none>"; }

ManagedCodexStatus install_status_record(const std::optional<fs::path>& data_dir, const InstallState& install, const AuthState& auth) {
    ManagedCodexStatus status;
    status.runtime_install = install;
    status.auth = auth;
    if (auto home = codex_home(data_dir)) status.codex_home = normalize_out_path(*home);
    if (auto binary = managed_codex_binary_path(data_dir, kPlatform)) status.runtime_path = normalize_out_path(*binary);
    return status;
}

// Admits one entry against the allowlist, then writes it under `staging`. The checks on path, type
// and declared size come before the file system is touched. `total` is carried across calls and
// adds declared sizes, so an entry given twice counts twice.
Result<void> install_extract_entry(zip_t* archive, zip_uint64_t index, const std::set<std::string>& allowlist,
                                   const fs::path& staging, std::uint64_t& total) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
        return error("[managed-codex] Failed to read zip entry: " + std::string(zip_strerror(archive)));
    // The trailing slash marks a directory, so `name` keeps it for that test while the path check
    // sees the bare form: `bin/` is validated as `bin`.
    std::string name = st.name;
    std::string trimmed = name;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    auto normalized = PM_TRY(validate_relative_archive_path(trimmed));
    auto key = archive_key_from_path(normalized);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    std::optional<mode_t> mode;
    // For entries made on Unix the upper 16 bits hold the file mode: 0x81ED0000 gives 0100755, a
    // regular file with rwxr-xr-x. For other systems `mode` stays empty, and the trailing slash
    // alone marks a directory.
    if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX)
        mode = static_cast<mode_t>(attributes >> 16);
    bool directory = name.ends_with("/") || (mode && S_ISDIR(*mode));
    if (directory) {
        // A directory is accepted if an allowed file lies beneath it. With `bin/codex` allowed,
        // `bin` passes; the added slash keeps `bi` from matching as a mere prefix.
        bool below = false;
        for (const auto& allowed : allowlist)
            if (allowed.starts_with(key + "/")) below = true;
        if (!below) return error("[managed-codex] Directory is not in artifact fileAllowlist: " + name);
    } else if (!allowlist.contains(key)) {
        return error("[managed-codex] File is not in artifact fileAllowlist: " + name);
    }
    if (mode && (*mode & 0170000) == 0120000)
        return error("[managed-codex] Symlinks are not allowed in runtime artifact: " + name);
    // An entry without a recorded size counts as 0 here and passes the comparison further down
    // only if it turns out to be empty.
    std::uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    // Unsigned addition wraps: a total of 10 plus 2^64 - 5 becomes 5, which is below 10 and is
    // caught before the cap is compared.
    if (total + declared < total) return error("[managed-codex] Artifact unpacked size overflow");
    total += declared;
    if (total > kUnpackedCap) return error("[managed-codex] Artifact unpacked size exceeded limit");
    auto target = staging / normalized;
    if (directory) {
        if (auto made = core::utils::create_private_folders(target); !made)
            return error("[managed-codex] Failed to create directory: " + made.error().reason());
        return ok();
    }
    if (auto made = core::utils::create_private_folders(target.parent_path()); !made)
        return error("[managed-codex] Failed to create parent dir: " + made.error().reason());
    // Made new in the staging folder: an entry given twice replaces the first, never through a link.
    (void)::unlink(target.c_str());
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return error("[managed-codex] Failed to create extracted file: " + core::utils::os_error_text(errno));
    zip_file_t* entry = zip_fopen_index(archive, index, 0);
    if (!entry) {
        ::close(fd);
        return error("[managed-codex] Failed to extract zip entry: " + std::string(zip_strerror(archive)));
    }
    std::uint64_t copied = 0;
    std::string buffer(65536, '\0');
    // Errors from here on are stored, not returned at once, so that the entry and the descriptor
    // are closed on one path.
    std::optional<std::string> failure;
    while (true) {
        auto n = zip_fread(entry, buffer.data(), buffer.size());
        if (n < 0) {
            failure = "[managed-codex] Failed to extract zip entry: " + std::string(zip_file_strerror(entry));
            break;
        }
        if (n == 0) break;
        auto written = core::utils::write_all(fd, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        if (!written) {
            failure = "[managed-codex] Failed to extract zip entry: " + written.error();
            break;
        }
        copied += static_cast<std::uint64_t>(n);
    }
    zip_fclose(entry);
    // Ties the declared size, which was added to `total`, to the bytes really unpacked; a shorter
    // or longer entry fails the install.
    if (!failure && copied != declared)
        failure = "[managed-codex] Zip entry size mismatch for " + name + ": expected " + std::to_string(declared) +
                  ", got " + std::to_string(copied);
    // fchmod is needed because the umask trims the mode given to open. The 0777 mask drops setuid,
    // setgid and sticky bits, so 0104755 becomes 0755. With no Unix mode or no permission bits the
    // creation mode stays.
    if (!failure && mode && (*mode & 0777) != 0 && ::fchmod(fd, *mode & 0777) != 0)
        failure = "[managed-codex] Failed to set file permissions: " + core::utils::os_error_text(errno);
    ::close(fd);
    if (failure) return error(*failure);
    return ok();
}

// Works in two halves. Up to the signature check it unpacks into `staging`, so a failure there
// leaves the current runtime where it was; after that it renames directories and tries to undo the
// renames if a step fails.
Result<void> install_unpack_and_publish(const InstallContext& context, std::string_view platform,
                                        const ManifestArtifact& artifact, const fs::path& archive_path,
                                        const std::string& archive_sha256, const std::string& manifest_signature,
                                        const fs::path& root, const fs::path& install_dir, const fs::path& staging,
                                        const fs::path& backup) {
    const auto& data_dir = context.data_dir;
    int zip_error_code = 0;
    std::unique_ptr<zip_t, InstallZipCloser> archive(zip_open(archive_path.c_str(), ZIP_RDONLY, &zip_error_code));
    if (!archive) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, zip_error_code);
        std::string text = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        if (zip_error_code == ZIP_ER_OPEN || zip_error_code == ZIP_ER_NOENT || zip_error_code == ZIP_ER_READ)
            return error("[managed-codex] Failed to open artifact zip: " + text);
        return error("[managed-codex] Failed to read artifact zip: " + text);
    }
    auto count = zip_get_num_entries(archive.get(), 0);
    // A negative count and an empty archive are both rejected before the cast to unsigned, which
    // would turn -1 into a huge number.
    if (count < 1 || static_cast<std::uint64_t>(count) > kMaxEntries)
        return error("[managed-codex] Artifact zip entry count is outside allowed bounds: " + std::to_string(count));
    if (artifact.entry_count && *artifact.entry_count != static_cast<std::uint64_t>(count))
        return error("[managed-codex] Artifact entry count mismatch: expected " + std::to_string(*artifact.entry_count) +
                     ", got " + std::to_string(count));
    auto allowlist = PM_TRY(validate_artifact_file_allowlist(artifact.file_allowlist, artifact.executable_relative_path));
    std::error_code ec;
    if (auto made = core::utils::create_private_folders(staging); !made)
        return error("[managed-codex] Failed to create staging dir: " + made.error().reason());
    std::uint64_t total = 0;
    for (zip_int64_t i = 0; i < count; ++i)
        PM_TRY_VOID(install_extract_entry(archive.get(), static_cast<zip_uint64_t>(i), allowlist, staging, total));
    if (artifact.unpacked_size_bytes && *artifact.unpacked_size_bytes != total)
        return error("[managed-codex] Artifact unpacked size mismatch: expected " +
                     std::to_string(*artifact.unpacked_size_bytes) + ", got " + std::to_string(total));
    auto executable_rel = PM_TRY(validate_executable_relative_path(artifact.executable_relative_path));
    auto executable = staging / executable_rel;
    struct stat st{};
    // The allowlist says what may be in the archive, not that it is there, so the executable is
    // looked for. lstat examines the entry itself, so a link does not pass for a regular file.
    if (::lstat(executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return error("[managed-codex] Artifact did not install declared executable: " + artifact.executable_relative_path);
    // The archive may give the file no execute bits, for example 0644, so the mode is set to 0755
    // here, before the directory is published.
    if (::chmod(executable.c_str(), 0755) != 0)
        return error("[managed-codex] Failed to mark Codex executable as executable: " + core::utils::os_error_text(errno));
    archive.reset();
    auto executable_key = archive_key_from_path(executable_rel);
    if (!artifact.signing) return error("[managed-codex] artifact signing metadata missing");
    auto verification = PM_TRY(verify_platform_signature(platform, executable, artifact.signing));
    unified_log(LogLevel::Info, "[managed-codex] platform signature verified runtime=codex runtimeSource=managed-provider platform=" +
                                    std::string(platform) + " kind=" + verification.type +
                                    " teamId=" + install_none(verification.team_id) +
                                    " certificateSha256=" + install_none(verification.certificate_sha256) +
                                    " notarization=" + install_none(verification.notarization));

    // The swap. From here the staging directory is consumed or removed by the caller.
    if (auto made = core::utils::create_private_folders(install_dir.parent_path()); !made)
        return error("[managed-codex] Failed to create install parent: " + made.error().reason());
    bool existing = PM_TRY(has_path_entry(install_dir));
    bool backed_up = false;
    if (existing) {
        // `fault`, when set, runs ahead of the rename, and an error from it takes the same path as
        // a failed rename. Nothing has moved yet, so this failure needs no restore.
        Result<void> moved = context.fault ? context.fault("backup") : ok();
        if (moved) {
            fs::rename(install_dir, backup, ec);
            if (ec) moved = error(ec.message());
        }
        if (!moved) return error("[managed-codex] Failed to stage existing runtime: " + moved.error());
        backed_up = true;
    }
    Result<void> published = context.fault ? context.fault("publish") : ok();
    if (published) {
        // The target name is free by now, either because nothing was there or because it became
        // the backup. A rename within one file system puts the whole directory in place in one
        // step.
        fs::rename(staging, install_dir, ec);
        if (ec) published = error(ec.message());
    }
    if (!published) {
        std::optional<std::string> restore_failure;
        // Puts the previous runtime back under its own name. If that fails too, the message
        // carries both reasons and the runtime stays in the backup directory.
        if (backed_up) {
            std::error_code restore;
            fs::rename(backup, install_dir, restore);
            if (restore) restore_failure = restore.message();
        }
        (void)remove_path_entry(staging);
        if (restore_failure)
            return error("[managed-codex] Failed to publish managed runtime: " + published.error() +
                         "; failed to restore previous runtime: " + *restore_failure);
        return error("[managed-codex] Failed to publish managed runtime: " + published.error());
    }
    // Written after the publish, for a runtime already at its final place. `sha256` is the hash of
    // the downloaded archive, not of the executable.
    InstalledJson meta;
    meta.version = std::string(kRequiredVersion);
    meta.platform = std::string(platform);
    meta.sha256 = archive_sha256;
    meta.manifest_signature = manifest_signature;
    meta.artifact_signature_verified = true;
    meta.platform_signature = verification;
    meta.installed_at = now_iso();
    meta.source_url = artifact.url;
    meta.executable_relative_path = executable_key;
    if (auto written = write_installed_json(data_dir, meta); !written) {
        (void)remove_path_entry(install_dir);
        if (backed_up) {
            std::error_code restore;
            fs::rename(backup, install_dir, restore);
            if (restore) return error(written.error() + "; failed to restore previous runtime: " + restore.message());
        }
        return written;
    }
    // The new runtime is in place and recorded, so a leftover backup is logged and does not fail
    // the install.
    if (auto removed = remove_path_entry(backup); !removed)
        unified_log(LogLevel::Warn, "[managed-codex] installed runtime but could not remove backup " +
                                        normalize_out_path(backup) + ": " + removed.error());
    (void)root;
    return ok();
}

// Reads the state anew, since an error can arrive after the install has completed. If the runtime
// is found installed, `failure` becomes a warning and a normal status is returned, even if storing
// that status fails; otherwise the failure is passed back.
Result<ManagedCodexStatus> install_failure(const InstallContext& context, const std::string& failure) {
    const auto& data_dir = context.data_dir;
    auto derived = runtime_install_state(data_dir);
    if (derived.status == "installed") {
        auto auth = auth_state_from_login_status(data_dir, context.children);
        if (auto stored = persist_status(data_dir, derived, auth); !stored)
            unified_log(LogLevel::Warn, "[managed-codex] runtime installed but final status persistence failed: " + stored.error());
        unified_log(LogLevel::Warn, "[managed-codex] runtime installation completed before a post-install status error: " + failure);
        return install_status_record(data_dir, derived, auth);
    }
    return error(failure);
}

} // namespace

// lstat does not follow links, so a link whose target is gone still counts as an entry. ENOENT
// alone means absent; another error, such as a denied folder, is reported rather than taken as
// absence.
Result<bool> has_path_entry(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return error("[managed-codex] Failed to inspect path " + normalize_out_path(path) + ": " + core::utils::os_error_text(errno));
}

// Expects an archive that has already been verified. It chooses the paths, hands over the work and
// removes staging if that fails. The backup is left alone on failure, because after a failed
// restore it holds the previous runtime.
Result<void> install_verified_artifact(const InstallContext& context, std::string_view platform,
                                       const ManifestArtifact& artifact, const fs::path& archive_path,
                                       const std::string& archive_sha256, const std::string& manifest_signature) {
    const auto& data_dir = context.data_dir;
    auto root = PM_TRY(runtime_root(data_dir));
    if (auto made = core::utils::create_private_folders(root); !made)
        return error("[managed-codex] Failed to create runtime root: " + made.error().reason());
    std::string suffix = std::string(kRequiredVersion) + "-" + std::string(platform) + "-";
    auto install_dir = root / std::string(kRequiredVersion) / std::string(platform);
    // Both names get a fresh UUID, so leftovers of an earlier run do not collide, and both sit
    // under `root` beside the version folder, which keeps the renames within one directory tree.
    auto staging = root / (".staging-" + suffix + uuid_v4());
    auto backup = root / (".backup-" + suffix + uuid_v4());
    auto done = install_unpack_and_publish(context, platform, artifact, archive_path, archive_sha256, manifest_signature,
                                           root, install_dir, staging, backup);
    if (!done) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
    }
    return done;
}

// Errors up to the storing of the downloading record are returned directly; later ones go through
// `fail`, which can store an error record. The call blocks through the network and unpacking work.
Result<ManagedCodexStatus> download_and_install_runtime(const InstallContext& context) {
    const auto& data_dir = context.data_dir;
    const auto& settings = *context.settings;
    std::string platform(kPlatform);
    auto manifest_url = manifest_url_for_platform(settings, platform);
    unified_log(LogLevel::Info, "[managed-codex] download requested runtime=codex runtimeSource=managed-provider version=" +
                                    std::string(kRequiredVersion) + " platform=" + platform + " manifest=" + manifest_url);
    auto root = PM_TRY(runtime_root(data_dir));
    if (auto made = core::utils::create_private_folders(root); !made)
        return error("[managed-codex] Failed to create runtime root: " + made.error().reason());
    // Runs before this call makes its own download directory, which carries the same prefix and
    // would be swept up too.
    PM_TRY(cleanup_abandoned_download_dirs(root));
    auto previous = runtime_install_state(data_dir);
    if (previous.status == "installed") {
        auto auth = auth_state_from_login_status(data_dir, context.children);
        PM_TRY_VOID(persist_status(data_dir, previous, auth));
        return install_status_record(data_dir, previous, auth);
    }
    InstallState downloading;
    downloading.status = "downloading";
    downloading.usable = previous.usable;
    downloading.required_version = std::string(kRequiredVersion);
    downloading.installed_version = previous.installed_version;
    downloading.platform = platform;
    downloading.installed_at = previous.installed_at;
    downloading.last_checked_at = now_iso();
    downloading.downloaded_bytes = 0;
    downloading.progress_percent = 0;
    PM_TRY_VOID(persist_status(data_dir, downloading, auth_state_from_login_status(data_dir, context.children)));

    // Gives install_failure the first say, since it may turn the error into a success. The error
    // record starts from the downloading one, keeping the earlier installed version, and drops the
    // byte count and percentage. If the record cannot be stored, the storage error is returned in
    // place of `failure`.
    auto fail = [&](const std::string& failure) -> Result<ManagedCodexStatus> {
        auto handled = install_failure(context, failure);
        if (handled) return handled;
        InstallState record = downloading;
        record.status = "error";
        record.last_checked_at = now_iso();
        record.error = failure;
        record.downloaded_bytes.reset();
        record.progress_percent.reset();
        if (auto stored = persist_status(data_dir, record, auth_state_from_login_status(data_dir, context.children)); !stored) return error(stored.error());
        unified_log(LogLevel::Error, "[managed-codex] download failed runtime=codex runtimeSource=managed-provider platform=" +
                                         platform + " error=" + failure);
        return error(failure);
    };

    auto configured = external_http_client(*context.http, settings, 90s, data_dir);
    if (!configured) return fail(configured.error());
    auto direct = direct_external_http_client(*context.http, settings, 900s);
    if (!direct) return fail(direct.error());
    auto verified = fetch_verified_manifest_within(settings, *configured, platform, 90s);
    if (!verified) {
        unified_log(LogLevel::Warn, "[managed-codex] manifest fetch failed via configured network path; retrying first-party CDN directly: " +
                                        verified.error());
        auto retried = fetch_verified_manifest_within(settings, *direct, platform, 900s);
        if (!retried)
            return fail("[managed-codex] Manifest fetch failed via configured network path (" + verified.error() +
                        ") and direct fallback (" + retried.error() + ")");
        verified = std::move(retried);
    }
    // Moves the manifest out of `verified`; `signature_text` is a separate member and is still
    // read below.
    auto artifact = validate_manifest_for_platform(std::move(verified->manifest), platform, settings);
    if (!artifact) return fail(artifact.error());
    // The `.download-` prefix is what the cleanup looks for, so a directory left by an interrupted
    // run is picked up by the next.
    auto download_dir = root / (".download-" + std::string(kRequiredVersion) + "-" + platform + "-" + uuid_v4());
    if (auto made = core::utils::create_private_folders(download_dir); !made)
        return fail("[managed-codex] Failed to create download temp dir: " + made.error().reason());
    auto archive_path = download_dir / "codex-runtime.zip";
    ProgressContext progress{platform, previous, {}, data_dir};
    // Wrapped in a lambda so that an early return from a step lands in `outcome` and the removal
    // of the download directory is reached in either case.
    Result<ManagedCodexStatus> outcome = [&]() -> Result<ManagedCodexStatus> {
        auto archive = PM_TRY(download_artifact_with_direct_fallback(settings, *configured, *direct, *artifact,
                                                                     archive_path, progress));
        PM_TRY_VOID(install_verified_artifact(context, platform, *artifact, archive_path, archive.sha256,
                                              verified->signature_text));
        unified_log(LogLevel::Info, "[managed-codex] download installed runtime=codex runtimeSource=managed-provider version=" +
                                        std::string(kRequiredVersion) + " platform=" + platform +
                                        " bytes=" + std::to_string(archive.bytes) + " sha256=" + archive.sha256);
        return current_status_blocking(data_dir, context.children);
    }();
    std::error_code ignored;
    fs::remove_all(download_dir, ignored);
    // The status read can fail after the install has succeeded; if `fail` then finds the runtime
    // installed, it returns that status instead of the error.
    if (!outcome) return fail(outcome.error());
    return outcome;
}

} // namespace pm::managed_codex
