// im/plugin_bridge/npm_names.hpp: the text rules that turn a pasted package name or install
// command into the registry spec, plugin id and install spec of a plugin installation.
#pragma once
#include <string>
#include <string_view>

namespace pm::im::plugin_bridge {

// The first word that is neither an option nor a package-manager word ("npx -y a@1" -> "a@1");
// empty when nothing usable is left.
std::string sanitize_npm_spec(std::string_view text);

// True when `spec` (already sanitised) names a package of the npm registry and nothing else:
// no paths, git hosts, URLs, files or aliases.
bool is_registry_package_spec(std::string_view spec);

// The directory name under openclaw-plugins: the last path part, before its first "@".
std::string plugin_id_of_spec(std::string_view spec);
// Empty, with a slash, a backslash or "..", or beginning with ".".
bool is_unusable_plugin_id(std::string_view id);

// The package name as given, with "@latest" when it names no version.
std::string install_spec_of(std::string_view spec);

// The name npm installs a package spec under ("@s/p@1" -> "@s/p").
std::string resolve_npm_pkg_name(std::string_view spec);

} // namespace pm::im::plugin_bridge
