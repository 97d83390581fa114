/*
 * Keeps a channel's undelivered messages and its group events in memory, and turns each change to
 * what is held into one line of journal text for the caller to write. Stored attachment names that
 * a change lets go are gathered beside those lines, so the files can be deleted after the line is
 * written. On loading, buffer.json is read first, then the old journal, then the current one, and
 * each message found counts as waiting. A whole write replaces buffer.json before the journals are
 * cleared, as their lines are needed until the new file is in place. Nothing here takes a lock, so
 * calls on one buffer must be kept apart by its owner.
 */
#include "im/adapter/message_buffer.hpp"

#include "core/logger.hpp"
#include "core/utils/file_io.hpp"
#include "pm/ids.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "pm/time_text.hpp"
#include "runtime/runtime.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace pm::im {
namespace {

using core::LogLevel;
using core::unified_log;

// Counted in UTF-8 characters, not bytes: 200 Chinese characters take 600 bytes and still fit.
constexpr std::size_t kGroupTextChars = 200;
constexpr std::chrono::seconds kLeftoverAge = std::chrono::minutes(5);

// Cuts before the character that would exceed the limit and adds an ellipsis, which is not
// counted. With limit 2, "aéb" has characters starting at bytes 0, 1 and 3; at byte 3 two are
// counted already, so bytes 0 to 2 are kept and the result is "aé…". A text of exactly the limit
// comes back unchanged.
std::string cut_chars(const std::string& text, std::size_t limit) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // A UTF-8 continuation byte has the top bits 10 and starts no character. Skipping it here
        // means a cut can only fall before a lead byte, never inside a character.
        if ((c & 0xC0) == 0x80) continue;
        if (chars == limit) return text.substr(0, i) + "…";
        ++chars;
    }
    return text;
}

// Adds the offset stored with the entry and formats the sum as if it were UTC, which gives the
// local clock time at arrival: 10:00:00 UTC with an offset of 480 minutes prints 18:00:00. A later
// change of the process's time zone does not alter it.
std::string local_stamp(const GroupHistoryEntry& e) {
    return utc_strftime(e.time + e.utc_offset, "%Y-%m-%d %H:%M:%S");
}

// Both paths end in the same suffix, so the damaged file and its attachments can be matched by
// name. The folder is only named here; remove_unnamed_files creates it once there is something to
// move.
struct KeptAside {
    std::filesystem::path file;   // the damaged buffer.json, under its new name
    std::filesystem::path files;  // where the stored files it alone named go
};

// The damaged file moved to "buffer.json.corrupt-<UTC time, milliseconds>", with "-2", "-3", …
// when a file of the same millisecond has the name.
Result<KeptAside> keep_aside(const std::filesystem::path& path) {
    const auto now = runtime::wall_now();
    // The second modulo keeps the result in 0 to 999 for a clock before 1970 too: -1 gives -1,
    // then 999, then 999.
    const auto millis = ((millis_since_epoch(now) % 1000) + 1000) % 1000;
    // A dot, three digits and the terminator need five bytes, which holds only while millis stays
    // within 0 to 999.
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(millis));
    const std::string stamp = utc_strftime(now, "%Y%m%dT%H%M%S") + fraction + "Z";
    // Starting from file_exists lets the loop make its first attempt. After that only a taken name
    // leads to another try; success returns at once, and another error ends the loop and is
    // reported. After 100 taken names the error reported is file_exists itself.
    std::error_code moved = std::make_error_code(std::errc::file_exists);
    for (int n = 1; n <= 100 && moved == std::errc::file_exists; ++n) {
        const std::string suffix = stamp + (n == 1 ? std::string() : "-" + std::to_string(n));
        KeptAside kept{path.parent_path() / (path.filename().string() + ".corrupt-" + suffix),
                       path.parent_path() / ("buffer-files.corrupt-" + suffix)};
        moved = core::utils::move_without_replacing(path, kept.file);
        if (!moved) return kept;
    }
    return Unexpected(core::utils::os_error_text(moved));
}

// Walks buffer.json's layout without building a document, so that each record between its
// brackets can be parsed on its own: a damage ends the walk, not what came before it.
class RecordScanner {
public:
    // Only a view is kept, so the text must outlive the scanner.
    explicit RecordScanner(std::string_view text) : text_(text) {}

