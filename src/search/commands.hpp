// search/commands.hpp: the seven search commands. The engine comes from its slot (filled by the
// start-up step); the task and thought searches need only the stores.
#pragma once
#include <filesystem>
#include <memory>

namespace pm::ipc {
class Registry;
}
namespace pm::tasks {
class TaskStore;
class ThoughtStore;
}  // namespace pm::tasks

namespace pm::search {

class SearchEngineSlot;

// `home`: the user's home (empty when none is known), whose protected paths no workspace may be in.
void register_search_commands(ipc::Registry& r, std::shared_ptr<SearchEngineSlot> engine,
                              std::shared_ptr<tasks::TaskStore> tasks, std::shared_ptr<tasks::ThoughtStore> thoughts,
                              std::filesystem::path home);

} // namespace pm::search
