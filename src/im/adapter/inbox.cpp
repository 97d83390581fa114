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

bool is_request_scoped(const ImMessage& message) { return message.delivery_protocol && !message.request_id.empty(); }

constexpr auto kLongestFullRetry = std::chrono::seconds(300);
constexpr auto kFailedWriteRetry = std::chrono::seconds(1);

awaitable<void> remove_files(std::filesystem::path path, std::vector<std::string> names) {
    co_await runtime::blocking([&] { MessageBuffer::remove_files(path, names); });
}

std::vector<std::string> stored_names(const ImMessage& message) {
    std::vector<std::string> names;
    for (const auto& a : message.attachments)
        if (!a.stored_name.empty()) names.push_back(a.stored_name);
    return names;
}

} // namespace

ChannelInbox::ChannelInbox(MessageBuffer buffer, Queue queue, std::optional<std::string> agent_id)
    : queue_(std::move(queue)), agent_id_(std::move(agent_id)), buffer_(std::move(buffer)) {
    path_ = buffer_.persist_path();
}

ChannelInbox::ChannelInbox(Queue queue) : ChannelInbox(MessageBuffer{}, std::move(queue), std::nullopt) {}

ChannelInbox::~ChannelInbox() {
    if (journal_fd_ >= 0) ::close(journal_fd_);
    resend_bell_.cancel();
}

std::string ChannelInbox::session_key_of(const ImMessage& message) const {
    return im_session_key(agent_id_, message.platform, message.source_type, message.chat_id);
}

