/*
 * Lists a folder as a nested tree, folders before files and each group sorted by name without
 * regard to case. The recursive walk passes one TreeWalkState down by reference, so the node
 * budget and the counters cover the whole walk. A folder's own entries are charged to the budget
 * before any of its subfolders is entered. The two entry points differ in their limits: one starts
 * at the workspace root, the other at a folder deeper in the tree.
 */
#include "workspace_files/tree.hpp"

#include "core/utils/unicode_text.hpp"

#include <algorithm>

namespace pm::workspace_files {
namespace fs = std::filesystem;

namespace {

// `absolute` keeps the raw bytes of the name so the folder can be opened again; `relative` and
// `name` are converted to valid UTF-8 for the result.
struct Listed {
    fs::path absolute;
    std::string relative;
    std::string name;
    std::string key;  // lower-cased name, for sorting only
};

// Names that differ in case alone, such as "README" and "readme", have equal keys and keep the
// order of the directory listing.
void sort_by_name(std::vector<Listed>& items) {
    std::stable_sort(items.begin(), items.end(), [](const Listed& a, const Listed& b) { return a.key < b.key; });
}

} // namespace

std::set<std::string> default_ignores() { return {".git", ".hg", ".svn", "CVS", ".DS_Store", "Thumbs.db", "desktop.ini"}; }

// With max_depth 4 and a start at depth 0, entries appear down to four levels below the start;
// folders on the fourth level stay with loaded = false.
DirectoryTreeNode walk_dir(const fs::path& absolute, const std::string& relative, unsigned depth, TreeWalkState& state) {
    DirectoryTreeNode node;
    if (relative.empty()) {
        node.id = "root";
        node.name = ".";
    } else {
        node.id = relative;
        node.path = relative;
        fs::path rel{relative};
        // "src/core" gives "core"; a path without a usable last component, such as "src/" or "..",
        // is shown whole.
        node.name = rel.has_filename() && rel.filename() != "." && rel.filename() != ".."
                        ? core::text::to_valid_utf8(rel.filename().string())
                        : relative;
    }
    node.type = NodeKind::Dir;
    node.children.emplace();
    node.loaded = true;
    if (depth >= state.max_depth) {
        node.loaded = false;
        return node;
    }
    std::error_code ec;
    fs::directory_iterator it(absolute, ec);
    if (ec) return node;
    std::vector<Listed> folders;
    std::vector<Listed> files;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An error while advancing ends the listing but keeps the entries gathered so far.
        if (ec) break;
        std::string name = core::text::to_valid_utf8(it->path().filename().string());
        if (state.ignores.count(name)) continue;
        // The entry's own type comes from the listing; only a link costs a status call.
        std::error_code entry_ec;
        const bool link = it->is_symlink(entry_ec);
        if (entry_ec) continue;
        bool dir = false;
        bool regular = false;
        if (link) {
            // Follows the link, so a link to a folder is walked like a folder; one that points
            // back to a parent repeats until the depth or node limit stops it. A link whose target
            // cannot be looked up is left out.
            auto target = fs::status(it->path(), entry_ec);
            if (entry_ec) continue;
            dir = fs::is_directory(target);
            regular = fs::is_regular_file(target);
        } else {
            dir = it->is_directory(entry_ec);
            regular = !dir && it->is_regular_file(entry_ec);
        }
        std::string rel = relative.empty() ? name : relative + "/" + name;
        if (dir) {
            folders.push_back({it->path(), std::move(rel), name, core::text::to_lower_full(name)});
        } else if (regular || link) {
            files.push_back({it->path(), std::move(rel), name, core::text::to_lower_full(name)});
        }
    }
    // Sorting precedes admission, so when the budget runs out the names kept are the first in
    // order, not the first listed.
    sort_by_name(folders);
    sort_by_name(files);
    std::size_t added_folders = 0;
    auto admit = [&state]() {
        // Reaching the limit exactly is not truncation; the flag is set by the next entry that
        // finds no room.
        if (state.nodes >= state.max_nodes) {
            state.truncated = true;
            return false;
        }
        ++state.nodes;
        return true;
    };
    bool stopped = false;
    for (const auto& f : folders) {
        if (!admit()) {
            stopped = true;
            break;
        }
        ++state.dirs;
        node.children->push_back({f.relative, f.name, f.relative, NodeKind::Dir, std::vector<DirectoryTreeNode>{}, false});
        ++added_folders;
    }
    if (!stopped) {
        for (const auto& f : files) {
            if (!admit()) break;
            ++state.files;
            node.children->push_back({f.relative, f.name, f.relative, NodeKind::File, std::nullopt, std::nullopt});
        }
    }
    if (depth + 1 < state.max_depth) {
        // folders[i] and children[i] are the same folder, because folders were pushed first and in
        // this order. Those not reached after truncation keep loaded = false.
        for (std::size_t i = 0; i < added_folders; ++i) {
            if (state.truncated) break;
            auto sub = walk_dir(folders[i].absolute, folders[i].relative, depth + 1, state);
            auto& child = (*node.children)[i];
            child.children = std::move(sub.children);
            child.loaded = sub.loaded;
        }
    }
    return node;
}

DirectoryTreeResult build_tree(const fs::path& root) {
    TreeWalkState state{default_ignores(), 4, 10000};
    DirectoryTreeResult result;
    result.tree = walk_dir(root, "", 0, state);
    result.root = core::text::to_valid_utf8(root.string());
    result.summary = {state.files, state.dirs};
    result.truncated = state.truncated;
    return result;
}

// Depth restarts at 0 here, while `relative` carries on the ids used in the full tree.
ExpandDirectoryResult expand_dir(const fs::path&, const fs::path& absolute, const std::string& relative) {
    TreeWalkState state{default_ignores(), 3, 1000};
    auto node = walk_dir(absolute, relative, 0, state);
    ExpandDirectoryResult result;
    if (node.children) result.children = std::move(*node.children);
    result.loaded = node.loaded.value_or(true) && !state.truncated;
    return result;
}

} // namespace pm::workspace_files
