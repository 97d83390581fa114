// shell/facility/menu_model.hpp: the menus pages build, as objects in memory that every shell
// shares; a desktop shell draws them from here, the headless one keeps them as they are.
#pragma once
#include "shell/facility/image.hpp"
#include "shell/facility/resources.hpp"

#include <memory>
#include <string>
#include <vector>

namespace pm::shell::facility {

struct MenuNode final : Resource {
    enum class Kind { Menu, Submenu, Normal, Check, Icon, Predefined };
    Kind kind = Kind::Normal;
    std::string id;  // the page's name for it, told back when a person activates it
    std::string text;
    bool enabled = true;
    bool checked = false;      // Check
    std::string accelerator;   // "CmdOrCtrl+Q"; empty: none
    std::shared_ptr<const Image> icon;  // Icon
    std::string predefined;    // Predefined: "separator", "copy", "cut", "paste", "select_all",
                               // "undo", "redo", "minimize", "maximize", "fullscreen", "hide",
                               // "hide_others", "show_all", "close_window", "quit", "about",
                               // "services"
    std::vector<std::shared_ptr<MenuNode>> items;  // Menu, Submenu
    PageId owner = 0;  // the page that made it, which hears its activations

    bool has_items() const { return kind == Kind::Menu || kind == Kind::Submenu; }
};

const char* menu_kind_name(MenuNode::Kind kind);

// The node with this id at any depth below `menu` (the menu itself excluded); null when none.
std::shared_ptr<MenuNode> find_menu_item(const MenuNode& menu, const std::string& id);
// Whether `node` lies anywhere below `menu`.
bool menu_contains(const MenuNode& menu, const MenuNode* node);

} // namespace pm::shell::facility
