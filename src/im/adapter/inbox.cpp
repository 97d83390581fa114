/*
 * Keeps incoming chat messages and group events in a buffer backed by a snapshot and a journal on
 * disk, and passes messages to a queue. A change is made in the buffer under mutex_, its journal
 * lines are collected in the same locked step, and one background writer appends them; callers
 * that need durability wait for the change's serial. When the journal grows too long, a fold
 * writes the whole buffer as a snapshot and drops the old journal. Full-buffer arrivals wait in a
 * ticketed line, and undelivered messages are sent again on per-chat timers. Locks are taken in
 * the order write_lock_, journal_lock_, mutex_, and close() ends everything with a last whole
 * write.
 */
#include "im/adapter/inbox.hpp"

#include "core/logger.hpp"
#include "core/utils/file_io.hpp"
#include "im/adapter/message_text.hpp"
#include "pm/ids.hpp"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace pm::im {

using core::LogLevel;
using core::unified_log;

namespace {

// Such messages bypass the buffer: take_in() only queues them, and defer() ignores them. Both the
// protocol and a request id must be present, so take_in() fills in a missing id before it asks.
bool is_request_scoped(const ImMessage& message) { return message.delivery_protocol && !message.request_id.empty(); }

// Caps the doubling wait between nudges while the buffer is full: after 200 seconds the next wait
// would be 300, not 400.
constexpr auto kLongestFullRetry = std::chrono::seconds(300);
constexpr auto kFailedWriteRetry = std::chrono::seconds(1);

// Path and names are taken by value so they live in the coroutine's frame while the blocking call,
// which refers to them, runs.
awaitable<void> remove_files(std::filesystem::path path, std::vector<std::string> names) {
    co_await runtime::blocking([&] { MessageBuffer::remove_files(path, names); });
}

// An attachment without a stored name has no file to remove, so it is left out.
std::vector<std::string> stored_names(const ImMessage& message) {
    std::vector<std::string> names;
    for (const auto& a : message.attachments)
        if (!a.stored_name.empty()) names.push_back(a.stored_name);
    return names;
}

} // namespace

// The path is read from the buffer once, here. The rest of the code only reads path_ and can
// therefore use it without mutex_.
ChannelInbox::ChannelInbox(MessageBuffer buffer, Queue queue, std::optional<std::string> agent_id)
    : queue_(std::move(queue)), agent_id_(std::move(agent_id)), buffer_(std::move(buffer)) {
    path_ = buffer_.persist_path();
}

ChannelInbox::ChannelInbox(Queue queue) : ChannelInbox(MessageBuffer{}, std::move(queue), std::nullopt) {}

// Ringing the bell ends the resend task's sleep early. That task holds only a weak pointer between
// passes, so it then finds the inbox gone and returns.
ChannelInbox::~ChannelInbox() {
    if (journal_fd_ >= 0) ::close(journal_fd_);
    resend_bell_.cancel();
}

std::string ChannelInbox::session_key_of(const ImMessage& message) const {
    return im_session_key(agent_id_, message.platform, message.source_type, message.chat_id);
}

// Call with mutex_ held, right after changing the buffer, so that serials follow the order of the
// changes. The journal and released names are taken out of the buffer even when they are then
// discarded. The caller must call start_writer() if the result says so, because writing_ is
// already set by then and no one else would start it.
ChannelInbox::Queued ChannelInbox::queue_lines_locked() {
    std::string lines = buffer_.take_journal();
    auto released = buffer_.take_released();
    // A file whose line never reaches the journal stays named on disk; the next start removes
    // what no message names by then. After the stop the files stay for the next start.
    if (lines.empty() || !path_ || closed_) return {};
    unwritten_ += lines;
    ++queued_changes_;
    // The files are tied to this change's serial, since they may go only after the line that stops
    // naming them is on disk.
    if (!released.empty()) releasing_.emplace_back(queued_changes_, std::move(released));
    Queued queued{queued_changes_, !writing_};
    writing_ = true;
    return queued;
}

