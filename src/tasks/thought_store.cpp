/*
 * Loads thoughts from disk once, then answers reads from memory and writes changes back one file
 * at a time. After open() has built the index, list() and get() copy out of it under the read
 * lock, and no thought's text is read from disk again. A change to a known thought is made on a
 * copy, saved, and put in the index only then, all under one hold of the write lock. create() and
 * merge() save a new file before they take that lock. merge() chains a read pass, a save and one
 * remove() per source, and these steps lock separately.
 */
#include "tasks/thought_store.hpp"

#include "core/logger.hpp"
#include "core/utils/file_io.hpp"
#include "core/utils/unicode_text.hpp"
#include "pm/ids.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "tasks/task.hpp"
#include "tasks/task_docs.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string_view>

namespace pm::tasks {

namespace fs = std::filesystem;

namespace {

void thought_log(core::LogLevel level, std::string message) { core::unified_log(level, std::move(message)); }

// ["a", "b"]: the list form of log lines.
std::string quoted_list(const std::vector<std::string>& items) {
    // Items go in as they are, without escaping, so the text is for people to read, not to parse.
    // An empty list gives `[]`.
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += "\"" + items[i] + "\"";
    }
    return out + "]";
}

Result<std::string> read_text_file(const fs::path& path) {
    // A FIFO in its place is refused without waiting for a writer, so it cannot stop the start.
    auto text = core::utils::read_file_if_present(path);
    // Two layers are unwrapped here: the outer result is a failed read, the inner optional a file
    // that is not there.
    if (!text) return error(text.error());
    // Listed a moment ago and gone since: said as the failed open says it.
    if (!*text) return error(os_error_text(ENOENT));
    if (!core::text::is_valid_utf8(**text)) return error("stream did not contain valid UTF-8");
    return std::move(**text);
}

} // namespace

// ---- Inputs ----
Result<ThoughtListFilter> thought_list_filter_from_json(const Json& value) {
    JsonFields r(value, "");
    PM_TRY_VOID(r.check_object());
    ThoughtListFilter f;
    f.tag = PM_TRY(r.opt_string("tag"));
    f.query = PM_TRY(r.opt_string("query"));
    f.limit = PM_TRY(r.opt_uint64("limit"));
    // When `archived` is left out the filter keeps its default, `active`. The names are matched
    // exactly, so `Active` is an error, not a fallback to the default.
    if (auto archived = PM_TRY(r.opt_string("archived"))) {
        if (*archived == "active") f.archived = ThoughtArchiveFilter::active;
        else if (*archived == "archived") f.archived = ThoughtArchiveFilter::archived;
        else if (*archived == "all") f.archived = ThoughtArchiveFilter::all;
        else return error("archived: unknown variant `" + *archived + "`, expected one of `active`, `archived`, `all`");
    }
    return f;
}

Result<ThoughtCreateInput> thought_create_input_from_json(const Json& value) {
    JsonFields r(value, "");
    PM_TRY_VOID(r.check_object());
    ThoughtCreateInput in;
    in.content = PM_TRY(r.string("content"));
    // Absent means no images; null is a wrong type.
    if (PM_TRY(r.presence("images")) != JsonPresence::absent) in.images = PM_TRY(r.string_list("images"));
    return in;
}

Result<ThoughtUpdateInput> thought_update_input_from_json(const Json& value) {
    JsonFields r(value, "");
    PM_TRY_VOID(r.check_object());
    // An optional field that was not given stays empty, and update() then leaves that part of the
    // thought alone. An empty list is a value: it clears the stored one.
    ThoughtUpdateInput in;
    in.id = PM_TRY(r.string("id"));
    in.content = PM_TRY(r.opt_string("content"));
    in.images = PM_TRY(r.opt_string_list("images"));
    in.converted_task_ids = PM_TRY(r.opt_string_list("convertedTaskIds"));
    return in;
}

