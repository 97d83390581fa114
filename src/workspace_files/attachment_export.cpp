/*
 * Fetches one attachment from a session's sidecar over loopback HTTP and either returns its bytes
 * or saves them to a chosen file. Both public coroutines first turn the refPath into a port and a
 * rebuilt path, then download the body into memory under a size limit. An export also checks its
 * destination before the download, so a bad one costs no request, and writes only once the whole
 * body has arrived. The first error ends the chain, and no state is kept between calls.
 */
#include "workspace_files/attachment_export.hpp"

#include "core/utils/unicode_text.hpp"
#include "net/http_types.hpp"
#include "net/loopback_client.hpp"
#include "pm/strings.hpp"
#include "runtime/sync.hpp"
#include "sidecar/registry.hpp"
#include "workspace_files/path_safety.hpp"
#include "workspace_files/protected_paths.hpp"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pm::workspace_files {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kRoutePrefix = "/api/attachment/tool/";
constexpr auto kRequestTimeout = 30s;

std::string too_large() {
    // Whole mebibytes: 26214400 / 1048576 gives `25 MB`.
    return "Attachment too large to export (max " + std::to_string(kToolAttachmentLimit / (1024 * 1024)) + " MB)";
}

} // namespace

std::string AttachmentRequest::url() const { return "http://127.0.0.1:" + std::to_string(port) + path; }

Result<std::string> percent_decode_strict(std::string_view segment) {
    std::string out;
    out.reserve(segment.size());
    for (std::size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] != '%') {
            out.push_back(segment[i]);
            continue;
        }
        // Both digits must lie inside the segment: `%4` has size 2, so 0 + 2 >= 2 fails, while
        // `%41` has size 3 and passes.
        if (i + 2 >= segment.size()) return pm::error("Malformed attachment refPath");
        int hi = net::hex_digit_value(segment[i + 1]);
        int lo = net::hex_digit_value(segment[i + 2]);
        if (hi < 0 || lo < 0) return pm::error("Malformed attachment refPath");
        // `%41` becomes 4 * 16 + 1 = 65, the letter A. The two digits are skipped below and the
        // loop's own step passes the percent sign.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    // Checked on the whole result, because one character may be spread over several escapes, as in
    // `%C3%A9`.
    if (!is_valid_utf8(out)) return pm::error("Malformed attachment refPath");
    return out;
}

Result<AttachmentRequest> resolve_attachment_request(const SidecarRegistryPtr& registry, std::string_view ref_path) {
    std::string_view text = core::text::trim(ref_path);
    if (!text.starts_with(kRoutePrefix)) return pm::error("Invalid attachment refPath");
    std::string_view rest = text.substr(kRoutePrefix.size());
    // Looks for a raw query or fragment mark before splitting. An escaped one is judged after
    // decoding, with the rest of its segment.
    if (rest.find_first_of("?#") != std::string_view::npos) return pm::error("Invalid attachment refPath");
    auto pieces = split(rest, '/');
    if (pieces.size() != 3) return pm::error("Invalid attachment refPath");
    std::string decoded[3];
    // Decoding comes before the segment check so that the check sees what the escapes stand for:
    // `%2e%2e` reaches it as `..`. It is done once only, so `%252e` stays the text `%2e` and is
    // encoded again below.
    for (int i = 0; i < 3; ++i) decoded[i] = PM_TRY(percent_decode_strict(pieces[i]));
    for (const auto& s : decoded)
        if (!net::is_safe_path_segment(s)) return pm::error("Unsafe attachment refPath");
    std::optional<std::uint16_t> port;
    if (registry) {
        // The first segment selects the session. A null registry and a session without a port end
        // in the same error below.
        port = PM_TRY(registry->get_session_port(decoded[0]));
    }
    if (!port) return pm::error("Attachment session sidecar is not running");
    AttachmentRequest request;
    request.port = *port;
    request.path = std::string(kRoutePrefix) + net::percent_encode_path_segment(decoded[0]) + "/" +
                   net::percent_encode_path_segment(decoded[1]) + "/" + net::percent_encode_path_segment(decoded[2]);
    return request;
}

runtime::awaitable<Result<std::string>> fetch_attachment_bytes(AttachmentRequest request) {
    std::string body;
    // Set by either callback and read after the exchange. The head callback cannot stop the stream
    // itself, so it leaves its reason here and the first chunk then returns false.
    std::optional<std::string> failure;
    bool head_seen = false;
    net::LoopbackClient::HeadFn on_head = [&](int status, const net::Headers& headers) {
        head_seen = true;
        if (status < 200 || status > 299) {
            failure = "Attachment endpoint returned " + net::status_with_reason(status);
            return;
        }
        if (auto length = net::find_header(headers, "Content-Length")) {
            std::uint64_t declared = 0;
            auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
            // The header is only a hint. A value that is not a number to its last character, such
            // as `12x`, is ignored, and the count in on_chunk decides. Memory is reserved only
            // after the limit check, so a huge declared length cannot cause a huge allocation.
            if (ec == std::errc() && end == length->data() + length->size()) {
                if (declared > kToolAttachmentLimit) failure = too_large();
                else body.reserve(static_cast<std::size_t>(declared));
            }
        }
    };
    net::LoopbackClient::ChunkFn on_chunk = [&](std::string_view chunk) {
        if (failure) return false;
        // Exactly the limit is still accepted; one byte more fails. The chunk that would cross it
        // is not appended, so the body never grows past the limit.
        if (body.size() + chunk.size() > kToolAttachmentLimit) {
            failure = too_large();
            return false;
        }
        body.append(chunk);
        return true;
    };
    net::LoopbackStreamOptions options;
    options.head_timeout = kRequestTimeout;
    net::LoopbackClient client;
    auto exchange = client.stream(request.port, "GET", request.path, {}, {}, on_head, on_chunk, options);
    // The head timeout covers only the wait for the response head; this one bounds the whole
    // exchange, so a body that trickles in slowly also ends after 30 seconds.
    auto timed = runtime::with_timeout(std::move(exchange), kRequestTimeout);
    auto outcome = co_await std::move(timed);
    // Comes first because a refusal by the callbacks is the real reason, whatever the stopped
    // exchange reports.
    if (failure) co_return pm::error(*failure);
    const std::string prefix = head_seen ? "Failed to read attachment body: " : "Failed to read attachment: ";
    // The outer layer is empty on a timeout; the inner one carries the exchange's own error.
    if (!outcome)
        co_return pm::error(prefix + "request timed out after " +
                            std::to_string(std::chrono::milliseconds(kRequestTimeout).count()) + " ms");
    if (!*outcome) co_return pm::error(prefix + outcome->error());
    co_return body;
}

