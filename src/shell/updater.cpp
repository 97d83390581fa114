/*
 * Asks a feed for a release, fetches its archive into memory, checks the signature and unpacks the
 * files under the updates folder. FeedUpdater keeps the settings behind a mutex, and build turns a
 * copy of them into a FeedSession that works without that lock. The UpdateInfo from check goes
 * into download, and the bytes download returns go into install, which does its disk work through
 * runtime::blocking. Each step reports failure as a Result with an error text.
 */
#include "shell/updater.hpp"

#include "core/utils/file_io.hpp"
#include "pm/ids.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/minisign.hpp"

#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace pm::shell {

namespace fs = std::filesystem;

namespace {

// 512 MiB, or 536870912 bytes. The archive is gathered in memory before its signature can be
// checked, so this bounds what one download may hold.
constexpr std::uint64_t kArchiveLimit = 512ull * 1024 * 1024;

bool http_url(std::string_view url) { return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0; }

// With target "linux", "/{{target}}/latest.json" becomes "/linux/latest.json". An endpoint without
// the placeholder comes back unchanged.
std::string replace_target(std::string endpoint, const std::string& target) {
    constexpr std::string_view kPlaceholder = "{{target}}";
    for (auto at = endpoint.find(kPlaceholder); at != std::string::npos; at = endpoint.find(kPlaceholder, at))
        endpoint.replace(at, kPlaceholder.size(), target);
    return endpoint;
}

Result<UpdateInfo> read_manifest(std::string_view body, const std::string& current_version) {
    // A body that does not parse becomes a null Json, so broken JSON and a JSON array end in the
    // same error.
    auto json = parse_json(body).value_or(Json());
    if (!json.is_object()) return error("the update manifest is not a JSON object");
    // A missing key and an explicit null count as the same: an error when required, else an empty
    // string. A value of another type is an error even for an optional key.
    auto text = [&](const char* key, bool required) -> Result<std::string> {
        auto it = json.find(key);
        if (it == json.end() || it->is_null()) {
            if (required) return error(std::string("the update manifest has no `") + key + "`");
            return std::string();
        }
        if (!it->is_string()) return error(std::string("the update manifest's `") + key + "` is not a string");
        return it->get<std::string>();
    };
    UpdateInfo info;
    info.version = PM_TRY(text("version", true));
    info.download_url = PM_TRY(text("url", true));
    info.signature = PM_TRY(text("signature", true));
    info.notes = PM_TRY(text("notes", false));
    info.date = PM_TRY(text("pub_date", false));
    info.current_version = current_version;
    // The address comes from the feed, so it passes the same scheme test as the configured
    // endpoint before anything is requested from it.
    if (!http_url(info.download_url)) return error("the update archive's address is not http or https: " + info.download_url);
    return info;
}

// Owns copies of its settings but only refers to the HTTP client, which must outlive it. The
// coroutines use members through `this`, so the session must also live until they finish.
class FeedSession final : public UpdateSession {
public:
    FeedSession(net::HttpClient& client, std::string url, MinisignPublicKey key, UpdaterOptions options,
                fs::path updates_dir, std::string current_version)
        : client_(client), url_(std::move(url)), key_(key), options_(std::move(options)),
          updates_dir_(std::move(updates_dir)), current_version_(std::move(current_version)) {}

    runtime::awaitable<Result<std::optional<UpdateInfo>>> check() override {
        auto request = base_request(url_);
        request.headers.emplace_back("Accept", "application/json");
        PM_CO_TRY(auto response, co_await client_.send(std::move(request)));
        if (response.status == 204) co_return std::optional<UpdateInfo>{};
        if (response.status != 200)
            co_return error("the update feed answered " + std::to_string(response.status));
        auto info = PM_CO_TRY(read_manifest(response.body, current_version_));
        co_return std::optional<UpdateInfo>(std::move(info));
    }

