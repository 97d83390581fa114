// shell/headless/page_server.hpp: the HTTP side of the headless shell: the loopback server and its
// door (token, Origin, Host, a cap on connections that have not shown the token), the front end
// with the bridge injected, custom schemes, and one WebSocket per page that carries calls,
// replies and events (the protocol is in page_protocol.hpp). Each page has an outbox; every
// frame to a page leaves through it in the order it was queued.
#pragma once
#include "core/app_handle.hpp"
#include "ipc/call.hpp"
#include "pm/result.hpp"
#include "shell/headless/headless_shell.hpp"
#include "shell/headless/windows.hpp"
#include "shell/page_protocol.hpp"
#include "shell/shell.hpp"
#include "shell/shell_parts.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace pm::shell::headless {

// One message to a page, serialised once and shared by every page it goes to.
using Frame = std::shared_ptr<const std::string>;

// What the pages ask of the shell (page_protocol.hpp), and a way to its main thread for the
// server's own work there (page loads, scheme requests).
class ServerHost : public PageHost {
public:
    virtual void run_on_main_thread(std::function<void()> fn) = 0;
    // The page's WebSocket has ended (the page closed, reloaded or lost its connection); on the
    // main thread.
    virtual void page_closed(std::uint64_t page) = 0;
};

// The front end and the events to the pages are served here, so this is the shell's Frontend
// and PageEvents, and what the windows' pages hear of their windows.
class PageServer final : public Frontend, public ListeningPageEvents, public WindowPages {
public:
    PageServer(WindowTable& windows, ServerHost& host, std::string token, PageDoor door);
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    // Binds 127.0.0.1 on an OS-chosen port and starts serving. Every page's connection lives on
    // `loop` (none: one of the runtime's), so whatever writes to the pages from there does it on
    // the same thread.
    Result<void> start(runtime::Loop loop = {});
    runtime::Loop loop() const;
    std::uint16_t port() const;
    const std::string& token() const;
    // "http://127.0.0.1:<port>"
    const std::string& origin() const;

    // -- Frontend
    void set_asset_provider(AssetProvider provider) override;
    void set_initialization_script(std::string script) override;
    void set_authoriser(Authoriser authoriser) override { door_.set_authoriser(std::move(authoriser)); }
    void set_dispatcher(Dispatcher dispatcher) override { door_.set_dispatcher(std::move(dispatcher)); }
    void set_document_end_handler(DocumentEndHandler handler) override {
        door_.set_document_end_handler(std::move(handler));
    }
    Result<void> register_uri_scheme(const std::string& scheme, SchemeHandler handler) override;
    std::string frontend_origin() const override { return origin(); }
    std::string frontend_url(std::string_view path) const override;
    // What the pages' calls pass.
    const CallDoor& door() const { return door_; }

    std::size_t connected_pages(const std::string& label) const;
    // -- PageEvents: {"event": name, "payload": ...} to every page or to one window's pages.
    Result<void> emit_all(const std::string& event, const nlohmann::ordered_json& payload) override;
    Result<void> emit_to(const std::string& label, const std::string& event, const nlohmann::ordered_json& payload) override;
    // Any other message to one window's pages.
    void send_to_window(const std::string& label, const std::string& text);
    // {"event": name, "payload": ...} to one page (the page of ipc::Call::page).
    void emit_to_page(std::uint64_t page, const std::string& event, const nlohmann::ordered_json& payload);
    // emit_all in two halves, for a caller that emits under a lock of its own: the frame is made
    // first, then queue_all queues it on every page without serialising or allocating (once the
    // outboxes are warm) and leaves the writers that must start to `wake`.
    static Frame prepare_event(const std::string& event, const nlohmann::ordered_json& payload);
    // The same frame from a payload that is JSON text already, copied in as it is.
    static Frame prepare_event_text(const std::string& event, std::string_view payload_json);
    void queue_all(const Frame& frame, core::EventWake& wake);
    // The same for a batch of events: its text is their frames, queued on every page as one item.
    // name_batch makes the events added after it carry the batch's accepted name; add_batch_event
    // writes one, its payload in pieces; add_batch_events one for each of `data`, its payload
    // `head`, that data and `tail`.
    static void name_batch(core::EventBatch& batch);
    static void add_batch_event(core::EventBatch& batch, std::span<const std::string_view> payload);
    static void add_batch_events(core::EventBatch& batch, std::string_view head, std::span<const std::string_view> data,
                                 std::string_view tail);
    void queue_batch(std::shared_ptr<const core::EventBatch> batch, core::EventWake& wake);

    // -- WindowPages: {"navigate": url}, {"reload": true}; a removed window's pages are told to close.
    void window_navigated(const std::string& label, const std::string& url) override;
    void window_reloads(const std::string& label) override;
    void window_removed(const std::string& label) override;

    // Stopping in two steps: close_pages() refuses new pages and scheme requests and silences the
    // open ones; stop() then ends serving (pages get a close frame, briefly awaited) and removes
    // nothing else.
    void close_pages();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    CallDoor door_;
};

} // namespace pm::shell::headless
