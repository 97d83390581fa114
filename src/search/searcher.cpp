/*
 * Runs the ranked session search on the index and finds matching lines in file texts, and turns
 * the results into JSON. A session query becomes a match expression, its ranked rows are filtered
 * by the session list and reduced to one hit per session, and each hit gets its snippet and
 * highlights. Matching for display is done apart from the index, by looking for the lower-cased,
 * blank-separated query terms in lower-cased text. Positions are found as UTF-8 byte offsets,
 * moved to character boundaries and handed out as UTF-16 units.
 */
#include "search/searcher.hpp"

#include "core/session_visibility.hpp"
#include "core/utils/unicode_text.hpp"
#include "pm/json.hpp"
#include "search/schema.hpp"
#include "search/session_indexer.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_map>

namespace pm::search {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// True for the bytes 10xxxxxx, which in UTF-8 follow the first byte of a longer character.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The nearest character start at or before `pos`, and the size for a position at or past the end.
// With its forward counterpart it widens a range so that no character is split.
std::size_t boundary_back(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return s.size();
    while (pos > 0 && is_continuation(s[pos])) --pos;
    return pos;
}
std::size_t boundary_forward(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return s.size();
    while (pos < s.size() && is_continuation(s[pos])) ++pos;
    return pos;
}

// White space, the ideographic full stop and the fullwidth comma. The last two give a place to cut
// in Chinese text, which has no spaces between words.
bool is_snippet_boundary(char32_t c) { return core::text::is_white_space(c) || c == U'\u3002' || c == U'\uFF0C'; }

std::string_view trim_unicode(std::string_view s) { return core::text::trim(s); }

// Each range becomes a two-number array, start and exclusive end.
OrderedJson highlights_json(const std::vector<Highlight>& ranges) {
    OrderedJson out = OrderedJson::array();
    for (auto [a, b] : ranges) out.push_back(OrderedJson::array({a, b}));
    return out;
}

} // namespace

// Counts the UTF-16 units before a byte offset; an offset past the end counts the whole text.
// Continuation bytes add nothing, and a lead byte from 0xF0 up starts a 4-byte character, which
// takes a surrogate pair. For an "a" followed by an emoji of four bytes, offset 5 gives 1 + 2 = 3.
std::uint32_t utf16_offset(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::uint32_t units = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) == 0x80) continue;
        units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}

// Splits at Unicode white space and never yields an empty term: a run of blanks only ends the term
// before it. The search loops below rely on that, since they advance by the term's length and
// would stand still on an empty one.
std::vector<std::string> query_terms(std::string_view lowered_query) {
    std::vector<std::string> terms;
    std::size_t pos = 0, start = 0;
    bool in_term = false;
    while (pos < lowered_query.size()) {
        // decode_at moves `pos` past the character, so its start is kept for cutting the term.
        std::size_t at = pos;
        char32_t c = core::text::decode_at(lowered_query, pos);
        if (core::text::is_white_space(c)) {
            if (in_term) terms.emplace_back(lowered_query.substr(start, at - start));
            in_term = false;
        } else if (!in_term) {
            start = at;
            in_term = true;
        }
    }
    if (in_term) terms.emplace_back(lowered_query.substr(start));
    return terms;
}

// Gives half-open ranges in UTF-16 units, ordered by start. Hits of one term do not overlap each
// other, but those of different terms may, and they are not merged. For a text of "é", a blank and
// "ab", the query "ab" is found at byte 3 and gives the range 2 to 4.
std::vector<Highlight> find_highlights_in_str(std::string_view text, std::string_view lowered_query) {
    std::string lower = core::text::to_lower_full(text);
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (const auto& term : query_terms(lowered_query)) {
        std::size_t from = 0;
        while (from <= lower.size()) {
            std::size_t at = lower.find(term, from);
            if (at == std::string::npos) break;
            ranges.emplace_back(at, at + term.size());
            from = at + term.size();
        }
    }
    // The counting below needs ascending starts, while the ranges were gathered term by term.
    std::stable_sort(ranges.begin(), ranges.end());
    std::vector<Highlight> out;
    out.reserve(ranges.size());
    // The starts ascend: each is counted on from the one before, not from the text's beginning,
    // so a long text holding the term throughout takes time in step with its length.
    std::size_t counted_to = 0;
    std::uint32_t units = 0;
    for (auto [s, e] : ranges) {
        // Ranges refer to the lower-cased copy, whose length can differ from the text's, so both
        // ends are clamped to the text and widened to whole characters before they are used on it.
        std::size_t start = boundary_back(text, std::min(s, text.size()));
        std::size_t end = boundary_forward(text, std::min(e, text.size()));
        units += utf16_offset(text.substr(counted_to), start - counted_to);
        counted_to = start;
        out.emplace_back(units, units + utf16_offset(text.substr(start), end - start));
    }
    return out;
}

