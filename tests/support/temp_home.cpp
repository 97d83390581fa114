#include "support/temp_home.hpp"

#include "support/run_ledger.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace pm::test {

TempHome::TempHome() : made_at_(boot_clock_ticks()) {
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
    // The test's children carry the home in their environment. One still ending (a web process
    // flushing its storage, a sidecar being stopped) writes into the folder while it is removed and
    // leaves it behind, so the removal waits for them; one that outlives the wait is named here and
    // by the run's leftovers check. Only processes started since the home was made can carry it
    // (a tick early, for the clock's rounding): the others' environments are left unread.
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    const std::uint64_t since = made_at_ > 0 ? made_at_ - 1 : 0;
    auto carrying = processes_carrying(path_.string(), since);
    while (!carrying.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        carrying = processes_carrying(path_.string(), since);
    }
    for (const auto& p : carrying)
        std::fprintf(stderr, "temporary home %s is removed while pid %d still uses it: %s\n", path_.c_str(),
                     static_cast<int>(p.pid), p.command.c_str());
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path source_dir() { return PM_SOURCE_DIR; }
std::filesystem::path build_dir() { return PM_BUILD_DIR; }

} // namespace pm::test
