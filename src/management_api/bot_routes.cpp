// The routes that act through one running IM channel named by its bot id: waking its heartbeat
// (with an optional line handed to the chat's session first) and sending a local file into a
// chat. The channel is found first (im holds the running maps' locks only for the look); nothing is
// sent while one is held.
#include "core/app_dirs.hpp"
#include "core/config_io.hpp"
#include "core/logger.hpp"
#include "im/control/for_management_api.hpp"
#include "management_api/envelope.hpp"
#include "management_api/routes.hpp"
#include "net/loopback_client.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "pm/strings.hpp"
#include "workspace_files/protected_paths.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace pm::management_api {

using runtime::awaitable;
namespace fs = std::filesystem;

namespace {

// ---- Finding a channel by its bot id ----

// What a running channel offers the routes that address it by id.
struct BotRefs {
    std::optional<std::string> agent_id;  // set for an agent's channel
    std::shared_ptr<im::AnyAdapter> adapter;
    im::SessionRouterHandle router;
    im::HeartbeatWakeSender heartbeat_wake;
};

BotRefs refs_of(const im::ChannelViewPtr& view, std::optional<std::string> agent_id) {
    BotRefs out;
    out.agent_id = std::move(agent_id);
    if (!view) return out;
    out.heartbeat_wake = view->heartbeat_wake();
    if (const auto* parts = dynamic_cast<const im::ChannelParts*>(view.get())) {
        out.adapter = parts->chat_adapter();
        out.router = parts->router();
    }
    return out;
}

// Agent channels first, then stand-alone bots, so an agent channel hides a bot of the same id.
awaitable<std::optional<BotRefs>> find_bot_refs(const RouteState& state, const std::string& bot_id) {
    auto found = co_await im::find_running_channel(state.agent_state(), state.im_bots_state(), bot_id);
    if (!found) co_return std::nullopt;
    co_return refs_of(found->channel, std::move(found->agent_id));
}

// ---- Wake ----

struct WakeRequest {
    std::string bot_id;
    std::optional<std::string> text;
};

Result<WakeRequest> wake_request(const Json& value) {
    JsonFields r(value, "");
    WakeRequest out;
    out.bot_id = PM_TRY(r.string("botId"));
    out.text = PM_TRY(r.opt_string("text"));
    return out;
}

// Hands the text to the chat session's sidecar as a manual-wake event: the named private session,
// or the channel's most recently active one. No sidecar, a failure or a refusal drops the text.
// The answer is never used; `bound` only keeps a stuck sidecar from holding the wake.
awaitable<void> post_manual_wake_text(im::SessionRouterHandle router, std::string text,
                                      std::optional<std::string> session_key, std::chrono::milliseconds bound) {
    if (!router) co_return;
    auto port = co_await im::private_session_port(*router, std::move(session_key));
    if (!port) co_return;
    const Json event = {{"content", std::move(text)}, {"event", "manual_wake"}};
    net::LoopbackClient client;
    (void)co_await client.post(*port, "/api/im/system-event", "application/json", dump_compact(event), bound);
}

// Waits for room in the runner's queue; the runner having ended is the one failure.
awaitable<Json> send_wake(const im::HeartbeatWakeSender& sender, std::optional<std::string> session_key) {
    bool sent = co_await sender->send(im::HeartbeatWake{std::move(session_key), im::WakeReason::manual()});
    if (!sent) co_return plain_failure("Wake failed: channel closed");
    co_return Json{{"ok", true}};
}

awaitable<Json> wake_agent(const RouteContext& ctx, const std::string& agent_id, const std::optional<std::string>& text) {
    auto resolved = co_await im::resolve_agent_heartbeat_route(ctx.state.agent_state(), agent_id);
    if (resolved.kind == im::AgentHeartbeatResolution::Kind::AgentNotFound) co_return plain_failure("Agent not found");
    if (resolved.kind != im::AgentHeartbeatResolution::Kind::Route || !resolved.route)
        co_return plain_failure("No private heartbeat target for this Agent");
    const auto& route = *resolved.route;
    auto target = refs_of(route.channel, agent_id);
    if (text) co_await post_manual_wake_text(target.router, *text, route.session_key, ctx.services.system_event_timeout);
    if (!target.heartbeat_wake) co_return plain_failure("Heartbeat not configured for this Agent");
    co_return co_await send_wake(target.heartbeat_wake, route.session_key);
}

awaitable<Json> wake_bot(const RouteContext& ctx, const BotRefs& bot, const std::optional<std::string>& text) {
    if (text) co_await post_manual_wake_text(bot.router, *text, std::nullopt, ctx.services.system_event_timeout);
    if (!bot.heartbeat_wake) co_return plain_failure("Heartbeat not configured for this bot");
    co_return co_await send_wake(bot.heartbeat_wake, std::nullopt);
}

// ---- Media ----

struct SendMediaRequest {
    std::string bot_id;
    std::string chat_id;
    std::string file_path;
    std::optional<std::string> caption;
};

Result<SendMediaRequest> send_media_request(const Json& value) {
    JsonFields r(value, "");
    SendMediaRequest out;
    out.bot_id = PM_TRY(r.string("botId"));
    out.chat_id = PM_TRY(r.string("chatId"));
    (void)PM_TRY(r.string("platform"));  // required, but the channel decides the platform
    out.file_path = PM_TRY(r.string("filePath"));
    out.caption = PM_TRY(r.opt_string("caption"));
    return out;
}

constexpr std::uint64_t kImageLimit = 10'485'760;
constexpr std::uint64_t kFileLimit = 52'428'800;

// The last component of the path ("" when there is none), trailing slashes ignored.
std::string_view last_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "." || name == ".." || name == "/") return {};
    return name;
}

