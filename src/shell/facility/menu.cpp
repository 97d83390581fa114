// The menu facility: menus and their items as objects a page holds by handle; a menu set as the
// application's or a window's menu, or popped up, is drawn by the shell (natives.hpp). A person's
// activation of an item reaches the page that made it as "menu:item-activated".
#include "shell/facility/menu_model.hpp"

#include "pm/json.hpp"
#include "shell/facility/facilities.hpp"
#include "shell/facility/natives.hpp"

#include <algorithm>
#include <array>

namespace pm::shell::facility {

namespace {

using Kind = MenuNode::Kind;

// Pairs the name a page passes as "item" with the text shown when it gives none. The length is
// part of the type: an eighteenth row needs the 17 raised, and raising it without a row would
// leave an empty pair that matches an empty name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kPredefined = {{
    {"separator", ""},
    {"copy", "Copy"},
    {"cut", "Cut"},
    {"paste", "Paste"},
    {"select_all", "Select All"},
    {"undo", "Undo"},
    {"redo", "Redo"},
    {"minimize", "Minimize"},
    {"maximize", "Maximize"},
    {"fullscreen", "Toggle Full Screen"},
    {"hide", "Hide"},
    {"hide_others", "Hide Others"},
    {"show_all", "Show All"},
    {"close_window", "Close Window"},
    {"quit", "Quit"},
    {"about", "About"},
    {"services", "Services"},
}};

// Callers must test the optional and not the text: "separator" is found with an empty text, while
// an unknown name gives nullopt. The view points at string literals, so it stays valid.
std::optional<std::string_view> predefined_text(std::string_view name) {
    for (auto [key, text] : kPredefined)
        if (key == name) return text;
    return std::nullopt;
}

// The reverse of menu_kind_name, so a new kind has to be added to both. Names are case-sensitive,
// and Kind::Normal is spelled "MenuItem" for pages.
std::optional<Kind> kind_named(std::string_view name) {
    if (name == "Menu") return Kind::Menu;
    if (name == "Submenu") return Kind::Submenu;
    if (name == "MenuItem") return Kind::Normal;
    if (name == "Check") return Kind::Check;
    if (name == "Icon") return Kind::Icon;
    if (name == "Predefined") return Kind::Predefined;
    return std::nullopt;
}

// The handle a page holds for a node, made when it has none (an item it closed, or one of the
// default menu's).
ResourceId menu_handle(const Request& r, const std::shared_ptr<MenuNode>& node) {
    // Looking first means that listing the same menu twice does not add a second handle for each
    // of its items.
    if (auto rid = r.resources.find(r.page(), node.get())) return *rid;
    return r.resources.add(r.page(), node);
}

// Describing a node can also register it, since menu_handle adds a missing handle. The result
// looks like {"rid": 7, "id": "open", "kind": "MenuItem"}.
OrderedJson node_json(const Request& r, const std::shared_ptr<MenuNode>& node) {
    return OrderedJson{{"rid", menu_handle(r, node)}, {"id", node->id}, {"kind", menu_kind_name(node->kind)}};
}

Result<std::shared_ptr<MenuNode>> menu_node(const Request& r, const char* key = "rid") {
    return r.resource<MenuNode>("a menu or menu item", key);
}

// A menu or submenu: what holds items.
Result<std::shared_ptr<MenuNode>> menu_container(const Request& r, const char* key = "rid") {
    auto node = PM_TRY(menu_node(r, key));
    if (!node->has_items()) return error("resource id " + std::to_string(*r.rid(key)) + " is not a menu");
    return node;
}

// Stricter than menu_container: a top-level Menu holds items too, but is refused here.
Result<std::shared_ptr<MenuNode>> submenu(const Request& r) {
    auto node = PM_TRY(menu_node(r));
    if (node->kind != Kind::Submenu) return error("resource id " + std::to_string(*r.rid()) + " is not a submenu");
    return node;
}

// Missing, null and "" all mean no accelerator, so "menu|set_accelerator" clears one with any of
// them.
Result<std::string> accelerator_argument(const Request& r) {
    auto* v = r.find("accelerator");
    if (!v || v->is_null()) return std::string();
    if (!v->is_string()) return error(invalid_argument("accelerator", "a string"));
    auto text = v->get<std::string>();
    // Parsed only to refuse a bad shortcut early; the parsed form is dropped and the node keeps
    // the text as written.
    if (!text.empty()) PM_TRY(parse_shortcut(text));
    return text;
}

