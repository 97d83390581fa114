/*
 * Runs the managed Codex download and install against a loopback HTTPS host and checks the
 * returned status, the files left on disk and the records in config.json. The full-install tests
 * publish a signed set, may swap one served response, and then call `download()`. Others call
 * `download_to_file_with_hash` or `install_verified_artifact` directly, to reach size, time and
 * unpacking rules without a manifest. Steps within a test share one home, so a later step depends
 * on the install or records left by an earlier one. Many error texts are compared in full, so
 * rewording a message means changing its test.
 */
#include "codex_fixture.hpp"

#include "core/utils/file_lock.hpp"
#include "managed_codex/download.hpp"
#include "managed_codex/installed.hpp"
#include "managed_codex/status.hpp"
#include "pm/minisign.hpp"
#include "support/scoped_runtime.hpp"

namespace pm::managed_codex {
namespace {

namespace fs = std::filesystem;
using test::CodexHostTest;
using test::ZipEntry;
using namespace std::chrono_literals;

class CodexInstall : public CodexHostTest {};


TEST_F(CodexInstall, DownloadsVerifiesAndInstalls) {
    auto zip = stand_in_zip();
    publish(zip, stand_in_digest());
    auto status = download();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->runtime_install.status, "installed");
    EXPECT_TRUE(status->runtime_install.usable);
    auto exe = root() / "0.146.0" / std::string(kPlatform) / "bin" / "codex";
    EXPECT_EQ(status->runtime_path, exe.string());
    EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, fs::perms(0755));
    auto meta = read_installed_json(data_dir);
    ASSERT_TRUE(meta);
    // The record keeps the digest of the archive, while the team ID below is the digest of the
    // executable inside it.
    EXPECT_EQ(meta->sha256, sha256_hex(zip));
    EXPECT_EQ(meta->executable_relative_path, "bin/codex");
    EXPECT_EQ(meta->platform_signature->team_id, stand_in_digest());
    EXPECT_EQ(meta->platform_signature->signing_identity, std::nullopt);
    EXPECT_EQ(meta->artifact_signature_verified, true);
    // Nothing transient stays in the runtime root.
    for (const auto& entry : fs::directory_iterator(root()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    // Installing is not a login: the same call leaves the auth record logged out and the
    // `codex-sub` provider invalid.
    auto cfg = config();
    EXPECT_EQ(cfg["managedCodexRuntimeInstall"]["status"], "installed");
    EXPECT_EQ(cfg["managedCodexAuth"]["status"], "logged-out");
    EXPECT_EQ(cfg["providerVerifyStatus"]["codex-sub"]["status"], "invalid");

    // A second request finds it installed and asks the host for nothing.
    auto before = host.requests().size();
    // An unchanged request count shows that not even the manifest was fetched again.
    ASSERT_TRUE(download());
    EXPECT_EQ(host.requests().size(), before);
}

// Walks one installation through two failed replacements and a successful one. After each failure
// the old tree must be back in place, since the next phase starts from it.
TEST_F(CodexInstall, ReplacesAnEarlierInstallAndRollsBack) {
    auto zip = stand_in_zip();
    publish(zip, stand_in_digest());
    ASSERT_TRUE(download());
    auto exe = root() / "0.146.0" / std::string(kPlatform) / "bin" / "codex";
    // Make the old install look outdated: the next request installs over it.
    auto meta = *read_installed_json(data_dir);
    // Without a manifest signature the record no longer counts as current, so the next request
    // installs again instead of returning early.
    meta.manifest_signature.reset();
    ASSERT_TRUE(write_installed_json(data_dir, meta));
    // The archive has no such file, so the marker tells which tree is in place: present means the
    // old one, absent means the new one.
    test::codex_write_file(exe.parent_path() / "old-marker", "old");

    // Only the `publish` step fails; the steps before it run for real, and its text becomes the
    // tail of the reported error.
    fault = [](std::string_view step) -> Result<void> {
        if (step == "publish") return error("rename refused");
        return ok();
    };
    auto failed = download();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "[managed-codex] Failed to publish managed runtime: rename refused");
    EXPECT_TRUE(fs::exists(exe.parent_path() / "old-marker")) << "the previous runtime is back";
    EXPECT_EQ(config()["managedCodexRuntimeInstall"]["status"], "error");

    // installed.json cannot be published (a directory holds its name): the new runtime goes, the old comes back.
    fault = {};
    fs::remove(root() / "installed.json");
    // A file cannot be renamed over a directory, and the inner `blocker` keeps that directory from
    // being empty. The new runtime is therefore already in place when writing its metadata fails,
    // which is a later rollback point than the one above.
    fs::create_directories(root() / "installed.json" / "blocker");
    auto no_meta = download();
    ASSERT_FALSE(no_meta);
    EXPECT_TRUE(no_meta.error().starts_with("[managed-codex] Failed to publish install metadata: ")) << no_meta.error();
    EXPECT_TRUE(fs::exists(exe.parent_path() / "old-marker"));
    fs::remove_all(root() / "installed.json");

    // Puts the outdated record back where the blocking directory stood, so the last request again
    // has an old install to replace.
    ASSERT_TRUE(write_installed_json(data_dir, meta));
    auto replaced = download();
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(replaced->runtime_install.status, "installed");
    EXPECT_FALSE(fs::exists(exe.parent_path() / "old-marker"));
    // The old tree is set aside only for the length of the replacement; after success no backup
    // may remain.
    for (const auto& entry : fs::directory_iterator(root()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".backup-")) << entry.path();
}

TEST_F(CodexInstall, TamperedArchiveFailsBothAttemptsAndLeavesNoInstall) {
    auto zip = stand_in_zip();
    publish(zip, stand_in_digest());
    auto tampered = zip;
    // Flipping bits in one middle byte keeps the size equal to `archiveSizeBytes`, so the hash is
    // what differs. Only the served archive changes; the manifest and its signature still describe
    // the original.
    tampered[tampered.size() / 2] ^= 0x5a;
    host.serve(set_path("artifacts/codex.zip"), {200, tampered});
    auto result = download();
    ASSERT_FALSE(result);
    // The same mismatch appears twice in the final error, once for the configured client and once
    // for the direct fallback. Each fetched the whole archive, hence the two requests counted
    // below.
    auto mismatch = "[managed-codex] Artifact SHA-256 mismatch: expected " + sha256_hex(zip) + ", got " + sha256_hex(tampered);
    EXPECT_EQ(result.error(), "[managed-codex] Artifact download failed via configured network path (" + mismatch +
                                  ") and direct fallback (" + mismatch + ")");
    EXPECT_EQ(host.request_count(set_path("artifacts/codex.zip")), 2u);
    EXPECT_FALSE(fs::exists(root() / "installed.json"));
    EXPECT_FALSE(fs::exists(root() / "0.146.0"));
    auto stored = config()["managedCodexRuntimeInstall"];
    EXPECT_EQ(stored["status"], "error");
    // The stored text is the one returned to the caller, with both attempts in it.
    EXPECT_EQ(stored["error"], result.error());
}

TEST_F(CodexInstall, RefusesManifestsAndArtifactsItCannotTrust) {
    auto zip = stand_in_zip();
    test::MinisignTool stranger(home.path() / "stranger");
    // `arrange` runs inside the loop, not when the table is built, so each case sets up the host
    // just before its own download. `expected_part` is matched as a substring because the full
    // error may wrap it in text about the attempts.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string expected_part;
    };
    // Each case spoils one thing and leaves the rest valid, so the error names the check that
    // stopped it. The first signs the exact published bytes with another key; the digest case uses
    // 64 letters `a`, which has the length of a SHA-256 but belongs to no executable here.
    const Case cases[] = {
        {"manifest by another key",
         [&] {
             auto m = publish(zip, stand_in_digest());
             host.serve(set_path("manifest-v1.json.sig"), {200, stranger.sign(m.dump())});
         },
         "[managed-codex] manifest signature signature mismatch: The signature was created with a different key than the one provided"},
        {"artifact by another key",
         [&] {
             // Changed through `edit`, so the manifest around the foreign artifact signature is
             // still properly signed and passes its own check.
             publish(zip, stand_in_digest(), [&](nlohmann::json& m) {
                 m["artifacts"][std::string(kPlatform)]["signature"] = stranger.sign(zip);
             });
         },
         "[managed-codex] Cannot initialize artifact signature verifier: The signature was created with a different key than the one provided"},
        {"ZIP", [&] { publish(zip, stand_in_digest(), [](nlohmann::json& m) { m["artifacts"][std::string(kPlatform)]["archiveType"] = "ZIP"; }); },
         "Unsupported Managed Codex archive type for " + std::string(kPlatform) + ": ZIP"},
        {"digest of another executable", [&] { publish(zip, std::string(64, 'a')); },
         "[managed-codex] codesign Team ID mismatch: expected " + std::string(64, 'a') + ", got " + stand_in_digest()},
        {"signature 404",
         [&] {
             publish(zip, stand_in_digest());
             host.serve(set_path("manifest-v1.json.sig"), {404, "gone"});
         },
         "[managed-codex] Failed to fetch manifest signature: HTTP status 404"},
    };
    // Every `arrange` publishes the full set again, which replaces a foreign or 404 signature left
    // by the case before. No case may leave installed.json, or the next could find a runtime
    // already installed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        auto result = download();
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find(c.expected_part), std::string::npos) << result.error();
        EXPECT_FALSE(fs::exists(root() / "installed.json"));
        EXPECT_EQ(config()["managedCodexRuntimeInstall"]["status"], "error");
    }
}

