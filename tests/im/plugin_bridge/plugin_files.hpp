// Small file helpers for the plugin bridge tests.
#pragma once
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace pm::test {

// Creates the parent folders first, since ofstream does not, and replaces older content; binary
// mode keeps line ends as given.
inline void write_plugin_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string read_plugin_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // An absent or empty file leaves text empty, so the caller gets "".
    text << in.rdbuf();
    return std::move(text).str();
}

} // namespace pm::test
