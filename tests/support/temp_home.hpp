// A fresh HOME for one test, removed afterwards. Tests never touch the real home directory.
#pragma once
#include "core/app_dirs.hpp"

#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace pm::test {

class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // ~/.pelloMarix inside this home.
    std::filesystem::path data_dir() const { return path_ / core::kDataFolderName; }
    // The folders the program hands its parts for this home.
    core::AppDirs dirs() const { return core::AppDirs::of_home(path_); }

private:
    std::uint64_t made_at_;   // boot clock ticks
    std::filesystem::path path_;
    std::optional<std::string> previous_home_;
};

// Fixture form: each test gets its own HOME.
class TempHomeTest : public ::testing::Test {
protected:
    TempHome home;
};

// Folders of the source tree and of the build, for tests that need scripts or the program.
std::filesystem::path source_dir();
std::filesystem::path build_dir();

} // namespace pm::test
