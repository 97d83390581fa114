// shell/headless/facility_natives.hpp: the facility natives of a shell without a display. Window
// traits and changes live in the window table; menus set as the application's or a window's are
// kept as they are; what only a display can do (a popup, a native drag, developer tools) is
// recorded. A person's pick of a shown menu item arrives as the page message {"menu": id}.
#pragma once
#include "shell/facility/natives.hpp"
#include "shell/headless/windows.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pm::shell::headless {

class HeadlessNatives final : public facility::Natives {
public:
    // `activated` hears an item a person picked (a check item flipped first).
    HeadlessNatives(WindowTable& windows, std::function<void(const facility::MenuNode&)> activated)
        : windows_(windows), activated_(std::move(activated)) {}

    Result<facility::WindowTraits> window_traits(const std::string& label) override;
    Result<void> minimize_window(const std::string& label) override { return windows_.minimize_window(label); }
    Result<void> maximize_window(const std::string& label) override { return windows_.set_maximized(label, true); }
    Result<void> unmaximize_window(const std::string& label) override { return windows_.set_maximized(label, false); }
    Result<void> start_dragging(const std::string& label) override;
    Result<void> set_app_menu(std::shared_ptr<const facility::MenuNode> menu) override;
    Result<void> set_window_menu(const std::string& label, std::shared_ptr<const facility::MenuNode> menu) override;
    Result<void> popup_menu(const std::string& label, std::shared_ptr<const facility::MenuNode> menu,
                            std::optional<Position> at) override;
    void menus_changed() override {}
    std::vector<facility::WebviewEntry> webviews() override;
    Result<void> toggle_devtools(const std::string& webview_label) override;

    // A person picks the item of this id in the menu the window shows (its own, else the
    // application's) or in the last popup; false when no shown menu has an enabled one.
    bool pick(const std::string& window_label, const std::string& item_id);
    // What a display would have done: "popup <label> <menu id>", "start_dragging <label>",
    // "toggle_devtools <label>", oldest first.
    std::vector<std::string> operations() const;
    std::shared_ptr<const facility::MenuNode> shown_menu(const std::string& window_label) const;

private:
    void record(std::string operation);
    WindowTable& windows_;
    std::function<void(const facility::MenuNode&)> activated_;
    mutable std::mutex mutex_;
    std::shared_ptr<const facility::MenuNode> app_menu_;
    std::map<std::string, std::shared_ptr<const facility::MenuNode>> window_menus_;
    std::shared_ptr<const facility::MenuNode> popup_;
    std::vector<std::string> operations_;
};

} // namespace pm::shell::headless
