// Shared pieces of the commands tests: a temporary HOME with a fixture resource folder that
// resource_dir() reports for the test's duration.
#pragma once
#include "sidecar/spawn.hpp"
#include "support/temp_home.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>

namespace pm::commands::test {

namespace fs = std::filesystem;

inline void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}
inline std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class ResourcesTest : public pm::test::TempHomeTest {
protected:
    void SetUp() override {
        fs::create_directories(resources());
        sidecar::set_resource_dir_for_tests(resources());
    }
    void TearDown() override { sidecar::set_resource_dir_for_tests(std::nullopt); }
    fs::path resources() const { return home.path() / "Resources"; }
    fs::path data() const { return home.data_dir(); }
};

} // namespace pm::commands::test