// A missing or null icon gives a null pointer, which "menu|set_icon" uses to take the icon away.
// Otherwise the node shares ownership of the image, so the pixels stay alive for it even after the
// page drops its handle.
Result<std::shared_ptr<const Image>> icon_argument(const Request& r) {
    auto* v = r.find("icon");
    if (!v || v->is_null()) return std::shared_ptr<const Image>();
    auto image = PM_TRY(r.resource<Image>("an image", "icon"));
    return std::shared_ptr<const Image>(std::move(image));
}

// The items named by "items" (handles), each one that may go into `menu`: an item or submenu of
// this page, and no menu that holds `menu` itself.
Result<std::vector<std::shared_ptr<MenuNode>>> items_argument(const Request& r, const MenuNode* menu) {
    // Nothing is changed while the list is collected: the first bad entry returns an error and the
    // menu keeps its items as they were. A handle named twice gives two entries of the same node.
    std::vector<std::shared_ptr<MenuNode>> out;
    auto* v = r.find("items");
    if (!v || v->is_null()) return out;
    if (!v->is_array()) return error(invalid_argument("items", "an array of resource ids"));
    for (const auto& entry : *v) {
        if (!entry.is_number_unsigned()) return error(invalid_argument("items", "an array of resource ids"));
        auto rid = static_cast<ResourceId>(entry.get<std::uint64_t>());
        auto item = PM_TRY(r.resources.get_as<MenuNode>(r.page(), rid, "a menu item"));
        if (item->kind == Kind::Menu) return error("resource id " + std::to_string(rid) + " is a menu, not an item");
        // Keeps the menus free of cycles. If A holds B and a page adds A to B, then `item` is A,
        // `menu` is B, and menu_contains(A, B) is true, so it is refused. With a cycle,
        // find_menu_item and menu_contains could recurse without end, and the shared pointers
        // would keep each other alive.
        if (menu && (item.get() == menu || menu_contains(*item, menu)))
            return error("resource id " + std::to_string(rid) + " would hold the menu it is added to");
        out.push_back(std::move(item));
    }
    return out;
}

// Builds the node but gives it neither id nor handle; "menu|new" adds both once every argument has
// passed, so a failed request leaves nothing behind. The kind is read first because it decides
// which arguments count: "icon" is read only for Icon, "item" only for Predefined, "items" only
// for menus and submenus.
Result<std::shared_ptr<MenuNode>> make_node(const Request& r) {
    auto kind_text = PM_TRY(r.required_text("kind"));
    auto kind = kind_named(kind_text);
    if (!kind) return error("unknown menu kind: " + kind_text);
    auto node = std::make_shared<MenuNode>();
    node->kind = *kind;
    node->owner = r.page();
    node->text = r.text("text").value_or("");
    node->enabled = PM_TRY(r.boolean("enabled")).value_or(true);
    node->checked = PM_TRY(r.boolean("checked")).value_or(false);
    node->accelerator = PM_TRY(accelerator_argument(r));
    if (*kind == Kind::Icon) node->icon = PM_TRY(icon_argument(r));
    if (*kind == Kind::Predefined) {
        auto item = PM_TRY(r.required_text("item"));
        auto text = predefined_text(item);
        if (!text) return error("unknown predefined menu item: " + item);
        node->predefined = item;
        // An empty text counts as none given: a "copy" item made with "" reads "Copy", while "Copy
        // link" is kept.
        if (node->text.empty()) node->text = std::string(*text);
    }
    if (node->has_items()) node->items = PM_TRY(items_argument(r, node.get()));
    return node;
}

// Leaves the id empty; "menu|create_default" numbers the nodes once the whole menu is built.
std::shared_ptr<MenuNode> new_node(Kind kind, PageId owner, std::string text, std::string predefined = {}) {
    auto node = std::make_shared<MenuNode>();
    node->kind = kind;
    node->owner = owner;
    node->text = std::move(text);
    node->predefined = std::move(predefined);
    return node;
}

