// search/engine.hpp: the full-text engine under the session and file indexes, SQLite FTS5 behind
// a narrow interface. One index is one folder holding one WAL database and our own `meta.json`,
// written after creation, which marks that an index exists there. Connections register the
// "chinese" tokenizer (our segmenter) before they touch a table that names it. A writer's changes
// form one transaction: committed, or discarded when it is dropped; readers see each commit.
#pragma once
#include "pm/result.hpp"
#include "search/segmenter.hpp"

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace pm::search {

// Begins every error text that a rebuild of the derived index can cure; no other text does.
inline constexpr std::string_view kCorruptMarker = "[search-index-corrupt]";

struct EngineError {
    std::string detail;
    bool corrupt = false;  // damaged or missing database
};
template <class T>
using EngineResult = Result<T, EngineError>;

// context + ": " + detail, behind the corruption marker when the engine reported corruption.
std::string index_error_text(std::string_view context, const EngineError& error);
bool is_corruption_error(std::string_view text);

class Statement {
public:
    Statement() = default;
    explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
    ~Statement();
    Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters count from 1; texts are copied.
    Statement& bind(int index, std::string_view text);
    // Not copied: the text must stay until the statement is reset.
    Statement& bind_view(int index, std::string_view text);
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, double value);
    // True while a row is available.
    EngineResult<bool> step();
    // Runs to the end, for statements that return no rows.
    EngineResult<void> run();
    void reset();

    std::string_view text(int column) const;
    std::int64_t int64(int column) const;
    double real(int column) const;

private:
    sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
public:
    enum class Mode { Create, ReadWrite, ReadOnly };
    // `cache_bytes`: the page cache of this connection (the indexing budget of a writer).
    static EngineResult<std::unique_ptr<Connection>> open(const std::filesystem::path& database, Mode mode,
                                                          std::shared_ptr<const Segmenter> segmenter,
                                                          std::int64_t cache_bytes);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    EngineResult<void> exec(std::string_view sql);
    EngineResult<Statement> prepare(std::string_view sql);
    // A statement kept for the connection's life (the same text gives the same statement, reset).
    EngineResult<Statement*> cached(std::string_view sql);
    EngineError last_error() const;
    // The rowid of this connection's last successful insert.
    std::int64_t last_insert_rowid() const;
    // False once a disk-full or I/O error has rolled back the whole transaction.
    bool in_transaction() const;

private:
    Connection() = default;
    sqlite3* db_ = nullptr;
    std::shared_ptr<const Segmenter> segmenter_;
    std::vector<std::pair<std::string, std::unique_ptr<Statement>>> cache_;
};

// One index folder: "index.db" beside "meta.json".
struct IndexFolder {
    std::filesystem::path folder;
    std::filesystem::path database() const { return folder / "index.db"; }
    std::filesystem::path meta() const { return folder / "meta.json"; }
    bool exists() const;  // meta.json present
    // Creates a fresh database with `schema` (statements separated by ";") and then writes
    // meta.json. An existing database file is an error (it may be a damaged index).
    EngineResult<void> create(std::string_view schema, const std::shared_ptr<const Segmenter>& segmenter) const;
    // Opens the existing index; a missing or unreadable database counts as corruption, and so
    // does an index of another layout than this build writes (its meta.json says which).
    EngineResult<std::unique_ptr<Connection>> open(Connection::Mode mode, const std::shared_ptr<const Segmenter>& segmenter,
                                                   std::int64_t cache_bytes) const;
};

// Read connections of one index, handed out one per search and kept for the next.
class ReaderPool {
public:
    ReaderPool(IndexFolder folder, std::shared_ptr<const Segmenter> segmenter)
        : folder_(std::move(folder)), segmenter_(std::move(segmenter)) {}

    class Lease {
    public:
        Lease(ReaderPool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        Connection& operator*() const { return *conn_; }
        Connection* operator->() const { return conn_.get(); }

    private:
        ReaderPool* pool_;
        std::unique_ptr<Connection> conn_;
    };
    EngineResult<Lease> acquire();

private:
    IndexFolder folder_;
    std::shared_ptr<const Segmenter> segmenter_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Connection>> idle_;
};

// The writer's transaction: changes are visible to readers after commit(); dropping it
// uncommitted rolls them back.
class Transaction {
public:
    static EngineResult<Transaction> begin(Connection& conn);
    Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();
    EngineResult<void> commit();

private:
    explicit Transaction(Connection* conn) : conn_(conn) {}
    Connection* conn_;
};

// A document's texts cut ahead of their insert, on any thread: while a ReplayCuts for it lives
// on the inserting thread, the "chinese" tokenizer of a connection on the same segmenter replays
// the tokens of a text equal to one of them instead of cutting it again. The texts must stay
// alive and unchanged until then.
class CutDocument {
public:
    void cut(const Segmenter& segmenter, std::initializer_list<std::string_view> texts);
    void clear();

    struct Span {
        std::uint32_t at, length, start, end;
        bool colocated;
    };
    struct Text {
        std::string_view text;
        std::string tokens;  // the tokens' bytes, one after another
        std::vector<Span> spans;
    };
    std::uint64_t segmenter_serial() const { return serial_; }
    const std::vector<Text>& texts() const { return texts_; }

private:
    std::uint64_t serial_ = 0;
    std::vector<Text> texts_;
};

class ReplayCuts {
public:
    explicit ReplayCuts(const CutDocument& document);
    ~ReplayCuts();
    ReplayCuts(const ReplayCuts&) = delete;
    ReplayCuts& operator=(const ReplayCuts&) = delete;

private:
    const CutDocument* previous_;
};

// Our query language: words (split at white space) and "quoted phrases", OR-ed. Each part is
// handed to FTS5 double-quoted, so no user text reaches its syntax. A part matches where a
// document holds its words (the query cut, no sub-words) in order and adjacent, or holds the
// part as one token; one that gives no word is dropped. Nothing left: no text (no hits). An odd
// number of quotes: "unbalanced quote".
Result<std::optional<std::string>> build_match_query(std::string_view query, const Segmenter& segmenter);

} // namespace pm::search
