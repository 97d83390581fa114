// tasks/thought_store.hpp: every thought as one file under <data dir>/thoughts/<YYYY-MM>/<id>.md,
// all of them held in an index behind one async reader-writer lock. A change writes its file
// first and touches the index only when the write succeeded.
#pragma once
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "tasks/thought.hpp"
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace pm::tasks {

enum class ThoughtArchiveFilter { active, archived, all };

struct ThoughtListFilter {
    std::optional<std::string> tag;
    std::optional<std::string> query;
    std::optional<std::uint64_t> limit;
    ThoughtArchiveFilter archived = ThoughtArchiveFilter::active;
};
Result<ThoughtListFilter> thought_list_filter_from_json(const Json& value);

struct ThoughtCreateInput {
    std::string content;
    std::vector<std::string> images;
};
Result<ThoughtCreateInput> thought_create_input_from_json(const Json& value);

struct ThoughtUpdateInput {
    std::string id;
    std::optional<std::string> content;
    std::optional<std::vector<std::string>> images;
    std::optional<std::vector<std::string>> converted_task_ids;
};
Result<ThoughtUpdateInput> thought_update_input_from_json(const Json& value);

struct MergeSourceDeleteFailure {
    std::string id;
    std::string error;
};

struct MergeResult {
    Thought merged;
    std::vector<MergeSourceDeleteFailure> failed_source_deletes;
};
void to_json(nlohmann::ordered_json& out, const MergeResult& result);

class ThoughtStore {
public:
    struct Entry {
        Thought thought;
        std::filesystem::path path;
    };
    using Index = std::unordered_map<std::string, Entry>;

    // Creates the root if needed and loads every <root>/<folder>/<name>.md, removing the
    // <name>.md.tmp files that cut-off writes left beside them; never fails.
    static std::shared_ptr<ThoughtStore> open(std::filesystem::path root);
    explicit ThoughtStore(std::filesystem::path root, Index index = {});

    const std::filesystem::path& root() const { return root_; }

    runtime::awaitable<std::vector<Thought>> list(ThoughtListFilter filter);
    runtime::awaitable<std::optional<Thought>> get(std::string id);
    runtime::awaitable<Result<Thought>> create(ThoughtCreateInput input);
    runtime::awaitable<Result<Thought>> update(std::string id, ThoughtUpdateInput input);
    runtime::awaitable<Result<Thought>> set_archived(std::string id, bool archived);
    runtime::awaitable<Result<Thought>> link_task(std::string thought_id, std::string task_id);
    // Drops every link to `task_id`; unknown thoughts and absent links write nothing.
    runtime::awaitable<Result<void>> unlink_task(std::string thought_id, std::string task_id);
    runtime::awaitable<Result<MergeResult>> merge(std::vector<std::string> source_ids);
    // An unknown id is a success.
    runtime::awaitable<Result<void>> remove(std::string id);

    std::filesystem::path file_path_for(const Thought& thought) const;
    // Through "<name>.md.tmp" and a rename; blocking.
    static Result<void> write_atomic(const std::filesystem::path& path, const std::string& text);

private:
    runtime::awaitable<Result<void>> write_file(std::filesystem::path path, std::string text);

    std::filesystem::path root_;
    runtime::AsyncRwLock lock_;
    Index index_;
};

} // namespace pm::tasks
