// Shared pieces of the search tests: the converted segmenter data of the build, files in a
// temporary HOME, and log capture.
#pragma once
#include "core/logger.hpp"
#include "core/utils/file_io.hpp"
#include "search/segmenter.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pm::search::test {

inline std::filesystem::path segmenter_data() { return pm::test::build_dir() / "Resources" / "search" / "segmenter.dat"; }

inline std::shared_ptr<const Segmenter> shared_segmenter() {
    static std::shared_ptr<const Segmenter> seg = [] {
        auto opened = Segmenter::open(segmenter_data());
        if (!opened) throw std::runtime_error(opened.error());
        return *opened;
    }();
    return seg;
}

inline void write_file(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}
inline void append_file(const std::filesystem::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}
// In one read: the segmenter data is 17 MB, which a character iterator copies for seconds.
inline std::string read_file(const std::filesystem::path& path) {
    return pm::core::utils::read_whole_file(path).value_or(std::string());
}

// Collects the log lines written while it lives.
class LogCapture {
public:
    LogCapture() {
        core::set_diagnostic_sink([this](core::LogLevel level, std::string_view message) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(std::string(core::log_level_label(level)) + " " + std::string(message));
        });
    }
    ~LogCapture() { core::set_diagnostic_sink(nullptr); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Lines that contain `needle`.
    std::vector<std::string> matching(std::string_view needle) const {
        std::vector<std::string> out;
        for (const auto& l : lines())
            if (l.find(needle) != std::string::npos) out.push_back(l);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

} // namespace pm::search::test