Result<fs::path> validate_export_destination(std::string_view destination, const fs::path& home) {
    std::string_view trimmed = core::text::trim(destination);
    if (trimmed.empty()) return pm::error("destinationPath is required");
    fs::path checked = PM_TRY(validate_file_path_with_home(trimmed, home));
    fs::path name = checked.filename();
    if (name.empty() || name == "." || name == "..") return pm::error("Destination filename is invalid");
    fs::path parent = checked.parent_path();
    if (parent.empty()) return pm::error("Destination parent directory is invalid");
    std::error_code ec;
    // Resolves symlinks in the parent and needs it to exist. The file name is left out, since a
    // new file cannot be resolved yet.
    fs::path canonical_parent = fs::canonical(parent, ec);
    if (ec) return pm::error("Destination parent directory does not exist");
    if (!core::text::is_valid_utf8(canonical_parent.string()))
        return pm::error("Destination parent path is not valid UTF-8");
    // The typed path was checked above, but a symlinked folder in it may lead somewhere protected,
    // so the resolved parent is checked again.
    PM_TRY(validate_file_path_with_home(canonical_parent.string(), home));
    struct stat st {};
    if (::lstat(canonical_parent.c_str(), &st) != 0) return pm::error("Destination parent directory does not exist");
    if (!S_ISDIR(st.st_mode)) return pm::error("Destination parent is not a directory");
    fs::path target = canonical_parent / name;
    // lstat looks at the name itself, so a symlink is seen and refused instead of followed. A
    // missing file is the usual case of a new export; an existing regular file is accepted and
    // will be replaced.
    if (::lstat(target.c_str(), &st) != 0) {
        if (errno == ENOENT) return target;
        return pm::error("Destination is not accessible: " + os_error_text(errno));
    }
    if (S_ISLNK(st.st_mode)) return pm::error("Destination cannot be a symlink");
    if (!S_ISREG(st.st_mode)) return pm::error("Destination is not a regular file");
    return target;
}

Result<void> write_export_file(const fs::path& target, std::string_view bytes) {
    if (!target.has_parent_path()) return pm::error("Destination parent directory is invalid");
    if (!target.has_filename()) return pm::error("Destination filename is invalid");
    // An export is the user's own file: a file it replaces keeps its mode.
    auto written = core::utils::replace_file(target, bytes, {.keep_existing_mode = true});
    if (written) return pm::ok();
    using Step = core::utils::WriteFailure::Step;
    switch (written.error().step) {
    case Step::create: return pm::error("Failed to create export temp file: " + written.error().text());
    case Step::write: return pm::error("Failed to save attachment: " + written.error().text());
    case Step::flush: return pm::error("Failed to flush attachment: " + written.error().text());
    // Takes the remaining steps, the rename among them. A failed folder flush is reported as an
    // error here, whereas the thought store accepts it.
    default: return pm::error("Failed to finalize attachment export: " + written.error().text());
    }
}

runtime::awaitable<Result<std::string>> read_tool_attachment_bytes(SidecarRegistryPtr registry, std::string ref_path) {
    PM_CO_TRY(auto request, resolve_attachment_request(registry, ref_path));
    auto fetch = fetch_attachment_bytes(std::move(request));
    co_return co_await std::move(fetch);
}

runtime::awaitable<Result<std::string>> export_tool_attachment(SidecarRegistryPtr registry, std::string ref_path,
                                                                std::string destination, fs::path home) {
    PM_CO_TRY(auto request, resolve_attachment_request(registry, ref_path));
    // Runs on the blocking pool because it asks the file system. The references stay valid, as
    // this coroutine's frame holds the parameters while it waits.
    PM_CO_TRY(auto target, co_await runtime::blocking([&] { return validate_export_destination(destination, home); }));
    auto fetch = fetch_attachment_bytes(std::move(request));
    PM_CO_TRY(auto bytes, co_await std::move(fetch));
    // A large body goes to disk on the blocking pool.
    auto write = [&target, &bytes] { return write_export_file(target, bytes); };
    auto written = runtime::blocking(write);
    PM_CO_TRY_VOID(co_await std::move(written));
    // A Linux file name may hold any bytes, so the returned text is made valid UTF-8; the name on
    // disk is not changed.
    co_return core::text::to_valid_utf8(target.string());
}

} // namespace pm::workspace_files
