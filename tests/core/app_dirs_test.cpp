/*
 * Runs a table of homes (given, absent, empty) through AppDirs::of_home and compares the folders
 * derived from each, then checks that a default-made AppDirs has the same data and home_data as
 * the absent case.
 */
#include "core/app_dirs.hpp"

#include <gtest/gtest.h>

namespace pm::core {
namespace {

namespace fs = std::filesystem;

TEST(AppDirs, HomeAndDataFolderFromHome) {
    struct Case {
        const char* label;
        std::optional<std::string> env;  // the home given; none: none
        std::optional<fs::path> home;
        fs::path data;
        std::optional<fs::path> home_data;
        // Differs from data only when there is no home: data is then "." itself, this one
        // "./.pelloMarix".
        fs::path data_or_local;
    };
    const Case cases[] = {
        {"set", "/h/u", fs::path("/h/u"), "/h/u/.pelloMarix", fs::path("/h/u/.pelloMarix"), "/h/u/.pelloMarix"},
        {"unset", std::nullopt, std::nullopt, ".", std::nullopt, "./.pelloMarix"},
        {"empty", "", std::nullopt, ".", std::nullopt, "./.pelloMarix"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // An empty env goes in as a present but empty path, so of_home itself has to treat it as
        // no home.
        const auto dirs = AppDirs::of_home(c.env ? std::optional<fs::path>(*c.env) : std::nullopt);
        EXPECT_EQ(dirs.home, c.home);
        EXPECT_EQ(dirs.data, c.data);
        EXPECT_EQ(dirs.home_data(), c.home_data);
        EXPECT_EQ(dirs.data_or_local(), c.data_or_local);
    }
    // A value made without a home answers as one from an unset HOME.
    const AppDirs none;
    EXPECT_EQ(none.data, ".");
    EXPECT_EQ(none.home_data(), std::nullopt);
}

} // namespace
} // namespace pm::core
