// im/adapter/inbox.hpp: the one door through which an accepted chat message enters a running
// channel, whatever its platform. The message is held in the channel's buffer (buffer.json and
// its journal) before it is queued for the channel's main loop, and an adapter confirms it to its
// platform (a frame's acknowledgement, the offset of the next poll, the answer to a bridge's push)
// only once the inbox took it: neither an exit nor a crash loses a message the platform has
// forgotten. The main loop and the turns say what became of each one: delivered or refused
// (settle), not delivered (defer: it waits for the chat's next turn, or its resend), joined with
// others (merge). While a chat has messages waiting, its oldest is sent again now and then, so a
// chat whose agent comes back gets its answers without writing again.
// Each change is one line appended to the journal at once, with no flush to disk (a killed process
// loses nothing the kernel has); the journal is folded into buffer.json in the background when it
// grows, and at the channel's stop, which flushes the file to disk. A message's attachments are
// written to files of their own before its line, and removed once no held message names them.
#pragma once
#include "im/adapter/message_buffer.hpp"
#include "im/model/inbound_events.hpp"
#include "im/model/messages.hpp"
#include "im/model/running.hpp"
#include "pm/result.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
    ~ChannelInbox();
    ChannelInbox(const ChannelInbox&) = delete;
    ChannelInbox& operator=(const ChannelInbox&) = delete;

    // ---- The adapters ----
    // Records the message and queues it; false when the channel takes no more. On true the
    // message is held and may be confirmed. One the buffer holds already (sent again by its
    // platform) is taken as accepted and not queued twice.
    awaitable<bool> accept(ImMessage message);
    // Records a message that is queued later (a piece of a long paste), giving it its request id
    // and its attachments their stored names. Waits while the buffer is full: past its 100
    // messages the platform is held back, not a confirmed message dropped. A wait that goes on
    // sends the oldest undelivered message again now and then, so a channel whose chats have gone
    // quiet is full no longer than its agent is away. A journal or a file that cannot be written
    // holds the platform back as well.
    awaitable<Intake> record(ImMessage& message);
    // Queues a recorded message; a joined one first takes the place of its parts.
    awaitable<bool> hand_on(ImMessage message);
    // Holds a group event in the file before its platform is told it arrived, giving it its
    // record id (none without a file: nothing to keep); retried while the journal cannot be
    // written. False when the channel takes no more.
    awaitable<bool> record_group_event(GroupEvent& event);

    // ---- The main loop and the turns ----
    void merge(const ImMessage& merged);
    void settle(const std::string& request_id);
    // Not delivered: the message waits. The chat's first waiting one is sent again
    // kResendFirstSeconds later, then every kResendEverySeconds while it still waits.
    void defer(const ImMessage& message, const std::string& session_key);
    // A turn of the chat delivered: its resends start afresh (none while nothing of it waits).
    void delivered(const std::string& session_key);
    // The chat's oldest undelivered message before `before` (a request id; any when not held),
    // now on its way again. Its attachments still need read_files.
    std::optional<ImMessage> take_waiting(const std::string& session_key, const std::string& before);
    // The bytes of the attachments of a message taken back from the buffer; one whose file is gone
    // is dropped, with a warning.
    awaitable<void> read_files(ImMessage& message) const;
    std::optional<std::string> first_waiting(const std::string& session_key, const std::string& before) const;
    // A message the inbox sent again while it waited (`sent_again`) is its turn's to deliver only
    // while it still waits: false once a turn of a later message of its chat took it along.
    bool claim(const ImMessage& message);
    std::size_t size() const;
    std::size_t waiting() const;
    // The event has been handled and its record written: it leaves the file.
    void settle_group_event(const std::string& record_id);
    // The group events the last run held and had not handled, as requeue_all found them; the
    // main loop handles them before anything queued.
    std::vector<GroupEvent> take_replayed_group_events();

    // ---- The channel's start and stop ----
    // Queues every held message again, oldest first, with its attachments, before the platform's
    // loop runs: those the last run had not delivered, and those it had not even looked at. One
    // of whose files are gone and that has no text left is dropped. The held group events are set
    // aside for the main loop (take_replayed_group_events). Gives the number of messages queued.
    awaitable<std::size_t> requeue_all();
    // buffer.json written whole and flushed to disk; changes after it stay in memory, so a
    // stopped channel's late turn never writes over the buffer of the channel started after it.
    awaitable<Result<void>> close();

    // Seconds of program time a full buffer waits before it retries (then twice that, at most
    // 300 s).
    static constexpr int kFullRetrySeconds = 30;
    // Seconds of program time from a chat's message waiting to its first resend, and between two
    // resends of the chat.
    static constexpr int kResendFirstSeconds = 30;
    static constexpr int kResendEverySeconds = 60;
    // The journal is folded into buffer.json once it is this long.
    static constexpr std::uint64_t kFoldJournalBytes = 256 * 1024;

