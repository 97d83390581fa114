// Shared pieces of the commands tests: a temporary HOME with a fixture resource folder that
// resource_dir() reports for the test's duration.
#pragma once
#include "core/logger.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/spawn.hpp"
#include "support/temp_home.hpp"
#include "workspace_files/protected_paths.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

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
        core::set_diagnostic_sink([this](core::LogLevel, std::string_view message) {
            std::lock_guard lock(mutex_);
            logs_.emplace_back(message);
        });
    }
    void TearDown() override {
        core::set_diagnostic_sink(nullptr);
    }
    std::vector<std::string> logs() const {
        std::lock_guard lock(mutex_);
        return logs_;
    }
    bool logged(const std::string& text) const {
        auto all = logs();
        return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    std::size_t count_logged(const std::string& text) const {
        auto all = logs();
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }
    fs::path resources() const { return home.path() / "Resources"; }
    // The one check of an opened file, for the copies.
    workspace_files::ProtectedIdentities kept{home.path()};
    fs::path data() const { return home.data_dir(); }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> logs_;
};

} // namespace pm::commands::test
