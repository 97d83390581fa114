// app/capabilities.hpp: what each window may call. The program's own commands are open to the
// program's own front end and closed to every other page; the window shell's facility
// operations ("plugin:<facility>|<operation>") need a grant for the calling window's label.
// File-system and asset paths are checked against glob scopes.
#pragma once
#include "pm/result.hpp"
#include "shell/path_scope.hpp"
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::shell {
struct CallContext;
struct WellKnownFolders;
}
namespace pm::workspace_files {
class ProtectedIdentities;
}

namespace pm::app {

struct OperationGrant {
    bool local = true;                 // fits the program's own front end
    std::string remote_pattern;        // for remote grants (none in this program)
    std::vector<std::string> windows;  // label patterns
    std::vector<std::string> webviews;
    std::optional<std::uint64_t> scope;
};

struct ScopeSet {
    std::vector<std::string> allow;  // glob patterns over absolute paths
    std::vector<std::string> deny;
};

struct CapabilityTable {
    std::map<std::string, std::vector<OperationGrant>, std::less<>> allowed;
    std::map<std::string, std::vector<OperationGrant>, std::less<>> denied;
    std::map<std::string, ScopeSet, std::less<>> facility_scopes;  // "fs"
    bool own_commands_need_grants = false;
};

inline constexpr std::string_view kFacilityPrefix = "plugin:";

// The operations of the shield window (the base set) and the extra ones of the full group.
const std::vector<std::string_view>& base_operations();
const std::vector<std::string_view>& full_only_operations();

// The application's own folders (each as itself and with everything beneath it) and the data
// folder, less every protected entry but the program's settings, which the front end reads there.
ScopeSet file_system_scope(const shell::WellKnownFolders& folders);
// The data folder, less every protected entry.
ScopeSet asset_scope(const std::filesystem::path& home);
// Hands a scope's patterns to one of the shell's scopes.
void apply_scope(const ScopeSet& scope, shell::FileSystemScope& to);
// Guards both scopes with the one check of an opened file that every door asks (its real
// location, and its identity when it has other names), through the process's one kept set.
void guard_opened_secrets(shell::FileSystemScope& files, shell::FileSystemScope& assets,
                          std::shared_ptr<workspace_files::ProtectedIdentities> kept);

CapabilityTable build_capability_table(const shell::WellKnownFolders& folders);

struct CallSite {
    std::string_view window_label;
    std::string_view webview_label;
    bool own_frontend = false;
    std::string_view origin;  // the page's address when remote
};

// The grants that let `operation` through, in table order; or the refusal text
// "Command <operation> not allowed by ACL". Own commands (no facility prefix) from the own front
// end pass with no grant.
Result<std::vector<const OperationGrant*>> check_operation_access(const CapabilityTable& table,
                                                                  std::string_view operation, const CallSite& site);
// The same as the shell's authoriser.
Result<void> authorise_call(const CapabilityTable& table, const shell::CallContext& call);

using shell::glob_match;

} // namespace pm::app