    // The offset lets a caller note where a value starts, skip it, and cut out exactly its bytes
    // for the parser.
    std::size_t at() const { return at_; }
    void skip_space() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t'))
            ++at_;
    }
    // On a mismatch only white space has been passed and the character stays unread, so a caller
    // can try one after another, as with ']' and then ','.
    bool take(char c) {
        skip_space();
        if (at_ >= text_.size() || text_[at_] != c) return false;
        ++at_;
        return true;
    }
    // One whole value (its syntax is the parser's to judge); false when the text ends first.
    bool skip_value() {
        skip_space();
        if (at_ >= text_.size()) return false;
        if (text_[at_] == '"') return skip_string();
        // A number or a word such as true runs up to the next delimiter, which stays unread. If
        // the text ends first the answer is false, since the value may have been cut: a final "12"
        // could be the start of "123".
        if (text_[at_] != '{' && text_[at_] != '[') {
            while (at_ < text_.size() && std::string_view(",]} \n\r\t").find(text_[at_]) == std::string_view::npos) ++at_;
            return at_ < text_.size();
        }
        // Braces and brackets share one counter, as matching them is left to the parser. The first
        // character read is an opening one, so the counter is at least 1 before a closing one
        // lowers it.
        std::size_t depth = 0;
        while (at_ < text_.size()) {
            const char c = text_[at_];
            // Strings are passed as a whole so that brackets inside them do not count: in
            // {"a":"}"} the quoted brace is skipped and the last one brings the depth from 1 to 0.
            if (c == '"') {
                if (!skip_string()) return false;
                continue;
            }
            ++at_;
            if (c == '{' || c == '[') ++depth;
            else if ((c == '}' || c == ']') && --depth == 0) return true;
        }
        return false;
    }
    bool skip_string() {
        ++at_;  // the opening quote
        while (at_ < text_.size()) {
            const char c = text_[at_++];
            // The character after a backslash is passed unread, so an escaped quote does not end
            // the string. A backslash at the very end moves the offset past the text, and the loop
            // then ends with false.
            if (c == '\\') ++at_;
            else if (c == '"') return true;
        }
        return false;
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

} // namespace

// A message is the same one when platform, chat and message id all agree; the same id in another
// chat is another message. One without an id can't be recognized and is never taken for a
// duplicate.
bool MessageBuffer::holds(const ImMessage& message) const {
    if (message.message_id.empty()) return false;
    return std::any_of(held_.begin(), held_.end(), [&](const Held& h) {
        return h.message.message_id == message.message_id && h.message.chat_id == message.chat_id &&
               h.message.platform == message.platform;
    });
}

// Forms an object with a single key, closed by a newline, which is the shape apply_journal_line
// accepts. The kind is written without escaping, so it must be a plain word such as "add" or
// "put".
void MessageBuffer::journal_line(std::string_view kind, const BufferedMessage& message) {
    journal_ += "{\"";
    journal_ += kind;
    journal_ += "\":";
    journal_ += buffered_message_text(message);
    journal_ += "}\n";
}

// The id may be any text, so it goes in as a JSON string: a quote or a line break in it is escaped
// and can't split the journal line.
void MessageBuffer::journal_done(const std::string& request_id) {
    journal_ += "{\"done\":" + dump_compact(Json(request_id)) + "}\n";
}

// A duplicate changes nothing and leaves no line. Unlike defer, this does not look at the
// capacity, so the caller has to make sure of room first. The new message is held but not waiting,
// as it is on its way to a turn.
bool MessageBuffer::record(const ImMessage& message, const std::string& session_key) {
    if (holds(message)) return false;
    auto buffered = BufferedMessage::from_im_message(message, std::nullopt);
    buffered.session_key = session_key;
    // The line must be formed before the push, which moves the message's contents away.
    journal_line("add", buffered);
    held_.push_back(Held{std::move(buffered), false});
    return true;
}

// An empty id finds nothing, so messages without one are never mixed up. The iterator is good only
// until the deque next grows or shrinks.
std::deque<MessageBuffer::Held>::iterator MessageBuffer::find(const std::string& request_id) {
    if (request_id.empty()) return held_.end();
    return std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.message.request_id == request_id; });
}

// An unknown or empty id is ignored, so settling twice writes one line. The attachment names are
// taken before the erase, which destroys the message.
void MessageBuffer::settle(const std::string& request_id) {
    auto it = find(request_id);
    if (it == held_.end()) return;
    journal_done(request_id);
    release(it->message);
    held_.erase(it);
}

// Only notes the names and deletes nothing: the files must outlast the journal line that lets them
// go, and another held message may still name them.
void MessageBuffer::release(const BufferedMessage& message) {
    for (const auto& a : message.attachments) released_.push_back(a.stored_name);
}

bool MessageBuffer::names_file(const std::string& stored_name) const {
    return std::any_of(held_.begin(), held_.end(), [&](const Held& h) {
        return std::any_of(h.message.attachments.begin(), h.message.attachments.end(),
                           [&](const BufferedAttachment& a) { return a.stored_name == stored_name; });
    });
}

