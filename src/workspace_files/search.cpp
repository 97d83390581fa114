/*
 * Ranks file and folder names below a root against a typed query. The query is decoded once; a
 * depth-first walk then scores the names it does not skip and collects the matches, which are
 * sorted best first and cut to the limit. Scoring fills a table over code points, one row per
 * query character and one column per name character, keeping just two rows at a time. Those rows
 * live in one Scratch that the whole recursion reuses, so a Scratch must not be shared between
 * threads.
 */
#include "workspace_files/search.hpp"

#include "core/utils/unicode_text.hpp"
#include "workspace_files/path_safety.hpp"

#include <algorithm>
#include <limits>

namespace pm::workspace_files {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMatch = 16;
constexpr std::int64_t kGapStart = -3;
constexpr std::int64_t kGapExtension = -1;
constexpr std::int64_t kFirstCharMultiplier = 2;
constexpr std::int64_t kHeadBonus = 8;
constexpr std::int64_t kBreakBonus = 7;
constexpr std::int64_t kCamelBonus = 6;
constexpr std::int64_t kConsecutiveBonus = 4;
constexpr std::int64_t kCaseMismatch = -2;
// Stands for "no alignment ends here". It lies far below any real score, yet a quarter of the
// minimum leaves room to add small costs without overflow.
constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min() / 4;

bool is_upper(char32_t c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
char32_t ascii_lower(char32_t c) { return is_upper(c) ? c - 'A' + 'a' : c; }
bool is_hard_separator(char32_t c) {
    return c == 0x20 || c == 0x28 || c == 0x29 || c == 0x2F || (c >= 0x5B && c <= 0x5D) || (c >= 0x7B && c <= 0x7D);
}
bool is_punctuation(char32_t c) {
    return (c >= 0x21 && c <= 0x27) || (c >= 0x2A && c <= 0x2E) || (c >= 0x3A && c <= 0x40) || (c >= 0x5E && c <= 0x60) ||
           c == 0x7E;
}
// Non-ASCII letters count as lower class too. The separators and punctuation listed above have
// already returned in position_bonus before this is asked.
bool is_lower_class(char32_t c) { return !is_upper(c) && !is_digit(c); }

// Rates a match at index i by the character before it. In "fooBar" the B earns 6, in "foo_bar" the
// b earns 7, in "foo bar" it earns 8, and index 0 earns 8 * 2 = 16.
std::int64_t position_bonus(const std::vector<char32_t>& name, std::size_t i) {
    if (i == 0) return kHeadBonus * kFirstCharMultiplier;
    char32_t prev = name[i - 1];
    if (is_hard_separator(prev)) return kHeadBonus;
    if (is_punctuation(prev)) return kBreakBonus;
    if (is_upper(name[i]) && (is_digit(prev) || is_lower_class(prev))) return kCamelBonus;
    return 0;
}

void decode_into(std::string_view s, std::vector<char32_t>& out) {
    out.clear();
    // The loop has no step of its own: decode_at moves pos past the code point it reads.
    for (std::size_t pos = 0; pos < s.size();) out.push_back(core::text::decode_at(s, pos));
}

// The query decoded once for a whole walk, and buffers reused from one name to the next.
struct PreparedQuery {
    std::vector<char32_t> chars;
    bool case_sensitive = false;
};
PreparedQuery prepare_query(std::string_view query) {
    PreparedQuery q;
    decode_into(query, q.chars);
    // A single ASCII capital makes the whole query case-sensitive: "readme" finds "README", but
    // "Readme" does not.
    q.case_sensitive = std::any_of(q.chars.begin(), q.chars.end(), is_upper);
    return q;
}
struct Scratch {
    std::vector<char32_t> name;
    std::vector<std::int64_t> bonus, prev_score, prev_run, score, run;
};

std::optional<std::int64_t> score_prepared(std::string_view name_text, const PreparedQuery& prepared, Scratch& s);

struct Hit {
    std::int64_t score;
    FileSearchResult result;
};

void walk(const fs::path& root, const fs::path& folder, unsigned depth, const PreparedQuery& query, Scratch& scratch,
          std::vector<Hit>& hits, std::size_t& visits) {
    // The root is depth 0 and a folder at depth 8 is still listed. The visit counter is shared by
    // the whole recursion, so one huge folder can use up the budget of the folders after it.
    if (depth > 8 || visits >= kMaxSearchVisits) return;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec || visits >= kMaxSearchVisits) return;
        // Counted before the filters, so hidden entries and links use up the budget too.
        ++visits;
        const fs::path entry = it->path();
        std::string name = core::text::to_valid_utf8(entry.filename().string());
        if (name.starts_with('.') || name == "node_modules") continue;
        // The entry's own type comes from the listing: no status call per entry.
        std::error_code entry_ec;
        // Links are neither scored nor entered, which keeps the walk from circling through a link
        // to a parent folder.
        if (it->is_symlink(entry_ec) || entry_ec) continue;
        const bool dir = it->is_directory(entry_ec);
        if (auto score = score_prepared(name, query, scratch)) {
            auto stripped = strip_root(root, entry);
            std::string path = stripped ? core::text::to_valid_utf8(*stripped) : name;
            std::replace(path.begin(), path.end(), '\\', '/');
            hits.push_back({*score, {std::move(path), name, dir ? FileSearchType::Dir : FileSearchType::File}});
        }
        // Entered whether or not the folder's own name matched, since names inside it may.
        if (dir) walk(root, entry, depth + 1, query, scratch, hits, visits);
    }
}

