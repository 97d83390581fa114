/*
 * Exports a skill from a URL through the local sidecar server, and deletes the package files such
 * an export leaves staged. The command asks a GlobalSidecarAddress callback for the sidecar's
 * address, keeps only the port, posts the request over loopback and passes the JSON reply on.
 * Cleanup is a separate entry point: it takes a list of paths and touches only regular files below
 * the tmp/skill-url-export folder of the app data.
 */
#include "core/app_dirs.hpp"
#include "core/utils/unicode_text.hpp"
#include "net/loopback_client.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "sidecar/instances.hpp"
#include "sidecar/spawn.hpp"
#include "space/account/capability.hpp"
#include "space/agents/record.hpp"
#include "space/skills/skills.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <sys/stat.h>

namespace pm::space {

namespace fs = std::filesystem;

namespace {

std::optional<std::uint16_t> export_port(std::string_view url) {
    auto colon = url.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto digits = url.substr(colon + 1);
    while (!digits.empty() && digits.back() == '/') digits.remove_suffix(1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Compares whole path components, so /a/bc is not under /a/b. The root itself does not count as
// under it. The test is on the text alone and resolves neither links nor "..".
bool export_under(const fs::path& root, const fs::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p)
        if (p == path.end() || *r != *p) return false;
    return p != path.end();
}

} // namespace

Result<SpaceExportSkillFromUrlInput> space_export_skill_from_url_input(const Json& value) {
    JsonFields r(value, "");
    PM_TRY_VOID(r.check_object());
    SpaceExportSkillFromUrlInput out;
    out.url = PM_TRY(r.string("url"));
    // Null and absent both mean no confirmed selection. Other values are kept as raw JSON,
    // unchecked here.
    if (auto it = value.find("confirmedSelection"); it != value.end() && !it->is_null()) out.confirmed_selection = *it;
    return out;
}

Result<SpaceCleanupSkillExportPackagesInput> space_cleanup_skill_export_packages_input(const Json& value) {
    JsonFields r(value, "");
    PM_TRY_VOID(r.check_object());
    SpaceCleanupSkillExportPackagesInput out;
    if (PM_TRY(r.presence("filePaths")) != JsonPresence::absent) out.file_paths = PM_TRY(r.string_list("filePaths"));
    return out;
}

GlobalSidecarAddress global_sidecar_address(sidecar::SharedSidecarState sidecars) {
    // The captured state lives in the function object, not in the coroutine frame, so the object
    // must outlive the await. The export command ensures this by taking its address callback by
    // value.
    return [sidecars]() -> awaitable<Result<std::string>> {
        if (!sidecars) co_return error("Sidecar manager is not initialized");
        co_return co_await runtime::blocking([&]() -> Result<std::string> {
            const std::string key(sidecar::kGlobalTabId);
            auto port = PM_TRY(sidecar::start_tab_sidecar(*sidecars, key, std::nullopt));
            // Runs before the URL is returned, and a failure to publish fails the whole call.
            PM_TRY_VOID(sidecar::publish_global_port_if_current(*sidecars, port));
            return sidecar::get_tab_server_url(*sidecars, key);
        });
    };
}

awaitable<Result<OrderedJson>> cmd_space_export_skill_from_url(GlobalSidecarAddress address,
                                                               SpaceExportSkillFromUrlInput input) {
    if (core::text::trim(input.url).empty()) co_return error("url is required");
    PM_CO_TRY(auto base, co_await address());
    auto port = export_port(base);
    if (!port) co_return error("Skill URL export request failed: invalid sidecar address " + base);
    OrderedJson body = OrderedJson::object();
    body["url"] = input.url;
    body["confirmedSelection"] = input.confirmed_selection ? to_ordered_json(*input.confirmed_selection) : OrderedJson(nullptr);
    net::LoopbackClient client;
    auto reply = co_await client.post(*port, "/api/skill/export-from-url", "application/json", dump_compact(body),
                                      std::chrono::seconds(90));
    if (!reply) co_return error("Skill URL export request failed: " + reply.error());
    // Parsed before the status is looked at, so an error reply that is not JSON is reported as an
    // invalid response.
    auto parsed = parse_ordered_json(reply->body);
    if (!parsed) co_return error("Invalid Skill URL export response: " + parsed.error());
    bool ok_status = reply->status >= 200 && reply->status < 300;
    // Only an explicit boolean false counts as a refusal. A 2xx reply with no `success` key, or
    // one of another type, is passed on as it is.
    bool said_no = parsed->is_object() && parsed->contains("success") && (*parsed)["success"].is_boolean() &&
                   !(*parsed)["success"].get<bool>();
    if (ok_status && !said_no) co_return std::move(*parsed);
    if (parsed->is_object() && parsed->contains("error") && (*parsed)["error"].is_string())
        co_return error((*parsed)["error"].get<std::string>());
    co_return error("Skill URL export failed");
}

Result<void> cleanup_skill_export_path(const core::AppDirs& dirs, std::string_view raw) {
    auto data = dirs.home_data();
    if (!data) return ok();
    const fs::path root = *data / "tmp" / "skill-url-export";
    const fs::path path(std::string(core::text::trim(raw)));
    if (!path.is_absolute()) return ok();
    // Needed because export_under compares text: root/../x starts with the root's components yet
    // leads out of it.
    for (const auto& part : path)
        if (part == "..") return ok();
    if (!export_under(root, path)) return ok();
    struct stat st {};
    // Looks at the entry itself without following a link, so a symlink fails the regular-file test
    // below and stays in place.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return ok();
        return error("Failed to inspect staged Skill package: " + std::string(std::strerror(errno)));
    }
    if (!S_ISREG(st.st_mode)) return ok();
    if (::unlink(path.c_str()) != 0) return error("Failed to remove staged Skill package: " + std::string(std::strerror(errno)));
    // Climbs from the file's folder and removes those left empty: for root/a/b/file it tries b,
    // then a, and stops at root. Rmdir fails on a folder that still has entries, which ends the
    // climb without an error.
    for (auto folder = path.parent_path(); folder != root && export_under(root, folder); folder = folder.parent_path())
        if (::rmdir(folder.c_str()) != 0) break;
    return ok();
}

Result<void> cleanup_skill_export_packages(const core::AppDirs& dirs, const SpaceCleanupSkillExportPackagesInput& input) {
    // The first real failure ends the loop and leaves later paths untouched. Paths that are
    // skipped or already gone return ok and do not stop it.
    for (const auto& path : input.file_paths) PM_TRY_VOID(cleanup_skill_export_path(dirs, path));
    return ok();
}

} // namespace pm::space