void ChannelInbox::start_writer() { runtime::spawn(write_journal(shared_from_this()), "im-buffer-journal"); }

// At most one writer runs, guarded by writing_. Each pass takes everything queued so far as one
// batch, so many changes made during a slow write share the next one. The shared pointer keeps the
// inbox alive until the lines are out.
awaitable<void> ChannelInbox::write_journal(std::shared_ptr<ChannelInbox> self) {
    for (;;) {
        auto journal_guard = co_await self->journal_lock_.lock();
        std::string lines;
        std::uint64_t upto = 0;
        std::uint64_t bytes = 0;
        std::vector<std::string> unnamed;
        std::filesystem::path path;
        {
            std::lock_guard lock(self->mutex_);
            if (self->closed_ || self->unwritten_.empty()) {
                // Cleared under the same lock that saw no lines left: a change queued just after
                // this sees no writer and starts a new one, so no line is stranded.
                self->writing_ = false;
                co_return;
            }
            lines = std::exchange(self->unwritten_, std::string());
            // The batch covers each change up to this serial, and releasing_ holds no entry with a
            // higher one at this point.
            upto = self->queued_changes_;
            bytes = self->journal_bytes_;
            path = *self->path_;
            for (const auto& [serial, names] : self->releasing_) unnamed.insert(unnamed.end(), names.begin(), names.end());
        }
        auto written = co_await runtime::blocking([&]() -> Result<void> {
            if (self->journal_fd_ < 0) {
                const auto journal = MessageBuffer::journal_path(path);
                if (auto made = core::utils::create_private_folders(journal.parent_path()); !made)
                    return Unexpected(made.error().text());
                auto opened = core::utils::open_for_append(journal, 0600);
                if (!opened) return Unexpected(opened.error().text());
                struct stat st {};
                // The file may already hold lines from before, so the count starts from its real
                // size. The count decides when to fold and where to cut after a failed write.
                bytes = ::fstat(opened->get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
                self->journal_fd_ = opened->release();
            }
            if (auto done = core::utils::write_all(self->journal_fd_, lines); !done) {
                // A piece of a line would spoil the next one.
                (void)::ftruncate(self->journal_fd_, static_cast<off_t>(bytes));
                return done;
            }
            bytes += lines.size();
            // Removed only after the lines are written, so the journal on disk does not end up
            // naming files that were deleted too early.
            if (!unnamed.empty()) MessageBuffer::remove_files(path, unnamed);
            return ok();
        });
        bool fold_now = false;
        {
            std::lock_guard lock(self->mutex_);
            self->journal_bytes_ = bytes;
            if (written) {
                self->written_changes_ = upto;
                std::erase_if(self->releasing_, [&](const auto& entry) { return entry.first <= upto; });
                // Waiters for a later serial stay for a later batch: after a write up to 7, those
                // for 5 and 7 wake and the one for 8 remains.
                std::erase_if(self->write_waiters_, [&](const auto& waiter) {
                    if (waiter.first > upto) return false;
                    waiter.second.cancel();
                    return true;
                });
                self->warned_journal_ = false;
                fold_now = self->fold_due_locked();
            } else {
                if (!self->warned_journal_) unified_log(LogLevel::Warn, "[im] Failed to persist buffer: " + written.error());
                self->warned_journal_ = true;
                // Tried again with what came since behind them: the journal keeps the changes' order.
                self->unwritten_.insert(0, lines);
            }
        }
        // Released before the pause below, so that a fold or close() can get in while the writer
        // waits to try again. writing_ stays set meanwhile, so no second writer starts.
        journal_guard.unlock();
        if (fold_now) self->start_fold();
        if (!written) co_await runtime::sleep_for(kFailedWriteRetry);
    }
}

// Waits until the change with this serial is on disk. True means the journal or the last whole
// write has it; false means close() finished without saving it.
awaitable<bool> ChannelInbox::written(std::uint64_t serial) {
    for (;;) {
        runtime::CancellationToken bell;
        {
            std::lock_guard lock(mutex_);
            if (written_changes_ >= serial) co_return true;
            if (close_finished_) co_return false;
            // The bell is registered in the same locked step as the checks, so a write that
            // finishes in between cannot be missed. The loop then reads the state again instead of
            // trusting the wake-up itself.
            write_waiters_.emplace_back(serial, bell);
        }
        co_await bell.cancelled();
    }
}

// Waits for the changes queued up to this call, not for later ones. Serial zero means nothing was
// ever queued, so it returns at once.
awaitable<void> ChannelInbox::journal_written() {
    std::uint64_t serial = 0;
    {
        std::lock_guard lock(mutex_);
        serial = queued_changes_;
    }
    if (serial) (void)co_await written(serial);
}

// Claims the fold as well as testing for it: folding_ is set here, so the caller must go on to
// start_fold() or no fold would run again.
bool ChannelInbox::fold_due_locked() {
    if (folding_ || closed_ || !path_ || journal_bytes_ < fold_at_) return false;
    folding_ = true;
    return true;
}

void ChannelInbox::start_fold() { runtime::spawn(fold(shared_from_this()), "im-buffer-fold"); }

// Holds write_lock_ to the end, which keeps close() from writing its snapshot while this older one
// is still under way. journal_lock_ is held only while the journal is moved aside, so new lines
// can be written during the slow snapshot.
awaitable<void> ChannelInbox::fold(std::shared_ptr<ChannelInbox> self) {
    auto guard = co_await self->write_lock_.lock();
    std::filesystem::path path;
    {
        // The lines so far become the old journal, the next ones start a fresh one: the whole
        // write below covers everything the old one holds (and the lines still to be written,
        // which read again over it change nothing). An old journal left by a fold that failed
        // stays as it is; the write covers both, and the next fold moves this one.
        auto journal_guard = co_await self->journal_lock_.lock();
        {
            std::lock_guard lock(self->mutex_);
            if (self->closed_) {
                self->folding_ = false;
                co_return;
            }
            path = *self->path_;
        }
        const bool turned = co_await runtime::blocking([&] {
            if (self->journal_fd_ >= 0) ::close(self->journal_fd_);
            // Forces the writer to open the journal by name on its next batch; the old descriptor
            // would keep appending to the file that was moved aside.
            self->journal_fd_ = -1;
            const auto journal = MessageBuffer::journal_path(path);
            // A link fails if the old journal already exists, where a rename would replace it and
            // lose lines that no snapshot covers yet.
            if (::link(journal.c_str(), MessageBuffer::old_journal_path(path).c_str()) != 0) return false;
            ::unlink(journal.c_str());
            return true;
        });
        if (turned) {
            std::lock_guard lock(self->mutex_);
            self->journal_bytes_ = 0;
        }
    }
    MessageBufferData data;
    {
        std::lock_guard lock(self->mutex_);
        // Copied after the journal was turned, so it contains each change the old journal holds.
        // Taken earlier, it could miss a line that is deleted with that journal.
        data = self->buffer_.snapshot();
    }
    const bool saved = co_await runtime::blocking([&] {
        auto written = MessageBuffer::write_snapshot(path, data);
        std::error_code ec;
        // The old journal goes only once the snapshot is written; until then its lines are still
        // needed to rebuild the buffer.
        if (written) std::filesystem::remove(MessageBuffer::old_journal_path(path), ec);
        else unified_log(LogLevel::Warn, "[im] Failed to persist buffer: " + written.error());
        return written.has_value();
    });
    std::lock_guard lock(self->mutex_);
    self->folding_ = false;
    // After a failure the journal must grow by another kFoldJournalBytes before the next try, so a
    // failing disk does not cause a whole write after each batch.
    self->fold_at_ = saved ? kFoldJournalBytes : self->journal_bytes_ + kFoldJournalBytes;
}

// Needs path_ to be set. Retries each second until the files are stored or the inbox is closed,
// and false means closed. The warning is logged once per run of failures.
awaitable<bool> ChannelInbox::store_files(ImMessage& message) {
    for (;;) {
        auto stored = co_await runtime::blocking([&] { return MessageBuffer::store_files(*path_, message); });
        {
            std::lock_guard lock(mutex_);
            if (stored) {
                warned_files_ = false;
                co_return true;
            }
            if (!warned_files_) unified_log(LogLevel::Warn, "[im] Failed to persist buffer: " + stored.error());
            warned_files_ = true;
            if (closed_) co_return false;
        }
        co_await runtime::sleep_for(kFailedWriteRetry);
    }
}

// Call with mutex_ held whenever room may have appeared. Only the first in line is woken, since no
// other could take the place; after the stop all are woken so that they can give up.
void ChannelInbox::wake_room_locked() {
    if (closed_) {
        for (auto& waiter : room_line_) waiter.bell.cancel();
        return;
    }
    if (!room_line_.empty() && buffer_.size() < MessageBuffer::kCapacity) room_line_.front().bell.cancel();
}

// A free place alone is not enough: with tickets 4 and 5 in line, only 4 may take it, and a
// newcomer without a ticket must join behind 5.
bool ChannelInbox::may_take_room_locked(const std::optional<std::uint64_t>& ticket) const {
    if (buffer_.size() >= MessageBuffer::kCapacity) return false;
    return room_line_.empty() || (ticket && room_line_.front().ticket == *ticket);
}

// Wakes the new first in line, because more than one place may be free and each wake-up reaches
// one waiter only. Without a ticket there is nothing to leave.
void ChannelInbox::leave_line_locked(const std::optional<std::uint64_t>& ticket) {
    if (!ticket) return;
    std::erase_if(room_line_, [&](const RoomWaiter& waiter) { return waiter.ticket == *ticket; });
    wake_room_locked();
}

// Records without queueing: the null pointer tells take_in() to leave the message with the caller.
awaitable<ChannelInbox::Intake> ChannelInbox::record(ImMessage& message) { co_return co_await take_in(message, nullptr); }

// Takes one message into the buffer, waiting for room if need be. With `queued` set it also sends
// the message on and reports the queue's answer there. Recorded is returned only after the journal
// line is written, so a caller may then confirm the message to its platform.
awaitable<ChannelInbox::Intake> ChannelInbox::take_in(ImMessage& message, bool* queued) {
    if (message.request_id.empty()) message.request_id = uuid_v4();
    if (is_request_scoped(message)) {
        // Its dispatch answers for it, not the file.
        if (queued) *queued = co_await queue_->send(std::move(message));
        co_return Intake::Recorded;
    }
    const std::string key = session_key_of(message);
    // The files first, so a line never names one that is not there.
    const bool stores_files = path_ && !message.attachments.empty();
    if (stores_files) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) co_return Intake::Closed;
            // Spares a duplicate the file writes. The check is made again in the loop, because the
            // lock is let go while files are stored and the same message may arrive meanwhile.
            if (buffer_.holds(message)) co_return Intake::AlreadyHeld;
        }
        if (!co_await store_files(message)) co_return Intake::Closed;
    }
    // Its place in the line for room, once it had to wait; it keeps it through its retries.
    std::optional<std::uint64_t> ticket;
    std::chrono::seconds retry_after(kFullRetrySeconds);
    for (;;) {
        runtime::CancellationToken room;
        std::optional<Intake> intake;
        Queued lines;
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                intake = Intake::Closed;
            } else if (buffer_.holds(message)) {
                intake = Intake::AlreadyHeld;
            } else if (may_take_room_locked(ticket)) {
                // Recording and queueing the line share one locked step, so no other change can
                // come between the two and alter the journal's order.
                buffer_.record(message, key);
                lines = queue_lines_locked();
                intake = Intake::Recorded;
                warned_full_ = false;
            } else {
                if (!ticket) {
                    ticket = next_ticket_++;
                    room_line_.push_back(RoomWaiter{*ticket, room});
                    unified_log(LogLevel::Debug, "[im-buffer] Message " + message.message_id + " of chat " +
                                                     message.chat_id + " waits for room, " +
                                                     std::to_string(room_line_.size()) + " in line");
                } else {
                    // The waiter keeps its ticket and place but gets this pass's bell, the one
                    // awaited below; a wake-up sent to the earlier bell would go unheard.
                    for (auto& waiter : room_line_)
                        if (waiter.ticket == *ticket) waiter.bell = room;
                }
                if (!warned_full_ && buffer_.size() >= MessageBuffer::kCapacity)
                    unified_log(LogLevel::Warn, "[im-buffer] Buffer full (" + std::to_string(MessageBuffer::kCapacity) +
                                                    " messages), holding the platform back until one is delivered");
                // Stays set until a message is recorded again, so a long full spell logs one
                // warning however many messages wait.
                warned_full_ = warned_full_ || buffer_.size() >= MessageBuffer::kCapacity;
            }
            // One queued by its caller keeps the first place until it is queued, so the next in
            // line never overtakes it.
            if (intake && (*intake != Intake::Recorded || !queued)) leave_line_locked(ticket);
        }
        if (!intake) {
            // No room within the time limit means deliveries may be stuck, so the oldest waiting
            // message is nudged. The wait then doubles up to its cap. Either way the loop checks
            // again under the lock.
            if (!co_await runtime::with_timeout(room.cancelled(), runtime::scaled(retry_after))) {
                co_await retry_oldest_waiting();
                retry_after = std::min(retry_after * 2, std::chrono::seconds(kLongestFullRetry));
            }
            continue;
        }
        if (*intake == Intake::Recorded) {
            if (lines.start_writer) start_writer();
            // Taken once its line is written; a stop before that took it only if its whole write did.
            if (lines.serial && !co_await written(lines.serial)) intake = Intake::Closed;
            if (queued && *intake == Intake::Recorded) *queued = co_await queue_->send(std::move(message));
            // The first place was kept through the write and the send, so it is given up here,
            // also when the write failed; otherwise the line would never move on.
            if (queued) {
                std::lock_guard lock(mutex_);
                leave_line_locked(ticket);
            }
        } else if (stores_files) {
            // Reached when the message was refused after its files were stored, for example
            // because a duplicate was recorded meanwhile. No line names these files, and the names
            // are cleared so that the message does not point at them.
            co_await remove_files(*path_, stored_names(message));
            for (auto& a : message.attachments) a.stored_name.clear();
        }
        co_return *intake;
    }
}

