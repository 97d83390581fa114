#include "im/adapter/inbox.hpp"

#include "core/logger.hpp"
#include "im/adapter/message_text.hpp"
#include "pm/ids.hpp"

#include <algorithm>
#include <chrono>

namespace pm::im {

using core::LogLevel;
using core::unified_log;

namespace {

bool is_request_scoped(const ImMessage& message) { return message.delivery_protocol && !message.request_id.empty(); }

constexpr auto kLongestFullRetry = std::chrono::seconds(300);
constexpr auto kFailedWriteRetry = std::chrono::seconds(1);

} // namespace

ChannelInbox::ChannelInbox(MessageBuffer buffer, Queue queue, std::optional<std::string> agent_id)
    : queue_(std::move(queue)), agent_id_(std::move(agent_id)), buffer_(std::move(buffer)) {
    persistent_ = buffer_.persist_path().has_value();
}

ChannelInbox::ChannelInbox(Queue queue) : ChannelInbox(MessageBuffer{}, std::move(queue), std::nullopt) {}

std::string ChannelInbox::session_key_of(const ImMessage& message) const {
    return im_session_key(agent_id_, message.platform, message.source_type, message.chat_id);
}

bool ChannelInbox::changed_locked() {
    ++changed_;
    if (!persistent_ || closed_) {
        written_ = changed_;
        wake_written_locked();
        return false;
    }
    if (writing_) return false;
    writing_ = true;
    return true;
}

void ChannelInbox::start_writer() {
    // Outside the lock: the task may start on this very thread.
    runtime::spawn(write_loop(shared_from_this()), "im-buffer-write");
}

void ChannelInbox::wake_room_locked() {
    for (auto& waiter : room_waiters_) waiter.cancel();
    room_waiters_.clear();
}

void ChannelInbox::wake_written_locked() {
    std::erase_if(written_waiters_, [this](const auto& waiter) {
        if (waiter.first > written_ && !closed_) return false;
        waiter.second.cancel();
        return true;
    });
}

awaitable<void> ChannelInbox::write_loop(std::shared_ptr<ChannelInbox> self) {
    bool failing = false;
    for (;;) {
        auto guard = co_await self->write_lock_.lock();
        MessageBufferData data;
        std::uint64_t generation = 0;
        std::filesystem::path path;
        {
            std::lock_guard lock(self->mutex_);
            if (self->closed_ || self->written_ >= self->changed_) {
                self->writing_ = false;
                break;
            }
            data = self->buffer_.snapshot();
            generation = self->changed_;
            path = *self->buffer_.persist_path();
        }
        auto saved = co_await runtime::blocking(
            [&path, &data] { return MessageBuffer::write_snapshot(path, data, false); });
        guard.unlock();
        if (!saved) {
            // What is not on disk is not confirmed: the platform waits, the write is tried again.
            if (!failing) unified_log(LogLevel::Warn, "[im] Failed to persist buffer: " + saved.error());
            failing = true;
            co_await runtime::sleep_for(kFailedWriteRetry);
            continue;
        }
        failing = false;
        std::lock_guard lock(self->mutex_);
        self->written_ = std::max(self->written_, generation);
        self->wake_written_locked();
    }
}

awaitable<ChannelInbox::Intake> ChannelInbox::record(ImMessage& message) {
    if (message.request_id.empty()) message.request_id = uuid_v4();
    if (is_request_scoped(message)) co_return Intake::Recorded;  // its dispatch answers for it, not the file
    const std::string key = session_key_of(message);
    std::chrono::seconds retry_after(kFullRetrySeconds);
    for (;;) {
        runtime::CancellationToken room;
        std::optional<Intake> intake;
        bool start = false;
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                intake = Intake::Closed;
            } else if (buffer_.holds(message)) {
                intake = Intake::AlreadyHeld;
            } else if (buffer_.size() < MessageBuffer::kCapacity) {
                buffer_.record(message, key);
                intake = Intake::Recorded;
                start = changed_locked();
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
            if (start) start_writer();
            co_return *intake;
        }
        if (!co_await runtime::with_timeout(room.cancelled(), runtime::scaled(retry_after))) {
            retry_oldest_waiting();
            retry_after = std::min(retry_after * 2, std::chrono::seconds(kLongestFullRetry));
        }
    }
}