// Gives the surroundings of the first occurrence of `term`, which must be lower-cased already;
// none when the term is empty or does not occur.
std::optional<std::string> make_content_snippet(std::string_view content, std::string_view term) {
    std::string lower = core::text::to_lower_full(content);
    std::size_t pos = lower.find(term);
    if (term.empty() || pos == std::string::npos) return std::nullopt;
    std::size_t match_end = pos + term.size();
    // Up to 40 bytes are kept on both sides, widened to whole characters. A 5-byte term at byte
    // 100 of a long ASCII text gives the window 60 to 145. The test of `pos` avoids unsigned
    // wrap-around near the beginning.
    std::size_t start = boundary_back(lower, pos > 40 ? pos - 40 : 0);
    std::size_t end = boundary_forward(lower, std::min(match_end + 40, lower.size()));
    std::string_view source = lower;
    // The original spelling is used only when lower-casing kept the byte length, so that the same
    // offsets can serve both. Otherwise the snippet is cut from the lower-cased copy and is not
    // trimmed to words.
    if (lower.size() == content.size()) {
        source = content;
        start = boundary_back(content, start);
        end = boundary_forward(content, end);
        // Whole words only: start after the first boundary before the match, end after the last
        // one behind it.
        for (std::size_t p = start; p < pos;) {
            char32_t c = core::text::decode_at(content, p);
            if (is_snippet_boundary(c)) {
                // decode_at has already passed the boundary character, so the snippet begins right
                // behind it.
                start = p;
                break;
            }
        }
        std::size_t last_after = std::string::npos;
        for (std::size_t p = boundary_forward(content, match_end); p < end;) {
            char32_t c = core::text::decode_at(content, p);
            // No break here: the loop runs on to find the last boundary in the window. Without
            // one, the end stays where it was.
            if (is_snippet_boundary(c)) last_after = std::min(p, end);
        }
        if (last_after != std::string::npos) end = last_after;
    }
    std::string snippet;
    if (start > 0) snippet += "...";
    snippet += trim_unicode(source.substr(start, end - start));
    if (end < source.size()) snippet += "...";
    return snippet;
}

