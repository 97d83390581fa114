/*
 * Tracks which session owners and chat relays each front-end document has claimed, and lets them
 * go when the document ends. observe reads a page's calls and writes the claims into held_ through
 * change and moved; document_ended takes a document's entry out and spawns let_go, which stops the
 * relays and then runs release once per session. held_, tasks_ and stopped_ are touched only under
 * mutex_, and the mutex is dropped before anything is awaited, because the spawned work takes it
 * again in claimed.
 */
#include "app/page_owners.hpp"

#include "bridges/sse_proxy.hpp"
#include "core/logger.hpp"
#include "pm/json.hpp"
#include "sidecar/background.hpp"
#include "sidecar/session_lifecycle.hpp"

namespace pm::app {

using core::LogLevel;
using core::unified_log;
using sidecar::SidecarOwner;

namespace {

// Missing args, an absent key and a value that is not text, such as the number 5, all give an
// empty string, so a malformed call does not throw here.
std::string text_arg(const ipc::Call& call, const char* key) {
    if (!call.args || !call.args->is_object()) return {};
    auto it = call.args->find(key);
    return it != call.args->end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The front end's own owners; the others a page may name (tasks, agents) outlive it on purpose.
std::optional<SidecarOwner> page_owner(const std::string& type, std::string id) {
    if (id.empty()) return std::nullopt;
    if (type == "tab") return SidecarOwner::tab(std::move(id));
    if (type == "companion") return SidecarOwner::companion(std::move(id));
    return std::nullopt;
}

} // namespace

void PageOwners::observe(ipc::Call& call) {
    if (call.document == 0) return;
    const auto session = text_arg(call, "sessionId");
    const auto& command = call.command;
    if (command == "cmd_ensure_session_sidecar") {
        // Kept from the call on, so that a release racing it leaves the owner where it is.
        if (auto owner = page_owner(text_arg(call, "ownerType"), text_arg(call, "ownerId")); owner && !session.empty())
            change(call.document, [&](Held& h) { h.owners.insert({session, std::move(*owner)}); });
    } else if (command == "cmd_release_session_sidecar") {
        if (auto owner = page_owner(text_arg(call, "ownerType"), text_arg(call, "ownerId")))
            change(call.document, [&](Held& h) { h.owners.erase({session, *owner}); });
    } else if (command == "cmd_release_tab_session") {
        if (auto owner = page_owner("tab", text_arg(call, "tabId")))
            change(call.document, [&](Held& h) { h.owners.erase({session, *owner}); });
    } else if (command == "start_sse_proxy") {
        if (auto key = text_arg(call, "connectionKey"); !key.empty())
            change(call.document, [&](Held& h) { h.relays.insert(key); });
    } else if (command == "stop_sse_proxy" || command == "stop_all_sse_proxies") {
        // A relay may be stopped by a document other than the one that started it, so the key
        // leaves every document's claims; a stale key would later stop a relay started anew under
        // it.
        auto key = text_arg(call, "connectionKey");
        std::lock_guard lock(mutex_);
        for (auto& [document, held] : held_) {
            if (command == "stop_all_sse_proxies") held.relays.clear();
            else held.relays.erase(key);
        }
    } else if (command == "cmd_upgrade_session_id") {
        // The registry moves the session's record with every owner in it; so do the claims, once
        // it has.
        auto old_id = text_arg(call, "oldSessionId"), new_id = text_arg(call, "newSessionId");
        if (old_id.empty() || new_id.empty() || old_id == new_id) return;
        // The reply is wrapped: claims move only on an Ok answer carrying true, and before the
        // answer goes on, so the page's next call under the new id finds them there. The weak
        // pointer keeps a pending call from holding this object alive; once it is gone, the reply
        // is still passed on.
        call.reply = [self = weak_from_this(), reply = std::move(call.reply), old_id, new_id](ipc::Reply answer) {
            if (answer.kind == ipc::Reply::Kind::Ok && answer.value && answer.value->is_boolean() && answer.value->get<bool>())
                if (auto owners = self.lock()) owners->moved(old_id, new_id);
            reply(std::move(answer));
        };
    }
}

// An entry left with no claims is erased again, so a release from an unknown document does not
// grow the map. fn runs under mutex_ and must not take it.
void PageOwners::change(std::uint64_t document, const std::function<void(Held&)>& fn) {
    std::lock_guard lock(mutex_);
    auto& held = held_[document];
    fn(held);
    if (held.owners.empty() && held.relays.empty()) held_.erase(document);
}

void PageOwners::moved(const std::string& old_session_id, const std::string& new_session_id) {
    std::lock_guard lock(mutex_);
    for (auto& [document, held] : held_) {
        // The matches are copied out first, since the set must not change while it is walked. An
        // owner the new session already has merges: {s1, tab a} and {s2, tab a}, moved from s1 to
        // s2, leave one claim.
        std::vector<Claim> moving;
        for (const auto& claim : held.owners)
            if (claim.first == old_session_id) moving.push_back(claim);
        for (auto& claim : moving) {
            held.owners.erase(claim);
            held.owners.insert({new_session_id, std::move(claim.second)});
        }
    }
}

// An ended document does not count here, as document_ended erases its entry before release asks.
bool PageOwners::claimed(const Claim& claim) const {
    std::lock_guard lock(mutex_);
    for (const auto& [document, held] : held_)
        if (held.owners.count(claim)) return true;
    return false;
}

std::size_t PageOwners::document_ended(std::uint64_t document) {
    Held ended;
    {
        std::lock_guard lock(mutex_);
        auto it = held_.find(document);
        if (it == held_.end()) return 0;
        ended = std::move(it->second);
        held_.erase(it);
        if (stopped_) return ended.owners.size();
    }
    // Counted before the claims move into the task, and without relays: two owners and one relay
    // answer 2, a lone relay answers 0 though a task is still spawned for it.
    const auto owners = ended.owners.size();
    auto task = runtime::spawn(let_go(shared_from_this(), std::move(ended)), "page-owners-let-go");
    std::lock_guard lock(mutex_);
    std::erase_if(tasks_, [](const runtime::TaskHandle& t) { return t.is_finished(); });
    tasks_.push_back(std::move(task));
    return owners;
}

runtime::awaitable<void> PageOwners::stop() {
    std::vector<runtime::TaskHandle> running;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        running.swap(tasks_);
    }
    // Joined with the mutex free: a task still in release needs it in claimed and could not finish
    // otherwise.
    for (auto& task : running) co_await task.join();
}

// The relays first: nobody reads what they would bring, and each would wait for its sidecar
// forever once that has stopped.
runtime::awaitable<void> PageOwners::let_go(std::shared_ptr<PageOwners> self, Held held) {
    if (self->relays_)
        for (const auto& key : held.relays) co_await bridges::stop_sse_proxy(self->relays_, key);
    // Grouped so that a session's lock is taken once for all its owners: {s1, tab a}, {s1,
    // companion b} and {s2, tab a} make two releases.
    std::map<std::string, std::set<SidecarOwner>> by_session;
    for (auto& [session, owner] : held.owners) by_session[session].insert(owner);
    for (auto& [session, owners] : by_session) co_await release(self, session, std::move(owners));
}

// Under the session's lifecycle lock, so that an ensure of the same session (a new document taking
// the session over) comes wholly before or after; an owner claimed again meanwhile stays.
runtime::awaitable<void> PageOwners::release(std::shared_ptr<PageOwners> self, std::string session_id,
                                             std::set<SidecarOwner> owners) {
    auto lifecycle = co_await sidecar::acquire_session_lifecycle(self->sidecars_, {session_id});
    // The captured references stay valid because the coroutine waits for the block to end, and
    // `lifecycle` is held until then too.
    co_await runtime::blocking([&self, &session_id, &owners] {
        std::erase_if(owners, [&](const SidecarOwner& owner) { return self->claimed({session_id, owner}); });
        if (owners.empty()) return;
        // A turn under way completes: its own owner keeps the sidecar until the session is idle.
        if (auto started = sidecar::cmd_start_background_completion(self->sidecars_, session_id); !started)
            unified_log(LogLevel::Warn, "[App] closed page: " + started.error() + "; its owners of session " +
                                            session_id + " are released all the same");
        for (const auto& owner : owners)
            if (auto released = sidecar::release_session_sidecar(*self->sidecars_, session_id, owner); !released)
                unified_log(LogLevel::Warn, "[App] closed page: releasing " + owner.text() + " from session " + session_id +
                                                " failed: " + released.error());
    });
}

} // namespace pm::app
