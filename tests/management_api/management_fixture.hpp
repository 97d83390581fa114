// A running management server over a real task store, thought store, scheduler and sidecar
// registry in a temporary HOME; sidecars it starts run the stand-in agent runtime and learn the
// server's port, as in the program.
#pragma once
#include "core/app_handle.hpp"
#include "core/process_cmd.hpp"
#include "management_api/server.hpp"
#include "net/loopback_client.hpp"
#include "pm/json.hpp"
#include "sidecar/session_lifecycle.hpp"
#include "sidecar/shutdown.hpp"
#include "sidecar/spawn.hpp"
#include "sidecar/startup_barrier.hpp"
#include "sidecar/support/standin.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_home.hpp"
#include "tasks/scheduler_controller.hpp"
#include "tasks/task_store.hpp"
#include "tasks/thought_store.hpp"
#include "support/scoped_runtime.hpp"
#include "support/sidecar_ports.hpp"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>

namespace pm::management_api::test {

template <class T>
T run(runtime::awaitable<T> task) {
    std::optional<T> out;
    runtime::block_on([](runtime::awaitable<T> t, std::optional<T>* o) -> runtime::awaitable<void> {
        o->emplace(co_await std::move(t));
    }(std::move(task), &out));
    return std::move(*out);
}

struct Reply {
    int status = 0;
    net::Headers headers;
    std::string body;
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
    std::optional<std::string> header(std::string_view name) const { return net::find_header(headers, name); }
};

class ManagementFixture : public ::testing::Test {
protected:
    // The fixture's program time, made first in SetUp (at the scale time_scale() gives) and gone
    // last. A test that needs another scale for what it starts itself asks for it with
    // use_scale(): that runs on a runtime of its own, which goes just before the fixture's.
    std::optional<pm::test::ScopedRuntime> runtime_;
    std::optional<pm::test::ScopedRuntime> own_time_;
    virtual double time_scale() const { return 0.02; }
    void use_scale(double scale) { own_time_.emplace(scale); }