// Names still in use are sorted out here, not in release, because a change can let a name go and
// take it up again. When merge replaces parts with a joined message that carries the part's file,
// the name is released, is found in the joined message, and is left out. Once that message is
// settled too, it is released again and handed out then. Repeated names are given once.
std::vector<std::string> MessageBuffer::take_released() {
    if (released_.empty()) return {};
    std::vector<std::string> out;
    for (auto& name : released_)
        if (!names_file(name) && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
    released_.clear();
    return out;
}

// A message still held is updated in its place, so it keeps its position among the others; one no
// longer held goes to the end as a new entry. In both cases it ends up waiting.
void MessageBuffer::defer(const ImMessage& message, const std::string& session_key) {
    auto buffered = BufferedMessage::from_im_message(message, std::nullopt);
    buffered.session_key = session_key;
    if (auto it = find(message.request_id); it != held_.end()) {
        // The text may carry the references of files the turn saved.
        buffered.timestamp = it->message.timestamp;
        // With the first timestamp kept, an unchanged message compares equal and costs no journal
        // line. The waiting mark needs no line either, since loading marks each message as
        // waiting. The old names are released because the new version may lack some; those it
        // still has are left out by take_released.
        if (!(buffered == it->message)) {
            journal_line("put", buffered);
            release(it->message);
        }
        *it = Held{std::move(buffered), true};
        return;
    }
    // The entry at the front gives way, whether it is waiting or not. Its "done" line comes before
    // the "add" of the newcomer, so a replay of the journal drops the same one.
    if (held_.size() >= kCapacity) {
        unified_log(LogLevel::Warn, "[im-buffer] Buffer full, dropping oldest message from chat " + held_.front().message.chat_id);
        journal_done(held_.front().message.request_id);
        release(held_.front().message);
        held_.pop_front();
    }
    // Without an id the entry could not be found again to be settled, and apply_journal_line would
    // refuse its line at the next load.
    if (buffered.request_id.empty()) buffered.request_id = uuid_v4();
    journal_line("add", buffered);
    held_.push_back(Held{std::move(buffered), true});
}

// Searches from the oldest and stops on reaching `before`. With A waiting, B not waiting and C
// waiting in one chat, `before` B gives A, while `before` A gives none. If `before` is empty or
// not held, the whole deque is searched.
std::deque<MessageBuffer::Held>::const_iterator MessageBuffer::first_waiting_at(const std::string& session_key,
                                                                                const std::string& before) const {
    for (auto it = held_.begin(); it != held_.end(); ++it) {
        if (!before.empty() && it->message.request_id == before) break;
        if (it->waiting && it->message.session_key == session_key) return it;
    }
    return held_.end();
}

// The message leaves the waiting state but stays held, and no line is written: if the process ends
// before settle, the next load finds it again.
std::optional<BufferedMessage> MessageBuffer::take_waiting(const std::string& session_key, const std::string& before) {
    auto at = first_waiting_at(session_key, before);
    if (at == held_.end()) return std::nullopt;
    // The search gives a const iterator; its distance from the start gives the mutable one for the
    // same element.
    auto it = held_.begin() + (at - held_.cbegin());
    it->waiting = false;
    // A copy sent again earlier may still be queued. With `waiting` cleared its claim fails, so
    // the message is not handled twice.
    it->sent_again = false;
    return it->message;
}

std::optional<std::string> MessageBuffer::first_waiting(const std::string& session_key, const std::string& before) const {
    auto at = first_waiting_at(session_key, before);
    if (at == held_.end()) return std::nullopt;
    return at->message.request_id;
}

// Passes over messages that are out already, so calls in a row move on: with A and B waiting, the
// first gives A, the second B, the third none. The message stays waiting until claim or
// take_waiting takes it.
std::optional<BufferedMessage> MessageBuffer::send_oldest_waiting_again() {
    for (auto& h : held_) {
        if (!h.waiting || h.sent_again) continue;
        h.sent_again = true;
        return h.message;
    }
    return std::nullopt;
}

// Looks only at the chat's first waiting message. If that one is out already nothing is sent, not
// even a later one, so the chat's messages aren't resent past one another.
std::optional<BufferedMessage> MessageBuffer::send_oldest_waiting_again(const std::string& session_key) {
    auto at = first_waiting_at(session_key, std::string());
    if (at == held_.end() || at->sent_again) return std::nullopt;
    auto it = held_.begin() + (at - held_.cbegin());
    it->sent_again = true;
    return it->message;
}

// Succeeds once for each wait: the first caller clears the mark, and a second one, or one whose
// message was taken along or settled, gets false.
bool MessageBuffer::claim(const std::string& request_id) {
    auto it = find(request_id);
    if (it == held_.end() || !it->waiting) return false;
    it->waiting = false;
    it->sent_again = false;
    return true;
}

// The parts are settled first, and the joined message then replaces the entry that has its request
// id. That id must be held and must not be among the parts, or the search after the loop finds
// nothing and no "put" is written.
void MessageBuffer::merge(const ImMessage& merged, const std::string& session_key) {
    for (const auto& part : merged.merged_request_ids) settle(part);
    auto it = find(merged.request_id);
    if (it == held_.end()) return;
    auto buffered = BufferedMessage::from_im_message(merged, std::nullopt);
    buffered.session_key = session_key;
    journal_line("put", buffered);
    // The earlier version's names are let go before it is overwritten, as they could not be
    // learned afterwards; those the joined message still carries are kept by take_released.
    release(it->message);
    it->message = std::move(buffered);
}

// Gives copies in held order and keeps the originals, so each is still there to be settled or
// deferred. The waiting marks are cleared because the messages are about to be queued.
std::vector<BufferedMessage> MessageBuffer::take_all() {
    std::vector<BufferedMessage> out;
    out.reserve(held_.size());
    for (auto& h : held_) {
        h.waiting = false;
        out.push_back(h.message);
    }
    return out;
}

// The id is also set in the caller's event, because settle_group_event needs it to find the entry
// later. An id already there is replaced.
void MessageBuffer::record_group_event(GroupEvent& event) {
    event.record_id = uuid_v4();
    journal_ += "{\"group\":" + held_group_event_text(event) + "}\n";
    group_events_.push_back(event);
}

void MessageBuffer::settle_group_event(const std::string& record_id) {
    auto it = std::find_if(group_events_.begin(), group_events_.end(),
                           [&](const GroupEvent& e) { return e.record_id == record_id; });
    // An event without an id, or one settled before, leaves no line in the journal.
    if (record_id.empty() || it == group_events_.end()) return;
    journal_ += "{\"group_done\":" + dump_compact(Json(record_id)) + "}\n";
    group_events_.erase(it);
}

std::size_t MessageBuffer::waiting() const {
    return static_cast<std::size_t>(std::count_if(held_.begin(), held_.end(), [](const Held& h) { return h.waiting; }));
}

// A full copy, so it can be written to disk while the buffer goes on changing. The waiting and
// sent-again marks are left out; they have no meaning after a restart.
MessageBufferData MessageBuffer::snapshot() const {
    MessageBufferData data;
    data.messages.reserve(held_.size());
    for (const auto& h : held_) data.messages.push_back(h.message);
    data.group_events.assign(group_events_.begin(), group_events_.end());
    return data;
}

// Works on the given copy alone and uses no state of a buffer. It leaves the journals as they are:
// the caller may clear them only after success, since until then they hold changes the file lacks.
Result<void> MessageBuffer::write_snapshot(const std::filesystem::path& path, const MessageBufferData& data) {
    const std::string text = message_buffer_data_text(data);
    if (auto made = core::utils::create_private_folders(path.parent_path()); !made)
        return Unexpected("Failed to create buffer dir: " + made.error().text());
    if (auto written = core::utils::replace_file(path, text, {.mode = 0600}); !written)
        return Unexpected("Failed to write buffer: " + written.error().what());
    unified_log(LogLevel::Debug, "[im-buffer] Persisted " + std::to_string(data.messages.size()) + " messages to disk");
    return {};
}

std::filesystem::path MessageBuffer::journal_path(const std::filesystem::path& path) {
    return path.parent_path() / "buffer.journal";
}

// Its lines must be older than those of the current journal, as it is replayed first.
std::filesystem::path MessageBuffer::old_journal_path(const std::filesystem::path& path) {
    return path.parent_path() / "buffer.journal.old";
}

std::filesystem::path MessageBuffer::files_path(const std::filesystem::path& path) {
    return path.parent_path() / "buffer-files";
}

// All or nothing: either each attachment has a file and its stored name, or the files made by this
// call are removed and the names cleared, so that the caller can simply try again. The bytes stay
// in the message.
Result<void> MessageBuffer::store_files(const std::filesystem::path& path, ImMessage& message) {
    const auto folder = files_path(path);
    if (auto made = core::utils::create_private_folders(folder); !made) return Unexpected(folder.string() + ": " + made.error().text());
    // The files are created relative to this descriptor, so they all land in the folder opened
    // here even if its path is changed meanwhile. A symbolic link in the folder's place is
    // refused.
    const core::utils::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return Unexpected(folder.string() + ": " + core::utils::os_error_text(errno));
    // A request id from a bridge may be any text; one that is no plain name is not used.
    const std::string base =
        message.request_id.size() <= 96 && is_stored_file_name(message.request_id) ? message.request_id : uuid_v4();
    std::vector<std::string> written;
    // Removes only the files this call created. If the third of three attachments fails, the first
    // two go as well, while a file of another message with a similar name stays.
    auto undo = [&](std::string why) -> Result<void> {
        for (const auto& name : written) ::unlinkat(dir.get(), name.c_str(), 0);
        for (auto& a : message.attachments) a.stored_name.clear();
        return Unexpected(std::move(why));
    };
    for (std::size_t i = 0; i < message.attachments.size(); ++i) {
        auto& attachment = message.attachments[i];
        // O_EXCL makes the open fail when the name is taken, so an existing file is never written
        // over.
        constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        // The index keeps the attachments of one message apart: request id "ab" with two of them
        // gives "ab-0" and "ab-1".
        std::string name = base + "-" + std::to_string(i);
        int fd = ::openat(dir.get(), name.c_str(), kFlags, 0600);
        if (fd < 0 && errno == EEXIST) {
            // The same request id came twice (a bridge's): the other message keeps its file.
            name = uuid_v4() + "-" + std::to_string(i);
            fd = ::openat(dir.get(), name.c_str(), kFlags, 0600);
        }
        if (fd < 0) return undo(name + ": " + core::utils::os_error_text(errno));
        const core::utils::UniqueFd file(fd);
        // Listed before its bytes are written, so that undo also removes a file whose writing
        // failed halfway.
        written.push_back(name);
        if (auto done = core::utils::write_all(file.get(), attachment.data); !done) return undo(name + ": " + done.error());
        attachment.stored_name = std::move(name);
    }
    return {};
}

// Attachments that were never stored, or whose bytes are present, pass through untouched, so a
// repeated call does no harm. The others are read one by one, and a failure drops only the one
// concerned, keeping the order of the rest.
void MessageBuffer::read_files(const std::filesystem::path& path, ImMessage& message) {
    const auto folder = files_path(path);
    std::vector<ImAttachment> kept;
    kept.reserve(message.attachments.size());
    for (auto& attachment : message.attachments) {
        if (attachment.stored_name.empty() || !attachment.data.empty()) {
            kept.push_back(std::move(attachment));
            continue;
        }
        std::string why;
        if (auto file = core::utils::open_regular_file(folder / attachment.stored_name, O_RDONLY | O_NOFOLLOW); !file) {
            why = file.error().text();
        } else if (auto bytes = core::utils::read_up_to(file->get()); !bytes) {
            why = bytes.error();
        } else {
            attachment.data = std::move(*bytes);
            kept.push_back(std::move(attachment));
            continue;
        }
        unified_log(LogLevel::Warn, "[im-buffer] Stored file " + attachment.stored_name + " of message " +
                                        message.message_id + " of chat " + message.chat_id + " cannot be read: " + why);
    }
    message.attachments = std::move(kept);
}

// A file that is gone already counts as removed, so a name may be given twice without a warning.
void MessageBuffer::remove_files(const std::filesystem::path& path, const std::vector<std::string>& names) {
    const auto folder = files_path(path);
    for (const auto& name : names)
        if (::unlink((folder / name).c_str()) != 0 && errno != ENOENT)
            unified_log(LogLevel::Warn, "[im-buffer] Failed to remove stored file " + name + ": " +
                                            core::utils::os_error_text(errno));
}

// Flushes the contents of each named file first and then the folder, because a new file's name
// belongs to the folder and is not covered by the file's own fsync. Failures are passed over: this
// is a best effort.
void MessageBuffer::flush_files(const std::filesystem::path& path, const MessageBufferData& data) {
    const auto folder = files_path(path);
    bool any = false;
    for (const auto& m : data.messages) {
        for (const auto& a : m.attachments) {
            any = true;
            // Never waited on: whatever lies at the name, a FIFO included, is opened at once.
            const core::utils::UniqueFd file(
                ::open((folder / a.stored_name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (file) (void)::fsync(file.get());
        }
    }
    if (any) (void)core::utils::flush_folder(folder);
}

// Compares the folder with what is held now, so it must run after the journals have been applied;
// earlier, the files of messages known only from a journal would look unnamed. Without `keep_in`
// the unnamed files are deleted, with it they are moved there.
void MessageBuffer::remove_unnamed_files(const std::optional<std::filesystem::path>& keep_in) const {
    if (!persist_path_) return;
    const auto folder = files_path(*persist_path_);
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) return;
    std::vector<std::string> unnamed;
    // The names are gathered first and acted on afterwards, so the folder isn't changed while it
    // is being walked.
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!names_file(name)) unnamed.push_back(std::move(name));
    }
    if (unnamed.empty()) return;
    if (!keep_in) {
        remove_files(*persist_path_, unnamed);
        unified_log(LogLevel::Info, "[im-buffer] Removed " + std::to_string(unnamed.size()) +
                                        " stored files that no buffered message names");
        return;
    }
    // Named, perhaps, by the records lost with the damaged file: they stay beside it.
    if (auto made = core::utils::create_private_folders(*keep_in); !made) {
        unified_log(LogLevel::Warn, "[im-buffer] Failed to keep aside the stored files no recovered message names: " +
                                        made.error().text());
        return;
    }
    std::size_t moved = 0;
    // Each file is moved on its own: one that fails is logged and stays where it was, and the
    // others still go.
    for (const auto& name : unnamed) {
        if (auto failed = core::utils::move_without_replacing(folder / name, *keep_in / name); !failed) ++moved;
        else unified_log(LogLevel::Warn, "[im-buffer] Failed to keep aside stored file " + name + ": " +
                                             core::utils::os_error_text(failed));
    }
    unified_log(LogLevel::Info, "[im-buffer] Moved " + std::to_string(moved) +
                                    " stored files that no recovered message names to " + keep_in->string());
}

// Called once buffer.json covers all the lines. The old journal goes first: suppose it has the
// "add" of A and the current one its "done". If the current one were emptied first and the process
// stopped there, the next load would replay only the "add" and bring A back. Stopping after the
// old one is gone leaves a "done" that finds nothing.
void MessageBuffer::clear_journals(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(old_journal_path(path), ec);
    if (ec) unified_log(LogLevel::Warn, "[im-buffer] Failed to remove the old buffer journal: " + ec.message());
    // Emptied, not removed, and created if absent, so the file is there for the next message to
    // append to.
    auto journal = core::utils::open_for_append(journal_path(path), 0600);
    if (!journal) {
        unified_log(LogLevel::Warn, "[im-buffer] Failed to empty the buffer journal: " + journal.error().text());
        return;
    }
    if (::ftruncate(journal->get(), 0) != 0)
        unified_log(LogLevel::Warn, "[im-buffer] Failed to empty the buffer journal: " + core::utils::os_error_text(errno));
}

// The journals are cleared only after the whole write succeeded; a failed write returns before
// that, and their lines still count at the next load. A buffer without a path has nothing to save
// and reports success.
Result<void> MessageBuffer::save_to_disk() const {
    if (!persist_path_) return {};
    PM_TRY_VOID(write_snapshot(*persist_path_, snapshot()));
    clear_journals(*persist_path_);
    return {};
}

// False means the line could not be understood and is counted as skipped. A valid line that
// changes nothing, such as "done" for an unknown id, gives true.
bool MessageBuffer::apply_journal_line(std::string_view line) {
    auto parsed = parse_json(line);
    if (!parsed || !parsed->is_object() || parsed->size() != 1) return false;
    const std::string kind = parsed->begin().key();
    const Json& value = parsed->begin().value();
    if (kind == "done") {
        if (!value.is_string()) return false;
        // Erased directly, not through settle, which would add a new journal line for a change
        // that is being replayed.
        if (auto it = find(value.get<std::string>()); it != held_.end()) held_.erase(it);
        return true;
    }
    if (kind == "group") {
        auto event = read_held_group_event(value, kind);
        if (!event) return false;
        const auto& id = event->record_id;
        // An event that buffer.json holds already may come again from the journal, and must not be
        // handled twice.
        if (std::none_of(group_events_.begin(), group_events_.end(), [&](const GroupEvent& e) { return e.record_id == id; }))
            group_events_.push_back(std::move(*event));
        return true;
    }
    if (kind == "group_done") {
        if (!value.is_string()) return false;
        std::erase_if(group_events_, [&](const GroupEvent& e) { return e.record_id == value.get<std::string>(); });
        return true;
    }
    if (kind != "add" && kind != "put") return false;
    auto message = read_buffered_message(value, kind);
    if (!message || message->request_id.empty()) return false;
    // Lines a whole write already covers come again after a crash in between: an add of what is
    // held changes nothing.
    if (auto it = find(message->request_id); it != held_.end()) {
        // Replaces the contents in place, so the message keeps its position in the order of
        // arrival.
        if (kind == "put") it->message = std::move(*message);
        return true;
    }
    // Also reached by a "put" whose message is not held: it carries the complete message, so it
    // can stand in for the "add".
    held_.push_back(Held{std::move(*message), true});
    return true;
}

// Reads, repairs and tidies up in one go: a damaged file is moved aside, what was read is written
// whole, and only then are stored files without a message cleared away. It changes the disk, so it
// is for the channel's start; read_from_disk is the one that only looks.
MessageBuffer MessageBuffer::load_from_disk(const std::filesystem::path& path) {
    // What a write cut short by a crash left; a younger one may be another writer's, under way.
    core::utils::remove_leftover_temporaries(path, kLeftoverAge);
    std::optional<Damage> damage;
    MessageBuffer buffer = read_files_of(path, false, &damage);
    std::optional<std::filesystem::path> keep_files_in;
    bool kept = true;
    if (damage) {
        std::string line = "[im-buffer] " + damage->why;
        if (auto aside = keep_aside(path)) {
            line += "; kept it aside as " + aside->file.string();
            keep_files_in = aside->files;
        } else {
            line += "; it could not be kept aside (" + aside.error() + ")";
            kept = false;
        }
        unified_log(LogLevel::Warn, line + ", " + std::to_string(damage->recovered) + " messages recovered");
    }
    // One that could not be kept aside is not written over here, nor the files it may name moved.
    if (!kept) return buffer;
    std::error_code ec;
    const bool journaled = std::filesystem::exists(journal_path(path), ec) || std::filesystem::exists(old_journal_path(path), ec);
    // After damage the old file has been moved away and the recovered messages exist only in
    // memory and perhaps a journal, so they are written at once. Journals are folded in at each
    // start for a short replay next time.
    if (journaled || damage) {
        if (auto saved = buffer.save_to_disk(); !saved)
            unified_log(LogLevel::Warn, "[im] Failed to persist buffer: " + saved.error());
    } else if (std::filesystem::is_directory(path.parent_path(), ec)) {
        // Made here, so the channel's first message only appends to it.
        if (auto made = core::utils::open_for_append(journal_path(path), 0600); !made)
            unified_log(LogLevel::Warn, "[im] Failed to persist buffer: " + made.error().text());
    }
    buffer.remove_unnamed_files(keep_files_in);
    return buffer;
}

MessageBuffer MessageBuffer::read_from_disk(const std::filesystem::path& path) { return read_files_of(path, false, nullptr); }

// Gives the records that came before the damage, in order. A text ending as {"messages":[A,B,{"ch
// gives A and B: the third value never closes, skip_value returns false, and the walk stops. A
// record that closes but can't be read stops it as well.
MessageBufferData MessageBuffer::recover_whole_records(std::string_view text) {
    MessageBufferData out;
    RecordScanner scan(text);
    if (!scan.take('{')) return out;
    for (;;) {
        scan.skip_space();
        const std::size_t key_at = scan.at();
        if (key_at >= text.size() || text[key_at] != '"' || !scan.skip_string()) return out;
        // The key is parsed, not compared as raw text, so that escapes in it are understood.
        auto key = parse_json(text.substr(key_at, scan.at() - key_at));
        if (!key || !key->is_string() || !scan.take(':')) return out;
        const std::string name = key->get<std::string>();
        if (name != "messages" && name != "group_events") {
            // Other members are passed over without a look, so they don't keep the lists after
            // them from being found.
            if (!scan.skip_value()) return out;
        } else {
            if (!scan.take('[')) return out;
            // An empty list has to be checked for first: skip_value would stop at once on the
            // bracket, and the parser would refuse the empty text as damage.
            if (!scan.take(']')) {
                for (std::size_t i = 0;; ++i) {
                    scan.skip_space();
                    const std::size_t value_at = scan.at();
                    if (!scan.skip_value()) return out;
                    auto value = parse_json(text.substr(value_at, scan.at() - value_at));
                    if (!value) return out;
                    const std::string where = json_path(name, i);
                    if (name == "messages") {
                        auto message = read_buffered_message(*value, where);
                        if (!message) return out;
                        out.messages.push_back(std::move(*message));
                    } else {
                        auto event = read_held_group_event(*value, where);
                        if (!event) return out;
                        out.group_events.push_back(std::move(*event));
                    }
                    if (scan.take(']')) break;
                    if (!scan.take(',')) return out;
                }
            }
        }
        // The closing brace ends the walk here too, so a whole object and a cut one leave the same
        // way.
        if (!scan.take(',')) return out;
    }
}

// The count must be taken before the files go. It includes messages that only the journals hold,
// and leaves out those the journals mark as done.
std::size_t MessageBuffer::remove_from_disk(const std::filesystem::path& path) {
    const std::size_t held = read_files_of(path, true, nullptr).size();
    std::error_code ec;
    for (const auto& file : {path, journal_path(path), old_journal_path(path)}) std::filesystem::remove(file, ec);
    std::filesystem::remove_all(files_path(path), ec);
    core::utils::remove_leftover_temporaries(path, std::chrono::seconds(0));
    return held;
}

MessageBuffer MessageBuffer::read_files_of(const std::filesystem::path& path, bool quiet, std::optional<Damage>* damage) {
    MessageBuffer buffer;
    buffer.persist_path_ = path;
    std::error_code ec;
    bool found = false;
    std::optional<Damage> damaged;
    MessageBufferData read;
    if (std::filesystem::exists(path, ec) && !ec) {
        found = true;
        auto text = core::utils::read_file_if_present(path);
        if (!text) {
            damaged = Damage{"Failed to read buffer file: " + text.error(), 0};
        } else if (!*text) {
            // The file vanished between the check and the read, which is the same as never having
            // been there, not damage.
            found = false;  // gone since
        } else if (auto parsed = parse_message_buffer_data(**text); !parsed) {
            read = recover_whole_records(**text);
            damaged = Damage{"Failed to parse buffer file: " + parsed.error(), read.messages.size()};
        } else {
            read = std::move(*parsed);
        }
    }
    for (auto& m : read.messages) {
        // Messages stored without a request id get one now, since find never matches an empty one
        // and they could not be settled.
        if (m.request_id.empty()) m.request_id = uuid_v4();
        buffer.held_.push_back(Held{std::move(m), true});
    }
    buffer.group_events_.assign(read.group_events.begin(), read.group_events.end());
    if (damaged && !damage && !quiet) unified_log(LogLevel::Warn, "[im-buffer] " + damaged->why);
    if (damage) *damage = std::move(damaged);
    bool journaled = false;
    // Older lines first: with "add" of A in the old journal and "done" in the current one, this
    // order ends without A, while the reverse would leave it held.
    for (const auto& journal : {old_journal_path(path), journal_path(path)}) {
        auto text = core::utils::read_file_if_present(journal);
        if (!text || !*text || (*text)->empty()) continue;
        journaled = true;
        std::size_t skipped = 0;
        std::string_view rest = **text;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            // A last line without its end was cut off while being written.
            if (end == std::string_view::npos) {
                ++skipped;
                break;
            }
            // A bad line is counted and passed over, and the ones after it still apply, as each
            // line stands alone.
            if (!buffer.apply_journal_line(rest.substr(0, end))) ++skipped;
            rest.remove_prefix(end + 1);
        }
        if (skipped && !quiet)
            unified_log(LogLevel::Warn, "[im-buffer] Skipped " + std::to_string(skipped) + " unreadable lines of " +
                                            journal.filename().string());
    }
    if ((found || journaled) && !quiet)
        unified_log(LogLevel::Info, "[im-buffer] Loaded " + std::to_string(buffer.held_.size()) + " buffered messages from disk");
    if (!buffer.group_events_.empty() && !quiet)
        unified_log(LogLevel::Info, "[im-buffer] Loaded " + std::to_string(buffer.group_events_.size()) +
                                        " group events not yet handled");
    // Loading is no change to record: the buffer starts with nothing to write and no files to
    // delete.
    buffer.journal_.clear();
    buffer.released_.clear();
    return buffer;
}

