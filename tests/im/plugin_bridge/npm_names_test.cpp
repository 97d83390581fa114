/*
 * Pins the string rules that turn pasted text into an npm spec, decide whether that spec may be
 * installed, and derive from it the plugin id, the install spec and the package name. Nothing here
 * touches npm or the disk, so tables of inputs and results are enough. The functions build on one
 * another: a cleaned spec is checked, and its id then names a directory.
 */
#include "im/plugin_bridge/npm_names.hpp"

#include <gtest/gtest.h>

namespace pm::im::plugin_bridge {
namespace {

struct SanitizeCase {
    std::string_view input;
    std::string_view expected;
};
// Command words and flags are skipped, then the first remaining word is kept. "NPM I -D My-Plugin"
// loses "NPM", "I" and "-D" whatever their case, while the package keeps its own. A command with
// no package gives an empty string.
constexpr SanitizeCase kSanitizeCases[] = {
    {"npm install @scope/pkg", "@scope/pkg"},
    {"npx -y my-plugin@1.2.0", "my-plugin@1.2.0"},
    {"pnpm add my-plugin", "my-plugin"},
    {"yarn dlx my-plugin", "my-plugin"},
    {"bun x my-plugin", "my-plugin"},
    {"NPM I -D My-Plugin", "My-Plugin"},
    {"npm install", ""},
    {"  my-plugin \t", "my-plugin"},
    {"my-plugin extra", "my-plugin"},
    {"--registry=x my-plugin", "my-plugin"},
    {"\xE3\x80\x80npm\xE3\x80\x80i\xE3\x80\x80pkg", "pkg"},  // ideographic spaces
    {"", ""},
};

TEST(NpmSpecRules, SanitizeKeepsTheFirstPackageWord) {
    for (auto [input, expected] : kSanitizeCases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(sanitize_npm_spec(input), expected);
    }
}

struct AcceptCase {
    std::string_view spec;
    bool accepted;
};
// A slash is accepted in a scoped name, so "@a/b/c" passes, but not in an unscoped one such as
// "user/repo", nor in the version part. Version ranges with spaces are accepted.
constexpr AcceptCase kAcceptCases[] = {
    {"", false},
    {"../evil", false},
    {"./local", false},
    {"/abs/path", false},
    {"file:../x", false},
    {"git+ssh:x", false},
    {"github:user/repo", false},
    {"user/repo", false},
    {"https:x", false},
    {"my-plugin@file:x", false},
    // Hosts, aliases and paths hidden in the version part.
    {"@s/x@gitlab:u/r", false},
    {"@s/x@/abs", false},
    {"x@gist:a", false},
    {"@s/x@npm:y", false},
    {"x@a\\b", false},
    {"@scope/name", true},
    {"@scope/name@2.0.0", true},
    {"my-plugin@^1.2", true},
    {"@a/b/c", true},
    {"my-plugin@>=1.0.0 <2", true},
};

TEST(NpmSpecRules, AcceptsOnlyRegistryPackages) {
    for (auto [spec, accepted] : kAcceptCases) {
        SCOPED_TRACE(spec);
        EXPECT_EQ(is_registry_package_spec(spec), accepted);
    }
}

TEST(NpmSpecRules, PluginIdInstallSpecAndPackageName) {
    EXPECT_EQ(plugin_id_of_spec("@scope/my-plugin@1.0.0"), "my-plugin");
    EXPECT_EQ(plugin_id_of_spec("my-plugin@beta"), "my-plugin");
    EXPECT_EQ(plugin_id_of_spec("@a/b/c"), "c");
    // The leading @ marks a scope and the second one starts the version; with no slash there is no
    // name left.
    EXPECT_EQ(plugin_id_of_spec("@scope@1"), "");
    for (std::string_view id : {"", ".", "..", ".hidden", "a/b", "a\\b", "x..y"}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(is_unusable_plugin_id(id));
    }
    EXPECT_TRUE(is_unusable_plugin_id(plugin_id_of_spec("@s/.")));  // would be the plugins root itself
    EXPECT_TRUE(is_unusable_plugin_id(plugin_id_of_spec("a\\b")));
    EXPECT_FALSE(is_unusable_plugin_id("my-plugin"));

    // "@latest" is added only when no version is given; the @ of a scope does not count as one.
    EXPECT_EQ(install_spec_of("my-plugin"), "my-plugin@latest");
    EXPECT_EQ(install_spec_of("@scope/pkg"), "@scope/pkg@latest");
    EXPECT_EQ(install_spec_of("@scope/pkg@next"), "@scope/pkg@next");
    EXPECT_EQ(install_spec_of("my-plugin@1.2.3"), "my-plugin@1.2.3");

    EXPECT_EQ(resolve_npm_pkg_name("my-plugin@1.2.3"), "my-plugin");
    EXPECT_EQ(resolve_npm_pkg_name("my-plugin"), "my-plugin");
    EXPECT_EQ(resolve_npm_pkg_name("@scope/pkg"), "@scope/pkg");
    EXPECT_EQ(resolve_npm_pkg_name("@scope/pkg@1.0.0"), "@scope/pkg");
    // A trailing @ with nothing after it is dropped.
    EXPECT_EQ(resolve_npm_pkg_name("@scope/pkg@"), "@scope/pkg");
    EXPECT_EQ(resolve_npm_pkg_name(""), "");
}

} // namespace
} // namespace pm::im::plugin_bridge
