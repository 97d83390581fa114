// tasks/thought.hpp: the thought record (a short Markdown note with tags, image references and
// the tasks made from it), its JSON form and its file format (front matter, then the content).
#pragma once
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pm::tasks {

struct Thought {
    std::string id;
    std::string content;
    std::vector<std::string> tags;
    std::vector<std::string> images;
    std::vector<std::string> converted_task_ids;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    bool archived = false;
    bool operator==(const Thought&) const = default;

    // A fresh thought: random id, tags parsed from the content, created and updated now.
    static Thought make(std::string content, std::vector<std::string> images);
};

// Keys "id","content","tags","images","createdAt","updatedAt","convertedTaskIds" and, only when
// true, "archived".
void to_json(nlohmann::ordered_json& out, const Thought& thought);
// The generic (sorted-key) form for management API replies.
Json thought_to_json(const Thought& thought);

// The file text: front matter, an empty line, the content, ending in a line feed.
std::string serialize_thought(const Thought& thought);
// Errors: "missing frontmatter", "missing id", "missing createdAt".
Result<Thought> parse_thought_file(std::string_view text);

// Words after a "#" at a word start, in order of first appearance, without repeats.
std::vector<std::string> parse_tags(std::string_view text);

std::string encode_string_list(const std::vector<std::string>& list);
// A JSON array of strings, or a loose bracketed list of words; anything else is empty.
std::vector<std::string> decode_string_list(std::string_view value);

std::vector<std::string> dedup_preserving_order(std::vector<std::string> values);

} // namespace pm::tasks
