/*
 * Drives the session search index end to end against a temporary data folder. Tests write
 * sessions.json and one JSONL file per session, run a full pass or a single-session reindex, then
 * check document counts, stored byte offsets, log lines and search hits. The offset files tie the
 * steps together: an offset records how far a session's file has been indexed, so the state left
 * by one reindex decides what the next one does. Many tests are therefore sequences whose steps
 * depend on the ones before. Others damage the database, fill it up or search it from several
 * threads, and check that documents and offsets still agree.
 */
#include "search/schema.hpp"

#include "core/utils/unicode_text.hpp"
#include "pm/json.hpp"
#include "pm/strings.hpp"
#include "search/searcher.hpp"
#include "search/session_indexer.hpp"
#include "search_fixture.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace pm::search {
namespace {

namespace fs = std::filesystem;
using test::append_file;
using test::read_file;
using test::write_file;

// Builds one message record as a JSONL line. The closing newline matters: the incremental reindex
// takes a line without one for half-written and leaves it for later.
std::string line(std::string_view role, std::string_view id, std::string_view text) {
    return Json{{"role", role}, {"id", id}, {"timestamp", "2026-01-01T00:00:00Z"}, {"content", text}}.dump() + "\n";
}

// Members are initialised in the order they are declared, and each path is built from the one
// above it, so home must stay before data and data before index_dir.
class SessionIndexTest : public ::testing::Test {
protected:
    pm::test::TempHome home;
    fs::path data = home.data_dir();
    fs::path index_dir = data / "search_index" / "sessions";
    // In-memory copy of sessions.json. A test that edits it directly must call save_sessions()
    // before the index can see the change.
    Json sessions = Json::array();

    // Adds a record and rewrites sessions.json at once. The day comes from the number of sessions
    // so far, modulo 9, which keeps it to one digit: the first gets 2026-02-01, the ninth
    // 2026-02-09, the tenth 2026-02-01 again.
    void add_session(const std::string& id, const std::string& title, Json extra = Json::object()) {
        Json record = {{"id", id}, {"title", title}, {"agentDir", "/agents/" + id}, {"lastActiveAt", "2026-02-0" + std::to_string(sessions.size() % 9 + 1)},
                       {"source", "desktop"}, {"stats", {{"messageCount", 3}}}};
        // Copied last, so an extra field replaces a default of the same name.
        for (auto& [k, v] : extra.items()) record[k] = v;
        sessions.push_back(record);
        save_sessions();
    }
    void save_sessions() { write_file(data / "sessions.json", sessions.dump()); }
    fs::path jsonl(const std::string& id) { return data / "sessions" / (id + ".jsonl"); }

