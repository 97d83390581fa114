// im/adapter/message_buffer.hpp: a channel's undelivered inbound messages (replayed first by the
// next turn of the same chat, kept in buffer.json across restarts) and the unanswered group
// messages passed to the agent as context when the bot is next addressed.
#pragma once
#include "im/model/messages.hpp"
#include "pm/result.hpp"

#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace pm::im {

class MessageBuffer {
public:
    static constexpr std::size_t kCapacity = 100;

    void push(const ImMessage& message, const std::string& session_key);
    std::optional<BufferedMessage> pop_for_session(const std::string& session_key);
    std::size_t len_for_session(const std::string& session_key) const;
    // The message pop_for_session would give next, left in place.
    const BufferedMessage* first_for_session(const std::string& session_key) const;
    std::size_t size() const { return messages_.size(); }
    // Through a temporary sibling flushed to disk, then a rename: a crash never tears the file.
    Result<void> save_to_disk() const;
    static MessageBuffer load_from_disk(const std::filesystem::path& path);

private:
    std::deque<BufferedMessage> messages_;
    std::optional<std::filesystem::path> persist_path_;
};

struct GroupHistoryEntry {
    std::string sender;
    std::string text;
    std::chrono::system_clock::time_point time;
    std::chrono::minutes utc_offset{0};  // of the local time when recorded
};

class GroupHistoryBuffer {
public:
    static constexpr std::size_t kPerKey = 30;
    static constexpr std::size_t kMaxKeys = 500;

    void push(const std::string& session_key, GroupHistoryEntry entry);
    std::vector<GroupHistoryEntry> drain(const std::string& session_key);
    void clear(const std::string& session_key) { map_.erase(session_key); }
    std::size_t key_count() const { return map_.size(); }
    static std::optional<std::string> format_as_context(const std::vector<GroupHistoryEntry>& entries);

private:
    std::unordered_map<std::string, std::deque<GroupHistoryEntry>> map_;
};

// An entry stamped with the current local time.
GroupHistoryEntry group_history_entry_now(std::string sender, std::string text);

} // namespace pm::im
