// shell/facility/page_trays.hpp: the shell's one tray, shared by the program's own icon and the
// icons pages create. The tray takes one handler for item activations and one for clicks; this
// keeps that pair for the program and sends a page icon's events to the handlers of its route.
#pragma once
#include "shell/plugins.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace pm::shell::facility {

struct TrayRoute {
    std::function<void(const std::string& item_id)> menu_item;
    std::function<void(TrayClick click)> click;
};

class PageTrays final : public Tray {
public:
    explicit PageTrays(std::function<Tray&()> native) : native_(std::move(native)) {}
    Tray& native() { return native_(); }

    void route(const std::string& tray_id, TrayRoute route);
    void unroute(const std::string& tray_id);

    Result<void> create(const TrayOptions& options) override;
    Result<void> set_menu(const std::string& tray_id, std::vector<TrayMenuItem> menu) override;
    Result<void> set_tooltip(const std::string& tray_id, const std::string& tooltip) override;
    Result<void> set_title(const std::string& tray_id, const std::string& title) override;
    Result<void> set_icon(const std::string& tray_id, const std::string& icon_png) override;
    Result<void> set_icon_as_template(const std::string& tray_id, bool is_template) override;
    Result<void> set_visible(const std::string& tray_id, bool visible) override;
    Result<void> remove(const std::string& tray_id) override;
    Result<void> set_item_label(const std::string& tray_id, const std::string& item_id, const std::string& label) override;
    Result<void> set_item_checked(const std::string& tray_id, const std::string& item_id, bool checked) override;
    Result<bool> item_checked(const std::string& tray_id, const std::string& item_id) override;
    // The program's handlers: events of icons without a route.
    void on_menu_item(std::function<void(const std::string&, const std::string&)> handler) override;
    void on_click(std::function<void(const std::string&, TrayClick)> handler) override;

private:
    // The native tray's handlers lead here, installed at the first use.
    Tray& wired();
    void item(const std::string& tray_id, const std::string& item_id);
    void clicked(const std::string& tray_id, TrayClick click);

    std::function<Tray&()> native_;
    std::mutex mutex_;
    bool wired_ = false;
    std::map<std::string, TrayRoute> routes_;
    std::function<void(const std::string&, const std::string&)> program_item_;
    std::function<void(const std::string&, TrayClick)> program_click_;
};

} // namespace pm::shell::facility