std::string media_file_name(std::string_view path) {
    auto name = last_component(path);
    if (name.empty() || !is_valid_utf8(name)) return "file";
    return std::string(name);
}

// After the last dot of the last component; none without a dot, for a leading dot only, or
// when the extension is not UTF-8.
std::optional<std::string> media_extension(std::string_view path) {
    auto name = last_component(path);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    auto ext = name.substr(dot + 1);
    if (!is_valid_utf8(ext)) return std::nullopt;
    return std::string(ext);
}

std::string_view mime_for_extension(std::string_view ext) {
    struct Row {
        std::string_view ext;
        std::string_view mime;
    };
    static constexpr std::array<Row, 15> kMime{{
        {"pdf", "application/pdf"},
        {"doc", "application/msword"},
        {"docx", "application/msword"},
        {"xls", "application/vnd.ms-excel"},
        {"xlsx", "application/vnd.ms-excel"},
        {"ppt", "application/vnd.ms-powerpoint"},
        {"pptx", "application/vnd.ms-powerpoint"},
        {"mp4", "video/mp4"},
        {"mp3", "audio/mpeg"},
        {"zip", "application/zip"},
        {"csv", "text/csv"},
        {"xml", "application/xml"},
        {"txt", "text/plain"},
        {"json", "application/json"},
        {"html", "text/html"},
    }};
    auto lower = lower_ascii(ext);
    for (const auto& row : kMime)
        if (row.ext == lower) return row.mime;
    return "application/octet-stream";
}

std::string mib_text(std::uint64_t bytes) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1048576.0);
    return buf;
}

std::string too_large(im::MediaType kind, std::uint64_t bytes) {
    if (kind == im::MediaType::Image) return "Image too large: " + mib_text(bytes) + " MB (max 10 MB)";
    return "File too large: " + mib_text(bytes) + " MB (max 50 MB)";
}

std::string unreadable(std::string_view why) { return "File not found or unreadable: " + std::string(why); }

constexpr std::string_view kProtectedFile = "Permission denied (protected application file)";