// The buffer picks the message under the lock; the sending happens after it is released, since it
// reads files and may take mutex_ again.
awaitable<void> ChannelInbox::retry_oldest_waiting() {
    std::optional<BufferedMessage> oldest;
    {
        std::lock_guard lock(mutex_);
        oldest = buffer_.send_oldest_waiting_again();
    }
    if (!oldest) co_return;
    unified_log(LogLevel::Info, "[im-buffer] Buffer full, sending the oldest undelivered message of chat " +
                                    oldest->chat_id + " again");
    co_await send_again(std::move(*oldest));
}

// Sends a copy marked as sent again, which makes claim() ask the buffer about it. If the queue
// does not take it, the copy is claimed back and deferred, so it waits for a later try; if the
// claim fails, it is left alone.
awaitable<void> ChannelInbox::send_again(BufferedMessage waiting) {
    ImMessage message = waiting.to_im_message();
    message.sent_again = true;
    co_await read_files(message);
    if (queue_->try_send(message) != runtime::TrySend::Sent && claim(message)) defer(message, waiting.session_key);
}

// A chat that already has a timer keeps it, so repeated deferrals do not push the resend back.
// True means the caller must call start_resend() after unlocking; a task already running is only
// woken to take the new time into account.
bool ChannelInbox::schedule_resend_locked(const std::string& session_key) {
    if (closed_ || resend_at_.contains(session_key)) return false;
    resend_at_.emplace(session_key, runtime::now() + std::chrono::seconds(kResendFirstSeconds));
    if (resending_) {
        resend_bell_.cancel();
        return false;
    }
    resending_ = true;
    return true;
}

