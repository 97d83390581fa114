#include "search/engine.hpp"

#include "core/utils/file_io.hpp"
#include "core/utils/unicode_text.hpp"

#include <sqlite3.h>

#include <cstring>
#include <mutex>
#include <system_error>

namespace pm::search {

namespace fs = std::filesystem;

// The flag would be lost once an error is plain text, so a corrupt one gets the marker in front.
// Context "open" and detail "missing database x" become the marker, a space and "open: missing
// database x".
std::string index_error_text(std::string_view context, const EngineError& error) {
    std::string text;
    if (error.corrupt || error.detail.find("FileDoesNotExist") != std::string::npos) {
        text.append(kCorruptMarker);
        text.push_back(' ');
    }
    text.append(context);
    text.append(": ");
    text.append(error.detail);
    return text;
}

// Looks only at the start, so putting more context before such a text hides the marker.
bool is_corruption_error(std::string_view text) { return text.starts_with(kCorruptMarker); }

namespace {

// SQLite gives each connection's page cache a block of 20 pages (about 84 KB) when it first needs
// a page, and writes into every page of the block, where an index of a few pages needs a few:
// pages come one at a time instead, as a cache fills. Library-wide, so set once before SQLite's
// first use (later, SQLite refuses the call and keeps its default).
void leave_page_caches_unreserved() {
    static std::once_flag once;
    std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0); });
}

EngineError error_of(sqlite3* db, int rc) {
    // An extended code keeps its primary code in the low byte: SQLITE_CORRUPT_VTAB is 267, and 267
    // & 0xff is 11, SQLITE_CORRUPT.
    int primary = rc & 0xff;
    std::string detail = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (detail.empty()) detail = sqlite3_errstr(rc);
    return EngineError{std::move(detail), primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB};
}

// ---- The "chinese" tokenizer ----
// A query text that begins with this byte is looked up as the one token it is (lower-cased), not
// cut: `build_match_query` adds it beside the phrase of a word's cut, and takes the byte out of
// what the user typed, where it is no token character anyway.
constexpr char kWholeTokenMark = '\x01';

// Passes tokens to FTS5's callback and keeps its first error. token() returns nothing and so
// cannot stop the segmenter; after an error the remaining tokens are dropped. A colocated token
// shares the position of the one before it.
struct TokenizerSink final : Segmenter::TokenSink {
    void* ctx;
    int (*emit)(void*, int, const char*, int, int, int);
    int rc = SQLITE_OK;
    void token(std::string_view text, std::size_t start, std::size_t end, bool colocated) override {
        if (rc != SQLITE_OK) return;
        rc = emit(ctx, colocated ? FTS5_TOKEN_COLOCATED : 0, text.data(), static_cast<int>(text.size()),
                  static_cast<int>(start), static_cast<int>(end));
    }
};

// The registered Segmenter itself serves as every tokenizer instance, so nothing is allocated here
// and the delete function has nothing to free.
int tokenizer_create(void* context, const char**, int, Fts5Tokenizer** out) {
    *out = static_cast<Fts5Tokenizer*>(context);
    return SQLITE_OK;
}
void tokenizer_delete(Fts5Tokenizer*) {}
// Every document of a session carries its title, so the same short text comes to the tokenizer
// again and again: the tokens of the last two short texts are kept per thread and replayed.
struct TokenCache {
    static constexpr std::size_t kMaxText = 96;
    // `at` and `length` locate the token in the slot's `tokens`; `start` and `end` are byte
    // offsets in the source text.
    struct Span {
        std::uint32_t at, length, start, end;
        bool colocated;
    };
    struct Slot {
        std::uint64_t segmenter = 0;  // its serial; 0: empty
        std::string text;
        std::string tokens;
        std::vector<Span> spans;
        std::uint64_t used = 0;
    };
    Slot slots[2];
    std::uint64_t clock = 0;
};

struct RecordingSink final : Segmenter::TokenSink {
    TokenizerSink& out;
    TokenCache::Slot& slot;
    RecordingSink(TokenizerSink& o, TokenCache::Slot& s) : out(o), slot(s) {}
    void token(std::string_view text, std::size_t start, std::size_t end, bool colocated) override {
        slot.spans.push_back({static_cast<std::uint32_t>(slot.tokens.size()), static_cast<std::uint32_t>(text.size()),
                              static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end), colocated});
        slot.tokens.append(text);
        out.token(text, start, end, colocated);
    }
};

