// im/adapter/message_buffer.hpp: a channel's accepted inbound messages until the agent has them
// (kept in buffer.json; an undelivered one goes first with the chat's next turn) and the
// unanswered group messages passed to the agent as context when the bot is next addressed.
#pragma once
#include "im/model/messages.hpp"
#include "pm/result.hpp"

#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pm::im {

// What a channel accepted from its platform and has not yet handed to the agent, oldest first:
// messages on their way (queued, in an album, in a turn) and those a turn could not deliver,
// which wait for the chat's next turn. On disk they are buffer.json and, beside it, the journal
// of the changes since the file was last written whole ("buffer.journal", one JSON line each:
// {"add": message}, {"put": message} for a changed one, {"done": request id}, and for a group
// event {"group": event} and {"group_done": record id}; while the file is
// being rewritten, the lines before it wait in "buffer.journal.old"). A line is appended in
// microseconds where a rewrite takes a millisecond or more, so every change reaches the kernel at
// once and nothing confirmed to the platform is lost to an exit or a crash. The bytes of a held
// message's attachments lie in "buffer-files/" beside them, one file each (0600), written before
// the line that names them; a file goes once no held message names it. Not locked: ChannelInbox
// holds it behind its mutex.
class MessageBuffer {
public:
    static constexpr std::size_t kCapacity = kMessageBufferCap;

    // A message on its way, under its request id (which it must have). False, and nothing changes,
    // when the chat's message of that id is held already (the platform sent it again).
    bool record(const ImMessage& message, const std::string& session_key);
    // Whether the chat's message of that id is held.
    bool holds(const ImMessage& message) const;
    // Delivered, or refused for good: the message leaves.
    void settle(const std::string& request_id);
    // Not delivered: the message waits, in its place, with its text as the turn left it. One not
    // held is appended (given a request id when it has none), the oldest held giving way when the
    // buffer is full.
    void defer(const ImMessage& message, const std::string& session_key);
    // The chat's oldest waiting message, taken on its way again: one held before `before` (a
    // request id), or any when `before` is not held.
    std::optional<BufferedMessage> take_waiting(const std::string& session_key, const std::string& before);
    // The request id take_waiting would give, left waiting.
    std::optional<std::string> first_waiting(const std::string& session_key, const std::string& before) const;
    // The oldest waiting message of any chat not sent again yet, sent again now. It keeps waiting
    // in its place, so a turn of a later message of its chat still takes it along first; the
    // turn of the copy goes on only if it can claim it.
    std::optional<BufferedMessage> send_oldest_waiting_again();
    // The same for one chat: its oldest waiting message, unless a copy of that one is on its way.
    std::optional<BufferedMessage> send_oldest_waiting_again(const std::string& session_key);
    // True, and the message is on its way, when it still waits; false once a turn took it.
    bool claim(const std::string& request_id);
    // A joined message takes the place of its first part; the other parts leave.
    void merge(const ImMessage& merged, const std::string& session_key);
    // Everything held, oldest first, each now on its way (the start of a channel sends them again).
    std::vector<BufferedMessage> take_all();

    // A group event the platform is told about next, held under a fresh record id (set on
    // `event`) until the channel has handled it.
    void record_group_event(GroupEvent& event);
    void settle_group_event(const std::string& record_id);
    const std::deque<GroupEvent>& group_events() const { return group_events_; }

    // The journal lines of the changes since the last call.
    std::string take_journal() { return std::exchange(journal_, std::string()); }
    // The stored files that the changes since the last call left without a held message naming
    // them.
    std::vector<std::string> take_released();

