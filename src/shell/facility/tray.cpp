// The tray facility: tray icons a page creates on the shell's tray, next to the program's own.
// An icon belongs to the page that made it and goes with its handle; its clicks reach that page
// as "tray:click", its menu's items as "menu:item-activated".
#include "shell/facility/facilities.hpp"

#include "pm/json.hpp"
#include "shell/facility/image.hpp"
#include "shell/facility/menu_model.hpp"

#include <map>

namespace pm::shell::facility {

namespace {

struct PageTrayIcon;

// The page-made icons by id; one id names one icon at a time.
struct TrayBook {
    // Weak, because each icon holds the book: strong pointers here would form a cycle and keep
    // icons alive after their handles closed.
    std::map<std::string, std::weak_ptr<PageTrayIcon>> icons;
    // Numbers the ids made up for icons whose page gave none; the first is "tray-1".
    std::uint64_t made = 0;
};

// The handle table holds the lasting strong pointer to an icon; the book and the event routes hold
// weak ones. `trays` is not owned and must still exist when released() runs.
struct PageTrayIcon final : Resource {
    PageTrays* trays = nullptr;
    std::shared_ptr<TrayBook> book;
    std::string id;
    PageId owner = 0;
    // Null for an icon without a menu. This is the model that item events are looked up in; the
    // tray itself gets a flattened copy.
    std::shared_ptr<MenuNode> menu;
    // What the tray has no way to show here, kept as the page set it.
    bool menu_on_left_click = true;
    bool icon_is_template = false;
    std::string temp_dir;

