// search/session_indexer.hpp: keeps the session index in step with sessions.json and the
// transcripts: the full pass at start-up and after a rebuild, the reindex of one session
// (appending only new lines when it can) and deletion. All work on an open state; callers go
// through SessionIndex, which adds the recovery rule.
#pragma once
#include "pm/json.hpp"  // JSON values as members need the whole type
#include "pm/result.hpp"
#include "search/schema.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <filesystem>
#include <optional>
#include <string>

namespace pm::search {

Result<std::size_t> index_all_sessions(SessionIndexState& state, const std::filesystem::path& data_dir);
Result<void> reindex_session(SessionIndexState& state, const std::string& session_id,
                             const std::filesystem::path& sessions_dir);
Result<void> delete_session(SessionIndexState& state, const std::string& session_id);
// True when the session has documents afterwards, false when it was only removed.
Result<bool> full_reindex_session(SessionIndexState& state, const std::string& session_id,
                                  const std::filesystem::path& sessions_dir);

// The searchable text of one transcript line.
std::string extract_text_content(const Json& message);

// sessions.json of a data folder as a parsed array, or the reason it is not one.
Result<Json> read_sessions_json(const std::filesystem::path& path);
// The first element whose `id` is the text `id`.
const Json* find_session_record(const Json& sessions, std::string_view id);

// sessions.json as the search reads it, with the first element of each id at hand.
struct SessionList {
    Json sessions;
    std::unordered_map<std::string, const Json*> by_id;
    const Json* find(std::string_view id) const;
};
// Parses sessions.json again only when its size, modification time or inode changed.
class SessionListCache {
public:
    Result<std::shared_ptr<const SessionList>> get(const std::filesystem::path& path);

private:
    struct Key {
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t mtime_ns = 0;
        bool operator==(const Key&) const = default;
    };
    std::mutex mutex_;
    std::optional<Key> key_;
    std::shared_ptr<const SessionList> list_;
};

} // namespace pm::search
