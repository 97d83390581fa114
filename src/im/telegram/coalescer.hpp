// im/telegram/coalescer.hpp: joins the pieces of a long pasted text. Telegram cuts a long paste
// into messages of about 4096 bytes with consecutive ids; those arriving close together in one
// chat become one inbound message again.
#pragma once
#include "im/model/messages.hpp"
#include "runtime/runtime.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pm::im::telegram {

class MessageCoalescer {
public:
    using TimePoint = runtime::Clock::time_point;
    static constexpr std::size_t kFragmentMinBytes = 4000;
    static constexpr std::size_t kMaxParts = 12;
    static constexpr std::size_t kMaxTotalBytes = 50000;

    MessageCoalescer(std::int64_t flush_idle_ms = 500, std::int64_t max_gap_ms = 1500)
        : flush_idle_ms_(flush_idle_ms), max_gap_ms_(max_gap_ms) {}

    // The messages ready now (0, 1 or 2; a flushed batch first). `now` is program time.
    std::vector<ImMessage> push(ImMessage message, TimePoint now);
    // The merged messages of the batches idle for flush_idle_ms or longer.
    std::vector<ImMessage> flush_expired(TimePoint now);
    // Removes the chat's batch and returns it as one message, under the first piece's request id
    // (the others' in its merged_request_ids).
    std::optional<ImMessage> flush_batch_to_msg(const std::string& chat_id);
    std::size_t pending_batches() const { return batches_.size(); }

private:
    struct PendingBatch {
        std::vector<std::string> parts;
        std::size_t total_len = 0;
        std::int64_t first_message_id = 0;
        std::int64_t last_message_id = 0;
        TimePoint last_fragment_at{};
        std::vector<std::string> later_request_ids;  // of the pieces after the first
        ImMessage first;  // chat, sender, platform, kind, flags and optional fields; text unused
    };

    std::int64_t flush_idle_ms_;
    std::int64_t max_gap_ms_;
    std::map<std::string, PendingBatch> batches_;
};

} // namespace pm::im::telegram