TEST_F(CodexInstall, LegacySignedArtifactVerifiesThroughTheWholeFile) {
    auto zip = stand_in_zip();
    // A legacy minisign signature covers the file's own bytes instead of a hash of them, so
    // verifying it needs the whole archive. Only the artifact is signed this way; the manifest
    // keeps the pre-hashed form.
    publish(zip, stand_in_digest(), {}, /*legacy_artifact=*/true);
    auto status = download();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->runtime_install.status, "installed");
}

TEST_F(CodexInstall, RedirectIsFollowedOnlyByTheConfiguredClient) {
    auto zip = stand_in_zip();
    publish(zip, stand_in_digest());
    auto moved = set_path("artifacts/moved.zip");
    host.serve(moved, {200, zip});
    // The redirect carries a body of its own, so a client that does not follow it still receives
    // something to store. The last field is the target location.
    host.serve(set_path("artifacts/codex.zip"), {302, "redirect body", true, {}, 65536, host.origin() + moved});
    auto status = download();
    ASSERT_TRUE(status) << status.error();
    // One request shows that the configured client followed the redirect and its attempt was
    // enough.
    EXPECT_EQ(host.request_count(moved), 1u);

    // The direct client takes the redirect's own body as the archive and the checks refuse it.
    DownloadSettings s = settings;
    auto direct = direct_external_http_client(http, s, 900s);
    ASSERT_TRUE(direct);
    ProgressContext progress{std::string(kPlatform), runtime_install_state(data_dir), {}, data_dir};
    auto path = home.path() / "direct.zip";
    // The download itself succeeds although the status is 302: it reports the size and hash of
    // what arrived and leaves comparing them to the caller. Here that is the 13 bytes of `redirect
    // body`.
    auto got = download_to_file_with_hash(*direct, host.origin() + set_path("artifacts/codex.zip"), kArchiveCap,
                                          std::nullopt, progress, path, 30s);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->bytes, std::string("redirect body").size());
}