    // Gives null after recording a failure, so callers assert on the pointer before they use it.
    // Calling it again on the same folder stands for a restart of the program.
    std::shared_ptr<SessionIndex> open() {
        auto index = SessionIndex::create(index_dir, data, test::shared_segmenter());
        EXPECT_TRUE(index) << (index ? "" : index.error());
        return index ? *index : nullptr;
    }
    // Keeps the order of the hits, so comparing the result also checks the ranking.
    static std::vector<std::string> hit_ids(const SessionSearchResult& r) {
        std::vector<std::string> ids;
        for (const auto& h : r.hits) ids.push_back(h.session_id);
        return ids;
    }
};

TEST_F(SessionIndexTest, SchemaVersionDecidesWhetherTheIndexIsKept) {
    struct Case {
        std::optional<std::string> version;  // none: no file
        // Whether an index holding one session is built before the version file is changed.
        bool index_present;
        bool rebuilt;
        // The stored version as the warning prints it; empty where no warning is expected.
        std::string stored;
    };
    // White space and a plus sign around the 3 still count as the current version. An older number
    // or a missing file beside an existing index forces a rebuild. With no index there is nothing
    // to rebuild, so even "abc" passes without a warning.
    const Case cases[] = {
        {" 3\n", true, false, ""},
        {"+3", true, false, ""},
        {"2", true, true, "Some(2)"},
        {std::nullopt, true, true, "None"},
        {"abc", false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version.value_or("<none>"));
        // All cases share one fixture, so the index and the session list of the previous case must
        // go first.
        fs::remove_all(index_dir);
        sessions = Json::array();
        add_session("s1", "Quarterly plan");
        write_file(jsonl("s1"), line("user", "m1", "hello world"));
        if (c.index_present) {
            // Lives only in this block: the first index is closed before the version file changes
            // and the folder is opened again.
            auto first = open();
            ASSERT_TRUE(first);
            ASSERT_EQ(first->index_all_sessions(data).value_or(99), 1u);
        }
        // Opening the index wrote a version file, so the case without one has to delete it.
        if (c.version) write_file(index_dir / ".schema_version", *c.version);
        else fs::remove(index_dir / ".schema_version");
        // Starts after the first open, so only messages of the reopening are counted.
        test::LogCapture logs;
        auto index = open();
        ASSERT_TRUE(index);
        auto warnings = logs.matching("schema version mismatch");
        if (c.rebuilt) {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_NE(warnings[0].find("(stored=" + c.stored + ", current=3), rebuilding"), std::string::npos) << warnings[0];
            // Offsets must go together with the documents. If they stayed, the next pass would
            // take the session for indexed and the emptied index would stay empty.
            EXPECT_FALSE(fs::exists(index_dir / "offsets"));
            EXPECT_EQ(index->doc_count().value_or(99), 0u);
        } else {
            EXPECT_TRUE(warnings.empty());
            // Two documents for the one session: its title and its message. The 99 stands in for
            // an error, so a failed count cannot pass as 0.
            EXPECT_EQ(index->doc_count().value_or(99), c.index_present ? 2u : 0u);
        }
        // Whatever was there before, the file ends up holding the bare number.
        EXPECT_EQ(read_file(index_dir / ".schema_version"), "3");
    }
}

TEST_F(SessionIndexTest, OffsetFiles) {
    // A leading plus, surrounding white space and leading zeros are accepted. Anything else reads
    // as 0, which means starting from the beginning. The two long numbers sit on either side of
    // the 64-bit limit: the largest value is kept, one more does not fit and gives 0.
    const std::pair<std::string_view, std::uint64_t> cases[] = {
        {"+7", 7}, {" 42 \n", 42}, {"-1", 0}, {"18446744073709551616", 0}, {"18446744073709551615", ~0ULL},
        {"", 0}, {"12a", 0}, {"007", 7},
    };
    for (auto [text, value] : cases) {
        SCOPED_TRACE(std::string(text));
        write_file(index_dir / "offsets" / "abc.offset", text);
        EXPECT_EQ(read_session_offset(index_dir, "abc"), value);
    }
    write_session_offset(index_dir, "abc", 1234);
    EXPECT_EQ(read_file(index_dir / "offsets" / "abc.offset"), "1234");
    drop_session_offset(index_dir, "abc");
    EXPECT_FALSE(fs::exists(index_dir / "offsets" / "abc.offset"));
    EXPECT_EQ(read_session_offset(index_dir, "missing"), 0u);
    drop_session_offset(index_dir, "missing");  // no error
    // Ids that are no plain file name never reach a path.
    write_session_offset(index_dir, "../escape", 5);
    // From the offsets folder, "../escape" would lead to this very path.
    EXPECT_FALSE(fs::exists(index_dir / "escape.offset"));
}

// A full pass steps over blank lines and lines that are not JSON and goes on with the next, while
// the incremental walk stops at a broken line.
TEST_F(SessionIndexTest, FullPassIndexesVisibleSessionsOnce) {
    for (std::string id : {"a", "b"}) {
        add_session(id, "Session " + id);
        write_file(jsonl(id), line("user", id + "1", "first " + id) + line("assistant", id + "2", "second") +
                                  "\n  \n{not json\n" + line("tool", id + "3", "third"));
    }
    add_session("hidden", "Prepared one", {{"materializationState", "prepared"}});
    write_file(jsonl("hidden"), line("user", "h1", "secret words"));
    auto index = open();
    ASSERT_TRUE(index);
    // The result counts sessions indexed by this pass, not documents, and leaves out the prepared
    // one.
    EXPECT_EQ(index->index_all_sessions(data).value_or(99), 2u);
    EXPECT_EQ(index->doc_count().value_or(0), 8u);  // 2 titles + 6 messages
    // The offset covers the whole file, skipped lines included, which is why the second pass finds
    // nothing to do.
    EXPECT_EQ(read_file(index_dir / "offsets" / "a.offset"), std::to_string(fs::file_size(jsonl("a"))));
    EXPECT_FALSE(fs::exists(index_dir / "offsets" / "hidden.offset"));
    // Already indexed: nothing to do, nothing committed.
    EXPECT_EQ(index->index_all_sessions(data).value_or(99), 0u);
    EXPECT_EQ(index->doc_count().value_or(0), 8u);
    // An empty list is no error either.
    write_file(data / "sessions.json", "\xEF\xBB\xBF[]");
    // A byte order mark before the JSON is tolerated.
    EXPECT_EQ(index->index_all_sessions(data).value_or(99), 0u);
    write_file(data / "sessions.json", "{}");
    auto bad = index->index_all_sessions(data);
    // "{}" is valid JSON but no list, and is reported as a parse failure instead of being taken
    // for an empty list.
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("Failed to parse sessions.json: ")) << bad.error();
}

