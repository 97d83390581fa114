// shell/facility/resources.hpp: the native objects a page holds through numbered handles (menus,
// menu items, tray icons, images, open files). A handle belongs to the page that received it:
// another page, a closed handle and an unknown number are one and the same error, so a page
// learns nothing of another's handles. A page's handles are released when it ends.
#pragma once
#include "pm/result.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::shell::facility {

using PageId = std::uint64_t;
using ResourceId = std::uint32_t;

class Resource {
public:
    virtual ~Resource() = default;
    // The handle was released (resources|close, or its page ended). The object may live on where
    // something else holds it (a menu inside another menu); what only the handle kept going (a
    // tray icon, an open file) stops here.
    virtual void released() {}
};

// Thread-safe; released() runs outside the lock, on the releasing thread.
class Resources {
public:
    ResourceId add(PageId page, std::shared_ptr<Resource> resource);
    // The page's object under `rid`.
    Result<std::shared_ptr<Resource>> get(PageId page, ResourceId rid) const;
    // The same, of one type; `what` names it in the error ("menu", "image").
    template <class T>
    Result<std::shared_ptr<T>> get_as(PageId page, ResourceId rid, std::string_view what) const {
        auto any = PM_TRY(get(page, rid));
        auto typed = std::dynamic_pointer_cast<T>(any);
        if (!typed) return error("resource id " + std::to_string(rid) + " is not " + std::string(what));
        return typed;
    }
    // The handle the page already holds for this object, if any.
    std::optional<ResourceId> find(PageId page, const Resource* resource) const;
    // Every handle of the page's objects of one type.
    template <class T>
    std::vector<std::pair<ResourceId, std::shared_ptr<T>>> all_of(PageId page) const {
        std::vector<std::pair<ResourceId, std::shared_ptr<T>>> out;
        for (auto& [rid, any] : page_entries(page))
            if (auto typed = std::dynamic_pointer_cast<T>(any)) out.emplace_back(rid, std::move(typed));
        return out;
    }
    Result<void> close(PageId page, ResourceId rid);
    void close_page(PageId page);
    // Every handle of every page, at shutdown while the native objects still exist.
    void close_all();
    std::size_t count(PageId page) const;

    static std::string invalid(ResourceId rid) { return "resource id " + std::to_string(rid) + " is invalid"; }

private:
    struct Entry {
        PageId page;
        std::shared_ptr<Resource> resource;
    };
    std::vector<std::pair<ResourceId, std::shared_ptr<Resource>>> page_entries(PageId page) const;
    mutable std::mutex mutex_;
    std::map<ResourceId, Entry> entries_;
    ResourceId next_ = 1;
};

} // namespace pm::shell::facility
