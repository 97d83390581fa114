/*
 * Binds the names of the workspace file commands to the functions that do the work, and fixes the
 * JSON shape of their answers. A handler receives decoded arguments, adds the home folder, temp
 * folder, services or shared identity check that its function needs, and returns an awaitable
 * Result. Apart from the tool attachment commands, file work goes to the blocking pool, so slow
 * disks do not hold up the thread that dispatches commands. Errors travel back as Result values,
 * and exceptions are turned into such values only where the pool helpers are used.
 */
#include "workspace_files/commands.hpp"

#include "ipc/registry.hpp"
#include "pm/json.hpp"
#include "workspace_files/check_paths.hpp"
#include "workspace_files/claude_md.hpp"
#include "workspace_files/copy.hpp"
#include "workspace_files/crud.hpp"
#include "workspace_files/delete.hpp"
#include "workspace_files/files_b64.hpp"
#include "workspace_files/memory_rules.hpp"
#include "workspace_files/read_preview.hpp"
#include "workspace_files/save_file.hpp"
#include "workspace_files/search.hpp"
#include "workspace_files/system_open.hpp"
#include "workspace_files/tree.hpp"
#include "workspace_files/path_safety.hpp"
#include "workspace_files/protected_paths.hpp"
#include "workspace_files/attachment_export.hpp"
#include "workspace_files/git_branch.hpp"
#include "workspace_files/gitignore.hpp"
#include "workspace_files/slash.hpp"
#include "workspace_files/user_attachments.hpp"
#include "workspace_files/watcher.hpp"
#include "core/utils/unicode_text.hpp"

