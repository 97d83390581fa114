// bridges/attachment_protocol.cpp: resolving, reading and fetching attachments.
#include "bridges/attachment_protocol.hpp"

#include "core/app_dirs.hpp"
#include "net/http_types.hpp"
#include "net/loopback_client.hpp"
#include "pm/strings.hpp"

#include <cerrno>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pm::bridges::attachment_protocol {

namespace fs = std::filesystem;
using runtime::awaitable;

namespace {

constexpr auto kToolTimeout = std::chrono::seconds(30);
constexpr std::string_view kOctetStream = "application/octet-stream";

// Component-wise: `path` is `root` or lies below it.
bool lies_under(const fs::path& path, const fs::path& root) {
    // Comparing whole components matters: with root /d/att, the path /d/att2/x fails at "att2",
    // where a plain string prefix test would accept it.
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;   // a trailing separator
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// Where an open descriptor really leads; none where the system cannot say.
std::optional<fs::path> descriptor_path(int fd) {
    std::error_code ec;
    auto target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (ec) return std::nullopt;
    return target;
}

// Closes the descriptor on each return path of the reader below. It must not be copied, since both
// copies would close the same number.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

shell::SchemeResponse local_file_response(const fs::path& resolved, const fs::path& root) {
    // No links are followed past the check, a FIFO cannot stall the read, and the descriptor's
    // own path is checked again: a folder swapped for a link after resolution is refused.
    Fd file{::open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) return empty(404);
    struct stat info {};
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return empty(404);
    if (auto real = descriptor_path(file.fd); real && !lies_under(*real, root)) return empty(403);
    // Refuses a large file before memory is reserved for it. The size may still grow afterwards,
    // so the loop below checks the limit again against the bytes really read.
    if (static_cast<std::uint64_t>(info.st_size) > kMaxBodyBytes) return empty(413);
    std::string body;
    body.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[64 * 1024];
    for (;;) {
        auto n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return empty(404);
        }
        if (n == 0) break;
        if (body.size() + static_cast<std::size_t>(n) > kMaxBodyBytes) return empty(413);
        body.append(buffer, static_cast<std::size_t>(n));
    }
    shell::SchemeResponse response;
    response.status = 200;
    // The type comes from the resolved name, so a link inside the folder is typed by its target.
    // The cache line lets the page keep a body for 365 days, so a file's content must not change
    // under the same name.
    response.headers = {{"Content-Type", net::content_type_for_file(resolved.filename().string())},
                        {"Content-Length", std::to_string(body.size())},
                        {"Cache-Control", "public, max-age=31536000, immutable"}};
    response.body = std::move(body);
    return response;
}

// The origin named back to the page, when it is our own front end's.
void apply_cors(shell::SchemeResponse& response, const std::optional<std::string>& origin,
                const std::vector<std::string>& own) {
    // Dropping an existing header first leaves at most one in the response.
    std::erase_if(response.headers, [](const auto& h) { return net::iequals(h.first, "Access-Control-Allow-Origin"); });
    if (!origin) return;
    for (const auto& allowed : own) {
        // Skipping empty entries keeps an empty Origin header from matching one; otherwise the
        // match is exact, scheme and port included.
        if (allowed.empty() || *origin != allowed) continue;
        response.headers.emplace_back("Access-Control-Allow-Origin", *origin);
        response.headers.emplace_back("Vary", "Origin");
        return;
    }
}

awaitable<void> serve_tool(std::shared_ptr<const Context> context, std::optional<std::uint16_t> port,
                           std::array<std::string, 3> segments, std::optional<std::string> origin,
                           shell::SchemeResponder respond) {
    // With no port for the session this 404 stands, and it still passes through apply_cors like a
    // fetched answer.
    shell::SchemeResponse response = empty(404);
    if (port) {
        auto fetch = build_tool_attachment_response(*port, segments[0], segments[1], segments[2]);
        response = co_await std::move(fetch);
    }
    apply_cors(response, origin, context->frontend_origins);
    respond(std::move(response));
}

awaitable<void> serve_local(std::shared_ptr<const Context> context, std::string uri, std::optional<std::string> origin,
                            shell::SchemeResponder respond) {
    // Resolving and reading the file block, so they run off the loop. The references stay valid
    // because `uri` and `context` live in this coroutine's frame while it waits.
    auto build = [&uri, &context] { return build_attachment_response(context->root, uri); };
    auto response = co_await runtime::blocking(build);
    apply_cors(response, origin, context->frontend_origins);
    respond(std::move(response));
}

} // namespace

shell::SchemeResponse empty(int status) { return shell::SchemeResponse{status, {}, {}}; }

// None when no data directory is known; build_attachment_response then answers 404.
std::optional<fs::path> attachment_root(const core::AppDirs& dirs) {
    auto data = account_data_dir(dirs);
    if (!data) return std::nullopt;
    return *data / "attachments";
}

