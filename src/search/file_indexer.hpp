// search/file_indexer.hpp: one persistent full-text index per workspace folder, built and
// refreshed on request by comparing modification times and sizes with a manifest, searched when
// one can be used at once; otherwise the folder is scanned directly, within fixed limits.
#pragma once
#include "pm/result.hpp"
#include "search/engine.hpp"
#include "search/searcher.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

struct stat;

namespace pm::workspace_files {
class ProtectedIdentities;
}

namespace pm::search {

inline constexpr std::uint32_t kFileSchemaVersion = 3;
inline constexpr std::uint64_t kMaxIndexedFileBytes = 1'048'576;
inline constexpr std::int64_t kFileWriterBudgetBytes = 30'000'000;
inline constexpr std::size_t kDirectScanFileLimit = 2000;

struct FileState {
    std::uint64_t mtime_ms = 0;
    std::uint64_t size = 0;
    bool operator==(const FileState&) const = default;
};

// The state of a file's metadata: modification time in whole milliseconds (0 before the epoch).
FileState file_state_from_metadata(const struct stat& st);

// relative path -> (full path, state), in path order.
using WalkedFiles = std::map<std::string, std::pair<std::filesystem::path, FileState>>;

std::uint64_t fnv1a64(std::string_view bytes);
std::filesystem::path index_dir_for_workspace(const std::filesystem::path& index_root, std::string_view workspace);
bool should_skip_dir(std::string_view name);
bool is_non_text_extension(std::string_view lowered_ext);
// Text after the last "." of a file name ("" for a name that only starts with one), lower-cased.
std::string file_extension(std::string_view name);
// Neither walk enters a kernel file system (proc, sysfs, devtmpfs, tracefs, cgroup): its files
// are interfaces, whose reads may never end or wait for good.
bool is_pseudo_file_system(const std::filesystem::path& dir);
void walk_dir(const std::filesystem::path& root, const std::filesystem::path& dir, WalkedFiles& files);
// The file's text, when it is still as walked, small enough and valid UTF-8, and no other name of
// a protected file (`protect`: a hard link to a key would otherwise be indexed and shown).
std::optional<std::string> read_indexable_file(const std::filesystem::path& path, const FileState& expected,
                                               workspace_files::ProtectedIdentities& protect);

struct WorkspaceFileIndex {
    IndexFolder folder;
    std::unique_ptr<ReaderPool> readers;
    std::unordered_map<std::string, FileState> files;
};

Result<void> persist_manifest(const std::filesystem::path& index_root, std::string_view workspace,
                              const std::unordered_map<std::string, FileState>& files);
// No reusable index: none (the caller builds or scans).
Result<std::optional<WorkspaceFileIndex>> load_existing_index(const std::filesystem::path& index_root,
                                                              std::string_view workspace,
                                                              const std::shared_ptr<const Segmenter>& segmenter);

// `home`: whose protected files the scan never reads under another name.
FileSearchResult direct_search_workspace_files(std::string_view query, std::string_view workspace, std::size_t limit,
                                               std::size_t lines_per_file, std::chrono::steady_clock::time_point start,
                                               workspace_files::ProtectedIdentities& protect);
// The same with a set of its own for the protected files of `home`.
FileSearchResult direct_search_workspace_files(std::string_view query, std::string_view workspace, std::size_t limit,
                                               std::size_t lines_per_file, std::chrono::steady_clock::time_point start,
                                               const std::filesystem::path& home);

class FileIndexManager {
public:
    // `protect`: the process's protected files, which are never indexed under another name (the
    // set the program's every door shares; gathered at the first file with more than one link).
    FileIndexManager(std::filesystem::path index_root, std::shared_ptr<const Segmenter> segmenter,
                     std::shared_ptr<workspace_files::ProtectedIdentities> protect);
    // With a set of its own for the protected files of `home`.
    FileIndexManager(std::filesystem::path index_root, std::shared_ptr<const Segmenter> segmenter,
                     const std::filesystem::path& home);

    // (total candidates, files added, changed or removed).
    Result<std::pair<std::uint64_t, std::uint64_t>> refresh_or_create(const std::string& workspace);
    Result<FileSearchResult> search(std::string_view query, const std::string& workspace, std::size_t limit,
                                    std::size_t lines_per_file);
    Result<void> invalidate_index(const std::string& workspace);

    const std::filesystem::path& index_root() const { return index_root_; }

    // A slot: the open index of one workspace, if any. A holder that fails abnormally poisons it.
    struct Slot {
        std::mutex mutex;
        bool poisoned = false;
        std::optional<WorkspaceFileIndex> index;
    };
    Result<std::shared_ptr<Slot>> slot_for(const std::string& workspace);

private:
    Result<void> build_index(Slot& slot, const std::string& workspace);

    std::filesystem::path index_root_;
    std::shared_ptr<const Segmenter> segmenter_;
    std::shared_ptr<workspace_files::ProtectedIdentities> protect_;
    std::mutex table_mutex_;
    std::unordered_map<std::string, std::shared_ptr<Slot>> slots_;
};

} // namespace pm::search