private:
    // Under mutex_: the buffer's journal lines of the last change onto the end of the journal;
    // false when they could not be written (then the journal is as it was).
    bool append_locked();
    // Under mutex_: whether a fold of the journal must start now.
    bool fold_due_locked();
    static awaitable<void> fold(std::shared_ptr<ChannelInbox> self);
    void start_fold();
    void wake_room_locked();
    std::string session_key_of(const ImMessage& message) const;
    awaitable<void> retry_oldest_waiting();
    // A waiting message queued again, marked as sent again; put back when the queue is full.
    awaitable<void> send_again(BufferedMessage waiting);
    // Under mutex_: the chat's resend, unless it has one; true when the resend task must start.
    bool schedule_resend_locked(const std::string& session_key);
    void start_resend();
    // Sends each chat's oldest waiting message again when its time comes; ends when no chat
    // waits, or with the inbox (its close or its end).
    static awaitable<void> resend_waiting(std::weak_ptr<ChannelInbox> weak);
    // The attachments into their files, retried until written; false once the inbox is closed.
    awaitable<bool> store_files(ImMessage& message);
    // Under mutex_, after a change whose lines `written` says reached the journal: the files it
    // left unnamed go (in the background). After the stop they stay for the next start.
    void remove_released_locked(bool written);

    Queue queue_;
    std::optional<std::string> agent_id_;

    mutable std::mutex mutex_;
    MessageBuffer buffer_;
    std::optional<std::filesystem::path> path_;  // buffer.json; none: memory only
    int journal_fd_ = -1;
    std::uint64_t journal_bytes_ = 0;
    bool closed_ = false;
    bool folding_ = false;
    std::uint64_t fold_at_ = kFoldJournalBytes;  // further after a fold that could not write
    bool warned_full_ = false;
    bool warned_journal_ = false;
    bool warned_files_ = false;
    std::vector<runtime::CancellationToken> room_waiters_;
    std::map<std::string, runtime::Clock::time_point> resend_at_;  // session key -> next resend
    bool resending_ = false;  // the resend task runs
    runtime::CancellationToken resend_bell_;  // wakes the resend task: a new chat, the close, the end
    std::vector<GroupEvent> replayed_events_;
    // Held around each whole write of buffer.json: the last one waits for a fold under way.
    runtime::AsyncMutex write_lock_;
};

// Where a platform adapter's results go (Telegram's, DingTalk's); the channel runtime owns the
// queues and the allow list. A message goes in through the channel's inbox and is confirmed to
// its platform (a frame's acknowledgement, the next poll's offset) only once the inbox holds it.
struct PlatformQueues {
    std::shared_ptr<ChannelInbox> inbox;
    SharedCellPtr<std::vector<std::string>> allowed_users;  // private chats; empty: everybody
    std::shared_ptr<runtime::Channel<ApprovalCallback>> approvals;
    std::shared_ptr<runtime::Channel<GroupEvent>> group_events;
};

} // namespace pm::im