// Closes the descriptor on every way out.
struct FdCloser {
    int fd = -1;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// On top of what every door refuses (the one check of an opened file), the channel state that
// never leaves through a chat: the Space folder whole and every channel's openclaw-state, by the
// opened file's real path, and under another name (a hard link) by identity. Its walk keeps to
// the bounds of the kept set of every door.
class ChannelStateFiles {
public:
    ChannelStateFiles(const fs::path& data_dir, const workspace_files::ProtectedLimits& limits)
        : max_files_(limits.identities), max_folders_(limits.folders) {
        std::error_code ec;
        data_ = fs::weakly_canonical(data_dir, ec);
        if (ec) data_ = data_dir;
    }

    // The data folder's real form, as the opened file's real path names it.
    const fs::path& data() const { return data_; }

    bool covers(const std::string& real_path, const struct stat& st) const {
        if (inside(real_path)) return true;
        return st.st_nlink > 1 && linked_from_inside(st);
    }

private:
    static bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

    bool inside(const std::string& real_path) const {
        fs::path rel = fs::path(real_path).lexically_relative(data_);
        if (rel.empty() || *rel.begin() == "..") return false;
        if (*rel.begin() == "space") return true;
        for (const auto& part : rel)
            if (part == "openclaw-state") return true;
        return false;
    }

    std::vector<fs::path> folders() const {
        std::vector<fs::path> out{data_ / "space"};
        std::error_code ec;
        for (fs::directory_iterator it(data_ / "im_bots", ec), end; !ec && it != end; it.increment(ec))
            out.push_back(it->path() / "openclaw-state");
        for (fs::directory_iterator agent(data_ / "agents", ec), end; !ec && agent != end; agent.increment(ec)) {
            std::error_code inner;
            for (fs::directory_iterator ch(agent->path() / "channels", inner); !inner && ch != end; ch.increment(inner))
                out.push_back(ch->path() / "openclaw-state");
        }
        return out;
    }

    // Bounded: past either cap the file counts as protected rather than as checked.
    bool linked_from_inside(const struct stat& st) const {
        std::size_t files = 0, walked = 0;
        for (const auto& folder : folders()) {
            std::error_code ec;
            fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
            for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
                struct stat other {};
                if (::lstat(it->path().c_str(), &other) != 0) continue;
                if (S_ISDIR(other.st_mode)) {
                    if (++walked > max_folders_) return true;
                } else if (S_ISREG(other.st_mode)) {
                    if (++files > max_files_) return true;
                    if (same_file(st, other)) return true;
                }
            }
        }
        return false;
    }

    fs::path data_;
    std::size_t max_files_;
    std::size_t max_folders_;
};

struct MediaFile {
    std::string bytes;
    std::string name;
    im::MediaType kind = im::MediaType::File;
    std::string mime;  // files only
};

