// Linked into every test program (not through the support library, whose unreferenced objects the
// linker would drop): settings that hold for the whole test process, made before main.
#include "runtime/runtime.hpp"
#include "support/port_claim.hpp"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string>
#include <system_error>
#include <unistd.h>

namespace {

using pm::test::kBlocks;
using pm::test::kBlockSize;
using pm::test::kFirstBlockPort;

[[maybe_unused]] const bool ports_chosen = [] {
    // One inherited from a test that started this program stays (that test holds its block).
    if (::getenv("PELLOMARIX_TEST_SIDECAR_PORTS")) return true;
    // Start at the block of the pid; take the first one no other living test process holds.
    const unsigned start = static_cast<unsigned>(::getpid()) % kBlocks;
    unsigned block = start;
    for (unsigned i = 0; i < kBlocks; ++i) {
        block = (start + i) % kBlocks;
        if (pm::test::claim_for_process("block-" + std::to_string(block))) break;
    }
    const unsigned first = kFirstBlockPort + block * kBlockSize;
    const std::string range = std::to_string(first) + "-" + std::to_string(first + kBlockSize / 2 - 1);
    ::setenv("PELLOMARIX_TEST_SIDECAR_PORTS", range.c_str(), 0);
    return true;
}();

// Extra certificates for Node.js in the runner's environment (some machines name the system bundle)
// make every node process read the whole bundle as it starts: 90 of a start's 130 ms of CPU, paid
// by each of the couple of hundred stand-in runtimes and npm runs of a suite. No test relies on the
// runner's; one that needs certificates brings its own.
[[maybe_unused]] const bool node_certificates_dropped = [] {
    ::unsetenv("NODE_EXTRA_CA_CERTS");
    return true;
}();

// ctest points HOME into the build; a test program started by hand (a filter, a debugger) would
// otherwise see the real home, and a test that forgets its TempHome would write there. Such a run
// gets a home of its own, removed at exit; programs it starts inherit it.
std::string own_home;

bool is_real_home(const char* home) {
    if (!home || !*home) return true;
    const passwd* user = ::getpwuid(::getuid());
    if (!user || !user->pw_dir) return false;
    std::error_code ec;
    return std::filesystem::equivalent(home, user->pw_dir, ec);
}

[[maybe_unused]] const bool home_chosen = [] {
    if (!is_real_home(::getenv("HOME"))) return true;
    std::string pattern = (std::filesystem::temp_directory_path() / "pm-test-home-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return true;
    own_home = pattern;
    ::setenv("HOME", own_home.c_str(), 1);
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(own_home, ec);
    });
    return true;
}();

// The test program's runtime, lent to the thread that runs the tests: what a test starts from its
// body (block_on, spawn, a server picking a loop) runs there; a thread a test starts itself is
// handed it explicitly. Tests leave tasks behind them (a connection being closed, a loop never
// stopped), so its threads are stopped and joined once the last test has run, before main
// returns: exit handlers free library state (OpenSSL's locks and tables among it) that a worker
// still inside a TLS handshake or teardown would use after it is gone. What those tasks hold stays
// in memory: they would release it into tests long gone.
class TestRuntime : public ::testing::Environment {
public:
    void SetUp() override {
        runtime_ = new pm::runtime::Runtime();
        entered_ = std::make_unique<pm::runtime::EnterRuntime>(*runtime_);
    }
    void TearDown() override { runtime_->shutdown(); }

private:
    // Never freed (and so never reported as a leak): gtest deletes its environments at exit.
    static inline pm::runtime::Runtime* runtime_ = nullptr;
    std::unique_ptr<pm::runtime::EnterRuntime> entered_;
};

[[maybe_unused]] ::testing::Environment* const test_runtime = ::testing::AddGlobalTestEnvironment(new TestRuntime);

} // namespace