TEST_F(CodexInstall, SizeCapsAndSlowBodies) {
    ProgressContext progress{std::string(kPlatform), runtime_install_state(data_dir), {}, data_dir};
    auto direct = *direct_external_http_client(http, settings, 900s);
    auto path = home.path() / "a.zip";
    std::string body(1000, 'z');
    // The third response field says whether the length is declared. `slow` sends 1000 bytes in
    // pieces of 100, 400 ms apart, which makes the 4 s mentioned below.
    host.serve("/runtimes/codex/x/declared", {200, body});
    host.serve("/runtimes/codex/x/chunked", {200, body, false});
    host.serve("/runtimes/codex/x/exact", {200, body, false});
    host.serve("/runtimes/codex/x/slow", {200, body, true, 400ms, 100});
    auto url = [&](const char* p) { return host.origin() + "/runtimes/codex/x/" + p; };
    // With a declared length of 1000 and a cap of 999 the refusal can name the full size.
    EXPECT_EQ(download_to_file_with_hash(direct, url("declared"), 999, std::nullopt, progress, path, 30s).error(),
              "[managed-codex] Artifact exceeds max size: 1000 bytes");
    // Without a declared length the cap is noticed only while counting received bytes, so the
    // message has no total.
    EXPECT_EQ(download_to_file_with_hash(direct, url("chunked"), 999, std::nullopt, progress, path, 30s).error(),
              "[managed-codex] Artifact exceeded max size");
    // The cap is inclusive: 1000 bytes against a cap of 1000 pass, again without a declared
    // length.
    auto exact = download_to_file_with_hash(direct, url("exact"), 1000, std::nullopt, progress, path, 30s);
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->sha256, sha256_hex(body));
    EXPECT_EQ(test::codex_read_file(path), body);
    // A limit of program time: 1 s at the test's scale, well before the body's 4 s.
    auto started = std::chrono::steady_clock::now();
    auto slow = download_to_file_with_hash(direct, url("slow"), 1000, std::nullopt, progress, path, 1s);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error(), "[managed-codex] Artifact download attempt exceeded 1 seconds");
    // The 3 s bound leaves slack above the 1 s limit but stays below 4 s, so a limit checked only
    // after the whole body would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    // Progress went to config.json as a downloading record.
    auto stored = config()["managedCodexRuntimeInstall"];
    // The record still says downloading after a failed transfer; turning it into an error is left
    // to the surrounding install, as the tests through `download()` show.
    EXPECT_EQ(stored["status"], "downloading");
    EXPECT_EQ(stored["totalBytes"], 1000);
}