// Rows come best first, so the first row of a session is its best and becomes its hit; later rows
// of that session are passed over. A failure to parse, to get a reader or to read a row ends the
// search with an error, not with a partial result.
Result<SessionSearchResult> search_sessions(SessionIndexState& state, const fs::path& data_dir, std::string_view query,
                                            std::size_t limit) {
    auto started = Clock::now();
    SessionSearchResult result;
    auto finish = [&] {
        result.query_time_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        return result;
    };
    auto match = build_match_query(query, *state.segmenter);
    if (!match) return error("Query parse error: " + match.error());
    // A query that yields no match expression is no error: it gives an empty result, and no reader
    // is taken.
    if (!*match) return finish();
    auto reader = state.readers->acquire();
    if (!reader) return error(index_error_text("Search error", reader.error()));
    // The stored texts come from the ranked rows themselves: a join back to the text table opened
    // one more cursor of it per hit.
    auto stmt = (*reader)->cached(
        "WITH top AS (SELECT rowid AS id, rank, title, content FROM docs_text WHERE docs_text MATCH ?1 ORDER BY rank "
        "LIMIT ?2) SELECT d.session_id, d.role, d.agent_dir, d.last_active_at, d.source, d.message_count, top.title, "
        "top.content, top.rank FROM top JOIN docs d ON d.id = top.id ORDER BY top.rank");
    if (!stmt) return error(index_error_text("Search error", stmt.error()));
    Statement& s = **stmt;
    // Rows are fetched beyond the limit because several can belong to one session and some
    // sessions are hidden: a limit of 20 asks for 60. The product is capped before it could
    // overflow, and at least one row is asked for.
    const std::int64_t candidates =
        limit > static_cast<std::size_t>(INT64_MAX / 3) ? INT64_MAX : std::max<std::int64_t>(static_cast<std::int64_t>(limit) * 3, 1);
    s.bind(1, **match).bind(2, candidates);

    const std::string lowered = core::text::to_lower_full(query);
    const auto terms = query_terms(lowered);
    // sessions.json once per search; the visibility of each session once.
    const fs::path sessions_dir = data_dir / "sessions";
    auto sessions = state.session_list->get(data_dir / "sessions.json");
    // Per session met: whether it is shown, and whether it has its hit already.
    struct Seen {
        bool shown = false;
        bool hit = false;
    };
    std::unordered_map<std::string, Seen> met;
    std::size_t counted = 0;
    while (true) {
        auto row = s.step();
        if (!row) {
            // The statement is cached on the connection and used again, so it is reset on the
            // error path as well as after the loop; in SQLite an unfinished statement would keep
            // its read open.
            s.reset();
            return error(index_error_text("Search error", row.error()));
        }
        if (!*row) break;
        // Without a session list no row can be shown to be visible, so the result stays empty. The
        // rows are still stepped through, so a read error is reported.
        if (!sessions) continue;
        const std::string_view session_id = s.text(0);
        auto [known, first] = met.try_emplace(std::string(session_id));
        if (first) {
            // A session is shown only if its id can name a file, it is in the list and its record
            // counts as visible in the history. The outcome is kept in `met`, so further rows of
            // the session skip these checks.
            const Json* record = is_safe_session_id(session_id) ? (*sessions)->find(session_id) : nullptr;
            known->second.shown = record && core::session_visibility::is_history_visible_session(*record, sessions_dir);
        }
        if (!known->second.shown || known->second.hit) continue;
        known->second.hit = true;
        // Counted before the limit is tested, so the total can exceed the hits: 25 visible
        // sessions among 60 rows with a limit of 20 give 20 hits and a total of 25. Sessions
        // beyond the fetched rows are not in it.
        ++counted;
        if (result.hits.size() >= limit) continue;
        SessionSearchHit hit;
        hit.session_id = session_id;
        std::string role(s.text(1));
        hit.agent_dir = s.text(2);
        hit.last_active_at = s.text(3);
        hit.source = s.text(4);
        hit.turn_count = static_cast<std::uint32_t>(static_cast<std::uint64_t>(s.int64(5)));
        hit.title = s.text(6);
        // The full-text rank is smaller for better matches; negated, a higher score is the better
        // one.
        hit.score = static_cast<float>(-s.real(8));
        hit.title_highlights = find_highlights_in_str(hit.title, lowered);
        if (role == "title") {
            hit.match_type = "title";
        } else {
            hit.match_type = "content";
            hit.matched_role = role;
            // Only the first term is looked for. The index matches by its own segmentation, so a
            // matching row need not hold that term literally, and the hit then has no snippet.
            if (!terms.empty()) hit.snippet = make_content_snippet(s.text(7), terms.front());
            // Searched anew in the finished snippet, so the offsets already include a leading
            // "...".
            if (hit.snippet) hit.snippet_highlights = find_highlights_in_str(*hit.snippet, lowered);
        }
        result.hits.push_back(std::move(hit));
    }
    s.reset();
    result.total_count = counted;
    return finish();
}