void ChannelInbox::start_resend() { runtime::spawn(resend_waiting(weak_from_this()), "im-buffer-resend"); }

// One task serves the timers of all chats. It sleeps until the earliest one, then sends at most
// one message per due chat. It holds no strong pointer while sleeping, so it does not keep the
// inbox alive.
awaitable<void> ChannelInbox::resend_waiting(std::weak_ptr<ChannelInbox> weak) {
    for (;;) {
        std::vector<BufferedMessage> due;
        runtime::CancellationToken bell;
        runtime::Duration until_next{};
        {
            auto self = weak.lock();
            if (!self) co_return;
            std::lock_guard lock(self->mutex_);
            std::optional<runtime::Clock::time_point> next;
            const auto now = runtime::now();
            for (auto it = self->resend_at_.begin(); !self->closed_ && it != self->resend_at_.end();) {
                if (it->second <= now) {
                    if (!self->buffer_.first_waiting(it->first, std::string())) {
                        // Nothing of this chat waits any longer, so its timer goes; once no timers
                        // are left, the task ends.
                        it = self->resend_at_.erase(it);
                        continue;
                    }
                    // A copy still on its way (queued, or waiting for its chat's turn) goes first.
                    if (auto oldest = self->buffer_.send_oldest_waiting_again(it->first))
                        due.push_back(std::move(*oldest));
                    // Set again even if nothing was sent because a copy is still on its way, so
                    // the chat is looked at again later.
                    it->second = now + std::chrono::seconds(kResendEverySeconds);
                }
                if (!next || it->second < *next) next = it->second;
                ++it;
            }
            if (self->closed_ || !next) {
                self->resending_ = false;
                co_return;
            }
            // Published in the same locked step that worked out the sleep, so a timer added right
            // after it rings this bell and cuts the sleep short.
            self->resend_bell_ = bell;
            until_next = *next - now;
        }
        // After sending, the loop goes round without sleeping, because the time worked out above
        // is stale by then.
        if (due.empty()) {
            (void)co_await runtime::with_timeout(bell.cancelled(), runtime::scaled(until_next));
            continue;
        }
        auto self = weak.lock();
        if (!self) co_return;
        for (auto& waiting : due) {
            unified_log(LogLevel::Info,
                        "[im-buffer] Sending the oldest undelivered message of chat " + waiting.chat_id + " again");
            co_await self->send_again(std::move(waiting));
        }
    }
}