    void SetUp() override {
        runtime_.emplace(time_scale());
        namespace fs = std::filesystem;
        resources_ = home_.path() / "Resources";
        fs::create_directories(resources_ / "nodejs" / "bin");
        fs::create_symlink("/usr/bin/node", resources_ / "nodejs" / "bin" / "node");
        fs::create_symlink(pm::test::source_dir() / "resources" / "agent-runtime" / "server-dist.js",
                           resources_ / "server-dist.js");
        workspace_ = (home_.path() / "workspace").string();
        fs::create_directories(workspace_);
        scheduler_ = std::make_shared<tasks::TaskSchedulerController>(scheduler_neighbours());
        tasks::TaskNeighbours n;
        n.app = app_;
        n.scheduler = scheduler_;
        store_ = tasks::TaskStore::open(home_.data_dir(), std::move(n));
        thoughts_ = tasks::ThoughtStore::open(home_.data_dir() / "thoughts");
        ManagementServices services;
        services.tasks = store_;
        services.thoughts = thoughts_;
        services.scheduler = scheduler_;
        services.app_handle = [events = events_]() -> std::shared_ptr<core::AppHandle> { return events; };
        services.dirs = home_.dirs();
        shape(services);
        server_ = std::make_shared<ManagementServer>(std::move(services));
        sidecar::SidecarNeighbours sn;
        sn.app = app_;
        sn.data_dir = home_.data_dir();
        sn.task_running_in_session = tasks::running_in_session_neighbour(scheduler_);
        sn.management_port = [server = std::weak_ptr<ManagementServer>(server_)]() -> std::optional<std::uint16_t> {
            auto s = server.lock();
            return s ? s->port() : std::nullopt;
        };
        sidecars_ = sidecar::create_sidecar_state(std::move(sn), {.ports = pm::test::sidecar_ports(), .resources = resources_});
        scheduler_->bind(store_, sidecars_);
        scheduler_->initialize(events_);
        if (hand_over_sidecars_) server_->set_sidecar_state(sidecars_);
        auto bound = server_->start_management_api();
        ASSERT_TRUE(bound.has_value()) << bound.error();
        port_ = *bound;
    }
    void TearDown() override {
        if (server_) server_->stop();
        // Work still running in the background (a turn's completion, a retry) may hold the
        // registry past the test; its children are stopped here, not by its last holder.
        if (sidecars_) (void)sidecar::stop_all_sidecars(*sidecars_, "test-teardown");
        // A scheduled run the test started may be starting its sidecar just now: once the runs
        // have ended (their sidecars are gone), stop whatever one of them started meanwhile. A run
        // ends by writing its record and its task's state, so it must end before the home goes;
        // one whose sidecar start fails only after its health checks runs out several seconds.
        if (sidecars_ && scheduler_) {
            for (int i = 0; i < 3000 && !run(scheduler_->executing_snapshot()).empty(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            (void)sidecar::stop_all_sidecars(*sidecars_, "test-teardown");
        }
        sidecars_.reset();
        core::settle_pending_tree_terminations();
        server_.reset();
    }
    // What the scheduler is made with.
    virtual tasks::SchedulerNeighbours scheduler_neighbours() { return {}; }
    // Lets a test change the services before the server is made.
    virtual void shape(ManagementServices&) {}

    Reply request(std::string method, std::string target, std::string body = {}, net::Headers headers = {},
                  std::optional<std::string> content_type = std::string("application/json")) {
        if (content_type && !body.empty()) headers.emplace_back("Content-Type", *content_type);
        net::LoopbackClient client;
        // Only a hung server reaches the bound: the largest bodies here (tens of MB of base64) take
        // about 12 s of CPU to parse in the sanitized build, over a minute on a shared two-core machine.
        auto answer = run(client.request(port_, std::move(method), std::move(target), std::move(headers),
                                         std::move(body), std::chrono::seconds(180)));
        EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error());
        if (!answer) return {};
        return Reply{answer->status, answer->headers, answer->body};
    }
    Reply post(std::string path, const nlohmann::json& body, net::Headers headers = {}) {
        return request("POST", std::move(path), body.dump(), std::move(headers));
    }
    Reply get(std::string target) { return request("GET", std::move(target)); }

    // A session sidecar owned by a tab; its generation and port.
    sidecar::EnsureSidecarResult start_sidecar(const std::string& session) {
        auto ensured = run(sidecar::ensure_session_sidecar_with_lifecycle(sidecars_, session, workspace_,
                                                                          sidecar::SidecarOwner::tab("tab-" + session)));
        EXPECT_TRUE(ensured.has_value()) << (ensured ? "" : ensured.error());
        return ensured ? *ensured : sidecar::EnsureSidecarResult{};
    }
    // Asks the stand-in on `sidecar_port` to call the management API itself.
    Reply via_sidecar(std::uint16_t sidecar_port, const nlohmann::json& ask) {
        net::LoopbackClient client;
        auto answer = run(client.post(sidecar_port, "/__test/management", "application/json", ask.dump(),
                                      std::chrono::seconds(60)));
        EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error());
        if (!answer) return {};
        EXPECT_EQ(answer->status, 200) << answer->body;
        auto j = nlohmann::json::parse(answer->body, nullptr, false);
        Reply out;
        out.status = j.value("status", 0);
        if (j.contains("headers") && j["headers"].is_object())
            for (auto& [k, v] : j["headers"].items())
                if (v.is_string()) out.headers.emplace_back(k, v.get<std::string>());
        out.body = j.contains("body") ? (j["body"].is_string() ? j["body"].get<std::string>() : j["body"].dump()) : "";
        return out;
    }

    pm::test::TempHome home_;
    pm::test::StandinEnv standin_{home_.path()};
    std::shared_ptr<pm::test::RecordingAppHandle> events_ = std::make_shared<pm::test::RecordingAppHandle>();
    core::SharedAppHandle app_ = std::make_shared<core::AppHandleSlot>(events_);
    std::filesystem::path resources_;
    std::string workspace_;
    std::shared_ptr<tasks::TaskSchedulerController> scheduler_;
    std::shared_ptr<tasks::TaskStore> store_;
    std::shared_ptr<tasks::ThoughtStore> thoughts_;
    sidecar::SharedSidecarState sidecars_;
    std::shared_ptr<ManagementServer> server_;
    bool hand_over_sidecars_ = true;
    std::uint16_t port_ = 0;
};

} // namespace pm::management_api::test
