// A scheduler with a real task store, a real sidecar registry and the stand-in agent runtime
// in a temporary HOME, for the tests of task runs, the inbox and the task commands.
#pragma once
#include "core/app_handle.hpp"
#include "core/process_cmd.hpp"
#include "pm/json.hpp"
#include "sidecar/session_lifecycle.hpp"
#include "sidecar/shutdown.hpp"
#include "sidecar/spawn.hpp"
#include "sidecar/startup_barrier.hpp"
#include "support/recording_app_handle.hpp"
#include "sidecar/support/standin.hpp"
#include "tasks/scheduler_controller.hpp"
#include "tasks/task_rules.hpp"
#include "tasks/task_store.hpp"
#include "tasks_test_util.hpp"
#include "support/scoped_runtime.hpp"
#include "support/sidecar_ports.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

namespace pm::tasks::test {

// Builds the store, the scheduler and the sidecar registry anew for each test and joins them in
// SetUp. Sidecars started through it are real processes, so TearDown stops them before the members
// go away.
class SchedulerFixture : public ::testing::Test {
protected:
    // Declared first, so it is built before the other members and destroyed after them.
    pm::test::ScopedRuntime runtime_{0.02};
    void SetUp() override {
        namespace fs = std::filesystem;
        // A small copy of the program's resource folder, made of links: the registry looks for
        // node and the runtime script below it. A link is made even when its target is missing, so
        // a machine without /usr/bin/node fails only at the first sidecar start.
        resources_ = home_.path() / "Resources";
        fs::create_directories(resources_ / "nodejs" / "bin");
        fs::create_symlink("/usr/bin/node", resources_ / "nodejs" / "bin" / "node");
        fs::create_symlink(pm::test::source_dir() / "resources" / "agent-runtime" / "server-dist.js",
                           resources_ / "server-dist.js");
        workspace_ = (home_.path() / "workspace").string();
        fs::create_directories(workspace_);
        // The virtual functions are called here and not in a constructor, so the overrides of a
        // derived fixture take effect.
        scheduler_ = std::make_shared<TaskSchedulerController>(scheduler_neighbours(), timeouts());
        // Store and registry are each given the scheduler, which in turn needs both. It is
        // therefore made first, bound to them once they exist, and initialized last.
        TaskNeighbours n;
        n.app = app_;
        n.scheduler = scheduler_;
        store_ = TaskStore::open(home_.data_dir(), std::move(n));
        sidecar::SidecarNeighbours sn;
        sn.app = app_;
        sn.data_dir = home_.data_dir();
        sn.task_running_in_session = running_in_session_neighbour(scheduler_);
        sidecars_ = sidecar::create_sidecar_state(std::move(sn), {.ports = pm::test::sidecar_ports(), .resources = resources_});
        scheduler_->bind(store_, sidecars_);
        scheduler_->initialize(events_);
    }
    void TearDown() override {
        // Tasks are stopped while the registry still exists. The results are ignored, since a test
        // may have ended its task already.
        for (auto& id : created_) (void)run(scheduler_->stop(id));
        // Work still running in the background (a turn's completion, a retry) may hold the
        // registry past the test; its children are stopped here, not by its last holder.
        if (sidecars_) (void)sidecar::stop_all_sidecars(*sidecars_, "test-teardown");
        // Drops only the fixture's own share of the registry.
        sidecars_.reset();
        core::settle_pending_tree_terminations();
    }
    // Override these two to replace the scheduler's outside calls or its time limits.
    virtual SchedulerNeighbours scheduler_neighbours() { return {}; }
    virtual SchedulerTimeouts timeouts() { return {}; }

    TaskApplication app() { return TaskApplication(store_, nullptr, scheduler_); }

    // `shape` may change any field of the input after the defaults are set. The id is remembered
    // so that TearDown can stop the task.
    Task create(std::function<void(TaskCreateDirectInput&)> shape = {}) {
        TaskCreateDirectInput in;
        in.name = "job";
        in.workspace_id = "ws";
        in.workspace_path = workspace_;
        in.task_md_content = "say hello";
        if (shape) shape(in);
        auto made = run(store_->create_direct_internal(std::move(in), "created (direct)", TransitionActor::user,
                                                       TransitionSource::ui));
        EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
        created_.push_back(made->id);
        return *made;
    }
    // The task must exist: the result is read without a check.
    Task get(const std::string& id) { return *run(store_->get(id)); }
    std::optional<ExecutionProjection> projection(const std::string& id) {
        return run(scheduler_->execution_projection(id));
    }
    // Polls (real time) until `done` holds for the task.
    bool wait_until(const std::string& id, std::function<bool(const Task&, const std::optional<ExecutionProjection>&)> done,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        // The task and its projection are read one after the other, so `done` may see two slightly
        // different moments. A limit of zero returns false without asking once.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done(get(id), projection(id))) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Requests the stand-ins logged for a path.
    std::vector<nlohmann::json> requests(const std::string& path) {
        std::vector<nlohmann::json> out;
        for (auto& e : standin_.entries_of("request"))
            if (e.value("path", "") == path) out.push_back(e);
        return out;
    }
    // `count` is the total since the test began, not the number of new requests: to wait for one
    // more after two, pass 3.
    bool wait_for_requests(const std::string& path, std::size_t count,
                           std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (requests(path).size() >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // The order of these members matters: standin_ is built from the path of home_, and app_ from
    // events_. Destruction runs the other way, so the home is removed after the members below it
    // are gone.
    pm::test::TempHome home_;
    pm::test::StandinEnv standin_{home_.path()};
    std::shared_ptr<pm::test::RecordingAppHandle> events_ = std::make_shared<pm::test::RecordingAppHandle>();
    core::SharedAppHandle app_ = std::make_shared<core::AppHandleSlot>(events_);
    std::filesystem::path resources_;
    std::string workspace_;
    std::shared_ptr<TaskSchedulerController> scheduler_;
    std::shared_ptr<TaskStore> store_;
    sidecar::SharedSidecarState sidecars_;
    std::vector<std::string> created_;
};

} // namespace pm::tasks::test
