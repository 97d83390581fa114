/*
 * Fetches one attachment over HTTP into memory under a byte cap, settles a local file name and
 * target path for it, and only then writes it into the workspace. The command and the CLI route
 * differ mainly in where the base URL and token come from; both fill an AttachmentDownloadRequest
 * for download_attachment_with_token, which calls fetch_capped_download. While a response streams
 * in, the request's callbacks and the waiting coroutine share one DownloadStream behind its mutex.
 * Blocking work such as disk access is handed to runtime::blocking.
 */
#include "space/attachments/download.hpp"

#include "core/utils/unicode_text.hpp"
#include "net/http_client.hpp"
#include "net/http_types.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "space/account/capability.hpp"
#include "space/account/cloud_client.hpp"
#include "space/account/envelope.hpp"
#include "space/account/session.hpp"
#include "space/agents/store.hpp"
#include "space/attachments/names.hpp"
#include "space/cli/context.hpp"
#include "workspace_files/path_safety.hpp"

#include <charconv>
#include <limits>
#include <mutex>

namespace pm::space {

namespace {

std::string download_trim(std::string_view text) { return std::string(core::text::trim(text)); }

// Accepts tab and the printable ASCII range only, so a value holding a raw UTF-8 letter fails. The
// loop variable is unsigned because bytes from 0x80 up could otherwise be negative.
bool download_header_is_plain(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

// Gives a length only when the whole trimmed value is a decimal number that fits 64 bits: "120"
// gives 120, while "120, 120", "-1" and an empty value give none. None counts as not announced,
// which leaves the running byte count as the only limit.
std::optional<std::uint64_t> download_length(const net::Headers& headers) {
    auto value = net::find_header(headers, "Content-Length");
    if (!value) return std::nullopt;
    auto text = download_trim(*value);
    std::uint64_t out = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return out;
}

// What the request's callbacks saw while the body streamed in.
struct DownloadStream {
    std::mutex mutex;
    // Stays 0 until a response head arrives, which later separates a failed connection from a body
    // that broke off.
    int status = 0;
    std::optional<std::uint64_t> announced;
    std::string body;
    // Set only when a 2xx response goes over the limit.
    std::optional<std::string> refusal;
};

} // namespace

Result<SpaceDownloadAttachmentInput> space_download_attachment_input(const Json& value) {
    JsonFields r(value, "");
    PM_TRY_VOID(r.check_object());
    SpaceDownloadAttachmentInput out;
    out.attachment_id = PM_TRY(r.string("attachmentId"));
    out.workspace_path = PM_TRY(r.string("workspacePath"));
    out.issue_id = PM_TRY(r.opt_string("issueId"));
    out.file_name = PM_TRY(r.opt_string("fileName"));
    out.registered_agent_id = PM_TRY(r.opt_string("registeredAgentId"));
    out.output = PM_TRY(r.opt_string("output"));
    return out;
}

OrderedJson download_result_json(const SpaceDownloadAttachmentResult& result) {
    OrderedJson out = OrderedJson::object();
    out["name"] = result.name;
    out["relativePath"] = result.relative_path;
    out["fullPath"] = result.full_path;
    out["sizeBytes"] = result.size_bytes;
    return out;
}

// Walks the segments between semicolons and takes the first that starts with "filename=", so
// `attachment; filename="a.pdf"` hands a.pdf to safe_local_filename. The match is case-sensitive,
// and a "filename*=" segment is passed over. The result can be present yet empty, so callers must
// test for both.
std::optional<std::string> filename_from_content_disposition(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    std::string_view rest = *value;
    while (true) {
        auto semi = rest.find(';');
        auto segment = core::text::trim(rest.substr(0, semi));
        if (segment.starts_with("filename=")) {
            auto name = segment.substr(9);
            while (!name.empty() && name.front() == '"') name.remove_prefix(1);
            while (!name.empty() && name.back() == '"') name.remove_suffix(1);
            return safe_local_filename(name);
        }
        if (semi == std::string_view::npos) return std::nullopt;
        rest = rest.substr(semi + 1);
    }
}

// The limit itself is allowed: with a limit of 100 and 90 bytes received, a chunk of 10 passes and
// one of 11 is refused.
Result<void> ensure_attachment_download_size(std::optional<std::uint64_t> announced, std::uint64_t received,
                                             std::uint64_t next_chunk, std::uint64_t limit) {
    auto refused = error("Attachment exceeds " + std::to_string(limit) + " bytes");
    if (announced && *announced > limit) return refused;
    // The sum stops at the largest 64-bit value instead of wrapping round, since a wrapped total
    // would look small and pass the check below.
    std::uint64_t total = received > std::numeric_limits<std::uint64_t>::max() - next_chunk
                              ? std::numeric_limits<std::uint64_t>::max()
                              : received + next_chunk;
    if (total > limit) return refused;
    return ok();
}

// Both ids become folder names, so they are sanitised and shortened here. `name` is appended as
// given and must already be a fitted, safe file name.
std::string default_attachment_target(const std::optional<std::string>& issue_id, std::string_view attachment_id,
                                      std::string_view name) {
    std::string issue = issue_id ? fit_name_length(safe_local_name(*issue_id)) : std::string("unknown-issue");
    return "brantovo_files/space/issues/" + issue + "/attachments/" + fit_name_length(safe_local_name(attachment_id)) +
           "/" + std::string(name);
}

runtime::awaitable<Result<CappedDownload>> fetch_capped_download(const SpaceCloud& cloud, CappedDownloadRequest in) {
    PM_CO_TRY(auto capability, ensure_space_available(cloud.capability()));
    auto make = [&cloud] { return http_client(cloud.dirs()); };
    PM_CO_TRY(auto request, co_await runtime::blocking(make));
    PM_CO_TRY(request.url, api_url(in.base_url, in.path));
    request.method = "GET";
    request.headers.emplace_back("Authorization", "Bearer " + in.token);
    const auto* facts = co_await client_facts(cloud);
    // The interface language is read from disk.
    auto add_headers = [&] { with_space_client_context_headers(request, capability, *facts, cloud.dirs(), cloud.system_locale()); };
    co_await runtime::blocking(add_headers);
    if (in.space_context) request.headers.emplace_back(kSpaceContextHeader, *in.space_context);

    // The callbacks hold their own reference to this state and their own copies of the limit and
    // message, so they depend on nothing in this coroutine's frame.
    auto stream = std::make_shared<DownloadStream>();
    const auto limit = in.limit;
    const auto too_large = in.too_large;
    request.on_head = [stream, limit, too_large](int status, const net::Headers& headers) {
        std::lock_guard lock(stream->mutex);
        stream->status = status;
        stream->announced = download_length(headers);
        if (status >= 200 && status < 300) {
            // An oversized announcement is refused at the head, before any of the body is stored.
            if (stream->announced && *stream->announced > limit) {
                stream->refusal = too_large;
                return false;
            }
            // The announced length only sizes the buffer. Without one nothing is reserved, and the
            // body grows as chunks are appended.
            stream->body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(stream->announced.value_or(0), limit)));
        }
        return true;
    };
    request.on_body_chunk = [stream, limit, too_large](std::string_view chunk) {
        std::lock_guard lock(stream->mutex);
        // The announced length was judged at the head, so only received bytes count here. The test
        // comes before the append, which keeps the stored body within the limit even when a single
        // chunk would cross it.
        if (!ensure_attachment_download_size(std::nullopt, stream->body.size(), chunk.size(), limit)) {
            // An error body is only read for its message; it is cut at the same limit.
            if (stream->status >= 200 && stream->status < 300) stream->refusal = too_large;
            return false;
        }
        stream->body.append(chunk);
        return true;
    };
    auto sent = co_await cloud.http().send(std::move(request));
    CappedDownload out;
    {
        std::lock_guard lock(stream->mutex);
        // Checked before the outcome of the send, because a transfer stopped by a callback can
        // also come back as a send error, and that text would hide the size message.
        if (stream->refusal) co_return error(*stream->refusal);
        out.body = std::move(stream->body);
        out.status = stream->status;
    }
    if (!sent) {
        // A 2xx status means the body broke off midway, and 0 means no head arrived. With any
        // other status a failed send falls through, so the server's error is reported with
        // whatever part of its body was received.
        if (out.status >= 200 && out.status < 300) co_return error(in.stream_failed + client_cause(sent.error()));
        if (out.status == 0) co_return error("Space API request failed: " + client_cause(sent.error()));
    } else {
        out.status = sent->status;
        out.headers = sent->headers;
    }
    if (out.status < 200 || out.status >= 300)
        co_return error("Space download failed with " + net::status_with_reason(out.status) + ": " + out.body);
    co_return out;
}