TEST_F(SessionIndexTest, UnsafeIdsAreNeverIndexedNorPutInAPath) {
    // The length 5 is needed because a plain literal would end at the NUL. These records go
    // straight into the array; the add_session() call below writes them out along with the good
    // one.
    for (const std::string& id : std::vector<std::string>{"", ".", "..", "../up", "a/b", "a\\b", std::string("nul\0x", 5)}) sessions.push_back({{"id", id}, {"title", "Bad"}});
    add_session("good", "Good one");
    test::LogCapture logs;
    auto index = open();
    ASSERT_TRUE(index);
    EXPECT_EQ(index->index_all_sessions(data).value_or(99), 1u);
    EXPECT_EQ(logs.matching("[search] Skipping session with unsafe id: ").size(), 7u);
    EXPECT_EQ(logs.matching("Skipping session with unsafe id: \"../up\"").size(), 1u);
    EXPECT_EQ(logs.matching("Skipping session with unsafe id: \"nul\\u{0}x\"").size(), 1u);
    // Reindexing or deleting an unsafe id succeeds without doing anything, so callers need not
    // filter ids first.
    EXPECT_TRUE(index->reindex_session("../up", data / "sessions"));
    EXPECT_TRUE(index->delete_session("a/b"));
    // Just the title of the good session, which has no message file; that is no error.
    EXPECT_EQ(index->doc_count().value_or(0), 1u);
}

// One session goes through the outcomes of a reindex in turn. Each step starts from the file and
// offset the previous step left, so the steps cannot be reordered.
TEST_F(SessionIndexTest, IncrementalOutcomes) {
    add_session("s", "Plan");
    write_file(jsonl("s"), line("user", "m1", "alpha"));
    auto index = open();
    ASSERT_TRUE(index);
    const fs::path dir = data / "sessions";
    ASSERT_TRUE(index->reindex_session("s", dir));  // no offset yet: full
    EXPECT_EQ(index->doc_count().value_or(0), 2u);
    auto offset = [&] { return read_session_offset(index_dir, "s"); };
    EXPECT_EQ(offset(), fs::file_size(jsonl("s")));

    test::LogCapture logs;
    // Gives the latest reindex trace, or an empty string if there is none, in which case the
    // searches below find nothing and fail.
    auto last_trace = [&] {
        auto lines = logs.matching("phase=search_reindex_");
        return lines.empty() ? std::string() : lines.back();
    };
    // A complete line and half of the next: the half line waits.
    std::string second = line("assistant", "m2", "bravo");
    std::string third = line("user", "m3", "charlie");
    auto before = fs::file_size(jsonl("s"));
    append_file(jsonl("s"), second + third.substr(0, 10));
    ASSERT_TRUE(index->reindex_session("s", dir));
    EXPECT_NE(last_trace().find("status=skipped"), std::string::npos) << last_trace();
    EXPECT_NE(last_trace().find("count=1 detail.blocked_reason=partial_line"), std::string::npos) << last_trace();
    // The status is "skipped", yet the complete line was indexed and the offset moved past it. It
    // stops where the half line begins, so the next run reads that line whole.
    EXPECT_EQ(offset(), before + second.size());
    append_file(jsonl("s"), third.substr(10));
    ASSERT_TRUE(index->reindex_session("s", dir));
    EXPECT_NE(last_trace().find("status=ok"), std::string::npos) << last_trace();
    EXPECT_NE(last_trace().find("detail.blocked_reason=none"), std::string::npos) << last_trace();
    // The title plus alpha, bravo and charlie: completing the half line added it once.
    EXPECT_EQ(index->doc_count().value_or(0), 4u);
    EXPECT_EQ(index->search("charlie", 10).value().hits.size(), 1u);

    // A line that is not JSON stops the walk at its start, every time.
    before = fs::file_size(jsonl("s"));
    // The valid "delta" line stands behind the broken one and is not reached.
    append_file(jsonl("s"), "{broken\n" + line("user", "m4", "delta"));
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(index->reindex_session("s", dir));
        EXPECT_NE(last_trace().find("detail.blocked_reason=json_parse_error"), std::string::npos) << last_trace();
        // The offset stays at the start of the broken line, so the second round meets it again and
        // logs the same failure.
        EXPECT_EQ(offset(), before);
    }
    EXPECT_EQ(logs.matching("incremental parse failed for session s at offset " + std::to_string(before) + ": ").size(), 2u);

    // A range ending inside a character: full reindex, offset at the range end.
    write_file(jsonl("s"), line("user", "m1", "alpha"));
    ASSERT_TRUE(index->reindex_session("s", dir));  // shrank: full
    std::string chinese = line("user", "m2", "中文消息");
    // Keeps one of the three UTF-8 bytes of "中", so the new range ends in the middle of a
    // character.
    append_file(jsonl("s"), chinese.substr(0, chinese.find("中") + 1));
    ASSERT_TRUE(index->reindex_session("s", dir));
    EXPECT_NE(last_trace().find("detail.reason=utf8_boundary_fallback_full_reindex"), std::string::npos) << last_trace();
    // Unlike the partial-line case, the offset goes to the end of the file although its last line
    // is incomplete.
    EXPECT_EQ(offset(), fs::file_size(jsonl("s")));

    // The title changed and the file grew: full reindex; only the title changed: new title doc.
    write_file(jsonl("s"), line("user", "m1", "alpha"));
    // The file is now shorter than the stored offset, which leads to a full reindex and a clean
    // start for the title steps.
    ASSERT_TRUE(index->reindex_session("s", dir));
    sessions[0]["title"] = "Renamed";
    save_sessions();
    ASSERT_TRUE(index->reindex_session("s", dir));  // not grown: title refresh
    EXPECT_EQ(index->doc_count().value_or(0), 2u);  // the old title document is gone
    auto hits = index->search("alpha", 10).value().hits;
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].title, "Plan");  // message documents keep their title
    EXPECT_EQ(index->search("renamed", 10).value().hits.size(), 1u);
    sessions[0]["title"] = "Final";
    save_sessions();
    // Growing the file along with the new title is what separates this step from the title refresh
    // above. Message documents carry a copy of the title, so only a full reindex updates them, as
    // the hit for "alpha" shows below.
    append_file(jsonl("s"), line("user", "m2", "echo"));
    ASSERT_TRUE(index->reindex_session("s", dir));
    EXPECT_NE(last_trace().find("detail.reason=title_changed_full_reindex"), std::string::npos) << last_trace();
    hits = index->search("alpha", 10).value().hits;
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].title, "Final");

    // Invisible now: removed with its offset.
    sessions[0]["materializationState"] = "prepared";
    save_sessions();
    ASSERT_TRUE(index->reindex_session("s", dir));
    EXPECT_EQ(index->doc_count().value_or(99), 0u);
    EXPECT_EQ(offset(), 0u);
}

