// core/app_handle.hpp: the window shell's application handle as core sees it, and the slot of the
// application's shared state that holds it once the shell is set up: code handed the slot sends
// events to the front end through it, and sends nothing while it is empty.
#pragma once
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pm::core {

// An event serialised ahead of its emission, so that queueing it under a lock serialises
// nothing. Made by the prepare_event of the handle that queues it.
struct PreparedEvent {
    std::string name;
    // The shell's own frame for it, shared by every page it goes to; null in the generic form.
    std::shared_ptr<const std::string> frame;
    // The generic form: the payload, emitted through emit_all when queued.
    std::shared_ptr<const nlohmann::ordered_json> payload;
};

// Many events written one after another into one buffer, in the form that the handle which wrote
// them (through add_batch_event and add_batch_events) sends, and queued with one call: a relay
// emits each read's events so, with no allocation or copy of its own per event.
struct EventBatch {
    std::string text;
    std::size_t events = 0;
    // The generic form: each event's name and where its payload lies in `text`.
    struct Entry {
        std::string name;
        std::size_t at = 0, size = 0;
    };
    std::vector<Entry> entries;
    // What the handle keeps for a run of events of one name: the last name it accepted (so a
    // repeated one is not checked again), and its own text before the payload for that name.
    std::string accepted_name;
    std::string prefix;
    void clear() {
        text.clear();
        events = 0;
        entries.clear();
    }
};

// Batches kept for reuse. A batch that its last holder lets go of comes back here with its room,
// so that the relays of one loop go on writing into the one batch still warm in the cache rather
// than each into one of its own. Only a few are kept, none larger than kMaxRoom.
class EventBatchPool : public std::enable_shared_from_this<EventBatchPool> {
public:
    static constexpr std::size_t kMaxKept = 4;
    static constexpr std::size_t kMaxRoom = std::size_t{1} << 20;
    static std::shared_ptr<EventBatchPool> create() { return std::shared_ptr<EventBatchPool>(new EventBatchPool); }
    // An empty batch: the one given back last, or a new one.
    std::shared_ptr<EventBatch> take();
    std::size_t kept() const;

private:
    EventBatchPool() = default;
    void give_back(EventBatch* batch);
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<EventBatch>> free_;
};

// Starts the writers that events queued under a caller's lock left waiting (see EventWake).
class EventStarter {
public:
    virtual ~EventStarter() = default;
    virtual void start_pending() = 0;
};

// The writers that events queued under a caller's lock still need: they start when this is
// destroyed. Declared before the lock's guard, it runs after the guard has unlocked.
class EventWake {
public:
    EventWake() = default;
    EventWake(const EventWake&) = delete;
    EventWake& operator=(const EventWake&) = delete;
    ~EventWake() { start(); }

    void defer(std::shared_ptr<EventStarter> starter) {
        if (starter_ && starter_ != starter) std::exchange(starter_, nullptr)->start_pending();
        starter_ = std::move(starter);
    }
    void start() {
        if (auto starter = std::exchange(starter_, nullptr)) starter->start_pending();
    }

private:
    std::shared_ptr<EventStarter> starter_;
};

class AppHandle {
public:
    virtual ~AppHandle() = default;
    // Emits `event` with `payload` to every window. Ordered, so payloads keep their declared key
    // order on the wire.
    virtual Result<void> emit_all(const std::string& event, const nlohmann::ordered_json& payload) = 0;
    // Emits `event` to the window with this label only.
    virtual Result<void> emit_to(const std::string& window_label, const std::string& event,
                                 const nlohmann::ordered_json& payload) = 0;

    // The two halves of emit_all, for a caller that emits under a lock of its own. prepare_event
    // serialises `event` once and sends nothing; queue_prepared_all then queues it for every
    // window behind everything emitted before it, cheaply enough to run under that lock (no
    // serialisation, no allocation once warm, no hand-off to another thread), and leaves the
    // writers that must start in `wake`. The generic forms copy the payload and emit at once.
    virtual PreparedEvent prepare_event(const std::string& event, const nlohmann::ordered_json& payload);
    // prepare_event for a payload that is the compact JSON text of one value already (a relay
    // builds it without a JSON value). The generic form parses it back.
    virtual PreparedEvent prepare_event_text(const std::string& event, std::string_view payload_json);
    virtual Result<void> queue_prepared_all(const PreparedEvent& event, EventWake& wake);

    // Writes an event named `event` into `batch`; its payload, the compact JSON text of one value,
    // is the pieces of `payload` one after another. A name the shell refuses adds nothing and
    // gives the shell's error.
    virtual Result<void> add_batch_event(EventBatch& batch, std::string_view event,
                                         std::span<const std::string_view> payload);
    // add_batch_event for a run of events of one name, one for each of `data`, whose payloads are
    // `head`, that data and `tail` one after another: a relay writes the plain events of a read
    // so, with one check of the name and one growth of the batch. A refused name adds none.
    virtual Result<void> add_batch_events(EventBatch& batch, std::string_view event, std::string_view head,
                                          std::span<const std::string_view> data, std::string_view tail);
    // queue_prepared_all for every event of `batch`, in order. `refused` hears of each event the
    // shell refused only now (the generic form emits at once), with its name and the error.
    using RefusedEvent = std::function<void(const std::string& event, const std::string& error)>;
    virtual void queue_batch_all(std::shared_ptr<const EventBatch> batch, EventWake& wake, const RefusedEvent& refused);
    // An empty batch to write events into, from the batches this handle keeps for reuse.
    std::shared_ptr<EventBatch> event_batch() { return batches_->take(); }
    // The loop that holds every connection these events leave through, when one does: a relay
    // that reads, makes its batches and queues them there writes them out on the same thread,
    // with no wake-up of another. None in the generic form.
    virtual runtime::Loop event_loop() const { return {}; }

private:
    std::shared_ptr<EventBatchPool> batches_ = EventBatchPool::create();
};

// The application handle of one run: empty until set-up stores the shell's handle in it.
class AppHandleSlot {
public:
    AppHandleSlot() = default;
    // Already holding `handle`, as a test's state does.
    explicit AppHandleSlot(std::shared_ptr<AppHandle> handle) : handle_(std::move(handle)) {}
    AppHandleSlot(const AppHandleSlot&) = delete;
    AppHandleSlot& operator=(const AppHandleSlot&) = delete;

    // Stores the handle once. A second call keeps the first and logs a warning.
    void set(std::shared_ptr<AppHandle> handle);
    // The stored handle, or null while none is set.
    std::shared_ptr<AppHandle> get() const;
    // Emits to every window when a handle is stored; nothing otherwise.
    void emit_all(const std::string& event, const nlohmann::ordered_json& payload) const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<AppHandle> handle_;
};
using SharedAppHandle = std::shared_ptr<AppHandleSlot>;

} // namespace pm::core
