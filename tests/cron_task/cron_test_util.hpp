// Helpers of the scheduled-task tests: a coroutine run to its value on the started runtime,
// and small file helpers for a temporary data directory.
#pragma once
#include "runtime/runtime.hpp"
#include "support/blocking.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace pm::cron_task::test {

template <class T>
T cron_run(runtime::awaitable<T> task) {
    return pm::test::run_sync(std::move(task));
}

inline void cron_write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string cron_read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<std::string> cron_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

} // namespace pm::cron_task::test
