// im/adapter/inbox.hpp: the one door through which an accepted chat message enters a running
// channel, whatever its platform. The message is held in the channel's buffer.json, then queued
// for the channel's main loop; an adapter confirms it to its platform (a frame's acknowledgement,
// the offset of the next poll) only once the file holds it, so neither an exit nor a crash loses a
// message the platform has forgotten. The main loop and the turns say what became of each one:
// delivered or refused (settle), not delivered (defer: it waits for the chat's next turn), joined
// with others (merge). The file is written in the background, one write for every change that
// came meanwhile, and not flushed to disk (a killed process loses nothing the kernel has); the
// last write, at the channel's stop, is.
#pragma once
#include "im/adapter/message_buffer.hpp"
#include "im/model/messages.hpp"
#include "pm/result.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pm::im {

using runtime::awaitable;

class ChannelInbox : public std::enable_shared_from_this<ChannelInbox> {
public:
    using Queue = std::shared_ptr<runtime::Channel<ImMessage>>;
    enum class Intake { Recorded, AlreadyHeld, Closed };

    // `agent_id` is the channel's agent (none for a stand-alone bot): it forms the session keys.
    ChannelInbox(MessageBuffer buffer, Queue queue, std::optional<std::string> agent_id);
    // A buffer without a file (an adapter's own tests read the queue).
    explicit ChannelInbox(Queue queue);
    ChannelInbox(const ChannelInbox&) = delete;
    ChannelInbox& operator=(const ChannelInbox&) = delete;

    // ---- The adapters ----
    // Records the message and queues it; false when the channel takes no more. A message the
    // buffer holds already (sent again by its platform) is taken as accepted and not queued twice.
    awaitable<bool> accept(ImMessage message);
    // accept, and returns once the file holds the message: then it may be confirmed.
    awaitable<bool> accept_durably(ImMessage message);
    // Records a message that is queued later (a piece of a long paste), giving it its request id.
    // Waits while the buffer is full: past its 100 messages the platform is held back, not a
    // confirmed message dropped. A wait that goes on retries the oldest undelivered message now
    // and then, so a channel whose chats have gone quiet fills up no longer than its agent is away.
    awaitable<Intake> record(ImMessage& message);
    // Queues a recorded message; a joined one first takes the place of its parts.
    awaitable<bool> hand_on(ImMessage message);
    // Returns once the file holds every message recorded before the call (or the buffer closed).
    awaitable<void> written();

    // ---- The main loop and the turns ----
    void merge(const ImMessage& merged);
    void settle(const std::string& request_id);
    void defer(const ImMessage& message, const std::string& session_key);
    // The chat's oldest undelivered message before `before` (a request id; any when not held),
    // now on its way again.
    std::optional<ImMessage> take_waiting(const std::string& session_key, const std::string& before);
    std::optional<std::string> first_waiting(const std::string& session_key, const std::string& before) const;
    std::size_t size() const;
    std::size_t waiting() const;

    // ---- The channel's start and stop ----
    // Queues every held message again, oldest first, before the platform's loop runs: those the
    // last run had not delivered, and those it had not even looked at. Gives the number queued.
    std::size_t requeue_all();
    // The last write, flushed to disk; changes after it stay in memory, so a stopped channel's
    // late turn never writes over the file of the channel started after it.
    awaitable<Result<void>> close();

    // Seconds of program time a full buffer waits before it retries (then twice that, at most
    // 300 s).
    static constexpr int kFullRetrySeconds = 30;

private:
    // Under mutex_: counts a change and says whether a writer must start.
    bool changed_locked();
    void start_writer();
    static awaitable<void> write_loop(std::shared_ptr<ChannelInbox> self);
    void wake_room_locked();
    void wake_written_locked();
    std::string session_key_of(const ImMessage& message) const;
    void retry_oldest_waiting();

    Queue queue_;
    std::optional<std::string> agent_id_;

    mutable std::mutex mutex_;
    MessageBuffer buffer_;
    bool persistent_ = false;
    bool closed_ = false;
    bool writing_ = false;
    bool warned_full_ = false;
    std::uint64_t changed_ = 0;   // generations: one per change
    std::uint64_t written_ = 0;   // the generation the file holds
    std::vector<std::pair<std::uint64_t, runtime::CancellationToken>> written_waiters_;
    std::vector<runtime::CancellationToken> room_waiters_;
    // Held around each write of the file: the last one waits for the one under way.
    runtime::AsyncMutex write_lock_;
};

} // namespace pm::im
