// im/adapter/event_consumer.hpp: the task that reads one session sidecar's IM event stream,
// resumes it by sequence number after a drop, and feeds every event to its reply router.
#pragma once
#include "im/adapter/adapter.hpp"
#include "im/adapter/reply_router.hpp"
#include "net/loopback_client.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace pm::im {

// Called with the request id and outcome of every request that ended.
using CompletionCallback = std::shared_ptr<std::function<void(std::string request_id, ReplyOutcome outcome)>>;

struct ConsumerArgs {
    std::string session_id;
    std::string replay_request_id;
    runtime::CancellationToken cancel;
    net::LoopbackClient client;
    ReplyRouterHandle router;
    AnyAdapter adapter;
    CompletionCallback on_complete;
    std::uint16_t port = 0;
};

// Runs until `cancel` is set; reconnects with a back-off of 200 ms doubling to 5000 ms.
awaitable<void> spawn_consumer(ConsumerArgs args);

// Returns when `ms` of program time passed or the flag is set.
awaitable<void> sleep_with_cancel(runtime::CancellationToken cancel, std::uint64_t ms);

// The data lines of one event block, joined by LF.
std::string extract_data(std::string_view block);

// The stream's bytes as UTF-8 text: a character split across two reads is kept whole, invalid
// bytes become U+FFFD.
class Utf8StreamDecoder {
public:
    void feed(std::string_view bytes, std::string& out);

private:
    std::string carry_;
};

// The event stream's text cut into blocks at LF LF.
class EventFramer {
public:
    void append(std::string_view text) { pending_ += text; }
    // The next whole block, or nothing until more text arrives.
    std::optional<std::string> next_block();
    std::size_t pending_size() const { return pending_.size() - offset_; }

private:
    std::string pending_;
    std::size_t offset_ = 0;
};

// The path of the event route for a cursor.
std::string events_target(std::uint64_t cursor, std::string_view replay_request_id);

} // namespace pm::im