void ChannelInbox::retry_oldest_waiting() {
    std::optional<BufferedMessage> oldest;
    {
        std::lock_guard lock(mutex_);
        oldest = buffer_.take_oldest_waiting();
    }
    if (!oldest) return;
    unified_log(LogLevel::Info, "[im-buffer] Buffer full, sending the oldest undelivered message of chat " +
                                    oldest->chat_id + " again");
    ImMessage message = oldest->to_im_message();
    if (queue_->try_send(message) != runtime::TrySend::Sent) {
        std::lock_guard lock(mutex_);
        buffer_.defer(message, oldest->session_key);
    }
}

awaitable<bool> ChannelInbox::hand_on(ImMessage message) {
    if (!message.merged_request_ids.empty()) {
        merge(message);
        message.merged_request_ids.clear();
    }
    co_return co_await queue_->send(std::move(message));
}

awaitable<bool> ChannelInbox::accept(ImMessage message) {
    const auto intake = co_await record(message);
    if (intake == Intake::Closed) co_return false;
    if (intake == Intake::AlreadyHeld) co_return true;
    co_return co_await queue_->send(std::move(message));
}

awaitable<bool> ChannelInbox::accept_durably(ImMessage message) {
    if (!co_await accept(std::move(message))) co_return false;
    co_await written();
    co_return true;
}

awaitable<void> ChannelInbox::written() {
    runtime::CancellationToken done;
    {
        std::lock_guard lock(mutex_);
        if (written_ >= changed_ || closed_) co_return;
        written_waiters_.emplace_back(changed_, done);
    }
    co_await done.cancelled();
}

void ChannelInbox::merge(const ImMessage& merged) {
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        const std::size_t before = buffer_.size();
        buffer_.merge(merged, session_key_of(merged));
        start = changed_locked();
        if (buffer_.size() < before) wake_room_locked();
    }
    if (start) start_writer();
}

void ChannelInbox::settle(const std::string& request_id) {
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        const std::size_t before = buffer_.size();
        buffer_.settle(request_id);
        if (buffer_.size() == before) return;
        start = changed_locked();
        wake_room_locked();
    }
    if (start) start_writer();
}

void ChannelInbox::defer(const ImMessage& message, const std::string& session_key) {
    if (is_request_scoped(message)) return;
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        buffer_.defer(message, session_key);
        start = changed_locked();
    }
    if (start) start_writer();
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

std::size_t ChannelInbox::size() const {
    std::lock_guard lock(mutex_);
    return buffer_.size();
}

std::size_t ChannelInbox::waiting() const {
    std::lock_guard lock(mutex_);
    return buffer_.waiting();
}

std::size_t ChannelInbox::requeue_all() {
    std::vector<BufferedMessage> held;
    {
        std::lock_guard lock(mutex_);
        held = buffer_.take_all();
    }
    std::size_t queued = 0;
    for (const auto& each : held) {
        // Its files were not kept: nothing of it is left to send.
        if (trim_unicode(each.text).empty()) {
            unified_log(LogLevel::Warn, "[im-buffer] Dropping kept message " + each.message_id + " of chat " + each.chat_id +
                                            ": it had only files, which the buffer does not keep");
            settle(each.request_id);
            continue;
        }
        ImMessage message = each.to_im_message();
        if (queue_->try_send(std::move(message)) == runtime::TrySend::Sent) ++queued;
    }
    if (queued) unified_log(LogLevel::Info, "[im] Queued " + std::to_string(queued) + " kept messages again");
    return queued;
}

awaitable<Result<void>> ChannelInbox::close() {
    // After the write under way, if any: the last word on the file is this one.
    auto guard = co_await write_lock_.lock();
    MessageBufferData data;
    std::optional<std::filesystem::path> path;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        data = buffer_.snapshot();
        path = buffer_.persist_path();
    }
    Result<void> saved = ok();
    if (path) saved = co_await runtime::blocking([&path, &data] { return MessageBuffer::write_snapshot(*path, data, true); });
    std::lock_guard lock(mutex_);
    wake_written_locked();
    wake_room_locked();
    co_return saved;
}

} // namespace pm::im
