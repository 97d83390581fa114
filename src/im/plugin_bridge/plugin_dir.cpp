/*
 * Fills a plugin's node_modules with the SDK shim and switches the Lark SDK there to fetch.
 * install_sdk_shim runs the whole sequence inside runtime::blocking: find the shim's source, clear
 * the old copy, copy the tree, then patch. The copy and the patch both write through core's
 * replace_file. A failed copy ends the sequence with an error text, while a failed patch is only
 * logged. Nothing here takes the install lock: plugin_install_lock only hands out the mutex, and
 * the caller has to hold it around the work.
 */
#include "im/plugin_bridge/plugin_dir.hpp"

#include "core/logger.hpp"
#include "core/utils/file_io.hpp"
#include "pm/strings.hpp"
#include "sidecar/spawn.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace pm::im::plugin_bridge {

namespace fs = std::filesystem;
using core::LogLevel;
using core::unified_log;

namespace {

// Compared byte for byte. An SDK whose text differs, even in spacing, is left as it is.
constexpr std::string_view kLarkAnchor = R"(const defaultHttpInstance = axios__default["default"].create();)";

// One line, so a patched file no longer holds the anchor and is never patched twice.
constexpr std::string_view kBunFetchAdapter =
    R"JS(function bunFetchAdapter(config){return new Promise(function(resolve,reject){try{var url=config.baseURL?config.baseURL+(config.url||""):config.url;var headers={};var h=config.headers||{};Object.keys(h).forEach(function(k){if(h[k]!==null&&h[k]!==undefined)headers[k]=String(h[k]);});if(config.params){var q=new URLSearchParams();Object.keys(config.params).forEach(function(k){var v=config.params[k];if(Array.isArray(v)){v.forEach(function(e){q.append(k,String(e));});}else if(v!==null&&v!==undefined){q.append(k,String(v));}});var qs=q.toString();if(qs)url+=(url.indexOf("?")>=0?"&":"?")+qs;}var method=(config.method||"GET").toUpperCase();var body;if(config.data!==undefined&&config.data!==null&&method!=="GET"&&method!=="HEAD"&&method!=="OPTIONS"){body=typeof config.data==="string"?config.data:JSON.stringify(config.data);}fetch(url,{method:method,headers:headers,body:body}).then(function(res){return res.text().then(function(t){var data=t;try{data=JSON.parse(t);}catch(e){}var rh={};res.headers.forEach(function(v,k){rh[k]=v;});resolve({data:data,status:res.status,statusText:res.statusText,headers:rh,config:config,request:{}});});}).catch(reject);}catch(e){reject(e);}});})JS";

// The create call now carries an argument, so the anchor's `create();` no longer occurs in the
// result. The adapter function is put in front of it on the same line.
constexpr std::string_view kLarkReplacementTail =
    R"(; const defaultHttpInstance = axios__default["default"].create({adapter: bunFetchAdapter});)";

std::string dir_fs_error(const std::error_code& ec) { return ec.message(); }

// A file of the plugin folder, in the data folder: written whole through the one writer (0600),
// so whatever lay at `to` is replaced, never written through. The source is read as a link leads.
Result<void> copy_file_into_data(const fs::path& from, const fs::path& to) {
    auto in = core::utils::open_regular_file(from, O_RDONLY);
    if (!in) return error(in.error().reason());
    auto bytes = core::utils::read_to_end(in->get());
    if (!bytes) return error(bytes.error());
    if (auto written = core::utils::replace_file(to, *bytes); !written) {
        // A failure with an errno is told in the system's words, one without in the writer's own
        // text.
        const auto& failure = written.error();
        return error(failure.code ? std::string(std::strerror(failure.code)) : failure.text());
    }
    return {};
}

} // namespace

std::string quoted_path(const fs::path& path) { return debug_quoted(path.string()); }

fs::path plugins_root(const fs::path& data) { return data / "openclaw-plugins"; }

// Canonical paths resolve links, so two spellings of one existing directory share a mutex: with
// /p/link leading to /p/real, both give the key /p/real.
std::shared_ptr<runtime::AsyncMutex> PluginInstallLocks::plugin_install_lock(const fs::path& plugin_dir) {
    std::error_code ec;
    auto key = fs::canonical(plugin_dir, ec);
    if (ec) key = plugin_dir;
    // This lock guards only the map and is gone on return; the caller then locks the AsyncMutex it
    // got. Entries are never erased, so the same key keeps yielding the same mutex.
    std::lock_guard lock(mutex_);
    auto& slot = locks_[key];
    if (!slot) slot = std::make_shared<runtime::AsyncMutex>();
    return slot;
}