    std::size_t size() const { return held_.size(); }
    std::size_t waiting() const;
    const std::optional<std::filesystem::path>& persist_path() const { return persist_path_; }
    MessageBufferData snapshot() const;
    // Through core's writer (a temporary sibling, flushed, renamed; 0600 in a 0700 folder), so a
    // crash never tears the file. The journals beside it are emptied then: the file says it all.
    Result<void> save_to_disk() const;
    static Result<void> write_snapshot(const std::filesystem::path& path, const MessageBufferData& data);
    // After a whole write of `path`: its journals go (emptied, never through a link).
    static void clear_journals(const std::filesystem::path& path);
    static std::filesystem::path journal_path(const std::filesystem::path& path);
    static std::filesystem::path old_journal_path(const std::filesystem::path& path);
    // The folder of the stored files beside `path`.
    static std::filesystem::path files_path(const std::filesystem::path& path);

    // ---- Stored files (blocking; the caller runs them off the event loops) ----
    // Each attachment's bytes into a new file of its own, named after the message's request id
    // and its place; on success every attachment has its stored name. On failure nothing is left
    // and no attachment has one.
    static Result<void> store_files(const std::filesystem::path& path, ImMessage& message);
    // The bytes of the message's stored attachments that have none yet; one whose file is gone is
    // dropped, with a warning.
    static void read_files(const std::filesystem::path& path, ImMessage& message);
    static void remove_files(const std::filesystem::path& path, const std::vector<std::string>& names);
    // Every file the messages name, and the folder, flushed to disk.
    static void flush_files(const std::filesystem::path& path, const MessageBufferData& data);
    // buffer.json, then the journals over it (a damaged line is skipped); a found journal is
    // folded into the file at once, else an empty one is made for the run (a file made while a
    // message waits for it slows that message and other writers of the disk). A message without
    // a request id (a file from before they were kept) gets a fresh one. Stored files that no
    // held message names (left by a crash between a file and its line, or a line and a removal)
    // are removed.
    // A buffer.json that cannot be read, or does not read as a buffer (torn, not JSON, no
    // "messages"), is never written over: it is kept aside as "buffer.json.corrupt-<UTC time>"
    // (a "-2", "-3", … after it when that name is taken), the whole records before its damage
    // are held again, and the stored files none of them names go beside it into
    // "buffer-files.corrupt-<the same>/" instead of being removed.
    static MessageBuffer load_from_disk(const std::filesystem::path& path);
    // The same without the fold: what the files hold now.
    static MessageBuffer read_from_disk(const std::filesystem::path& path);
    // The records of a damaged buffer.json text that come whole before its damage, in order.
    static MessageBufferData recover_whole_records(std::string_view text);
    // A channel gone for good: the number of messages its files held, which are removed with
    // them (buffer.json, its journals and "buffer-files/").
    static std::size_t remove_from_disk(const std::filesystem::path& path);

private:
    struct Held {
        BufferedMessage message;
        bool waiting = false;
        bool sent_again = false;  // a copy of the waiting message is on its way
    };
    std::deque<Held>::iterator find(const std::string& request_id);
    std::deque<Held>::const_iterator first_waiting_at(const std::string& session_key, const std::string& before) const;
    void journal_line(std::string_view kind, const BufferedMessage& message);
    void journal_done(const std::string& request_id);
    // The message leaves or changes: its stored files may no longer be named.
    void release(const BufferedMessage& message);
    bool names_file(const std::string& stored_name) const;
    // The stored files no held message names: removed, or moved into `keep_in` when given.
    void remove_unnamed_files(const std::optional<std::filesystem::path>& keep_in) const;
    // Why buffer.json did not read as a buffer, and how many of its messages came whole before
    // the damage.
    struct Damage {
        std::string why;
        std::size_t recovered = 0;
    };
    // What the files hold; `damage` (when given) is set when buffer.json itself did not read.
    static MessageBuffer read_files_of(const std::filesystem::path& path, bool quiet, std::optional<Damage>* damage);
    // False when the line does not read.
    bool apply_journal_line(std::string_view line);

    std::deque<Held> held_;
    std::deque<GroupEvent> group_events_;
    std::optional<std::filesystem::path> persist_path_;
    std::string journal_;
    std::vector<std::string> released_;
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
