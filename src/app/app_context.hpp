// app/app_context.hpp: the application context: identity, version, content-security policy,
// asset scope, updater settings, the embedded front end and the capability table. Every value is
// a build-time constant; the context is built once per GUI start, on a thread of its own.
#pragma once
#include "app/assets.hpp"
#include "app/capabilities.hpp"
#include "pm/result.hpp"
#include "shell/folders.hpp"
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace pm::app {

inline constexpr std::string_view kProductName = "pelloMarix";
inline constexpr std::string_view kVersion = "0.4.4";
inline constexpr std::string_view kIdentifier = "com.pellomarix.app";
// The source expression of the shell's own front-end scheme.
inline constexpr std::string_view kFrontendSchemeSource = "pmapp:";
inline constexpr std::string_view kUpdateOrigin = "https://updates.pellomarix.app";

struct SemVer {
    unsigned major = 0, minor = 0, patch = 0;
};
Result<SemVer> parse_semver(std::string_view text);

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string dev_url;        // development builds only
    std::string frontend_dist;  // "../dist"
    std::string csp;
    bool csp_modification = false;
    ScopeSet asset_scope;
    bool asset_protocol_enabled = false;
    bool freeze_prototype = false;
    bool with_global_api = false;
    bool macos_private_api = true;
    std::vector<std::string> icons;
    std::vector<std::string> external_binaries;
    std::vector<std::string> updater_endpoints;
    std::string updater_pubkey;
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct AppContext {
    AppConfig config;
    const AssetTable* assets = nullptr;
    PackageInfo package;
    CapabilityTable capabilities;
};

// The policy text: seven directives, each "name sources;", joined by one space.
std::string content_security_policy();

// Builds the context from constants; the folders (worked out at start-up) scope the file system.
Result<AppContext> generate_context(const AssetTable& assets, const shell::WellKnownFolders& folders);
// The same on a dedicated thread with an 8 MiB stack, joined before returning.
Result<AppContext> generate_context_on_thread(const AssetTable& assets, const shell::WellKnownFolders& folders);

} // namespace pm::app
