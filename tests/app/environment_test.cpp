#include "app/environment.hpp"

#include <gtest/gtest.h>

#include <map>

namespace pm::app {
namespace {

namespace fs = std::filesystem;

using Variables = std::map<std::string, std::string, std::less<>>;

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
                     {"WAYLAND_DISPLAY", "wayland-0"}});
    EXPECT_EQ(env.dirs.home, fs::path("/h/u"));
    EXPECT_EQ(env.dirs.data, fs::path("/h/u/.pelloMarix"));
    EXPECT_EQ(env.services.update_url, "http://127.0.0.1:9/");
    EXPECT_EQ(env.services.update_pubkey, "key");
    EXPECT_EQ(env.extra_ca_file, fs::path("/ca.pem"));
    EXPECT_EQ(env.forced_shell, "headless");
    EXPECT_TRUE(env.display);
}

TEST(Environment, OfTheProcessReadsItsOwnVariables) {
    auto env = Environment::of_process();
    ASSERT_TRUE(env.dirs.home);
    EXPECT_EQ(*env.dirs.home, fs::path(std::getenv("HOME")));
}

} // namespace
} // namespace pm::app
