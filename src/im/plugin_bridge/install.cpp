/*
 * Installs and removes plugins, each in its own npm project directory under the plugins root. An
 * installation reduces the pasted text to a registry spec, derives the directory name from it,
 * runs npm there, repairs dependencies, lays down the SDK shim and finally reads the installed
 * package to build the JSON reply. Removal takes the same per-directory lock, so npm work and
 * deletion cannot overlap on one plugin. File and process work goes through runtime::blocking, and
 * the helpers whose names end in _blocking are called from inside it.
 */
#include "core/logger.hpp"
#include "core/utils/unicode_text.hpp"
#include "im/plugin_bridge/catalogue.hpp"
#include "im/plugin_bridge/npm_names.hpp"
#include "im/plugin_bridge/service.hpp"
#include "pm/json.hpp"
#include "pm/json_write.hpp"
#include "pm/strings.hpp"
#include "core/utils/file_io.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <charconv>

namespace pm::im::plugin_bridge {

namespace fs = std::filesystem;
using core::LogLevel;
using core::unified_log;

namespace {

using SdkTriple = std::array<std::uint32_t, 3>;

// Dot-separated parts that are whole unsigned 32-bit numbers ("+" allowed); others skipped.
SdkTriple sdk_version_numbers(std::string_view text) {
    SdkTriple out{0, 0, 0};
    // Counts the slots filled, not the parts seen. Missing parts stay 0, so "2.5" gives {2, 5, 0}
    // and compares equal to "2.5.0".
    std::size_t filled = 0;
    for (const auto& part : split(text, '.')) {
        if (filled == 3) break;
        std::string_view digits = part;
        if (digits.starts_with('+')) digits.remove_prefix(1);
        if (digits.empty()) continue;
        std::uint32_t value = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // The whole part has to be consumed: "3rc" stops at "r" and is skipped, as is a number too
        // large for 32 bits.
        if (ec != std::errc() || end != digits.data() + digits.size()) continue;
        out[filled++] = value;
    }
    return out;
}

std::string package_dir_name_text(const fs::path& dir) { return lossy_path_text(dir); }

} // namespace

// Gives a warning text, or nothing when the requirement is met, absent or not readable as a
// version. The operator before the first digit is dropped and so is everything from the first "-":
// ">=3.2.1-beta" is compared as 3.2.1.
std::optional<std::string> check_plugin_compat_blocking(const fs::path& package_json) {
    auto document = read_json_file(package_json);
    if (!document || !document->is_object()) return std::nullopt;
    auto peers = document->find("peerDependencies");
    if (peers == document->end() || !peers->is_object()) return std::nullopt;
    auto wanted = peers->find("openclaw");
    if (wanted == peers->end() || !wanted->is_string()) return std::nullopt;
    std::string text = wanted->get<std::string>();
    if (text.empty() || text == "*") return std::nullopt;
    auto first_digit = text.find_first_of("0123456789");
    if (first_digit == std::string::npos) return std::nullopt;
    text = text.substr(first_digit);
    text = text.substr(0, text.find('-'));
    if (text.empty()) return std::nullopt;
    // Arrays compare element by element from the left, so {3, 10, 0} is above {3, 9, 5}, which a
    // comparison of the texts would get wrong.
    if (sdk_version_numbers(text) <= sdk_version_numbers(kSupportedSdkVersion)) return std::nullopt;
    return "Plugin requires openclaw >=" + text + " but pelloMarix shim supports " + std::string(kSupportedSdkVersion) +
           ". Some features may not work.";
}

// Tries three sources in turn: the plugin's own manifest, four fields of its package.json, and
// last an object holding just the package name. The caller therefore gets some JSON even when
// neither file can be read.
Json read_plugin_manifest_blocking(const fs::path& plugin_dir, const std::string& sanitized_spec) {
    auto name = resolve_npm_pkg_name(sanitized_spec);
    auto package_dir = plugin_dir / "node_modules" / name;
    if (auto manifest = read_json_file(package_dir / "openclaw.plugin.json")) return std::move(*manifest);
    if (auto package = read_json_file(package_dir / "package.json")) {
        Json out = Json::object();
        for (const char* key : {"description", "name", "openclaw", "version"}) {
            // Set to null first, so the reply has the same four keys whether or not the package
            // defines them.
            out[key] = nullptr;
            if (package->is_object())
                if (auto it = package->find(key); it != package->end()) out[key] = *it;
        }
        return out;
    }
    return Json{{"name", name}};
}

Result<void> ensure_package_json(const fs::path& plugin_dir, const std::string& plugin_id) {
    auto file = plugin_dir / "package.json";
    // An existing project file is left as it is, since npm records the installed dependencies in
    // it and the later repair run reads them from there.
    if (path_exists_following(file)) return {};
    // Without a package.json here, npm may look in parent directories for a project root and
    // install there instead.
    OrderedJson project = OrderedJson::object();
    project["name"] = plugin_id;
    project["private"] = true;
    project["version"] = "1.0.0";
    if (auto written = core::utils::replace_file(file, dump_compact(project), {.mode = 0600}); !written)
        return error(written.error().text());
    return {};
}

runtime::awaitable<Result<Json>> install_openclaw_plugin(PluginBridgePtr state, std::string raw_spec) {
    auto spec = sanitize_npm_spec(raw_spec);
    // Both name checks come before anything is created on disk, because the plugin id becomes a
    // path component under the plugins root.
    if (!is_registry_package_spec(spec))
        co_return error("Invalid npm spec '" + raw_spec + "': only npm package names are allowed");
    auto plugin_id = plugin_id_of_spec(spec);
    if (is_unusable_plugin_id(plugin_id))
        co_return error("Invalid plugin ID derived from '" + raw_spec + "': '" + plugin_id + "'");
    auto plugin_dir = state->plugins_root / plugin_id;
    // Capturing by reference works because the coroutine stays suspended, with its locals in
    // place, until the blocking work has finished.
    auto created = co_await runtime::blocking([&]() -> Result<void> {
        if (auto made = core::utils::create_private_folders(plugin_dir); !made)
            return error("Failed to create plugin dir: " + made.error().reason());
        return {};
    });
    PM_CO_TRY_VOID(created);

    auto lock = state->install_locks->plugin_install_lock(plugin_dir);
    // Held to the end of the coroutine, so reading the installed package is covered as well as the
    // npm runs. The guard is declared after the lock and is therefore released before it.
    auto guard = co_await lock->lock();

    auto trimmed = std::string(core::text::trim(raw_spec));
    if (trimmed != spec) unified_log(LogLevel::Info, "[bridge] Sanitized npm spec: '" + trimmed + "' \xE2\x86\x92 '" + spec + "'");
    auto install_spec = install_spec_of(spec);
    unified_log(LogLevel::Info, "[bridge] Installing plugin " + spec + " (spec: " + install_spec + ") into " +
                                    quoted_path(plugin_dir));
    auto written = co_await runtime::blocking([&] { return ensure_package_json(plugin_dir, plugin_id); });
    if (!written) co_return error("Failed to write package.json: " + written.error());

    // An error from the stage is passed on as it is; an outcome other than Installed gets the
    // general message below.
    PM_CO_TRY(auto stage, co_await run_npm_install_stage(state->npm_tools, raw_spec, install_spec, plugin_dir));
    if (stage != NpmStageOutcome::Installed)
        co_return error("Plugin install failed for " + raw_spec +
                        ": bundled npm unavailable and system npm not found in PATH. Install Node.js, or reinstall "
                        "pelloMarix to restore the bundled runtime.");
    // The repair returns no result, so its failure is logged and the installation goes on. The
    // shim follows both npm runs, so neither of them works on the directory after it is in place.
    co_await run_dependency_repair(state->npm_tools, plugin_dir);
    PM_CO_TRY_VOID(co_await install_sdk_shim(state->resources, plugin_dir));

    auto result = co_await runtime::blocking([&] {
        auto package_dir = plugin_dir / "node_modules" / resolve_npm_pkg_name(spec);
        Json out = Json::object();
        out["manifest"] = read_plugin_manifest_blocking(plugin_dir, spec);
        out["requiredFields"] = extract_required_fields_blocking(package_dir);
        // Stays null when package.json cannot be read, is not an object or has no version.
        out["packageVersion"] = nullptr;
        if (auto package = read_json_file(package_dir / "package.json"); package && package->is_object())
            if (auto v = package->find("version"); v != package->end()) out["packageVersion"] = *v;
        bool qr = detect_qr_login_support_blocking(package_dir);
        out["supportsQrLogin"] = qr;
        // An unmet SDK requirement does not fail the installation; it is logged and returned as
        // compatWarning, which is null otherwise.
        auto warning = check_plugin_compat_blocking(package_dir / "package.json");
        if (warning) unified_log(LogLevel::Warn, "[bridge] " + *warning);
        out["compatWarning"] = warning ? Json(*warning) : Json(nullptr);
        out["installDir"] = package_dir_name_text(plugin_dir);
        out["npmSpec"] = spec;
        out["pluginId"] = plugin_id;
        unified_log(LogLevel::Info, "[bridge] Plugin " + plugin_id + " installed successfully (qrLogin=" +
                                        (qr ? "true" : "false") + ", compat=" + (warning ? "warn" : "ok") + ")");
        return out;
    });
    co_return result;
}

runtime::awaitable<Result<void>> uninstall_openclaw_plugin(PluginBridgePtr state, std::string plugin_id) {
    // The id comes straight from the caller and is joined to the plugins root, so separators and
    // ".." are refused before the path is built.
    if (is_unusable_plugin_id(plugin_id)) co_return error("Invalid plugin ID: '" + plugin_id + "'");
    auto plugin_dir = state->plugins_root / plugin_id;
    if (!co_await runtime::blocking([&] { return path_exists_following(plugin_dir); }))
        co_return error("Plugin '" + plugin_id + "' not found");
    // Held across the test and the deletion: an installation of the same plugin, or a bridge
    // start checking its shim, never sees a half-deleted directory.
    auto lock = state->install_locks->plugin_install_lock(plugin_dir);
    auto guard = co_await lock->lock();
    if (co_await state->senders->is_plugin_in_use(plugin_id))
        co_return error("Cannot uninstall '" + plugin_id + "': a running bot depends on it. Stop the bot first.");
    auto removed = co_await runtime::blocking([&]() -> Result<void> {
        std::error_code ec;
        // A plain file at the path is no plugin directory: refused, as a failed deletion.
        auto type = fs::symlink_status(plugin_dir, ec).type();
        // symlink_status looks at the entry itself, so a link is accepted here, and remove_all
        // then deletes the link and leaves its target alone.
        if (type != fs::file_type::directory && type != fs::file_type::symlink)
            return error("Failed to remove plugin directory: " + std::string(std::strerror(ENOTDIR)));
        fs::remove_all(plugin_dir, ec);
        if (ec) return error("Failed to remove plugin directory: " + ec.message());
        return {};
    });
    PM_CO_TRY_VOID(removed);
    unified_log(LogLevel::Info, "[bridge] Plugin '" + plugin_id + "' uninstalled successfully");
    co_return ok();
}

} // namespace pm::im::plugin_bridge
