// search/searcher.hpp: the session search and its records (one hit per visible session, from its
// best document, with a snippet around the first query term and highlight ranges in UTF-16 units),
// and the records of the workspace file search.
#pragma once
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pm::search {

struct SessionIndexState;

using Highlight = std::pair<std::uint32_t, std::uint32_t>;

struct SessionSearchHit {
    std::string session_id;
    std::string title;
    std::string agent_dir;
    float score = 0;
    std::string match_type;  // "title" or "content"
    std::optional<std::string> snippet;
    std::vector<Highlight> snippet_highlights;
    std::vector<Highlight> title_highlights;
    std::optional<std::string> matched_role;
    std::string last_active_at;
    std::string source;
    std::uint32_t turn_count = 0;
};

struct SessionSearchResult {
    std::vector<SessionSearchHit> hits;
    std::uint64_t total_count = 0;
    double query_time_ms = 0;
};
void to_json(nlohmann::ordered_json& j, const SessionSearchResult& result);

// The query lower-cased and split at Unicode white space.
std::vector<std::string> query_terms(std::string_view lowered_query);
// Every occurrence of every term of the lower-cased query in `text`, as UTF-16 ranges of `text`.
std::vector<Highlight> find_highlights_in_str(std::string_view text, std::string_view lowered_query);
// The snippet of a content match around the first term, or none when it does not occur.
std::optional<std::string> make_content_snippet(std::string_view content, std::string_view first_term);

Result<SessionSearchResult> search_sessions(SessionIndexState& state, const std::filesystem::path& data_dir,
                                            std::string_view query, std::size_t limit);

// ---- Workspace files ----
struct FileMatchLine {
    std::uint64_t line_number = 0;
    std::string line_content;
    std::vector<Highlight> highlights;
};
struct FileSearchHit {
    std::string path;
    std::string name;
    std::uint64_t match_count = 0;
    std::vector<FileMatchLine> matches;
};
struct FileSearchResult {
    std::vector<FileSearchHit> hits;
    std::uint64_t total_files = 0;
    std::uint64_t total_matches = 0;
    double query_time_ms = 0;
};
void to_json(nlohmann::ordered_json& j, const FileSearchResult& result);

// The lines of `text` containing a term of the lower-cased query, at most `lines_per_file` (but
// at least one when any matches).
std::vector<FileMatchLine> find_matching_lines(std::string_view text, std::string_view lowered_query,
                                               std::size_t lines_per_file);

// Byte offset `offset` of `text` (a character boundary) in UTF-16 code units.
std::uint32_t utf16_offset(std::string_view text, std::size_t offset);

} // namespace pm::search