// A full disk makes the engine roll back the whole transaction; the work must stop there rather
// than let each later insert commit alone (documents without offsets, appended twice later).
TEST_F(SessionIndexTest, AFullDiskKeepsNoHalfOfTheWork) {
    // Makes the messages bulky enough to outgrow the few spare pages allowed below.
    std::string filler(300, 'x');
    for (std::string id : {"a", "b", "c"}) {
        add_session(id, "Session " + id);
        std::string lines;
        for (int m = 0; m < 40; ++m) lines += line("user", id + std::to_string(m), "words " + std::to_string(m) + " " + filler);
        write_file(jsonl(id), lines);
    }
    // Works on the state itself instead of a SessionIndex, because the test needs the writer
    // connection to limit the size of the database.
    auto state = SessionIndexState::open(index_dir, test::shared_segmenter());
    ASSERT_TRUE(state) << state.error();
    SessionIndexState& st = **state;
    auto docs = [&] {
        auto reader = st.readers->acquire().value();
        auto stmt = reader->cached("SELECT count(*) FROM docs").value();
        EXPECT_TRUE(stmt->step().value_or(false));
        auto n = stmt->int64(0);
        // The statement is cached and used again. Without the reset it would keep its read
        // transaction open, and later counts could see an old snapshot.
        stmt->reset();
        return n;
    };
    // Room for a few more pages, or no limit.
    auto limit_growth = [&](bool limited) {
        // The lock is held until the lambda returns, so the indexing that follows can take the
        // writer. The limit belongs to this connection, so it has to be set on the one that does
        // the indexing.
        auto writer = st.writer->lock().value();
        auto count = (*writer)->prepare("PRAGMA page_count").value();
        ASSERT_TRUE(count.step().value_or(false));
        // With 10 pages in use the limit becomes 22; the large number amounts to no limit.
        std::int64_t max = limited ? count.int64(0) + 12 : 1'000'000'000;
        ASSERT_TRUE((*writer)->exec("PRAGMA max_page_count = " + std::to_string(max)));
    };

    limit_growth(true);
    auto failed = index_all_sessions(st, data);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("database or disk is full"), std::string::npos) << failed.error();
    EXPECT_EQ(docs(), 0);
    // No offset may be written for work that was rolled back, or the sessions would count as
    // indexed with no documents behind them.
    EXPECT_FALSE(fs::exists(index_dir / "offsets"));
    limit_growth(false);
    ASSERT_EQ(index_all_sessions(st, data).value_or(99), 3u);
    // Each of the three sessions has 40 messages and a title, 123 documents in all.
    ASSERT_EQ(docs(), 3 * 41);

    std::string more;
    for (int m = 40; m < 340; ++m) more += line("user", "a" + std::to_string(m), "later " + filler);
    append_file(jsonl("a"), more);
    // Taken before the failing append, to show that a failure leaves it alone.
    const auto offset = read_session_offset(index_dir, "a");
    limit_growth(true);
    auto appended = reindex_session(st, "a", data / "sessions");
    ASSERT_FALSE(appended);
    EXPECT_NE(appended.error().find("database or disk is full"), std::string::npos) << appended.error();
    EXPECT_EQ(docs(), 3 * 41);
    EXPECT_EQ(read_session_offset(index_dir, "a"), offset);
    limit_growth(false);
    ASSERT_TRUE(reindex_session(st, "a", data / "sessions"));
    // 123 + 300 = 423. The retry starts from the unchanged offset; had the failed attempt kept any
    // lines, they would be counted twice here.
    EXPECT_EQ(docs(), 3 * 41 + 300);  // each appended line once
}

