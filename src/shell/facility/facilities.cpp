/*
 * Builds one shell's table of operations and routes the pages' "plugin:" calls through it. The
 * constructor lets the facilities add operations and hooks; answer() then finds the called name,
 * wraps the call in a Request and runs the entry. A page's end, a menu change and the shell's stop
 * come in through methods of their own, which run the matching hooks in the order they were added.
 * Events back to a page pass through link_, which shutdown() and the destructor cut so that a late
 * sender finds no host.
 */
#include "shell/facility/facilities.hpp"

#include "pm/json.hpp"
#include "shell/facility/menu_model.hpp"
#include "shell/facility/natives.hpp"

namespace pm::shell::facility {

std::shared_ptr<PageEmitter::Link> make_emitter_link(Host& host);
void cut_emitter_link(PageEmitter::Link& link);

// Each facility's file puts its operations into the table; a new facility adds its line here.
void register_app_facility(Registrar& r);
void register_event_facility(Registrar& r);
void register_image_facility(Registrar& r);
void register_menu_facility(Registrar& r);
void register_path_facility(Registrar& r);
void register_tray_facility(Registrar& r);
void register_webview_facility(Registrar& r);
void register_window_facility(Registrar& r);
void register_dialog_facility(Registrar& r);
void register_fs_facility(Registrar& r);
void register_desktop_addons(Registrar& r);
void register_updater_facility(Registrar& r);

class Facilities::TableRegistrar final : public Registrar {
public:
    explicit TableRegistrar(Facilities& layer) : layer_(layer) {}
    void add(std::string_view operation, Operation run) override { put(operation, std::nullopt, std::move(run)); }
    void add(std::string_view operation, PluginKind kind, Operation run) override { put(operation, kind, std::move(run)); }
    void on_page_closed(std::function<void(PageId)> hook) override { layer_.page_hooks_.push_back(std::move(hook)); }
    void on_shutdown(std::function<void()> hook) override { layer_.shutdown_hooks_.push_back(std::move(hook)); }
    void on_menus_changed(std::function<void()> hook) override { layer_.menu_hooks_.push_back(std::move(hook)); }
    Facilities& layer() override { return layer_; }

private:
    // Both add() forms end here. An entry without a kind skips the plugin_registered() check in
    // answer(); one with a kind is answered once that plugin is registered.
    void put(std::string_view operation, std::optional<PluginKind> kind, Operation run) {
        // Two facilities claiming one name is a programming error, found by the first test.
        bool added = layer_.table_.emplace(std::string(operation), Entry{kind, std::move(run)}).second;
        if (!added) throw std::logic_error("facility operation registered twice: " + std::string(operation));
    }
    Facilities& layer_;
};

Facilities::Facilities(Host& host, std::function<Tray&()> native_tray)
    : host_(host), link_(make_emitter_link(host)), trays_(std::move(native_tray)) {
    // The registrar lives until the constructor returns. A facility that needs the layer later
    // keeps the reference from layer(), not the registrar itself.
    TableRegistrar r(*this);
    register_app_facility(r);
    register_event_facility(r);
    register_image_facility(r);
    register_menu_facility(r);
    register_path_facility(r);
    register_tray_facility(r);
    register_webview_facility(r);
    register_window_facility(r);
    register_dialog_facility(r);
    register_fs_facility(r);
    register_desktop_addons(r);
    register_updater_facility(r);
    // Releasing a handle: any object a page holds.
    r.add("resources|close", [](const Request& req) -> std::optional<Answer> {
        auto rid = req.rid();
        if (!rid) return failure(rid.error());
        return from(req.resources.close(req.page(), *rid));
    });
}

// Covers a layer destroyed without shutdown(). Cutting a link twice does no harm, as it just sets
// the host to null again.
Facilities::~Facilities() { cut_emitter_link(*link_); }

bool Facilities::answer(ipc::Call& call) {
    constexpr std::string_view prefix = "plugin:";
    std::string_view name(call.command);
    if (name.substr(0, prefix.size()) != prefix) return false;
    // "plugin:resources|close" is looked up as "resources|close".
    name.remove_prefix(prefix.size());
    auto it = table_.find(name);
    if (it == table_.end()) return false;
    if (it->second.kind && !host_.plugin_registered(*it->second.kind)) return false;
    static const Json empty = Json::object();
    const Json& args = call.args && call.args->is_object() ? *call.args : empty;
    // The request is a local that refers to the call and its arguments, so an operation that
    // answers later must copy what it needs before it returns. None from run() means no reply is
    // sent here.
    Request request{host_, host_.host_shell(), *this, call, args, resources_};
    if (auto answer = it->second.run(request)) call.reply(std::move(*answer));
    return true;
}

void Facilities::page_closed(PageId page) {
    resources_.close_page(page);
    for (auto& hook : page_hooks_) hook(page);
}

// A second call does nothing, so the hooks run once. The link is cut last, which lets the hooks
// and the work they wait for still send events.
void Facilities::shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    resources_.close_all();
    for (auto& hook : shutdown_hooks_) hook();
    cut_emitter_link(*link_);
}

std::vector<std::string> Facilities::operations() const {
    std::vector<std::string> out;
    for (const auto& [name, entry] : table_) out.push_back(name);
    return out;
}

void Facilities::set_identity(AppIdentity identity) {
    std::lock_guard lock(identity_mutex_);
    identity_ = std::move(identity);
}

AppIdentity Facilities::identity() const {
    // One mutex guards the identity and the folders. The getters return copies because a reference
    // would be read after the lock is gone.
    std::lock_guard lock(identity_mutex_);
    return identity_;
}

void Facilities::set_folders(WellKnownFolders folders) {
    std::lock_guard lock(identity_mutex_);
    folders_ = std::move(folders);
}

WellKnownFolders Facilities::folders() const {
    std::lock_guard lock(identity_mutex_);
    return folders_;
}

void Facilities::menus_changed() {
    host_.natives().menus_changed();
    for (auto& hook : menu_hooks_) hook();
}

void Facilities::menu_item_activated(const MenuNode& item) {
    OrderedJson payload{{"id", item.id}};
    // The payload has "rid" when the owner page holds a handle to this very item, and "checked"
    // for check items, as in {"id": "wrap", "rid": 7, "checked": true}.
    if (auto rid = resources_.find(item.owner, &item)) payload["rid"] = *rid;
    if (item.kind == MenuNode::Kind::Check) payload["checked"] = item.checked;
    emitter(item.owner).emit("menu:item-activated", payload);
}

} // namespace pm::shell::facility
