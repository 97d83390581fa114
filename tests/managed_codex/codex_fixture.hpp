// Shared pieces of the managed Codex tests: minisign signing with the real `minisign` tool, zip
// archives with Unix modes, the stand-in `codex` program, and a signed runtime set on the fake
// HTTPS download host.
#pragma once
#include "fakes/codex_runtime_host.hpp"
#include "managed_codex/install.hpp"
#include "managed_codex/manifest.hpp"
#include "managed_codex/records.hpp"
#include "net/http_client.hpp"
#include "pm/base64.hpp"
#include "pm/crypto.hpp"
#include "pm/json.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "support/test_pki.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

namespace pm::test {

// A file that cannot be opened gives an empty string rather than an error; `config()` relies on
// this to tell that config.json has not been written yet. Binary mode keeps archive and signature
// bytes unchanged.
inline std::string codex_read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates the parent folders first, so a test can name a nested path directly, and replaces
// whatever the file held before.
inline void codex_write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline managed_codex::ArtifactSigning codex_signing(std::string type, std::optional<std::string> team = std::nullopt) {
    managed_codex::ArtifactSigning signing;
    signing.type = std::move(type);
    signing.team_id = std::move(team);
    return signing;
}

// Returns the raw status of `std::system`, not a decoded exit code, so callers compare it only
// with zero.
inline int codex_system(const std::string& command) { return std::system(command.c_str()); }

// A key pair of the `minisign` tool, without a password.
class MinisignTool {
public:
    // Makes the key pair at once: `-W` leaves out the password, so no later signing stops at a
    // prompt, and `-f` overwrites keys already in `dir`. A missing or failing tool throws, which
    // stops the fixture before a test can run without signatures.
    explicit MinisignTool(const std::filesystem::path& dir) : dir_(dir) {
        std::filesystem::create_directories(dir);
        int rc = codex_system("minisign -G -W -f -p '" + (dir / "key.pub").string() + "' -s '" +
                              (dir / "key.sec").string() + "' >/dev/null 2>&1");
        if (rc != 0) throw std::runtime_error("minisign -G failed");
    }
    // Base64 of the public-key file.
    std::string public_key_base64() const { return base64_encode(codex_read_file(dir_ / "key.pub")); }
    // Base64 of the signature file of `bytes` (pre-hashed, or legacy with -l).
    std::string sign(std::string_view bytes, bool legacy = false, const std::string& comment = "test") const {
        // Each call gets its own data file, so the first writes `data-1` and its signature lands
        // in `data-1.minisig`. The counter is mutable because signing is const for callers.
        auto file = dir_ / ("data-" + std::to_string(++counter_));
        codex_write_file(file, bytes);
        return sign_file(file, legacy, comment);
    }
    // Signs a file in place, leaving the signature beside it. The result encodes the whole
    // signature file, comment lines included; the manifest's `signature` field and the served
    // `.sig` body both carry this form.
    std::string sign_file(const std::filesystem::path& file, bool legacy = false, const std::string& comment = "test") const {
        auto sig = file.string() + ".minisig";
        int rc = codex_system("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + (dir_ / "key.sec").string() +
                              "' -m '" + file.string() + "' -x '" + sig + "' -t '" + comment + "' >/dev/null 2>&1");
        if (rc != 0) throw std::runtime_error("minisign -S failed");
        return base64_encode(codex_read_file(sig));
    }

private:
    std::filesystem::path dir_;
    mutable int counter_ = 0;
};

struct ZipEntry {
    std::string name;
    std::string data;
    // Left empty, the entry keeps the attributes libzip gives it by default.
    std::optional<unsigned> mode;  // full st_mode, e.g. 0100755 or 0120777
};

// Builds the archive at a fixed scratch path and returns its bytes, so a later call may overwrite
// `build.zip` without touching earlier results. Entries are added in the order given, and that
// order is not checked or sorted.
inline std::string codex_make_zip(const std::vector<ZipEntry>& entries, const std::filesystem::path& scratch) {
    auto path = scratch / "build.zip";
    std::filesystem::remove(path);
    int err = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!archive) throw std::runtime_error("zip_open failed");
    // `zip_source_buffer` does not copy its data, and libzip reads it only in `zip_close`, so the
    // buffers must outlive the loop. Holding them by pointer keeps their addresses fixed while the
    // vector grows; short strings stored directly would move with it.
    std::vector<std::unique_ptr<std::string>> keep;
    for (const auto& e : entries) {
        zip_int64_t index;
        // A name ending in a slash becomes a directory entry and its `data` is ignored.
        if (!e.name.empty() && e.name.back() == '/') {
            index = zip_dir_add(archive, e.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            keep.push_back(std::make_unique<std::string>(e.data));
            zip_source_t* source = zip_source_buffer(archive, keep.back()->data(), keep.back()->size(), 0);
            index = zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        }
        if (index < 0) throw std::runtime_error("zip add failed: " + e.name);
        // For Unix entries the upper 16 bits of the external attributes hold st_mode: 0100755 is
        // 0x81ED, stored as 0x81ED0000. This is how a test makes a symlink or setuid entry without
        // creating such a file on disk.
        if (e.mode) zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, *e.mode << 16);
    }
    // The archive is written to disk here, so the file can be read back only after this call.
    if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
    return codex_read_file(path);
}

