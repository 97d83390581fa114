/*
 * Holds long texts per chat and joins directly following ones, with a newline between them, into
 * one message. push either adds a piece to the chat's batch, or flushes that batch and then passes
 * a short message through or starts a new batch with a long one. flush_expired releases batches
 * that have gone quiet, and both use flush_batch_to_msg, which removes the batch and builds the
 * message. Nothing here locks batches_, so calls must not overlap; listen_loop makes its calls
 * under coalescer_mutex_.
 */
#include "im/telegram/coalescer.hpp"

#include <charconv>

namespace pm::im::telegram {

namespace {

// A signed decimal with an optional sign, as message ids come; 0 when it is none.
std::int64_t coalescer_message_id(const std::string& text) {
    std::string_view digits = text;
    // from_chars takes a minus but no plus sign.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return 0;
    return value;
}

// Rounds toward zero: 1499.9 ms counts as 1499 and still passes a limit of 1500.
std::int64_t whole_millis(runtime::Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

} // namespace

std::vector<ImMessage> MessageCoalescer::push(ImMessage message, TimePoint now) {
    std::vector<ImMessage> ready;
    const std::size_t length = message.text.size();
    const std::int64_t id = coalescer_message_id(message.message_id);
    if (auto it = batches_.find(message.chat_id); it != batches_.end()) {
        auto& batch = it->second;
        // With id 100 held, only 101 can follow, and it needs 4000 bytes or more. The batch may
        // reach 12 parts but its total stays below 50000 bytes, joining newlines not counted: 12
        // pieces of 4096 give 49152 and are stopped by the part count, not the size.
        bool continues = length >= kFragmentMinBytes && id == batch.last_message_id + 1 &&
                         whole_millis(now - batch.last_fragment_at) < max_gap_ms_ &&
                         batch.parts.size() <= kMaxParts - 1 && batch.total_len + length < kMaxTotalBytes;
        if (continues) {
            batch.parts.push_back(std::move(message.text));
            if (!message.request_id.empty()) batch.later_request_ids.push_back(std::move(message.request_id));
            batch.total_len += length;
            batch.last_message_id = id;
            batch.last_fragment_at = now;
            batch.first.is_mention = batch.first.is_mention || message.is_mention;
            batch.first.reply_to_bot = batch.first.reply_to_bot || message.reply_to_bot;
            if (!batch.first.hint_group_name) batch.first.hint_group_name = std::move(message.hint_group_name);
            if (!batch.first.reply_to_body) batch.first.reply_to_body = std::move(message.reply_to_body);
            if (!batch.first.group_system_prompt) batch.first.group_system_prompt = std::move(message.group_system_prompt);
            return ready;
        }
        if (auto merged = flush_batch_to_msg(message.chat_id)) ready.push_back(std::move(*merged));
    }
    if (length < kFragmentMinBytes) {
        ready.push_back(std::move(message));
        return ready;
    }
    PendingBatch batch;
    batch.parts.push_back(std::move(message.text));
    batch.total_len = length;
    batch.first_message_id = id;
    batch.last_message_id = id;
    batch.last_fragment_at = now;
    message.text.clear();
    message.attachments.clear();
    batch.first = std::move(message);
    std::string chat = batch.first.chat_id;
    // emplace would leave an existing entry untouched; the flush above has already removed any.
    batches_.emplace(std::move(chat), std::move(batch));
    return ready;
}

std::vector<ImMessage> MessageCoalescer::flush_expired(TimePoint now) {
    // Keys are gathered first, because flushing erases from the map being walked.
    std::vector<std::string> expired;
    for (const auto& [chat, batch] : batches_) {
        if (whole_millis(now - batch.last_fragment_at) >= flush_idle_ms_) expired.push_back(chat);
    }
    std::vector<ImMessage> out;
    for (const auto& chat : expired) {
        if (auto merged = flush_batch_to_msg(chat)) out.push_back(std::move(*merged));
    }
    return out;
}

std::optional<ImMessage> MessageCoalescer::flush_batch_to_msg(const std::string& chat_id) {
    auto it = batches_.find(chat_id);
    if (it == batches_.end()) return std::nullopt;
    PendingBatch batch = std::move(it->second);
    batches_.erase(it);
    ImMessage merged = std::move(batch.first);
    // Carries the last piece's id, though the sender and chat come from the first.
    merged.message_id = std::to_string(batch.last_message_id);
    merged.text.clear();
    for (std::size_t i = 0; i < batch.parts.size(); ++i) {
        if (i) merged.text += '\n';
        merged.text += batch.parts[i];
    }
    merged.timestamp = runtime::wall_now();
    merged.attachments.clear();
    merged.account_id.reset();
    merged.media_group_id.reset();
    merged.merged_request_ids = std::move(batch.later_request_ids);
    return merged;
}

} // namespace pm::im::telegram