// `offset` makes up for the mark byte cut off by the caller: for the mark followed by "Foo", the
// token "foo" is reported at bytes 1 to 4 of the input.
int tokenize_whole(std::string_view text, TokenizerSink& sink, std::size_t offset) {
    std::string lowered = core::text::to_lower_full(text);
    // An empty or overlong text gives no token and still counts as success.
    if (lowered.empty() || lowered.size() >= kMaxTokenBytes) return SQLITE_OK;
    sink.token(lowered, offset, offset + text.size(), false);
    return sink.rc;
}

// The document whose cuts the tokenizer replays on this thread (ReplayCuts).
thread_local const CutDocument* t_replayed = nullptr;

// Replays the cut of `input` when the document being replayed has one; false when it has none.
bool replay_cut(const Segmenter& segmenter, std::string_view input, TokenizerSink& sink) {
    const CutDocument* document = t_replayed;
    // Another segmenter may cut the same text differently, so its cuts are not replayed.
    if (!document || document->segmenter_serial() != segmenter.serial()) return false;
    for (const auto& cut : document->texts()) {
        // The tokenizer is not told which column a text belongs to, so a cut is found by comparing
        // bytes. Equal texts have equal cuts, and the first match will do.
        if (cut.text.size() != input.size() || std::memcmp(cut.text.data(), input.data(), input.size()) != 0) continue;
        const std::string_view tokens(cut.tokens);
        for (const auto& span : cut.spans) {
            sink.token(tokens.substr(span.at, span.length), span.start, span.end, span.colocated);
            if (sink.rc != SQLITE_OK) break;
        }
        return true;
    }
    return false;
}

// Query text is always cut afresh, because its cut differs from a document's. Document text is
// looked for first among the cuts made ahead, then, if short, in this thread's cache, and is cut
// only when both miss.
int tokenizer_tokenize(Fts5Tokenizer* tokenizer, void* ctx, int flags, const char* text, int length,
                       int (*emit)(void*, int, const char*, int, int, int)) {
    const auto* segmenter = reinterpret_cast<const Segmenter*>(tokenizer);
    const std::string_view input(text, static_cast<std::size_t>(length));
    TokenizerSink sink;
    sink.ctx = ctx;
    sink.emit = emit;
    if ((flags & FTS5_TOKENIZE_QUERY) != 0) {
        if (input.starts_with(kWholeTokenMark)) return tokenize_whole(input.substr(1), sink, 1);
        segmenter->tokenize(input, sink, Segmenter::Cut::Query);
        return sink.rc;
    }
    if (replay_cut(*segmenter, input, sink)) return sink.rc;
    if (input.size() > TokenCache::kMaxText) {
        segmenter->tokenize(input, sink);
        return sink.rc;
    }
    // One cache per thread, so it needs no lock.
    thread_local TokenCache cache;
    ++cache.clock;
    for (auto& slot : cache.slots) {
        if (slot.segmenter != segmenter->serial() || slot.text != input) continue;
        slot.used = cache.clock;
        for (const auto& span : slot.spans) {
            sink.token(std::string_view(slot.tokens).substr(span.at, span.length), span.start, span.end, span.colocated);
            if (sink.rc != SQLITE_OK) break;
        }
        return sink.rc;
    }
    // Replaces the slot used longest ago: with `used` at 7 and 5 the second goes. On a tie, as in
    // a new cache, the first does.
    auto& slot = cache.slots[0].used <= cache.slots[1].used ? cache.slots[0] : cache.slots[1];
    slot.segmenter = 0;  // kept only once complete
    slot.tokens.clear();
    slot.spans.clear();
    RecordingSink recording(sink, slot);
    segmenter->tokenize(input, recording);
    if (sink.rc == SQLITE_OK) {
        slot.segmenter = segmenter->serial();
        slot.text.assign(input);
        slot.used = cache.clock;
    }
    return sink.rc;
}

EngineResult<void> register_tokenizer(sqlite3* db, const Segmenter* segmenter) {
    fts5_api* api = nullptr;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return tl::unexpected(error_of(db, rc));
    // FTS5 hands out its API only this way: stepping the SELECT writes the address into `api`. The
    // type string must match exactly, or `api` stays null and the check below reports FTS5 as
    // unavailable.
    sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (!api) return tl::unexpected(EngineError{"FTS5 is not available in this SQLite", false});
    fts5_tokenizer methods{tokenizer_create, tokenizer_delete, tokenizer_tokenize};
    // The null destructor means SQLite does not own the segmenter; Connection keeps it alive in
    // segmenter_.
    rc = api->xCreateTokenizer(api, "chinese", const_cast<Segmenter*>(segmenter), &methods, nullptr);
    if (rc != SQLITE_OK) return tl::unexpected(error_of(db, rc));
    return {};
}

} // namespace