awaitable<void> ChannelInbox::read_files(ImMessage& message) const {
    if (!path_ || message.attachments.empty()) co_return;
    co_await runtime::blocking([&] { MessageBuffer::read_files(*path_, message); });
}

// A message that stands for several is merged in the buffer before it is queued, so the buffer
// knows the combined one by the time a reader gets it. The ids are cleared because the merge is
// done.
awaitable<bool> ChannelInbox::hand_on(ImMessage message) {
    if (!message.merged_request_ids.empty()) {
        merge(message);
        message.merged_request_ids.clear();
    }
    co_return co_await queue_->send(std::move(message));
}

// True lets the platform drop its copy. Without a path there is nothing to write and the event is
// accepted at once; after the stop it is refused.
awaitable<bool> ChannelInbox::record_group_event(GroupEvent& event) {
    if (!path_) co_return true;
    Queued lines;
    {
        std::lock_guard lock(mutex_);
        if (closed_) co_return false;
        buffer_.record_group_event(event);
        lines = queue_lines_locked();
    }
    if (lines.start_writer) start_writer();
    // The platform waits until the journal (or the stop's whole write) has it.
    co_return !lines.serial || co_await written(lines.serial);
}

// Does not wait for the line to be written. An empty id means there is no record to settle.
void ChannelInbox::settle_group_event(const std::string& record_id) {
    if (record_id.empty()) return;
    Queued lines;
    {
        std::lock_guard lock(mutex_);
        buffer_.settle_group_event(record_id);
        lines = queue_lines_locked();
    }
    if (lines.start_writer) start_writer();
}