void to_json(nlohmann::ordered_json& out, const MergeResult& result) {
    out = nlohmann::ordered_json::object();
    nlohmann::ordered_json merged;
    to_json(merged, result.merged);
    out["merged"] = std::move(merged);
    // Starts as an array, not as a default value, so that a merge without failures gives `[]` and
    // not null.
    auto failures = nlohmann::ordered_json::array();
    for (const auto& f : result.failed_source_deletes) {
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["id"] = f.id;
        entry["error"] = f.error;
        failures.push_back(std::move(entry));
    }
    out["failedSourceDeletes"] = std::move(failures);
}

// ---- Store ----
ThoughtStore::ThoughtStore(fs::path root, Index index) : root_(std::move(root)), index_(std::move(index)) {}

std::shared_ptr<ThoughtStore> ThoughtStore::open(fs::path root) {
    // Not fatal: if the folder is really unusable, the listing below fails too and the store
    // starts empty.
    if (auto made = core::utils::create_private_folders(root); !made)
        thought_log(core::LogLevel::Warn, "[thought] failed to ensure root dir: " + made.error().text());

    std::error_code ec;
    Index index;
    std::size_t removed = 0;
    // Failing to list the root gives a working, empty store. Its first save creates the missing
    // folders, because write_atomic() makes the parent path each time.
    fs::directory_iterator months(root, ec);
    if (ec) {
        thought_log(core::LogLevel::Debug, "[thought] no thoughts dir yet; starting empty");
        return std::make_shared<ThoughtStore>(std::move(root));
    }
    // Folder names are not checked against the year-month form, so thoughts in any direct
    // subfolder are loaded. Files lying in the root itself are passed over.
    for (const auto& month : months) {
        std::error_code entry_ec;
        if (!month.is_directory(entry_ec) || entry_ec) continue;
        // What a write cut off before its rename leaves beside "<id>.md".
        removed += remove_leftover_temporaries_in(month.path(), [](std::string_view name) { return name.ends_with(".md"); });
        fs::directory_iterator files(month.path(), entry_ec);
        if (entry_ec) continue;
        for (const auto& file : files) {
            std::error_code file_ec;
            if (!file.is_regular_file(file_ec) || file_ec) continue;
            // Only the last suffix counts: `x.md.tmp` has the extension `.tmp` and is not taken
            // for a thought.
            if (file.path().extension() != ".md") continue;
            auto text = read_text_file(file.path());
            // Folds a failed read and a failed parse into one result, so both are logged and
            // skipped below. The file stays on disk, and one bad file does not keep the others
            // from loading.
            Result<Thought> thought = text ? parse_thought_file(*text) : Result<Thought>(error(text.error()));
            if (!thought) {
                thought_log(core::LogLevel::Warn,
                    "[thought] skipped malformed file " + file.path().string() + ": " + thought.error());
                continue;
            }
            // Copied out first because the thought is moved away in the next statement. The key is
            // the id inside the file, not the file's name; if two files hold the same id, the one
            // listed later replaces the other in the index. The entry keeps the path where the
            // file was found, and later saves go back there.
            std::string id = thought->id;
            index.insert_or_assign(std::move(id), Entry{std::move(*thought), file.path()});
        }
    }
    if (removed > 0)
        thought_log(core::LogLevel::Info, "[thought] removed " + std::to_string(removed) + " leftover temporary file(s)");
    thought_log(core::LogLevel::Info, "[thought] loaded " + std::to_string(index.size()) + " thought(s) from disk");
    return std::make_shared<ThoughtStore>(std::move(root), std::move(index));
}

// Used for new thoughts only; known ones keep the path in their entry. The month is taken in UTC
// from created_at.
fs::path ThoughtStore::file_path_for(const Thought& thought) const {
    using namespace std::chrono;
    auto month_of = [](std::int64_t ms) -> std::optional<year_month_day> {
        // floor rounds towards the past, which matters before 1970: -1 ms falls on 1969-12-31 and
        // gives `1969-12`, while 0 gives `1970-01`. A date the calendar type does not accept falls
        // back to the current month.
        year_month_day ymd{floor<days>(sys_time<milliseconds>(milliseconds(ms)))};
        if (!ymd.ok()) return std::nullopt;
        return ymd;
    };
    auto ymd = month_of(thought.created_at);
    if (!ymd) ymd = month_of(now_ms());
    char folder[32];
    std::snprintf(folder, sizeof folder, "%04d-%02u", static_cast<int>(ymd->year()),
                  static_cast<unsigned>(ymd->month()));
    return root_ / folder / (thought.id + ".md");
}