// ---- Cuts made ahead ----
void CutDocument::cut(const Segmenter& segmenter, std::initializer_list<std::string_view> texts) {
    struct Recording final : Segmenter::TokenSink {
        Text& out;
        explicit Recording(Text& t) : out(t) {}
        void token(std::string_view token, std::size_t start, std::size_t end, bool colocated) override {
            out.spans.push_back({static_cast<std::uint32_t>(out.tokens.size()), static_cast<std::uint32_t>(token.size()),
                                 static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end), colocated});
            out.tokens.append(token);
        }
    };
    serial_ = segmenter.serial();
    texts_.clear();
    texts_.reserve(texts.size());
    for (std::string_view text : texts) {
        Text& cut = texts_.emplace_back();
        cut.text = text;
        Recording recording(cut);
        // The default cut, the same one tokenizer_tokenize uses for documents, so a replay gives
        // the tokens that cutting on the spot would give.
        segmenter.tokenize(text, recording);
    }
}

// With no texts left replay_cut finds nothing, and the tokenizer goes back to cutting for itself.
void CutDocument::clear() {
    serial_ = 0;
    texts_.clear();
}

// Keeps only the document's address, so the document must outlive this object. Scopes nest, each
// restoring the one before, and must end in reverse order on the thread that began them.
ReplayCuts::ReplayCuts(const CutDocument& document) : previous_(t_replayed) { t_replayed = &document; }
ReplayCuts::~ReplayCuts() { t_replayed = previous_; }

// ---- Statement ----
Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}
Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (stmt_) sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}
// SQLite copies the text, so the caller's buffer may go at once.
Statement& Statement::bind(int index, std::string_view text) {
    sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
}
// Nothing is copied: the text must stay alive and unchanged until the parameter is bound again or
// cleared by reset().
Statement& Statement::bind_view(int index, std::string_view text) {
    sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
    return *this;
}
Statement& Statement::bind(int index, std::int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
}
Statement& Statement::bind(int index, double value) {
    sqlite3_bind_double(stmt_, index, value);
    return *this;
}
EngineResult<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return tl::unexpected(error_of(sqlite3_db_handle(stmt_), rc));
}
// Steps to the end and discards any rows. The statement is reset on both ways out, so it can be
// bound and run again.
EngineResult<void> Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) {
            reset();
            return tl::unexpected(std::move(row).error());
        }
        if (!*row) break;
    }
    reset();
    return {};
}
// Clears the bindings as well, so that no pointer from bind_view stays behind; every parameter
// must be bound again before the next run.
void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}
// The view points into SQLite's memory and ends with the next step, reset or finalize. The text is
// fetched before its length because fetching may convert the value. NULL gives an empty view.
std::string_view Statement::text(int column) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (!p) return {};
    return {p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}
std::int64_t Statement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }
double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }

// ---- Connection ----
EngineResult<std::unique_ptr<Connection>> Connection::open(const fs::path& database, Mode mode,
                                                           std::shared_ptr<const Segmenter> segmenter,
                                                           std::int64_t cache_bytes) {
    leave_page_caches_unreserved();
    std::unique_ptr<Connection> conn(new Connection());
    conn->segmenter_ = std::move(segmenter);
    // Without SQLite's own mutex a connection must not be used by two threads at once; ReaderPool
    // lends each one to a single holder.
    int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE;
    switch (mode) {
    case Mode::Create: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    case Mode::ReadWrite: flags |= SQLITE_OPEN_READWRITE; break;
    case Mode::ReadOnly: flags |= SQLITE_OPEN_READWRITE; break;  // WAL readers update the shared index
    }
    int rc = sqlite3_open_v2(database.c_str(), &conn->db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        EngineError e = error_of(conn->db_, rc);
        // A missing database is marked corrupt, since waiting or trying again will not bring it
        // back. One that exists but cannot be opened stays an ordinary error.
        if ((rc & 0xff) == SQLITE_CANTOPEN && mode != Mode::Create) {
            std::error_code ec;
            if (!fs::exists(database, ec)) e = EngineError{"missing database " + database.string(), true};
        }
        return tl::unexpected(std::move(e));
    }
    sqlite3_extended_result_codes(conn->db_, 1);
    sqlite3_busy_timeout(conn->db_, 5000);
    // Tokenizers belong to a connection and are not stored in the file, so each connection
    // registers its own.
    PM_TRY_VOID(register_tokenizer(conn->db_, conn->segmenter_.get()));
    // A negative cache_size counts KiB: 8 << 20 bytes give -8192, and anything under 64 KiB is
    // raised to -64.
    std::string pragmas = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-" +
                          std::to_string(std::max<std::int64_t>(cache_bytes / 1024, 64)) + ";";
    // The file was opened for writing even in this mode, so query_only is what refuses changes to
    // the data.
    if (mode == Mode::ReadOnly) pragmas = "PRAGMA query_only=1; PRAGMA cache_size=-" +
                                          std::to_string(std::max<std::int64_t>(cache_bytes / 1024, 64)) + ";";
    PM_TRY_VOID(conn->exec(pragmas));
    // The first read of the schema tells a damaged or foreign file.
    PM_TRY_VOID(conn->exec("SELECT count(*) FROM sqlite_master"));
    return conn;
}

