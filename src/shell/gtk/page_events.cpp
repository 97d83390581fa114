#include "shell/gtk/page_events.hpp"

#include "core/app_handle.hpp"
#include "pm/json_write.hpp"
#include "shell/desktop_facility.hpp"
#include "shell/gtk/main_loop.hpp"
#include "shell/gtk/page_channel.hpp"
#include "shell/gtk/views.hpp"

#include <mutex>

namespace pm::shell::gtk {

struct PageEvents::Link final : core::AppHandle {
    mutable std::mutex mutex;
    PageEvents* events = nullptr;   // guarded by `mutex`: none once the shell stops
    mutable runtime::Loop relays;   // guarded by `mutex`: the loop of the first relay that asked

    Result<void> emit_all(const std::string& event, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mutex);
        if (!events) return ok();
        return events->emit_all(event, payload);
    }

    Result<void> emit_to(const std::string& label, const std::string& event, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mutex);
        if (!events) return ok();
        return events->emit_to(label, event, payload);
    }

    // A batch goes to the main thread whole, as the text it was written in.
    void queue_batch_all(std::shared_ptr<const core::EventBatch> batch, core::EventWake&, const RefusedEvent& refused) override {
        std::lock_guard lock(mutex);
        if (!events || !batch || batch->entries.empty()) return;
        emit_batch(*events, std::move(batch), refused);
    }

    // The pages are reached from the main thread only, so no loop holds them; the relays share
    // one all the same, so that their events reach the main thread from one thread.
    runtime::Loop event_loop() const override {
        std::lock_guard lock(mutex);
        if (!relays) relays = runtime::current_loop();
        return relays;
    }

    // The events of a relay's batch in one task for the main thread, each as the compact JSON
    // text it was written in: one post per batch, no payload parsed and written again.
    static void emit_batch(PageEvents& events, std::shared_ptr<const core::EventBatch> batch, const RefusedEvent& refused) {
        auto kept = std::make_shared<std::vector<std::size_t>>();
        auto& accepted = *kept;
        accepted.reserve(batch->entries.size());
        const std::string* checked = nullptr;   // the last name that passed
        for (std::size_t i = 0; i < batch->entries.size(); ++i) {
            const auto& name = batch->entries[i].name;
            if (checked && *checked == name) {
                accepted.push_back(i);
                continue;
            }
            if (auto ok_name = check_event_name(name); !ok_name) {
                if (refused) refused(name, ok_name.error());
                continue;
            }
            checked = &name;
            accepted.push_back(i);
        }
        if (accepted.empty()) return;
        const bool posted = events.main_.queue().post([&views = events.views_, batch, kept] {
            const std::string_view text = batch->text;
            for (std::size_t i : *kept) {
                const auto& entry = batch->entries[i];
                const std::string payload(text.substr(entry.at, entry.size));
                for (auto& [label, rec] : views.windows()) send_event(*rec, entry.name, payload);
            }
        });
        if (!posted && refused) {
            for (std::size_t i : accepted) refused(batch->entries[i].name, "the window shell has stopped");
        }
    }
};

PageEvents::PageEvents(MainLoop& main, const Views& views)
    : main_(main), views_(views), link_(std::make_shared<Link>()) {
    link_->events = this;
}

PageEvents::~PageEvents() { detach(); }

std::shared_ptr<core::AppHandle> PageEvents::app_handle() const { return link_; }

void PageEvents::detach() {
    std::lock_guard lock(link_->mutex);
    link_->events = nullptr;
}

Result<void> PageEvents::emit_all(const std::string& event, const nlohmann::ordered_json& payload) {
    PM_TRY_VOID(check_event_name(event));
    auto text = dump_compact(payload);
    if (!main_.queue().post([&views = views_, event, text] {
            for (auto& [label, rec] : views.windows()) send_event(*rec, event, text);
        }))
        return error("the window shell has stopped");
    return ok();
}

Result<void> PageEvents::emit_to(const std::string& window_label, const std::string& event,
                                 const nlohmann::ordered_json& payload) {
    PM_TRY_VOID(check_event_name(event));
    auto text = dump_compact(payload);
    if (!main_.queue().post([&views = views_, window_label, event, text] {
            if (auto* rec = views.find_window(window_label)) send_event(*rec, event, text);
        }))
        return error("the window shell has stopped");
    return ok();
}

void PageEvents::emit_to_page(std::uint64_t page, const std::string& event, const nlohmann::ordered_json& payload) {
    if (!check_event_name(event)) return;
    auto text = dump_compact(payload);
    (void)main_.post([&views = views_, page, event, text] {
        for (auto& [label, rec] : views.windows())
            if (rec->page == page) deliver_event(rec->view, event, text);
    });
}

} // namespace pm::shell::gtk