// Hands over the events that requeue_all() collected and leaves the list empty, so a second call
// returns none of them again.
std::vector<GroupEvent> ChannelInbox::take_replayed_group_events() {
    std::lock_guard lock(mutex_);
    return std::exchange(replayed_events_, {});
}

// A message already held counts as accepted, though it is not queued a second time. False means
// the inbox is closed or the queue refused the message.
awaitable<bool> ChannelInbox::accept(ImMessage message) {
    bool queued = false;
    const auto intake = co_await take_in(message, &queued);
    if (intake == Intake::Closed) co_return false;
    if (intake == Intake::AlreadyHeld) co_return true;
    co_return queued;
}

void ChannelInbox::merge(const ImMessage& merged) {
    Queued lines;
    {
        std::lock_guard lock(mutex_);
        const std::size_t before = buffer_.size();
        buffer_.merge(merged, session_key_of(merged));
        lines = queue_lines_locked();
        // Merging can turn several buffered messages into one; room is announced only if the count
        // really fell.
        if (buffer_.size() < before) wake_room_locked();
    }
    if (lines.start_writer) start_writer();
}

void ChannelInbox::settle(const std::string& request_id) {
    Queued lines;
    {
        std::lock_guard lock(mutex_);
        const std::size_t before = buffer_.size();
        buffer_.settle(request_id);
        // An unchanged count means no message had this id, as on a second settle, so there is no
        // line to write and no room to give away.
        if (buffer_.size() == before) return;
        // A lost line only means a delivered message is sent again after a crash, under its id.
        lines = queue_lines_locked();
        wake_room_locked();
    }
    if (lines.start_writer) start_writer();
}

