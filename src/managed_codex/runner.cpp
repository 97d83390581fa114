/*
 * Builds the command for the installed codex program, runs it while capturing its output, and
 * redacts text that came from it. run_codex_capture takes argv and environment from
 * managed_codex_command, adds pipes and an optional spawn permit, and drains both pipes on threads
 * while it waits. It returns the captured texts unredacted, so callers pass them through
 * combine_sanitized_output or redact_managed_codex_output before showing or storing them. Removing
 * a path entry and turning paths into text stand apart from that flow.
 */
#include "managed_codex/runner.hpp"

#include "bridges/proxy_config.hpp"
#include "core/logger.hpp"
#include "core/utils/file_io.hpp"
#include "core/utils/unicode_text.hpp"
#include "managed_codex/installed.hpp"
#include "managed_codex/records.hpp"
#include "pm/strings.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/shutdown.hpp"

#include <array>
#include <cstdlib>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace pm::managed_codex {

namespace fs = std::filesystem;
using core::LogLevel;
using core::unified_log;

namespace {

// Names the child may inherit. Both spellings of the proxy variables are listed because
// environment names are case-sensitive on Linux. A new variable the child needs must be added here
// or set explicitly in managed_codex_command.
constexpr std::array<const char*, 30> kAllowedEnv = {
    "PATH",         "Path",           "HOME",         "USERPROFILE", "USER",        "USERNAME",
    "TMPDIR",       "TEMP",           "TMP",          "SystemRoot",  "WINDIR",      "ComSpec",
    "PATHEXT",      "APPDATA",        "LOCALAPPDATA", "LANG",        "LC_ALL",      "LC_CTYPE",
    "SSL_CERT_FILE", "SSL_CERT_DIR",  "NODE_EXTRA_CA_CERTS", "BRANTOVO_PROXY_INJECTED", "HTTP_PROXY", "HTTPS_PROXY",
    "ALL_PROXY",    "NO_PROXY",       "http_proxy",   "https_proxy", "all_proxy",   "no_proxy"};
// All eight also stand in kAllowedEnv, so they reach the child unless they are removed by name.
constexpr std::array<const char*, 8> kProxyVars = {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy",
                                                   "ALL_PROXY",  "all_proxy",   "NO_PROXY",   "no_proxy"};

// Takes ownership of `fd` and closes it; a negative one gives an empty text. It reads until end of
// file or an error, and on an error keeps what has arrived so far.
std::string runner_read_fd(int fd) {
    std::string out;
    if (fd < 0) return out;
    char buffer[8192];
    while (true) {
        auto n = ::read(fd, buffer, sizeof buffer);
        // A signal can interrupt read before any data arrives; without the retry the output would
        // be cut short there.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Repair happens on the complete text, because a multi-byte character may be split between two
    // reads.
    return std::string(core::text::trim(core::text::to_valid_utf8(out)));
}

// Commas and braces count besides white space, so that compact JSON falls apart into one piece per
// field.
bool runner_is_delimiter(char32_t c) { return core::text::is_white_space(c) || c == ',' || c == '{' || c == '}'; }

// Judges by shape alone: at least 24 characters, all letters, digits or one of "-./=_". Since
// slash and dot are included, a long path such as /usr/lib/codex/bin/codex-cli (28 characters)
// counts as a token as well.
bool runner_opaque_token(std::string_view word) {
    if (word.size() < 24) return false;
    for (char c : word)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '/' && c != '=' && c != '_')
            return false;
    return true;
}

// Cuts the text into pieces that each keep their closing delimiter, then replaces what follows a
// known key name. {"api_key":"k1","n":2} splits into three pieces and becomes
// {"api_key":<redacted>"n":2}; the comma belonged to the redacted piece and goes with it.
std::string runner_redact_credentials(std::string_view text) {
    static constexpr std::array<std::string_view, 7> kKeys = {"access_token", "refresh_token", "id_token", "authorization",
                                                              "auth_token",   "api_key",       "apikey"};
    std::vector<std::string_view> pieces;
    std::size_t start = 0, pos = 0;
    while (pos < text.size()) {
        char32_t c = core::text::decode_at(text, pos);
        if (runner_is_delimiter(c)) {
            pieces.push_back(text.substr(start, pos - start));
            start = pos;
        }
    }
    if (start < text.size()) pieces.push_back(text.substr(start));
    std::string out;
    bool redact_next = false;
    for (auto piece : pieces) {
        // Lower-casing and a substring search let one entry cover variants: MY_API_KEY=k1 matches
        // "api_key".
        auto lower = core::text::to_lower_full(piece);
        bool secret = false;
        for (auto key : kKeys)
            if (lower.find(key) != std::string::npos) secret = true;
        if (secret) {
            auto colon = piece.find(':');
            auto equals = piece.find('=');
            if (colon != std::string_view::npos) out += std::string(piece.substr(0, colon)) + ":<redacted>";
            else if (equals != std::string_view::npos) out += std::string(piece.substr(0, equals)) + "=<redacted>";
            else out += "<redacted>";
            // A key with neither ':' nor '=' has its value in the next piece, so "access_token k1
            // done" becomes "<redacted><redacted>done".
            redact_next = colon == std::string_view::npos && equals == std::string_view::npos;
        } else if (redact_next) {
            out += "<redacted>";
            redact_next = false;
        } else {
            out += piece;
            redact_next = false;
        }
    }
    return out;
}

// Splits at white space and skips empty words between repeated blanks. The results are views into
// `line`, which must outlive them.
std::vector<std::string_view> runner_words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t pos = 0, start = 0;
    while (pos < line.size()) {
        std::size_t at = pos;
        char32_t c = core::text::decode_at(line, pos);
        if (core::text::is_white_space(c)) {
            if (at > start) words.push_back(line.substr(start, at - start));
            start = pos;
        }
    }
    if (start < line.size()) words.push_back(line.substr(start));
    return words;
}

} // namespace