TEST_F(SessionIndexTest, MessageText) {
    // String content that parses as a JSON array is read as a list of blocks, so "[1, 2]" yields
    // no text, while "[not json" stays as written. Reminder tags are removed and the ends trimmed
    // in a plain string, but text blocks keep their tags. Only blocks of type "text" count, joined
    // by a space. Content that is missing or a number gives an empty string.
    const std::pair<Json, std::string_view> cases[] = {
        {Json{{"content", "hi"}}, "hi"},
        {Json{{"content", R"([{"type":"text","text":"hi"}])"}}, "hi"},
        {Json{{"content", "[1, 2]"}}, ""},
        {Json{{"content", "[not json"}}, "[not json"},
        {Json{{"content", "<system-reminder>x</system-reminder>\n  real text "}}, "real text"},
        {Json{{"content", Json::array({{{"type", "text"}, {"text", "<system-reminder>x</system-reminder> a"}},
                                       {{"type", "tool_use"}, {"text", "no"}},
                                       {{"type", "text"}, {"text", "b"}}})}},
         "<system-reminder>x</system-reminder> a b"},
        {Json{{"content", 5}}, ""},
        {Json{{"role", "user"}}, ""},
    };
    for (const auto& [message, text] : cases) {
        SCOPED_TRACE(message.dump());
        EXPECT_EQ(extract_text_content(message), text);
    }
}