// Puts an undelivered message back to wait for its chat and sets the chat's timer in the same
// locked step. Both tasks are started only after the lock is released.
void ChannelInbox::defer(const ImMessage& message, const std::string& session_key) {
    if (is_request_scoped(message)) return;
    Queued lines;
    bool resend_now = false;
    {
        std::lock_guard lock(mutex_);
        buffer_.defer(message, session_key);
        lines = queue_lines_locked();
        resend_now = schedule_resend_locked(session_key);
    }
    if (lines.start_writer) start_writer();
    if (resend_now) start_resend();
}

// A delivery shows that the chat works again, so its old timer is dropped. If more messages wait,
// a new one starts with the short first delay instead of the longer repeat interval.
void ChannelInbox::delivered(const std::string& session_key) {
    bool resend_now = false;
    {
        std::lock_guard lock(mutex_);
        resend_at_.erase(session_key);
        if (buffer_.first_waiting(session_key, std::string())) resend_now = schedule_resend_locked(session_key);
    }
    if (resend_now) start_resend();
}

std::optional<ImMessage> ChannelInbox::take_waiting(const std::string& session_key, const std::string& before) {
    std::optional<BufferedMessage> taken;
    {
        std::lock_guard lock(mutex_);
        taken = buffer_.take_waiting(session_key, before);
    }
    if (!taken) return std::nullopt;
    return taken->to_im_message();
}

std::optional<std::string> ChannelInbox::first_waiting(const std::string& session_key, const std::string& before) const {
    std::lock_guard lock(mutex_);
    return buffer_.first_waiting(session_key, before);
}