// Absent snippets and roles are written as null, so each hit has the same keys.
void to_json(OrderedJson& j, const SessionSearchResult& result) {
    OrderedJson hits = OrderedJson::array();
    for (const auto& h : result.hits) {
        OrderedJson hit;
        hit["sessionId"] = h.session_id;
        hit["title"] = h.title;
        hit["agentDir"] = h.agent_dir;
        hit["score"] = h.score;
        hit["matchType"] = h.match_type;
        hit["snippet"] = h.snippet ? OrderedJson(*h.snippet) : OrderedJson(nullptr);
        hit["snippetHighlights"] = highlights_json(h.snippet_highlights);
        hit["titleHighlights"] = highlights_json(h.title_highlights);
        hit["matchedRole"] = h.matched_role ? OrderedJson(*h.matched_role) : OrderedJson(nullptr);
        hit["lastActiveAt"] = h.last_active_at;
        hit["source"] = h.source;
        hit["turnCount"] = h.turn_count;
        hits.push_back(std::move(hit));
    }
    j = OrderedJson::object();
    j["hits"] = std::move(hits);
    j["totalCount"] = result.total_count;
    j["queryTimeMs"] = result.query_time_ms;
}

// ---- Workspace files ----
std::vector<FileMatchLine> find_matching_lines(std::string_view text, std::string_view lowered_query,
                                               std::size_t lines_per_file) {
    // A line matches when it holds at least one of the terms, not all of them. A query without
    // terms matches no line.
    std::vector<FileMatchLine> out;
    const auto terms = query_terms(lowered_query);
    if (terms.empty()) return out;
    std::uint64_t number = 0;
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // Only a carriage return before a newline is taken off; one at the end of a last line
        // without a newline stays.
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        // When the text ends in a newline the rest is empty here, so no further empty line is
        // counted.
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        ++number;
        std::string lower = core::text::to_lower_full(line);
        bool any = false;
        for (const auto& t : terms)
            if (lower.find(t) != std::string::npos) {
                any = true;
                break;
            }
        if (!any) continue;
        std::vector<std::pair<std::size_t, std::size_t>> ranges;
        for (const auto& t : terms) {
            std::size_t from = 0;
            while (true) {
                std::size_t at = lower.find(t, from);
                if (at == std::string::npos) break;
                ranges.emplace_back(at, at + t.size());
                from = at + t.size();
            }
        }
        std::sort(ranges.begin(), ranges.end());
        FileMatchLine m;
        m.line_number = number;
        std::size_t cut = line.size();
        if (line.size() > 200) {
            // Long lines are cut at 200 bytes, moved back to a character start: if a 3-byte
            // character begins at byte 199, the cut is at 199.
            cut = 200;
            while (cut > 0 && is_continuation(line[cut])) --cut;
            m.line_content = std::string(line.substr(0, cut)) + "...";
        } else {
            m.line_content = std::string(line);
        }
        // The part without the added "...", so that no highlight can reach into the dots.
        std::string_view kept = std::string_view(m.line_content).substr(0, cut);
        for (auto [s, e] : ranges) {
            // Hits behind the cut are dropped and one that crosses it is shortened: with a cut at
            // 200, a hit from 198 to 203 is marked from 198 to 200.
            if (s >= cut) continue;
            std::size_t start = boundary_back(kept, s);
            std::size_t end = boundary_forward(kept, std::min(e, cut));
            m.highlights.emplace_back(utf16_offset(m.line_content, start), utf16_offset(m.line_content, end));
        }
        out.push_back(std::move(m));
        if (out.size() >= lines_per_file) break;
    }
    return out;
}

// Ranges within `matches` count from the start of their own `lineContent`, in UTF-16 units.
void to_json(OrderedJson& j, const FileSearchResult& result) {
    OrderedJson hits = OrderedJson::array();
    for (const auto& h : result.hits) {
        OrderedJson matches = OrderedJson::array();
        for (const auto& m : h.matches) {
            OrderedJson line;
            line["lineNumber"] = m.line_number;
            line["lineContent"] = m.line_content;
            line["highlights"] = highlights_json(m.highlights);
            matches.push_back(std::move(line));
        }
        OrderedJson hit;
        hit["path"] = h.path;
        hit["name"] = h.name;
        hit["matchCount"] = h.match_count;
        hit["matches"] = std::move(matches);
        hits.push_back(std::move(hit));
    }
    j = OrderedJson::object();
    j["hits"] = std::move(hits);
    j["totalFiles"] = result.total_files;
    j["totalMatches"] = result.total_matches;
    j["queryTimeMs"] = result.query_time_ms;
}

} // namespace pm::search
