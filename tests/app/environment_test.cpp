/*
 * Checks how environment variables become the program's start-up settings. Most tests pass a map
 * through a lookup function, so they neither depend on the real environment nor change it. Only
 * the last test reads the variables of the running process.
 */
#include "app/environment.hpp"

#include <gtest/gtest.h>

#include <map>

namespace pm::app {
namespace {

namespace fs = std::filesystem;

using Variables = std::map<std::string, std::string, std::less<>>;

// An absent name gives nullopt, while an empty value is passed on as an empty string. Treating the
// two alike is therefore left to the code under test.
Environment read(const Variables& variables) {
    return Environment::read([&](std::string_view name) -> std::optional<std::string> {
        auto it = variables.find(name);
        if (it == variables.end()) return std::nullopt;
        return it->second;
    });
}

TEST(Environment, NothingSetKeepsEveryBuiltInChoice) {
    auto env = read({});
    EXPECT_FALSE(env.dirs.home);
    EXPECT_FALSE(env.services.update_url);
    EXPECT_FALSE(env.extra_ca_file);
    EXPECT_FALSE(env.forced_shell);
    EXPECT_FALSE(env.display);
}

TEST(Environment, AnEmptyValueCountsAsUnset) {
    auto env = read({{"HOME", ""}, {"PELLOMARIX_UPDATE_URL", ""}, {"PELLOMARIX_EXTRA_CA_FILE", ""}, {"DISPLAY", ""}});
    EXPECT_FALSE(env.dirs.home);
    // Without a home the data folder falls back to the current directory, so code that writes
    // there has to look at home first.
    EXPECT_EQ(env.dirs.data, ".");
    EXPECT_FALSE(env.services.update_url);
    EXPECT_FALSE(env.extra_ca_file);
    EXPECT_FALSE(env.display);
}

TEST(Environment, PartsComeFromTheirVariables) {
    auto env = read({{"HOME", "/h/u"},
                     {"PELLOMARIX_UPDATE_URL", "http://127.0.0.1:9/"},
                     {"PELLOMARIX_UPDATE_PUBKEY", "key"},
                     {"PELLOMARIX_EXTRA_CA_FILE", "/ca.pem"},
                     {"PELLOMARIX_SHELL", "headless"},
                     {"WAYLAND_DISPLAY", "wayland-0"},
                     {"PELLOMARIX_MODEL_PRICES_URL", "http://127.0.0.1:9/prices.json"},
                     {"PELLOMARIX_GROK_AUTH_URL", "https://localhost:9"},
                     {"PELLOMARIX_GROK_DOMAIN", ""},
                     {"PELLOMARIX_SPACE_BASE_URL", " "},
                     {"HOSTNAME", "box"},
                     {"LC_ALL", "zh_CN.UTF-8"}});
    EXPECT_EQ(env.dirs.home, fs::path("/h/u"));
    // No variable names this folder; it is derived from HOME.
    EXPECT_EQ(env.dirs.data, fs::path("/h/u/.pelloMarix"));
    EXPECT_EQ(env.services.update_url, "http://127.0.0.1:9/");
    EXPECT_EQ(env.services.update_pubkey, "key");
    EXPECT_EQ(env.extra_ca_file, fs::path("/ca.pem"));
    EXPECT_EQ(env.forced_shell, "headless");
    // WAYLAND_DISPLAY alone is enough; DISPLAY is not in the map.
    EXPECT_TRUE(env.display);
    EXPECT_EQ(env.services.model_prices_url, "http://127.0.0.1:9/prices.json");
    EXPECT_EQ(env.services.grok_auth_url, "https://localhost:9");
    // The variable is present but empty, so it counts as unset. The single space in the next check
    // is a value and is kept.
    EXPECT_FALSE(env.services.grok_domain);
    EXPECT_EQ(env.services.space_base_url, " ");  // the capability decides what a blank one means
    EXPECT_FALSE(env.host_names.computer_name);
    EXPECT_EQ(env.host_names.host_name, "box");
    // The language part decides: zh_CN.UTF-8 gives Zh, and with no locale variable the result is
    // En.
    EXPECT_EQ(env.system_locale, desktop::Locale::Zh);
    EXPECT_EQ(read({}).system_locale, desktop::Locale::En);
}

TEST(Environment, TestSwitches) {
    struct Case {
        const char* scale;   // PELLOMARIX_TEST_TIME_SCALE; nullptr: unset
        bool set;
        double factor;
    };
    // An empty value counts as set here, unlike the other variables. The values 0.001 and 1 are
    // taken as they are, while 0, 2 and plain words fall back to 1.0.
    const Case cases[] = {
        {nullptr, false, 1.0}, {"0.001", true, 0.001}, {"1", true, 1.0},
        // Set but naming no factor: still a test's run, at real time.
        {"0", true, 1.0}, {"2", true, 1.0}, {"fast", true, 1.0}, {"", true, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scale ? c.scale : "unset");
        Variables variables;
        // A null pointer leaves the variable out, which keeps the unset case apart from the empty
        // one.
        if (c.scale) variables.emplace("PELLOMARIX_TEST_TIME_SCALE", c.scale);
        auto env = read(variables);
        EXPECT_EQ(env.test.time_scale_set, c.set);
        EXPECT_DOUBLE_EQ(env.test.time_scale, c.factor);
    }
    // Both values are stored as raw text; reading the environment does not interpret them.
    auto env = read({{"PELLOMARIX_TEST_SIDECAR_PORTS", "10000-10015"}, {"PELLOMARIX_TEST_KILL_TABLE", "{}"}});
    EXPECT_EQ(env.test.sidecar_ports, "10000-10015");
    EXPECT_EQ(env.test.kill_table, "{}");
}

TEST(Environment, OfTheProcessReadsItsOwnVariables) {
    auto env = Environment::of_process();
    // This must stop the test when HOME is unset, because the next line would build a path from a
    // null pointer.
    ASSERT_TRUE(env.dirs.home);
    EXPECT_EQ(*env.dirs.home, fs::path(std::getenv("HOME")));
}

} // namespace
} // namespace pm::app