Connection::~Connection() {
    // Cached statements are finalized first. With one still open, sqlite3_close_v2 would put off
    // the real close, and the connection could outlast the segmenter its tokenizer points to.
    cache_.clear();
    if (db_) sqlite3_close_v2(db_);
}

EngineResult<void> Connection::exec(std::string_view sql) {
    // sqlite3_exec needs a terminated string, which a view does not promise.
    std::string text(sql);
    char* message = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    if (message) sqlite3_free(message);
    if (rc != SQLITE_OK) return tl::unexpected(error_of(db_, rc));
    return {};
}

EngineResult<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) return tl::unexpected(error_of(db_, rc));
    return Statement(stmt);
}

// Each statement has an allocation of its own, so the pointer stays good as the cache grows.
// Asking for the same SQL again returns the same statement, reset: a caller still stepping through
// it would lose its place.
EngineResult<Statement*> Connection::cached(std::string_view sql) {
    for (auto& [text, stmt] : cache_)
        if (text == sql) {
            stmt->reset();
            return stmt.get();
        }
    cache_.emplace_back(std::string(sql), std::make_unique<Statement>(PM_TRY(prepare(sql))));
    return cache_.back().second.get();
}

EngineError Connection::last_error() const { return error_of(db_, sqlite3_errcode(db_)); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
// Autocommit is off exactly while a transaction is open.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---- Folders ----
// Its version counts changes of what the tokenizer stores (version 2: a word's sub-words share
// its position; 3: the sub-words take in the longer dictionary words and the compounds of pieces).
constexpr std::string_view kIndexMeta = R"({"engine":"sqlite-fts5","version":3})";

// create() writes the meta file last, so its presence means that the schema was committed.
bool IndexFolder::exists() const {
    std::error_code ec;
    return fs::exists(meta(), ec);
}

EngineResult<void> IndexFolder::create(std::string_view schema, const std::shared_ptr<const Segmenter>& segmenter) const {
    std::error_code ec;
    if (fs::exists(database(), ec) || fs::exists(folder / "index.db-wal", ec))
        return tl::unexpected(EngineError{"an index database already exists in " + folder.string(), false});
    auto conn = PM_TRY(Connection::open(database(), Connection::Mode::Create, segmenter, 1 << 20));
    // One transaction, so a failing schema leaves none of its tables behind.
    if (auto made = conn->exec("BEGIN; " + std::string(schema) + "; COMMIT;"); !made) return made;
    // Closes the database before the meta file announces the index as ready.
    conn.reset();
    if (auto written = core::utils::replace_file(meta(), kIndexMeta, {.mode = 0600}); !written)
        return tl::unexpected(EngineError{"cannot write " + meta().string() + ": " + written.error().what(), false});
    return {};
}

EngineResult<std::unique_ptr<Connection>> IndexFolder::open(Connection::Mode mode,
                                                            const std::shared_ptr<const Segmenter>& segmenter,
                                                            std::int64_t cache_bytes) const {
    // An index of another layout gives other answers to the same query: like a damaged one, it
    // can only be rebuilt.
    const std::string stored = core::utils::read_whole_file(meta()).value_or(std::string());
    // A missing or unreadable meta file reads as empty and so fails here too, flagged as corrupt.
    if (stored != kIndexMeta)
        return tl::unexpected(EngineError{"index of another layout in " + folder.string() + " (meta.json is not " +
                                              std::string(kIndexMeta) + ")", true});
    // Create is lowered to ReadWrite, so opening an index whose database is gone reports that
    // instead of making an empty one.
    return Connection::open(database(), mode == Connection::Mode::Create ? Connection::Mode::ReadWrite : mode, segmenter,
                            cache_bytes);
}

// ---- Readers ----
ReaderPool::Lease::~Lease() {
    // A lease that was moved from has no connection to give back. Up to 8 connections stay idle; a
    // ninth closes with its lease, after the lock is released. The pool must outlive its leases.
    if (!pool_ || !conn_) return;
    std::lock_guard lock(pool_->mutex_);
    if (pool_->idle_.size() < 8) pool_->idle_.push_back(std::move(conn_));
}

EngineResult<ReaderPool::Lease> ReaderPool::acquire() {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            auto conn = std::move(idle_.back());
            idle_.pop_back();
            return Lease(this, std::move(conn));
        }
    }
    // Opened outside the lock, so other threads can take and return connections meanwhile. The
    // number lent out at once has no limit here.
    return Lease(this, PM_TRY(folder_.open(Connection::Mode::ReadOnly, segmenter_, 8 << 20)));
}

