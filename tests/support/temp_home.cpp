#include "support/temp_home.hpp"

#include "support/run_ledger.hpp"

#include <cstdlib>
#include <stdexcept>

namespace pm::test {

TempHome::TempHome() {
    if (const char* h = std::getenv("HOME")) previous_home_ = h;
    std::string pattern = (std::filesystem::temp_directory_path() / "pm-home-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    record_for_run(path_.string());
    setenv("HOME", path_.c_str(), 1);
}

TempHome::~TempHome() {
    if (previous_home_) setenv("HOME", previous_home_->c_str(), 1);
    else unsetenv("HOME");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path source_dir() { return PM_SOURCE_DIR; }
std::filesystem::path build_dir() { return PM_BUILD_DIR; }

} // namespace pm::test
