/*
 * Fills and maintains the search index from sessions.json, which lists the sessions, and from one
 * .jsonl file per session with a message on each line. A session becomes a title document plus a
 * document per message with text, and each document is a row in docs joined by id to a row in
 * docs_text. A start-up pass adds sessions that have no title document yet, while a pass for one
 * session reads just the bytes after a stored offset and rebuilds the session when that is not
 * possible. Writes go through the single writer connection, locked and inside a transaction;
 * readers serve only lookups. An offset moves forward only after the commit of the documents it
 * covers.
 */
#include "search/session_indexer.hpp"

#include "core/logger.hpp"
#include "core/perf_trace.hpp"
#include "core/session_visibility.hpp"
#include "core/utils/bom.hpp"
#include "core/utils/file_io.hpp"
#include "core/utils/system_reminder.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/strings.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unordered_set>
#include <variant>
#include <unistd.h>

namespace pm::search {

namespace fs = std::filesystem;
using core::LogLevel;
using core::unified_log;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kUntitledIncremental = "(无标题)";
constexpr std::string_view kUntitledFull = "New Chat";

// The result points into `obj`, so it holds only while that value lives unchanged. Null covers
// three cases alike: not an object, no such key, or a value that is not a string.
const std::string* text_member(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

// The fallback replaces a missing or non-string value only; an empty string in the record is kept
// as it is.
std::string text_or(const Json& obj, const char* key, std::string_view fallback) {
    const std::string* s = text_member(obj, key);
    return s ? *s : std::string(fallback);
}

// The values every document of a session copies from its record.
struct RecordValues {
    std::string id;
    std::string title;
    std::string agent_dir;
    std::string last_active_at;
    std::string source;
    // Stays 0 when the record has no usable count.
    std::int64_t message_count = 0;
};

RecordValues record_values(const Json& record, std::string_view default_title) {
    RecordValues v;
    v.id = text_or(record, "id", "");
    v.title = text_or(record, "title", default_title);
    v.agent_dir = text_or(record, "agentDir", "");
    v.last_active_at = text_or(record, "lastActiveAt", "");
    v.source = text_or(record, "source", "desktop");
    // A count of 18446744073709551615 ends up as -1 in the signed column. A negative number or a
    // fraction is passed over and leaves 0.
    if (auto stats = record.find("stats"); stats != record.end() && stats->is_object()) {
        if (auto count = stats->find("messageCount"); count != stats->end()) {
            // Stored as SQLite's signed integer; the bit pattern carries the whole unsigned range.
            if (count->is_number_unsigned()) v.message_count = static_cast<std::int64_t>(count->get<std::uint64_t>());
            else if (count->is_number_integer() && count->get<std::int64_t>() >= 0) v.message_count = count->get<std::int64_t>();
        }
    }
    return v;
}

bool is_visible(const Json& record, const fs::path& sessions_dir) {
    return core::session_visibility::is_history_visible_session(record, sessions_dir);
}

// The guard moves out to the caller and holds the writer until it goes out of scope. Functions
// that take a Connection& expect their caller to hold it already; those that take the whole state
// lock it themselves and must not be called under it.
Result<runtime::Poisonable<std::unique_ptr<Connection>>::Guard> lock_writer(SessionIndexState& state) {
    auto guard = state.writer->lock();
    if (!guard) return error("writer mutex poisoned: " + guard.error());
    return std::move(*guard);
}

// Writes one document as two rows, first docs with the plain columns, then docs_text with the
// searchable text. It opens no transaction, so the caller must have one open for the two rows to
// appear together.
EngineResult<void> add_document(Connection& w, const RecordValues& rec, std::string_view message_id, std::string_view role,
                                std::string_view content, std::string_view timestamp) {
    // OR FAIL: an insert that may abort opens a statement savepoint, and each savepoint makes the
    // text table write out the terms it holds in memory; a segment per document made a full pass
    // ten times slower than a bulk load. Every bound value is present, so nothing fails here.
    // The new id is read back from the connection: RETURNING collects its rows in a temporary
    // table, opened and closed for every insert.
    Statement& s = *PM_TRY(w.cached(
        "INSERT OR FAIL INTO docs(session_id, message_id, agent_dir, role, timestamp, last_active_at, source, message_count) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
    // Every text outlives the statement's run, which resets it.
    s.bind_view(1, rec.id).bind_view(2, message_id).bind_view(3, rec.agent_dir).bind_view(4, role).bind_view(5, timestamp);
    s.bind_view(6, rec.last_active_at).bind_view(7, rec.source).bind(8, rec.message_count);
    PM_TRY_VOID(s.run());
    // This id ties the two tables together: the text row takes it as its rowid, and delete_where
    // and stored_title find the text by it.
    const std::int64_t id = w.last_insert_rowid();
    Statement* text = PM_TRY(w.cached("INSERT INTO docs_text(rowid, title, content) VALUES(?1, ?2, ?3)"));
    text->bind(1, id).bind_view(2, rec.title).bind_view(3, content);
    return text->run();
}

// Session "abc" gets a document with message id "abc_title", role "title" and empty-handed content
// rules: the title fills both the title and the content column. The joined id is a temporary that
// lives until add_document returns, which is long enough for the views bound to it.
EngineResult<void> add_title_document(Connection& w, const RecordValues& rec) {
    return add_document(w, rec, rec.id + "_title", "title", rec.title, rec.last_active_at);
}

// The GLOB term lets the lookup by a title document's id use the index of those ids.
constexpr std::string_view kTitleIdTerm = " AND message_id GLOB '*_title'";

// The condition is pasted into the SQL, so it must be fixed text with one ?1; the value is bound
// to it in both statements.
EngineResult<void> delete_where(Connection& w, std::string_view condition, std::string_view value) {
    std::string text_sql = "DELETE FROM docs_text WHERE rowid IN (SELECT id FROM docs WHERE " + std::string(condition) + ")";
    std::string docs_sql = "DELETE FROM docs WHERE " + std::string(condition);
    // The text rows must go first, because the subquery finds them through the docs rows. In the
    // other order it would match nothing and the text would stay behind.
    for (const std::string& sql : {text_sql, docs_sql}) {
        Statement* stmt = PM_TRY(w.cached(sql));
        stmt->bind(1, value);
        PM_TRY_VOID(stmt->run());
    }
    return {};
}

// Title and message documents share the session_id, so this removes both kinds.
EngineResult<void> delete_session_docs(Connection& w, std::string_view id) { return delete_where(w, "session_id = ?1", id); }
EngineResult<void> delete_title_doc(Connection& w, std::string_view id) {
    return delete_where(w, "message_id = ?1" + std::string(kTitleIdTerm), std::string(id) + "_title");
}

// A failed addition is passed over unless it ended the transaction (disk full, I/O error): then
// what was added is gone and every later statement would commit on its own, so the work stops.
EngineResult<void> unless_rolled_back(Connection& w, EngineResult<void> added) {
    // The test means something only while the caller's transaction is meant to be open: a failure
    // with the transaction still there counts as success, and one without it is handed on.
    if (added || w.in_transaction()) return {};
    return added;
}

// Adds a message document for one parsed line; false when the line has no text.
EngineResult<bool> add_message(Connection& w, const RecordValues& rec, const Json& message) {
    // True tells that the line had text, also when its addition failed and was passed over. An
    // error comes back only when the transaction is gone.
    std::string content = extract_text_content(message);
    if (content.empty()) return false;
    auto added = add_document(w, rec, text_or(message, "id", ""), text_or(message, "role", ""), content,
                              text_or(message, "timestamp", ""));
    PM_TRY_VOID(unless_rolled_back(w, std::move(added)));
    return true;
}

// Adds the session's documents; neither deletes what was there nor commits.
Result<void> index_single_session(Connection& w, const Json& record, const fs::path& sessions_dir) {
    const std::string* id = text_member(record, "id");
    if (!id) return error("Missing session id");
    // A hidden session is the exception to the rule above: its documents are deleted, and the
    // caller gets success with nothing added.
    if (!is_visible(record, sessions_dir)) {
        if (auto gone = delete_session_docs(w, *id); !gone) return error(index_error_text("Failed to delete session", gone.error()));
        return ok();
    }
    RecordValues rec = record_values(record, kUntitledFull);
    if (auto added = add_title_document(w, rec); !added) return error(index_error_text("Failed to add title doc", added.error()));
    auto text = core::utils::read_whole_file(sessions_dir / (*id + ".jsonl"));
    // A file that is missing, unreadable or not UTF-8 is no error here; the session is then found
    // by its title alone.
    if (!text || !is_valid_utf8(*text)) return ok();
    std::string_view rest = *text;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // With "a\nb" the first round takes "a" and leaves "b"; the second finds no newline, takes
        // "b" and empties the rest. A last line without a newline is therefore indexed here,
        // whereas reindex_session leaves it for a later pass.
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        line = trim_ascii(line);
        if (line.empty()) continue;
        auto parsed = parse_json(line);
        // A line that does not parse is skipped and the lines after it are still added. The
        // incremental pass stops at such a line instead.
        if (!parsed) continue;
        if (auto added = add_message(w, rec, *parsed); !added)
            return error(index_error_text("Failed to add message doc", added.error()));
    }
    return ok();
}

std::optional<std::uint64_t> size_of(const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    return size;
}

// The stored title of a session's title document, read on a searcher.
std::optional<std::string> stored_title(SessionIndexState& state, const std::string& id) {
    auto reader = state.readers->acquire();
    if (!reader) return std::nullopt;
    auto stmt = (*reader)->cached(
        "SELECT t.title FROM docs d JOIN docs_text t ON t.rowid = d.id WHERE d.message_id = ?1 AND d.message_id GLOB "
        "'*_title' LIMIT 1");
    if (!stmt) return std::nullopt;
    (*stmt)->bind(1, id + "_title");
    auto row = (*stmt)->step();
    std::optional<std::string> title;
    // The text is copied before the reset, since SQLite's column memory does not outlive it.
    if (row && *row) title = std::string((*stmt)->text(0));
    (*stmt)->reset();
    return title;
}

Result<void> commit(Transaction& tx, std::string_view context) {
    if (auto done = tx.commit(); !done) return error(index_error_text(context, done.error()));
    return ok();
}

Result<Transaction> begin(Connection& w, std::string_view context) {
    auto tx = Transaction::begin(w);
    if (!tx) return error(index_error_text(context, tx.error()));
    return std::move(*tx);
}

void trace_incremental(const std::string& id, Clock::time_point start, std::string status, std::uint64_t size,
                       std::optional<std::uint64_t> count, std::string_view key, std::string_view value) {
    core::PerfTrace trace(core::PerfTraceKind::StorageIo, "search_reindex_incremental");
    trace.session_id = id;
    trace.duration_ms = ms_since(start);
    trace.status = std::move(status);
    trace.size_bytes = size;
    trace.count = count;
    trace.detail(key, value);
    core::emit_perf_trace(trace);
}

} // namespace

// Content comes in three shapes: plain text, an array of blocks, or a string that itself holds
// such an array. Blocks of type "text" are joined with spaces, so texts "a" and "b" with an image
// block between them give "a b". Anything else gives an empty string, for which add_message writes
// no document.
std::string extract_text_content(const Json& message) {
    if (!message.is_object()) return {};
    auto it = message.find("content");
    if (it == message.end()) return {};
    const Json* blocks = nullptr;
    // Declared out here because `blocks` may point to it, and the loop below reads it after the
    // branch has ended.
    Json parsed;
    if (it->is_string()) {
        const std::string& text = it->get_ref<const std::string&>();
        std::string_view lead = trim_ascii(text);
        // The bracket test spares ordinary text a parse. Text such as "[note] hello" passes the
        // test, fails to parse and is kept as plain text.
        if (!lead.empty() && lead.front() == '[') {
            auto value = parse_json(text);
            if (value && value->is_array()) {
                parsed = std::move(*value);
                blocks = &parsed;
            }
        }
        if (!blocks) return core::utils::strip_leading_system_reminder(text);
    } else if (it->is_array()) {
        blocks = &*it;
    } else {
        return {};
    }
    std::string out;
    // A flag rather than a test for empty output: if the first text is empty, the second still
    // gets its space, so "" and "b" give " b".
    bool first = true;
    for (const Json& block : *blocks) {
        const std::string* type = text_member(block, "type");
        const std::string* text = text_member(block, "text");
        if (!type || *type != "text" || !text) continue;
        if (!first) out.push_back(' ');
        out += *text;
        first = false;
    }
    return out;
}

Result<Json> read_sessions_json(const fs::path& path) {
    auto text = core::utils::read_file_if_present(path);
    if (!text) return error("Failed to read sessions.json: " + text.error());
    // A successful read without a value means the file is absent. It is reported as an error too,
    // with the system's own wording for ENOENT.
    if (!*text) return error("Failed to read sessions.json: " + core::utils::os_error_text(ENOENT));
    auto parsed = parse_json(core::utils::strip_bom(**text));
    if (!parsed) return error("Failed to parse sessions.json: " + parsed.error());
    if (!parsed->is_array()) return error("Failed to parse sessions.json: expected an array");
    return std::move(*parsed);
}

// The first record with the id wins, and the pointer is into `sessions`, which must outlive it.
const Json* find_session_record(const Json& sessions, std::string_view id) {
    if (!sessions.is_array()) return nullptr;
    for (const Json& element : sessions) {
        const std::string* sid = text_member(element, "id");
        if (sid && *sid == id) return &element;
    }
    return nullptr;
}

const Json* SessionList::find(std::string_view id) const {
    auto it = by_id.find(std::string(id));
    return it == by_id.end() ? nullptr : it->second;
}

// Returns the parsed list again as long as the file's device, inode, size and modification time
// are the same. The key is taken before the read on purpose: if the file changes in between, the
// new content is stored under the old key and the next call reads again, where the opposite order
// could keep old content under a new key.
Result<std::shared_ptr<const SessionList>> SessionListCache::get(const fs::path& path) {
    struct stat st {};
    std::optional<Key> key;
    if (::stat(path.c_str(), &st) == 0)
        key = Key{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                  static_cast<std::uint64_t>(st.st_size),
                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
    {
        std::lock_guard lock(mutex_);
        // The test of `key` itself matters: when stat fails it is empty, and it would equal an
        // empty key_ left by an earlier failure.
        if (key && key_ == key && list_) return list_;
    }
    // Parsed without the lock, so callers with a valid copy do not wait for it. Two callers may
    // both parse, and the later one's list is stored; lists already handed out stay alive through
    // their shared pointers.
    auto parsed = PM_TRY(read_sessions_json(path));
    auto list = std::make_shared<SessionList>();
    list->sessions = std::move(parsed);
    // The map holds pointers into list->sessions, so it is filled after the move into place and
    // the array must not change afterwards. try_emplace keeps the first of two records with the
    // same id, as find_session_record does.
    for (const Json& element : list->sessions)
        if (const std::string* id = text_member(element, "id")) list->by_id.try_emplace(*id, &element);
    std::lock_guard lock(mutex_);
    key_ = key;
    list_ = list;
    return std::shared_ptr<const SessionList>(std::move(list));
}

// Adds the sessions that have no title document yet and returns how many it added; new lines of
// sessions already indexed are left to reindex_session. One transaction covers the whole pass.
Result<std::size_t> index_all_sessions(SessionIndexState& state, const fs::path& data_dir) {
    Json sessions = PM_TRY(read_sessions_json(data_dir / "sessions.json"));
    const fs::path sessions_dir = data_dir / "sessions";
    std::unordered_set<std::string> indexed;
    if (auto reader = state.readers->acquire()) {
        if (auto stmt = (*reader)->cached("SELECT DISTINCT session_id FROM docs WHERE role = 'title' LIMIT 100000")) {
            while (true) {
                auto row = (*stmt)->step();
                if (!row || !*row) break;
                indexed.emplace((*stmt)->text(0));
            }
            (*stmt)->reset();
        }
    }
    auto writer = PM_TRY(lock_writer(state));
    Connection& w = **writer;
    auto tx = PM_TRY(begin(w, "Failed to commit session index"));
    std::size_t count = 0;
    bool changed = false;
    // Offsets follow the commit: written before it, a failed commit would leave offsets for
    // sessions without documents, and their earlier lines would never be indexed.
    std::vector<std::pair<std::string, std::uint64_t>> offsets;
    for (const Json& record : sessions) {
        const std::string* id = text_member(record, "id");
        if (!id) continue;
        if (!check_session_id(*id)) continue;
        // Tested before the lookup in `indexed`, so that a session hidden after it was indexed
        // still loses its documents.
        if (!is_visible(record, sessions_dir)) {
            if (auto gone = unless_rolled_back(w, delete_session_docs(w, *id)); !gone)
                return error(index_error_text("Failed to delete session", gone.error()));
            drop_session_offset(state.dir, *id);
            changed = true;
            continue;
        }
        if (indexed.contains(*id)) continue;
        if (auto done = index_single_session(w, record, sessions_dir); !done) {
            // Rolled back by the engine: nothing of this pass stays, and no offset is written.
            if (!w.in_transaction()) return error(std::move(done).error());
            unified_log(LogLevel::Warn, "[search] Failed to index session " + *id + ": " + done.error());
            continue;
        }
        // A session without a file gets no offset but still counts as indexed, by its title
        // document.
        if (auto size = size_of(sessions_dir / (*id + ".jsonl"))) offsets.emplace_back(*id, *size);
        ++count;
        changed = true;
    }
    if (changed) {
        PM_TRY_VOID(commit(tx, "Failed to commit session index"));
        for (const auto& [id, size] : offsets) write_session_offset(state.dir, id, size);
    }
    // The searches' copy of sessions.json is read now, so the first search after start-up does
    // not pay for the parse.
    if (state.session_list) (void)state.session_list->get(data_dir / "sessions.json");
    return count;
}

// Locks the writer itself, so reindex_session calls it before taking the lock. An id that fails
// the check is a success with nothing done. The offset goes after the commit, so a failed commit
// leaves both documents and offset in place.
Result<void> delete_session(SessionIndexState& state, const std::string& session_id) {
    if (!check_session_id(session_id)) return ok();
    {
        auto writer = PM_TRY(lock_writer(state));
        auto tx = PM_TRY(begin(**writer, "commit failed"));
        if (auto gone = delete_session_docs(**writer, session_id); !gone) return error(index_error_text("commit failed", gone.error()));
        PM_TRY_VOID(commit(tx, "commit failed"));
    }
    drop_session_offset(state.dir, session_id);
    return ok();
}

// Deletes and adds in one transaction, so a search sees the old documents or the new ones, not a
// gap. The result tells whether documents were added: when sessions.json cannot be read, or the
// record is missing or hidden, the deletion still commits and the result is false. Offsets are
// left to the caller, which needs that answer to decide on writing one.
Result<bool> full_reindex_session(SessionIndexState& state, const std::string& session_id, const fs::path& sessions_dir) {
    auto start = Clock::now();
    bool has_docs = false;
    {
        auto writer = PM_TRY(lock_writer(state));
        Connection& w = **writer;
        auto tx = PM_TRY(begin(w, "commit failed"));
        if (auto gone = delete_session_docs(w, session_id); !gone) return error(index_error_text("commit failed", gone.error()));
        auto sessions = read_sessions_json(sessions_dir.parent_path() / "sessions.json");
        if (sessions) {
            const Json* record = find_session_record(*sessions, session_id);
            if (record && is_visible(*record, sessions_dir)) {
                PM_TRY_VOID(index_single_session(w, *record, sessions_dir));
                has_docs = true;
            }
        }
        PM_TRY_VOID(commit(tx, "commit failed"));
    }
    core::PerfTrace trace(core::PerfTraceKind::StorageIo, "search_reindex_full");
    trace.session_id = session_id;
    trace.duration_ms = ms_since(start);
    trace.status = "ok";
    core::emit_perf_trace(trace);
    return has_docs;
}

// The stored offset against the file size picks the work. With offset 100, a size of 80 means the
// file shrank and is rebuilt, 100 means no new lines and only the title document is renewed, and
// 150 means that bytes 100 to 149 are read and added.
Result<void> reindex_session(SessionIndexState& state, const std::string& session_id, const fs::path& sessions_dir) {
    if (!check_session_id(session_id)) return ok();
    const fs::path file = sessions_dir / (session_id + ".jsonl");
    const std::uint64_t offset = read_session_offset(state.dir, session_id);
    // A missing file counts as size 0, which leads to the rebuild below whatever the offset is.
    const std::uint64_t size = size_of(file).value_or(0);
    const fs::path sessions_json = sessions_dir.parent_path() / "sessions.json";
    // The session's record, or how the pass ends without one: nothing to do when sessions.json or
    // the record is missing, the session's documents deleted when it is hidden.
    auto visible_record = [&]() -> std::variant<RecordValues, Result<void>> {
        auto sessions = read_sessions_json(sessions_json);
        if (!sessions) return ok();
        const Json* record = find_session_record(*sessions, session_id);
        if (!record) return ok();
        if (!is_visible(*record, sessions_dir)) return delete_session(state, session_id);
        return record_values(*record, kUntitledIncremental);
    };

    if (offset == 0 || offset > size) {
        // Dropped before the rebuild, so a failure midway leaves no offset that claims lines are
        // indexed.
        drop_session_offset(state.dir, session_id);
        bool has_docs = PM_TRY(full_reindex_session(state, session_id, sessions_dir));
        if (has_docs && size != 0) write_session_offset(state.dir, session_id, size);
        return ok();
    }

    if (offset == size) {
        auto found = visible_record();
        // A Result in the variant means the pass is already over, well or badly, and is returned
        // as it stands.
        if (auto* done = std::get_if<Result<void>>(&found)) return std::move(*done);
        RecordValues rec = std::get<RecordValues>(std::move(found));
        auto writer = PM_TRY(lock_writer(state));
        auto tx = PM_TRY(begin(**writer, "commit failed"));
        if (auto gone = delete_title_doc(**writer, session_id); !gone) return error(index_error_text("commit failed", gone.error()));
        if (auto added = unless_rolled_back(**writer, add_title_document(**writer, rec)); !added)
            return error(index_error_text("commit failed", added.error()));
        return commit(tx, "commit failed");
    }

    auto start = Clock::now();
    // The size is read again and the smaller one taken: 150 then 170 gives 150, 150 then 120 gives
    // 120. Bytes appended meanwhile wait for the next pass.
    std::uint64_t range_end = std::min(size, size_of(file).value_or(size));
    if (offset >= range_end) return ok();
    std::string bytes;
    {
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return error("open jsonl failed: " + core::utils::os_error_text(errno));
        if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
            // Saved first, because close may overwrite errno.
            int e = errno;
            ::close(fd);
            return error("seek jsonl failed: " + core::utils::os_error_text(e));
        }
        auto read = core::utils::read_up_to(fd, range_end - offset - 1, static_cast<std::size_t>(range_end - offset));
        ::close(fd);
        if (!read) return error("read jsonl range failed: " + read.error());
        bytes = std::move(*read);
        // Keeps the buffer within the range, so offset + consumed cannot pass range_end. A shorter
        // read is accepted as it is.
        if (bytes.size() > range_end - offset) bytes.resize(static_cast<std::size_t>(range_end - offset));
    }
    // Starts the session over when the new bytes cannot simply be added. It locks the writer
    // through full_reindex_session, so it is called only before the lock is taken below.
    auto fall_back_full = [&](std::string_view reason) -> Result<void> {
        drop_session_offset(state.dir, session_id);
        bool has_docs = PM_TRY(full_reindex_session(state, session_id, sessions_dir));
        if (has_docs) write_session_offset(state.dir, session_id, range_end);
        core::PerfTrace trace(core::PerfTraceKind::StorageIo, "search_reindex_incremental");
        trace.session_id = session_id;
        trace.duration_ms = ms_since(start);
        trace.status = "ok";
        trace.size_bytes = range_end - offset;
        trace.detail("reason", reason);
        core::emit_perf_trace(trace);
        return ok();
    };
    // A range can end inside a character, for example after two bytes of a three-byte one, and
    // then the whole text fails the check.
    if (!is_valid_utf8(bytes)) return fall_back_full("utf8_boundary_fallback_full_reindex");

    auto found = visible_record();
    if (auto* done = std::get_if<Result<void>>(&found)) return std::move(*done);
    RecordValues rec = std::get<RecordValues>(std::move(found));
    // Message documents carry a copy of the title as well, so a new title means rewriting them all
    // and not just the title document.
    if (auto old_title = stored_title(state, session_id); old_title && *old_title != rec.title)
        return fall_back_full("title_changed_full_reindex");

    // `consumed` counts the bytes of lines that are finished with, `added` the lines that had
    // text.
    std::uint64_t consumed = 0, added = 0;
    std::string_view blocked = "none";
    {
        auto writer = PM_TRY(lock_writer(state));
        Connection& w = **writer;
        auto tx = PM_TRY(begin(w, "commit failed"));
        // Renewed even with the same title, because it also carries the last active time and the
        // message count.
        if (auto gone = delete_title_doc(w, session_id); !gone) return error(index_error_text("commit failed", gone.error()));
        if (auto added = unless_rolled_back(w, add_title_document(w, rec)); !added)
            return error(index_error_text("commit failed", added.error()));
        std::string_view rest = bytes;
        while (!rest.empty()) {
            std::size_t nl = rest.find('\n');
            // The line may still be in the middle of being written. From offset 100, a complete
            // line of 20 bytes followed by half a line moves the offset to 120, where the next
            // pass finds the line again from its start.
            if (nl == std::string_view::npos) {
                blocked = "partial_line";
                break;
            }
            std::string_view line = trim_ascii(rest.substr(0, nl));
            if (!line.empty()) {
                auto parsed = parse_json(line);
                if (!parsed) {
                    unified_log(LogLevel::Warn, "[search] incremental parse failed for session " + session_id + " at offset " +
                                                    std::to_string(offset + consumed) + ": " + parsed.error());
                    // The offset stays in front of this line, so the next pass tries it again; the
                    // lines before it are still committed.
                    blocked = "json_parse_error";
                    break;
                }
                auto message = add_message(w, rec, *parsed);
                // An error here means the transaction is gone, so the pass ends with the offset
                // unmoved and the same lines are read next time.
                if (!message) return error(index_error_text("commit failed", message.error()));
                if (*message) ++added;
            }
            // Counts the raw bytes with the newline, not the trimmed line, because the offset is a
            // position in the file. Blank lines and lines without text move it too.
            consumed += nl + 1;
            rest.remove_prefix(nl + 1);
        }
        PM_TRY_VOID(commit(tx, "commit failed"));
    }
    // Written after the commit, since an offset ahead of its documents would leave those lines out
    // of later incremental passes.
    if (consumed > 0) write_session_offset(state.dir, session_id, offset + consumed);
    // A pass that stopped early is reported as "skipped" even if it added lines; the byte and line
    // counts show how far it came.
    trace_incremental(session_id, start, blocked == "none" ? "ok" : "skipped", consumed, added, "blocked_reason", blocked);
    return ok();
}

} // namespace pm::search
