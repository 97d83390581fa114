// The shared state as the program builds it: the sidecar registry reaches the proxy settings and
// the task store through the neighbours it was built with.
#include "app/shared_state.hpp"

#include "bridges/proxy_config.hpp"
#include "core/process_cmd.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/session_lifecycle.hpp"
#include "sidecar/shutdown.hpp"
#include "sidecar/spawn.hpp"
#include "sidecar/startup_barrier.hpp"
#include "sidecar/support/standin.hpp"
#include "tasks/task.hpp"
#include "tasks/tasks_test_util.hpp"
#include "support/scoped_runtime.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

namespace pm::app {
namespace {

namespace fs = std::filesystem;

// The environment a running process was started with.
std::map<std::string, std::string> environ_of(pid_t pid) {
    // Linux exposes a process's starting environment here as NUL-separated NAME=value entries,
    // hence the binary read. If the process is gone the stream doesn't open, the text stays empty
    // and the map comes back empty.
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\0', start);
        // A last entry without a closing NUL runs to the end of the text; start then becomes size
        // + 1 and the loop ends.
        if (end == std::string::npos) end = text.size();
        std::string entry = text.substr(start, end - start);
        // Splitting at the first '=' keeps later ones in the value: "A=b=c" gives A the value
        // "b=c". An entry without '=' is dropped, and the last of two equal names wins.
        if (auto eq = entry.find('='); eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
        start = end + 1;
    }
    return out;
}

class SharedStateTest : public ::testing::Test {
protected:
    pm::test::ScopedRuntime runtime_{0.02};
    void SetUp() override {
        workspace_ = (home_.path() / "workspace").string();
        fs::create_directories(workspace_);
        fs::create_directories(home_.data_dir());
    }
    void TearDown() override {
        // The state goes before the pending terminations are settled, while the runtime and the
        // temporary home still exist as members.
        state_.reset();
        core::settle_pending_tree_terminations();
    }

    // Tests call this before create_shared_state, so the file is in place when the state is built.
    void write_data_file(const std::string& name, const std::string& text) {
        std::ofstream(home_.data_dir() / name, std::ios::binary) << text;
    }

    // The pid of a new session sidecar started through the registry.
    pid_t ensure(const std::string& sid) {
        // Starts as an error so that a coroutine that never assigned it would fail the expectation
        // below.
        Result<sidecar::EnsureSidecarResult> out = error(std::string("not run"));
        // The inputs are parameters, not captures, because by-value parameters live in the
        // coroutine frame. The result goes out by reference, which holds because block_on finishes
        // before this function returns.
        runtime::block_on([](sidecar::SharedSidecarState st, std::string s, std::string ws,
                             Result<sidecar::EnsureSidecarResult>& result) -> runtime::awaitable<void> {
            result = co_await sidecar::ensure_session_sidecar_with_lifecycle(st, s, ws, sidecar::SidecarOwner::tab("t1"));
        }(state_->sidecars, sid, workspace_, out));
        EXPECT_TRUE(out) << out.error();
        // A failed start, a missing start record and a record without a pid all become 0, so
        // callers must rule out 0 before reading the process's environment.
        auto start = out ? standin_.start_on_port(out->port) : std::nullopt;
        return start ? start->value("pid", 0) : 0;
    }

    // Must stay above standin_, whose initializer uses this path.
    test::TempHome home_;
    test::StandinEnv standin_{home_.path()};
    std::string workspace_;
    // Optional because each test first prepares its files and environment and only then builds the
    // state.
    std::optional<SharedState> state_;
};

TEST_F(SharedStateTest, SessionSidecarStartsWithTheConfiguredProxy) {
    // The configured proxy replaces every inherited one, whatever this process was started with.
    write_data_file("config.json", R"({"proxySettings":{"enabled":true,"host":"proxy.test","port":3128}})");
    Environment started{.dirs = home_.dirs()};
    // The inherited proxy is put into the Environment value alone; this process's own variables
    // stay untouched.
    started.proxy.values = {{"ALL_PROXY", "socks5://127.0.0.1:9"}};
    state_ = create_shared_state(started, runtime::this_runtime());

    const pid_t pid = ensure("sess-proxy");
    ASSERT_NE(pid, 0);
    // Indexing this map inserts an empty value for a missing name, so an absent variable fails its
    // comparison. A name checked with contains must therefore not be indexed earlier.
    auto env = environ_of(pid);
    for (auto name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) {
        EXPECT_EQ(env[name], "http://proxy.test:3128") << name;
    }
    EXPECT_EQ(env["NO_PROXY"], bridges::kLoopbackNoProxy);
    EXPECT_EQ(env["no_proxy"], bridges::kLoopbackNoProxy);
    EXPECT_FALSE(env.contains("ALL_PROXY"));
    EXPECT_EQ(env["BRANTOVO_PROXY_INJECTED"], "1");
    EXPECT_EQ(env["BRANTOVO_PROXY_INHERITED_ENV_JSON"], R"({"ALL_PROXY":"socks5://127.0.0.1:9"})");
    EXPECT_EQ(env["BRANTOVO_SIDECAR_ID"], "sess-proxy");
}

TEST_F(SharedStateTest, WithoutProxySettingsTheSidecarKeepsItsInheritedProxy) {
    // The sidecar inherits this process's variables: the program reads them at its start.
    test::ScopedEnv a("HTTP_PROXY", "http://inherited.test:8080"), b("no_proxy", "corp.test"),
        c("NO_PROXY", std::nullopt);
    // Has to follow the scoped variables above, since it captures what the process holds at this
    // moment.
    auto started = Environment::of_process();
    started.dirs = home_.dirs();
    state_ = create_shared_state(started, runtime::this_runtime());

    const pid_t pid = ensure("sess-plain");
    ASSERT_NE(pid, 0);
    auto env = environ_of(pid);
    EXPECT_EQ(env["HTTP_PROXY"], "http://inherited.test:8080");
    // The loopback entries are appended to the inherited list, and both spellings carry the result
    // although only the lower-case one was given a value.
    const std::string no_proxy = "corp.test," + std::string(bridges::kLoopbackNoProxy);
    EXPECT_EQ(env["no_proxy"], no_proxy);
    EXPECT_EQ(env["NO_PROXY"], no_proxy);
    EXPECT_FALSE(env.contains("BRANTOVO_PROXY_INJECTED"));
}

TEST_F(SharedStateTest, StoredTaskKeepsItsSessionThroughTheRegistry) {
    // The task is stopped, yet its attached session must still count as protected and owned.
    auto attached = tasks::test::make_task("attached", tasks::TaskStatus::stopped);
    attached.dispatch_origin = tasks::TaskDispatchOrigin::attached_session;
    attached.session_ids = {"s-task"};
    write_data_file("tasks.jsonl", tasks::task_to_compact_json(attached) + "\n");
    state_ = create_shared_state(Environment{.dirs = home_.dirs()}, runtime::this_runtime());

    // Going through the registry's neighbours, not the task store directly, is what proves the two
    // were connected when the state was built.
    const auto& neighbours = state_->sidecars->neighbours();
    EXPECT_TRUE(tasks::test::run(neighbours.task_protects_session("s-task")));
    EXPECT_FALSE(tasks::test::run(neighbours.task_protects_session("s-other")));
    // The Result wraps a bool, so success is asserted first: a failed lookup and an answer of "no
    // owner" are different outcomes.
    auto owned = tasks::test::run(sidecar::has_persisted_session_owner(neighbours, "s-task"));
    ASSERT_TRUE(owned) << owned.error();
    EXPECT_TRUE(*owned);
}

} // namespace
} // namespace pm::app
