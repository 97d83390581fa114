/*
 * Sits between the native tray and those who listen to it, sending each event either to the route
 * set for its tray id or, when there is none, to the program's own handlers. Operations on the
 * native tray go through wired(), which also hooks its two callbacks on first use. Events then
 * come in through item() and clicked(). One mutex guards the routes, the program's handlers and
 * the hooked flag, and it is released before the native tray or a handler is called.
 */
#include "shell/facility/page_trays.hpp"

namespace pm::shell::facility {

Tray& PageTrays::wired() {
    Tray& tray = native_();
    bool wire = false;
    {
        std::lock_guard lock(mutex_);
        wire = !wired_;
        wired_ = true;
    }
    // The flag was claimed under the lock, so only one caller gets here and each event is hooked
    // once. The callbacks capture `this`, so this object must outlive their use by the native
    // tray.
    if (wire) {
        tray.on_menu_item([this](const std::string& tray_id, const std::string& item_id) { item(tray_id, item_id); });
        tray.on_click([this](const std::string& tray_id, TrayClick click) { clicked(tray_id, click); });
    }
    return tray;
}

void PageTrays::route(const std::string& tray_id, TrayRoute route) {
    // Has to come before the lock, since wired() takes the same mutex itself.
    wired();
    std::lock_guard lock(mutex_);
    routes_[tray_id] = std::move(route);
}

// Later events of this tray go to the program's handlers again; an id without a route is ignored.
void PageTrays::unroute(const std::string& tray_id) {
    std::lock_guard lock(mutex_);
    routes_.erase(tray_id);
}

void PageTrays::item(const std::string& tray_id, const std::string& item_id) {
    std::function<void(const std::string&)> routed;
    std::function<void(const std::string&, const std::string&)> program;
    {
        std::lock_guard lock(mutex_);
        // A route claims the tray even when its menu_item is empty: `program` then stays empty
        // too, and the event is dropped rather than passed to the program.
        if (auto it = routes_.find(tray_id); it != routes_.end()) routed = it->second.menu_item;
        else program = program_item_;
    }
    // Called on a copy with the mutex released, so a handler may itself call route() or unroute().
    if (routed) routed(item_id);
    else if (program) program(tray_id, item_id);
}

void PageTrays::clicked(const std::string& tray_id, TrayClick click) {
    std::function<void(TrayClick)> routed;
    std::function<void(const std::string&, TrayClick)> program;
    {
        std::lock_guard lock(mutex_);
        // The same choice as for menu items: a route without a click handler silences clicks for
        // that tray.
        if (auto it = routes_.find(tray_id); it != routes_.end()) routed = it->second.click;
        else program = program_click_;
    }
    if (routed) routed(click);
    else if (program) program(tray_id, click);
}

void PageTrays::on_menu_item(std::function<void(const std::string&, const std::string&)> handler) {
    wired();
    std::lock_guard lock(mutex_);
    // Replaces the earlier handler; it hears only trays that have no route.
    program_item_ = std::move(handler);
}

void PageTrays::on_click(std::function<void(const std::string&, TrayClick)> handler) {
    wired();
    std::lock_guard lock(mutex_);
    program_click_ = std::move(handler);
}

Result<void> PageTrays::create(const TrayOptions& options) { return wired().create(options); }
Result<void> PageTrays::set_menu(const std::string& id, std::vector<TrayMenuItem> menu) {
    return wired().set_menu(id, std::move(menu));
}
Result<void> PageTrays::set_tooltip(const std::string& id, const std::string& tooltip) { return wired().set_tooltip(id, tooltip); }
Result<void> PageTrays::set_title(const std::string& id, const std::string& title) { return wired().set_title(id, title); }
Result<void> PageTrays::set_icon(const std::string& id, const std::string& png) { return wired().set_icon(id, png); }
Result<void> PageTrays::set_icon_as_template(const std::string& id, bool is_template) {
    return wired().set_icon_as_template(id, is_template);
}
Result<void> PageTrays::set_visible(const std::string& id, bool visible) { return wired().set_visible(id, visible); }
Result<void> PageTrays::remove(const std::string& id) { return wired().remove(id); }
Result<void> PageTrays::set_item_label(const std::string& id, const std::string& item, const std::string& label) {
    return wired().set_item_label(id, item, label);
}
Result<void> PageTrays::set_item_checked(const std::string& id, const std::string& item, bool checked) {
    return wired().set_item_checked(id, item, checked);
}
Result<bool> PageTrays::item_checked(const std::string& id, const std::string& item) { return wired().item_checked(id, item); }

} // namespace pm::shell::facility