bool ChannelInbox::append_locked() {
    std::string lines = buffer_.take_journal();
    if (lines.empty() || !path_ || closed_) return true;
    auto failed = [&](const std::string& why) {
        if (!warned_journal_) unified_log(LogLevel::Warn, "[im] Failed to persist buffer: " + why);
        warned_journal_ = true;
        return false;
    };
    if (journal_fd_ < 0) {
        const auto journal = MessageBuffer::journal_path(*path_);
        std::error_code ec;
        std::filesystem::create_directories(journal.parent_path(), ec);
        journal_fd_ = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (journal_fd_ < 0) return failed(core::utils::os_error_text(errno));
        struct stat st {};
        journal_bytes_ = ::fstat(journal_fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    }
    if (auto written = core::utils::write_all(journal_fd_, lines); !written) {
        // A piece of a line would spoil the next one.
        (void)::ftruncate(journal_fd_, static_cast<off_t>(journal_bytes_));
        return failed(written.error());
    }
    journal_bytes_ += lines.size();
    warned_journal_ = false;
    return true;
}

bool ChannelInbox::fold_due_locked() {
    if (folding_ || closed_ || !path_ || journal_bytes_ < fold_at_) return false;
    folding_ = true;
    return true;
}

void ChannelInbox::start_fold() { runtime::spawn(fold(shared_from_this()), "im-buffer-fold"); }

awaitable<void> ChannelInbox::fold(std::shared_ptr<ChannelInbox> self) {
    auto guard = co_await self->write_lock_.lock();
    co_await runtime::blocking([&self] {
        MessageBufferData data;
        std::filesystem::path path;
        {
            std::lock_guard lock(self->mutex_);
            if (self->closed_) {
                self->folding_ = false;
                return;
            }
            path = *self->path_;
            // The lines so far become the old journal, the next ones start a fresh one: the whole
            // write below covers everything the old one holds. An old journal left by a fold that
            // failed stays as it is; the write covers both, and the next fold moves this one.
            if (self->journal_fd_ >= 0) ::close(self->journal_fd_);
            self->journal_fd_ = -1;
            const auto journal = MessageBuffer::journal_path(path);
            if (::link(journal.c_str(), MessageBuffer::old_journal_path(path).c_str()) == 0) {
                ::unlink(journal.c_str());
                self->journal_bytes_ = 0;
            }
            data = self->buffer_.snapshot();
        }
        auto saved = MessageBuffer::write_snapshot(path, data, false);
        std::error_code ec;
        if (saved) std::filesystem::remove(MessageBuffer::old_journal_path(path), ec);
        else unified_log(LogLevel::Warn, "[im] Failed to persist buffer: " + saved.error());
        std::lock_guard lock(self->mutex_);
        self->folding_ = false;
        self->fold_at_ = saved ? kFoldJournalBytes : self->journal_bytes_ + kFoldJournalBytes;
    });
}

void ChannelInbox::remove_released_locked(bool written) {
    auto names = buffer_.take_released();
    // A line that did not reach the journal leaves the message named on disk; the next start
    // removes what no message names by then.
    if (names.empty() || !written || closed_ || !path_) return;
    runtime::spawn(remove_files(*path_, std::move(names)), "im-buffer-files");
}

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

void ChannelInbox::wake_room_locked() {
    for (auto& waiter : room_waiters_) waiter.cancel();
    room_waiters_.clear();
}

awaitable<ChannelInbox::Intake> ChannelInbox::record(ImMessage& message) {
    if (message.request_id.empty()) message.request_id = uuid_v4();
    if (is_request_scoped(message)) co_return Intake::Recorded;  // its dispatch answers for it, not the file
    const std::string key = session_key_of(message);
    // The files first, so a line never names one that is not there.
    const bool stores_files = path_ && !message.attachments.empty();
    if (stores_files) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) co_return Intake::Closed;
            if (buffer_.holds(message)) co_return Intake::AlreadyHeld;
        }
        if (!co_await store_files(message)) co_return Intake::Closed;
    }
    std::chrono::seconds retry_after(kFullRetrySeconds);
    for (;;) {
        runtime::CancellationToken room;
        std::optional<Intake> intake;
        bool fold_now = false;
        bool unwritten = false;
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                intake = Intake::Closed;
            } else if (buffer_.holds(message)) {
                intake = Intake::AlreadyHeld;
            } else if (buffer_.size() < MessageBuffer::kCapacity) {
                buffer_.record(message, key);
                if (append_locked()) {
                    intake = Intake::Recorded;
                    fold_now = fold_due_locked();
                } else {
                    // Not held after all: the platform waits until the journal takes it.
                    buffer_.settle(message.request_id);
                    (void)buffer_.take_journal();
                    unwritten = true;
                }
                warned_full_ = false;
            } else {
                room_waiters_.push_back(room);
                if (!warned_full_)
                    unified_log(LogLevel::Warn, "[im-buffer] Buffer full (" + std::to_string(MessageBuffer::kCapacity) +
                                                    " messages), holding the platform back until one is delivered");
                warned_full_ = true;
            }
        }
        if (intake) {
            if (fold_now) start_fold();
            if (stores_files && *intake != Intake::Recorded) {
                co_await remove_files(*path_, stored_names(message));
                for (auto& a : message.attachments) a.stored_name.clear();
            }
            co_return *intake;
        }
        if (unwritten) {
            co_await runtime::sleep_for(kFailedWriteRetry);
            continue;
        }
        if (!co_await runtime::with_timeout(room.cancelled(), runtime::scaled(retry_after))) {
            co_await retry_oldest_waiting();
            retry_after = std::min(retry_after * 2, std::chrono::seconds(kLongestFullRetry));
        }
    }
}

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

awaitable<void> ChannelInbox::send_again(BufferedMessage waiting) {
    ImMessage message = waiting.to_im_message();
    message.sent_again = true;
    co_await read_files(message);
    if (queue_->try_send(message) != runtime::TrySend::Sent && claim(message)) defer(message, waiting.session_key);
}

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
                        it = self->resend_at_.erase(it);
                        continue;
                    }
                    // A copy still on its way (queued, or waiting for its chat's turn) goes first.
                    if (auto oldest = self->buffer_.send_oldest_waiting_again(it->first))
                        due.push_back(std::move(*oldest));
                    it->second = now + std::chrono::seconds(kResendEverySeconds);
                }
                if (!next || it->second < *next) next = it->second;
                ++it;
            }
            if (self->closed_ || !next) {
                self->resending_ = false;
                co_return;
            }
            self->resend_bell_ = bell;
            until_next = *next - now;
        }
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