// ---- Transactions ----
EngineResult<Transaction> Transaction::begin(Connection& conn) {
    // IMMEDIATE takes the write lock now, so waiting for another writer happens here and not at
    // the first write, after reads that might then be out of date.
    PM_TRY_VOID(conn.exec("BEGIN IMMEDIATE"));
    return Transaction(&conn);
}
Transaction::~Transaction() {
    if (conn_) (void)conn_->exec("ROLLBACK");
}
EngineResult<void> Transaction::commit() {
    if (!conn_) return tl::unexpected(EngineError{"transaction already ended", false});
    auto done = conn_->exec("COMMIT");
    // After a failed COMMIT the connection is kept, so the caller may try again and the destructor
    // otherwise rolls back.
    if (done) conn_ = nullptr;
    return done;
}

// ---- Queries ----
Result<std::optional<std::string>> build_match_query(std::string_view query, const Segmenter& segmenter) {
    // White space separates parts, and a quoted stretch is one part: foo "bar baz" gives foo and
    // bar baz, and, if neither may be one token, the match "foo" OR "bar baz".
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    std::size_t quotes = 0;
    for (char c : query)
        if (c == '"') ++quotes;
    // An even count guarantees that the search for a closing quote below succeeds, since every
    // quote met at `pos` opens a pair.
    if (quotes % 2 != 0) return error("unbalanced quote");
    while (pos < query.size()) {
        if (query[pos] == '"') {
            std::size_t close = query.find('"', pos + 1);
            parts.push_back(query.substr(pos + 1, close - pos - 1));
            pos = close + 1;
            continue;
        }
        std::size_t p = pos;
        // decode_at moves its index past the character, so it works on a copy and `pos` advances
        // only when the character is white space.
        char32_t c = core::text::decode_at(query, p);
        if (core::text::is_white_space(c)) {
            pos = p;
            continue;
        }
        std::size_t end = pos;
        while (end < query.size() && query[end] != '"') {
            std::size_t q = end;
            if (core::text::is_white_space(core::text::decode_at(query, q))) break;
            end = q;
        }
        parts.push_back(query.substr(pos, end - pos));
        pos = end;
    }
    // A part is a phrase of its words; a part that a document may hold as one token (a word's
    // sub-word, or a word the cut finds only in context) also matches that token.
    std::string match;
    // Inside quotes FTS5 reads words such as AND or NOT as plain text, so what the user typed
    // cannot act as query syntax.
    auto quoted = [&](std::string_view part, bool whole) {
        match.push_back('"');
        if (whole) match.push_back(kWholeTokenMark);
        for (char c : part) {
            if (c == '"') match.push_back('"');
            match.push_back(c == kWholeTokenMark ? ' ' : c);
        }
        match.push_back('"');
    };
    for (auto part : parts) {
        // The same cut the tokenizer makes for a query; a part without tokens, such as bare
        // punctuation, is left out.
        const auto words = segmenter.tokens(part, Segmenter::Cut::Query);
        if (words.empty()) continue;
        if (!match.empty()) match += " OR ";
        // A part cut into one word already matches as that token. If "ab" is cut into two words
        // but may be stored as one, the result is ("ab" OR "ab" with the mark in front); the
        // brackets keep the pair together.
        const bool whole = words.size() > 1 && may_be_one_token(core::text::to_lower_full(part));
        if (whole) match.push_back('(');
        quoted(part, false);
        if (whole) {
            match += " OR ";
            quoted(part, true);
            match.push_back(')');
        }
    }
    // Nothing to search for is not an error: the caller gets an empty optional, distinct from the
    // unbalanced quote above.
    if (match.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(match));
}

} // namespace pm::search