std::optional<std::string> extract_path_after_marker(std::string_view uri, std::string_view marker) {
    auto at = uri.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    auto rest = uri.substr(at + marker.size());
    // Query and fragment are cut before decoding, so an encoded question mark stays part of the
    // name: after the marker, "a%3Fb.png?v=1" becomes "a%3Fb.png" and then "a?b.png".
    rest = rest.substr(0, rest.find('?'));
    rest = rest.substr(0, rest.find('#'));
    if (rest.empty()) return std::nullopt;
    auto decoded = net::percent_decode(rest);
    // Every path of the scheme comes from here: a NUL would cut it short in the system calls
    // while the checks read all of it.
    if (decoded.find('\0') != std::string::npos) return std::nullopt;
    // A name that does not decode to UTF-8 is used in its undecoded form, percent signs and all.
    if (!is_valid_utf8(decoded)) return std::string(rest);
    return decoded;
}

std::optional<std::array<std::string, 3>> extract_tool_attachment_segments(std::string_view uri) {
    auto path = extract_path_after_marker(uri, "://tool-attachment/");
    if (!path) path = extract_path_after_marker(uri, "/tool-attachment/");
    if (!path) return std::nullopt;
    // The split works on the decoded path, so an encoded slash separates too: "s/t%2Fx/y" gives
    // four pieces and is refused.
    auto pieces = split(*path, '/');
    if (pieces.size() != 3) return std::nullopt;
    for (const auto& piece : pieces)
        if (!net::is_safe_path_segment(piece)) return std::nullopt;
    return std::array<std::string, 3>{pieces[0], pieces[1], pieces[2]};
}

shell::SchemeResponse build_attachment_response(const std::optional<fs::path>& root, std::string_view uri) {
    auto relative = extract_path_after_marker(uri, "://attachment/");
    if (!relative) relative = extract_path_after_marker(uri, "/attachment/");
    if (!relative) return empty(404);
    if (!root) return empty(404);
    std::error_code ec;
    // canonical follows links and removes "..", and fails when the target does not exist. A
    // missing file is therefore 404, while an existing one outside the root, such as
    // "../config.json", reaches the check below and gets 403.
    auto resolved = fs::canonical(*root / *relative, ec);   // an absolute path replaces the root
    if (ec) return empty(404);
    // The root is resolved as well: if it is itself reached through a link, the resolved file
    // would not compare as lying under the unresolved path.
    auto resolved_root = fs::canonical(*root, ec);
    if (ec) return empty(404);
    if (!lies_under(resolved, resolved_root)) return empty(403);
    return local_file_response(resolved, resolved_root);
}

awaitable<shell::SchemeResponse> build_tool_attachment_response(std::uint16_t port, std::string session_id,
                                                                std::string second, std::string third) {
    // The segments arrive decoded, so each is encoded again; a "?" or "#" in one would otherwise
    // end the path early.
    std::string target = "/api/attachment/tool/" + net::percent_encode_path_segment(session_id) + "/" +
                         net::percent_encode_path_segment(second) + "/" + net::percent_encode_path_segment(third);
    net::LoopbackClient client(net::LoopbackClient::Options{kMaxBodyBytes});
    auto request = client.get(port, std::move(target), kToolTimeout);
    auto reply = co_await std::move(request);
    // The oversize case is recognised only by the start of the client's error text, so this string
    // must change together with that message. Any other failure to get a reply becomes 502.
    if (!reply) co_return empty(reply.error().find("response body larger than") == 0 ? 413 : 502);
    shell::SchemeResponse response;
    // A status outside 100 to 999 is replaced by 502. Of the reply's headers only the type and the
    // cache rule are passed on, and only when printable; a missing or unprintable type becomes the
    // octet-stream default.
    response.status = reply->status >= 100 && reply->status <= 999 ? reply->status : 502;
    auto type = reply->header("Content-Type");
    response.headers.emplace_back("Content-Type", type && net::is_printable_header_value(*type) ? *type : std::string(kOctetStream));
    // The length must be taken before the body is moved out below.
    response.headers.emplace_back("Content-Length", std::to_string(reply->body.size()));
    if (auto cache = reply->header("Cache-Control"); cache && net::is_printable_header_value(*cache))
        response.headers.emplace_back("Cache-Control", *cache);
    response.body = std::move(reply->body);
    co_return response;
}

// Returns at once; the answer comes later through `respond`, which moves into the spawned task.
// The task shares ownership of the context, so the caller may let go of its own.
void handle(std::shared_ptr<const Context> context, shell::SchemeRequest request, shell::SchemeResponder respond) {
    auto origin = net::find_header(request.headers, "Origin");
    if (auto segments = extract_tool_attachment_segments(request.uri)) {
        std::optional<std::uint16_t> port;
        // The port is looked up by the first segment, before the segments are moved into the task.
        // An unset callback leaves it none.
        if (context->session_port) port = context->session_port((*segments)[0]);
        auto task = serve_tool(context, port, std::move(*segments), std::move(origin), std::move(respond));
        runtime::spawn(std::move(task), "attachment-tool");
        return;
    }
    auto task = serve_local(context, std::move(request.uri), std::move(origin), std::move(respond));
    runtime::spawn(std::move(task), "attachment-local");
}

} // namespace pm::bridges::attachment_protocol

namespace pm::bridges {

// Prefers the home directory the program already knows and otherwise asks the password database
// for the real user. A missing entry, or a null or empty home there, gives none.
std::optional<std::filesystem::path> account_data_dir(const core::AppDirs& dirs) {
    if (auto data = dirs.home_data()) return data;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return core::AppDirs::of_home(std::filesystem::path(pw->pw_dir)).data;
    return std::nullopt;
}

} // namespace pm::bridges