// Checks the install record and finds the binary before it touches the disk, so a missing runtime
// creates no folders here. On success the CODEX_HOME folders exist, even if the caller never
// starts the command.
Result<core::ChildSpawnOptions> managed_codex_command(const std::optional<fs::path>& data_dir,
                                                      const std::vector<std::string>& args,
                                                      const net::ProxyVariables& inherited) {
    auto not_installed = "Managed Codex runtime " + std::string(kRequiredVersion) + " is not installed";
    auto meta = read_installed_json(data_dir);
    if (!meta || !installed_meta_has_required_security(*meta, kPlatform)) return error(not_installed);
    auto binary = binary_path_for_installed_meta(data_dir, *meta, kPlatform);
    if (!binary) return error(not_installed);
    auto home = PM_TRY(codex_home(data_dir));
    if (auto made = core::utils::create_private_folders(home); !made)
        return error("[managed-codex] Cannot create CODEX_HOME: " + made.error().reason());
    if (auto made = core::utils::create_private_folders(home / "logs"); !made)
        return error("[managed-codex] Cannot create CODEX_HOME/logs: " + made.error().reason());
    if (auto made = core::utils::create_private_folders(home / "sessions"); !made)
        return error("[managed-codex] Cannot create CODEX_HOME/sessions: " + made.error().reason());

    core::ChildSpawnOptions options;
    // The child sees only the allowed variables of ours, with these changes.
    options.inherit_only = std::vector<std::string>(kAllowedEnv.begin(), kAllowedEnv.end());
    auto& env = options.env;
    env.set("CODEX_HOME", normalize_out_path(home));
    env.set("BRANTOVO_RUNTIME_SOURCE", kRuntimeSource);

    std::string provider(kProviderId);
    // Three cases follow: no settings for this provider keeps the program's own proxies, unusable
    // settings start the child with no proxy variables, and usable ones replace the inherited
    // proxies.
    auto settings = bridges::read_proxy_settings_for_provider(data_dir, provider);
    if (!settings) {
        unified_log(LogLevel::Debug, "[proxy_config] owner=provider providerId=" + provider + " path=inherited");
        // The other proxy variables pass through inherit_only unchanged. Both spellings get the
        // same value because programs differ in which one they read.
        auto no_proxy = bridges::inherited_no_proxy_with_localhost(inherited);
        env.set("NO_PROXY", no_proxy);
        env.set("no_proxy", no_proxy);
    } else if (auto url = bridges::get_proxy_url(*settings); !url) {
        unified_log(LogLevel::Error, "[proxy_config] Invalid proxy configuration for provider " + provider + ": " +
                                         url.error() + ". Provider subprocess will start without Brantovo proxy.");
        // A bad proxy setting is logged and does not fail the command. The removal is needed
        // because the child would otherwise inherit the program's own proxies.
        for (const char* name : kProxyVars) env.remove(name);
    } else {
        unified_log(LogLevel::Info, "[proxy_config] owner=provider providerId=" + provider + " path=brantovo-proxy");
        for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) env.set(name, *url);
        env.set("NO_PROXY", bridges::kLoopbackNoProxy);
        env.set("no_proxy", bridges::kLoopbackNoProxy);
        // An inherited ALL_PROXY would otherwise remain beside the configured proxy and could
        // still be used by the child.
        env.remove("ALL_PROXY");
        env.remove("all_proxy");
        env.set("BRANTOVO_PROXY_INJECTED", "1");
        env.set("BRANTOVO_PROXY_INHERITED_ENV_JSON", bridges::inherited_proxy_env_json(inherited));
    }

    options.argv.push_back(binary->string());
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    return options;
}