// The stand-in `codex`: `login status` answers by whether $CODEX_HOME/auth.json exists; `login`
// behaves by $CODEX_HOME/login-mode; `logout` exits 0; every call dumps its arguments and
// environment into $CODEX_HOME.
inline std::string stand_in_codex_script() {
    // Only the last two arguments choose the action, so options placed before `login status` do
    // not matter. `hang` starts a background sleep as well as a foreground one, so stopping the
    // shell alone leaves a child; `grandchild` exits at once while its child lives on. The
    // script's bytes are also what `stand_in_digest()` hashes, so an edit here changes the
    // expected digest with it.
    return R"(#!/bin/sh
printf '%s\n' "$@" > "$CODEX_HOME/last-args"
env > "$CODEX_HOME/last-env"
mode=$(cat "$CODEX_HOME/login-mode" 2>/dev/null)
last=""; prev=""
for a in "$@"; do prev="$last"; last="$a"; done
if [ "$prev" = "login" ] && [ "$last" = "status" ]; then
  if [ -f "$CODEX_HOME/auth.json" ]; then echo "Logged in using ChatGPT"; exit 0; fi
  echo "Not logged in"; exit 1
fi
if [ "$last" = "logout" ]; then
  if [ "$mode" = "hang" ]; then sleep 600 & sleep 600; fi
  exit 0
fi
if [ "$last" = "login" ]; then
  case "$mode" in
    cancel) echo "Starting login"; echo "Login cancelled" >&2; exit 1 ;;
    token) echo "error: refresh_token=abc123 rejected"; exit 1 ;;
    hang) echo "Navigate to this URL to authenticate: https://auth.example.test/oauth/authorize?state=1"; sleep 600 & sleep 600; exit 0 ;;
    grandchild) sleep 600 & exit 0 ;;
    *) echo "Navigate to this URL to authenticate: https://auth.example.test/oauth/authorize?state=1."; sleep 1
       echo '{"tokens":{}}' > "$CODEX_HOME/auth.json"; exit 0 ;;
  esac
fi
exit 0
)";
}

// A signed runtime set for this build's platform, on the fake host.
struct CodexRuntimeSet {
    std::string zip;
    nlohmann::json manifest;
};

