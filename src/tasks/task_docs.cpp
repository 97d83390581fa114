#include "tasks/task_docs.hpp"

#include "core/utils/unicode_text.hpp"
#include "pm/json.hpp"
#include "pm/json_write.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace pm::tasks {

namespace fs = std::filesystem;

// ---- Safe ids ----
namespace {

// A character as it is quoted in messages: in single quotes, with the quote, the backslash and
// control characters escaped.
std::string quoted_char(char32_t c) {
    std::string inner;
    switch (c) {
    case '\t': inner = "\\t"; break;
    case '\r': inner = "\\r"; break;
    case '\n': inner = "\\n"; break;
    case '\0': inner = "\\0"; break;
    case '\\': inner = "\\\\"; break;
    case '\'': inner = "\\'"; break;
    default:
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) {
            char buffer[16];
            std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
            inner = buffer;
        } else {
            core::text::append_utf8(inner, c);
        }
    }
    return "'" + inner + "'";
}

bool safe_id_char(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool reserved_device_name(const std::string& upper) {
    static constexpr std::array<std::string_view, 4> kPlain{"CON", "PRN", "AUX", "NUL"};
    if (std::find(kPlain.begin(), kPlain.end(), upper) != kPlain.end()) return true;
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
           upper[3] <= '9';
}

} // namespace

Result<void> validate_safe_id(std::string_view value, std::string_view label) {
    const std::string name(label);
    if (value.empty() || value.size() > 128) return error(name + " is empty or too long");
    if (value.front() == '.') return error(name + " may not start with '.'");
    for (std::size_t pos = 0; pos < value.size();) {
        char32_t c = core::text::decode_at(value, pos);
        if (!safe_id_char(c)) return error(name + " contains invalid character " + quoted_char(c));
    }
    std::string upper(value);
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (reserved_device_name(upper)) return error(name + " matches a Windows reserved device name (" + upper + ")");
    return ok();
}

Result<fs::path> task_docs_dir(const std::optional<fs::path>& data_dir, std::string_view id) {
    PM_TRY_VOID(validate_safe_id(id, "taskId"));
    if (!data_dir) return error("cannot resolve brantovo data dir for task docs");
    fs::path base = *data_dir / "tasks";
    fs::path folder = base / std::string(id);
    // A second guard behind the id rule: the folder must lie under the base, component by component.
    auto [base_end, folder_it] = std::mismatch(base.begin(), base.end(), folder.begin(), folder.end());
    if (base_end != base.end() || folder_it == folder.end()) {
        return error("task_docs_dir escaped base: " + folder.string() + " (base=" + base.string() + ")");
    }
    return folder;
}

Result<std::string> task_doc_filename(std::string_view kind) {
    if (kind == "task") return std::string("task.md");
    if (kind == "verify") return std::string("verify.md");
    if (kind == "progress") return std::string("progress.md");
    if (kind == "alignment") return std::string("alignment.md");
    return error("unknown doc name: " + std::string(kind) + " (expected task|verify|progress|alignment)");
}

// ---- Listing ----
namespace {
std::string path_text(const fs::path& path) { return core::text::to_valid_utf8(path.native()); }
} // namespace

Result<TaskDocs> build_task_docs(const std::optional<fs::path>& data_dir, std::string_view task_id) {
    auto folder = PM_TRY(task_docs_dir(data_dir, task_id));
    TaskDocs docs;
    docs.dir = path_text(folder);
    docs.task_md = path_text(folder / "task.md");
    auto present = [&](const char* name) -> std::optional<std::string> {
        std::error_code ec;
        fs::path path = folder / name;
        (void)fs::status(path, ec);  // follows symbolic links: a dangling one is absent
        if (ec) return std::nullopt;
        return path_text(path);
    };
    docs.verify_md = present("verify.md");
    docs.progress_md = present("progress.md");
    docs.alignment_md = present("alignment.md");
    return docs;
}

void task_docs_to_ordered(const TaskDocs& docs, OrderedJson& out) {
    out = OrderedJson::object();
    out["dir"] = docs.dir;
    out["taskMd"] = docs.task_md;
    if (docs.verify_md) out["verifyMd"] = *docs.verify_md;
    if (docs.progress_md) out["progressMd"] = *docs.progress_md;
    if (docs.alignment_md) out["alignmentMd"] = *docs.alignment_md;
}

