#include "im/adapter/message_buffer.hpp"

#include "core/logger.hpp"
#include "core/utils/file_io.hpp"
#include "im/router/health.hpp"
#include "pm/json.hpp"
#include "runtime/runtime.hpp"

#include <ctime>
#include <system_error>

namespace pm::im {
namespace {

using core::LogLevel;
using core::unified_log;

constexpr std::size_t kGroupTextChars = 200;

std::string cut_chars(const std::string& text, std::size_t limit) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) == 0x80) continue;
        if (chars == limit) return text.substr(0, i) + "…";
        ++chars;
    }
    return text;
}

std::string local_stamp(const GroupHistoryEntry& e) {
    const auto shifted = e.time + e.utc_offset;
    const std::time_t t = std::chrono::system_clock::to_time_t(shifted);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &tm);
    return out;
}

} // namespace

void MessageBuffer::push(const ImMessage& message, const std::string& session_key) {
    if (messages_.size() >= kCapacity) {
        unified_log(LogLevel::Warn, "[im-buffer] Buffer full, dropping oldest message from chat " + messages_.front().chat_id);
        messages_.pop_front();
    }
    auto buffered = BufferedMessage::from_im_message(message, std::nullopt);
    buffered.session_key = session_key;
    messages_.push_back(std::move(buffered));
}

std::optional<BufferedMessage> MessageBuffer::pop_for_session(const std::string& session_key) {
    for (auto it = messages_.begin(); it != messages_.end(); ++it) {
        if (it->session_key != session_key) continue;
        auto out = std::move(*it);
        messages_.erase(it);
        return out;
    }
    return std::nullopt;
}

std::size_t MessageBuffer::len_for_session(const std::string& session_key) const {
    std::size_t n = 0;
    for (const auto& m : messages_) n += m.session_key == session_key ? 1 : 0;
    return n;
}

const BufferedMessage* MessageBuffer::first_for_session(const std::string& session_key) const {
    for (const auto& m : messages_)
        if (m.session_key == session_key) return &m;
    return nullptr;
}

Result<void> MessageBuffer::save_to_disk() const {
    if (!persist_path_) return {};
    MessageBufferData data;
    data.messages.assign(messages_.begin(), messages_.end());
    const std::string text = message_buffer_data_text(data);
    std::error_code ec;
    std::filesystem::create_directories(persist_path_->parent_path(), ec);
    if (ec) return Unexpected("Failed to create buffer dir: " + ec.message());
    auto written = write_file_replacing(*persist_path_, text, true);
    if (!written) return Unexpected("Failed to write buffer: " + written.error());
    unified_log(LogLevel::Debug, "[im-buffer] Persisted " + std::to_string(messages_.size()) + " messages to disk");
    return {};
}

MessageBuffer MessageBuffer::load_from_disk(const std::filesystem::path& path) {
    MessageBuffer buffer;
    buffer.persist_path_ = path;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) || ec) return buffer;
    auto text = core::utils::read_file_if_present(path);
    if (!text || !*text) {
        unified_log(LogLevel::Warn, "[im-buffer] Failed to read buffer file: " + (text ? std::string("vanished") : text.error()));
        return buffer;
    }
    auto parsed = parse_message_buffer_data(**text);
    if (!parsed) {
        unified_log(LogLevel::Warn, "[im-buffer] Failed to parse buffer file: " + parsed.error());
        return buffer;
    }
    unified_log(LogLevel::Info, "[im-buffer] Loaded " + std::to_string(parsed->messages.size()) + " buffered messages from disk");
    buffer.messages_.assign(std::make_move_iterator(parsed->messages.begin()), std::make_move_iterator(parsed->messages.end()));
    return buffer;
}

GroupHistoryEntry group_history_entry_now(std::string sender, std::string text) {
    const auto now = runtime::wall_now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return {std::move(sender), std::move(text), now, std::chrono::minutes(tm.tm_gmtoff / 60)};
}

void GroupHistoryBuffer::push(const std::string& key, GroupHistoryEntry entry) {
    if (!map_.contains(key) && map_.size() >= kMaxKeys) {
        auto stalest = map_.end();
        for (auto it = map_.begin(); it != map_.end(); ++it) {
            if (it->second.empty()) continue;
            if (stalest == map_.end() || it->second.back().time < stalest->second.back().time) stalest = it;
        }
        if (stalest != map_.end()) map_.erase(stalest);
    }
    auto& queue = map_[key];
    entry.text = cut_chars(entry.text, kGroupTextChars);
    queue.push_back(std::move(entry));
    while (queue.size() > kPerKey) queue.pop_front();
}

std::vector<GroupHistoryEntry> GroupHistoryBuffer::drain(const std::string& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return {};
    std::vector<GroupHistoryEntry> out(std::make_move_iterator(it->second.begin()), std::make_move_iterator(it->second.end()));
    map_.erase(it);
    return out;
}

std::optional<std::string> GroupHistoryBuffer::format_as_context(const std::vector<GroupHistoryEntry>& entries) {
    if (entries.empty()) return std::nullopt;
    std::string out = "[以下是上次回复后的群聊记录，仅供参考]";
    for (const auto& e : entries) out += "\n[from: " + e.sender + " " + local_stamp(e) + "] " + e.text;
    out += "\n[以下是当前消息，请回复]";
    return out;
}

} // namespace pm::im