// A dangling link, or a path that cannot be examined, counts as absent; nothing is thrown.
bool path_exists_following(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}


std::optional<fs::path> find_sdk_shim_dir(const Result<fs::path>& resources) {
    if (resources) {
        auto shim = *resources / "plugin-bridge-sdk-shim";
        std::error_code ec;
        if (fs::symlink_status(shim, ec).type() != fs::file_type::not_found && !ec) return shim;
    }
#ifdef PM_DEV_SDK_SHIM_DIR
    fs::path dev(PM_DEV_SDK_SHIM_DIR);
    if (path_exists_following(dev)) return dev;
#endif
    return std::nullopt;
}

// Each level makes its own folder before it reads the source, so empty directories are carried
// over too. The first failure stops the copy, and what was copied up to then stays in place.
Result<void> copy_dir_recursive(const fs::path& src, const fs::path& dst) {
    if (auto made = core::utils::create_private_folders(dst); !made)
        return error("Failed to create dir " + quoted_path(dst) + ": " + made.error().reason());
    std::error_code ec;
    fs::directory_iterator it(src, ec);
    if (ec) return error("Failed to read dir " + quoted_path(src) + ": " + dir_fs_error(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return error("Failed to read entry in " + quoted_path(src) + ": " + dir_fs_error(ec));
        const auto& source = it->path();
        auto destination = dst / source.filename();
        // The type of the entry itself, not of what it leads to: a link to a directory is not
        // descended into, so a cycle of links cannot recurse without end.
        auto status = it->symlink_status(ec);
        if (ec) return error("Failed to get file type for " + quoted_path(source) + ": " + dir_fs_error(ec));
        if (status.type() == fs::file_type::directory) {
            auto copied = copy_dir_recursive(source, destination);
            // Passed on as it is, since the inner call already named the path that failed.
            if (!copied) return copied;
            continue;
        }
        if (auto copied = copy_file_into_data(source, destination); !copied)
            return error("Failed to copy " + quoted_path(source) + " \xE2\x86\x92 " + quoted_path(destination) + ": " +
                         copied.error());
    }
    // A failed increment turns the iterator into the end iterator, so a listing that breaks off
    // leaves the loop with `ec` set. Without this check a partial copy would pass as complete.
    if (ec) return error("Failed to read entry in " + quoted_path(src) + ": " + dir_fs_error(ec));
    return {};
}

void patch_lark_sdk_use_fetch_adapter(const fs::path& plugin_dir) {
    auto file = plugin_dir / "node_modules" / "@larksuiteoapi" / "node-sdk" / "lib" / "index.js";
    if (!path_exists_following(file)) return;
    auto text = core::utils::read_whole_file(file);
    // An unreadable file or one without the anchor, such as one patched before, is passed over
    // without a log line.
    if (!text || text->find(kLarkAnchor) == std::string::npos) return;
    auto patched = replace_all(*text, kLarkAnchor, std::string(kBunFetchAdapter) + std::string(kLarkReplacementTail));
    // A file of the installed package: it keeps the mode the package gave it.
    if (auto written = core::utils::replace_file(file, patched, {.keep_existing_mode = true}); !written) {
        unified_log(LogLevel::Warn, "[bridge] Failed to patch Lark SDK for Bun: " + written.error().text());
        return;
    }
    unified_log(LogLevel::Info, "[bridge] Patched @larksuiteoapi/node-sdk with fetch adapter for Bun compatibility");
}

runtime::awaitable<Result<void>> install_sdk_shim(Result<fs::path> resources, fs::path plugin_dir) {
    co_return co_await runtime::blocking([resources, plugin_dir]() -> Result<void> {
        auto source = find_sdk_shim_dir(resources);
        if (!source) return error("SDK shim source directory not found");
        auto target = plugin_dir / "node_modules" / "openclaw";
        // The copy only adds and replaces files, so files that the current shim no longer has
        // would survive if the old tree were not removed first.
        if (path_exists_following(target)) {
            std::error_code ignored;
            fs::remove_all(target, ignored);
        }
        auto copied = copy_dir_recursive(*source, target);
        if (!copied) return copied;
        unified_log(LogLevel::Info,
                    "[bridge] SDK shim installed from " + quoted_path(*source) + " \xE2\x86\x92 " + quoted_path(target));
        patch_lark_sdk_use_fetch_adapter(plugin_dir);
        return {};
    });
}

} // namespace pm::im::plugin_bridge
