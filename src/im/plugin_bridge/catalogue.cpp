/*
 * Builds one JSON record per installed plugin by reading files alone. The listing takes each
 * directory's package.json, follows its first dependency into node_modules and joins that
 * package's metadata with the results of the two source scans. Both scans are text searches over a
 * fixed list of candidate files. The blocking functions do the work; the coroutine forms move
 * their path into a closure and hand it to runtime::blocking.
 */
#include "im/plugin_bridge/catalogue.hpp"

#include "core/utils/file_io.hpp"
#include "core/utils/unicode_text.hpp"
#include "im/plugin_bridge/plugin_dir.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/strings.hpp"

#include <array>
#include <unicode/uchar.h>

namespace pm::im::plugin_bridge {

namespace fs = std::filesystem;

namespace {

// The first four are the channel sources, where the configured-check lives.
constexpr std::array<std::string_view, 8> kSourceCandidates = {
    "src/channel.ts", "dist/channel.js", "channel.ts", "channel.js",
    "src/index.ts",   "dist/index.js",   "index.ts",   "index.js"};
// Ends the field scan after the leading entries of kSourceCandidates, so the array's order
// matters; the QR scan goes through all eight.
constexpr std::size_t kChannelCandidates = 4;
constexpr std::string_view kConfiguredMarker = "isConfigured";
constexpr std::string_view kAccountAccessor = "account?.";
constexpr std::string_view kQrLoginMarker = "loginWithQrStart";
constexpr std::size_t kFieldWindowBytes = 300;

// Text that isn't valid UTF-8 counts as absent, so the scans never decode a broken sequence.
std::optional<std::string> read_source_text(const fs::path& path) {
    auto text = core::utils::read_whole_file(path);
    if (!text || !core::text::is_valid_utf8(*text)) return std::nullopt;
    return text;
}

bool is_identifier_char(char32_t c) { return c == U'_' || u_isalnum(static_cast<UChar32>(c)); }

// Cuts at `bytes`, moved back to a character boundary.
std::string_view cut_on_boundary(std::string_view text, std::size_t bytes) {
    return text.substr(0, utf8_floor(text, bytes));
}

// Collects the identifier after each accessor, in order of first appearance and without repeats:
// "account?.appId && account?.secret && account?.appId" gives appId, secret.
std::vector<std::string> fields_in_window(std::string_view window) {
    std::vector<std::string> names;
    std::size_t at = 0;
    while ((at = window.find(kAccountAccessor, at)) != std::string_view::npos) {
        std::size_t pos = at + kAccountAccessor.size();
        std::size_t end = pos;
        while (end < window.size()) {
            std::size_t next = end;
            if (!is_identifier_char(core::text::decode_at(window, next))) break;
            end = next;
        }
        if (end > pos) {
            std::string name(window.substr(pos, end - pos));
            bool seen = false;
            for (const auto& n : names) seen = seen || n == name;
            if (!seen) names.push_back(std::move(name));
        }
        // Also steps past an accessor with no name after it, as in "account?.[0]", so the search
        // can't find the same spot again.
        at = end;
    }
    return names;
}

// An absent document, a non-object and a missing key all give null, so a record has the same keys
// whatever the package lacks.
Json value_or_null(const std::optional<Json>& document, std::string_view key) {
    if (!document || !document->is_object()) return nullptr;
    auto it = document->find(std::string(key));
    return it == document->end() ? Json(nullptr) : *it;
}

} // namespace

std::string lossy_path_text(const fs::path& path) { return core::text::to_valid_utf8(path.string()); }

std::optional<Json> read_json_file(const fs::path& path) {
    auto text = core::utils::read_whole_file(path);
    if (!text || !core::text::is_valid_utf8(*text)) return std::nullopt;
    auto parsed = parse_json(*text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// The first file to yield names wins. A file whose marker line names no field doesn't end the
// scan; the next candidate is tried.
std::vector<std::string> extract_required_fields_blocking(const fs::path& package_dir) {
    for (std::size_t i = 0; i < kChannelCandidates; ++i) {
        auto text = read_source_text(package_dir / std::string(kSourceCandidates[i]));
        if (!text) continue;
        auto marker = text->find(kConfiguredMarker);
        if (marker == std::string::npos) continue;
        auto window = cut_on_boundary(std::string_view(*text).substr(marker), kFieldWindowBytes);
        // Only the marker's own line counts; without a newline, find gives npos and substr keeps
        // the whole window.
        window = window.substr(0, window.find('\n'));
        auto names = fields_in_window(window);
        if (!names.empty()) return names;
    }
    return {};
}

bool detect_qr_login_support_blocking(const fs::path& package_dir) {
    for (auto candidate : kSourceCandidates) {
        auto text = read_source_text(package_dir / std::string(candidate));
        if (text && text->find(kQrLoginMarker) != std::string::npos) return true;
    }
    return false;
}

runtime::awaitable<std::vector<std::string>> extract_required_fields(fs::path package_dir) {
    co_return co_await runtime::blocking([dir = std::move(package_dir)] { return extract_required_fields_blocking(dir); });
}

runtime::awaitable<bool> detect_qr_login_support(fs::path package_dir) {
    co_return co_await runtime::blocking([dir = std::move(package_dir)] { return detect_qr_login_support_blocking(dir); });
}

Result<Json> list_openclaw_plugins_blocking(const fs::path& root) {
    std::error_code ec;
    (void)fs::status(root, ec);
    // A root that doesn't exist sets ec and gives an empty list; one that exists but can't be
    // opened as a directory is an error below.
    if (ec) return Json::array();
    fs::directory_iterator it(root, ec);
    if (ec) return error("Failed to read plugins dir: " + ec.message());
    Json records = Json::array();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return error(ec.message());
        // Kept apart from ec, so an entry whose type can't be read is skipped and the walk goes
        // on.
        std::error_code type_ec;
        // Links aren't followed: a symlink to a directory is skipped.
        auto status = it->symlink_status(type_ec);
        if (type_ec || status.type() != fs::file_type::directory) continue;
        const auto& dir = it->path();
        auto project = read_json_file(dir / "package.json");
        if (!project || !project->is_object()) continue;
        auto deps = project->find("dependencies");
        if (deps == project->end() || !deps->is_object() || deps->empty()) continue;
        std::string package_name = deps->begin().key();  // keys sorted: the first in byte order
        if (package_name.empty()) continue;
        // A scoped name such as @scope/pkg becomes two directory levels, matching npm's layout.
        auto package_dir = dir / "node_modules" / package_name;
        // Either file may be missing; the plugin is still listed, with null in the fields it would
        // have filled.
        auto package = read_json_file(package_dir / "package.json");
        auto manifest = read_json_file(package_dir / "openclaw.plugin.json");
        Json record = Json::object();
        record["homepage"] = value_or_null(package, "homepage");
        record["installDir"] = lossy_path_text(dir);
        record["manifest"] = manifest ? *manifest : Json(nullptr);
        record["npmSpec"] = package_name;
        record["packageVersion"] = value_or_null(package, "version");
        record["pluginId"] = lossy_path_text(dir.filename());
        record["requiredFields"] = extract_required_fields_blocking(package_dir);
        record["supportsQrLogin"] = detect_qr_login_support_blocking(package_dir);
        records.push_back(std::move(record));
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops and the error
    // is seen here.
    if (ec) return error(ec.message());
    return records;
}

runtime::awaitable<Result<Json>> list_openclaw_plugins(fs::path root) {
    co_return co_await runtime::blocking([root = std::move(root)] { return list_openclaw_plugins_blocking(root); });
}

} // namespace pm::im::plugin_bridge
