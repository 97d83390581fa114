/*
 * Builds the table of grants that says which window may call which facility operation, and answers
 * each call against it. Two operation lists are crossed with two groups of window labels when the
 * table is built; a check then looks the operation up by its full prefixed name and keeps the
 * grants that fit the caller. The same code prepares the allow and deny patterns for the
 * file-system and asset scopes, and attaches to both a second check that works on files already
 * opened.
 */
#include "app/capabilities.hpp"

#include "core/app_dirs.hpp"
#include "shell/folders.hpp"
#include "shell/shell.hpp"
#include "workspace_files/protected_paths.hpp"

namespace pm::app {

namespace fs = std::filesystem;

namespace {

// Facility operations named "<facility>|<operation>", as the window shell spells them.
const std::vector<std::string_view> kBase = {
    // Application information.
    "app|name", "app|version", "app|identifier", "app|shell_version", "app|bundle_type",
    "app|supports_multiple_windows", "app|register_listener", "app|remove_listener",
    // Events.
    "event|listen", "event|unlisten", "event|emit", "event|emit_to",
    // Images.
    "image|new", "image|from_bytes", "image|from_path", "image|rgba", "image|size",
    // Menus.
    "menu|new", "menu|append", "menu|prepend", "menu|insert", "menu|remove", "menu|remove_at", "menu|items",
    "menu|get", "menu|popup", "menu|create_default", "menu|set_as_app_menu", "menu|set_as_window_menu",
    "menu|set_as_windows_menu_for_nsapp", "menu|set_as_help_menu_for_nsapp", "menu|text", "menu|set_text",
    "menu|is_enabled", "menu|set_enabled", "menu|set_accelerator", "menu|is_checked", "menu|set_checked",
    "menu|set_icon",
    // Paths.
    "path|resolve_directory", "path|resolve", "path|normalize", "path|join", "path|dirname", "path|extname",
    "path|basename", "path|is_absolute",
    // Resource handles.
    "resources|close",
    // Tray.
    "tray|new", "tray|get_by_id", "tray|remove_by_id", "tray|set_icon", "tray|set_menu", "tray|set_tooltip",
    "tray|set_title", "tray|set_visible", "tray|set_temp_dir_path", "tray|set_icon_as_template",
    "tray|set_icon_with_as_template", "tray|set_show_menu_on_left_click",
    // Web views.
    "webview|get_all_webviews", "webview|webview_position", "webview|webview_size", "webview|internal_toggle_devtools",
    // Window queries.
    "window|get_all_windows", "window|scale_factor", "window|inner_position", "window|outer_position",
    "window|inner_size", "window|outer_size", "window|title", "window|theme", "window|is_fullscreen",
    "window|is_minimized", "window|is_maximized", "window|is_focused", "window|is_decorated", "window|is_resizable",
    "window|is_maximizable", "window|is_minimizable", "window|is_closable", "window|is_visible", "window|is_enabled",
    "window|is_always_on_top", "window|current_monitor", "window|primary_monitor", "window|monitor_from_point",
    "window|available_monitors", "window|cursor_position", "window|activity_name", "window|scene_identifier",
    "window|internal_toggle_maximize",
};

// Granted to the full group alone. Moving an entry to the base list would open it to the shield
// window as well, since base operations are granted to both groups.
const std::vector<std::string_view> kFullOnly = {
    // Window changes.
    "window|show", "window|hide", "window|close", "window|minimize", "window|unminimize", "window|maximize",
    "window|unmaximize", "window|set_focus", "window|set_background_color", "window|start_dragging",
    // Dialogs.
    "dialog|message", "dialog|open", "dialog|save",
    // File system.
    "fs|open", "fs|read", "fs|write", "fs|seek", "fs|ftruncate", "fs|fstat", "fs|read_file", "fs|read_text_file",
    "fs|read_text_file_lines", "fs|read_text_file_lines_next", "fs|write_file", "fs|write_text_file", "fs|create",
    "fs|read_dir", "fs|mkdir", "fs|copy_file", "fs|remove", "fs|rename", "fs|truncate", "fs|stat", "fs|lstat",
    "fs|exists", "fs|watch", "fs|unwatch",
    // Global shortcuts.
    "global-shortcut|register", "global-shortcut|unregister", "global-shortcut|is_registered",
    // Notifications.
    "notification|is_permission_granted",
    // Process.
    "process|restart",
    // Shell.
    "shell|open",
    // Updater.
    "updater|check", "updater|download", "updater|install", "updater|download_and_install",
    // Autostart.
    "autostart|enable", "autostart|disable", "autostart|is_enabled",
};

// These labels have to agree with the ones the windows are created with: a window whose label
// matches neither group gets no facility operation at all.
const std::vector<std::string> kFullGroup = {"fb-ball", "fb-companion", "main"};
const std::vector<std::string> kShieldGroup = {"fb-shield"};

// An empty list matches nothing, so a grant that leaves its window or webview list empty gains no
// callers through that list.
bool any_glob(const std::vector<std::string>& patterns, std::string_view text) {
    for (const auto& p : patterns)
        if (glob_match(p, text)) return true;
    return false;
}

// The origin kind has to agree exactly: a local grant never serves a remote page, nor a remote
// grant the own front end. After that, one matching label is enough, either the webview's or the
// window's. Grants from build_capability_table name windows only, so there the window label
// decides.
bool grant_fits(const OperationGrant& grant, const CallSite& site) {
    if (grant.local != site.own_frontend) return false;
    if (!grant.local && !glob_match(grant.remote_pattern, site.origin)) return false;
    return any_glob(grant.webviews, site.webview_label) || any_glob(grant.windows, site.window_label);
}

// The pointers lead into the table's own vectors, so they hold only while the table lives and its
// grants are not added to or removed. An unknown operation gives an empty list.
std::vector<const OperationGrant*> matching(const std::map<std::string, std::vector<OperationGrant>, std::less<>>& map,
                                            std::string_view operation, const CallSite& site) {
    std::vector<const OperationGrant*> out;
    // The maps compare with std::less<>, which lets a string_view be looked up without building a
    // string first.
    auto it = map.find(operation);
    if (it == map.end()) return out;
    for (const auto& grant : it->second)
        if (grant_fits(grant, site)) out.push_back(&grant);
    return out;
}

std::string refusal(std::string_view operation) {
    return "Command " + std::string(operation) + " not allowed by ACL";
}

} // namespace

const std::vector<std::string_view>& base_operations() { return kBase; }
const std::vector<std::string_view>& full_only_operations() { return kFullOnly; }

ScopeSet file_system_scope(const shell::WellKnownFolders& folders) {
    const auto& home = folders.home;
    ScopeSet scope;
    for (const auto& dir : shell::application_folders(folders)) {
        scope.allow.push_back(dir.string());
        scope.allow.push_back(dir.string() + "/**");
    }
    scope.allow.push_back((home / core::kDataFolderName).string());
    scope.allow.push_back((home / core::kDataFolderName).string() + "/**");
    // The door decides which protected entries are denied. This one leaves the settings readable
    // to the page, whereas the asset scope asks with Door::Any; swapping the two would change what
    // each can reach.
    scope.deny = workspace_files::protected_path_patterns(home, workspace_files::Door::PageFileSystem);
    return scope;
}

ScopeSet asset_scope(const fs::path& home) {
    // Only what lies beneath the data folder is allowed; unlike the file-system scope, the folder
    // itself is not listed.
    return ScopeSet{{(home / core::kDataFolderName).string() + "/**"},
                    workspace_files::protected_path_patterns(home, workspace_files::Door::Any)};
}

namespace {

// The one check of an opened file, as the door it guards asks it.
class OpenedSecretGuard final : public shell::OpenedFileGuard {
public:
    OpenedSecretGuard(std::shared_ptr<workspace_files::ProtectedIdentities> kept, workspace_files::Door door)
        : kept_(std::move(kept)), door_(door) {}
    // Works on a descriptor, so the verdict concerns the file that was really opened and not the
    // path it was asked for by.
    Result<void> admit(int fd) override { return kept_->check_descriptor(fd, door_); }

private:
    std::shared_ptr<workspace_files::ProtectedIdentities> kept_;
    workspace_files::Door door_;
};

} // namespace

void guard_opened_secrets(shell::FileSystemScope& files, shell::FileSystemScope& assets,
                          std::shared_ptr<workspace_files::ProtectedIdentities> kept) {
    // The first guard takes a copy of the pointer and the second takes it over. Moving it in this
    // first call would leave the asset guard with a null pointer.
    files.guard_opened_files(std::make_shared<OpenedSecretGuard>(kept, workspace_files::Door::PageFileSystem));
    assets.guard_opened_files(std::make_shared<OpenedSecretGuard>(std::move(kept), workspace_files::Door::Any));
}

void apply_scope(const ScopeSet& scope, shell::FileSystemScope& to) {
    for (const auto& pattern : scope.allow) to.allow_pattern(pattern);
    for (const auto& pattern : scope.deny) to.deny_pattern(pattern);
}

CapabilityTable build_capability_table(const shell::WellKnownFolders& folders) {
    CapabilityTable table;
    // Adds one grant for one group under the prefixed name, so "window|show" is stored as
    // "plugin:window|show", the form in which calls arrive. The grant stays local, as
    // OperationGrant sets by default.
    auto add = [&](std::string_view op, const std::vector<std::string>& windows) {
        OperationGrant grant;
        grant.windows = windows;
        table.allowed[std::string(kFacilityPrefix) + std::string(op)].push_back(std::move(grant));
    };
    // A base operation ends up with two grants, the full group's first and the shield's second.
    // For "plugin:window|title" a call from "fb-shield" skips the first and is let through by the
    // second.
    for (auto op : kBase) {
        add(op, kFullGroup);
        add(op, kShieldGroup);
    }
    for (auto op : kFullOnly) add(op, kFullGroup);
    // Stored under the bare facility name, without the prefix that the operation keys carry.
    table.facility_scopes["fs"] = file_system_scope(folders);
    return table;
}

Result<std::vector<const OperationGrant*>> check_operation_access(const CapabilityTable& table,
                                                                  std::string_view operation, const CallSite& site) {
    bool facility = operation.substr(0, kFacilityPrefix.size()) == kFacilityPrefix;
    if (!facility && !table.own_commands_need_grants) {
        // Success with an empty list: own commands need no grant, so a caller must not read an
        // empty list as a refusal. A command without the prefix from any other page is refused
        // here, before either map is read.
        if (site.own_frontend) return std::vector<const OperationGrant*>{};
        return error(refusal(operation));
    }
    // Denials are looked at first, so one fitting denial outweighs any number of grants.
    // build_capability_table adds none, which leaves the allow map to decide for its tables.
    if (!matching(table.denied, operation, site).empty()) return error(refusal(operation));
    auto grants = matching(table.allowed, operation, site);
    // No fitting grant means refusal, whether the operation is unknown or merely not granted to
    // this window: "plugin:window|show" from "fb-shield" ends here, as its only grant names the
    // full group.
    if (grants.empty()) return error(refusal(operation));
    return grants;
}

Result<void> authorise_call(const CapabilityTable& table, const shell::CallContext& call) {
    // The site only borrows the call's text, which is enough because it is not used after the
    // check. The list of grants is dropped and only the verdict goes back.
    CallSite site{call.window_label, call.webview_label, call.own_frontend, call.origin};
    PM_TRY(check_operation_access(table, call.command, site));
    return ok();
}

} // namespace pm::app