awaitable<bool> ChannelInbox::hand_on(ImMessage message) {
    if (!message.merged_request_ids.empty()) {
        merge(message);
        message.merged_request_ids.clear();
    }
    co_return co_await queue_->send(std::move(message));
}

awaitable<bool> ChannelInbox::record_group_event(GroupEvent& event) {
    if (!path_) co_return true;
    for (;;) {
        bool fold_now = false;
        {
            std::lock_guard lock(mutex_);
            if (closed_) co_return false;
            buffer_.record_group_event(event);
            if (append_locked()) {
                fold_now = fold_due_locked();
            } else {
                // Not held after all: the platform waits until the journal takes it.
                buffer_.settle_group_event(event.record_id);
                (void)buffer_.take_journal();
                event.record_id.clear();
            }
        }
        if (fold_now) start_fold();
        if (!event.record_id.empty()) co_return true;
        co_await runtime::sleep_for(kFailedWriteRetry);
    }
}

void ChannelInbox::settle_group_event(const std::string& record_id) {
    if (record_id.empty()) return;
    bool fold_now = false;
    {
        std::lock_guard lock(mutex_);
        buffer_.settle_group_event(record_id);
        (void)append_locked();
        fold_now = fold_due_locked();
    }
    if (fold_now) start_fold();
}

std::vector<GroupEvent> ChannelInbox::take_replayed_group_events() {
    std::lock_guard lock(mutex_);
    return std::exchange(replayed_events_, {});
}

awaitable<bool> ChannelInbox::accept(ImMessage message) {
    const auto intake = co_await record(message);
    if (intake == Intake::Closed) co_return false;
    if (intake == Intake::AlreadyHeld) co_return true;
    co_return co_await queue_->send(std::move(message));
}

void ChannelInbox::merge(const ImMessage& merged) {
    bool fold_now = false;
    {
        std::lock_guard lock(mutex_);
        const std::size_t before = buffer_.size();
        buffer_.merge(merged, session_key_of(merged));
        remove_released_locked(append_locked());
        fold_now = fold_due_locked();
        if (buffer_.size() < before) wake_room_locked();
    }
    if (fold_now) start_fold();
}

void ChannelInbox::settle(const std::string& request_id) {
    bool fold_now = false;
    {
        std::lock_guard lock(mutex_);
        const std::size_t before = buffer_.size();
        buffer_.settle(request_id);
        if (buffer_.size() == before) return;
        // A lost line only means a delivered message is sent again after a crash, under its id.
        remove_released_locked(append_locked());
        fold_now = fold_due_locked();
        wake_room_locked();
    }
    if (fold_now) start_fold();
}

void ChannelInbox::defer(const ImMessage& message, const std::string& session_key) {
    if (is_request_scoped(message)) return;
    bool fold_now = false;
    bool resend_now = false;
    {
        std::lock_guard lock(mutex_);
        buffer_.defer(message, session_key);
        remove_released_locked(append_locked());
        fold_now = fold_due_locked();
        resend_now = schedule_resend_locked(session_key);
    }
    if (fold_now) start_fold();
    if (resend_now) start_resend();
}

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
            settle(each.request_id);
            continue;
        }
        if (queue_->try_send(std::move(each)) == runtime::TrySend::Sent) ++queued;
    }
    if (queued) unified_log(LogLevel::Info, "[im] Queued " + std::to_string(queued) + " kept messages again");
    co_return queued;
}

awaitable<Result<void>> ChannelInbox::close() {
    // After a fold under way, if any: the last word on the file is this one.
    auto guard = co_await write_lock_.lock();
    MessageBufferData data;
    std::optional<std::filesystem::path> path;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        data = buffer_.snapshot();
        path = path_;
        if (journal_fd_ >= 0) ::close(journal_fd_);
        journal_fd_ = -1;
        wake_room_locked();
        resend_bell_.cancel();
    }
    if (!path) co_return ok();
    co_return co_await runtime::blocking([&path, &data]() -> Result<void> {
        MessageBuffer::flush_files(*path, data);
        PM_TRY_VOID(MessageBuffer::write_snapshot(*path, data, true));
        MessageBuffer::clear_journals(*path);
        return ok();
    });
}

} // namespace pm::im
