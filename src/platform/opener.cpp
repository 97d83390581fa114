#include "platform/opener.hpp"

#include "platform/child_reaper.hpp"
#include "platform/spawn.hpp"

namespace pm::platform {

Result<void> XdgOpener::launch(const std::string& argument) {
    SpawnRequest request;
    request.argv = {program_, argument};
    // Short-lived and not waited for: it hands the item on and ends, so it needs no group to be
    // stopped by.
    request.group = ProcessGroup::Ours;
    request.in = Stream::Inherit;
    // What it opens is the user's (it may run the browser itself): that stays when we end.
    request.ends_with_program = false;
    auto child = spawn_child(request);
    if (!child) return pm::error(child.error().text_with_code());
    // Nobody looks at the handler's outcome, but it must not stay a zombie.
    reap_in_background(child->pid);
    return pm::ok();
}

Result<void> XdgOpener::open_url(const std::string& url) { return launch(url); }

Result<void> XdgOpener::open_path(const std::filesystem::path& path) { return launch(path.string()); }

Result<void> XdgOpener::reveal(const std::filesystem::path& path) {
    auto parent = path.parent_path();
    return launch(parent.empty() ? path.string() : parent.string());
}

} // namespace pm::platform