runtime::awaitable<Result<SpaceDownloadAttachmentResult>> download_attachment_with_token(const SpaceCloud& cloud,
                                                                                       AttachmentDownloadRequest in) {
    const auto home = cloud.dirs().home_or_empty();
    // The workspace root is validated before the request, so a bad path fails without a download.
    PM_CO_TRY(auto root, co_await runtime::blocking([&] {
                  return workspace_files::validate_workspace_root(in.workspace_path, home);
              }));
    CappedDownloadRequest fetch;
    fetch.base_url = in.base_url;
    fetch.token = in.token;
    fetch.space_context = in.space_context;
    fetch.path = "/api/attachments/" + url_component(in.attachment_id) + "/download";
    fetch.limit = in.limit;
    fetch.too_large = "Attachment exceeds " + std::to_string(in.limit) + " bytes";
    fetch.stream_failed = "Attachment download failed: ";
    PM_CO_TRY(auto fetched, co_await fetch_capped_download(cloud, std::move(fetch)));
    auto body = std::move(fetched.body);
    auto headers = std::move(fetched.headers);

    // The name is chosen in order: the caller's, the server's, "attachment-" plus the id, and
    // finally plain "attachment". Each candidate is sanitised first and skipped if nothing
    // remains.
    std::optional<std::string> name;
    if (in.file_name) {
        auto safe = safe_local_filename(*in.file_name);
        if (!safe.empty()) name = std::move(safe);
    }
    if (!name) {
        auto disposition = net::find_header(headers, "Content-Disposition");
        if (disposition && download_header_is_plain(*disposition)) name = filename_from_content_disposition(disposition);
    }
    // A name that sanitises to nothing would leave the default path ending in "/".
    if (!name || name->empty()) name = safe_local_filename("attachment-" + in.attachment_id);
    if (name->empty()) name = "attachment";
    // A server's name may be longer than a folder entry can be: the file would not be written.
    name = fit_name_length(*name);

    std::string target;
    // A blank output counts as absent. A given one replaces the whole default path but not the
    // reported name: " docs/a.pdf " writes to docs/a.pdf, while `name` keeps the value settled
    // above.
    if (in.output && !download_trim(*in.output).empty()) target = download_trim(*in.output);
    else target = default_attachment_target(in.issue_id, in.attachment_id, *name);

    auto size = body.size();
    PM_CO_TRY(auto written, co_await runtime::blocking([&] {
        return workspace_files::write_workspace_file_no_follow(root, target, body, home);
    }));
    // The written path is converted because a file system path need not be valid UTF-8, whereas
    // JSON text must be.
    co_return SpaceDownloadAttachmentResult{*name, target, core::text::to_valid_utf8(written.string()), size};
}