// Only copies that were sent again need the buffer's word, since another path may have dealt with
// the same message meanwhile. Others pass at once without the lock.
bool ChannelInbox::claim(const ImMessage& message) {
    if (!message.sent_again) return true;
    std::lock_guard lock(mutex_);
    return buffer_.claim(message.request_id);
}

std::size_t ChannelInbox::size() const {
    std::lock_guard lock(mutex_);
    return buffer_.size();
}

std::size_t ChannelInbox::waiting() const {
    std::lock_guard lock(mutex_);
    return buffer_.waiting();
}

// Queues what the buffer kept and sets its group events aside for take_replayed_group_events().
// Files are read without the lock. The result counts only messages the queue took.
awaitable<std::size_t> ChannelInbox::requeue_all() {
    std::vector<ImMessage> held;
    {
        std::lock_guard lock(mutex_);
        for (const auto& each : buffer_.take_all()) held.push_back(each.to_im_message());
        const auto& events = buffer_.group_events();
        replayed_events_.assign(events.begin(), events.end());
    }
    if (path_ && std::any_of(held.begin(), held.end(), [](const ImMessage& m) { return !m.attachments.empty(); }))
        co_await runtime::blocking([&] {
            for (auto& m : held) MessageBuffer::read_files(*path_, m);
        });
    std::size_t queued = 0;
    for (auto& each : held) {
        if (trim_unicode(each.text).empty() && each.attachments.empty()) {
            unified_log(LogLevel::Warn, "[im-buffer] Dropping kept message " + each.message_id + " of chat " + each.chat_id +
                                            ": nothing of it is left to send, its files are gone");
            // Settled, not just skipped, so that the buffer and journal forget it and it does not
            // come back at the next start.
            settle(each.request_id);
            continue;
        }
        if (queue_->try_send(std::move(each)) == runtime::TrySend::Sent) ++queued;
    }
    if (queued) unified_log(LogLevel::Info, "[im] Queued " + std::to_string(queued) + " kept messages again");
    co_return queued;
}

// Takes both locks in the same order as fold(), so the two cannot deadlock. Once closed_ is set,
// later changes queue no journal lines, and the snapshot is taken in that same locked step.
awaitable<Result<void>> ChannelInbox::close() {
    // After a fold under way, if any, and the journal's write under way: the last word on the
    // file is this one.
    auto guard = co_await write_lock_.lock();
    auto journal_guard = co_await journal_lock_.lock();
    MessageBufferData data;
    std::optional<std::filesystem::path> path;
    std::uint64_t serial = 0;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        data = buffer_.snapshot();
        path = path_;
        serial = queued_changes_;
        // What waits for the writer is in the whole write below; its files stay for the next start.
        unwritten_.clear();
        releasing_.clear();
        wake_room_locked();
        resend_bell_.cancel();
    }
    Result<void> saved = ok();
    if (path || journal_fd_ >= 0)
        saved = co_await runtime::blocking([&]() -> Result<void> {
            if (journal_fd_ >= 0) ::close(journal_fd_);
            journal_fd_ = -1;
            if (!path) return ok();
            // The order matters: files first, then the snapshot that names them, and the journals
            // are cleared only if the snapshot was written. A failure on the way leaves the
            // journals for the next start.
            MessageBuffer::flush_files(*path, data);
            PM_TRY_VOID(MessageBuffer::write_snapshot(*path, data));
            MessageBuffer::clear_journals(*path);
            return ok();
        });
    std::lock_guard lock(mutex_);
    // Raised only on success: with 9 written and 12 queued, a waiter for 11 gets true if this
    // write worked and false if not.
    if (saved) written_changes_ = std::max(written_changes_, serial);
    // Set before the bells ring, so the woken waiters find a final answer and do not register
    // again for a write that will not come.
    close_finished_ = true;
    for (auto& [each, bell] : write_waiters_) bell.cancel();
    write_waiters_.clear();
    co_return saved;
}

} // namespace pm::im
