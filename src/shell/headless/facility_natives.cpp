/*
 * Answers the facility layer's requests for native work without any display. Questions about
 * windows go to the window table, which is asked afresh each time, while menus, the last popup and
 * a log of display actions are kept here under one mutex. A simulated pick searches those kept
 * menus and passes the item found to the callback given at construction.
 */
#include "shell/headless/facility_natives.hpp"

namespace pm::shell::headless {

using facility::MenuNode;

// Either lookup may fail, and its error is then returned as it is. There is no separate source for
// maximizable: it repeats the window's resizable state.
Result<facility::WindowTraits> HeadlessNatives::window_traits(const std::string& label) {
    auto flags = PM_TRY(windows_.window_flags(label));
    auto state = PM_TRY(windows_.window_state(label));
    facility::WindowTraits traits;
    traits.maximized = flags.maximized;
    traits.fullscreen = flags.fullscreen;
    traits.always_on_top = flags.always_on_top;
    traits.maximizable = state.resizable;
    return traits;
}

void HeadlessNatives::record(std::string operation) {
    std::lock_guard lock(mutex_);
    operations_.push_back(std::move(operation));
}

Result<void> HeadlessNatives::start_dragging(const std::string& label) {
    if (!windows_.has_window(label)) return error(WindowTable::no_window(label));
    record("start_dragging " + label);
    return ok();
}

Result<void> HeadlessNatives::set_app_menu(std::shared_ptr<const MenuNode> menu) {
    std::lock_guard lock(mutex_);
    app_menu_ = std::move(menu);
    return ok();
}

Result<void> HeadlessNatives::set_window_menu(const std::string& label, std::shared_ptr<const MenuNode> menu) {
    if (!windows_.has_window(label)) return error(WindowTable::no_window(label));
    std::lock_guard lock(mutex_);
    window_menus_[label] = std::move(menu);
    return ok();
}

Result<void> HeadlessNatives::popup_menu(const std::string& label, std::shared_ptr<const MenuNode> menu,
                                         std::optional<Position>) {
    if (!windows_.has_window(label)) return error(WindowTable::no_window(label));
    // Read before the menu is moved into popup_, since the pointer is empty afterwards.
    std::string id = menu->id;
    {
        // This scope must end before record(), which locks the same non-recursive mutex.
        std::lock_guard lock(mutex_);
        popup_ = std::move(menu);
    }
    record("popup " + label + " " + id);
    return ok();
}

std::vector<facility::WebviewEntry> HeadlessNatives::webviews() {
    std::vector<facility::WebviewEntry> out;
    // A window's own view is listed under the window's label, at the origin and with the window's
    // inner size.
    for (const auto& label : windows_.window_labels())
        if (auto state = windows_.window_state(label)) out.push_back({label, label, {0, 0}, state->inner_size});
    for (const auto& label : windows_.webview_labels()) {
        auto pane = windows_.webview_state(label);
        if (!pane) continue;
        // Pane geometry is scaled by its window's factor, so x = 10 at scale 2 is reported as 20.
        // If the window can't be read, the factor stays 1.
        double scale = 1.0;
        if (auto window = windows_.window_state(pane->window_label)) scale = window->scale_factor;
        out.push_back({label, pane->window_label, {pane->position.x * scale, pane->position.y * scale},
                       {pane->size.width * scale, pane->size.height * scale}});
    }
    return out;
}

Result<void> HeadlessNatives::toggle_devtools(const std::string& label) {
    if (!windows_.has_window(label) && !windows_.has_webview(label)) return error(WindowTable::no_webview(label));
    record("toggle_devtools " + label);
    return ok();
}

std::shared_ptr<const MenuNode> HeadlessNatives::shown_menu(const std::string& window_label) const {
    std::lock_guard lock(mutex_);
    // A null menu stored for a window counts as none, so setting null brings back the
    // application's menu.
    if (auto it = window_menus_.find(window_label); it != window_menus_.end() && it->second) return it->second;
    return app_menu_;
}

bool HeadlessNatives::pick(const std::string& window_label, const std::string& item_id) {
    // The copied pointers keep the menus alive while they are searched without the lock. The
    // window's menu comes before the popup, so it wins when both have the id.
    std::vector<std::shared_ptr<const MenuNode>> shown{shown_menu(window_label)};
    {
        std::lock_guard lock(mutex_);
        shown.push_back(popup_);
    }
    for (const auto& menu : shown) {
        if (!menu) continue;
        auto item = facility::find_menu_item(*menu, item_id);
        // A disabled item or a submenu doesn't end the search; the popup may still hold a usable
        // item with this id.
        if (!item || !item->enabled || item->has_items()) continue;
        // A predefined item does its own work (copy, quit, ...), which a page never hears of.
        if (item->kind == MenuNode::Kind::Predefined) return true;
        if (item->kind == MenuNode::Kind::Check) item->checked = !item->checked;
        // Called with the mutex free, so the callback may set menus or read them here.
        if (activated_) activated_(*item);
        return true;
    }
    return false;
}

std::vector<std::string> HeadlessNatives::operations() const {
    std::lock_guard lock(mutex_);
    return operations_;
}

} // namespace pm::shell::headless