namespace pm::workspace_files {

using OrderedJson = nlohmann::ordered_json;
template <class T = void>
using awaitable = runtime::awaitable<T>;

// ---- Answer records ----
void to_json(OrderedJson& j, const CreatedItem& v) { j = OrderedJson{{"success", v.success}, {"path", v.path}}; }
// nlohmann finds these overloads by argument-dependent lookup, so they have to stay in the
// namespace of the record types and outside the unnamed one. They take ordered_json, which writes
// the keys in the order given in the braces; a conversion to plain nlohmann::json would not find
// them.
void to_json(OrderedJson& j, const RenamedItem& v) { j = OrderedJson{{"success", v.success}, {"newPath", v.new_path}}; }
void to_json(OrderedJson& j, const MovedFile& v) { j = OrderedJson{{"oldPath", v.old_path}, {"newPath", v.new_path}}; }
void to_json(OrderedJson& j, const MoveResult& v) {
    j = OrderedJson{{"success", v.success}, {"movedFiles", v.moved_files}, {"errors", v.errors}};
}
void to_json(OrderedJson& j, const DeleteResult& v) { j = OrderedJson{{"success", v.success}, {"deleted", v.deleted}}; }
// The doubled braces matter: the inner pair, a list of two whose first element is a string, is
// read as key and value, which makes the whole an object with one key.
void to_json(OrderedJson& j, const OpenResult& v) { j = OrderedJson{{"success", v.success}}; }
void to_json(OrderedJson& j, const PathInfo& v) { j = OrderedJson{{"exists", v.exists}, {"type", v.type}}; }
void to_json(OrderedJson& j, const PathCheckResponse& v) {
    // Starts as an object because a default-constructed value is null; with no paths the answer is
    // {"results":{}}. The source map is sorted, so the paths "b", "a", "b" come out as two keys, a
    // before b, not in the order sent.
    OrderedJson results = OrderedJson::object();
    for (const auto& [path, info] : v.results) results[path] = info;
    j = OrderedJson{{"results", std::move(results)}};
}

void to_json(OrderedJson& j, const PreviewContent& v) {
    j = OrderedJson{{"content", v.content}, {"name", v.name}, {"size", v.size}};
}
void to_json(OrderedJson& j, const DownloadedFile& v) {
    j = OrderedJson{{"name", v.name}, {"mimeType", v.mime_type}, {"data", v.data}};
}
void to_json(OrderedJson& j, const ReadAsBase64Item& v) {
    // The `error` key is present in each item, null when there is nothing to report. Assigning to
    // it afterwards replaces the value and keeps its place at the end.
    j = OrderedJson{{"path", v.path}, {"name", v.name}, {"mimeType", v.mime_type}, {"data", v.data}, {"error", nullptr}};
    if (v.error) j["error"] = *v.error;
}
void to_json(OrderedJson& j, const ReadAsBase64Response& v) { j = OrderedJson{{"success", v.success}, {"files", v.files}}; }
void to_json(OrderedJson& j, const ImportResult& v) { j = OrderedJson{{"success", v.success}, {"files", v.files}}; }
void to_json(OrderedJson& j, const MemoryRuleFileState& v) {
    j = OrderedJson{{"filename", v.filename}, {"relativePath", v.relative_path}, {"created", v.created}};
}
void to_json(OrderedJson& j, const MemoryRuleSubstrateResult& v) {
    j = OrderedJson{{"soul", v.soul}, {"user", v.user}, {"memory", v.memory}};
}
void to_json(OrderedJson& j, const UpdateMemoryFileResult& v) {
    j = OrderedJson{{"content", v.content}, {"created", v.created}};
}
void to_json(OrderedJson& j, const ClaudeMdReadResult& v) {
    j = OrderedJson{{"exists", v.exists}, {"path", v.path}, {"content", v.content}};
}
void to_json(OrderedJson& j, const CopiedFile& v) {
    j = OrderedJson{{"sourcePath", v.source_path}, {"targetPath", v.target_path}, {"renamed", v.renamed}};
}
void to_json(OrderedJson& j, const CopyResult& v) {
    j = OrderedJson{{"success", v.success}, {"copiedFiles", v.copied_files}, {"errors", v.errors}};
}

void to_json(OrderedJson& j, const DirectoryTreeNode& v) {
    j = OrderedJson{{"id", v.id}, {"name", v.name}, {"path", v.path}, {"type", v.type == NodeKind::Dir ? "dir" : "file"}};
    // Both keys are left out when unset, so a reader can tell "not given" from an empty list or
    // false. The test on `loaded` asks whether it is set, not what it holds: a set false is still
    // written as false.
    if (v.children) j["children"] = *v.children;
    if (v.loaded) j["loaded"] = *v.loaded;
}
void to_json(OrderedJson& j, const DirectoryTreeResult& v) {
    // The nested braces of `summary` become an object of their own by the same key and value rule,
    // so the counts sit one level down, as summary.totalFiles and summary.totalDirs.
    j = OrderedJson{{"root", v.root},
                    {"summary", {{"totalFiles", v.summary.total_files}, {"totalDirs", v.summary.total_dirs}}},
                    {"tree", v.tree},
                    {"truncated", v.truncated}};
}
void to_json(OrderedJson& j, const ExpandDirectoryResult& v) {
    j = OrderedJson{{"children", v.children}, {"loaded", v.loaded}};
}
void to_json(OrderedJson& j, const FileSearchResult& v) {
    j = OrderedJson{{"path", v.path}, {"name", v.name}, {"type", v.type == FileSearchType::Dir ? "dir" : "file"}};
}

void to_json(OrderedJson& j, const SlashCommand& v) {
    j = OrderedJson{{"name", v.name}, {"description", v.description}, {"source", v.source}};
    // Unset fields are omitted here, not written as null, unlike `error` and `branch` in the other
    // answers. A command without a scope or file thus has just its name, description and source.
    if (v.scope) j["scope"] = *v.scope;
    if (v.path) j["path"] = *v.path;
    if (v.folder_name) j["folderName"] = *v.folder_name;
    if (v.file_name) j["fileName"] = *v.file_name;
}
void to_json(OrderedJson& j, const SlashCommandsResponse& v) {
    j = OrderedJson{{"success", v.success}, {"commands", v.commands}, {"globalSkillFolderNames", v.global_skill_folder_names}};
}
void to_json(OrderedJson& j, const GitignoreResult& v) {
    j = OrderedJson{{"success", v.success}, {"added", v.added}, {"reason", v.reason}};
}
void to_json(OrderedJson& j, const WatchHandle& v) { j = OrderedJson{{"token", v.token}, {"eventKey", v.event_key}}; }
void to_json(OrderedJson& j, const PreparedUserImageAttachment& v) {
    j = OrderedJson{{"id", v.id},
                    {"name", v.name},
                    {"mimeType", v.mime_type},
                    {"sizeBytes", v.size_bytes},
                    {"relativePath", v.relative_path}};
}
void to_json(OrderedJson& j, const PrepareUserImageAttachmentError& v) {
    j = OrderedJson{{"path", v.path}, {"name", v.name}, {"code", v.code}, {"message", v.message}};
}
void to_json(OrderedJson& j, const PrepareUserImageAttachmentsResponse& v) {
    j = OrderedJson{{"success", v.success}, {"attachments", v.attachments}, {"errors", v.errors}};
}

// Wraps the optional so that the answer stays an object when there is no branch: {"branch":null}.
// A named type in this namespace is also what lets the lookup find to_json, which it would not do
// for a bare std::optional<std::string>.
struct GitBranchResult {
    std::optional<std::string> branch;
};
void to_json(OrderedJson& j, const GitBranchResult& v) {
    j = OrderedJson{{"branch", nullptr}};
    if (v.branch) j["branch"] = *v.branch;
}

namespace {

// Work that walks folders runs on the blocking pool; a task that dies there is reported, not lost.
template <class T, class F>
awaitable<Result<T>> on_blocking_pool_or(std::string failure_prefix, F work) {
    // The co_await stands inside the try, so an exception from the work surfaces here and becomes
    // an error with the prefix. One not derived from std::exception passes through, and an error
    // that the work returns as a Result keeps its own text. Both parameters are taken by value and
    // so live in the coroutine frame across the suspension.
    try {
        co_return co_await runtime::blocking(std::move(work));
    } catch (const std::exception& e) {
        co_return pm::error(failure_prefix + e.what());
    }
}
// Builds the usual prefix: `what` "copy" and an exception text "boom" give "copy task failed:
// boom". This is a plain function that returns the inner awaitable, so `work` has to be moved on;
// nothing local may still be referenced once it returns. T appears in no parameter that could
// deduce it, so callers name it.
template <class T, class F>
awaitable<Result<T>> on_blocking_pool(std::string what, F work) {
    return on_blocking_pool_or<T>(what + " task failed: ", std::move(work));
}

// `files` of the Base64 import: records with the text fields `name` and `content`.
Result<std::vector<Base64FileEntry>> decode_b64_entries(const nlohmann::json& j) {
    // An empty array is accepted and gives an empty list; null or a single object is refused.
    if (!j.is_array()) return pm::error("invalid type: expected a sequence");
    std::vector<Base64FileEntry> entries;
    for (const auto& e : j) {
        if (!e.is_object()) return pm::error("invalid type: expected struct Base64FileEntry");
        Base64FileEntry entry;
        // Fields are checked in this order, so an entry lacking both is reported for `name`.
        // {"name":"a.txt"} gives "missing field `content`", while a null content is present but
        // not a string and gives the type error. Further keys are ignored. The first bad entry
        // rejects the whole list, so no partial import starts from here.
        for (const char* key : {"name", "content"}) {
            auto it = e.find(key);
            if (it == e.end()) return pm::error(std::string("missing field `") + key + "`");
            if (!it->is_string()) return pm::error("invalid type: expected a string");
            (std::string_view(key) == "name" ? entry.name : entry.content) = it->get<std::string>();
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// For handlers that are not coroutines but can answer at once: they must still return an
// awaitable, and this makes one from a finished value without using the pool. The value is taken
// by copy or move, so it lives in the frame until it is delivered.
template <class T>
awaitable<Result<T>> ready_result(Result<T> value) {
    co_return value;
}

} // namespace

// Several handlers capture `services` by reference and read the trash, opener, sidecars, app or
// watchers from it when a command runs. The object must therefore outlive the registered handlers,
// not just this call.
void register_workspace_file_commands(ipc::Registry& r, WorkspaceFileServices& services) {
    using ipc::str;
    // Created only when the caller supplied none, so instances shared with other parts are kept.
    // Both have to be set before the handlers below: `kept` is copied from one right here, and the
    // watch handlers dereference the other without a null check.
    if (!services.watchers) services.watchers = std::make_shared<WorkspaceWatchers>();
    if (!services.protected_files) services.protected_files = std::make_shared<ProtectedIdentities>(services.home);
    // The one check of every file the commands open, with the identities it keeps for the run.
    const std::shared_ptr<ProtectedIdentities> kept = services.protected_files;
    // Copies owned by the handlers: a later change to services.home or services.temp_dir does not
    // reach commands that are already registered.
    const std::filesystem::path home = services.home;
    const std::filesystem::path temp_dir = services.temp_dir;

    // ---- Creating, renaming, moving ----
    r.async("cmd_workspace_new_file", ipc::args(str("workspace"), str("parentDir"), str("name")),
            [home](std::string workspace, std::string parent, std::string name) -> awaitable<Result<CreatedItem>> {
                // The inner lambda may borrow by reference because this handler is itself a
                // coroutine: its parameters sit in the frame, which stays suspended until the work
                // is done. `home` belongs to the closure, so the registered handler must stay
                // alive while a call is running. The other co_await handlers below rely on the
                // same two facts.
                co_return co_await runtime::blocking([&] { return workspace_new_file(workspace, parent, name, home); });
            });
    r.async("cmd_workspace_new_folder", ipc::args(str("workspace"), str("parentDir"), str("name")),
            [home](std::string workspace, std::string parent, std::string name) -> awaitable<Result<CreatedItem>> {
                co_return co_await runtime::blocking([&] { return workspace_new_folder(workspace, parent, name, home); });
            });
    r.async("cmd_workspace_rename", ipc::args(str("workspace"), str("oldPath"), str("newName")),
            [home](std::string workspace, std::string old_path, std::string new_name) -> awaitable<Result<RenamedItem>> {
                co_return co_await runtime::blocking([&] { return workspace_rename(workspace, old_path, new_name, home); });
            });
    r.async("cmd_workspace_move", ipc::args(str("workspace"), ipc::str_list("sourcePaths"), str("targetDir")),
            [home](std::string workspace, std::vector<std::string> sources, std::string target)
                -> awaitable<Result<MoveResult>> {
                co_return co_await runtime::blocking([&] { return workspace_move(workspace, sources, target, home); });
            });

    // ---- Deleting and saving ----
    r.async("cmd_workspace_delete", ipc::args(str("workspace"), str("path"), ipc::opt_bool("permanent")),
            [&services, home](std::string workspace, std::string path, std::optional<bool> permanent)
                -> awaitable<Result<DeleteResult>> {
                // services.trash is used from a pool thread, through the reference. `permanent`
                // stays an optional all the way, so the callee can tell an omitted flag from
                // false.
                co_return co_await runtime::blocking(
                    [&] { return workspace_delete(services.trash, workspace, path, permanent, home); });
            });
    r.async("cmd_workspace_save_file",
            ipc::args(str("workspace"), str("path"), str("content"), ipc::opt_str("expectedContent")),
            [home](std::string workspace, std::string path, std::string content, std::optional<std::string> expected)
                -> awaitable<Result<void>> {
                // An absent expectedContent and an empty one are different requests, and the
                // optional keeps them apart: only the second states that the file is expected to
                // be empty.
                co_return co_await runtime::blocking(
                    [&] { return workspace_save_file(workspace, path, content, expected, home); });
            });

    // ---- Tree and search ----
    // The bodies are not coroutines themselves: the workspace's check (a stat and the resolution of
    // its links, on whatever file system the workspace lies) runs on the blocking pool with the walk.
    r.async("cmd_workspace_dir_tree", ipc::args(str("workspace")),
            [home](std::string workspace) -> awaitable<Result<DirectoryTreeResult>> {
                // Arguments are captured by value here, unlike in the co_await handlers: this body
                // returns as soon as the awaitable exists, and its parameters are gone before the
                // walk ends. Capturing by reference would leave the job with dangling strings.
                return on_blocking_pool<DirectoryTreeResult>(
                    "dir tree", [workspace, home]() -> Result<DirectoryTreeResult> {
                        // PM_TRY leaves the lambda with the error, which is why the lambda
                        // declares its Result type: an error and a tree could not be deduced as
                        // one return type.
                        auto root = PM_TRY(validate_workspace_root(workspace, home));
                        return build_tree(root);
                    });
            });
    r.async("cmd_workspace_dir_expand", ipc::args(str("workspace"), str("path")),
            [home](std::string workspace, std::string path) -> awaitable<Result<ExpandDirectoryResult>> {
                return on_blocking_pool<ExpandDirectoryResult>(
                    "dir expand", [workspace, path, home]() -> Result<ExpandDirectoryResult> {
                        auto root = PM_TRY(validate_workspace_root(workspace, home));
                        // The folder is resolved against the validated root, so the order of these
                        // two steps is fixed. The path as sent goes along to expand_dir next to
                        // the resolved folder.
                        auto folder = PM_TRY(resolve_inside_workspace(root, path, home));
                        return expand_dir(root, folder, path);
                    });
            });
    r.async("cmd_workspace_search_files_fuzzy", ipc::args(str("workspace"), str("query")),
            [home](std::string workspace, std::string query) -> awaitable<Result<std::vector<FileSearchResult>>> {
                using Hits = std::vector<FileSearchResult>;
                // A blank query succeeds with no hits, before the workspace is looked at; even an
                // invalid workspace gives an empty list in that case. A query with other
                // characters is passed on untrimmed.
                if (core::text::trim(query).empty()) return ready_result<Hits>(Hits{});
                return on_blocking_pool<Hits>("search", [workspace, query, home]() -> Result<Hits> {
                    auto root = PM_TRY(validate_workspace_root(workspace, home));
                    return walk_and_match(root, query);
                });
            });

    // ---- Preview and downloads ----
    r.async("cmd_workspace_read_preview", ipc::args(str("workspace"), str("path")),
            [kept](std::string workspace, std::string path) -> awaitable<Result<PreviewContent>> {
                // `kept` is a shared pointer held by the handler, so this command and the other
                // opening ones consult the same object, even from different pool threads. Passing
                // a fresh ProtectedIdentities here would lose what the shared one keeps.
                co_return co_await runtime::blocking([&] { return workspace_read_preview(workspace, path, *kept); });
            });
    r.async("cmd_read_local_preview", ipc::args(str("fullPath"), ipc::opt_str("workspace")),
            [kept, temp_dir](std::string full_path, std::optional<std::string> workspace) -> awaitable<Result<PreviewContent>> {
                // The local variants take a full path and may come without a workspace, so the
                // temp folder is handed over as well; the workspace variants need neither.
                co_return co_await runtime::blocking(
                    [&] { return read_local_preview(full_path, workspace, *kept, temp_dir); });
            });
    r.async("cmd_workspace_download_file", ipc::args(str("workspace"), str("path")),
            [kept](std::string workspace, std::string path) -> awaitable<Result<DownloadedFile>> {
                co_return co_await runtime::blocking([&] { return workspace_download_file(workspace, path, *kept); });
            });
    r.async("cmd_download_local_file", ipc::args(str("fullPath"), ipc::opt_str("workspace")),
            [kept, temp_dir](std::string full_path, std::optional<std::string> workspace) -> awaitable<Result<DownloadedFile>> {
                co_return co_await runtime::blocking(
                    [&] { return download_local_file(full_path, workspace, *kept, temp_dir); });
            });
    // Registered through async_bytes, so the handler answers with a plain string of bytes. The
    // file commands above return a DownloadedFile record instead, whose JSON carries the name and
    // MIME type beside the data.
    r.async_bytes("cmd_workspace_download_bytes", ipc::args(str("workspace"), str("path")),
                  [kept](std::string workspace, std::string path) -> awaitable<Result<std::string>> {
                      co_return co_await runtime::blocking([&] { return workspace_download_bytes(workspace, path, *kept); });
                  });
    r.async_bytes("cmd_download_local_bytes", ipc::args(str("fullPath"), ipc::opt_str("workspace")),
                  [kept, temp_dir](std::string full_path, std::optional<std::string> workspace) -> awaitable<Result<std::string>> {
                      co_return co_await runtime::blocking(
                          [&] { return download_local_bytes(full_path, workspace, *kept, temp_dir); });
                  });

    // ---- Base64 transfer ----
    r.async("cmd_workspace_read_files_b64", ipc::args(ipc::str_list("paths")),
            [kept](std::vector<std::string> paths) -> awaitable<Result<ReadAsBase64Response>> {
                // There is no workspace argument, so no root is validated at this point; the paths
                // and the identity check are all that the callee gets.
                co_return co_await runtime::blocking([&] { return workspace_read_files_b64(paths, *kept); });
            });
    // RecordArg ties the `files` argument to decode_b64_entries, so the handler sees typed entries
    // and needs no JSON handling of its own. A missing targetDir stays an empty optional, distinct
    // from an empty string.
    r.async("cmd_workspace_import_files_b64",
            ipc::args(str("workspace"), ipc::RecordArg<std::vector<Base64FileEntry>>{"files", decode_b64_entries},
                      ipc::opt_str("targetDir")),
            [home](std::string workspace, std::vector<Base64FileEntry> files, std::optional<std::string> target)
                -> awaitable<Result<ImportResult>> {
                co_return co_await runtime::blocking(
                    [&] { return workspace_import_files_b64(workspace, files, target, home); });
            });

    // ---- Memory rule files ----
    r.async("cmd_ensure_memory_rule_substrate", ipc::args(str("workspacePath")),
            [home](std::string workspace) -> awaitable<Result<MemoryRuleSubstrateResult>> {
                return on_blocking_pool<MemoryRuleSubstrateResult>("ensure memory rule substrate", [workspace, home] {
                    auto root = validate_workspace_root(workspace, home);
                    // Spelled out as a full Result because this lambda declares no return type:
                    // both returns must have the same type, and a bare pm::error would not match
                    // the one below. PM_TRY is not used here for the same reason.
                    if (!root) return Result<MemoryRuleSubstrateResult>(pm::error(root.error()));
                    return ensure_memory_rule_substrate(*root, home);
                });
            });
    r.async("cmd_ensure_update_memory_file", ipc::args(str("workspacePath")),
            [kept](std::string workspace) -> awaitable<Result<UpdateMemoryFileResult>> {
                // The job holds its own copy of the shared pointer, so the identities stay alive
                // until it ends, whatever happens to the handler meanwhile.
                return on_blocking_pool<UpdateMemoryFileResult>(
                    "ensure UPDATE_MEMORY.md", [workspace, kept] { return ensure_update_memory_file_for_workspace(workspace, *kept); });
            });

    // ---- CLAUDE.md ----
    r.async("cmd_workspace_read_claude_md", ipc::args(str("workspace")),
            [kept](std::string workspace) -> awaitable<Result<ClaudeMdReadResult>> {
                // No home folder is passed: the reader takes it from kept->home(), so the root and
                // the opened file are judged with the same one. The writer below gets `home`
                // directly.
                co_return co_await runtime::blocking([&] { return workspace_read_claude_md(workspace, *kept); });
            });
    r.async("cmd_workspace_write_claude_md", ipc::args(str("workspace"), str("content")),
            [home](std::string workspace, std::string content) -> awaitable<Result<void>> {
                co_return co_await runtime::blocking([&] { return workspace_write_claude_md(workspace, content, home); });
            });

    // ---- Copying ----
    r.async("cmd_workspace_copy_paths",
            ipc::args(str("workspace"), ipc::str_list("sourcePaths"), str("targetDir"), ipc::opt_bool("autoRename")),
            [kept](std::string workspace, std::vector<std::string> sources, std::string target,
               std::optional<bool> auto_rename) -> awaitable<Result<CopyResult>> {
                // [=] copies the arguments and the shared pointer into the job, which runs on
                // after this body has returned; [&] would be wrong here. An omitted autoRename
                // stays unset for the callee to decide.
                return on_blocking_pool<CopyResult>("copy", [=] {
                    return workspace_copy_paths(workspace, sources, target, auto_rename, *kept);
                });
            });
    r.async("cmd_workspace_copy_internal", ipc::args(str("workspace"), ipc::str_list("sourcePaths"), str("targetDir")),
            [kept](std::string workspace, std::vector<std::string> sources, std::string target)
                -> awaitable<Result<CopyResult>> {
                // Has no autoRename argument, so the caller cannot choose the naming behaviour as
                // in cmd_workspace_copy_paths. A dying job reports the same "copy task failed: "
                // prefix for both commands.
                return on_blocking_pool<CopyResult>("copy", [=] { return workspace_copy_internal(workspace, sources, target, *kept); });
            });

    // ---- Existence checks ----
    r.async("cmd_workspace_check_paths", ipc::args(str("workspace"), ipc::str_list("paths")),
            [home](std::string workspace, std::vector<std::string> paths) -> awaitable<Result<PathCheckResponse>> {
                // More than 200 paths are refused as a whole, so a client with more has to split
                // them: 450 paths need three calls.
                co_return co_await runtime::blocking([&] { return workspace_check_paths(workspace, paths, home); });
            });
    r.async("cmd_check_local_paths", ipc::args(ipc::str_list("paths"), ipc::opt_str("workspace")),
            [home, temp_dir](std::vector<std::string> paths, std::optional<std::string> workspace)
                -> awaitable<Result<PathCheckResponse>> {
                co_return co_await runtime::blocking(
                    [&] { return check_local_paths(paths, workspace, home, temp_dir); });
            });

    // ---- Opening with the system ----
    // The path is checked on disk and the handler started as a child: both on the blocking pool.
    r.async("cmd_workspace_open_in_finder", ipc::args(str("workspace"), str("path")),
            [&services, home](std::string workspace, std::string path) -> awaitable<Result<OpenResult>> {
                // The opener is borrowed from `services` for the length of the call and used on a
                // pool thread, so it must not be replaced while a command is running.
                co_return co_await runtime::blocking(
                    [&] { return workspace_open_in_finder(services.opener, workspace, path, home); });
            });
    r.async("cmd_workspace_open_with_default", ipc::args(str("workspace"), str("path")),
            [&services, home](std::string workspace, std::string path) -> awaitable<Result<OpenResult>> {
                co_return co_await runtime::blocking(
                    [&] { return workspace_open_with_default(services.opener, workspace, path, home); });
            });
    r.async("cmd_open_path_external", ipc::args(str("fullPath"), ipc::opt_str("workspace")),
            [&services, home, temp_dir](std::string full_path, std::optional<std::string> workspace) -> awaitable<Result<OpenResult>> {
                // As with the local previews, the workspace is optional here and the temp folder
                // is passed as a further input for judging the full path.
                co_return co_await runtime::blocking(
                    [&] { return open_path_external(services.opener, full_path, workspace, home, temp_dir); });
            });
    r.async("cmd_open_path_with_default", ipc::args(str("fullPath"), ipc::opt_str("workspace")),
            [&services, home, temp_dir](std::string full_path, std::optional<std::string> workspace) -> awaitable<Result<OpenResult>> {
                co_return co_await runtime::blocking(
                    [&] { return open_path_with_default(services.opener, full_path, workspace, home, temp_dir); });
            });

    // ---- Slash commands and skills ----
    // Syncs the workspace's skill links and reads every command and skill file: a walk.
    r.async("cmd_list_slash_commands", ipc::args(str("workspace")),
            [home](std::string workspace) -> awaitable<Result<SlashCommandsResponse>> {
                // Both values are copied into the job, since the walk outlasts this body. An
                // exception during it reaches the client as "slash commands task failed: " plus
                // its text.
                return on_blocking_pool<SlashCommandsResponse>("slash commands",
                                                               [workspace, home] { return list_slash_commands(workspace, home); });
            });

    // ---- Git branch and .gitignore ----
    r.async("cmd_workspace_git_branch", ipc::args(str("workspace")),
            [home](std::string workspace) -> awaitable<Result<GitBranchResult>> {
                return on_blocking_pool<GitBranchResult>("git branch", [workspace, home]() -> Result<GitBranchResult> {
                    auto root = PM_TRY(validate_workspace_root(workspace, home));
                    // Having no branch is a normal answer, not a failure: the empty optional is
                    // wrapped and sent as null. Only a workspace that does not validate, or an
                    // exception, gives an error.
                    return GitBranchResult{run_git_branch(root)};
                });
            });
    r.async("cmd_workspace_add_gitignore", ipc::args(str("workspace"), str("pattern")),
            [home, kept](std::string workspace, std::string pattern) -> awaitable<Result<GitignoreResult>> {
                // Unlike a blank search, a blank pattern is an error. It is reported before the
                // workspace is checked, so with both wrong the client sees this message.
                if (core::text::trim(pattern).empty()) return ready_result<GitignoreResult>(pm::error("pattern is required"));
                // Calls the lower helper directly because this command has its own wording;
                // on_blocking_pool would append " task failed: " to whatever name it is given.
                return on_blocking_pool_or<GitignoreResult>(
                    "gitignore task join failed: ", [workspace, home, pattern, kept]() -> Result<GitignoreResult> {
                        auto root = PM_TRY(validate_workspace_root(workspace, home));
                        return add_gitignore_pattern_locked(root, pattern, *kept);
                    });
            });

    // ---- Workspace watcher ----
    // The first watch of a root walks its whole tree, and the last stop joins a thread: both run
    // on the blocking pool.
    r.async("cmd_workspace_watch_start", ipc::args(str("workspace")),
            [&services, home](std::string workspace) -> awaitable<Result<WatchHandle>> {
                // The init captures run when the command is called and copy the shared pointer, so
                // the job keeps the watchers alive even if `services` lets go of them. Capturing
                // `services` itself would tie the job to that object's lifetime.
                return on_blocking_pool<WatchHandle>(
                    "watch start", [state = services.watchers, app = services.app, workspace, home] {
                        return workspace_watch_start(*state, app, workspace, home);
                    });
            });
    r.async("cmd_workspace_watch_stop", ipc::args(str("token")),
            [&services](std::string token) -> awaitable<Result<void>> {
                // T is void, so the awaited value is a Result that carries only success or an
                // error. The watchers are again held by a copy of the pointer, as the stop may
                // have to wait for a thread.
                return on_blocking_pool<void>("watch stop", [state = services.watchers, token] {
                    return workspace_watch_stop(*state, token);
                });
            });

    // ---- Tool attachments ----
    // Qualified calls: looking them up by argument would need the sidecar registry's full type.
    r.async_bytes("cmd_read_tool_attachment_bytes", ipc::args(str("refPath")),
                  [&services](std::string ref_path) -> awaitable<Result<std::string>> {
                      // The callee's awaitable is returned as it is: this handler adds neither a
                      // pool hop nor the "task failed" wrapping. The string is moved because it is
                      // not needed here again.
                      return workspace_files::read_tool_attachment_bytes(services.sidecars, std::move(ref_path));
                  });
    r.async("cmd_export_tool_attachment", ipc::args(str("refPath"), str("destinationPath")),
            [&services, home](std::string ref_path, std::string destination) -> awaitable<Result<std::string>> {
                return workspace_files::export_tool_attachment(services.sidecars, std::move(ref_path), std::move(destination),
                                                         home);
            });

    // ---- User image attachments ----
    r.async("cmd_prepare_user_image_attachments", ipc::args(str("sessionId"), ipc::str_list("paths")),
            [kept](std::string session_id, std::vector<std::string> paths)
                -> awaitable<Result<PrepareUserImageAttachmentsResponse>> {
                // Session id, paths and the identity pointer are all copied into the job for the
                // reason given at the tree command. Problems with single images have a place of
                // their own in the answer's `errors`, separate from an error of the whole call.
                return on_blocking_pool<PrepareUserImageAttachmentsResponse>(
                    "prepare attachments",
                    [session_id, paths, kept] { return prepare_user_image_attachments(session_id, paths, *kept); });
            });
}

} // namespace pm::workspace_files
