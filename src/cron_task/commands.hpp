// cron_task/commands.hpp: the front end's scheduled-task commands (list, inspect, create, start,
// stop, delete, edit, run history), all carried out by the cron task manager.
#pragma once
#include "cron_task/manager.hpp"
#include <memory>

namespace pm::ipc {
class Registry;
}

namespace pm::cron_task {

void register_cron_commands(ipc::Registry& registry, std::shared_ptr<CronTaskManager> manager);

} // namespace pm::cron_task