// File, Edit and Window menus with the usual predefined items.
std::shared_ptr<MenuNode> default_menu(PageId page, const std::string& app_name) {
    auto predefined = [page](const char* name) {
        // `name` has to be a key of kPredefined, because the optional is dereferenced without a
        // test. Each call makes a separate node, so the two "close_window" items, under File and
        // Window, get ids of their own.
        return new_node(Kind::Predefined, page, std::string(*predefined_text(name)), name);
    };
    auto menu = new_node(Kind::Menu, page, app_name);
    auto file = new_node(Kind::Submenu, page, "File");
    file->items = {predefined("close_window"), predefined("separator"), predefined("quit")};
    auto edit = new_node(Kind::Submenu, page, "Edit");
    edit->items = {predefined("undo"), predefined("redo"), predefined("separator"), predefined("cut"),
                   predefined("copy"), predefined("paste"), predefined("select_all")};
    auto window = new_node(Kind::Submenu, page, "Window");
    window->items = {predefined("minimize"), predefined("maximize"), predefined("separator"), predefined("close_window")};
    menu->items = {file, edit, window};
    return menu;
}

// Runs `change` on the node named by "rid" and has the shell draw the shown menus again.
template <class F>
Operation change_node(F change) {
    return [change](const Request& r) -> std::optional<Answer> {
        auto node = menu_node(r);
        if (!node) return failure(node.error());
        // The redraw below happens only after a change that worked. The changes passed in read and
        // check their argument before they assign, so a failed one leaves the node as it was.
        if (auto changed = change(r, **node); !changed) return failure(changed.error());
        r.layer.menus_changed();
        return null_value();
    };
}

// `where` picks the position from the menu as it is when the request runs, after the arguments
// have been checked. Nodes are shared, not moved: an item that already sits in another menu stays
// there too, and a later change to it shows in both.
Operation insert_items(std::function<std::size_t(const Request&, const MenuNode&)> where) {
    return [where](const Request& r) -> std::optional<Answer> {
        auto menu = menu_container(r);
        if (!menu) return failure(menu.error());
        auto items = items_argument(r, menu->get());
        if (!items) return failure(items.error());
        // Clamped so that the iterator stays within the vector: position 10 in a menu of 3 items
        // inserts at 3, the end. The new items keep their given order, so prepending a and b to a
        // menu holding c gives a, b, c.
        auto at = std::min(where(r, **menu), (*menu)->items.size());
        (*menu)->items.insert((*menu)->items.begin() + static_cast<std::ptrdiff_t>(at), items->begin(), items->end());
        r.layer.menus_changed();
        return null_value();
    };
}

} // namespace

// Pages read these strings as "kind" and kind_named accepts them back, so the two must agree. The
// switch has no default, which lets a compiler warn about a kind left out; the last return serves
// only values outside the enum.
const char* menu_kind_name(MenuNode::Kind kind) {
    switch (kind) {
    case Kind::Menu: return "Menu";
    case Kind::Submenu: return "Submenu";
    case Kind::Normal: return "MenuItem";
    case Kind::Check: return "Check";
    case Kind::Icon: return "Icon";
    case Kind::Predefined: return "Predefined";
    }
    return "MenuItem";
}

// Searches depth first, testing an item before its own children. Ids chosen by pages are not
// checked for duplicates, so the first match in that order wins.
std::shared_ptr<MenuNode> find_menu_item(const MenuNode& menu, const std::string& id) {
    for (const auto& item : menu.items) {
        if (item->id == id) return item;
        if (item->has_items())
            if (auto inner = find_menu_item(*item, id)) return inner;
    }
    return nullptr;
}

// Compares addresses, not ids. The starting menu does not count as being below itself, which is
// why items_argument tests that case separately.
bool menu_contains(const MenuNode& menu, const MenuNode* node) {
    for (const auto& item : menu.items)
        if (item.get() == node || (item->has_items() && menu_contains(*item, node))) return true;
    return false;
}