std::optional<std::int64_t> score_prepared(std::string_view name_text, const PreparedQuery& prepared, Scratch& s) {
    const auto& query = prepared.chars;
    if (query.empty()) return std::nullopt;
    const bool case_sensitive = prepared.case_sensitive;
    decode_into(name_text, s.name);
    const auto& name = s.name;
    auto same = [case_sensitive](char32_t a, char32_t b) {
        return case_sensitive ? a == b : ascii_lower(a) == ascii_lower(b);
    };
    // Quick in-order subsequence test before the table.
    std::size_t qi = 0;
    // Taking the earliest match each time is enough to show that an alignment exists, though it
    // need not be the best-scoring one.
    for (std::size_t j = 0; j < name.size() && qi < query.size(); ++j) {
        if (same(name[j], query[qi])) ++qi;
    }
    if (qi < query.size()) return std::nullopt;

    const std::size_t n = query.size();
    const std::size_t m = name.size();
    auto& bonus = s.bonus;
    bonus.resize(m);
    for (std::size_t j = 0; j < m; ++j) bonus[j] = position_bonus(name, j);
    // score[j] / run[j]: best alignment of the query so far whose last match is at name[j], and
    // the bonus in effect for the run of consecutive matches ending there.
    auto& prev_score = s.prev_score;
    auto& prev_run = s.prev_run;
    auto& score = s.score;
    auto& run = s.run;
    prev_score.assign(m, kNone);
    prev_run.assign(m, 0);
    score.assign(m, kNone);
    run.assign(m, 0);
    for (std::size_t i = 0; i < n; ++i) {
        // Best of prev_score[k] + k over k < j - 1, for the gap cost -3 - (j - k - 1) = -2 - j + k.
        std::int64_t best_gapped = kNone;
        for (std::size_t j = 0; j < m; ++j) {
            // After a swap this buffer holds an older row, so each cell is cleared first. run
            // needs no clearing: it is read only where the score beside it is reachable, and the
            // two are set together.
            score[j] = kNone;
            // k = j - 2 is the newest column that leaves a gap; k = j - 1 is the consecutive case
            // below. The running maximum keeps each row linear in the length of the name.
            if (i > 0 && j >= 2 && prev_score[j - 2] > kNone)
                best_gapped = std::max(best_gapped, prev_score[j - 2] + static_cast<std::int64_t>(j - 2));
            if (!same(name[j], query[i])) continue;
            // Only a case-insensitive query can meet the mismatch cost, which leaves 14 of the 16
            // points.
            std::int64_t earned = std::max<std::int64_t>(0, kMatch + (name[j] != query[i] ? kCaseMismatch : 0));
            if (i == 0) {
                score[j] = earned + bonus[j];
                run[j] = bonus[j];
                continue;
            }
            if (j >= 1 && prev_score[j - 1] > kNone) {
                // A run hands on its highest bonus. For "ab" against "ab", a scores 16 + 16 = 32,
                // and b inherits that 16: 32 + 16 + 16 = 64.
                std::int64_t b = std::max({kConsecutiveBonus, bonus[j], prev_run[j - 1]});
                score[j] = prev_score[j - 1] + earned + b;
                run[j] = b;
            }
            // For "ab" against "a_b", a scores 32 at index 0; b at index 2 then gets 32 - 3 - 1 +
            // 16 + 7 = 51.
            if (best_gapped > kNone) {
                // skipped = j - k - 1 >= 1 costs kGapStart + kGapExtension * skipped.
                std::int64_t gapped = best_gapped + kGapStart + kGapExtension * (static_cast<std::int64_t>(j) - 1) + earned +
                                      bonus[j];
                if (gapped > score[j]) {
                    score[j] = gapped;
                    run[j] = bonus[j];
                }
            }
        }
        std::swap(prev_score, score);
        std::swap(prev_run, run);
    }
    // After the last swap prev_score is the row of the final query character, and the best
    // alignment may end in any column.
    std::int64_t best = kNone;
    for (auto v : prev_score) best = std::max(best, v);
    if (best == kNone) return std::nullopt;
    return best;
}

} // namespace

std::optional<std::int64_t> fuzzy_score(std::string_view name, std::string_view query) {
    Scratch scratch;
    return score_prepared(name, prepare_query(query), scratch);
}

std::vector<FileSearchResult> walk_and_match(const fs::path& root, std::string_view query) {
    std::vector<Hit> hits;
    std::size_t visits = 0;
    const PreparedQuery prepared = prepare_query(query);
    Scratch scratch;
    walk(root, root, 0, prepared, scratch, hits, visits);
    if (hits.size() > 1) {
        std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
            // Equal scores favour the shorter path, measured in bytes; the stable sort leaves
            // remaining ties in walk order.
            if (a.score != b.score) return a.score > b.score;
            return a.result.path.size() < b.result.path.size();
        });
    }
    if (hits.size() > kMaxSearchHits) hits.resize(kMaxSearchHits);
    std::vector<FileSearchResult> out;
    out.reserve(hits.size());
    for (auto& h : hits) out.push_back(std::move(h.result));
    return out;
}

} // namespace pm::workspace_files
