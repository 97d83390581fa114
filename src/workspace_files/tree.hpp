// workspace_files/tree.hpp: a workspace as a tree bounded in depth and node count, and one
// folder listed on demand.
#pragma once
#include "pm/result.hpp"
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pm::workspace_files {

enum class NodeKind { File, Dir };

// `id` equals `path` except at the root, whose id is "root" and whose path is empty.
struct DirectoryTreeNode {
    std::string id;
    std::string name;
    std::string path;
    NodeKind type = NodeKind::File;
    std::optional<std::vector<DirectoryTreeNode>> children;  // folders only
    // False when the walk did not enter the folder, so empty `children` then means "not listed"
    // rather than "no entries".
    std::optional<bool> loaded;                              // folders only
};
struct DirectoryTreeSummary {
    std::uint64_t total_files = 0;
    std::uint64_t total_dirs = 0;
};
struct DirectoryTreeResult {
    std::string root;
    DirectoryTreeSummary summary;
    DirectoryTreeNode tree;
    bool truncated = false;
};
struct ExpandDirectoryResult {
    std::vector<DirectoryTreeNode> children;
    bool loaded = true;
};

// Made anew for each walk and shared by its whole recursion. The first three fields are set by
// position in tree.cpp, so their order matters.
struct TreeWalkState {
    std::set<std::string> ignores;
    unsigned max_depth = 4;
    unsigned max_nodes = 10000;
    // Entries admitted so far, files and folders together; the starting folder itself is not
    // counted.
    unsigned nodes = 0;
    unsigned files = 0;
    unsigned dirs = 0;
    // Once set it stays set, and the walk enters no further folders.
    bool truncated = false;
};

std::set<std::string> default_ignores();
DirectoryTreeNode walk_dir(const std::filesystem::path& absolute, const std::string& relative, unsigned depth,
                           TreeWalkState& state);
// Blocking.
DirectoryTreeResult build_tree(const std::filesystem::path& root);
ExpandDirectoryResult expand_dir(const std::filesystem::path& root, const std::filesystem::path& absolute,
                                 const std::string& relative);

} // namespace pm::workspace_files
