/*
 * Keeps the handles of all pages in one ordered map behind a mutex, each entry carrying the page
 * it belongs to. Lookups match both number and page, and hand out shared pointers, so an object in
 * use survives the closing of its handle. The closing methods take entries out under the lock and
 * call released() after letting go of it.
 */
#include "shell/facility/resources.hpp"


namespace pm::shell::facility {

ResourceId Resources::add(PageId page, std::shared_ptr<Resource> resource) {
    std::lock_guard lock(mutex_);
    // Closing a handle does not turn the counter back, so its number is not handed straight to
    // another object.
    auto rid = next_++;
    entries_.emplace(rid, Entry{page, std::move(resource)});
    return rid;
}

Result<std::shared_ptr<Resource>> Resources::get(PageId page, ResourceId rid) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(rid);
    if (it == entries_.end() || it->second.page != page) return error(invalid(rid));
    return it->second.resource;
}

std::optional<ResourceId> Resources::find(PageId page, const Resource* resource) const {
    std::lock_guard lock(mutex_);
    // Compares addresses. If one object was filed twice, the lower number is returned, as the map
    // is ordered by number.
    for (const auto& [rid, entry] : entries_)
        if (entry.page == page && entry.resource.get() == resource) return rid;
    return std::nullopt;
}

std::vector<std::pair<ResourceId, std::shared_ptr<Resource>>> Resources::page_entries(PageId page) const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<ResourceId, std::shared_ptr<Resource>>> out;
    for (const auto& [rid, entry] : entries_)
        if (entry.page == page) out.emplace_back(rid, entry.resource);
    return out;
}

Result<void> Resources::close(PageId page, ResourceId rid) {
    std::shared_ptr<Resource> released;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(rid);
        if (it == entries_.end() || it->second.page != page) return error(invalid(rid));
        // Taking the entry out under the lock means that of two threads closing the same handle
        // only one gets the object; the other gets the error.
        released = std::move(it->second.resource);
        entries_.erase(it);
    }
    // The mutex is not recursive: a released() that came back to this table while it was held
    // would deadlock.
    released->released();
    return ok();
}

void Resources::close_page(PageId page) {
    std::vector<std::shared_ptr<Resource>> released;
    {
        std::lock_guard lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->second.page == page) {
                released.push_back(std::move(it->second.resource));
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The page's collected entries have already left the table, so a released() that looks up one
    // of these handles finds nothing.
    for (auto& resource : released) resource->released();
}

void Resources::close_all() {
    std::map<ResourceId, Entry> all;
    {
        std::lock_guard lock(mutex_);
        // The swap empties the table in one step; a handle added while the loop below runs stays
        // in it and is not released here.
        all.swap(entries_);
    }
    for (auto& [rid, entry] : all) entry.resource->released();
}

std::size_t Resources::count(PageId page) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [rid, entry] : entries_) n += entry.page == page;
    return n;
}

} // namespace pm::shell::facility
