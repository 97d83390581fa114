// tasks/task_commands.hpp: the front end's task commands (get, list, run statistics, the three
// creations, update, status, archive, delete, the documents, the alignment metadata, binding a
// session) and cmd_inbox_deliver.
#pragma once
#include "platform/opener.hpp"
#include "sidecar/registry.hpp"
#include "tasks/scheduler_controller.hpp"
#include "tasks/task_store.hpp"
#include "tasks/thought_store.hpp"
#include <memory>

namespace pm::ipc {
class Registry;
}

namespace pm::tasks {

struct TaskCommandServices {
    std::shared_ptr<TaskStore> store;
    std::shared_ptr<ThoughtStore> thoughts;
    std::shared_ptr<TaskSchedulerController> scheduler;
    sidecar::SharedSidecarState sidecars;
    // Shows a task's document folder; must outlive the registry's calls.
    platform::Opener* opener = nullptr;
};

void register_task_commands(ipc::Registry& registry, TaskCommandServices services);

} // namespace pm::tasks
