#include "commands/runtime_detection.hpp"

#include "commands/commands_fixture.hpp"
#include "support/scoped_runtime.hpp"

#include <atomic>
#include <sys/stat.h>
#include <thread>

namespace pm::commands {
namespace {

using namespace test;
using namespace std::chrono_literals;

// Fake agent tools first on PATH; each run appends its name to runs.txt. No login shell is asked
// for its PATH.
class RuntimeDetection : public ResourcesTest {
protected:
    void SetUp() override {
        ResourcesTest::SetUp();
        fs::create_directories(bin());
    }
    fs::path bin() const { return home.path() / "fake-bin"; }
    void tool(const std::string& name, const std::string& body) {
        write(bin() / name, "#!/bin/sh\necho " + name + " >> '" + (home.path() / "runs.txt").string() + "'\n" + body + "\n");
        ::chmod((bin() / name).c_str(), 0755);
    }
    std::size_t runs(const std::string& name) const {
        auto text = read(home.path() / "runs.txt");
        std::size_t count = 0;
        for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) ++count;
        return count;
    }
    // The program's PATH and SHELL, as it was started with them.
    const RuntimeProbes probes{core::system_binary::ProgramSearch(home.path(), bin().string() + ":/usr/bin:/bin",
                                                                  (home.path() / "no-shell").string()),
                               home.data_dir(), nullptr, {}};
};

TEST_F(RuntimeDetection, EachToolToItsRecord) {
    tool("claude", "printf '  1.2.3 (Claude Code)\\n  second line \\n\\n'");
    tool("codex", "echo 9.9; exit 1");
    tool("gemini", "echo 'gemini 0.1' >&2");
    auto map = run_runtime_detection(probes);
    ASSERT_EQ(map.size(), 4u);
    EXPECT_EQ(map["builtin"], (RuntimeDetectionResult{true, std::string("0.4.4"), std::nullopt}));
    EXPECT_EQ(map["claude-code"],
              (RuntimeDetectionResult{true, std::string("1.2.3 (Claude Code)\n  second line"), (bin() / "claude").string()}));
    EXPECT_EQ(map["codex"], (RuntimeDetectionResult{true, std::nullopt, (bin() / "codex").string()}));
    EXPECT_EQ(map["gemini"], (RuntimeDetectionResult{true, std::string(), (bin() / "gemini").string()}));

    fs::remove(bin() / "codex");
    EXPECT_EQ(detect_cli("codex", probes), RuntimeDetectionResult{});
    write(bin() / "codex", "#!/bin/sh\nprintf '\\377\\376'\n");
    ::chmod((bin() / "codex").c_str(), 0755);
    EXPECT_EQ(detect_cli("codex", probes).version, std::nullopt);   // not UTF-8
}

TEST_F(RuntimeDetection, AToolThatHangsCostsAboutTwoSeconds) {
    tool("claude", "sleep 10; echo late");
    auto started = std::chrono::steady_clock::now();
    auto result = detect_cli("claude", probes);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(result.installed);
    EXPECT_EQ(result.version, std::nullopt);
    EXPECT_EQ(result.path, (bin() / "claude").string());
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 6s);
}

TEST_F(RuntimeDetection, SimultaneousCallsShareOneDetectionAndTheCacheExpires) {
    tool("claude", "sleep 0.3; echo 1.0");
    tool("codex", "echo 2.0");
    tool("gemini", "echo 3.0");
    // 30 s of program time pass in 3 s.
    pm::test::ScopedRuntime scaled(0.1);
    RuntimeDetectionState state;
    state.programs = probes.programs;
    RuntimeDetectionMap a, b;
    std::thread first(runtime::entering_this_runtime([&] { a = detect_runtimes_blocking(state); }));
    std::thread second(runtime::entering_this_runtime([&] { b = detect_runtimes_blocking(state); }));
    first.join();
    second.join();
    EXPECT_EQ(a, b);
    EXPECT_EQ(a["claude-code"].version, std::optional<std::string>("1.0"));
    EXPECT_EQ(runs("claude"), 1u);
    EXPECT_EQ(runs("gemini"), 1u);
    EXPECT_EQ(count_logged("[perf] trace=runtime phase=detect_start"), 1u);
    EXPECT_EQ(count_logged("phase=detect_join"), 2u);   // the join and its end
    EXPECT_EQ(count_logged("phase=detect_join_done"), 1u);
    EXPECT_TRUE(logged("[perf] trace=runtime phase=detect_done durationMs="));
    EXPECT_TRUE(logged("status=ok count=4"));

    EXPECT_EQ(detect_runtimes_blocking(state), a);
    EXPECT_EQ(runs("claude"), 1u);
    EXPECT_TRUE(logged("[perf] trace=runtime phase=detect_cache_hit status=ok count=4"));

    std::this_thread::sleep_for(3200ms);
    (void)detect_runtimes_blocking(state);
    EXPECT_EQ(runs("claude"), 2u);
}

TEST(RuntimeDetectionGate, AFailedLeaderReleasesItsJoiners) {
    RuntimeDetectionState state;
    std::atomic<bool> joined{false};
    auto failing = [&]() -> RuntimeDetectionMap {
        // Hold the detection until a joiner waits on it, then fail.
        for (int i = 0; i < 200 && !joined; ++i) std::this_thread::sleep_for(10ms);
        throw std::runtime_error("tool table unreadable");
    };
    RuntimeDetectionMap joiner_map;
    std::thread leader([&] { EXPECT_THROW(detect_runtimes_blocking(state, failing), std::runtime_error); });
    while (true) {
        std::lock_guard lock(state.mutex);
        if (state.in_flight) break;
    }
    std::thread joiner([&] {
        joiner_map = detect_runtimes_blocking(state, [&] {
            return RuntimeDetectionMap{{"builtin", RuntimeDetectionResult{true, std::string("0.4.4"), std::nullopt}}};
        });
    });
    std::this_thread::sleep_for(50ms);
    joined = true;
    leader.join();
    joiner.join();
    EXPECT_EQ(joiner_map.size(), 1u);   // the joiner ran its own detection instead of waiting forever
    std::lock_guard lock(state.mutex);
    EXPECT_FALSE(state.in_flight);
    EXPECT_FALSE(state.cache);
}

} // namespace
} // namespace pm::commands
