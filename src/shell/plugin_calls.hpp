// shell/plugin_calls.hpp: the answers to pages' "plugin:<facility>|<operation>" calls, shared by
// every shell. The permission check has already run when these are reached.
#pragma once
#include "ipc/call.hpp"
#include "shell/shell.hpp"

namespace pm::shell {

// What the plugin calls need of the shell that received them.
class PluginHost {
public:
    virtual ~PluginHost() = default;
    virtual Shell& host_shell() = 0;
    virtual bool plugin_registered(PluginKind kind) const = 0;
    // A page event sent through "plugin:event|emit", delivered like {"emit": ...}.
    virtual void deliver_page_event(PageEvent event) = 0;
};

// Answers the call through call.reply and returns true, or returns false (without replying) when
// no registered facility has this operation. Main thread.
bool answer_plugin_call(PluginHost& host, ipc::Call& call);

// The shell facility's rule for what it opens: mailto:, tel:, or an http(s) address.
bool open_target_allowed(const std::string& target);

} // namespace pm::shell
