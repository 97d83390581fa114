#include "shell/shell_parts.hpp"

#include "pm/json.hpp"
#include "shell/desktop_facility.hpp"

#include <algorithm>

namespace pm::shell {

ListenerId PageEventListeners::add(const std::string& event, EventListener listener) {
    std::lock_guard lock(mutex_);
    auto id = next_++;
    listeners_.emplace(id, std::make_pair(event, std::make_shared<EventListener>(std::move(listener))));
    return id;
}

void PageEventListeners::remove(ListenerId id) {
    std::lock_guard lock(mutex_);
    listeners_.erase(id);
}

void PageEventListeners::dispatch(const PageEvent& event) const {
    std::vector<std::shared_ptr<EventListener>> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, entry] : listeners_)
            if (entry.first == event.event) targets.push_back(entry.second);
    }
    for (const auto& listener : targets) (*listener)(event);
}

ListenerId ListeningPageEvents::listen(const std::string& event, EventListener listener) {
    return listeners_.add(event, std::move(listener));
}

void ListeningPageEvents::unlisten(ListenerId id) { listeners_.remove(id); }

Result<void> ListeningPageEvents::deliver_page_emit(const PageEvent& event) {
    PM_TRY_VOID(check_event_name(event.event));
    // The pages' copy is queued first, so a program listener that ends the run cannot keep it back.
    auto to_pages = emit_all(event.event, OrderedJson(*event.payload));
    listeners_.dispatch(event);
    return to_pages;
}

void RegisteredPlugins::add(PluginKind kind) {
    std::lock_guard lock(mutex_);
    if (std::find(kinds_.begin(), kinds_.end(), kind) == kinds_.end()) kinds_.push_back(kind);
}

std::vector<PluginKind> RegisteredPlugins::list() const {
    std::lock_guard lock(mutex_);
    return kinds_;
}

bool RegisteredPlugins::contains(PluginKind kind) const {
    std::lock_guard lock(mutex_);
    return std::find(kinds_.begin(), kinds_.end(), kind) != kinds_.end();
}

void hand_later_launches_to(Shell& shell, SingleInstanceListener& listener, SecondInstanceHandler handler) {
    auto shared = std::make_shared<SecondInstanceHandler>(std::move(handler));
    // The launch hears the outcome once the handler has acted; a loop that has ended drops the
    // work and the reply with it.
    listener.set_handler([&shell, shared](SecondInstance second, HandOverReply reply) {
        shell.run_on_main_thread([&shell, shared, second = std::move(second), reply = std::move(reply)] {
            HandOverOutcome outcome = *shared ? (*shared)(second) : HandOverOutcome::Unknown;
            // A shell that serves a page has brought nothing to the front: the launch is told where
            // the page is.
            if (auto page = shell.served_page()) reply(HandOverAnswer{HandOverOutcome::PageServed, *page});
            else reply(outcome);
        });
    });
}

} // namespace pm::shell