// Gives each test its own home, certificates, HTTPS host and signing key. A test normally calls
// `publish`, may then replace one served path, calls `download`, and inspects the result through
// `root()` and `config()`.
class CodexHostTest : public ::testing::Test {
protected:
    CodexHostTest()
        : pki(make_loopback_pki(home.path() / "pki")), host(pki), tool(home.path() / "keys") {
        // Proxy variables from the developer's shell would send the requests away from the
        // loopback host.
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                 "no_proxy", "NO_PROXY"})
            env.unset(name);
        // The client is pointed at the fake host and given the key and CA made for this test, so
        // signatures and TLS are really checked.
        settings.origin = host.origin();
        settings.public_key_base64 = tool.public_key_base64();
        settings.extra_ca_file = pki.ca_cert;
    }

    // For `manifest-v1.json` this gives
    // `/runtimes/codex/sets/codex-0.146.0/<platform>/manifest-v1.json`. The set name must agree
    // with the `runtimeSet` that `publish` writes.
    std::string set_path(const std::string& file) const {
        return "/runtimes/codex/sets/codex-0.146.0/" + std::string(managed_codex::kPlatform) + "/" + file;
    }

    // The `bin/` entry is absent from the allowlist in `publish`, yet is accepted because a listed
    // file lies under it.
    std::vector<ZipEntry> stand_in_entries() const {
        return {{"bin/", "", 040755u}, {"bin/codex", stand_in_codex_script(), 0100755u}, {"README.txt", "stand-in", 0100644u}};
    }

    // Publishes `zip` (signed) under its manifest, signed too; returns the manifest for edits.
    nlohmann::json publish(const std::string& zip, const std::string& executable_digest,
                           std::function<void(nlohmann::json&)> edit = {}, bool legacy_artifact = false) {
        // `teamId` carries the SHA-256 of the executable here, because the signature check in
        // these tests reports that digest as the team ID. `sha256` and `signature` cover the
        // archive instead.
        nlohmann::json artifact = {
            {"url", host.origin() + set_path("artifacts/codex.zip")},
            {"sha256", sha256_hex(zip)},
            {"signature", tool.sign(zip, legacy_artifact)},
            {"signing", {{"type", "codesign"}, {"teamId", executable_digest}}},
            {"executableRelativePath", "bin/codex"},
            {"fileAllowlist", {"bin/codex", "README.txt"}},
            {"archiveType", "zip"},
            {"archiveSizeBytes", zip.size()},
        };
        nlohmann::json manifest = {{"schemaVersion", 1},
                                   {"runtimeSet", "codex-0.146.0"},
                                   {"codexVersion", "0.146.0"},
                                   {"platform", std::string(managed_codex::kPlatform)},
                                   {"artifacts", {{std::string(managed_codex::kPlatform), artifact}}}};
        // Edits happen before the manifest is dumped and signed, so an edited manifest still has a
        // valid signature and the test reaches the checks behind it.
        if (edit) edit(manifest);
        auto text = manifest.dump();
        // The served text and the signed text are the same string. The returned manifest dumps to
        // these bytes again, which lets a test sign them with another key.
        host.serve(set_path("manifest-v1.json"), {200, text});
        host.serve(set_path("manifest-v1.json.sig"), {200, tool.sign(text)});
        host.serve(set_path("artifacts/codex.zip"), {200, zip});
        return manifest;
    }

    std::string stand_in_zip() { return codex_make_zip(stand_in_entries(), home.path()); }
    // Digest of the `bin/codex` contents, not of the archive around them.
    std::string stand_in_digest() const { return sha256_hex(stand_in_codex_script()); }

    // Builds the context anew on each call, so a test can change `fault` or `settings` between
    // calls. The install runs inside the install lock, and lock and context are given the same
    // data folder.
    Result<managed_codex::ManagedCodexStatus> download() {
        managed_codex::InstallContext context{&settings, &http, fault, {}, data_dir};
        return managed_codex::with_runtime_install_lock(data_dir,
                                                        [&] { return managed_codex::download_and_install_runtime(context); });
    }

    std::filesystem::path root() const { return home.data_dir() / "runtimes" / "codex"; }
    // Before anything is stored this is an empty object, so looking up a record gives null and a
    // comparison with a status fails instead of throwing.
    nlohmann::json config() const {
        auto text = codex_read_file(home.data_dir() / "config.json");
        return text.empty() ? nlohmann::json::object() : nlohmann::json::parse(text);
    }

    // Members are built in declaration order: the data folder, certificates and keys need `home`,
    // and the host needs `pki`. Moving `home` down would use it before it exists.
    TempHome home;
    // The data folder every call of the managed runtime is handed.
    const std::optional<std::filesystem::path> data_dir = home.data_dir();
    ScopedEnv env;
    TestPki pki;
    fakes::FakeCodexRuntimeHost host;
    MinisignTool tool;
    net::CurlHttpClient http;
    managed_codex::DownloadSettings settings;
    // Empty means no injected failure. Otherwise it is called with a step name such as `publish`,
    // and an error it returns counts as the failure of that step.
    std::function<Result<void>(std::string_view)> fault;
};

} // namespace pm::test
