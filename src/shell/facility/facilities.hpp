// shell/facility/facilities.hpp: one shell's facility layer: the table of every operation, the
// pages' handles, the tray shared by the program and the pages, and the identity the application
// queries answer. Each shell owns one and hands it every "plugin:" call.
#pragma once
#include "shell/facility/facility.hpp"
#include "shell/facility/page_trays.hpp"
#include "shell/folders.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pm::shell::facility {

struct MenuNode;

// What the application tells the shell about itself (the context's identity and package).
struct AppIdentity {
    std::string name;
    std::string version;
    std::string identifier;
};

class Facilities {
public:
    // `native_tray` gives the shell's own tray once it exists.
    Facilities(Host& host, std::function<Tray&()> native_tray);
    ~Facilities();
    Facilities(const Facilities&) = delete;
    Facilities& operator=(const Facilities&) = delete;

    // Answers a "plugin:" call through call.reply and returns true, or returns false (without
    // replying) when no registered facility has the operation. Main thread.
    bool answer(ipc::Call& call);
    // The page has ended: its handles are released and each facility forgets it. Main thread.
    void page_closed(PageId page);
    // The shell stops: every handle is released while the native objects still exist. Main thread.
    void shutdown();

    // Every operation in the table, "<facility>|<operation>", sorted.
    std::vector<std::string> operations() const;

    void set_identity(AppIdentity identity);
    AppIdentity identity() const;
    // The well-known folders the path facility answers with, worked out by the application.
    void set_folders(WellKnownFolders folders);
    WellKnownFolders folders() const;
    Resources& resources() { return resources_; }
    // The shell's tray as the program sees it: its own icons' events reach the program's handlers,
    // a page's icons' events reach that page.
    PageTrays& tray() { return trays_; }
    PageEmitter emitter(PageId page) const { return PageEmitter(link_, page); }
    // A person activated an item of a menu a page made: the page hears "menu:item-activated".
    void menu_item_activated(const MenuNode& item);
    // A page changed a menu: the shell draws what it shows again, and so does every tray icon.
    void menus_changed();

private:
    struct Entry {
        std::optional<PluginKind> kind;  // none: a core facility
        Operation run;
    };
    class TableRegistrar;

    Host& host_;
    std::shared_ptr<PageEmitter::Link> link_;
    Resources resources_;
    PageTrays trays_;
    std::map<std::string, Entry, std::less<>> table_;
    std::vector<std::function<void(PageId)>> page_hooks_;
    std::vector<std::function<void()>> shutdown_hooks_;
    std::vector<std::function<void()>> menu_hooks_;
    bool shut_down_ = false;
    mutable std::mutex identity_mutex_;
    AppIdentity identity_;
    WellKnownFolders folders_;
};

} // namespace pm::shell::facility