namespace {
OrderedJson ordered_task_with_docs(const TaskWithDocs& value) {
    OrderedJson out;
    task_to_ordered(value.task, out);
    OrderedJson docs;
    task_docs_to_ordered(value.docs, docs);
    out["docs"] = std::move(docs);
    if (value.execution_state) out["executionState"] = std::string(to_string(*value.execution_state));
    if (value.execution_error) out["executionError"] = *value.execution_error;
    return out;
}
} // namespace

std::string task_with_docs_to_compact_json(const TaskWithDocs& value) {
    return dump_compact(ordered_task_with_docs(value));
}
Json task_with_docs_to_json(const TaskWithDocs& value) { return to_sorted_json(ordered_task_with_docs(value)); }

// ---- Atomic writes ----
Result<void> write_atomic_text(const fs::path& path, std::string_view content) {
    if (path.has_parent_path()) {
        if (auto made = core::utils::create_private_folders(path.parent_path()); !made)
            return error("Failed to create dir: " + made.error().text());
    }
    auto written = core::utils::replace_file(path, content, {.mode = 0600});
    if (written) return ok();
    using Step = core::utils::WriteFailure::Step;
    switch (written.error().step) {
    case Step::create: return error("open tmp: " + written.error().text());
    case Step::write: return error("write tmp: " + written.error().text());
    case Step::flush: return error("sync tmp: " + written.error().text());
    case Step::refused:  // no check before the rename is asked for
    case Step::rename: return error("rename: " + written.error().text());
    // The document is in place; only the folder's flush failed, which a document never needed.
    case Step::flush_folder: return ok();
    }
    return ok();
}

std::size_t remove_leftover_temporaries_in(const fs::path& folder, const std::function<bool(std::string_view)>& ours) {
    constexpr std::string_view kTmp = ".tmp";
    // The files whose temporaries lie there, each with the entries that may be theirs.
    std::map<std::string, std::vector<fs::path>> targets;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        std::string_view name = entry;
        if (name.ends_with(kTmp)) {
            name.remove_suffix(kTmp.size());
        } else if (auto at = name.find(".tmp."); at != std::string_view::npos) {
            name = name.substr(0, at);
        } else {
            continue;
        }
        if (!name.empty() && ours(name)) targets[std::string(name)].push_back(it->path());
    }
    std::size_t removed = 0;
    for (const auto& [name, entries] : targets) {
        core::utils::remove_leftover_temporaries(folder / name, kLeftoverTemporaryAge);
        for (const fs::path& entry : entries) removed += !fs::exists(fs::symlink_status(entry, ec));
    }
    return removed;
}

// ---- Dispatch prompt ----
namespace {

Result<std::string> read_utf8_file(const fs::path& path) {
    auto bytes = PM_TRY(read_file_if_present(path));
    if (!bytes) return error(os_error_text(ENOENT));
    if (!core::text::is_valid_utf8(*bytes)) return error("stream did not contain valid UTF-8");
    return std::move(*bytes);
}

} // namespace

Result<std::string> compose_dispatch_prompt(const std::optional<fs::path>& data_dir, const Task& task) {
    switch (task.dispatch_origin) {
    case TaskDispatchOrigin::ai_aligned: return "/task-implement " + task.id;
    case TaskDispatchOrigin::attached_session:
        return error("attached-session task " + task.id +
                     " is already bound to a live session and cannot be dispatched");
    case TaskDispatchOrigin::direct: break;
    }
    auto folder = PM_TRY(task_docs_dir(data_dir, task.id));
    fs::path file = folder / "task.md";
    auto text = read_utf8_file(file);
    if (!text) {
        return error("Failed to read task.md for " + task.id + " (" + file.string() + "): " + text.error());
    }
    auto trimmed = core::text::trim(*text);
    if (trimmed.empty()) return error("task.md is empty for direct-dispatch task " + task.id);
    return "执行任务：" + std::string(trimmed);
}

} // namespace pm::tasks
