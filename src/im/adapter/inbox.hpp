// im/adapter/inbox.hpp: the one door through which an accepted chat message enters a running
// channel, whatever its platform. The message is held in the channel's buffer (buffer.json and
// its journal) before it is queued for the channel's main loop, and an adapter confirms it to its
// platform (a frame's acknowledgement, the offset of the next poll, the answer to a bridge's push)
// only once the inbox took it: neither an exit nor a crash loses a message the platform has
// forgotten. The main loop and the turns say what became of each one: delivered or refused
// (settle), not delivered (defer: it waits for the chat's next turn, or its resend), joined with
// others (merge). While a chat has messages waiting, its oldest is sent again now and then, so a
// chat whose agent comes back gets its answers without writing again.
// Each change is one line appended to the journal, with no flush to disk (a killed process loses
// nothing the kernel has). The lines are written on the blocking pool, one write at a time and in
// the order of the changes, those that came while a write ran going together into the next; a
// change is made in memory at once, and a message counts as taken (and is confirmed) only once its
// line is written. A write that fails is tried again, the lines after it waiting behind it. The
// journal is folded into buffer.json in the background when it grows, and at the channel's stop,
// which flushes the file to disk. A message's attachments are written to files of their own
// before its line, and removed once the line that leaves them unnamed is written.
// Past the buffer's 100 messages, those that wait for room take it in the order they came.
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
#include <deque>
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
    // and its attachments their stored names; Recorded once its line is in the journal. Waits
    // while the buffer is full: past its 100 messages the platform is held back, not a confirmed
    // message dropped, and the messages that wait take room in the order they came. A wait that
    // goes on sends the oldest undelivered message again now and then (the waiter keeping its
    // place), so a channel whose chats have gone quiet is full no longer than its agent is away.
    // A journal or a file that cannot be written holds the platform back as well.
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
    // Returns once every change made so far is in the journal (or the inbox is closed).
    awaitable<void> journal_written();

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
    // A change handed to the journal's writer: its serial (0 when nothing is to be written), and
    // whether the writer must be started.
    struct Queued {
        std::uint64_t serial = 0;
        bool start_writer = false;
    };
    // Under mutex_: the buffer's journal lines of the last change, and the stored files it left
    // unnamed, go to the writer.
    Queued queue_lines_locked();
    void start_writer();
    // Writes what changes have queued, a batch at a time, until none is left or the inbox closes.
    static awaitable<void> write_journal(std::shared_ptr<ChannelInbox> self);
    // Until the change of `serial` is on disk (its line, or the stop's whole write): false when the
    // inbox closed without it.
    awaitable<bool> written(std::uint64_t serial);
    // Under mutex_: whether a fold of the journal must start now.
    bool fold_due_locked();
    static awaitable<void> fold(std::shared_ptr<ChannelInbox> self);
    void start_fold();
    // Under mutex_: the first in line for room is woken when there is room; on the close, all.
    void wake_room_locked();
    // Under mutex_: true when a message holding `ticket` (none: one that has not waited) may take
    // room now.
    bool may_take_room_locked(const std::optional<std::uint64_t>& ticket) const;
    void leave_line_locked(const std::optional<std::uint64_t>& ticket);
    // record, and for accept the queueing too, before the next in line may take room.
    awaitable<Intake> take_in(ImMessage& message, bool* queued);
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

    Queue queue_;
    std::optional<std::string> agent_id_;

    mutable std::mutex mutex_;
    MessageBuffer buffer_;
    std::optional<std::filesystem::path> path_;  // buffer.json; none: memory only
    // The journal's descriptor: used only by the holder of journal_lock_ (the writer, a fold's
    // turn of the journal, the close).
    int journal_fd_ = -1;
    std::uint64_t journal_bytes_ = 0;  // changed by the holder of journal_lock_, under mutex_
    bool closed_ = false;
    bool close_finished_ = false;  // the close's whole write is done, or failed
    bool folding_ = false;
    std::uint64_t fold_at_ = kFoldJournalBytes;  // further after a fold that could not write
    bool warned_full_ = false;
    bool warned_journal_ = false;
    bool warned_files_ = false;
    // Lines of changes not yet written, oldest first, and the serials of the changes: the last
    // queued and the last on disk.
    std::string unwritten_;
    std::uint64_t queued_changes_ = 0;
    std::uint64_t written_changes_ = 0;
    bool writing_ = false;  // the writer runs
    // The stored files each change left unnamed, removed once its line is written.
    std::vector<std::pair<std::uint64_t, std::vector<std::string>>> releasing_;
    std::vector<std::pair<std::uint64_t, runtime::CancellationToken>> write_waiters_;
    // The messages waiting for room, in the order they came; the first may take it.
    struct RoomWaiter {
        std::uint64_t ticket = 0;
        runtime::CancellationToken bell;
    };
    std::deque<RoomWaiter> room_line_;
    std::uint64_t next_ticket_ = 0;
    std::map<std::string, runtime::Clock::time_point> resend_at_;  // session key -> next resend
    bool resending_ = false;  // the resend task runs
    runtime::CancellationToken resend_bell_;  // wakes the resend task: a new chat, the close, the end
    std::vector<GroupEvent> replayed_events_;
    // Held around each whole write of buffer.json: the last one waits for a fold under way.
    runtime::AsyncMutex write_lock_;
    // Held around each write of the journal and each change of its descriptor.
    runtime::AsyncMutex journal_lock_;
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
