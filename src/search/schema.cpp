/*
 * Opens the on-disk session index, keeps its schema version and per-session offset files, and
 * wraps operations on it so that a corrupt index is deleted and filled again from the session
 * data. Operations run under a shared lock on one open state; corruption sends the call on to an
 * exclusive lock, under which the folder is removed, opened afresh and reloaded. The index is
 * derived data, so a version mismatch or a damaged file costs a rebuild. An exception in a wrapped
 * operation marks the state poisoned, and later calls are refused.
 */
#include "search/schema.hpp"

#include "core/logger.hpp"
#include "core/utils/file_io.hpp"
#include "pm/strings.hpp"
#include "search/searcher.hpp"
#include "search/session_indexer.hpp"

#include <mutex>

namespace pm::search {

namespace fs = std::filesystem;
using core::LogLevel;
using core::unified_log;

namespace {

// Run once, when the index is created. In GLOB the underscore is a literal character, unlike in
// LIKE, so '*_title' matches just that ending; SQLite uses such a partial index only for queries
// whose WHERE implies its condition. The bm25 weights make a hit in title count three times one in
// content. FTS5 stores the rank and hashsize settings in the database, so later connections find
// them there.
const std::string kSessionSchema = std::string(
    "CREATE TABLE docs(id INTEGER PRIMARY KEY, session_id TEXT NOT NULL, message_id TEXT NOT NULL, "
    "agent_dir TEXT NOT NULL, role TEXT NOT NULL, timestamp TEXT NOT NULL, last_active_at TEXT NOT NULL, "
    "source TEXT NOT NULL, message_count INTEGER NOT NULL);"
    "CREATE INDEX docs_session ON docs(session_id);"
    // Lookups by message id are only ever for a title document's id, which ends in "_title"; an
    // index of every message id cost each message insert one more B-tree.
    "CREATE INDEX docs_title_message ON docs(message_id) WHERE message_id GLOB '*_title';"
    // Only the title documents, one a session, which the full pass lists: an index of every
    // document's role cost each message insert a third B-tree.
    "CREATE INDEX docs_title ON docs(session_id) WHERE role = 'title';"
    "CREATE VIRTUAL TABLE docs_text USING fts5(title, content, tokenize='chinese');"
    "INSERT INTO docs_text(docs_text, rank) VALUES('rank', 'bm25(3.0, 1.0)');"
    // Fewer, larger first segments: less merging while a full pass loads every session.
    "INSERT INTO docs_text(docs_text, rank) VALUES('hashsize', ") + std::to_string(kSessionPendingTermsBytes) + ")";

// A failure is only lost work: the index reads what it finds again.
void write_text_file(const fs::path& path, std::string_view text) { (void)core::utils::replace_file(path, text, {.mode = 0600}); }

} // namespace

// Surrounding blanks and a single leading plus are dropped before parsing, so " +42" reads as 42,
// while a second plus stays in the text. Values are bounded by `max`.
std::optional<std::uint64_t> parse_unsigned_text(std::string_view text, std::uint64_t max) {
    text = trim_ascii(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    return parse_decimal(text, max);
}

std::optional<std::uint32_t> read_schema_version(const fs::path& folder) {
    auto text = core::utils::read_whole_file(folder / ".schema_version");
    if (!text) return std::nullopt;
    // The limit is the largest 32-bit value, so the cast below cannot cut off bits. A missing,
    // unreadable or unparsable file gives no version, which open() treats as a mismatch.
    auto value = parse_unsigned_text(*text, 0xFFFFFFFFULL);
    if (!value) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}


// The id becomes part of a file name, so it must stay one path component: no separators of either
// kind, no "." or "..", and no NUL, at which a system call would end the path.
bool is_safe_session_id(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return false;
    for (char c : id)
        if (c == '/' || c == '\\' || c == '\0') return false;
    return true;
}

bool check_session_id(std::string_view id) {
    if (is_safe_session_id(id)) return true;
    unified_log(LogLevel::Warn, "[search] Skipping session with unsafe id: " + debug_quoted(id));
    return false;
}

// ---- Offsets ----
void write_session_offset(const fs::path& index_dir, std::string_view session_id, std::uint64_t offset) {
    // An unsafe id or a folder that can't be made is passed over silently; with no file stored,
    // read_session_offset answers 0.
    if (!is_safe_session_id(session_id)) return;
    if (!core::utils::create_private_folders(index_dir / "offsets")) return;
    write_text_file(index_dir / "offsets" / (std::string(session_id) + ".offset"), std::to_string(offset));
}

void drop_session_offset(const fs::path& index_dir, std::string_view session_id) {
    if (!is_safe_session_id(session_id)) return;
    // The error_code overload keeps a missing offset file from throwing; dropping an offset twice
    // is harmless.
    std::error_code ec;
    fs::remove(index_dir / "offsets" / (std::string(session_id) + ".offset"), ec);
}

// Returns 0 for an unsafe id and for a missing or unparsable file alike, so callers can't tell
// these from a stored 0.
std::uint64_t read_session_offset(const fs::path& index_dir, std::string_view session_id) {
    if (!is_safe_session_id(session_id)) return 0;
    auto text = core::utils::read_whole_file(index_dir / "offsets" / (std::string(session_id) + ".offset"));
    if (!text) return 0;
    return parse_unsigned_text(*text, ~std::uint64_t{0}).value_or(0);
}

// ---- Opening ----
Result<std::unique_ptr<SessionIndexState>> SessionIndexState::open(const fs::path& dir,
                                                                   std::shared_ptr<const Segmenter> segmenter) {
    if (auto made = core::utils::create_private_folders(dir); !made)
        return error("Failed to create session index dir: " + made.error().text());
    std::error_code ec;
    auto state = std::make_unique<SessionIndexState>();
    state->dir = dir;
    state->folder = IndexFolder{dir};
    state->segmenter = segmenter;
    auto stored = read_schema_version(dir);
    // An absent version also compares unequal, so an index without a readable number is rebuilt.
    // With no index in the folder, nothing is deleted.
    if (stored != kSessionSchemaVersion && state->folder.exists()) {
        unified_log(LogLevel::Warn, "[search] Session index schema version mismatch (stored=" + debug_optional(stored) +
                                        ", current=" + std::to_string(kSessionSchemaVersion) + "), rebuilding");
        // The paths are collected first because removing entries during a directory iteration
        // leaves it unspecified which ones are still visited. The offsets folder goes too, so
        // offsets restart at 0 along with the emptied index.
        std::vector<fs::path> entries;
        for (const auto& entry : fs::directory_iterator(dir, ec)) entries.push_back(entry.path());
        for (const auto& entry : entries) {
            std::error_code rm;
            // remove() handles files, links and empty folders; a folder with contents makes it
            // fail, and remove_all() takes over.
            if (!fs::remove(entry, rm) || rm) fs::remove_all(entry, rm);
        }
    }
    if (state->folder.exists()) {
        // Opening reads the schema, so a damaged file shows here.
        auto probe = state->folder.open(Connection::Mode::ReadWrite, segmenter, 1 << 20);
        if (!probe) return error(index_error_text("Failed to open session index", probe.error()));
    } else if (auto made = state->folder.create(kSessionSchema, segmenter); !made) {
        return error(index_error_text("Failed to create session index", made.error()));
    }
    // Written only after the index was opened or created: if creation breaks off earlier, no
    // current version stands beside the partial index, and the next open clears it.
    write_text_file(dir / ".schema_version", std::to_string(kSessionSchemaVersion));
    // The pending-terms share, which the schema gives to FTS5 as its hashsize, is taken out of the
    // writer's budget, so both together stay within kSessionWriterBudgetBytes.
    auto writer = state->folder.open(Connection::Mode::ReadWrite, segmenter, kSessionWriterBudgetBytes - kSessionPendingTermsBytes);
    if (!writer) return error(index_error_text("Failed to create index writer", writer.error()));
    state->writer = std::make_unique<runtime::Poisonable<std::unique_ptr<Connection>>>(std::move(*writer));
    state->readers = std::make_unique<ReaderPool>(state->folder, segmenter);
    state->session_list = std::make_shared<SessionListCache>();
    // Acquired just to prove that a reader can be opened, so a failure shows here and not at the
    // first search.
    auto reader = state->readers->acquire();
    if (!reader) return error(index_error_text("Failed to create index reader", reader.error()));
    return state;
}

Result<void> remove_index_path(const fs::path& path, const RemovalTexts& texts) {
    auto failed = [](std::string_view text, const std::error_code& ec) {
        return error(std::string(text) + ": " + core::utils::os_error_text(ec));
    };
    std::error_code ec;
    // symlink_status doesn't follow links: a link to a folder is removed itself, and the folder it
    // points to stays untouched.
    auto status = fs::symlink_status(path, ec);
    if (ec) {
        // A missing path may be reported as an error code or as the type not_found, depending on
        // the standard library; both count as success.
        if (ec == std::errc::no_such_file_or_directory) return ok();
        return failed(texts.inspect, ec);
    }
    if (status.type() == fs::file_type::not_found) return ok();
    if (status.type() == fs::file_type::directory) {
        fs::remove_all(path, ec);
        if (ec) return failed(texts.folder, ec);
        return ok();
    }
    fs::remove(path, ec);
    if (ec) return failed(texts.other, ec);
    return ok();
}

Result<void> reset_session_index_dir(const fs::path& path) {
    return remove_index_path(path, {"Failed to inspect corrupt session index", "Failed to remove corrupt session index",
                                    "Failed to remove corrupt session index path"});
}

// ---- The recovering wrapper ----
Result<std::shared_ptr<SessionIndex>> SessionIndex::create(const fs::path& index_dir, const fs::path& data_dir,
                                                           std::shared_ptr<const Segmenter> segmenter) {
    std::shared_ptr<SessionIndex> index(new SessionIndex(index_dir, data_dir, segmenter));
    auto state = SessionIndexState::open(index_dir, segmenter);
    // Only corruption leads to deletion; any other failure is returned with the files left in
    // place. The second open is the last attempt, and it yields an empty index, since sessions are
    // not loaded here.
    if (!state && is_corruption_error(state.error())) {
        unified_log(LogLevel::Warn, "[search] Session index is corrupt during open; rebuilding derived index: " +
                                        state.error());
        PM_TRY_VOID(reset_session_index_dir(index_dir));
        state = SessionIndexState::open(index_dir, segmenter);
    }
    if (!state) return error(std::move(state).error());
    index->state_ = std::move(*state);
    return index;
}

namespace {
std::string poisoned_state_text() { return "session index state lock poisoned: " + runtime::detail::poisoned_lock_message(); }
// Starts with kCorruptMarker so that a missing state is handled like a corrupt one, and the next
// wrapped call tries the rebuild again.
std::string pending_text() { return std::string(kCorruptMarker) + " session index recovery is pending"; }
} // namespace

// `op` may run up to three times: under the shared lock, again under the exclusive lock, and once
// more after a rebuild. It must therefore bear being repeated after a partial run.
template <class T>
Result<T> SessionIndex::run_with_recovery(std::string_view name, const std::function<Result<T>(SessionIndexState&)>& op) {
    // An exception escaping an operation leaves the lock poisoned and reports the failure.
    auto guarded = [&](SessionIndexState& state) -> Result<T> {
        try {
            return op(state);
        } catch (const std::exception& e) {
            state_poisoned_ = true;
            return error("session index operation failed: " + std::string(e.what()));
        }
    };
    {
        std::shared_lock lock(state_lock_);
        if (state_poisoned_) return error(poisoned_state_text());
        Result<T> first = state_ ? guarded(*state_) : Result<T>(error(pending_text()));
        if (first || !is_corruption_error(first.error())) return first;
    }
    // A shared lock can't be upgraded, so it is released first. Another thread may rebuild the
    // index in that gap, which is why the poison flag is checked and `op` tried again before
    // anything is deleted.
    std::unique_lock lock(state_lock_);
    if (state_poisoned_) return error(poisoned_state_text());
    if (state_) {
        Result<T> again = guarded(*state_);
        if (again || !is_corruption_error(again.error())) return again;
    }
    unified_log(LogLevel::Warn, "[search] Session index corruption detected during " + std::string(name) +
                                    "; rebuilding derived index");
    // Closes the connections before their files are removed. If a step up to the new open fails,
    // the state stays empty and recovery remains pending.
    state_.reset();
    PM_TRY_VOID(reset_session_index_dir(index_dir_));
    auto fresh = PM_TRY(SessionIndexState::open(index_dir_, segmenter_));
    std::error_code ec;
    // Stays at zero and counts as success when there is no sessions.json, leaving an empty index.
    Result<std::size_t> rebuilt = std::size_t{0};
    if (fs::exists(data_dir_ / "sessions.json", ec)) rebuilt = search::index_all_sessions(*fresh, data_dir_);
    // Installed before the refill's result is checked, so after a failed refill this call reports
    // the error, but later calls work on the new index with whatever was loaded.
    state_ = std::move(fresh);
    if (!rebuilt) return error(std::move(rebuilt).error());
    // Returned as it is, even if corruption shows again, so one call rebuilds at most once.
    return guarded(*state_);
}

// Works outside run_with_recovery: corruption found here is reported and does not start a rebuild.
Result<std::uint64_t> SessionIndex::doc_count() {
    std::shared_lock lock(state_lock_);
    if (state_poisoned_) return error(poisoned_state_text());
    if (!state_) return error("session index recovery is pending");
    auto reader = state_->readers->acquire();
    if (!reader) return error(index_error_text("Search error", reader.error()));
    auto stmt = (*reader)->cached("SELECT count(*) FROM docs");
    if (!stmt) return error(index_error_text("Search error", stmt.error()));
    auto row = (*stmt)->step();
    if (!row) return error(index_error_text("Search error", row.error()));
    // count(*) without GROUP BY yields exactly one row, so there is no check for an empty result.
    // The value is read before the reset, which ends the row and frees the cached statement for
    // its next use.
    auto count = static_cast<std::uint64_t>((*stmt)->int64(0));
    (*stmt)->reset();
    return count;
}

Result<std::size_t> SessionIndex::index_all_sessions(const fs::path& data_dir) {
    return run_with_recovery<std::size_t>("initial indexing", [&](SessionIndexState& s) {
        // The search:: prefix selects the free function; the bare name would find this member
        // instead.
        return search::index_all_sessions(s, data_dir);
    });
}

Result<void> SessionIndex::reindex_session(const std::string& session_id, const fs::path& sessions_dir) {
    return run_with_recovery<void>("session reindex", [&](SessionIndexState& s) {
        return search::reindex_session(s, session_id, sessions_dir);
    });
}

Result<void> SessionIndex::delete_session(const std::string& session_id) {
    // A rebuild may load the session again from data_dir_; the delete then runs once more on the
    // new index, so the session is still removed.
    return run_with_recovery<void>("session delete", [&](SessionIndexState& s) {
        return search::delete_session(s, session_id);
    });
}

Result<SessionSearchResult> SessionIndex::search(const std::string& query, std::size_t limit) {
    return run_with_recovery<SessionSearchResult>("session search", [&](SessionIndexState& s) {
        return search_sessions(s, data_dir_, query, limit);
    });
}

} // namespace pm::search
