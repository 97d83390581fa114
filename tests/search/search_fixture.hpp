// Shared pieces of the search tests: the converted segmenter data of the build, files in a
// temporary HOME, and log capture.
#pragma once
#include "core/logger.hpp"
#include "core/utils/file_io.hpp"
#include "search/segmenter.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

// A segmenter of its own, whose count of steps no other test adds to.
inline std::shared_ptr<const Segmenter> own_segmenter() {
    auto opened = Segmenter::open(segmenter_data());
    if (!opened) throw std::runtime_error(opened.error());
    return *opened;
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

// Chinese documents, and the documents each query must find in any index and in the direct scan:
// a word is found wherever the text holds it as a word or inside a longer one (also one that the
// cut splits when it stands alone, as 不多), a compound where its words stand side by side or
// where it is a run of pieces of a longer word (三角洲地区 in 长江三角洲地区), and never through a
// sub-word of the query (三角洲 is no 三角形).
struct ChineseDoc {
    std::string_view name;
    std::string_view text;
};
inline constexpr ChineseDoc kChineseDocs[] = {
    {"delta", "长江三角洲地区的经济发展很快。"},
    {"triangle", "三角形的面积等于底乘高除以二"},
    {"apart", "经济和社会的发展"},
    {"nation", "中华人民共和国成立了"},
    {"bridge", "南京市长江大桥"},
    {"mixed", "我们在Python3.10里用jieba分词，iPhone手机也行"},
    {"enough", "差不多就行了"},
};
struct ChineseQuery {
    std::string_view query;
    std::string_view found;  // document names, sorted, "|"-joined
};
inline constexpr ChineseQuery kChineseQueries[] = {
    {"三角洲", "delta"},
    {"长江三角洲", "delta"},  // a longer dictionary word inside the text's word
    {"三角洲地区", "delta"},  // two pieces of the text's word, side by side
    {"长江三角", "delta"},
    {"三角", "delta|triangle"},
    {"长江", "bridge|delta"},
    {"地区", "delta"},
    {"经济发展", "delta"},  // 经济 directly followed by 发展
    {"经济", "apart|delta"},
    {"三角形", "triangle"},
    {"人民", "nation"},
    {"共和国", "nation"},
    {"中华人民共和国", "nation"},
    {"长江大桥", "bridge"},
    {"不多", "enough"},
    {"大桥 三角洲", "bridge|delta"},  // words are OR-ed
    {"jieba", "mixed"},
    {"python3.10", "mixed"},
    {"IPHONE", "mixed"},
    {"手机", "mixed"},
};

// The documents whose analysed text holds the token, by name, sorted.
inline std::vector<std::string> docs_holding_token(std::string_view token) {
    std::vector<std::string> out;
    for (const auto& d : kChineseDocs) {
        const auto tokens = shared_segmenter()->tokens(d.text);
        if (std::find(tokens.begin(), tokens.end(), token) != tokens.end()) out.emplace_back(d.name);
    }
    std::sort(out.begin(), out.end());
    return out;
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