// Blocks on disk work, so the coroutines reach it through write_file(). The parent is created on
// every call because the first thought of a month has no folder yet.
Result<void> ThoughtStore::write_atomic(const fs::path& path, const std::string& text) {
    if (auto made = core::utils::create_private_folders(path.parent_path()); !made)
        return error("Failed to create thought dir: " + made.error().text());
    // Mode 0600 lets only the owner read and write the file.
    auto written = core::utils::replace_file(path, text, {.mode = 0600});
    if (written) return ok();
    using Step = core::utils::WriteFailure::Step;
    const std::string failure = written.error().text();
    switch (written.error().step) {
    case Step::create: return error("open thought tmp: " + failure);
    case Step::write: return error("write thought tmp: " + failure);
    case Step::flush: return error("sync thought tmp: " + failure);
    case Step::refused:  // no check before the rename is asked for
    case Step::rename: return error("Failed to rename thought file: " + failure);
    // The thought is in place; only the folder's flush failed, which a thought never needed.
    case Step::flush_folder: return ok();
    }
    return ok();
}

runtime::awaitable<Result<void>> ThoughtStore::write_file(fs::path path, std::string text) {
    // The lambda holds references to `path` and `text`. They are by-value parameters, so they live
    // in this coroutine's frame until the blocking call is done; reference parameters would not
    // give that guarantee.
    co_return co_await runtime::blocking([&] { return write_atomic(path, text); });
}

runtime::awaitable<std::vector<Thought>> ThoughtStore::list(ThoughtListFilter filter) {
    auto guard = co_await lock_.read();
    std::optional<std::string> tag, query;
    // The wanted tag and query are lowercased once here, and each thought's side inside the loop,
    // so case does not matter. A tag must match as a whole, while the query may be found anywhere
    // in the content: tag `Work` matches `work` but not `workshop`.
    if (filter.tag) tag = core::text::to_lower_full(*filter.tag);
    if (filter.query) query = core::text::to_lower_full(*filter.query);
    std::vector<Thought> out;
    for (const auto& [id, entry] : index_) {
        const Thought& t = entry.thought;
        if (filter.archived == ThoughtArchiveFilter::active && t.archived) continue;
        if (filter.archived == ThoughtArchiveFilter::archived && !t.archived) continue;
        if (tag && std::none_of(t.tags.begin(), t.tags.end(),
                                [&](const std::string& x) { return core::text::to_lower_full(x) == *tag; })) {
            continue;
        }
        if (query && !query->empty() && core::text::to_lower_full(t.content).find(*query) == std::string::npos) {
            continue;
        }
        out.push_back(t);
    }
    // Newest change first. Thoughts with equal times stay in the index's iteration order, which is
    // not a fixed one.
    std::stable_sort(out.begin(), out.end(), [](const Thought& a, const Thought& b) { return a.updated_at > b.updated_at; });
    // Cut only after sorting, so the newest remain: times 10, 30, 20 with limit 2 give 30, 20. A
    // limit of 0 gives an empty list.
    if (filter.limit && *filter.limit < out.size()) out.resize(static_cast<std::size_t>(*filter.limit));
    co_return out;
}

runtime::awaitable<std::optional<Thought>> ThoughtStore::get(std::string id) {
    auto guard = co_await lock_.read();
    auto it = index_.find(id);
    if (it == index_.end()) co_return std::nullopt;
    co_return it->second.thought;
}

runtime::awaitable<Result<Thought>> ThoughtStore::create(ThoughtCreateInput input) {
    Thought thought = Thought::make(std::move(input.content), std::move(input.images));
    fs::path path = file_path_for(thought);
    // Saved without the lock, so readers do not wait for the disk. Until the insert below, list()
    // and get() do not see the thought, and a failed save leaves the index as it was.
    PM_CO_TRY_VOID(co_await write_file(path, serialize_thought(thought)));
    auto guard = co_await lock_.write();
    index_.insert_or_assign(thought.id, Entry{thought, path});
    thought_log(core::LogLevel::Info, "[thought] created id=" + thought.id + " tags=" + quoted_list(thought.tags));
    co_return thought;
}

