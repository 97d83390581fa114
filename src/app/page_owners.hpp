// app/page_owners.hpp: what the front end's documents hold of the session sidecars: the owners
// they attach (the front end's Tab and Companion owners) and the chat event relays they start, so
// that it goes when the document does: a window destroyed, another document loaded in it, a
// headless page that did not come back (shell::DocumentEnd). The relays stop; each owner no live
// document holds any more is released as the page's own release does it, and a sidecar left with
// no owner stops; a session busy with a turn first gets its background-completion owner, so the
// turn completes and the sidecar stops after it.
#pragma once
#include "ipc/call.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/registry.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace pm::bridges {
struct SseProxyState;
}

namespace pm::app {

class PageOwners : public std::enable_shared_from_this<PageOwners> {
public:
    PageOwners(sidecar::SharedSidecarState sidecars, std::shared_ptr<bridges::SseProxyState> relays)
        : sidecars_(std::move(sidecars)), relays_(std::move(relays)) {}

    // A page's call on its way to the registry: the owners it attaches (cmd_ensure_session_sidecar),
    // lets go (cmd_release_session_sidecar, cmd_release_tab_session) or moves to a new session id
    // (cmd_upgrade_session_id, once that has succeeded), the relays it starts and stops. Any thread.
    void observe(ipc::Call& call);

    // The document is over: what no other document holds is let go by a task on the calling
    // thread's runtime. Answers how many owners the document held.
    std::size_t document_ended(std::uint64_t document);

    // At exit, before the sidecars stop: nothing more is let go; what is under way ends first.
    runtime::awaitable<void> stop();

private:
    using Claim = std::pair<std::string, sidecar::SidecarOwner>;   // session id, owner
    struct Held {
        std::set<Claim> owners;
        std::set<std::string> relays;   // connection keys
    };
    void change(std::uint64_t document, const std::function<void(Held&)>& fn);
    void moved(const std::string& old_session_id, const std::string& new_session_id);
    bool claimed(const Claim& claim) const;   // by a live document
    static runtime::awaitable<void> let_go(std::shared_ptr<PageOwners> self, Held held);
    static runtime::awaitable<void> release(std::shared_ptr<PageOwners> self, std::string session_id,
                                            std::set<sidecar::SidecarOwner> owners);

    sidecar::SharedSidecarState sidecars_;
    std::shared_ptr<bridges::SseProxyState> relays_;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, Held> held_;   // by document
    std::vector<runtime::TaskHandle> tasks_;
    bool stopped_ = false;
};

} // namespace pm::app
