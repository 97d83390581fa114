/*
 * Checks the plugin listing, the required-field search and the QR-login detection against small
 * package trees written into a temporary home. The listing goes from the plugins root to a
 * directory's package.json, takes a package name from its dependencies, and then reads version,
 * homepage and manifest from that package's folder under node_modules. The other two functions
 * take a package folder and search source text, so fragments of code are enough as test files.
 */
#include "im/plugin_bridge/catalogue.hpp"
#include "im/plugin_bridge/plugin_dir.hpp"
#include "im/plugin_bridge/plugin_files.hpp"
#include "pm/json.hpp"
#include "support/blocking.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace pm::im::plugin_bridge {
namespace {

namespace fs = std::filesystem;
using test::write_plugin_file;

class PluginCatalogue : public test::TempHomeTest {};

// An absent root is a success with an empty array, not an error.
TEST_F(PluginCatalogue, MissingRootListsNothing) {
    auto listed = test::run_sync(list_openclaw_plugins(plugins_root(home.data_dir())));
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(*listed, Json::array());
}

TEST_F(PluginCatalogue, ListsOnlyDirectoriesNamingAPackage) {
    auto root = plugins_root(home.data_dir());
    // Listed: two dependencies, the first in byte order is the package.
    write_plugin_file(root / "chat" / "package.json",
                      R"({"name":"chat","dependencies":{"zeta-plugin":"1","alpha-plugin":"2"}})");
    write_plugin_file(root / "chat" / "node_modules" / "alpha-plugin" / "package.json",
                      R"({"version":"2.1.0","homepage":"https://h.invalid"})");
    // The manifest is an array to show that JSON other than an object is passed on as it stands.
    write_plugin_file(root / "chat" / "node_modules" / "alpha-plugin" / "openclaw.plugin.json", R"([1,2])");
    // Listed with nulls: the package has no files at all.
    write_plugin_file(root / "bare" / "package.json", R"({"dependencies":{"@s/bare":"1"}})");
    // Not listed: a file, a link to a plugin directory, an empty dependencies object, bad JSON.
    write_plugin_file(root / "stray.txt", "x");
    // A check that followed links would list the same plugin twice, under "chat" and under "link".
    fs::create_directory_symlink(root / "chat", root / "link");
    write_plugin_file(root / "empty" / "package.json", R"({"dependencies":{}})");
    write_plugin_file(root / "broken" / "package.json", "{");

    auto listed = test::run_sync(list_openclaw_plugins(plugins_root(home.data_dir())));
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 2u) << listed->dump();
    std::map<std::string, Json> by_id;
    // Keyed by id because directory iteration has no fixed order.
    for (const auto& r : *listed) by_id[r["pluginId"].get<std::string>()] = r;
    // Comparing the dumps pins the exact set of keys, so an added or missing key fails too.
    EXPECT_EQ(by_id["chat"].dump(),
              Json({{"homepage", "https://h.invalid"},
                    {"installDir", (root / "chat").string()},
                    {"manifest", Json::array({1, 2})},
                    {"npmSpec", "alpha-plugin"},
                    {"packageVersion", "2.1.0"},
                    {"pluginId", "chat"},
                    {"requiredFields", Json::array()},
                    {"supportsQrLogin", false}})
                  .dump());
    EXPECT_TRUE(by_id["bare"]["manifest"].is_null());
    EXPECT_TRUE(by_id["bare"]["homepage"].is_null());
    EXPECT_TRUE(by_id["bare"]["packageVersion"].is_null());
    EXPECT_EQ(by_id["bare"]["npmSpec"], "@s/bare");
}

// File paths are relative to the package folder, and the order of the expected names counts, since
// whole vectors are compared.
struct FieldCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> expected;
};

TEST_F(PluginCatalogue, RequiredFieldsComeFromTheConfiguredCheckLine) {
    // The search window spans 300 characters from the start of "isConfigured". With 290 blanks the
    // account access begins at 12 + 290 = 302, outside it. With 275 blanks, 12 + 275 + 9 for
    // "account?." makes 296, which leaves room for four letters: "abcd".
    std::string long_prefix(290, ' ');
    // Names count when they stand on the line that holds isConfigured, and a name met twice is
    // listed once. A file that mentions isConfigured but yields no name does not end the search.
    const std::vector<FieldCase> cases = {
        {"one line, repeats once",
         {{"src/channel.ts", "isConfigured: (account) => Boolean(account?.appId && account?.appSecret && account?.appId)"}},
         {"appId", "appSecret"}},
        {"first file yields nothing, the next does",
         {{"src/channel.ts", "import { isConfigured } from './x';\n"},
          {"dist/channel.js", "isConfigured:(account)=>!!account?.token"}},
         {"token"}},
        {"names on later lines do not count",
         {{"src/channel.ts", "isConfigured: (account) =>\n  Boolean(account?.appId)"}},
         {}},
        {"cut at the window's end", {{"channel.js", "isConfigured" + long_prefix + "account?.abcdefghij"}}, {}},
        {"identifier crossing the bound is cut",
         {{"channel.js", "isConfigured" + std::string(275, ' ') + "account?.abcdefghij"}},
         {"abcd"}},
        {"bracket access adds nothing", {{"channel.ts", "isConfigured: (account) => account?.['appId']"}}, {}},
        {"index files are not channel sources", {{"index.js", "isConfigured: (a) => account?.x"}}, {}},
        {"unicode identifiers", {{"channel.ts", "isConfigured: a => account?.\xC3\xA9t\xC3\xA9_1 && x"}}, {"\xC3\xA9t\xC3\xA9_1"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder of its own for the case, so that files from an earlier one cannot supply its
        // names.
        auto dir = home.path() / ("pkg" + std::to_string(n++));
        fs::create_directories(dir);
        for (const auto& [file, text] : c.files) write_plugin_file(dir / file, text);
        EXPECT_EQ(test::run_sync(extract_required_fields(dir)), c.expected);
    }
}

TEST_F(PluginCatalogue, QrLoginIsFoundInAnyOfTheEightSources) {
    auto with_index = home.path() / "a";
    write_plugin_file(with_index / "index.js", "export function loginWithQrStart() {}");
    EXPECT_TRUE(test::run_sync(detect_qr_login_support(with_index)));
    auto only_lib = home.path() / "b";
    // Both files contain the name, so the false result rests on the path here, which is not among
    // those searched, and on the encoding of the next file.
    write_plugin_file(only_lib / "lib" / "qr.js", "loginWithQrStart");
    write_plugin_file(only_lib / "src" / "index.ts", "\xFF loginWithQrStart");  // not UTF-8: passed over
    EXPECT_FALSE(test::run_sync(detect_qr_login_support(only_lib)));
}

} // namespace
} // namespace pm::im::plugin_bridge
