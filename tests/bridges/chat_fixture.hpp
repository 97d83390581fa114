// Shared fixture of the chat-path tests: a fresh HOME, a Resources folder with node and the
// stand-in agent runtime, a real sidecar registry, the relay state with a recording completion
// submitter, the spill manager on the HOME's refs folder, and the captured log.
#pragma once
#include "bridges/http_proxy.hpp"
#include "bridges/proxy_spill.hpp"
#include "bridges/sse_proxy.hpp"
#include "core/app_handle.hpp"
#include "core/process_cmd.hpp"
#include "sidecar/neighbours.hpp"
#include "sidecar/session_lifecycle.hpp"
#include "sidecar/shutdown.hpp"
#include "sidecar/spawn.hpp"
#include "sidecar/startup_barrier.hpp"
#include "sidecar/support/standin.hpp"
#include "support/recording_app_handle.hpp"
#include "support/scoped_runtime.hpp"
#include "support/sidecar_ports.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace pm::bridges::test {

using namespace std::chrono_literals;

class ChatTest : public ::testing::Test {
protected:
    pm::test::ScopedRuntime runtime_{0.02};
    void SetUp() override {
        resources_ = home_.path() / "Resources";
        std::filesystem::create_directories(resources_ / "nodejs" / "bin");
        std::filesystem::create_symlink("/usr/bin/node", resources_ / "nodejs" / "bin" / "node");
        std::filesystem::create_symlink(pm::test::source_dir() / "resources" / "agent-runtime" / "server-dist.js",
                                        resources_ / "server-dist.js");
        workspace_ = (home_.path() / "workspace").string();
        std::filesystem::create_directories(workspace_);
        sidecars_ = sidecar::create_sidecar_state(sidecar::SidecarNeighbours{.app = app_, .data_dir = home_.data_dir()}, {.ports = pm::test::sidecar_ports(), .resources = resources_});
        spill_ = std::make_shared<ProxySpillManager>(home_.data_dir() / "refs");
        sse_ = std::make_shared<SseProxyState>();
        sse_->app = app_;
        // A completion handed to the blocking pool may run after the test's end: the record it
        // writes into outlives the fixture.
        sse_->submit_session_completion = [log = completions_](SessionCompletionTerminal record) {
            std::lock_guard lock(log->mutex);
            log->records.push_back(std::move(record));
        };
    }
    void TearDown() override {
        runtime::block_on(stop_all_sse_proxies(sse_));
        // Aborted supervisors let go of the registry soon; its last holder stops the sidecars.
        for (int i = 0; i < 500 && sidecars_.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
        // Work still running in the background (a turn's completion, a retry) may hold the
        // registry past the test; its children are stopped here, not by its last holder.
        if (sidecars_) (void)sidecar::stop_all_sidecars(*sidecars_, "test-teardown");
        sidecars_.reset();
        core::settle_pending_tree_terminations();
    }

    // Spilling opens once the start-up inventory has run.
    void open_spilling() {
        runtime::block_on([](std::shared_ptr<ProxySpillManager> spill) -> runtime::awaitable<void> {
            auto removed = co_await spill->recover_startup_orphans();
            EXPECT_TRUE(removed) << removed.error();
        }(spill_));
    }

    std::uint16_t ensure(const std::string& sid, const std::string& tab) {
        Result<sidecar::EnsureSidecarResult> out = error(std::string("not run"));
        runtime::block_on([](sidecar::SharedSidecarState st, std::string s, std::string ws, std::string t,
                             Result<sidecar::EnsureSidecarResult>& result) -> runtime::awaitable<void> {
            auto owner = sidecar::SidecarOwner::tab(t);
            result = co_await sidecar::ensure_session_sidecar_with_lifecycle(st, s, ws, owner);
        }(sidecars_, sid, workspace_, tab, out));
        EXPECT_TRUE(out) << out.error();
        return out ? out->port : 0;
    }

    // Without a handle the relay emits through the state's (the recorder).
    Result<void> start(const std::string& key, const std::string& sid, const std::string& tab,
                       const std::string& type = "tab", std::shared_ptr<core::AppHandle> handle = nullptr) {
        Result<void> out = error(std::string("not run"));
        runtime::block_on([](std::shared_ptr<SseProxyState> sse, sidecar::SharedSidecarState st, std::string k,
                             std::string s, std::string ty, std::string t, std::shared_ptr<core::AppHandle> h,
                             Result<void>& result) -> runtime::awaitable<void> {
            result = co_await start_sse_proxy(sse, st, std::move(h), k, s, ty, t);
        }(sse_, sidecars_, key, sid, type, tab, std::move(handle), out));
        return out;
    }

    void stop(const std::string& key) { runtime::block_on(stop_sse_proxy(sse_, key)); }

    Result<HttpResponse> session_request(const std::string& sid, const std::string& tab, SidecarHttpRequest request,
                                         const std::string& type = "tab") {
        Result<HttpResponse> out = error(std::string("not run"));
        runtime::block_on([](sidecar::SharedSidecarState st, std::shared_ptr<ProxySpillManager> spill, std::string s,
                             std::string ty, std::string t, SidecarHttpRequest r,
                             Result<HttpResponse>& result) -> runtime::awaitable<void> {
            result = co_await session_sidecar_http_request(st, spill, s, ty, t, std::move(r));
        }(sidecars_, spill_, sid, type, tab, std::move(request), out));
        return out;
    }

    static SidecarHttpRequest req(std::string method, std::string path, std::optional<std::string> body = std::nullopt,
                                  std::optional<RequestHeaders> headers = std::nullopt) {
        return SidecarHttpRequest{std::move(path), std::move(method), std::move(headers), std::move(body)};
    }

    std::vector<SessionCompletionTerminal> completions() {
        std::lock_guard lock(completions_->mutex);
        return completions_->records;
    }
    // Waits (real time) for `n` submitted completions.
    bool wait_for_completions(std::size_t n, std::chrono::milliseconds limit = 5s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (completions().size() >= n) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    pm::test::TempHome home_;
    pm::test::StandinEnv standin_{home_.path()};
    pm::test::LogCapture log_;
    std::shared_ptr<pm::test::RecordingAppHandle> events_ = std::make_shared<pm::test::RecordingAppHandle>();
    core::SharedAppHandle app_ = std::make_shared<core::AppHandleSlot>(events_);
    std::filesystem::path resources_;
    std::string workspace_;
    sidecar::SharedSidecarState sidecars_;
    std::shared_ptr<ProxySpillManager> spill_;
    std::shared_ptr<SseProxyState> sse_;
    struct CompletionLog {
        std::mutex mutex;
        std::vector<SessionCompletionTerminal> records;
    };
    std::shared_ptr<CompletionLog> completions_ = std::make_shared<CompletionLog>();
};

} // namespace pm::bridges::test
