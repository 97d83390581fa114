// shell/gtk/page_events.hpp: the GTK shell's page events: from the backend to the front end's
// pages in its windows (to every window, to one, to one page, and a relay's batch whole; each goes
// to the main thread and reaches the views as JSON text) and the program's listeners of what the
// pages emit. And core's handle on them, which sends nothing once the shell stops. From any thread.
#pragma once
#include "pm/result.hpp"
#include "shell/shell_parts.hpp"
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace pm::core {
class AppHandle;
}

namespace pm::shell::gtk {

class MainLoop;
class Views;

class PageEvents final : public ListeningPageEvents {
public:
    PageEvents(MainLoop& main, const Views& views);
    ~PageEvents();
    PageEvents(const PageEvents&) = delete;
    PageEvents& operator=(const PageEvents&) = delete;

    Result<void> emit_all(const std::string& event, const nlohmann::ordered_json& payload) override;
    Result<void> emit_to(const std::string& window_label, const std::string& event,
                         const nlohmann::ordered_json& payload) override;
    // To the window whose view shows `page` now; a name check_event_name refuses goes nowhere.
    void emit_to_page(std::uint64_t page, const std::string& event, const nlohmann::ordered_json& payload);

    // core's handle: forwards to these events until `detach`, then sends nothing.
    std::shared_ptr<core::AppHandle> app_handle() const;
    void detach();

private:
    struct Link;
    MainLoop& main_;
    const Views& views_;
    std::shared_ptr<Link> link_;
};

} // namespace pm::shell::gtk
