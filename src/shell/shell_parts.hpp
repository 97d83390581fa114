// shell/shell_parts.hpp: the bookkeeping every window shell keeps the same way: page-event
// listeners, the registered add-ons, the single-instance claim and the path scopes.
#pragma once
#include "shell/path_scope.hpp"
#include "shell/shell.hpp"
#include "shell/single_instance.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace pm::shell {

// Listeners are added and removed from any thread; an event reaches them outside the lock, so a
// listener may add or remove listeners.
class PageEventListeners {
public:
    ListenerId add(const std::string& event, EventListener listener);
    void remove(ListenerId id);
    void dispatch(const PageEvent& event) const;

private:
    mutable std::mutex mutex_;
    std::map<ListenerId, std::pair<std::string, std::shared_ptr<EventListener>>> listeners_;
    ListenerId next_ = 1;
};

// Page events with the program's listeners kept here; a shell's way to its pages derives from it
// and brings emit_all and emit_to.
class ListeningPageEvents : public PageEvents {
public:
    ListenerId listen(const std::string& event, EventListener listener) final;
    void unlisten(ListenerId id) final;
    // What a page emits (a {"emit": ...} message or the event facility's emit) is for every
    // listener: every page's listeners of its name and of "*", the sending page's among them, and
    // the program's. A name the pages could not tell apart is refused with the reason and reaches
    // nobody. Main thread.
    Result<void> deliver_page_emit(const PageEvent& event);

private:
    PageEventListeners listeners_;
};

// The add-ons registered with a shell, each once, in the order of registration.
class RegisteredPlugins {
public:
    void add(PluginKind kind);
    std::vector<PluginKind> list() const;
    bool contains(PluginKind kind) const;

private:
    mutable std::mutex mutex_;
    std::vector<PluginKind> kinds_;
};

// A later launch's hand-over, received by `listener`, reaches `handler` on the shell's main thread;
// what the handler answers is the launch's reply.
void hand_later_launches_to(Shell& shell, SingleInstanceListener& listener, SecondInstanceHandler handler);

// The add-on members of a shell face (GtkShell, HeadlessShell), kept the same way by every shell:
// the registered add-ons, the single-instance listener and the two path scopes.
template <class Face>
class ShellAddOns : public Face {
public:
    void register_single_instance(std::unique_ptr<SingleInstanceListener> listener,
                                  SecondInstanceHandler handler) final {
        if (listener) hand_later_launches_to(*this, *listener, std::move(handler));
        register_plugin(PluginKind::SingleInstance);
        single_instance_ = std::move(listener);
    }
    void register_plugin(PluginKind kind) final { plugins_.add(kind); }
    std::vector<PluginKind> registered_plugins() const final { return plugins_.list(); }
    FileSystemScope& file_system() final { return scope_; }
    FileSystemScope& asset_scope() final { return asset_scope_; }

protected:
    bool has_plugin(PluginKind kind) const { return plugins_.contains(kind); }
    // Later launches are no longer taken in (the shell stops).
    void release_single_instance() { single_instance_.reset(); }

private:
    RegisteredPlugins plugins_;
    PathScope scope_;
    PathScope asset_scope_;
    std::unique_ptr<SingleInstanceListener> single_instance_;
};

} // namespace pm::shell