runtime::awaitable<Result<Thought>> ThoughtStore::update(std::string id, ThoughtUpdateInput input) {
    // Held until the end, across the disk write. This keeps `it` valid while the coroutine is
    // suspended and stops a second change from starting from the same old copy and losing this
    // one.
    auto guard = co_await lock_.write();
    auto it = index_.find(id);
    if (it == index_.end()) co_return error("Thought not found: " + id);
    // Work on a copy: if the save fails, the index must still show what the file holds.
    Thought next = it->second.thought;
    if (input.content) {
        next.content = std::move(*input.content);
        // Tags are derived from the content, so they have to follow it. Without new content the
        // stored tags stay.
        next.tags = parse_tags(next.content);
    }
    if (input.images) next.images = std::move(*input.images);
    if (input.converted_task_ids) next.converted_task_ids = std::move(*input.converted_task_ids);
    // Moves even if the input carries no field at all, which brings the thought to the front of
    // list().
    next.updated_at = now_ms();
    PM_CO_TRY_VOID(co_await write_file(it->second.path, serialize_thought(next)));
    it->second.thought = next;
    co_return next;
}

runtime::awaitable<Result<Thought>> ThoughtStore::set_archived(std::string id, bool archived) {
    auto guard = co_await lock_.write();
    auto it = index_.find(id);
    if (it == index_.end()) co_return error("Thought not found: " + id);
    // Already in the wanted state: nothing is written and updated_at stays, so a repeated request
    // does not reorder list().
    if (it->second.thought.archived == archived) co_return it->second.thought;
    Thought next = it->second.thought;
    next.archived = archived;
    next.updated_at = now_ms();
    PM_CO_TRY_VOID(co_await write_file(it->second.path, serialize_thought(next)));
    it->second.thought = next;
    thought_log(core::LogLevel::Info, std::string("[thought] ") + (archived ? "archived" : "unarchived") + " id=" + id);
    co_return next;
}

runtime::awaitable<Result<Thought>> ThoughtStore::link_task(std::string thought_id, std::string task_id) {
    auto guard = co_await lock_.write();
    auto it = index_.find(thought_id);
    if (it == index_.end()) co_return error("Thought not found: " + thought_id);
    const auto& linked = it->second.thought.converted_task_ids;
    // Linking twice is a success without a write, so this method does not add a task id a second
    // time. Whether the task exists is not checked here.
    if (std::find(linked.begin(), linked.end(), task_id) != linked.end()) co_return it->second.thought;
    Thought next = it->second.thought;
    next.converted_task_ids.push_back(task_id);
    next.updated_at = now_ms();
    PM_CO_TRY_VOID(co_await write_file(it->second.path, serialize_thought(next)));
    it->second.thought = next;
    co_return next;
}

runtime::awaitable<Result<void>> ThoughtStore::unlink_task(std::string thought_id, std::string task_id) {
    auto guard = co_await lock_.write();
    auto it = index_.find(thought_id);
    if (it == index_.end()) co_return ok();
    Thought next = it->second.thought;
    auto& linked = next.converted_task_ids;
    // std::remove shifts the ids to keep to the front and returns the new end. For `[a, b, a]`
    // without `a` that is `b` with the end after it, and the erase drops the rest. If the new end
    // is the old one there was no link, and nothing needs saving. This edits the copy, not the
    // index.
    auto removed = std::remove(linked.begin(), linked.end(), task_id);
    if (removed == linked.end()) co_return ok();
    linked.erase(removed, linked.end());
    next.updated_at = now_ms();
    PM_CO_TRY_VOID(co_await write_file(it->second.path, serialize_thought(next)));
    it->second.thought = next;
    co_return ok();
}