// One archive that must be refused, with the allowlist given to the installer and the complete
// error expected.
struct UnpackCase {
    const char* what;
    std::vector<ZipEntry> entries;
    std::vector<std::string> allowlist;
    std::string expected;
};

TEST_F(CodexInstall, UnpackRules) {
    auto script = test::stand_in_codex_script();
    auto digest = sha256_hex(script);
    ZipEntry exe{"bin/codex", script, 0100755u};
    // The executable plus 4096 small files makes 4097 entries. All of them are allowlisted, so the
    // refusal can come only from the count.
    std::vector<ZipEntry> many{exe};
    for (int i = 0; i < 4096; ++i) many.push_back({"f" + std::to_string(i), "x", 0100644u});
    std::vector<std::string> many_list{"bin/codex"};
    for (int i = 0; i < 4096; ++i) many_list.push_back("f" + std::to_string(i));
    // All but the last archive also hold a good executable, so each is refused for its one odd
    // entry or its count. The symlink is allowlisted to show that its type alone is enough,
    // `x/con.txt` shows that a device name counts even with an extension, and `Bin/codex` shows
    // that the allowlist is case-sensitive.
    const UnpackCase cases[] = {
        {"parent segment", {exe, {"../evil", "x", 0100644u}}, {"bin/codex"},
         "Archive entry must be a relative normalized path: ../evil"},
        {"allowlisted symlink", {exe, {"bin/link", "codex", 0120777u}}, {"bin/codex", "bin/link"},
         "[managed-codex] Symlinks are not allowed in runtime artifact: bin/link"},
        {"4097 entries", many, many_list, "[managed-codex] Artifact zip entry count is outside allowed bounds: 4097"},
        {"device name", {exe, {"x/con.txt", "x", 0100644u}}, {"bin/codex", "x/con.txt"},
         "Archive entry contains unsafe segment: x/con.txt"},
        {"not listed", {exe, {"Bin/codex", "x", 0100644u}}, {"bin/codex"},
         "[managed-codex] File is not in artifact fileAllowlist: Bin/codex"},
        {"directory without files", {exe, {"lib/", "", 040755u}}, {"bin/codex"},
         "[managed-codex] Directory is not in artifact fileAllowlist: lib/"},
        {"no executable", {{"README", "x", 0100644u}}, {"bin/codex", "README"},
         "[managed-codex] Artifact did not install declared executable: bin/codex"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto zip = test::codex_make_zip(c.entries, home.path());
        auto archive = home.path() / "unpack.zip";
        test::codex_write_file(archive, zip);
        ManifestArtifact artifact;
        artifact.url = "u";
        artifact.executable_relative_path = "bin/codex";
        artifact.file_allowlist = c.allowlist;
        artifact.signing = test::codex_signing("codesign", digest);
        InstallContext context{&settings, &http, {}, {}, data_dir};
        // Called without the download step, so the hash and signature are plain placeholders: this
        // function does not verify them, as the successful call further down shows.
        auto done = install_verified_artifact(context, kPlatform, artifact, archive, "sha", "sig");
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), c.expected);
        EXPECT_FALSE(fs::exists(root() / "0.146.0"));
        // Iterating throws if the root is missing, so this also needs the installer to have
        // created it before refusing. A leftover staging folder would mean the failed unpack was
        // not cleared away.
        for (const auto& entry : fs::directory_iterator(root()))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".staging-")) << entry.path();
    }

    // setuid and friends are never applied; the executable gets 0755 whatever it recorded.
    auto zip = test::codex_make_zip({{"bin/codex", script, 0100700u}, {"tool", "t", 0104755u}}, home.path());
    auto archive = home.path() / "modes.zip";
    test::codex_write_file(archive, zip);
    ManifestArtifact artifact;
    artifact.url = "u";
    artifact.executable_relative_path = "bin/codex";
    artifact.file_allowlist = {"bin/codex", "tool"};
    artifact.signing = test::codex_signing("codesign", digest);
    InstallContext context{&settings, &http, {}, {}, data_dir};
    ASSERT_TRUE(install_verified_artifact(context, kPlatform, artifact, archive, "sha", "sig"));
    auto dir = root() / "0.146.0" / std::string(kPlatform);
    // `perms::mask` includes the setuid, setgid and sticky bits, which `perms::all` leaves out.
    // Had 0104755 been applied as recorded, this would read 04755 instead of 0755.
    EXPECT_EQ(fs::status(dir / "tool").permissions() & fs::perms::mask, fs::perms(0755));
    EXPECT_EQ(fs::status(dir / "bin/codex").permissions() & fs::perms::mask, fs::perms(0755));
}