    void released() override {
        // The route goes first, so that no event is led to this icon while the tray takes it down.
        // A failing remove is ignored, since the handle is gone either way.
        trays->unroute(id);
        (void)trays->remove(id);
        // Frees the id for a later "tray|new".
        book->icons.erase(id);
    }
};

// A tray menu is one list: a submenu's items follow in place, set off by separators.
void flatten_menu(const MenuNode& menu, std::vector<TrayMenuItem>& out) {
    // Open, a submenu with A and B, then Quit become Open, separator, A, B, separator, Quit. The
    // submenu's own text does not appear. The values in braces are id, text, enabled, separator,
    // check item and checked.
    for (const auto& item : menu.items) {
        switch (item->kind) {
        case MenuNode::Kind::Menu:
        case MenuNode::Kind::Submenu:
            // No separator is added at the top of the list or right after another one.
            if (!out.empty() && !out.back().separator) out.push_back({"", "", true, true, false, false});
            // The nested call appends to the same list and trims separators at its end, so an
            // empty submenu between two items leaves one separator, not two.
            flatten_menu(*item, out);
            out.push_back({"", "", true, true, false, false});
            break;
        case MenuNode::Kind::Predefined:
            // Predefined items other than the separator become ordinary entries under their own id
            // and text.
            if (item->predefined == "separator") out.push_back({"", "", true, true, false, false});
            else out.push_back({item->id, item->text, item->enabled, false, false, false});
            break;
        case MenuNode::Kind::Check: out.push_back({item->id, item->text, item->enabled, false, true, item->checked}); break;
        case MenuNode::Kind::Normal:
        case MenuNode::Kind::Icon: out.push_back({item->id, item->text, item->enabled, false, false, false}); break;
        }
    }
    while (!out.empty() && out.back().separator) out.pop_back();
}

std::vector<TrayMenuItem> tray_items(const std::shared_ptr<MenuNode>& menu) {
    std::vector<TrayMenuItem> items;
    // No menu gives an empty list, which is what "tray|set_menu" hands to the tray when the page
    // names none.
    if (menu) flatten_menu(*menu, items);
    return items;
}

Result<std::string> icon_png(const Request& r, const char* key) {
    auto* v = r.find(key);
    // A missing or null image is no error: it gives empty PNG text, which callers pass on to the
    // tray.
    if (!v || v->is_null()) return std::string();
    auto image = PM_TRY(r.resource<Image>("an image", key));
    return encode_png(*image);
}

Result<std::shared_ptr<MenuNode>> tray_menu_argument(const Request& r) {
    auto* v = r.find("menu");
    // A null pointer here is a success meaning "no menu", distinct from the errors below.
    if (!v || v->is_null()) return std::shared_ptr<MenuNode>();
    auto menu = PM_TRY(r.resource<MenuNode>("a menu", "menu"));
    // Single items are MenuNodes too, so the type check alone would let an item's handle through.
    // Reading the rid again is fine here, as the lookup above has just succeeded with it.
    if (!menu->has_items()) return error("resource id " + std::to_string(*r.rid("menu")) + " is not a menu");
    return menu;
}

const char* click_name(TrayClick click) {
    switch (click) {
    case TrayClick::Left: return "left";
    case TrayClick::Right: return "right";
    case TrayClick::Double: return "double";
    }
    // Reached only for a value outside the enumeration.
    return "left";
}

void route_icon(Facilities& layer, const std::shared_ptr<PageTrayIcon>& icon) {
    // The handlers hold the icon weakly, so a route does not keep it alive and an event after its
    // end does nothing. `layer` is held by reference and must outlive the routes.
    std::weak_ptr<PageTrayIcon> weak = icon;
    TrayRoute route;
    route.menu_item = [&layer, weak](const std::string& item_id) {
        auto icon = weak.lock();
        if (!icon || !icon->menu) return;
        // The menu is read when the event comes, so a menu replaced by "tray|set_menu" needs no
        // new route. An id that the current menu no longer has is ignored.
        auto item = find_menu_item(*icon->menu, item_id);
        if (!item) return;
        // The tray flips a check item before it tells.
        if (item->kind == MenuNode::Kind::Check)
            if (auto checked = icon->trays->item_checked(icon->id, item_id)) item->checked = *checked;
        // Told last, so that whoever hears of it finds the check state already updated in the
        // model. If the tray could not give the state, the item keeps its old one.
        layer.menu_item_activated(*item);
    };
    route.click = [&layer, weak](TrayClick click) {
        auto icon = weak.lock();
        if (!icon) return;
        OrderedJson payload{{"id", icon->id}, {"click", click_name(click)}};
        // A click can come before "tray|new" has filed the handle, because the route is set first;
        // the event then goes out without "rid".
        if (auto rid = layer.resources().find(icon->owner, icon.get())) payload["rid"] = *rid;
        layer.emitter(icon->owner).emit("tray:click", payload);
    };
    icon->trays->route(icon->id, std::move(route));
}

// The page's own icon named by "rid".
Result<std::shared_ptr<PageTrayIcon>> tray_icon(const Request& r) { return r.resource<PageTrayIcon>("a tray icon"); }

template <class F>
Operation change_icon(F change) {
    // Wraps a change in the steps common to the setters: find the icon by "rid", answer with the
    // error if that fails, run the change and turn its result into an answer. `icon` keeps the
    // object alive while the change runs.
    return [change](const Request& r) -> std::optional<Answer> {
        auto icon = tray_icon(r);
        if (!icon) return failure(icon.error());
        return from(change(r, **icon));
    };
}

} // namespace

void register_tray_facility(Registrar& r) {
    // The handlers share this book through their copies of the pointer, so it lives as long as any
    // of them or any icon.
    auto book = std::make_shared<TrayBook>();
    auto& layer = r.layer();
    r.add("tray|new", [book, &layer](const Request& req) -> std::optional<Answer> {
        TrayOptions options;
        options.id = req.text("id").value_or("");
        if (options.id.empty()) options.id = "tray-" + std::to_string(++book->made);
        // The book covers all pages, so an id in use by one page's icon is refused to another page
        // as well.
        if (book->icons.count(options.id)) return failure("tray " + options.id + " already exists");
        // All arguments that can fail are read before the tray is touched, so a bad one leaves
        // nothing to undo.
        auto png = icon_png(req, "icon");
        if (!png) return failure(png.error());
        auto menu = tray_menu_argument(req);
        if (!menu) return failure(menu.error());
        // Two levels: a failed Result is a bad value and refuses the request, while an empty
        // optional means the page left it out and takes the default further down.
        auto on_left = req.boolean("menuOnLeftClick");
        if (!on_left) return failure(on_left.error());
        auto as_template = req.boolean("iconAsTemplate");
        if (!as_template) return failure(as_template.error());
        options.icon_png = std::move(*png);
        options.tooltip = req.text("tooltip").value_or("");
        options.title = req.text("title").value_or("");
        options.icon_is_template = as_template->value_or(false);
        options.menu_on_left_click = on_left->value_or(true);
        options.menu = tray_items(*menu);
        options.click_item = true;  // a page hears its icon's clicks
        auto icon = std::make_shared<PageTrayIcon>();
        icon->trays = &layer.tray();
        icon->book = book;
        icon->id = options.id;
        icon->owner = req.page();
        icon->menu = *menu;
        icon->menu_on_left_click = options.menu_on_left_click;
        icon->icon_is_template = options.icon_is_template;
        // Routed first: the tray may tell of a click as soon as the icon exists.
        route_icon(layer, icon);
        if (auto made = layer.tray().create(options); !made) {
            // Only the route has to be undone: the book and the handle table have no entry yet,
            // and the icon goes with its last pointer on return.
            layer.tray().unroute(options.id);
            return failure(made.error());
        }
        book->icons[icon->id] = icon;
        // From here the handle keeps the icon alive; `icon` did so until now, as the book's
        // pointer is weak.
        auto rid = req.resources.add(req.page(), icon);
        return value(OrderedJson{{"rid", rid}, {"id", icon->id}});
    });
    r.add("tray|get_by_id", [book](const Request& req) -> std::optional<Answer> {
        auto id = req.required_text("id");
        if (!id) return failure(id.error());
        auto it = book->icons.find(*id);
        auto icon = it == book->icons.end() ? nullptr : it->second.lock();
        // An icon of another page is answered with null, just like an unknown id.
        if (!icon || icon->owner != req.page()) return null_value();
        // Gives back the handle the page already holds instead of filing a second one, which would
        // release the icon twice.
        auto rid = req.resources.find(req.page(), icon.get());
        if (!rid) return null_value();
        return value(OrderedJson{{"rid", *rid}, {"id", icon->id}});
    });
    r.add("tray|remove_by_id", [book](const Request& req) -> std::optional<Answer> {
        auto id = req.required_text("id");
        if (!id) return failure(id.error());
        auto it = book->icons.find(*id);
        auto icon = it == book->icons.end() ? nullptr : it->second.lock();
        auto rid = icon && icon->owner == req.page() ? req.resources.find(req.page(), icon.get()) : std::nullopt;
        if (!rid) return failure("tray " + *id + " not found");
        // Closing the handle does the whole removal, since released() takes down the route, the
        // tray's icon and the book entry.
        return from(req.resources.close(req.page(), *rid));
    });

    r.add("tray|set_icon", change_icon([](const Request& req, PageTrayIcon& icon) -> Result<void> {
              return icon.trays->set_icon(icon.id, PM_TRY(icon_png(req, "icon")));
          }));
    r.add("tray|set_menu", change_icon([](const Request& req, PageTrayIcon& icon) -> Result<void> {
              auto menu = PM_TRY(tray_menu_argument(req));
              PM_TRY_VOID(icon.trays->set_menu(icon.id, tray_items(menu)));
              // Reached only once the tray has taken the new list; if it refuses, item events are
              // still looked up in the old menu.
              icon.menu = std::move(menu);
              return ok();
          }));
    r.add("tray|set_tooltip", change_icon([](const Request& req, PageTrayIcon& icon) -> Result<void> {
              // A missing text is sent as an empty one, not refused.
              return icon.trays->set_tooltip(icon.id, req.text("tooltip").value_or(""));
          }));
    r.add("tray|set_title", change_icon([](const Request& req, PageTrayIcon& icon) -> Result<void> {
              return icon.trays->set_title(icon.id, req.text("title").value_or(""));
          }));
    r.add("tray|set_visible", change_icon([](const Request& req, PageTrayIcon& icon) -> Result<void> {
              return icon.trays->set_visible(icon.id, PM_TRY(req.required_boolean("visible")));
          }));
    // The tray keeps its icon files in a private folder of its own; the page's choice is kept.
    r.add("tray|set_temp_dir_path", change_icon([](const Request& req, PageTrayIcon& icon) -> Result<void> {
              icon.temp_dir = req.text("path").value_or("");
              return ok();
          }));
    r.add("tray|set_icon_as_template", change_icon([](const Request& req, PageTrayIcon& icon) -> Result<void> {
              icon.icon_is_template = PM_TRY(req.required_boolean("asTemplate"));
              return icon.trays->set_icon_as_template(icon.id, icon.icon_is_template);
          }));
    r.add("tray|set_icon_with_as_template", change_icon([](const Request& req, PageTrayIcon& icon) -> Result<void> {
              // Read before the image, so a missing flag fails the request with the icon
              // unchanged.
              auto as_template = PM_TRY(req.required_boolean("asTemplate"));
              PM_TRY_VOID(icon.trays->set_icon(icon.id, PM_TRY(icon_png(req, "icon"))));
              // The flag is recorded only after the tray has accepted the new image.
              icon.icon_is_template = as_template;
              return icon.trays->set_icon_as_template(icon.id, as_template);
          }));
    r.add("tray|set_show_menu_on_left_click", change_icon([](const Request& req, PageTrayIcon& icon) -> Result<void> {
              icon.menu_on_left_click = PM_TRY(req.required_boolean("onLeft"));
              return ok();
          }));

    // An item's text or state changed: every page icon shows its menu as it is now.
    r.on_menus_changed([book] {
        // Each list is flattened again from the shared menu nodes, which already carry the change.
        // Icons without a menu are skipped, and a failure at one icon does not keep the others
        // from being updated.
        for (auto& [id, weak] : book->icons)
            if (auto icon = weak.lock(); icon && icon->menu) (void)icon->trays->set_menu(icon->id, tray_items(icon->menu));
    });
}

} // namespace pm::shell::facility