runtime::awaitable<Result<MergeResult>> ThoughtStore::merge(std::vector<std::string> source_ids) {
    if (source_ids.size() < 2) co_return error("merge requires at least 2 source thoughts");
    std::vector<Thought> sources;
    {
        // The guard is held while the blocking thread reads the index. It must be gone by the end
        // of this block, because the write lock taken further down would otherwise wait for this
        // coroutine's own read lock.
        auto guard = co_await lock_.read();
        // One hop for them all: each looked up, then looked at on disk, in order.
        auto found = co_await runtime::blocking([&]() -> Result<std::vector<Thought>> {
            std::vector<Thought> out;
            for (const auto& id : source_ids) {
                auto it = index_.find(id);
                if (it == index_.end()) return error("Thought not found: " + id);
                std::error_code ec;
                (void)fs::status(it->second.path, ec);
                // One missing or unreachable source refuses the whole merge while nothing has been
                // written or deleted yet.
                if (ec) return error("source " + id + " unreachable on disk, refusing to merge: " + ec.message());
                out.push_back(it->second.thought);
            }
            return out;
        });
        if (!found) co_return error(found.error());
        sources = std::move(*found);
    }
    Thought merged;
    merged.id = uuid_v4();
    std::vector<std::string> tags, images, task_ids;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        // Contents follow the order of the given ids, with the dash on a line of its own: `a` and
        // `b` become `a`, the dash, then `b`. Tags are gathered from the sources, not parsed again
        // from the joined text.
        if (i > 0) merged.content += "\n\u2014\n";
        merged.content += sources[i].content;
        tags.insert(tags.end(), sources[i].tags.begin(), sources[i].tags.end());
        images.insert(images.end(), sources[i].images.begin(), sources[i].images.end());
        task_ids.insert(task_ids.end(), sources[i].converted_task_ids.begin(), sources[i].converted_task_ids.end());
    }
    merged.tags = dedup_preserving_order(std::move(tags));
    merged.images = dedup_preserving_order(std::move(images));
    merged.converted_task_ids = dedup_preserving_order(std::move(task_ids));
    merged.created_at = merged.updated_at = now_ms();

    fs::path path = file_path_for(merged);
    // Must come before any source is removed. If this save fails all sources are still there, and
    // if the program stops afterwards the text exists twice rather than not at all.
    PM_CO_TRY_VOID(co_await write_file(path, serialize_thought(merged)));
    {
        auto guard = co_await lock_.write();
        index_.insert_or_assign(merged.id, Entry{merged, path});
    }

    MergeResult result{merged, {}};
    for (const auto& id : source_ids) {
        // remove() takes the write lock itself, so none may be held here. A failed delete does not
        // stop the loop or fail the merge: that source stays on disk and in the index, and the
        // caller learns of it through failed_source_deletes.
        auto removed = co_await remove(id);
        if (!removed) {
            thought_log(core::LogLevel::Warn, "[thought] merge: source " + id + " delete failed (merged=" + merged.id +
                                          " kept): " + removed.error());
            result.failed_source_deletes.push_back({id, removed.error()});
        }
    }
    if (!result.failed_source_deletes.empty()) {
        thought_log(core::LogLevel::Warn, "[thought] merged into " + merged.id + " but " +
                                      std::to_string(result.failed_source_deletes.size()) + "/" +
                                      std::to_string(source_ids.size()) +
                                      " source deletes failed; UI should prompt user");
    } else {
        thought_log(core::LogLevel::Info, "[thought] merged sources=" + quoted_list(source_ids) + " into new=" + merged.id);
    }
    co_return result;
}

runtime::awaitable<Result<void>> ThoughtStore::remove(std::string id) {
    auto guard = co_await lock_.write();
    auto it = index_.find(id);
    if (it == index_.end()) co_return ok();
    fs::path path = it->second.path;
    auto removed = co_await runtime::blocking([&]() -> Result<void> {
        // A file that is already gone counts as deleted, so the index entry can still be dropped.
        // errno belongs to the thread, so it is read here on the blocking thread and not after the
        // await.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return error("Failed to delete thought file " + path.string() + ": " + os_error_text(errno));
        }
        return ok();
    });
    PM_CO_TRY_VOID(removed);
    // Only after the file is gone; otherwise a failed delete would hide a thought that the next
    // open() brings back.
    index_.erase(it);
    thought_log(core::LogLevel::Info, "[thought] deleted id=" + id);
    co_return ok();
}

} // namespace pm::tasks