TEST_F(CodexInstall, AbandonedDownloadsAndTheInstallLock) {
    // Three names start with `.download-`: an empty folder, a folder with contents and a plain
    // file. All three are removed and counted, while the staging folder has another prefix and
    // must stay.
    fs::create_directories(root() / ".download-0.146.0-a");
    fs::create_directories(root() / ".download-0.146.0-b" / "inner");
    test::codex_write_file(root() / ".download-file", "x");
    fs::create_directories(root() / ".staging-keep");
    auto removed = cleanup_abandoned_download_dirs(root());
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, 3u);
    EXPECT_TRUE(fs::exists(root() / ".staging-keep"));
    // A root that does not exist counts as nothing to clean, not as an error.
    EXPECT_EQ(*cleanup_abandoned_download_dirs(home.path() / "missing"), 0u);

    // Another holder keeps the lock: the request waits its 30 s (program time) and gives up.
    std::atomic<bool> release{false};
    // The thread takes the same lock file that `download()` uses and keeps it until `release` is
    // set. Nothing is published in this test, because the request must fail at the lock before it
    // needs the host.
    std::thread holder([&] {
        (void)core::utils::with_file_lock_blocking(root() / "install.lock", {}, [&]() -> Result<void> {
            while (!release) std::this_thread::sleep_for(10ms);
            return ok();
        });
    });
    while (!fs::exists(root() / "install.lock" / "owner")) std::this_thread::sleep_for(5ms);
    auto busy = [&] {
        // At scale 0.01 the 30 s wait takes about 0.3 s of real time, while the message still
        // reports 30000ms. The scale is limited to this call.
        pm::test::ScopedRuntime scaled(0.01);
        return download();
    }();
    // Release and join come before the assertions: a failing `ASSERT` returns from the test, and
    // destroying a thread that is still joinable would terminate the whole program.
    release = true;
    holder.join();
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "[file-lock] File busy: could not acquire lock " + (root() / "install.lock").string() +
                                " within 30000ms; retry");
}

} // namespace
} // namespace pm::managed_codex