// The id counter sits behind a shared_ptr that "menu|new" and "menu|create_default" both capture,
// so it outlives this call and the two draw from one sequence.
void register_menu_facility(Registrar& r) {
    // Ids the page leaves out are made unique within the shell's run.
    auto next_id = std::make_shared<std::uint64_t>(0);
    r.add("menu|new", [next_id](const Request& req) -> std::optional<Answer> {
        auto node = make_node(req);
        if (!node) return failure(node.error());
        (*node)->id = req.text("id").value_or("");
        // An empty id counts as left out. The increment comes first, so the first made-up id is
        // "menu-item-1"; an id the page supplies uses up no number.
        if ((*node)->id.empty()) (*node)->id = "menu-item-" + std::to_string(++*next_id);
        auto rid = req.resources.add(req.page(), *node);
        return value(OrderedJson{{"rid", rid}, {"id", (*node)->id}});
    });
    r.add("menu|create_default", [next_id](const Request& req) -> std::optional<Answer> {
        auto menu = default_menu(req.page(), req.layer.identity().name);
        menu->id = "menu-item-" + std::to_string(++*next_id);
        // Two levels of loops reach every node because default_menu nests no deeper. It uses 18
        // numbers: on a fresh counter the menu is 1, File 2 with items 3 to 5, Edit 6 with 7 to
        // 13, and Window 14 with 15 to 18.
        for (auto& sub : menu->items) {
            sub->id = "menu-item-" + std::to_string(++*next_id);
            for (auto& item : sub->items) item->id = "menu-item-" + std::to_string(++*next_id);
        }
        // Only the top menu gets a handle now; its submenus and items get theirs when "menu|items"
        // or another answer first describes them.
        auto rid = req.resources.add(req.page(), menu);
        return value(OrderedJson{{"rid", rid}, {"id", menu->id}});
    });

    r.add("menu|append", insert_items([](const Request&, const MenuNode& m) { return m.items.size(); }));
    r.add("menu|prepend", insert_items([](const Request&, const MenuNode&) { return std::size_t(0); }));
    r.add("menu|insert", [](const Request& req) -> std::optional<Answer> {
        auto position = req.integer("position");
        if (!position) return failure(position.error());
        // Must come before the cast: -1 would become a huge size_t, which insert_items would clamp
        // to the end, turning a bad position into an append.
        if (*position < 0) return failure(invalid_argument("position", "a position from 0"));
        auto at = static_cast<std::size_t>(*position);
        // Makes the shared insert operation for this one position and runs it at once on the same
        // request.
        return insert_items([at](const Request&, const MenuNode&) { return at; })(req);
    });
    r.add("menu|remove", [](const Request& req) -> std::optional<Answer> {
        auto menu = menu_container(req);
        if (!menu) return failure(menu.error());
        auto item = menu_node(req, "item");
        if (!item) return failure(item.error());
        auto& items = (*menu)->items;
        // Finds the very node among the menu's direct items; one deeper in a submenu is reported
        // as not in this menu. If the item is listed twice, only the first entry goes.
        auto it = std::find(items.begin(), items.end(), *item);
        if (it == items.end()) return failure("the item is not in this menu");
        items.erase(it);
        req.layer.menus_changed();
        return null_value();
    });
    r.add("menu|remove_at", [](const Request& req) -> std::optional<Answer> {
        auto menu = menu_container(req);
        if (!menu) return failure(menu.error());
        auto position = req.integer("position");
        if (!position) return failure(position.error());
        auto& items = (*menu)->items;
        // A position outside the menu is answered with null, not an error. The sign is tested
        // before the cast so that a negative value is not compared as a large unsigned one.
        if (*position < 0 || static_cast<std::size_t>(*position) >= items.size()) return null_value();
        // This copy keeps the node alive past the erase, as the menu may be its last owner, and
        // lets the answer describe it, with a new handle if the page holds none.
        auto removed = items[static_cast<std::size_t>(*position)];
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(*position));
        req.layer.menus_changed();
        return value(node_json(req, removed));
    });
    r.add("menu|items", [](const Request& req) -> std::optional<Answer> {
        auto menu = menu_container(req);
        if (!menu) return failure(menu.error());
        OrderedJson list = OrderedJson::array();
        for (const auto& item : (*menu)->items) list.push_back(node_json(req, item));
        return value(std::move(list));
    });
    r.add("menu|get", [](const Request& req) -> std::optional<Answer> {
        auto menu = menu_container(req);
        if (!menu) return failure(menu.error());
        auto id = req.required_text("id");
        if (!id) return failure(id.error());
        auto found = find_menu_item(**menu, *id);
        // The search covers every depth, unlike "menu|items", which lists direct items only. No
        // match is a null answer, not a failure.
        return found ? value(node_json(req, found)) : null_value();
    });

    r.add("menu|popup", [](const Request& req) -> std::optional<Answer> {
        auto menu = menu_container(req);
        if (!menu) return failure(menu.error());
        std::optional<Position> at;
        // Anything but an object, null included, counts as no position and leaves `at` empty,
        // which means the pointer. An object must hold both x and y as numbers; {"x": 5} alone
        // fails.
        if (auto* v = req.find("at"); v && v->is_object()) {
            auto x = v->find("x"), y = v->find("y");
            if (x == v->end() || y == v->end() || !x->is_number() || !y->is_number())
                return failure(invalid_argument("at", "a position {x, y}"));
            at = Position{x->get<double>(), y->get<double>()};
        }
        // Without a "window" argument the menu opens in the window the call came from.
        auto window = req.text("window").value_or(req.call.window_label);
        return from(req.host.natives().popup_menu(window, *menu, at));
    });
    r.add("menu|set_as_app_menu", [](const Request& req) -> std::optional<Answer> {
        auto menu = menu_container(req);
        if (!menu) return failure(menu.error());
        return from(req.host.natives().set_app_menu(*menu));
    });
    r.add("menu|set_as_window_menu", [](const Request& req) -> std::optional<Answer> {
        auto menu = menu_container(req);
        if (!menu) return failure(menu.error());
        auto window = req.text("window").value_or(req.call.window_label);
        return from(req.host.natives().set_window_menu(window, *menu));
    });
    // The application's Window and Help menus of macOS have no counterpart: the submenu stays as
    // it is, wherever the page put it.
    for (auto op : {"menu|set_as_windows_menu_for_nsapp", "menu|set_as_help_menu_for_nsapp"}) {
        r.add(op, [](const Request& req) -> std::optional<Answer> {
            // The handle is still checked, so a wrong one fails even though a right one changes
            // nothing.
            auto menu = submenu(req);
            return menu ? null_value() : failure(menu.error());
        });
    }

    r.add("menu|text", [](const Request& req) -> std::optional<Answer> {
        auto node = menu_node(req);
        return node ? value((*node)->text) : failure(node.error());
    });
    r.add("menu|set_text", change_node([](const Request& req, MenuNode& node) -> Result<void> {
              node.text = PM_TRY(req.required_text("text"));
              return ok();
          }));
    r.add("menu|is_enabled", [](const Request& req) -> std::optional<Answer> {
        auto node = menu_node(req);
        return node ? value((*node)->enabled) : failure(node.error());
    });
    r.add("menu|set_enabled", change_node([](const Request& req, MenuNode& node) -> Result<void> {
              node.enabled = PM_TRY(req.required_boolean("enabled"));
              return ok();
          }));
    r.add("menu|set_accelerator", change_node([](const Request& req, MenuNode& node) -> Result<void> {
              // Assigned only once the shortcut has parsed, so a malformed one leaves the old
              // accelerator in place.
              node.accelerator = PM_TRY(accelerator_argument(req));
              return ok();
          }));
    r.add("menu|is_checked", [](const Request& req) -> std::optional<Answer> {
        auto node = menu_node(req);
        if (!node) return failure(node.error());
        // Every node has a `checked` field, and "menu|new" fills it for any kind, so the kind has
        // to be tested before the value means anything.
        if ((*node)->kind != Kind::Check) return failure("resource id " + std::to_string(*req.rid()) + " is not a check item");
        return value((*node)->checked);
    });
    r.add("menu|set_checked", change_node([](const Request& req, MenuNode& node) -> Result<void> {
              if (node.kind != Kind::Check) return error("resource id " + std::to_string(*req.rid()) + " is not a check item");
              node.checked = PM_TRY(req.required_boolean("checked"));
              return ok();
          }));
    r.add("menu|set_icon", change_node([](const Request& req, MenuNode& node) -> Result<void> {
              if (node.kind != Kind::Icon) return error("resource id " + std::to_string(*req.rid()) + " is not an icon item");
              // A null or missing "icon" is accepted and removes the current one.
              node.icon = PM_TRY(icon_argument(req));
              return ok();
          }));
}

} // namespace pm::shell::facility