TEST_F(SessionIndexTest, SearchHitsSnippetsAndHighlights) {
    add_session("t", "Timeout report");
    write_file(jsonl("t"), line("assistant", "m1", "Error: Timeout while fetching"));
    add_session("c", "中文会话");
    write_file(jsonl("c"), line("user", "m1", "我们在讨论自然语言处理的问题") + line("user", "m2", "自然语言"));
    add_session("e", "Emoji 😀 a title");
    add_session("x", "İstanbul trip");
    write_file(jsonl("x"), line("user", "m1", "İİİ visit İstanbul soon"));
    add_session("p", "Prepared timeout", {{"materializationState", "prepared"}});
    write_file(jsonl("p"), line("user", "m1", "timeout"));
    auto index = open();
    ASSERT_TRUE(index);
    // Five sessions were added, but the prepared one is not indexed.
    ASSERT_EQ(index->index_all_sessions(data).value_or(0), 4u);

    auto r = index->search("timeout", 50).value();
    ASSERT_EQ(hit_ids(r), std::vector<std::string>{"t"});  // the prepared session is neither shown nor counted
    EXPECT_EQ(r.total_count, 1u);
    EXPECT_EQ(r.hits[0].match_type, "title");  // the title weighs three times
    // Highlights are half-open ranges: "Timeout" covers 0 to 6 and ends at 7.
    EXPECT_EQ(r.hits[0].title_highlights, (std::vector<Highlight>{{0, 7}}));

    OrderedJson title_hit = r;
    EXPECT_EQ(title_hit["hits"][0]["matchType"], "title");
    // A title hit has a null snippet and role, yet its snippet highlights are an empty array and
    // not null.
    EXPECT_TRUE(title_hit["hits"][0]["snippet"].is_null());
    EXPECT_TRUE(title_hit["hits"][0]["matchedRole"].is_null());
    EXPECT_EQ(title_hit["hits"][0]["snippetHighlights"].dump(), "[]");

    // Both words: the message ranks first. Only the first term drives the snippet, cut to whole
    // words although the whole message fits the window.
    r = index->search("timeout fetching", 50).value();
    ASSERT_EQ(r.hits.size(), 1u);
    OrderedJson j = r;
    EXPECT_EQ(j["hits"][0]["matchType"], "content");
    EXPECT_EQ(j["hits"][0]["matchedRole"], "assistant");
    EXPECT_EQ(j["hits"][0]["snippet"], "...Timeout while...");
    // Positions count from the start of the snippet, with the leading dots: three dots, then seven
    // letters, gives 3 to 10.
    EXPECT_EQ(j["hits"][0]["snippetHighlights"].dump(), "[[3,10]]");
    EXPECT_EQ(make_content_snippet("Error: Timeout while fetching", "timeout"), "...Timeout while...");
    EXPECT_EQ(find_highlights_in_str("...Timeout while...", "timeout"), (std::vector<Highlight>{{3, 10}}));

    r = index->search("自然语言", 50).value();
    ASSERT_EQ(hit_ids(r), std::vector<std::string>{"c"});
    EXPECT_EQ(r.hits[0].match_type, "content");
    EXPECT_EQ(r.hits[0].matched_role, "user");
    ASSERT_TRUE(r.hits[0].snippet);
    EXPECT_EQ(*r.hits[0].snippet, "自然语言");
    // A word that only occurs inside a longer one is still highlighted (plain substring search).
    EXPECT_EQ(find_highlights_in_str("我们在讨论自然语言处理", "语言"), (std::vector<Highlight>{{7, 9}}));

    // Characters outside the BMP count two UTF-16 units; "a a" marks each a twice.
    r = index->search("title", 50).value();
    ASSERT_EQ(hit_ids(r), std::vector<std::string>{"e"});
    // "Emoji" and a space take 0 to 5, the emoji 6 and 7, then " a " 8 to 10, so "title" starts at
    // 11. Counting code points would give 10.
    EXPECT_EQ(r.hits[0].title_highlights, (std::vector<Highlight>{{11, 16}}));
    EXPECT_EQ(find_highlights_in_str("Emoji 😀 a title", "a a"), (std::vector<Highlight>{{9, 10}, {9, 10}}));
    // Matches are listed by position, not by search word. The emoji fills 1 and 2 and "中" fills 4,
    // which puts the letters at 0, 3, 5 and 6.
    EXPECT_EQ(find_highlights_in_str("a😀a中ab", "a b"), (std::vector<Highlight>{{0, 1}, {3, 4}, {5, 6}, {6, 7}}));

    // Lower-casing "İ" takes three bytes for two: the snippet comes from the lower-cased text.
    r = index->search("visit", 50).value();
    ASSERT_EQ(hit_ids(r), std::vector<std::string>{"x"});
    ASSERT_TRUE(r.hits[0].snippet);
    // Compared with the lower-cased message, since positions found there would not fit the
    // original once a character has changed its length.
    EXPECT_EQ(*r.hits[0].snippet, core::text::to_lower_full("İİİ visit İstanbul soon"));
    EXPECT_EQ(r.hits[0].snippet_highlights.size(), 1u);

    // Words are OR-ed; quoted phrases must occur together.
    EXPECT_EQ(index->search("nothing-here fetching", 50).value().hits.size(), 1u);
    EXPECT_EQ(index->search("\"while fetching\"", 50).value().hits.size(), 1u);
    // The same words in the other order: a phrase has to match in sequence.
    EXPECT_EQ(index->search("\"fetching while\"", 50).value().hits.size(), 0u);
    EXPECT_EQ(index->search("!!! ,,,", 50).value().hits.size(), 0u);  // no tokens: no hits
    auto parse = index->search("\"unbalanced", 50);
    // An open quote is an error for the caller to show, unlike a query without any tokens, which
    // succeeds with no hits.
    ASSERT_FALSE(parse);
    EXPECT_EQ(parse.error(), "Query parse error: unbalanced quote");
    // FTS5 syntax in user text is only text.
    EXPECT_TRUE(index->search("title OR NEAR(a b) AND * ^x", 50));
}

TEST_F(SessionIndexTest, ChineseWordsAndCompounds) {
    for (const auto& d : test::kChineseDocs) {
        const std::string id(d.name);
        add_session(id, "Session " + id);
        write_file(jsonl(id), line("user", "m1", d.text));
    }
    auto index = open();
    ASSERT_TRUE(index);
    ASSERT_EQ(index->index_all_sessions(data).value_or(0), std::size(test::kChineseDocs));
    // Sorts the ids, so ranking plays no part in the comparisons and std::includes below gets the
    // sorted range it requires. A failed search gives "<error>", which matches no expected list.
    auto found_ids = [&](std::string_view query) {
        auto r = index->search(std::string(query), 50);
        EXPECT_TRUE(r) << r.error();
        auto ids = r ? hit_ids(*r) : std::vector<std::string>{"<error>"};
        std::sort(ids.begin(), ids.end());
        return join(ids, "|");
    };
    for (const auto& q : test::kChineseQueries) {
        SCOPED_TRACE(std::string(q.query));
        EXPECT_EQ(found_ids(q.query), q.found);
    }
    // Every token of a message finds each session whose message holds it as a token.
    for (const auto& d : test::kChineseDocs)
        for (const auto& token : test::shared_segmenter()->tokens(d.text)) {
            SCOPED_TRACE(token);
            const auto found = split(found_ids(token), '|');
            const auto holding = test::docs_holding_token(token);
            // Asks only that the holders be among the results. With a, b and c found, holders a
            // and c pass, while a holder d would fail; extra sessions are allowed.
            EXPECT_TRUE(std::includes(found.begin(), found.end(), holding.begin(), holding.end())) << join(found, "|");
        }
}