    runtime::awaitable<Result<std::string>> download(UpdateInfo update, ChunkCallback on_chunk) override {
        // Shared with the callbacks below, which move into the client along with the request while
        // this coroutine still needs the body afterwards.
        auto body = std::make_shared<std::string>();
        auto total = std::make_shared<std::optional<std::uint64_t>>();
        auto request = base_request(update.download_url);
        request.on_head = [total](int status, const net::Headers& headers) {
            // An error answer's length says nothing about the archive, so the total stays unknown.
            if (status >= 400) return true;
            if (auto length = net::find_header(headers, "Content-Length")) {
                // A length of 0 or one that is not a number leaves the total empty; progress is
                // then reported without it and the download goes on.
                try {
                    auto n = std::stoull(*length);
                    if (n > 0) *total = n;
                } catch (const std::exception&) {
                }
            }
            return true;
        };
        request.on_body_chunk = [body, total, on_chunk](std::string_view chunk) {
            // Tested before appending, so the body never grows past the limit; an archive of
            // exactly the limit still passes.
            if (body->size() + chunk.size() > kArchiveLimit) return false;
            body->append(chunk);
            if (on_chunk) on_chunk(chunk.size(), *total);
            return true;
        };
        PM_CO_TRY(auto response, co_await client_.send(std::move(request)));
        if (response.status != 200) co_return error("the update archive download answered " + std::to_string(response.status));
        // The signature covers the whole archive, so it can be checked only now. Bytes that fail
        // never leave this method, and install does not check again: give it only what was
        // returned here.
        auto verified = minisign_verify(key_, update.signature, *body);
        if (!verified) co_return error("signature check failed: " + verified.error());
        co_return std::move(*body);
    }

    runtime::awaitable<Result<void>> install(UpdateInfo update, std::string bytes) override {
        co_return co_await runtime::blocking([this, update = std::move(update), bytes = std::move(bytes)]() -> Result<void> {
            // Must come before any path is built, because the version names a folder that is
            // removed recursively below. "../x" is refused for its slash.
            if (!is_plain_version_name(update.version))
                return error("the offered version is not a plain name: " + update.version);
            std::error_code ec;
            if (auto made = core::utils::create_private_folders(updates_dir_); !made)
                return error("cannot create " + updates_dir_.string() + ": " + made.error().reason());
            auto target = updates_dir_ / update.version;
            // unpack_update_archive needs the target absent, so an earlier unpack of the same
            // version goes first. symlink_status does not follow links, so even a dangling link is
            // found, and remove_all deletes the link itself.
            if (fs::exists(fs::symlink_status(target, ec))) fs::remove_all(target, ec);
            return unpack_update_archive(bytes, target);
        });
    }

private:
    net::HttpClientRequest base_request(const std::string& url) const {
        net::HttpClientRequest request;
        request.url = url;
        request.total_timeout = options_.timeout;
        // The connect limit never exceeds the whole request's: an option of 500 ms lowers a longer
        // connect default to 500 ms.
        request.connect_timeout = std::min(options_.timeout, request.connect_timeout);
        request.headers.emplace_back("User-Agent", "pelloMarix-Updater/" + current_version_);
        if (options_.proxy) request.proxy = net::ProxySettings{*options_.proxy, "localhost,127.0.0.1,::1"};
        return request;
    }

    net::HttpClient& client_;
    std::string url_;
    MinisignPublicKey key_;
    UpdaterOptions options_;
    fs::path updates_dir_;
    std::string current_version_;
};

// Walks the name part by part: "a/../b" is refused at its second part, while "a..b" passes because
// only a whole part equal to ".." counts. "dir/" passes too, since nothing is left after the
// slash.
bool safe_entry_name(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return false;
    while (!name.empty()) {
        auto end = name.find('/');
        auto part = name.substr(0, end);
        if (part == "..") return false;
        if (end == std::string_view::npos) break;
        name.remove_prefix(end + 1);
    }
    return true;
}

} // namespace

// "1.4.0-beta+2" passes; "1.4/0" and "1 4" do not. Without slashes, and with "." and ".." ruled
// out, the result is a single folder name.
bool is_plain_version_name(std::string_view version) {
    if (version.empty() || version == "." || version == "..") return false;
    for (char c : version) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                     c == '-' || c == '+';
        if (!plain) return false;
    }
    return true;
}

