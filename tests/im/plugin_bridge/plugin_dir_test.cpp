/*
 * Checks how the SDK shim gets into a plugin's node_modules, how the Lark SDK found there is
 * patched in the same call, and how installs are locked by directory. Each shim test works on a
 * small made-up resources folder and a plugin directory in a temporary home, so the copied files
 * can be compared exactly.
 */
#include "im/plugin_bridge/plugin_dir.hpp"
#include "im/plugin_bridge/plugin_files.hpp"
#include "sidecar/spawn.hpp"
#include "support/blocking.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace pm::im::plugin_bridge {
namespace {

namespace fs = std::filesystem;
using test::read_plugin_file;
using test::write_plugin_file;

constexpr const char* kLarkAnchorLine = R"(const defaultHttpInstance = axios__default["default"].create();)";

class PluginShim : public test::TempHomeTest {
protected:
    PluginShim() {
        resources = home.path() / "Resources";
        write_plugin_file(resources / "plugin-bridge-sdk-shim" / "package.json",
                          R"({"name":"openclaw","version":"2026.6.29-shim.1"})");
        // A file in a subfolder, so that a copy which does not descend into folders would fail.
        write_plugin_file(resources / "plugin-bridge-sdk-shim" / "lib" / "index.js", "module.exports = {};");
        plugin = plugins_root(home.data_dir()) / "p";
        fs::create_directories(plugin);
    }
    fs::path resources;
    fs::path plugin;
};

TEST_F(PluginShim, ReplacesAnOlderShimWithTheResourceCopy) {
    // This file is not in the resource copy and would survive if the new shim were merely copied
    // over the old one.
    write_plugin_file(plugin / "node_modules" / "openclaw" / "old.js", "stale");
    auto installed = test::run_sync(install_sdk_shim(resources, plugin));
    ASSERT_TRUE(installed) << installed.error();
    auto shim = plugin / "node_modules" / "openclaw";
    EXPECT_FALSE(fs::exists(shim / "old.js"));
    EXPECT_EQ(read_plugin_file(shim / "package.json"), R"({"name":"openclaw","version":"2026.6.29-shim.1"})");
    EXPECT_TRUE(fs::exists(shim / "lib" / "index.js"));
    // A copy in the data folder is the user's alone.
    for (const auto& [path, mode] : {std::pair{shim, 0700u}, {shim / "lib", 0700u}, {shim / "package.json", 0600u},
                                     {shim / "lib" / "index.js", 0600u}})
        EXPECT_EQ(fs::symlink_status(path).permissions(), fs::perms(mode)) << path;
}

TEST_F(PluginShim, FailsWithoutASourceAndOnALinkedDirectory) {
    // Depending on whether the source tree is present this call may succeed, so the message is
    // checked only on failure.
    auto none = test::run_sync(install_sdk_shim(home.path() / "nowhere", plugin));
    // The source tree's own shim is the fall-back of a development build.
    if (!none) {
        EXPECT_EQ(none.error(), "SDK shim source directory not found");
    }
    // A link to a directory inside the shim source makes the copy fail, and the error must name
    // the entry.
    fs::create_directory_symlink(resources / "plugin-bridge-sdk-shim" / "lib", resources / "plugin-bridge-sdk-shim" / "dirlink");
    auto linked = test::run_sync(install_sdk_shim(resources, plugin));
    ASSERT_FALSE(linked);
    EXPECT_TRUE(linked.error().starts_with("Failed to copy \"")) << linked.error();
    EXPECT_NE(linked.error().find("dirlink\" \xE2\x86\x92 \""), std::string::npos) << linked.error();
}

TEST_F(PluginShim, PatchesTheLarkSdkOnceAndEveryAnchor) {
    auto sdk = plugin / "node_modules" / "@larksuiteoapi" / "node-sdk" / "lib" / "index.js";
    // The anchor appears twice, so replacing only the first one would be noticed.
    write_plugin_file(sdk, std::string("a;\n") + kLarkAnchorLine + "\nb;\n" + kLarkAnchorLine + "\n");
    ASSERT_TRUE(test::run_sync(install_sdk_shim(resources, plugin)));
    auto patched = read_plugin_file(sdk);
    EXPECT_EQ(patched.find(kLarkAnchorLine), std::string::npos);
    std::size_t count = 0;
    for (auto at = patched.find("create({adapter: bunFetchAdapter});"); at != std::string::npos;
         at = patched.find("create({adapter: bunFetchAdapter});", at + 1))
        ++count;
    EXPECT_EQ(count, 2u);
    // A second install runs over the patched file and must leave it byte for byte the same.
    ASSERT_TRUE(test::run_sync(install_sdk_shim(resources, plugin)));
    EXPECT_EQ(read_plugin_file(sdk), patched);
}

TEST_F(PluginShim, InstallLockIsKeyedByTheCanonicalPath) {
    PluginInstallLocks locks;
    fs::create_directory_symlink(plugin, home.path() / "alias");
    auto a = locks.plugin_install_lock(plugin);
    // A link to the directory and a path with ".." both lead to the same lock object; otherwise
    // two installs into one directory could run at once.
    EXPECT_EQ(a, locks.plugin_install_lock(home.path() / "alias"));
    EXPECT_EQ(a, locks.plugin_install_lock(plugin / ".." / "p"));
    // A first install has no directory yet, so a path that does not exist must also give the same
    // lock each time.
    auto missing = home.path() / "not-yet";
    EXPECT_EQ(locks.plugin_install_lock(missing), locks.plugin_install_lock(missing));
    EXPECT_NE(locks.plugin_install_lock(missing), a);
}

} // namespace
} // namespace pm::im::plugin_bridge