// A non-zero exit is not an error: it returns the output with `success` false. Errors are kept for
// a refused permit, a missing runtime, a failed spawn, a time-out and a failed wait.
Result<CodexCaptureOutput> run_codex_capture(const std::optional<fs::path>& data_dir, const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                                             const CodexChildren& children) {
    auto* gate = children.gate;
    auto options = PM_TRY(managed_codex_command(data_dir, args, children.proxy_variables));
    options.pipe_stdout = true;
    options.pipe_stderr = true;
    options.null_unpiped = true;
    std::optional<sidecar::LifecycleSpawnPermit> permit;
    if (gate) {
        auto taken = gate->begin_spawn_permit();
        if (!taken) return error("[managed-codex] Failed to spawn codex: " + taken.error());
        permit.emplace(std::move(*taken));
    }
    // `options` only points to the permit, so the permit must stay alive until spawn has returned.
    if (permit) options.permit = &*permit;
    auto spawned = core::ChildTree::spawn(options);
    // Released as soon as the spawn is over, successful or not, so the gate is not held for the
    // whole run of the child.
    permit.reset();
    if (!spawned) return error("[managed-codex] Failed to spawn codex: " + spawned.error());
    auto child = std::move(*spawned);
    auto started = std::chrono::steady_clock::now();
    std::string out_text, err_text;
    // The readers start before the wait because a pipe has limited room: a child that fills one
    // would block and never exit. One thread per pipe keeps a full stderr from stalling while
    // stdout is being read.
    std::thread out_reader(runtime::entering_this_runtime([fd = child.take_stdout_fd(), &out_text] { out_text = runner_read_fd(fd); }));
    std::thread err_reader(runtime::entering_this_runtime([fd = child.take_stderr_fd(), &err_text] { err_text = runner_read_fd(fd); }));
    auto status = child.wait_then_end_group(timeout, std::chrono::milliseconds(100));
    // Both joins must come before any return, since the threads write to locals of this function
    // and destroying a joinable std::thread ends the program.
    out_reader.join();
    err_reader.join();
    if (!status) {
        // An empty status covers both a time-out and a failed wait; the elapsed time on the
        // monotonic clock tells them apart.
        if (std::chrono::steady_clock::now() - started >= timeout) return error("[managed-codex] Codex command timed out");
        return error("[managed-codex] Failed to wait for codex: the child could not be reaped");
    }
    return CodexCaptureOutput{std::move(out_text), *status == 0, std::move(err_text)};
}

// Credentials are handled on the whole text first, because a key may end one line and its value
// begin the next. Then each line is checked word by word and rebuilt with single spaces, so
// indentation and column spacing are lost.
std::string redact_managed_codex_output(std::string_view text) {
    auto credentials = runner_redact_credentials(text);
    std::string_view rest = credentials;
    std::vector<std::string_view> lines;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        auto line = rest.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    std::string out;
    for (auto line : lines) {
        // Blank lines at the start vanish while inner ones stay: "\n\na" gives "a", but "a\n\nb"
        // is unchanged.
        if (!out.empty()) out += '\n';
        bool first = true;
        for (auto word : runner_words(line)) {
            if (!first) out += ' ';
            first = false;
            if (word.starts_with("http://") || word.starts_with("https://")) out += "<redacted-url>";
            else if (core::text::to_lower_full(word) == "bearer") out += "Bearer <redacted>";
            else if (runner_opaque_token(word)) out += "<redacted-token>";
            else out += word;
        }
    }
    // Shortening comes last, since a cut made earlier could leave a token with fewer than 24
    // characters, which runner_opaque_token would let through. A result of 1200 characters ends up
    // as 1000 plus the 14 of the marker.
    if (core::text::char_count(out) > 1000) return std::string(core::text::first_chars(out, 1000)) + "...<truncated>";
    return out;
}

// Puts stdout before stderr, with a line break only when both have text. Joining before redaction
// makes the 1000-character limit apply to the two together.
std::string combine_sanitized_output(std::string_view stdout_text, std::string_view stderr_text) {
    std::string joined;
    for (auto part : {stdout_text, stderr_text}) {
        if (part.empty()) continue;
        if (!joined.empty()) joined += '\n';
        joined += part;
    }
    return redact_managed_codex_output(joined);
}

// An entry that is already gone counts as success, so the call can be repeated.
Result<void> remove_path_entry(const fs::path& path) {
    struct stat st{};
    // lstat looks at a link itself, so a link to a directory is unlinked below and the directory
    // it points to stays untouched.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return ok();
        return error("[managed-codex] Failed to inspect path " + normalize_out_path(path) + ": " +
                     core::utils::os_error_text(errno));
    }
    std::error_code ec;
    if (S_ISDIR(st.st_mode)) {
        fs::remove_all(path, ec);
        if (ec) return error("[managed-codex] Failed to remove directory " + normalize_out_path(path) + ": " + ec.message());
        return ok();
    }
    if (::unlink(path.c_str()) != 0)
        return error("[managed-codex] Failed to remove file " + normalize_out_path(path) + ": " +
                     core::utils::os_error_text(errno));
    return ok();
}

// Linux paths may hold bytes that are not valid UTF-8, and those come back altered.
// remove_path_entry therefore works on the path itself and uses this text just in its messages.
std::string normalize_out_path(const fs::path& path) { return core::text::to_valid_utf8(path.native()); }

} // namespace pm::managed_codex