// The shared pointer keeps the cloud object alive across every suspension. The size limit is left
// at the request's default.
runtime::awaitable<Result<OrderedJson>> cmd_space_download_attachment(std::shared_ptr<const SpaceCloud> cloud,
                                                                      SpaceDownloadAttachmentInput input) {
    AttachmentDownloadRequest request;
    // With an agent id, the token comes from that agent's local record and the base URL from the
    // build capability. Otherwise the signed-in session supplies both.
    if (input.registered_agent_id) {
        PM_CO_TRY(auto agent, co_await runtime::blocking([&] { return require_local_agent(*cloud, *input.registered_agent_id); }));
        PM_CO_TRY(request.base_url, space_base_url(cloud->capability()));
        request.token = agent.token;
    } else {
        PM_CO_TRY(auto session, co_await runtime::blocking([&] { return require_session(cloud->capability(), cloud->dirs()); }));
        request.base_url = session.base_url;
        request.token = session.session_token;
    }
    request.workspace_path = input.workspace_path;
    request.attachment_id = input.attachment_id;
    request.issue_id = input.issue_id;
    request.file_name = input.file_name;
    request.output = input.output;
    PM_CO_TRY(auto result, co_await download_attachment_with_token(*cloud, std::move(request)));
    co_return download_result_json(result);
}

// Failures never leave as a Result: a context error and a download error are both turned into the
// reply object. No file name is passed on, so the name comes from the server or the attachment id.
runtime::awaitable<OrderedJson> space_cli_attachment_download(const SpaceCloud& cloud, SpaceCliAttachmentDownloadInput input) {
    auto fail = [](const std::string& text) {
        OrderedJson out = OrderedJson::object();
        out["error"] = text;
        out["ok"] = false;
        return out;
    };
    auto ctx = co_await resolve_space_cli_context(cloud, input.context);
    if (!ctx) co_return fail(ctx.error());
    AttachmentDownloadRequest request;
    request.token = ctx->bearer_token;
    request.base_url = ctx->base_url;
    // Sent as the Space context header, which the command above leaves out.
    request.space_context = ctx->space_id;
    request.workspace_path = ctx->workspace_root.string();
    request.attachment_id = download_trim(input.attachment_id);
    request.issue_id = input.issue_id;
    request.output = input.output;
    auto result = co_await download_attachment_with_token(cloud, std::move(request));
    if (!result) co_return fail(result.error());
    OrderedJson out = OrderedJson::object();
    out["data"] = download_result_json(*result);
    out["ok"] = true;
    co_return out;
}

} // namespace pm::space
