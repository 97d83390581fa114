// search/schema.hpp: the session index store: its folder (with `.schema_version` and
// `offsets/`), one open index (`SessionIndexState`), and the recovering wrapper `SessionIndex`
// under which every operation runs: a failure that carries the corruption marker deletes the
// derived index, rebuilds it from sessions.json and retries the operation once.
#pragma once
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include "pm/strings.hpp"
#include "runtime/poison.hpp"
#include "search/engine.hpp"
#include "search/segmenter.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace pm::search {

// Log figures: one decimal, and milliseconds since a steady-clock instant.
inline std::string one_decimal(double value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", value);
    return buf;
}
inline double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

inline constexpr std::uint32_t kSessionSchemaVersion = 3;
inline constexpr std::int64_t kSessionWriterBudgetBytes = 50'000'000;
// The part of that budget the text table may hold as pending terms before it writes a segment;
// the rest is the writer's page cache.
inline constexpr std::int64_t kSessionPendingTermsBytes = 8'000'000;

// Text of a decimal unsigned number, trimmed, a leading "+" allowed; none when invalid.
std::optional<std::uint64_t> parse_unsigned_text(std::string_view text, std::uint64_t max);
// `.schema_version` of a folder, parsed as an unsigned 32-bit number.
std::optional<std::uint32_t> read_schema_version(const std::filesystem::path& folder);
using pm::debug_quoted;

// A session id that can name a file: not empty, not "." or "..", without "/", "\" or NUL.
bool is_safe_session_id(std::string_view id);
// Logs the skip of an id that is not (Warn) and answers whether it is safe.
bool check_session_id(std::string_view id);

// ---- Offsets ----
void write_session_offset(const std::filesystem::path& index_dir, std::string_view session_id, std::uint64_t offset);
void drop_session_offset(const std::filesystem::path& index_dir, std::string_view session_id);
std::uint64_t read_session_offset(const std::filesystem::path& index_dir, std::string_view session_id);

class SessionListCache;

// ---- One open index ----
struct SessionIndexState {
    std::filesystem::path dir;
    IndexFolder folder;
    std::shared_ptr<const Segmenter> segmenter;
    std::unique_ptr<ReaderPool> readers;
    // Every addition, deletion and commit holds it.
    std::unique_ptr<runtime::Poisonable<std::unique_ptr<Connection>>> writer;
    // sessions.json for the searches, kept while the file stays the same.
    std::shared_ptr<SessionListCache> session_list;

    static Result<std::unique_ptr<SessionIndexState>> open(const std::filesystem::path& dir,
                                                           std::shared_ptr<const Segmenter> segmenter);
};

// Removes the folder (or whatever is at the path) of a damaged index.
Result<void> reset_session_index_dir(const std::filesystem::path& path);
// Removes what stands at `path` (a folder with all it holds, or a file or link, unfollowed); nothing
// there is no error. A failure is one of the three texts, then the system's reason.
struct RemovalTexts {
    std::string_view inspect;
    std::string_view folder;
    std::string_view other;
};
Result<void> remove_index_path(const std::filesystem::path& path, const RemovalTexts& texts);

struct SessionSearchResult;

class SessionIndex {
public:
    // Opens the index; a corrupt one is deleted and created afresh (empty).
    static Result<std::shared_ptr<SessionIndex>> create(const std::filesystem::path& index_dir,
                                                        const std::filesystem::path& data_dir,
                                                        std::shared_ptr<const Segmenter> segmenter);

    Result<std::uint64_t> doc_count();
    Result<std::size_t> index_all_sessions(const std::filesystem::path& data_dir);
    Result<void> reindex_session(const std::string& session_id, const std::filesystem::path& sessions_dir);
    Result<void> delete_session(const std::string& session_id);
    Result<SessionSearchResult> search(const std::string& query, std::size_t limit);

    const std::filesystem::path& index_dir() const { return index_dir_; }
    const std::filesystem::path& data_dir() const { return data_dir_; }
    const Segmenter& segmenter() const { return *segmenter_; }

private:
    SessionIndex(std::filesystem::path index_dir, std::filesystem::path data_dir, std::shared_ptr<const Segmenter> seg)
        : index_dir_(std::move(index_dir)), data_dir_(std::move(data_dir)), segmenter_(std::move(seg)) {}

    template <class T>
    Result<T> run_with_recovery(std::string_view name, const std::function<Result<T>(SessionIndexState&)>& op);

    std::filesystem::path index_dir_;
    std::filesystem::path data_dir_;
    std::shared_ptr<const Segmenter> segmenter_;
    std::shared_mutex state_lock_;
    std::atomic<bool> state_poisoned_{false};
    std::unique_ptr<SessionIndexState> state_;
};

} // namespace pm::search
