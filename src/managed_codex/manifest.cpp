/*
 * Builds the manifest addresses, fetches the manifest and its detached signature under size caps,
 * checks the signature over the raw bytes and then parses them, so fetched JSON is not read before
 * the trusted key has vouched for it. Judging the fields is a separate step:
 * fetch_verified_manifest returns a parsed manifest, and validate_manifest_for_platform picks and
 * checks the one artifact a platform may use. The archive on disk is checked by
 * verify_minisign_file against the same key. No state is kept between calls, and failures travel
 * upwards as Result texts.
 */
#include "managed_codex/manifest.hpp"

#include "core/utils/file_io.hpp"
#include "core/utils/unicode_text.hpp"
#include "managed_codex/path_rules.hpp"
#include "net/http_client.hpp"
#include "pm/base64.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/minisign.hpp"
#include "pm/strings.hpp"
#include "runtime/sync.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstring>
#include <fcntl.h>
#include <mutex>

namespace pm::managed_codex {

namespace fs = std::filesystem;
using runtime::awaitable;

namespace {

// Callers append a file or folder name directly to this text, so the closing slash has to stay.
std::string manifest_set_prefix(const DownloadSettings& settings, std::string_view platform) {
    return settings.set_base_url() + "/" + std::string(kRuntimeSet) + "/" + std::string(platform) + "/";
}

// The parser follows RFC 3986; these steps bring its input to what a WHATWG parse would read:
// surrounding controls and blanks dropped, tabs and line breaks removed, and backslashes before
// the query read as slashes in the special schemes.
std::string manifest_whatwg_input(std::string_view url) {
    std::size_t begin = 0, end = url.size();
    while (begin < end && static_cast<unsigned char>(url[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(url[end - 1]) <= 0x20) --end;
    std::string text;
    for (char c : url.substr(begin, end - begin))
        if (c != '\t' && c != '\n' && c != '\r') text += c;
    auto colon = text.find(':');
    // Text without a colon has no scheme to compare and is returned as it is; the URI parser in
    // validate_download_url then refuses it.
    if (colon != std::string::npos) {
        auto scheme = lower_ascii(std::string_view(text).substr(0, colon));
        if (scheme == "https" || scheme == "http" || scheme == "wss" || scheme == "ws" || scheme == "ftp" ||
            scheme == "file") {
            auto stop = text.find_first_of("?#", colon);
            for (std::size_t i = colon; i < std::min(stop, text.size()); ++i)
                if (text[i] == '\\') text[i] = '/';
        }
    }
    return text;
}

// Reads the shape only. Whether the type and the facts suit a platform is decided in
// validate_platform_signing.
Result<ArtifactSigning> manifest_read_signing(const Json& value, const std::string& path) {
    JsonFields f(value, path);
    PM_TRY_VOID(f.check_object());
    ArtifactSigning s;
    s.type = PM_TRY(f.string("type"));
    PM_TRY_VOID(read_signing_facts(f, s));
    return s;
}

// A missing url, sha256, signature or executableRelativePath fails the read, while absent optional
// fields leave the defaults of ManifestArtifact in place. An absent archiveType therefore counts
// as "zip", and an absent fileAllowlist stays an empty list, which
// validate_artifact_file_allowlist refuses later. `path` is handed down so that an error can name
// the place in the document.
Result<ManifestArtifact> manifest_read_artifact(const Json& value, const std::string& path) {
    JsonFields f(value, path);
    PM_TRY_VOID(f.check_object());
    ManifestArtifact a;
    a.url = PM_TRY(f.string("url"));
    a.sha256 = PM_TRY(f.string("sha256"));
    a.signature = PM_TRY(f.string("signature"));
    if (const auto* signing = PM_TRY(f.opt_object("signing")))
        a.signing = PM_TRY(manifest_read_signing(*signing, f.path_of("signing")));
    a.executable_relative_path = PM_TRY(f.string("executableRelativePath"));
    if (auto list = PM_TRY(f.opt_string_list("fileAllowlist"))) a.file_allowlist = std::move(*list);
    if (auto type = PM_TRY(f.opt_string("archiveType"))) a.archive_type = std::move(*type);
    a.archive_size_bytes = PM_TRY(f.opt_uint64("archiveSizeBytes"));
    a.unpacked_size_bytes = PM_TRY(f.opt_uint64("unpackedSizeBytes"));
    a.entry_count = PM_TRY(f.opt_uint64("entryCount"));
    return a;
}

// The setting holds a whole minisign public key file wrapped in base64, so it is unwrapped to text
// first and that text is then decoded as a key file. This runs anew for each verification, and a
// malformed setting shows up as an error there.
Result<MinisignPublicKey> manifest_trusted_key(const DownloadSettings& settings) {
    auto text = PM_TRY(base64_to_string(settings.public_key_base64, "public key"));
    auto key = decode_minisign_public_key_file(text);
    if (!key) return error("[managed-codex] Invalid minisign public key: " + std::string(minisign_fault_text(key.error())));
    return *key;
}

// Signatures carry the same outer base64 layer as the key. `label` goes into the error texts,
// which lets the manifest signature and the artifact signature share this code and still be told
// apart.
Result<MinisignSignature> manifest_signature(std::string_view text, std::string_view label) {
    auto decoded = PM_TRY(base64_to_string(text, label));
    auto sig = decode_minisign_signature_file(decoded);
    if (!sig)
        return error("[managed-codex] Invalid " + std::string(label) + ": " + std::string(minisign_fault_text(sig.error())));
    return *sig;
}

} // namespace

std::string manifest_url_for_platform(const DownloadSettings& settings, std::string_view platform) {
    return manifest_set_prefix(settings, platform) + "manifest-v1.json";
}

std::string manifest_signature_url_for_platform(const DownloadSettings& settings, std::string_view platform) {
    return manifest_set_prefix(settings, platform) + "manifest-v1.json.sig";
}

// Parses a tidied copy of the URL and tests scheme, host, path and credentials in that order,
// quoting the text as received in its own errors. The first failed test decides the message.
Result<void> validate_download_url(const DownloadSettings& settings, std::string_view url) {
    std::string received(url);
    auto input = manifest_whatwg_input(url);
    auto parsed = boost::urls::parse_uri(input);
    if (!parsed) return error("Invalid Managed Codex URL: " + parsed.error().message());
    boost::urls::url u(*parsed);
    if (lower_ascii(u.scheme()) != "https") return error("Managed Codex URL must use HTTPS: " + received);
    auto encoded_host = u.encoded_host();
    // Host names do not depend on letter case, so the received one is lowered before the
    // comparison. An empty expected host refuses the URL instead of matching an empty received
    // one.
    auto host = lower_ascii(std::string_view(encoded_host.data(), encoded_host.size()));
    auto expected = settings.host();
    if (!u.has_authority() || host.empty() || expected.empty() || host != expected)
        return error("Managed Codex URL must be hosted on " + expected + ": " + received);
    // Dot segments must be resolved before the prefix test. /runtimes/codex/../other starts with
    // the right text, but normalizes to /runtimes/other and is refused.
    u.normalize_path();
    auto encoded_path = u.encoded_path();
    std::string path(encoded_path.data(), encoded_path.size());
    if (path.empty()) path = "/";
    if (!path.starts_with("/runtimes/codex/")) return error("Managed Codex URL must stay under /runtimes/codex/: " + received);
    bool user = u.has_userinfo() && !u.encoded_user().empty();
    if (user || u.has_password() || u.has_fragment())
        return error("Managed Codex URL contains unsupported auth/fragment: " + received);
    return ok();
}

// The general rules run first, on the normalized form; the prefix is then compared with the URL
// exactly as received. A leading blank or a host in another letter case passes the first step,
// since that one tidies its input, but can fail here.
Result<void> validate_artifact_url(const DownloadSettings& settings, std::string_view url, std::string_view platform) {
    PM_TRY_VOID(validate_download_url(settings, url));
    auto prefix = manifest_set_prefix(settings, platform) + "artifacts/";
    if (!url.starts_with(prefix)) return error("Managed Codex artifact URL must stay under " + prefix);
    return ok();
}

// Turns the bytes into a Manifest without judging versions, platform or bounds, which is left to
// validate_manifest_for_platform.
Result<Manifest> parse_manifest(std::string_view bytes) {
    auto doc = PM_TRY(parse_json_strict(bytes));
    JsonFields f(doc, "manifest");
    PM_TRY_VOID(f.check_object());
    Manifest m;
    auto schema = PM_TRY(f.uint64("schemaVersion"));
    // The range test has to come before the narrowing cast: 4294967297 would otherwise wrap to 1,
    // which is the schema number accepted later.
    if (schema > 0xffffffffull) return error("manifest.schemaVersion: out of range for u32");
    m.schema_version = static_cast<std::uint32_t>(schema);
    m.runtime_set = PM_TRY(f.string("runtimeSet"));
    m.codex_version = PM_TRY(f.string("codexVersion"));
    m.platform = PM_TRY(f.opt_string("platform"));
    const auto* artifacts = PM_TRY(f.object("artifacts"));
    // The entries of other platforms are read too, so one malformed artifact fails the whole
    // manifest even when the wanted platform's entry is well formed.
    for (auto it = artifacts->begin(); it != artifacts->end(); ++it)
        m.artifacts[it.key()] = PM_TRY(manifest_read_artifact(it.value(), json_path(f.path_of("artifacts"), it.key())));
    return m;
}

// Checks that the signing metadata is present and of the kind the platform calls for; it does not
// look at an archive or a binary. A platform name outside the listed ones is refused, so
// supporting a new one needs a branch here.
Result<void> validate_platform_signing(std::string_view platform, const std::optional<ArtifactSigning>& signing) {
    std::string p(platform);
    if (!signing) return error("Managed Codex artifact signing metadata is required for " + p);
    // A value made up of blanks counts as missing, so " " does not pass for a team id.
    auto blank = [](const std::optional<std::string>& t) { return !t || core::text::trim(*t).empty(); };
    if (platform == "darwin-arm64" || platform == "darwin-x64" || platform == kPlatform) {
        std::string os = platform == kPlatform ? "Linux" : "macOS";
        if (signing->type != "codesign")
            return error("Managed Codex " + os + " artifact must use codesign signing metadata, got " + signing->type);
        if (blank(signing->team_id)) return error("Managed Codex " + os + " artifact signing metadata requires teamId");
        return ok();
    }
    if (platform == "win32-x64") {
        if (signing->type != "authenticode")
            return error("Managed Codex Windows artifact must use authenticode signing metadata, got " + signing->type);
        if (blank(signing->certificate_sha256))
            return error("Managed Codex Windows artifact signing metadata requires certificateSha256");
        // Only the check is wanted here. The normalized digest is dropped, and the metadata keeps
        // its own spelling.
        PM_TRY(normalize_sha256_hex(core::text::trim(*signing->certificate_sha256)));
        return ok();
    }
    return error("Managed Codex platform signing metadata is unsupported for " + p);
}

// Takes the manifest by value and returns a copy of the chosen artifact, so the result does not
// depend on the manifest's lifetime. Checks on the manifest as a whole come before the lookup, and
// those on the artifact after it. The digest and paths are validated but not rewritten: an
// upper-case sha256 is returned in upper case, so code that compares it has to normalize it
// itself.
Result<ManifestArtifact> validate_manifest_for_platform(Manifest manifest, std::string_view platform,
                                                        const DownloadSettings& settings) {
    std::string p(platform);
    if (manifest.schema_version != 1)
        return error("Unsupported Managed Codex manifest schema: " + std::to_string(manifest.schema_version));
    if (manifest.runtime_set != kRuntimeSet)
        return error("Managed Codex manifest runtimeSet mismatch: expected " + std::string(kRuntimeSet) + ", got " +
                     manifest.runtime_set);
    if (manifest.codex_version != kRequiredVersion)
        return error("Managed Codex manifest codexVersion mismatch: expected " + std::string(kRequiredVersion) +
                     ", got " + manifest.codex_version);
    // The platform field may be absent. The lookup by platform key below still has to find an
    // entry.
    if (manifest.platform && *manifest.platform != platform)
        return error("Managed Codex manifest platform mismatch: expected " + p + ", got " + *manifest.platform);
    auto it = manifest.artifacts.find(p);
    if (it == manifest.artifacts.end()) return error("Managed Codex manifest has no artifact for " + p);
    const auto& a = it->second;
    if (a.archive_type != "zip") return error("Unsupported Managed Codex archive type for " + p + ": " + a.archive_type);
    PM_TRY_VOID(validate_artifact_url(settings, a.url, platform));
    PM_TRY(normalize_sha256_hex(a.sha256));
    PM_TRY(validate_executable_relative_path(a.executable_relative_path));
    PM_TRY(validate_artifact_file_allowlist(a.file_allowlist, a.executable_relative_path));
    if (core::text::trim(a.signature).empty()) return error("Managed Codex artifact signature is required");
    PM_TRY_VOID(validate_platform_signing(platform, a.signing));
    // The three numbers are optional and are tested only when given. Both ends of a range are
    // allowed: an entryCount of 1 or 4096 passes, 0 or 4097 fails. An absent number proves nothing
    // about the archive's real size.
    if (a.archive_size_bytes && (*a.archive_size_bytes < 1 || *a.archive_size_bytes > kArchiveCap))
        return error("Managed Codex artifact size is outside allowed bounds: " + std::to_string(*a.archive_size_bytes) +
                     " bytes");
    if (a.unpacked_size_bytes && (*a.unpacked_size_bytes < 1 || *a.unpacked_size_bytes > kUnpackedCap))
        return error("Managed Codex unpacked size is outside allowed bounds: " +
                     std::to_string(*a.unpacked_size_bytes) + " bytes");
    if (a.entry_count && (*a.entry_count < 1 || *a.entry_count > kMaxEntries))
        return error("Managed Codex archive entry count is outside allowed bounds: " + std::to_string(*a.entry_count));
    return a;
}

// The UTF-8 test guards callers that treat the decoded bytes as text. The same helper serves the
// key and the signatures, with `label` naming which one was malformed.
Result<std::string> base64_to_string(std::string_view text, std::string_view label) {
    auto bytes = base64_decode(text);
    if (!bytes) return error("[managed-codex] Invalid " + std::string(label) + " base64: " + bytes.error());
    if (!is_valid_utf8(*bytes))
        return error("[managed-codex] Invalid " + std::string(label) + " UTF-8: invalid UTF-8 sequence");
    return std::move(*bytes);
}

// `content` must be the exact signed bytes. Parsing and writing JSON again before this call could
// change spacing or key order and break the match.
Result<void> verify_minisign_bytes(const DownloadSettings& settings, std::string_view content,
                                   std::string_view signature_text, std::string_view label) {
    auto key = PM_TRY(manifest_trusted_key(settings));
    auto sig = PM_TRY(manifest_signature(signature_text, label));
    auto checked = minisign_check(key, sig, content);
    if (!checked)
        return error("[managed-codex] " + std::string(label) + " signature mismatch: " +
                     std::string(minisign_fault_text(checked.error())));
    return ok();
}

// Tries the streaming verifier first, because it avoids holding an archive in memory. That
// verifier needs a pre-hashed signature; for the other kind it reports NotPrehashed and the file
// is checked in one piece.
Result<void> verify_minisign_file(const DownloadSettings& settings, const fs::path& path, std::string_view signature_text) {
    auto key = PM_TRY(manifest_trusted_key(settings));
    auto sig = PM_TRY(manifest_signature(signature_text, "artifact signature"));
    auto stream = MinisignStreamVerifier::start(key, sig);
    // This fault alone leads to the whole-file check. Other faults from start() go on to the error
    // return after this block.
    if (!stream && stream.error() == MinisignFault::NotPrehashed) {
        auto file = core::utils::open_regular_file(path, O_RDONLY);
        if (!file)
            return error("[managed-codex] Failed to read artifact: " +
                         (file.error().not_regular() ? file.error().text() : std::string(std::strerror(file.error().code))));
        auto data = core::utils::read_up_to(file->get());
        if (!data) return error("[managed-codex] Failed to read artifact: read error");
        auto checked = minisign_check(key, sig, *data);
        if (!checked)
            return error("[managed-codex] Artifact signature mismatch: " + std::string(minisign_fault_text(checked.error())));
        return ok();
    }
    if (!stream)
        return error("[managed-codex] Cannot initialize artifact signature verifier: " +
                     std::string(minisign_fault_text(stream.error())));
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return error("[managed-codex] Failed to open artifact: " + std::string(std::strerror(errno)));
    std::string buffer(65536, '\0');
    while (true) {
        auto n = std::fread(buffer.data(), 1, buffer.size(), file);
        if (n > 0) stream->update(std::string_view(buffer.data(), n));
        // A short read means end of file or an error, and ferror tells which. A file of exactly
        // 65536 bytes fills the buffer once, and the next read returns 0 and ends the loop.
        if (n < buffer.size()) {
            bool failed = std::ferror(file) != 0;
            // errno is saved before fclose, which may overwrite it.
            int saved = errno;
            std::fclose(file);
            if (failed) return error("[managed-codex] Failed to read artifact: " + std::string(std::strerror(saved)));
            break;
        }
    }
    // The verdict comes only here; the update calls merely feed data, so leaving out finish()
    // would accept any content.
    auto finished = stream->finish();
    if (!finished)
        return error("[managed-codex] Artifact signature mismatch: " + std::string(minisign_fault_text(finished.error())));
    return ok();
}

// Checks the address before sending, then collects the body through callbacks that stop the
// transfer once it passes `cap`. `url` and `label` are taken by value because the coroutine
// outlives the call expression; `settings` and `client` are references, so the caller has to keep
// both alive until it completes.
awaitable<Result<std::string>> fetch_limited_bytes(const DownloadSettings& settings, const CodexHttpClient& client,
                                                   std::string url, std::string label, std::uint64_t cap) {
    PM_CO_TRY_VOID(validate_download_url(settings, url));
    // Held by shared_ptr and captured by value in the callbacks, so it lives as long as the
    // request keeps them. The mutex covers `body` and `refusal`.
    struct Collected {
        std::mutex mutex;
        std::string body;
        std::optional<std::string> refusal;
    };
    auto collected = std::make_shared<Collected>();
    net::HttpClientRequest request = client.request_to(url);
    request.on_head = [collected, label, cap](int status, const net::Headers& headers) {
        // Error responses skip the length test, which lets the HTTP status be reported instead of
        // a declared size.
        if (status >= 400) return true;
        if (auto length = net::find_header(headers, "Content-Length")) {
            // A length that is not a number reads as 0 and one too large for the type reads as the
            // maximum, which is refused. The header is just an early exit; the chunk callback
            // counts the bytes that really arrive.
            auto declared = std::strtoull(length->c_str(), nullptr, 10);
            if (declared > cap) {
                std::lock_guard lock(collected->mutex);
                collected->refusal = "[managed-codex] " + label + " exceeds max size: " + std::to_string(declared) + " bytes";
                return false;
            }
        }
        return true;
    };
    request.on_body_chunk = [collected, label, cap](std::string_view chunk) {
        std::lock_guard lock(collected->mutex);
        // Tested before appending, so the body does not grow past the cap. With a cap of 262144, a
        // body of exactly that size is accepted and one more byte is refused.
        if (collected->body.size() + chunk.size() > cap) {
            collected->refusal = "[managed-codex] " + label + " exceeded max size";
            return false;
        }
        collected->body.append(chunk);
        return true;
    };
    auto response = co_await client.http->send(std::move(request));
    std::lock_guard lock(collected->mutex);
    // Looked at before the response, so that a transfer stopped by a callback is reported with its
    // size message and not as a general fetch failure.
    if (collected->refusal) co_return error(*collected->refusal);
    if (!response) co_return error("[managed-codex] Failed to fetch " + label + ": " + response.error());
    if (response->status >= 400 && response->status <= 599)
        co_return error("[managed-codex] Failed to fetch " + label + ": HTTP status " + std::to_string(response->status));
    co_return std::move(collected->body);
}

// The result has passed the signature check only; its versions, platform and artifact still need
// validate_manifest_for_platform.
awaitable<Result<VerifiedManifest>> fetch_verified_manifest(const DownloadSettings& settings,
                                                            const CodexHttpClient& client, std::string platform) {
    auto manifest_url = manifest_url_for_platform(settings, platform);
    auto signature_url = manifest_signature_url_for_platform(settings, platform);
    PM_CO_TRY(auto manifest_bytes, co_await fetch_limited_bytes(settings, client, manifest_url, "manifest", kManifestCap));
    PM_CO_TRY(auto signature_bytes, co_await fetch_limited_bytes(settings, client, signature_url, "manifest signature",
                                                                 kManifestSignatureCap));
    if (!is_valid_utf8(signature_bytes))
        co_return error("[managed-codex] Manifest signature is not UTF-8: invalid UTF-8 sequence");
    std::string signature(core::text::trim(signature_bytes));
    if (signature.empty()) co_return error("[managed-codex] Managed Codex manifest signature is required");
    // Has to stay ahead of parse_manifest, and has to be given the bytes as fetched.
    PM_CO_TRY_VOID(verify_minisign_bytes(settings, manifest_bytes, signature, "manifest signature"));
    auto manifest = parse_manifest(manifest_bytes);
    if (!manifest) co_return error("[managed-codex] Invalid manifest JSON: " + manifest.error());
    co_return VerifiedManifest{std::move(*manifest), std::move(signature)};
}

Result<VerifiedManifest> fetch_verified_manifest_within(const DownloadSettings& settings, const CodexHttpClient& client,
                                                        std::string_view platform, std::chrono::seconds limit) {
    // Two layers of optional: the outer one is empty if the coroutine stored nothing, the inner
    // one if the time ran out. The Result inside carries the fetch's own success or error.
    std::optional<std::optional<Result<VerifiedManifest>>> outcome;
    // The lambda captures by reference, which holds because block_on keeps this function, and with
    // it the captured variables, in place until the coroutine ends.
    runtime::block_on([&]() -> awaitable<void> {
        outcome.emplace(co_await runtime::with_timeout(fetch_verified_manifest(settings, client, std::string(platform)),
                                                       runtime::scaled(limit)));
    }());
    if (!outcome || !*outcome)
        return error("[managed-codex] Manifest fetch attempt exceeded " + std::to_string(limit.count()) + " seconds");
    return std::move(**outcome);
}

// Copies the client's settings into a fresh request; the callbacks are left for the caller to set,
// as fetch_limited_bytes does.
net::HttpClientRequest CodexHttpClient::request_to(const std::string& url) const {
    net::HttpClientRequest request;
    request.url = url;
    request.proxy = proxy;
    request.follow_redirects = follow_redirects;
    request.connect_timeout = connect_timeout;
    request.total_timeout = total_timeout;
    request.ca_file = ca_file;
    return request;
}

} // namespace pm::managed_codex
