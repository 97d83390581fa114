// im/adapter/dedup_file.hpp: a channel's dedup.json, the platform message ids it has taken with
// the Unix second each was taken (one compact JSON object), and its journal "dedup.journal"
// beside it. A newly taken id is one line at the journal's end ({"<id>":<seconds>}), written
// before its frame is acknowledged and after its message is held: neither a stop nor a kill -9
// then forgets an id its platform was told arrived, and a crash before the line leaves the
// redelivery to the inbox, which still holds the message. The load reads dedup.json and then the
// journal over it. The journal is folded into dedup.json (written whole) once it is long and at
// the channel's stop. Every call does file work and blocks: coroutines run it through
// runtime::blocking. One object per channel; its calls may come from any thread.
#pragma once
#include "core/utils/file_io.hpp"
#include "pm/result.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace pm::im {

class DedupFile {
public:
    using Entry = std::pair<std::string, std::uint64_t>;  // message id, Unix seconds

    // `path` is the channel's dedup.json; `tag` begins the log lines ("[dingtalk]", "[feishu]");
    // entries `lifetime_seconds` old or older are left out when the journal is folded.
    DedupFile(std::filesystem::path path, std::string tag, std::uint64_t lifetime_seconds);
    DedupFile(const DedupFile&) = delete;
    DedupFile& operator=(const DedupFile&) = delete;

    // "dedup.journal" for "dedup.json": the extension replaced.
    static std::filesystem::path journal_path(const std::filesystem::path& path);
    const std::filesystem::path& path() const { return path_; }

    // The journal's entries, oldest first; a line that does not read (a write cut short by a
    // power loss) is skipped.
    std::vector<Entry> journal_entries() const;
    // The id at the journal's end; the journal is folded first when it is long. The error text
    // when the line could not be written (logged once until a line is written again).
    Result<void> append(const std::string& id, std::uint64_t seen);
    // dedup.json written whole with what it and the journal hold (a later entry of an id over an
    // earlier one, those past the lifetime left out), then the journal removed. The number of
    // entries written; a failure is logged and leaves both files as they were.
    Result<std::size_t> fold();

    // The journal is folded once it is this long.
    static constexpr std::uint64_t kFoldJournalBytes = 64 * 1024;

private:
    Result<std::size_t> fold_locked();
    Result<void> open_journal_locked();

    const std::filesystem::path path_;
    const std::string tag_;
    const std::uint64_t lifetime_;
    mutable std::mutex mutex_;
    core::utils::UniqueFd journal_;
    std::uint64_t journal_bytes_ = 0;
    std::uint64_t fold_at_ = kFoldJournalBytes;
    bool warned_ = false;
};

} // namespace pm::im