// Opens without following the file's content (a FIFO or a device answers at once), refuses what
// is no regular file or is the program's own, then checks the type and the size before reading
// and reads at most one byte past the limit. Blocking: runs on the blocking pool.
Result<MediaFile> read_media_file(const std::string& path, const fs::path& data_dir,
                                  workspace_files::ProtectedIdentities& kept) {
    if (path.find('\0') != std::string::npos) return error(unreadable("path contains a NUL byte"));
    FdCloser file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) return error(unreadable(std::strerror(errno)));
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return error(unreadable(std::strerror(errno)));
    if (S_ISDIR(st.st_mode)) return error(unreadable("Is a directory"));
    if (!S_ISREG(st.st_mode)) return error(unreadable("Not a regular file"));

    // What every door refuses, judged on the opened file. A data folder with no known home beside
    // it (a run without HOME keeps it in the current folder) is judged as the home it lies in.
    const ChannelStateFiles channel_state(data_dir, kept.limits());
    std::optional<workspace_files::ProtectedIdentities> of_data_folder;
    workspace_files::ProtectedIdentities* check = &kept;
    if (kept.home().empty()) {
        if (auto home = core::AppDirs::home_of_data(channel_state.data()); !home.empty())
            check = &of_data_folder.emplace(home, kept.limits());
    }
    if (!check->check_descriptor(file.fd)) return error(unreadable(kProtectedFile));

    std::array<char, 4096> real{};
    const std::string fd_link = "/proc/self/fd/" + std::to_string(file.fd);
    ssize_t n = ::readlink(fd_link.c_str(), real.data(), real.size() - 1);
    if (n <= 0 || static_cast<std::size_t>(n) >= real.size() - 1) return error(unreadable(kProtectedFile));
    if (channel_state.covers(std::string(real.data(), static_cast<std::size_t>(n)), st))
        return error(unreadable(kProtectedFile));

    MediaFile out;
    out.name = media_file_name(path);
    auto ext = media_extension(path);
    auto kind = im::media_type_from_extension(ext.value_or(""));
    if (!kind)
        return error("Unsupported file type: ." + ext.value_or("") +
                     " \u2014 only images, documents, media, and archives can be sent");
    out.kind = *kind;
    if (out.kind == im::MediaType::File) out.mime = std::string(mime_for_extension(*ext));
    const std::uint64_t limit = out.kind == im::MediaType::Image ? kImageLimit : kFileLimit;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > limit) return error(too_large(out.kind, size));

    // The file may grow or shrink after fstat: read to its end, but never past limit + 1.
    std::size_t capacity = static_cast<std::size_t>(size) + 1;
    std::size_t total = 0;
    out.bytes.resize(capacity);
    for (;;) {
        if (total == capacity) {
            if (capacity > limit) break;
            capacity = static_cast<std::size_t>(std::min<std::uint64_t>(limit + 1, capacity * 2));
            out.bytes.resize(capacity);
        }
        ssize_t got = ::read(file.fd, out.bytes.data() + total, capacity - total);
        if (got < 0) {
            if (errno == EINTR) continue;
            return error(unreadable(std::strerror(errno)));
        }
        if (got == 0) break;
        total += static_cast<std::size_t>(got);
    }
    if (total > limit) return error(too_large(out.kind, total));
    out.bytes.resize(total);
    return out;
}

fs::path protected_data_dir(const RouteContext& ctx) {
    return core::config_json_path(ctx.services.dirs).parent_path();
}

} // namespace

awaitable<net::HttpResponse> wake_bot_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto in = read_body<WakeRequest>(request, wake_request);
    if (!in) co_return in.error();
    auto refs = co_await find_bot_refs(ctx.state, in->bot_id);
    if (!refs) co_return json_reply(plain_failure("Bot not found"));
    if (refs->agent_id) co_return json_reply(co_await wake_agent(ctx, *refs->agent_id, in->text));
    co_return json_reply(co_await wake_bot(ctx, *refs, in->text));
}

awaitable<net::HttpResponse> send_media_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto in = read_body<SendMediaRequest>(request, send_media_request);
    if (!in) co_return in.error();
    auto refs = co_await find_bot_refs(ctx.state, in->bot_id);
    if (!refs || !refs->adapter) co_return json_reply(plain_failure("Bot not found: " + in->bot_id));

    auto media = co_await runtime::blocking([path = in->file_path, data_dir = protected_data_dir(ctx),
                                             kept = ctx.services.protected_files] {
        return read_media_file(path, data_dir, *kept);
    });
    if (!media) co_return json_reply(plain_failure(media.error()));
    const auto size = media->bytes.size();
    const std::string name = media->name;
    if (media->kind == im::MediaType::Image) {
        core::unified_log(core::LogLevel::Info, "[send-media] Sending image: " + name + " (" + std::to_string(size) +
                                                    " bytes) to " + in->chat_id);
        auto sent = co_await refs->adapter->send_photo(in->chat_id, std::move(media->bytes), name, in->caption);
        if (!sent) co_return json_reply(plain_failure("Failed to send photo: " + sent.error()));
    } else {
        core::unified_log(core::LogLevel::Info, "[send-media] Sending file: " + name + " (" + std::to_string(size) +
                                                    " bytes, " + media->mime + ") to " + in->chat_id);
        auto sent = co_await refs->adapter->send_file(in->chat_id, std::move(media->bytes), name, media->mime, in->caption);
        if (!sent) co_return json_reply(plain_failure("Failed to send file: " + sent.error()));
    }
    co_return json_reply(Json{{"fileName", name}, {"fileSize", size}, {"ok", true}});
}

} // namespace pm::management_api
