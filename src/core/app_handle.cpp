#include "core/app_handle.hpp"

#include "core/logger.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"


namespace pm::core {

std::shared_ptr<EventBatch> EventBatchPool::take() {
    std::unique_ptr<EventBatch> batch;
    {
        std::lock_guard lock(mutex_);
        if (!free_.empty()) {
            batch = std::move(free_.back());
            free_.pop_back();
        }
    }
    if (!batch) batch = std::make_unique<EventBatch>();
    // The pool may be gone by the time the last holder lets go; the batch is then deleted.
    return std::shared_ptr<EventBatch>(batch.release(), [pool = weak_from_this()](EventBatch* b) {
        if (auto alive = pool.lock()) alive->give_back(b);
        else delete b;
    });
}

std::size_t EventBatchPool::kept() const {
    std::lock_guard lock(mutex_);
    return free_.size();
}

void EventBatchPool::give_back(EventBatch* raw) {
    std::unique_ptr<EventBatch> batch(raw);
    if (batch->text.capacity() > kMaxRoom) return;
    batch->clear();
    std::lock_guard lock(mutex_);
    if (free_.size() < kMaxKept) free_.push_back(std::move(batch));
}

PreparedEvent AppHandle::prepare_event(const std::string& event, const nlohmann::ordered_json& payload) {
    return PreparedEvent{event, nullptr, std::make_shared<const nlohmann::ordered_json>(payload)};
}

PreparedEvent AppHandle::prepare_event_text(const std::string& event, std::string_view payload_json) {
    // A text that is no JSON goes out as a null payload, as an event without one does.
    auto payload = parse_ordered_json(payload_json);
    if (!payload) return PreparedEvent{event, nullptr, nullptr};
    return PreparedEvent{event, nullptr, std::make_shared<const nlohmann::ordered_json>(std::move(*payload))};
}

Result<void> AppHandle::queue_prepared_all(const PreparedEvent& event, EventWake&) {
    if (!event.payload) return emit_all(event.name, nlohmann::ordered_json());
    return emit_all(event.name, *event.payload);
}

Result<void> AppHandle::add_batch_event(EventBatch& batch, std::string_view event,
                                        std::span<const std::string_view> payload) {
    const std::size_t at = batch.text.size();
    for (auto piece : payload) batch.text.append(piece);
    batch.entries.push_back(EventBatch::Entry{std::string(event), at, batch.text.size() - at});
    ++batch.events;
    return ok();
}

Result<void> AppHandle::add_batch_events(EventBatch& batch, std::string_view event, std::string_view head,
                                         std::span<const std::string_view> data, std::string_view tail) {
    for (auto one : data) {
        const std::string_view payload[] = {head, one, tail};
        PM_TRY_VOID(add_batch_event(batch, event, payload));
    }
    return ok();
}

void AppHandle::queue_batch_all(std::shared_ptr<const EventBatch> batch, EventWake&, const RefusedEvent& refused) {
    if (!batch) return;
    const std::string_view text = batch->text;
    for (const auto& entry : batch->entries) {
        auto payload = parse_ordered_json(text.substr(entry.at, entry.size));
        auto sent = payload ? emit_all(entry.name, *payload) : Result<void>(error(payload.error()));
        if (!sent && refused) refused(entry.name, sent.error());
    }
}

void AppHandleSlot::set(std::shared_ptr<AppHandle> handle) {
    {
        std::lock_guard lock(mutex_);
        if (!handle_) {
            handle_ = std::move(handle);
            return;
        }
    }
    diagnostic_log(LogLevel::Warn, "Global AppHandle already initialized");
}

std::shared_ptr<AppHandle> AppHandleSlot::get() const {
    std::lock_guard lock(mutex_);
    return handle_;
}

void AppHandleSlot::emit_all(const std::string& event, const nlohmann::ordered_json& payload) const {
    if (auto handle = get()) (void)handle->emit_all(event, payload);
}

} // namespace pm::core