Result<void> unpack_update_archive(const std::string& bytes, const fs::path& target) {
    zip_error_t zerror;
    zip_error_init(&zerror);
    // The 0 tells libzip not to free the buffer. It reads from `bytes` in place, so `bytes` must
    // stay alive until the archive is closed.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &zerror);
    if (!source) return error("cannot read the update archive");
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &zerror);
    if (!archive) {
        std::string text = zip_error_strerror(&zerror);
        // A failed open leaves the source with the caller; a successful one hands it to the
        // archive, so it is freed only here.
        zip_source_free(source);
        zip_error_fini(&zerror);
        return error("the update archive is not a zip file: " + text);
    }
    zip_error_fini(&zerror);
    // Closes the archive on every return below, without writing anything back.
    struct Closer {
        zip_t* z;
        ~Closer() { zip_discard(z); }
    } closer{archive};

    // For target "1.4.0" this is ".1.4.0.tmp-" plus a random token. Being in the same parent
    // folder lets the final rename replace a copy.
    auto temp = target.parent_path() / ("." + target.filename().string() + ".tmp-" + random_token(8));
    std::error_code ec;
    fs::create_directories(temp, ec);
    if (ec) return error("cannot create " + temp.string() + ": " + ec.message());
    auto fail = [&](std::string text) -> Result<void> {
        std::error_code ignored;
        fs::remove_all(temp, ignored);
        return error(std::move(text));
    };
    auto count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* raw_name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (!raw_name) return fail("the update archive has an unreadable entry");
        std::string name(raw_name);
        if (!safe_entry_name(name)) return fail("the update archive has an unsafe entry: " + name);
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        // Unix archives keep the file mode in the upper 16 bits: 0xA1FF0000 shifted gives 0xA1FF,
        // octal 120777, a symbolic link.
        if (zip_file_get_external_attributes(archive, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes) == 0 &&
            opsys == ZIP_OPSYS_UNIX && S_ISLNK(attributes >> 16))
            return fail("the update archive has a link: " + name);
        auto path = temp / fs::path(name);
        if (name.back() == '/') {
            fs::create_directories(path, ec);
            if (ec) return fail("cannot create " + path.string() + ": " + ec.message());
            continue;
        }
        // An archive may list a file without listing its folders, so they are made here.
        fs::create_directories(path.parent_path(), ec);
        if (ec) return fail("cannot create " + path.parent_path().string() + ": " + ec.message());
        zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        if (!file) return fail("cannot read " + name + " in the update archive");
        // Made new in the fresh folder: an entry given twice replaces the first, never through a link.
        (void)::unlink(path.c_str());
        // The entry's stored mode is not applied: files get 0666 less the umask, hence no execute
        // bit.
        core::utils::UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        char buffer[65536];
        zip_int64_t n = 0;
        bool written = bool(out);
        // Stops at the end (0), a read error (negative) or a failed write. If the open failed, the
        // loop is skipped and `written` reports it below.
        while (written && (n = zip_fread(file, buffer, sizeof buffer)) > 0)
            written = bool(core::utils::write_all(out.get(), std::string_view(buffer, static_cast<std::size_t>(n))));
        zip_fclose(file);
        if (n < 0 || !written) return fail("cannot unpack " + name + " from the update archive");
    }
    // Comes last, so the target name appears only once every entry is unpacked.
    fs::rename(temp, target, ec);
    if (ec) return fail("cannot move the unpacked update into " + target.string() + ": " + ec.message());
    return ok();
}

FeedUpdater::FeedUpdater(net::HttpClient& client, fs::path updates_dir, std::string current_version)
    : client_(client), updates_dir_(std::move(updates_dir)), current_version_(std::move(current_version)) {}

void FeedUpdater::configure(UpdaterSettings settings) {
    std::lock_guard lock(mutex_);
    settings_ = std::move(settings);
}

std::string FeedUpdater::endpoint() const {
    std::lock_guard lock(mutex_);
    return settings_.endpoints.empty() ? std::string() : settings_.endpoints.front();
}

Result<std::unique_ptr<UpdateSession>> FeedUpdater::build(const UpdaterOptions& options) {
    UpdaterSettings settings;
    {
        // Copies under the lock and works on the copy, so a later configure affects the next build
        // but not this session.
        std::lock_guard lock(mutex_);
        settings = settings_;
    }
    if (settings.endpoints.empty()) return error("no update endpoint is configured");
    auto url = replace_target(settings.endpoints.front(), options.target);
    // Tested after the target is filled in, so the address checked is the one requested.
    if (!http_url(url)) return error("the update endpoint is not http or https: " + url);
    auto key = parse_minisign_public_key(settings.public_key);
    if (!key) return error("the updater's public key does not read: " + key.error());
    return std::unique_ptr<UpdateSession>(
        new FeedSession(client_, std::move(url), *key, options, updates_dir_, current_version_));
}

} // namespace pm::shell