// A message holding a blob of 40,000 letters and digits (an encoded file, a hash dump) costs the
// index twice the work of one of 20,000, not four times, and its other words are found.
TEST_F(SessionIndexTest, WorkGrowsWithTheLengthOfOneRun) {
    // A segmenter of its own, so that the step counter measures the work of this test.
    auto seg = test::own_segmenter();
    constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    auto work = [&](std::size_t chars) {
        // Each length gets its own data folder, so the second run does not find the index of the
        // first.
        const fs::path dir = home.path() / ("run" + std::to_string(chars));
        std::string blob;
        // 7 shares no factor with the 62 characters, so stepping by 7 visits them all before
        // repeating: A, H, O, V, c and so on. Nothing in the blob breaks the run.
        for (std::size_t i = 0; i < chars; ++i) blob.push_back(kAlphabet[i * 7 % kAlphabet.size()]);
        write_file(dir / "sessions.json", Json::array({{{"id", "s1"}, {"title", "Blob"}, {"lastActiveAt", "2026-02-01"}}}).dump());
        write_file(dir / "sessions" / "s1.jsonl", line("user", "m1", "see " + blob + " attached"));
        auto index = SessionIndex::create(dir / "search_index" / "sessions", dir, seg);
        EXPECT_TRUE(index) << (index ? "" : index.error());
        // Typed to match the other return, since a lambda's return statements must agree. The zero
        // then fails the lower bound below.
        if (!index) return std::uint64_t{0};
        const std::uint64_t before = seg->steps();
        EXPECT_EQ((*index)->index_all_sessions(dir).value_or(0), 1u);
        // Read before the search, so cutting the query is not counted.
        const std::uint64_t steps = seg->steps() - before;
        auto found = (*index)->search("attached", 50);
        EXPECT_EQ(found ? hit_ids(*found) : std::vector<std::string>{"<error>"}, std::vector<std::string>{"s1"});
        return steps;
    };
    const std::uint64_t shorter = work(20'000), longer = work(40'000);
    // At least one step per character. This also keeps the ratio check from passing on two zeros.
    EXPECT_GE(shorter, 20'000u);
    // Allows a ratio of up to 2.5. For 20,000 steps the longer text may take 50,000; linear work
    // would take about 40,000, quadratic work 80,000.
    EXPECT_LE(longer * 2, shorter * 5) << shorter << " steps for 20,000 characters, " << longer << " for 40,000";
}

TEST_F(SessionIndexTest, OneHitPerSessionAndTotalCount) {
    for (std::string id : {"a", "b", "c"}) {
        add_session(id, "shared word " + id);
        // With the title, three documents of each session match "shared", nine in all.
        write_file(jsonl(id), line("user", "m1", "shared") + line("user", "m2", "shared shared"));
    }
    auto index = open();
    ASSERT_TRUE(index);
    ASSERT_EQ(index->index_all_sessions(data).value_or(0), 3u);
    auto r = index->search("shared", 1).value();
    EXPECT_EQ(r.hits.size(), 1u);
    // The total counts sessions and ignores the limit: 3, although one hit is returned and nine
    // documents match.
    EXPECT_EQ(r.total_count, 3u);
    r = index->search("shared", 50).value();
    EXPECT_EQ(r.hits.size(), 3u);
    EXPECT_EQ(r.total_count, 3u);
    EXPECT_EQ(index->search("shared", 0).value().hits.size(), 0u);
    // An unreadable sessions.json skips every candidate.
    fs::remove(data / "sessions.json");
    // The search still succeeds; sessions that cannot be looked up are dropped from the hits and
    // from the total.
    r = index->search("shared", 50).value();
    EXPECT_TRUE(r.hits.empty());
    EXPECT_EQ(r.total_count, 0u);
}

TEST_F(SessionIndexTest, DamagedDatabaseIsRebuiltByTheNextSearch) {
    add_session("s", "Recovery");
    write_file(jsonl("s"), line("user", "m1", "findable words"));
    auto index = open();
    ASSERT_TRUE(index);
    ASSERT_EQ(index->index_all_sessions(data).value_or(0), 1u);
    // Damage the full-text structure through a connection of our own, as a torn write would.
    {
        auto conn = Connection::open(index_dir / "index.db", Connection::Mode::ReadWrite, test::shared_segmenter(), 1 << 20);
        ASSERT_TRUE(conn);
        // docs_text_data is the table in which FTS5 keeps its own blocks. The docs table stays
        // intact, so the damage shows only when a search uses the full-text index.
        ASSERT_TRUE((*conn)->exec("UPDATE docs_text_data SET block = X'FFFFFFFFFFFF' WHERE id = 10"));
    }
    test::LogCapture logs;
    // The search that meets the damage rebuilds the index from the session files and answers
    // within the same call, so the caller sees a normal result.
    auto r = index->search("findable", 10);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(hit_ids(*r), std::vector<std::string>{"s"});
    EXPECT_EQ(logs.matching("Session index corruption detected during session search; rebuilding derived index").size(), 1u);
    EXPECT_EQ(read_session_offset(index_dir, "s"), fs::file_size(jsonl("s")));

    // A damaged index found at start-up is replaced by an empty one.
    index.reset();
    write_file(index_dir / "index.db", std::string(8192, 'y'));
    // Side files left from the old database could lay its pages over the garbage just written.
    fs::remove(index_dir / "index.db-wal");
    fs::remove(index_dir / "index.db-shm");
    auto reopened = open();
    ASSERT_TRUE(reopened);
    EXPECT_EQ(logs.matching("Session index is corrupt during open; rebuilding derived index: [search-index-corrupt]").size(), 1u);
    // Opening only replaces the index and does not fill it, unlike the rebuild during a search.
    EXPECT_EQ(reopened->doc_count().value_or(99), 0u);

    // So is an index of an older layout, which holds fewer of a word's sub-words; the start-up
    // pass then fills the new one.
    ASSERT_EQ(reopened->index_all_sessions(data).value_or(0), 1u);
    reopened.reset();
    write_file(index_dir / "meta.json", R"({"engine":"sqlite-fts5","version":2})");
    // Drops the messages of the earlier recoveries, so the count below covers this opening alone.
    logs.clear();
    reopened = open();
    ASSERT_TRUE(reopened);
    EXPECT_EQ(logs.matching("Session index is corrupt during open; rebuilding derived index: [search-index-corrupt] "
                            "Failed to open session index: index of another layout in ").size(), 1u);
    EXPECT_EQ(reopened->doc_count().value_or(99), 0u);
    // The layout version in meta.json is separate from the schema version, which was 3 all along;
    // either one can cause a rebuild.
    EXPECT_EQ(read_file(index_dir / ".schema_version"), "3");
    ASSERT_EQ(reopened->index_all_sessions(data).value_or(0), 1u);
    EXPECT_EQ(hit_ids(reopened->search("findable", 10).value()), std::vector<std::string>{"s"});

    // A rebuild that cannot even look at the index folder leaves no state behind: counting waits
    // for a rebuild, and the next search makes one. The folder's parent is moved away and a file
    // takes its place; the open database keeps working where it went.
    {
        auto conn = Connection::open(index_dir / "index.db", Connection::Mode::ReadWrite, test::shared_segmenter(), 1 << 20);
        ASSERT_TRUE(conn);
        ASSERT_TRUE((*conn)->exec("UPDATE docs_text_data SET block = X'FFFFFFFFFFFF' WHERE id = 10"));
    }
    const fs::path parent = index_dir.parent_path();
    const fs::path away = data / "search_index.away";
    fs::rename(parent, away);
    // With a file where a folder should be, looking up the index path fails outright instead of
    // reporting that nothing is there.
    write_file(parent, "not a folder");
    auto failed = reopened->search("findable", 10);
    ASSERT_FALSE(failed);
    // rfind with position 0 tests for a prefix.
    EXPECT_EQ(failed.error().rfind("Failed to inspect corrupt session index: ", 0), 0u) << failed.error();
    EXPECT_EQ(reopened->doc_count().error(), "session index recovery is pending");
    // The file has to go first, because the folder cannot be renamed over it.
    fs::remove(parent);
    fs::rename(away, parent);
    // Without the session list the rebuild has nothing to index, so the search below succeeds with
    // no hits.
    fs::remove(data / "sessions.json");
    r = reopened->search("findable", 10);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->hits.empty());
    // A count instead of the pending error shows that the search put a working state back.
    EXPECT_EQ(reopened->doc_count().value_or(99), 0u);
}

TEST_F(SessionIndexTest, SearchesRunBesideAReindex) {
    add_session("s", "Busy");
    std::string text;
    for (int i = 0; i < 2000; ++i) text += line("user", "m" + std::to_string(i), "message number " + std::to_string(i) + " 并发");
    write_file(jsonl("s"), text);
    auto index = open();
    ASSERT_TRUE(index);
    // The searches check only for success, not for hits: depending on timing they may run before
    // or after the messages are committed.
    std::thread writer([&] { EXPECT_TRUE(index->reindex_session("s", data / "sessions")); });
    std::thread reader1([&] { EXPECT_TRUE(index->search("message", 5)); });
    std::thread reader2([&] { EXPECT_TRUE(index->search("并发", 5)); });
    writer.join();
    reader1.join();
    reader2.join();
    // 2000 messages and the title, counted once the writer has been joined.
    EXPECT_EQ(index->doc_count().value_or(0), 2001u);
}

} // namespace
} // namespace pm::search