// The offset is taken at arrival and kept with the entry. The system gives it in seconds, so 19800
// becomes 330 minutes, which is five and a half hours.
GroupHistoryEntry group_history_entry_now(std::string sender, std::string text) {
    const auto now = runtime::wall_now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return {std::move(sender), std::move(text), now, std::chrono::minutes(tm.tm_gmtoff / 60)};
}

// When a new key comes to a full map, the key whose newest entry is oldest makes way: with last
// entries at 10:00 and 10:05, the first is dropped, however early the other began. A known key
// never pushes out another; it only loses its own oldest entries past kPerKey.
void GroupHistoryBuffer::push(const std::string& key, GroupHistoryEntry entry) {
    if (!map_.contains(key) && map_.size() >= kMaxKeys) {
        auto stalest = map_.end();
        for (auto it = map_.begin(); it != map_.end(); ++it) {
            // An empty queue has no last entry, and asking for one would be undefined.
            if (it->second.empty()) continue;
            if (stalest == map_.end() || it->second.back().time < stalest->second.back().time) stalest = it;
        }
        if (stalest != map_.end()) map_.erase(stalest);
    }
    auto& queue = map_[key];
    // Cut on the way in, so that long texts take no memory while they wait.
    entry.text = cut_chars(entry.text, kGroupTextChars);
    queue.push_back(std::move(entry));
    while (queue.size() > kPerKey) queue.pop_front();
}

// Moves the entries out, oldest first, and forgets the key, so each entry is given out once and
// the key's place is free for another.
std::vector<GroupHistoryEntry> GroupHistoryBuffer::drain(const std::string& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return {};
    std::vector<GroupHistoryEntry> out(std::make_move_iterator(it->second.begin()), std::make_move_iterator(it->second.end()));
    map_.erase(it);
    return out;
}

// No entries give no text at all, so the caller can tell that there is no context to add and the
// two framing lines never stand alone.
std::optional<std::string> GroupHistoryBuffer::format_as_context(const std::vector<GroupHistoryEntry>& entries) {
    if (entries.empty()) return std::nullopt;
    std::string out = "[以下是上次回复后的群聊记录，仅供参考]";
    for (const auto& e : entries) out += "\n[from: " + e.sender + " " + local_stamp(e) + "] " + e.text;
    out += "\n[以下是当前消息，请回复]";
    return out;
}

} // namespace pm::im
